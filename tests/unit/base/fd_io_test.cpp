/*
 * Checks the descriptor and file helpers against a real pipe and real files in scratch folders.
 * The first test sends a large block from a writer thread to a reader and then tries a descriptor
 * that cannot be written. The second replaces files through writeFileAtomic and looks at the
 * content, the mode, the error text and what is left in the folder.
 */
#include "base/fd_io.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <thread>

#include "fake_tools.h"
#include "fs_helpers.h"

namespace quorvel {
namespace {

using fstest::namesIn;
using testutil::readFile;
using testutil::TempDir;

// More than a pipe holds, every byte value: the reader takes everything up to the
// writer's end.
TEST(FdIO, WriteAllAndReadAllThroughAPipe) {
  std::string data(3 << 20, '\0');
  // The i * 7 part repeats every 256 bytes, so alone it would make all 4096-byte blocks equal.
  // Adding i / 4096 shifts each block by one: the first starts with 0, the second with 1. A lost
  // or swapped block then shows.
  for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>(i * 7 + i / 4096);
  int fds[2];
  ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
  bool written = false;
  // The writer needs its own thread: a full pipe blocks it until the reader below takes data out.
  // It must also close its end, or readAll would wait for more for ever.
  std::thread writer([&] {
    written = writeAll(fds[1], data);
    ::close(fds[1]);
  });
  const std::string got = readAll(fds[0]);
  // Only after the join may this thread read the flag that the writer sets.
  writer.join();
  ::close(fds[0]);
  EXPECT_TRUE(written);
  EXPECT_EQ(got.size(), data.size());
  // Comparing to a bool keeps a failure from printing both 3 MiB texts.
  EXPECT_TRUE(got == data);

  TempDir dir;
  const int readOnly = ::open(dir.write("f", "x").c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(readOnly, 0);
  errno = 0;
  EXPECT_FALSE(writeAll(readOnly, "y"));
  EXPECT_EQ(errno, EBADF);
  EXPECT_TRUE(writeAll(readOnly, "")) << "nothing to write: no write at all";
  ::close(readOnly);
}

TEST(FdIO, WriteFileAtomic) {
  struct Case {
    const char* what;
    std::optional<std::string> before;  // the file's content beforehand; none: no file
    const char* name;                   // below the scratch folder
    std::string data;
    std::string error;  // with PATH for the file's path
  } const cases[] = {
      {"new file", std::nullopt, "state.json", "{}\n", ""},
      {"replaces, never appends", "old text that is longer", "state.json", "new", ""},
      {"empty", "old", "state.json", "", ""},
      {"missing folder", std::nullopt, "gone/state.json", "x",
       "create PATH.tmp-XXXXXX: no such file or directory"},
  };
  for (const auto& c : cases) {
    TempDir dir;
    const std::string path = dir.file(c.name);
    // The old file gets mode 0600, and the check below wants 0644, so the mode must not be carried
    // over from the replaced file.
    if (c.before) {
      dir.write(c.name, *c.before);
      ::chmod(path.c_str(), 0600);
    }
    std::string want = c.error;
    if (auto at = want.find("PATH"); at != std::string::npos) want.replace(at, 4, path);
    EXPECT_EQ(writeFileAtomic(path, c.data), want) << c.what;
    if (!want.empty()) {
      EXPECT_FALSE(std::filesystem::exists(path)) << c.what;
      continue;
    }
    EXPECT_EQ(readFile(path), c.data) << c.what;
    struct stat st {};
    ASSERT_EQ(::stat(path.c_str(), &st), 0) << c.what;
    EXPECT_EQ(st.st_mode & 07777, 0644u) << c.what;
    EXPECT_EQ(namesIn(dir.path()), std::set<std::string>{c.name})
        << c.what << ": no temporary file is left";
  }

  // A folder in the way: the rename fails and the temporary file goes.
  TempDir dir;
  // A file cannot be renamed over a folder, so the failure comes only at the last step, when the
  // temporary file already exists.
  std::filesystem::create_directories(dir.file("taken/inside"));
  EXPECT_EQ(writeFileAtomic(dir.file("taken"), "x"),
            "rename " + dir.file("taken") + ": is a directory");
  EXPECT_EQ(namesIn(dir.path()), std::set<std::string>{"taken"});
}

}  // namespace
}  // namespace quorvel
