/*
 * Checks how files are served over HTTP from a folder, a single path, an open descriptor and data
 * embedded in the program. The fixture builds a real folder tree for each of its tests, get()
 * sends a request through serveFolder, and bodyOf() joins the parts of the answer so that it can
 * be compared byte for byte. Files made with write() share one fixed modification time, and the
 * conditional requests are built around that time.
 */
#include "net/file_response.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "base/embedded.h"

namespace quorvel::net {
namespace {

using namespace std::string_literals;
using std::chrono::sys_seconds;

// Wed, 21 Oct 2015 07:28:00 GMT
const sys_seconds kModified{std::chrono::seconds(1445412480)};
// Has to name the same instant as kModified, because Last-Modified is compared as text.
constexpr const char* kModifiedText = "Wed, 21 Oct 2015 07:28:00 GMT";
// One second to either side of kModified, the smallest step an HTTP date can express, so a
// comparison that is off by one shows up.
constexpr const char* kEarlier = "Wed, 21 Oct 2015 07:27:59 GMT";
constexpr const char* kLater = "Wed, 21 Oct 2015 07:28:01 GMT";

// Uses `path` both as the decoded and as the raw path, so it suits paths that need no escaping.
// The target gets a "?" only with a query: "/files/sub" and "sort=name" give
// "/files/sub?sort=name".
Request makeRequest(std::string method, std::string path,
                    std::vector<std::pair<std::string, std::string>> headers = {},
                    std::string query = {}) {
  Request req;
  req.method = std::move(method);
  req.path = std::move(path);
  // Copied from req.path because the parameter has already been moved from.
  req.rawPath = req.path;
  req.rawQuery = std::move(query);
  req.target = req.path + (req.rawQuery.empty() ? "" : "?" + req.rawQuery);
  for (const auto& [k, v] : headers) req.headers.insert(k, v);
  return req;
}

std::string header(const Response& res, std::string_view name) {
  auto it = res.headers.find(name);
  return it == res.headers.end() ? "<none>" : std::string(it->value());
}

// The body as the connection loop would send it: pieces of text, memory and file.
std::string bodyOf(const Response& res) {
  // `body` counts only when there are no parts; once a part exists, the parts alone make up the
  // content.
  if (res.parts.empty()) return res.body;
  std::string out;
  for (const auto& p : res.parts) {
    if (p.file) {
      std::string buf(p.length, '\0');
      // pread takes its own offset and leaves the descriptor's position alone, so several parts
      // can share one descriptor. A short read fails the expectation.
      EXPECT_EQ(::pread(p.file->fd, buf.data(), buf.size(), static_cast<off_t>(p.offset)),
                static_cast<ssize_t>(buf.size()));
      out += buf;
    } else if (p.memory.data()) {
      // Chosen by a non-null pointer and not by length, so an empty memory part with a pointer
      // does not fall through to text.
      out += p.memory;
    } else {
      out += p.text;
    }
  }
  return out;
}

// A character's index is its file offset: 'a' is at 10 and 'z' at 35, so the expected text of a
// range can be read off directly.
constexpr const char* kAlpha = "0123456789abcdefghijklmnopqrstuvwxyz";  // 36 bytes

// Gives each test its own folder, so a test may change modes or add large files without affecting
// the others.
class FileResponse : public testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp overwrites the X characters in place, so this must be a writable array and not a
    // pointer to a literal.
    char tmpl[] = "/tmp/quorvel-fileresp-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    root_ = tmpl;
    write("alpha.txt", kAlpha);
    // The s suffix keeps the zero bytes; as a plain C string the data would stop after 8 of its 12
    // bytes. The name has no extension, so the type has to come from the content.
    write("blob", "\x89PNG\r\n\x1A\n\0\0\0\0"s);
    write("empty.txt", "");
    write("a&b <c>.txt", "x");
    write("sub/inner.txt", "inner");
    // '.' sorts before '/', so a listing that compared "sub/" with "sub.txt" would put the file
    // first. This pair catches that.
    write("sub.txt", "sorts after the folder sub");
    write("site/index.html", "<p>home</p>\n");
    // Comes after "sub/inner.txt" is written, since create_directory makes only the last level and
    // needs "sub" to exist.
    std::filesystem::create_directory(root_ + "/sub/deeper");
  }
  void TearDown() override {
    std::error_code ec;
    // Changes the top folder only. A file left with mode 0 can still be removed, because unlinking
    // depends on the rights of its folder.
    std::filesystem::permissions(root_, std::filesystem::perms::owner_all, ec);
    std::filesystem::remove_all(root_, ec);
  }

