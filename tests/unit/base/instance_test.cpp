// The instance's name, state folder and the address line in its lock file.
#include "base/instance.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "base/settings.h"
#include "scoped_env.h"

namespace quorvel {
namespace {

using testutil::ScopedEnv;

TEST(InstanceName, Table) {
  // The length limit is 64: that many characters pass and 65 fail. The last name is built with an
  // explicit length of 3, because a plain literal would end at the zero byte and leave "a", which
  // is valid.
  struct Case {
    std::string name;
    bool valid;
  } const cases[] = {
      {"work", true},
      {"A-b_9", true},
      {std::string(64, 'x'), true},
      {"", false},
      {std::string(65, 'x'), false},
      {"a/b", false},
      {"..", false},
      {"a.b", false},
      {"two words", false},
      {"é", false},
      {std::string("a\0b", 3), false},
  };
  for (const Case& c : cases) EXPECT_EQ(validInstanceName(c.name), c.valid) << c.name;
}

TEST(InstanceStateDir, DefaultNamedAndInvalid) {
  ScopedEnv cache("XDG_CACHE_HOME", "/c");
  // A blank name counts as no name, and " work " is trimmed before it becomes part of a path.
  // Empty expected paths stand for a refused name.
  struct Case {
    std::optional<std::string> env;
    std::string dir;
    std::string settings;
    std::string downloads;
  } const cases[] = {
      {std::nullopt, "/c/Quorvel", "/c/Quorvel/settings.json", "/h/Downloads/Quorvel"},
      {"  ", "/c/Quorvel", "/c/Quorvel/settings.json", "/h/Downloads/Quorvel"},
      {" work ", "/c/Quorvel/instances/work", "/c/Quorvel/instances/work/settings.json",
       "/h/Downloads/Quorvel-work"},
      // Never a folder outside the instances folder: start-up refuses such a name.
      {"../tools", "", "", ""},
  };
  ScopedEnv home("HOME", "/h");
  // Unset here so that the loop sees the folder derived from HOME and the instance name, not an
  // override from the machine's own environment.
  ScopedEnv downloads("DOWNLOAD_DIR", std::nullopt);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.env.value_or("(unset)"));
    ScopedEnv name("QUORVEL_INSTANCE", c.env);
    EXPECT_EQ(instanceStateDir(), c.dir);
    EXPECT_EQ(settingsFilePath(), c.settings);
    EXPECT_EQ(instanceLockPath(), c.dir.empty() ? "" : c.dir + "/instance.lock");
    // An empty entry means that the download folder is not checked for this case, not that it
    // should be empty.
    if (!c.downloads.empty()) {
      EXPECT_EQ(defaultDownloadDir(), c.downloads);
    }
  }
  // DOWNLOAD_DIR still wins for a named instance.
  ScopedEnv name("QUORVEL_INSTANCE", "work");
  ScopedEnv fixed("DOWNLOAD_DIR", "/d");
  EXPECT_EQ(defaultDownloadDir(), "/d");
}

TEST(InstanceAddress, OnlyAWholeLoopbackLine) {
  // The text must be the exact loopback prefix, a port and one newline, with nothing after it. The
  // port runs from 1 to 65535 without a leading zero, so "080" and 65536 are refused, and so is a
  // number too long for a port. Whatever is refused gives an empty address, and an accepted one is
  // returned without its newline.
  struct Case {
    std::string text;
    std::string address;
  } const cases[] = {
      {"http://127.0.0.1:8080\n", "http://127.0.0.1:8080"},
      {"http://127.0.0.1:65535\n", "http://127.0.0.1:65535"},
      {"http://127.0.0.1:8080", ""},  // a write not yet whole
      {"", ""},
      {"http://127.0.0.1:\n", ""},
      {"http://127.0.0.1:0\n", ""},
      {"http://127.0.0.1:080\n", ""},
      {"http://127.0.0.1:65536\n", ""},
      {"http://127.0.0.1:99999999999\n", ""},
      {"http://127.0.0.1:80x\n", ""},
      {"http://127.0.0.1:80\n\n", ""},
      {"http://example.com:80\n", ""},
      {"https://127.0.0.1:80\n", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(parseInstanceAddress(c.text), c.address) << c.text;
}

}  // namespace
}  // namespace quorvel