  // Creates missing parent folders, then stamps the file with kModified. A failed assertion here
  // returns from this helper only, not from the calling test.
  void write(const std::string& rel, const std::string& data) {
    std::filesystem::path p = root_ + "/" + rel;
    std::filesystem::create_directories(p.parent_path());
    // The temporary stream is flushed and closed at the end of this statement. Were it still open,
    // a later flush could replace the time set below.
    std::ofstream(p, std::ios::binary) << data;
    // Access time, then modification time. Zero nanoseconds matter because HTTP dates carry whole
    // seconds.
    timespec times[2] = {{kModified.time_since_epoch().count(), 0},
                         {kModified.time_since_epoch().count(), 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, p.c_str(), times, 0), 0);
  }

  // A request below the "/files/" route for `rel`.
  Response get(const std::string& rel,
               std::vector<std::pair<std::string, std::string>> headers = {},
               std::string method = "GET", std::string query = {}) {
    Request req =
        makeRequest(std::move(method), "/files/" + rel, std::move(headers), std::move(query));
    Response res;
    // `rel` is passed on exactly as given, so a path with ".." or a zero byte reaches serveFolder
    // without a router cleaning it first.
    serveFolder(req, res, root_, rel);
    return res;
  }

  // Has no trailing slash; code that builds a path below it adds one.
  std::string root_;
};

TEST_F(FileResponse, WholeFileIsOneFilePart) {
  Response res = get("alpha.txt");
  EXPECT_EQ(res.status, 200u);
  EXPECT_EQ(header(res, "Content-Type"), "text/plain; charset=utf-8");
  EXPECT_EQ(header(res, "Last-Modified"), kModifiedText);
  EXPECT_EQ(header(res, "Accept-Ranges"), "bytes");
  EXPECT_EQ(header(res, "Content-Range"), "<none>");
  ASSERT_EQ(res.parts.size(), 1u);
  // A part with `file` set refers to an open file by offset and length instead of holding the
  // bytes.
  EXPECT_TRUE(res.parts[0].file);
  EXPECT_EQ(res.contentLength(), 36u);
  EXPECT_EQ(bodyOf(res), kAlpha);
}

TEST_F(FileResponse, UnknownExtensionIsSniffed) {
  Response res = get("blob");
  EXPECT_EQ(res.status, 200u);
  EXPECT_EQ(header(res, "Content-Type"), "image/png");
}

TEST_F(FileResponse, SingleRange) {
  // Both ends are inclusive: 10-15 is 15 - 10 + 1 = 6 bytes.
  Response res = get("alpha.txt", {{"Range", "bytes=10-15"}});
  EXPECT_EQ(res.status, 206u);
  EXPECT_EQ(header(res, "Content-Range"), "bytes 10-15/36");
  EXPECT_EQ(header(res, "Content-Type"), "text/plain; charset=utf-8");
  EXPECT_EQ(res.contentLength(), 6u);
  EXPECT_EQ(bodyOf(res), "abcdef");

  // A suffix range counts from the end: the last 3 of 36 bytes start at 36 - 3 = 33.
  res = get("alpha.txt", {{"Range", "bytes=-3"}});
  EXPECT_EQ(res.status, 206u);
  EXPECT_EQ(header(res, "Content-Range"), "bytes 33-35/36");
  EXPECT_EQ(bodyOf(res), "xyz");
}

TEST_F(FileResponse, MultipleRangesAreMultipart) {
  Response res = get("alpha.txt", {{"Range", "bytes=0-2,10-12"}});
  EXPECT_EQ(res.status, 206u);
  std::string ctype = header(res, "Content-Type");
  const std::string prefix = "multipart/byteranges; boundary=";
  ASSERT_TRUE(ctype.starts_with(prefix)) << ctype;
  // The boundary is taken from the header, so the expected body below works for whatever value the
  // response chose.
  std::string b = ctype.substr(prefix.size());
  EXPECT_EQ(b.size(), 60u);
  // With several ranges, each part of the body carries its own Content-Range, and the response
  // header has none.
  EXPECT_EQ(header(res, "Content-Range"), "<none>");
  // The line break before a later delimiter belongs to the delimiter and not to the file bytes,
  // which is why the first delimiter has none. The last one ends in "--".
  std::string want =
      "--" + b + "\r\n" +
      "Content-Range: bytes 0-2/36\r\nContent-Type: text/plain; charset=utf-8\r\n\r\n" + "012" +
      "\r\n--" + b + "\r\n" +
      "Content-Range: bytes 10-12/36\r\nContent-Type: text/plain; charset=utf-8\r\n\r\n" + "abc" +
      "\r\n--" + b + "--\r\n";
  EXPECT_EQ(bodyOf(res), want);
  // The length has to cover delimiters and part headers too, not just the 3 + 3 bytes from the
  // file.
  EXPECT_EQ(res.contentLength(), want.size());
  for (const auto& p : res.parts) {
    // Parts with text are the delimiters and part headers; the remaining ones hold the ranges.
    if (!p.text.empty()) continue;
    EXPECT_TRUE(p.file) << "file bytes must stay in the file";
  }
}

TEST_F(FileResponse, RangeAnswers) {
  struct Case {
    const char* range;
    unsigned status;
    const char* contentRange;
    std::string body;
  };
  const Case cases[] = {
      {"bytes=40-50", 416, "bytes */36", "invalid range: failed to overlap\n"},
      {"bytes=zz", 416, "<none>", "invalid range\n"},
      {"bytes=0-20,10-30", 200, "<none>", kAlpha},  // more than the file: whole file
      {"bytes=0-", 206, "bytes 0-35/36", kAlpha},
  };
  for (const auto& c : cases) {
    Response res = get("alpha.txt", {{"Range", c.range}});
    EXPECT_EQ(res.status, c.status) << c.range;
    EXPECT_EQ(header(res, "Content-Range"), c.contentRange) << c.range;
    EXPECT_EQ(bodyOf(res), c.body) << c.range;
    if (c.status == 416) {
      EXPECT_EQ(header(res, "Content-Type"), "text/plain; charset=utf-8") << c.range;
      // The date describes the file, not the error text, so it must not stay on the answer.
      EXPECT_EQ(header(res, "Last-Modified"), "<none>") << c.range;
    }
  }
  // An empty file ignores the Range header.
  Response res = get("empty.txt", {{"Range", "bytes=0-10"}});
  EXPECT_EQ(res.status, 200u);
  EXPECT_EQ(res.contentLength(), 0u);
}

TEST_F(FileResponse, ConditionalAnswers) {
  // An equal time counts as not modified. The 304 keeps Last-Modified but drops Content-Type and
  // the content.
  Response res = get("alpha.txt", {{"If-Modified-Since", kModifiedText}});
  EXPECT_EQ(res.status, 304u);
  EXPECT_EQ(header(res, "Content-Type"), "<none>");
  EXPECT_EQ(header(res, "Last-Modified"), kModifiedText);
  EXPECT_TRUE(res.parts.empty());
  EXPECT_EQ(res.contentLength(), 0u);

  // The file is one second newer than the date given, so the precondition fails.
  res = get("alpha.txt", {{"If-Unmodified-Since", kEarlier}});
  EXPECT_EQ(res.status, 412u);
  EXPECT_EQ(res.contentLength(), 0u);

  // A stale If-Range turns the range request into the whole file.
  res = get("alpha.txt", {{"Range", "bytes=0-1"}, {"If-Range", kEarlier}});
  EXPECT_EQ(res.status, 200u);
  EXPECT_EQ(bodyOf(res), kAlpha);
  res = get("alpha.txt", {{"Range", "bytes=0-1"}, {"If-Range", kModifiedText}});
  EXPECT_EQ(res.status, 206u);
  EXPECT_EQ(bodyOf(res), "01");
}

TEST_F(FileResponse, FolderRedirectsAndListing) {
  Response res = get("sub", {}, "GET", "sort=name");
  EXPECT_EQ(res.status, 301u);
  // Relative to "/files/sub" this leads to "/files/sub/", where the relative links of a listing
  // resolve inside the folder. The query is kept.
  EXPECT_EQ(header(res, "Location"), "sub/?sort=name");
  EXPECT_EQ(res.contentLength(), 0u);

  res = get("");
  EXPECT_EQ(res.status, 200u);
  EXPECT_EQ(header(res, "Content-Type"), "text/html; charset=utf-8");
  // Link and label are escaped differently: "&" stays as it is in the URL but becomes "&amp;" in
  // the label, while the space is "%20" only in the URL.
  EXPECT_EQ(bodyOf(res),
            "<!doctype html>\n<meta name=\"viewport\" content=\"width=device-width\">\n<pre>\n"
            "<a href=\"a&b%20%3Cc%3E.txt\">a&amp;b &lt;c&gt;.txt</a>\n"
            "<a href=\"alpha.txt\">alpha.txt</a>\n"
            "<a href=\"blob\">blob</a>\n"
            "<a href=\"empty.txt\">empty.txt</a>\n"
            "<a href=\"site/\">site/</a>\n"
            "<a href=\"sub/\">sub/</a>\n"  // by name: "sub" before "sub.txt"
            "<a href=\"sub.txt\">sub.txt</a>\n"
            "</pre>\n");

  res = get("sub/");
  EXPECT_EQ(res.status, 200u);
  // Searching for both lines as one string also checks that they are adjacent and in order.
  EXPECT_NE(
      bodyOf(res).find("<a href=\"deeper/\">deeper/</a>\n<a href=\"inner.txt\">inner.txt</a>\n"),
      std::string::npos);

  // A folder with an index.html serves it.
  res = get("site/");
  EXPECT_EQ(res.status, 200u);
  EXPECT_EQ(header(res, "Content-Type"), "text/html; charset=utf-8");
  EXPECT_EQ(bodyOf(res), "<p>home</p>\n");

  // Asking for index.html by name, or a file with a trailing slash, redirects.
  res = get("site/index.html");
  EXPECT_EQ(res.status, 301u);
  // Resolved against "/files/site/index.html" this gives "/files/site/", the address that serves
  // the same page.
  EXPECT_EQ(header(res, "Location"), "./");
  res = get("alpha.txt/");
  EXPECT_EQ(res.status, 301u);
  // Seen from "/files/alpha.txt/", ".." is "/files/", so the target is the file without the slash.
  EXPECT_EQ(header(res, "Location"), "../alpha.txt");
}

TEST_F(FileResponse, NotFound) {
  // "sub/../alpha.txt" would resolve to an existing file inside the root and still gets 404, so
  // ".." is refused as a segment and not only when it leaves the folder. The s suffix keeps the
  // zero byte in the last name.
  for (const std::string& rel : {"missing.txt"s, "alpha.txt/more"s, "../etc/passwd"s,
                                 "sub/../alpha.txt"s, "sub/.."s, "no\0pe"s}) {
    Response res = get(rel);
    EXPECT_EQ(res.status, 404u) << rel;
    EXPECT_EQ(bodyOf(res), "404 page not found\n") << rel;
    EXPECT_EQ(header(res, "Content-Type"), "text/plain; charset=utf-8") << rel;
  }
}

TEST_F(FileResponse, UnreadableFileIsForbidden) {
  // Root can open a file whatever its mode, so the 403 could not be provoked.
  if (::geteuid() == 0) GTEST_SKIP() << "permissions do not apply to root";
  ASSERT_EQ(::chmod((root_ + "/alpha.txt").c_str(), 0), 0);
  Response res = get("alpha.txt");
  EXPECT_EQ(res.status, 403u);
  EXPECT_EQ(bodyOf(res), "403 Forbidden\n");
}

TEST(FileResponseError, ErrnoToAnswer) {
  // ENOTDIR is what opening a path such as "alpha.txt/more" gives, so it is answered like a
  // missing file.
  const std::tuple<int, unsigned, const char*> cases[] = {
      {ENOENT, 404, "404 page not found\n"},     {ENOTDIR, 404, "404 page not found\n"},
      {EACCES, 403, "403 Forbidden\n"},          {EPERM, 403, "403 Forbidden\n"},
      {EIO, 500, "500 Internal Server Error\n"},
  };
  for (const auto& [err, status, body] : cases) {
    Response res;
    // Starts from a half-built success answer to check that fileError clears it. bodyOf() prefers
    // parts to `body`, so a leftover "stale" part would show in the comparison.
    res.set("Last-Modified", kModifiedText);
    res.parts.push_back(BodyPart::literal("stale"));
    fileError(res, err);
    EXPECT_EQ(res.status, status) << err;
    EXPECT_EQ(bodyOf(res), body) << err;
    EXPECT_EQ(header(res, "Last-Modified"), "<none>") << err;
  }
}

TEST_F(FileResponse, SingleFileWithHookAndCallerType) {
  Request req = makeRequest("GET", "/downloads/clip");
  Response res;
  // The name passed to the hook comes from the path on disk, not from "/downloads/clip" in the
  // request. The type set by the hook must win over the one for ".txt".
  serveFilePath(req, res, root_ + "/alpha.txt", [](const FileContent& c, Response& r) {
    EXPECT_EQ(c.name, "alpha.txt");
    EXPECT_EQ(c.size, 36u);
    r.set("Content-Disposition", "attachment; filename=\"alpha.txt\"");
    r.set("Content-Type", "application/x-custom");
  });
  EXPECT_EQ(res.status, 200u);
  EXPECT_EQ(header(res, "Content-Disposition"), "attachment; filename=\"alpha.txt\"");
  EXPECT_EQ(header(res, "Content-Type"), "application/x-custom");
  EXPECT_EQ(bodyOf(res), kAlpha);

  // A fresh response, so that headers set by the hook above do not carry over.
  res = Response();
  serveFilePath(req, res, root_ + "/sub", {});
  EXPECT_EQ(res.status, 404u) << "a folder is not a file";
}

TEST_F(FileResponse, LargeFileIsNeverRead) {
  // A sparse 5 GiB file: offsets past 4 GiB must survive, and nothing is read.
  const std::uint64_t size = 5ull << 30;
  std::string path = root_ + "/big.bin";
  int fd = ::open(path.c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0644);
  ASSERT_GE(fd, 0);
  // Extends the file without writing data, so it takes almost no disk space on file systems with
  // sparse files.
  ASSERT_EQ(::ftruncate(fd, static_cast<off_t>(size)), 0);
  ::close(fd);

  int rfd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(rfd, 0);
  // The descriptor is handed over here and not closed by the test; the response shares the same
  // OpenFile, as the pointer comparison below checks.
  auto file = std::make_shared<OpenFile>(rfd);
  // 4294967296 is 2^32, the first offset that does not fit in 32 bits; cut to 32 bits it would
  // become 0. From there to the end remain 5368709120 - 4294967296 = 2^30 bytes.
  Request req = makeRequest("GET", "/media/big.bin", {{"Range", "bytes=4294967296-"}});
  Response res;
  serveOpenFile(req, res, file, "big.bin");
  EXPECT_EQ(res.status, 206u);
  EXPECT_EQ(header(res, "Content-Range"), "bytes 4294967296-5368709119/5368709120");
  ASSERT_EQ(res.parts.size(), 1u);
  EXPECT_EQ(res.parts[0].file, file);
  EXPECT_EQ(res.parts[0].offset, 4294967296u);
  EXPECT_EQ(res.contentLength(), 1ull << 30);

  res = Response();
  req = makeRequest("GET", "/media/big.bin");
  serveOpenFile(req, res, file, "big.bin");
  EXPECT_EQ(res.status, 200u);
  // Only the length is compared, since bodyOf() would allocate and read the full 5 GiB.
  EXPECT_EQ(res.contentLength(), size);
  EXPECT_EQ(header(res, "Content-Type"), "application/octet-stream");  // sniffed zeros
}

TEST(FileResponseEmbedded, ServesStoredFilesFromMemory) {
  auto tree = embedded::Tree::sub("web/static");
  ASSERT_TRUE(tree);
  // find() takes the full stored path, while serveEmbedded below takes a name relative to the
  // tree.
  auto css = embedded::find("web/static/style.css");
  ASSERT_TRUE(css);

  Request req = makeRequest("GET", "/static/style.css", {{"Range", "bytes=0-4"}});
  Response res;
  serveEmbedded(req, res, *tree, "style.css");
  EXPECT_EQ(res.status, 206u);
  EXPECT_EQ(header(res, "Content-Type"), "text/css; charset=utf-8");
  EXPECT_EQ(header(res, "Last-Modified"), "<none>");
  ASSERT_EQ(res.parts.size(), 1u);
  // The pointers can be equal only because the range starts at 0; a later start would point
  // further into the data.
  EXPECT_EQ(res.parts[0].memory.data(), css->data()) << "served from the executable, not copied";
  EXPECT_EQ(bodyOf(res), css->substr(0, 5));

  // No modification time: If-Modified-Since never gives 304.
  req = makeRequest("GET", "/static/style.css", {{"If-Modified-Since", kLater}});
  res = Response();
  serveEmbedded(req, res, *tree, "style.css");
  EXPECT_EQ(res.status, 200u);
  EXPECT_EQ(bodyOf(res), *css);

  req = makeRequest("GET", "/static/");
  res = Response();
  // An empty name stands for the top of the tree, which is answered with a listing.
  serveEmbedded(req, res, *tree, "");
  EXPECT_EQ(res.status, 200u);
  EXPECT_NE(bodyOf(res).find("<a href=\"style.css\">style.css</a>\n"), std::string::npos);

  req = makeRequest("GET", "/static/nope.css");
  res = Response();
  serveEmbedded(req, res, *tree, "nope.css");
  EXPECT_EQ(res.status, 404u);
}

}  // namespace
}  // namespace quorvel::net
