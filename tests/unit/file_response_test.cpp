/*
 * Tests how files become HTTP answers, first through the small functions (dates, content types,
 * ranges, conditions) and then through the serving functions that combine them. The serving tests
 * build a Request, let the code fill a Response, and read the result back through header and
 * bodyOf. The FileResponse fixture gives its files one fixed modification time, which the date
 * constants are built around, so conditional requests have predictable answers. The last tests
 * cover a file larger than 4 GiB and files stored in the executable, where the body must refer to
 * the data instead of copying it.
 */
#include "net/file_response.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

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
// kModified as text. It has to stay in step with the number above, since the tests use one to set
// file times and the other to check headers.
constexpr const char* kModifiedText = "Wed, 21 Oct 2015 07:28:00 GMT";
// One second before and one second after kModified: the smallest steps an HTTP date can express,
// so they catch a comparison that is off at the boundary.
constexpr const char* kEarlier = "Wed, 21 Oct 2015 07:27:59 GMT";
constexpr const char* kLater = "Wed, 21 Oct 2015 07:28:01 GMT";

// ---- HTTP dates ----

TEST(FileResponseDate, FormatsImfFixdate) {
  // The one-digit day is padded to "06", and the weekday comes from the date alone.
  EXPECT_EQ(formatHttpDate(sys_seconds{std::chrono::seconds(784111777)}),
            "Sun, 06 Nov 1994 08:49:37 GMT");
  EXPECT_EQ(formatHttpDate(kModified), kModifiedText);
  EXPECT_EQ(formatHttpDate(sys_seconds{}), "Thu, 01 Jan 1970 00:00:00 GMT");
}

// Accepts the modern form, the older one with a full weekday and two-digit year, and the C asctime
// form. Two-digit years map to 1994 for 94 and 1970 for 70. Calendar limits are enforced: 29
// February exists in 2000 but not in 2100, and hour 24 and minute 60 are refused.
TEST(FileResponseDate, ParsesTheThreeFormsAndRejectsOthers) {
  const sys_seconds nov6{std::chrono::seconds(784111777)};
  struct Case {
    const char* text;
    // nullopt means that the text must be rejected. That is distinct from the epoch, which is a
    // valid result in one of the rows.
    std::optional<sys_seconds> want;
  };
  const Case cases[] = {
      {"Sun, 06 Nov 1994 08:49:37 GMT", nov6},
      {"sun, 06 nov 1994 08:49:37 GMT", nov6},  // names in any case
      {"Sunday, 06-Nov-94 08:49:37 GMT", nov6},
      {"Sun Nov  6 08:49:37 1994", nov6},
      {"Sun Nov 6 08:49:37 1994", nov6},
      {"Mon, 06 Nov 1994 08:49:37 GMT", nov6},  // the weekday is not checked
      {"Thursday, 01-Jan-70 00:00:00 GMT", sys_seconds{}},
      {"Tue, 29 Feb 2000 00:00:00 GMT", sys_seconds{std::chrono::seconds(951782400)}},
      {"", std::nullopt},
      {"yesterday", std::nullopt},
      {"Sun, 06 Nov 1994 08:49:37", std::nullopt},      // no zone
      {"Sun, 06 Nov 1994 08:49:37 GMT x", std::nullopt},  // trailing text
      {"Sun, 6 Nov 1994 08:49:37 GMT", std::nullopt},   // day needs two digits
      {"Sun, 06 Foo 1994 08:49:37 GMT", std::nullopt},
      {"Sun, 31 Nov 1994 08:49:37 GMT", std::nullopt},
      {"Mon, 29 Feb 2100 00:00:00 GMT", std::nullopt},
      {"Sun, 06 Nov 1994 24:00:00 GMT", std::nullopt},
      {"Sun, 06 Nov 1994 08:60:00 GMT", std::nullopt},
      {"Sun, 06 Nov 94 08:49:37 GMT", std::nullopt},
      {"2015-10-21T07:28:00Z", std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(parseHttpDate(c.text), c.want) << c.text;
  }
}

// ---- content types ----

TEST(ContentType, ByExtension) {
  // An empty type means that the name decides nothing. The serving code then looks at the content,
  // as UnknownExtensionIsSniffed shows.
  const std::pair<const char*, const char*> cases[] = {
      {"index.html", "text/html; charset=utf-8"},
      {"app.css", "text/css; charset=utf-8"},
      {"app.js", "text/javascript; charset=utf-8"},
      {"mod.mjs", "text/javascript; charset=utf-8"},
      {"data.json", "application/json"},
      {"icon.svg", "image/svg+xml"},
      {"notes.txt", "text/plain; charset=utf-8"},
      {"feed.xml", "text/xml; charset=utf-8"},
      {"lib.wasm", "application/wasm"},
      {"a.png", "image/png"},
      {"a.jpg", "image/jpeg"},
      {"a.jpeg", "image/jpeg"},
      {"a.webp", "image/webp"},
      {"a.avif", "image/avif"},
      {"favicon.ico", "image/x-icon"},
      {"clip.mp4", "video/mp4"},
      {"song.m4a", "audio/mp4"},
      {"song.mp3", "audio/mpeg"},
      {"clip.webm", "video/webm"},
      {"clip.mkv", "video/x-matroska"},
      {"clip.mov", "video/quicktime"},
      {"song.opus", "audio/ogg"},
      {"song.flac", "audio/flac"},
      {"song.wav", "audio/wav"},
      {"seg.ts", "video/mp2t"},
      {"subs.en.vtt", "text/vtt; charset=utf-8"},
      {"subs.srt", "application/x-subrip"},
      {"subs.ass", "text/x-ssa; charset=utf-8"},
      {"font.woff2", "font/woff2"},
      {"font.ttf", "font/ttf"},
      {"CLIP.MP4", "video/mp4"},         // case does not matter
      {"dir/a.b/c.PnG", "image/png"},    // only the last segment counts
      {"archive.tar.gz", "application/gzip"},
      {"dir.mp4/README", ""},            // a dot in a folder name is not an extension
      {"README", ""},
      {"trailing.", ""},
      {"file.unknownext", ""},
  };
  for (const auto& [name, want] : cases) {
    EXPECT_EQ(contentTypeForName(name), want) << name;
  }
}

TEST(Sniff, DetectsSignaturesAndText) {
  // Data with zero bytes uses the s suffix, because a plain literal would end at the first one. In
  // the accepted MP4 row the leading size 0x18 is 24, exactly the bytes present: 4 + 8 + 4 + 8.
  // The row with 0x20 claims 32 bytes and is refused. In the last row the zero is byte 513, just
  // outside the part that is examined.
  const std::pair<std::string, const char*> cases[] = {
      {"", "text/plain; charset=utf-8"},
      {"Hello, world\n", "text/plain; charset=utf-8"},
      {"caf\xC3\xA9 \x1B[0m\tok\r\n", "text/plain; charset=utf-8"},  // escape is text
      {" \n\t<!DOCTYPE html><html>", "text/html; charset=utf-8"},
      {"<HtMl>", "text/html; charset=utf-8"},
      {"<p>hi</p>", "text/html; charset=utf-8"},
      {"<!-- note -->", "text/html; charset=utf-8"},
      {"<htmlx>", "text/plain; charset=utf-8"},  // a tag needs ' ' or '>' after it
      {"<html", "text/plain; charset=utf-8"},
      {"<?xml version=\"1.0\"?>", "text/xml; charset=utf-8"},
      {"%PDF-1.7\n", "application/pdf"},
      {"\x89PNG\r\n\x1A\n\0\0\0\rIHDR"s, "image/png"},
      {"GIF89a\x01\x00"s, "image/gif"},
      {"\xFF\xD8\xFF\xE0\0\x10JFIF"s, "image/jpeg"},
      {"RIFF\x24\0\0\0WEBPVP8 "s, "image/webp"},
      {"RIFF\x24\0\0\0WAVEfmt "s, "audio/wave"},
      {"PK\x03\x04\x14\0"s, "application/zip"},
      {"\x1F\x8B\x08\0"s, "application/x-gzip"},
      {"\0\0\0\x18" "ftypisom\0\0\x02\0" "iso2mp41"s, "video/mp4"},
      {"\0\0\0\x10" "ftypisom" "mp41"s, "application/octet-stream"},  // brand version only
      {"\0\0\0\x20" "ftypisom\0\0\x02\0" "iso2mp41"s, "application/octet-stream"},  // box too big
      {"\x1A\x45\xDF\xA3\x9F\x42\x86\x81"s, "video/webm"},
      {"OggS\0\x02"s, "application/ogg"},
      {"ID3\x04\0\0"s, "audio/mpeg"},
      {"\xEF\xBB\xBFhello", "text/plain; charset=utf-8"},
      {"\0\x01\x02\x03"s, "application/octet-stream"},
      {"text then \x01 binary", "application/octet-stream"},
      {std::string(512, 'a') + '\0', "text/plain; charset=utf-8"},  // only 512 bytes count
  };
  for (const auto& [data, want] : cases) {
    EXPECT_EQ(sniffContentType(data), want) << testing::PrintToString(data);
  }
}

// ---- byte ranges ----

TEST(ParseRange, Table) {
  using R = std::vector<ByteRange>;
  // Ranges are expected as offset and length, while the header names the first and last byte, both
  // included. So "bytes=0-9" is {0, 10}. A suffix counts from the end: "-10" of 100 bytes starts
  // at 90, and "-500" is cut to the whole file. An end past the file is cut too: "95-200" leaves 5
  // bytes.
  struct Case {
    const char* header;
    std::uint64_t size;
    // noOverlap is for well-formed ranges that all miss the file; invalid is for text that can't
    // be read, including numbers too large for 64 bits. A syntax error wins over a miss, as in
    // "200-300,x". When only some ranges miss, they are dropped and there is no error.
    RangeError error;
    R ranges;
  };
  const Case cases[] = {
      {"", 100, RangeError::none, {}},
      {"bytes=0-9", 100, RangeError::none, {{0, 10}}},
      {"bytes=90-", 100, RangeError::none, {{90, 10}}},
      {"bytes=-10", 100, RangeError::none, {{90, 10}}},
      {"bytes=-500", 100, RangeError::none, {{0, 100}}},
      {"bytes=95-200", 100, RangeError::none, {{95, 5}}},
      {"bytes=99-99", 100, RangeError::none, {{99, 1}}},
      {"bytes=0-0,-1", 100, RangeError::none, {{0, 1}, {99, 1}}},
      {"bytes= 0-4 , 10 - 14 ", 100, RangeError::none, {{0, 5}, {10, 5}}},
      {"bytes=0-49,25-74", 100, RangeError::none, {{0, 50}, {25, 50}}},  // kept as asked
      {"bytes=0-9,,", 100, RangeError::none, {{0, 10}}},
      {"bytes=", 100, RangeError::none, {}},
      {"bytes=100-,0-4", 100, RangeError::none, {{0, 5}}},  // one overlaps: enough
      {"bytes=0-4,200-300", 100, RangeError::none, {{0, 5}}},
      {"bytes=4294967296-4294967305", 5368709120, RangeError::none, {{4294967296, 10}}},
      {"bytes=100-", 100, RangeError::noOverlap, {}},
      {"bytes=200-300", 100, RangeError::noOverlap, {}},
      {"bytes=-0", 100, RangeError::noOverlap, {}},
      {"bytes=0-", 0, RangeError::noOverlap, {}},
      {"bytes=-5", 0, RangeError::noOverlap, {}},
      {"bytes=5", 100, RangeError::invalid, {}},
      {"bytes=10-5", 100, RangeError::invalid, {}},
      {"bytes=a-5", 100, RangeError::invalid, {}},
      {"bytes=5-x", 100, RangeError::invalid, {}},
      {"bytes=--5", 100, RangeError::invalid, {}},
      {"bytes=-", 100, RangeError::invalid, {}},
      {"bytes=0-4,oops", 100, RangeError::invalid, {}},  // one bad range spoils all
      {"bytes=200-300,x", 100, RangeError::invalid, {}},
      {"items=0-5", 100, RangeError::invalid, {}},
      {"Bytes=0-5", 100, RangeError::invalid, {}},
      {"bytes=99999999999999999999-", 100, RangeError::invalid, {}},
      {"bytes=0-99999999999999999999", 100, RangeError::invalid, {}},
  };
  for (const auto& c : cases) {
    RangeRequest got = parseRange(c.header, c.size);
    EXPECT_EQ(got.error, c.error) << c.header << " size " << c.size;
    EXPECT_EQ(got.ranges, c.ranges) << c.header << " size " << c.size;
  }
}

// The last byte is offset + length - 1, so {99, 1} prints as 99-99. The third check uses an offset
// of 2^32, which would be lost in 32-bit arithmetic.
TEST(ParseRange, ContentRangeText) {
  EXPECT_EQ((ByteRange{0, 10}.contentRange(100)), "bytes 0-9/100");
  EXPECT_EQ((ByteRange{99, 1}.contentRange(100)), "bytes 99-99/100");
  EXPECT_EQ((ByteRange{4294967296, 1}.contentRange(5368709120)),
            "bytes 4294967296-4294967296/5368709120");
}

// ---- conditional requests ----

TEST(Conditional, Table) {
  using H = std::vector<std::pair<const char*, const char*>>;
  constexpr auto serve = Conditional::serve;
  constexpr auto notModified = Conditional::notModified;
  constexpr auto failed = Conditional::preconditionFailed;
  // The rows also fix which header wins. If-Match is decided before If-Unmodified-Since, and an
  // If-None-Match that doesn't match makes If-Modified-Since irrelevant. A weak tag can satisfy
  // If-None-Match but neither If-Match nor If-Range.
  struct Case {
    const char* what;
    const char* method;
    H headers;
    bool known;  // the file's modification time is known
    // The tag of the file being served; "" means it has none, in which case a quoted If-Match tag
    // fails but "*" still succeeds.
    const char* etag;
    Conditional outcome;
    // False means that the Range header has to be ignored and the whole file sent. Only If-Range
    // changes it, and its date must be equal: even a later date turns the range off.
    bool useRange;
  };
  const Case cases[] = {
      {"no conditions", "GET", {}, true, "", serve, true},
      {"IMS equal", "GET", {{"If-Modified-Since", kModifiedText}}, true, "", notModified, true},
      {"IMS later", "HEAD", {{"If-Modified-Since", kLater}}, true, "", notModified, true},
      {"IMS earlier", "GET", {{"If-Modified-Since", kEarlier}}, true, "", serve, true},
      {"IMS unreadable", "GET", {{"If-Modified-Since", "soon"}}, true, "", serve, true},
      {"IMS on POST", "POST", {{"If-Modified-Since", kLater}}, true, "", serve, true},
      {"IMS without mtime", "GET", {{"If-Modified-Since", kLater}}, false, "", serve, true},
      {"IUS earlier", "GET", {{"If-Unmodified-Since", kEarlier}}, true, "", failed, true},
      {"IUS equal", "GET", {{"If-Unmodified-Since", kModifiedText}}, true, "", serve, true},
      {"IUS unreadable", "GET", {{"If-Unmodified-Since", "never"}}, true, "", serve, true},
      {"IUS without mtime", "GET", {{"If-Unmodified-Since", kEarlier}}, false, "", serve, true},
      {"IUS beats IMS", "GET", {{"If-Unmodified-Since", kEarlier}, {"If-Modified-Since", kLater}},
       true, "", failed, true},
      {"If-Match star", "GET", {{"If-Match", "*"}}, true, "", serve, true},
      {"If-Match without etag", "GET", {{"If-Match", "\"a\""}}, true, "", failed, true},
      {"If-Match in list", "PUT", {{"If-Match", "\"b\", \"a\""}}, true, "\"a\"", serve, true},
      {"If-Match weak never matches", "GET", {{"If-Match", "W/\"a\""}}, true, "W/\"a\"", failed, true},
      {"If-Match wins over IUS", "GET", {{"If-Match", "*"}, {"If-Unmodified-Since", kEarlier}},
       true, "", serve, true},
      {"INM star GET", "GET", {{"If-None-Match", "*"}}, true, "", notModified, true},
      {"INM star POST", "POST", {{"If-None-Match", "*"}}, true, "", failed, true},
      {"INM weak match", "GET", {{"If-None-Match", "\"a\""}}, true, "W/\"a\"", notModified, true},
      {"INM no match ignores IMS", "GET", {{"If-None-Match", "\"b\""}, {"If-Modified-Since", kLater}},
       true, "\"a\"", serve, true},
      {"If-Range date equal", "GET", {{"If-Range", kModifiedText}}, true, "", serve, true},
      {"If-Range date differs", "GET", {{"If-Range", kLater}}, true, "", serve, false},
      {"If-Range date without mtime", "GET", {{"If-Range", kModifiedText}}, false, "", serve, false},
      {"If-Range etag, none here", "GET", {{"If-Range", "\"a\""}}, true, "", serve, false},
      {"If-Range etag matches", "GET", {{"If-Range", "\"a\""}}, true, "\"a\"", serve, true},
      {"If-Range weak etag", "GET", {{"If-Range", "W/\"a\""}}, true, "W/\"a\"", serve, false},
      {"If-Range unreadable", "GET", {{"If-Range", "whenever"}}, true, "", serve, false},
      {"If-Range on POST ignored", "POST", {{"If-Range", kLater}}, true, "", serve, true},
  };
  for (const auto& c : cases) {
    boost::beast::http::fields fields;
    for (const auto& [k, v] : c.headers) fields.insert(k, v);
    // An unknown modification time is passed as nullopt. Date conditions then can't be judged: the
    // file is served, and an If-Range date gives up the range.
    auto got = evaluateConditionals(c.method, fields,
                                    c.known ? std::optional(kModified) : std::nullopt, c.etag);
    EXPECT_EQ(got.outcome, c.outcome) << c.what;
    EXPECT_EQ(got.useRange, c.useRange) << c.what;
  }
}

// ---- serving ----

Request makeRequest(std::string method, std::string path,
                    std::vector<std::pair<std::string, std::string>> headers = {},
                    std::string query = {}) {
  // The raw path is the same as the path, so nothing here is percent-encoded. The "?" is added to
  // the target only when there is a query.
  Request req;
  req.method = std::move(method);
  req.path = std::move(path);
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
  // Without parts the answer is the plain body string; with parts only they count, in their order.
  if (res.parts.empty()) return res.body;
  std::string out;
  for (const auto& p : res.parts) {
    // A part is recognized by what it holds: an open file first, then a memory view that points
    // somewhere, and otherwise its own text.
    if (p.file) {
      std::string buf(p.length, '\0');
      // pread takes its own offset and leaves the file position alone, so parts that share one
      // open file can be read in turn. A short read fails the check.
      EXPECT_EQ(::pread(p.file->fd, buf.data(), buf.size(), static_cast<off_t>(p.offset)),
                static_cast<ssize_t>(buf.size()));
      out += buf;
    } else if (p.memory.data()) {
      out += p.memory;
    } else {
      out += p.text;
    }
  }
  return out;
}

// Offsets are easy to read off: digits fill 0 to 9 and letters start at 10, so bytes 10 to 15 are
// "abcdef" and the last three, 33 to 35, are "xyz".
constexpr const char* kAlpha = "0123456789abcdefghijklmnopqrstuvwxyz";  // 36 bytes

// Builds a small folder tree on disk for each test. The listing test expects exactly these
// top-level entries, so adding or renaming one here changes its expected page.
class FileResponse : public testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/quorvel-fileresp-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    root_ = tmpl;
    write("alpha.txt", kAlpha);
    // Has no extension, so its type can only come from the signature in its first bytes.
    write("blob", "\x89PNG\r\n\x1A\n\0\0\0\0"s);
    write("empty.txt", "");
    // Holds characters that need escaping in HTML or in a link, for the listing test.
    write("a&b <c>.txt", "x");
    write("sub/inner.txt", "inner");
    write("sub.txt", "sorts after the folder sub");
    write("site/index.html", "<p>home</p>\n");
    // create_directory makes a single level, so it relies on "sub" having been created by the
    // write above.
    std::filesystem::create_directory(root_ + "/sub/deeper");
  }
  void TearDown() override {
    std::error_code ec;
    // Gives the owner access to the top folder again before removal, which would fail without it.
    // Errors go to `ec`, so cleanup never throws.
    std::filesystem::permissions(root_, std::filesystem::perms::owner_all, ec);
    std::filesystem::remove_all(root_, ec);
  }

  // Creates the file along with its parent folders and then sets its times to kModified.
  void write(const std::string& rel, const std::string& data) {
    std::filesystem::path p = root_ + "/" + rel;
    std::filesystem::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << data;
    // The two entries are the access and the modification time. They are set after the stream
    // above has closed, because a later write would move the modification time to the present.
    timespec times[2] = {{kModified.time_since_epoch().count(), 0},
                         {kModified.time_since_epoch().count(), 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, p.c_str(), times, 0), 0);
  }

  // A request below the "/files/" route for `rel`.
  Response get(const std::string& rel, std::vector<std::pair<std::string, std::string>> headers = {},
               std::string method = "GET", std::string query = {}) {
    Request req = makeRequest(std::move(method), "/files/" + rel, std::move(headers), std::move(query));
    Response res;
    // `rel` is passed on exactly as given, without decoding or tidying, so tests can send "..", a
    // trailing slash or a zero byte straight to the folder code.
    serveFolder(req, res, root_, rel);
    return res;
  }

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
  // The body must be a reference to the open file and not text that was read into memory.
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
  Response res = get("alpha.txt", {{"Range", "bytes=10-15"}});
  EXPECT_EQ(res.status, 206u);
  EXPECT_EQ(header(res, "Content-Range"), "bytes 10-15/36");
  EXPECT_EQ(header(res, "Content-Type"), "text/plain; charset=utf-8");
  EXPECT_EQ(res.contentLength(), 6u);
  EXPECT_EQ(bodyOf(res), "abcdef");

  // A suffix range: 36 - 3 = 33, so the answer covers bytes 33 to 35.
  res = get("alpha.txt", {{"Range", "bytes=-3"}});
  EXPECT_EQ(res.status, 206u);
  EXPECT_EQ(header(res, "Content-Range"), "bytes 33-35/36");
  EXPECT_EQ(bodyOf(res), "xyz");
}

// Two ranges give one body in which each range has its own small header block. The boundary is not
// known in advance, so it is taken from Content-Type and then used to build the expected body.
TEST_F(FileResponse, MultipleRangesAreMultipart) {
  Response res = get("alpha.txt", {{"Range", "bytes=0-2,10-12"}});
  EXPECT_EQ(res.status, 206u);
  std::string ctype = header(res, "Content-Type");
  const std::string prefix = "multipart/byteranges; boundary=";
  ASSERT_TRUE(ctype.starts_with(prefix)) << ctype;
  std::string b = ctype.substr(prefix.size());
  EXPECT_EQ(b.size(), 60u);
  // With several ranges the positions stand inside the parts, so the answer itself carries no
  // Content-Range.
  EXPECT_EQ(header(res, "Content-Range"), "<none>");
  std::string want = "--" + b + "\r\n" +
                     "Content-Range: bytes 0-2/36\r\nContent-Type: text/plain; charset=utf-8\r\n\r\n" +
                     "012" + "\r\n--" + b + "\r\n" +
                     "Content-Range: bytes 10-12/36\r\nContent-Type: text/plain; charset=utf-8\r\n\r\n" +
                     "abc" + "\r\n--" + b + "--\r\n";
  EXPECT_EQ(bodyOf(res), want);
  // The length has to count the separators and part headers as well as the file bytes, or the
  // client would be told the wrong size.
  EXPECT_EQ(res.contentLength(), want.size());
  for (const auto& p : res.parts) {
    // Separators and part headers are text pieces; whatever is left must be backed by the file.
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
    // An error answer describes its own text, so it must not carry the file's modification time.
    if (c.status == 416) {
      EXPECT_EQ(header(res, "Content-Type"), "text/plain; charset=utf-8") << c.range;
      EXPECT_EQ(header(res, "Last-Modified"), "<none>") << c.range;
    }
  }
  // An empty file ignores the Range header.
  Response res = get("empty.txt", {{"Range", "bytes=0-10"}});
  // parseRange reports noOverlap for ranges such as "bytes=0-" at size 0, so this checks that
  // serving an empty file doesn't turn into a 416.
  EXPECT_EQ(res.status, 200u);
  EXPECT_EQ(res.contentLength(), 0u);
}

TEST_F(FileResponse, ConditionalAnswers) {
  // The given date equals the file's time, which counts as not modified. The 304 keeps
  // Last-Modified but has neither a body nor a Content-Type.
  Response res = get("alpha.txt", {{"If-Modified-Since", kModifiedText}});
  EXPECT_EQ(res.status, 304u);
  EXPECT_EQ(header(res, "Content-Type"), "<none>");
  EXPECT_EQ(header(res, "Last-Modified"), kModifiedText);
  EXPECT_TRUE(res.parts.empty());
  EXPECT_EQ(res.contentLength(), 0u);

  // The file changed one second after the given date, so the precondition fails with 412 and
  // nothing is sent.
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
  // A folder asked for without its final slash is redirected, because the relative links of its
  // listing would otherwise resolve against the parent. The query is kept.
  Response res = get("sub", {}, "GET", "sort=name");
  EXPECT_EQ(res.status, 301u);
  EXPECT_EQ(header(res, "Location"), "sub/?sort=name");
  EXPECT_EQ(res.contentLength(), 0u);

  res = get("");
  EXPECT_EQ(res.status, 200u);
  EXPECT_EQ(header(res, "Content-Type"), "text/html; charset=utf-8");
  // The same name is escaped in two ways: percent-encoding in the link and HTML entities in the
  // visible text. Order goes by the bare name. Comparing "sub/" with "sub.txt" would give the
  // opposite order, since '.' sorts before '/'.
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
  // Only this part of the page is compared; the two lines together check that folders and files
  // are listed in one order.
  EXPECT_NE(bodyOf(res).find("<a href=\"deeper/\">deeper/</a>\n<a href=\"inner.txt\">inner.txt</a>\n"),
            std::string::npos);

  // A folder with an index.html serves it.
  res = get("site/");
  EXPECT_EQ(res.status, 200u);
  EXPECT_EQ(header(res, "Content-Type"), "text/html; charset=utf-8");
  EXPECT_EQ(bodyOf(res), "<p>home</p>\n");

  // Asking for index.html by name, or a file with a trailing slash, redirects.
  res = get("site/index.html");
  EXPECT_EQ(res.status, 301u);
  // Relative to the page, "./" is the folder itself, so the index has a single address.
  EXPECT_EQ(header(res, "Location"), "./");
  res = get("alpha.txt/");
  EXPECT_EQ(res.status, 301u);
  // The trailing slash makes the client treat "alpha.txt/" as a folder, so the redirect has to go
  // up one level first.
  EXPECT_EQ(header(res, "Location"), "../alpha.txt");
}

TEST_F(FileResponse, NotFound) {
  // Covers a missing file, a path below a regular file, paths with ".." and a name with a zero
  // byte. "sub/../alpha.txt" would lead to an existing file inside the root, yet it is refused
  // because it contains "..".
  for (const std::string& rel : {"missing.txt"s, "alpha.txt/more"s, "../etc/passwd"s,
                                 "sub/../alpha.txt"s, "sub/.."s, "no\0pe"s}) {
    Response res = get(rel);
    EXPECT_EQ(res.status, 404u) << rel;
    EXPECT_EQ(bodyOf(res), "404 page not found\n") << rel;
    EXPECT_EQ(header(res, "Content-Type"), "text/plain; charset=utf-8") << rel;
  }
}

TEST_F(FileResponse, UnreadableFileIsForbidden) {
  // Root can open the file whatever its mode, so the 403 would never appear.
  if (::geteuid() == 0) GTEST_SKIP() << "permissions do not apply to root";
  // Only the file loses its permissions. Removing it in TearDown depends on the folder's
  // permissions, so cleanup still works.
  ASSERT_EQ(::chmod((root_ + "/alpha.txt").c_str(), 0), 0);
  Response res = get("alpha.txt");
  EXPECT_EQ(res.status, 403u);
  EXPECT_EQ(bodyOf(res), "403 Forbidden\n");
}

TEST(FileResponseError, ErrnoToAnswer) {
  const std::tuple<int, unsigned, const char*> cases[] = {
      {ENOENT, 404, "404 page not found\n"}, {ENOTDIR, 404, "404 page not found\n"},
      {EACCES, 403, "403 Forbidden\n"},      {EPERM, 403, "403 Forbidden\n"},
      {EIO, 500, "500 Internal Server Error\n"},
  };
  for (const auto& [err, status, body] : cases) {
    Response res;
    // The answer starts with a header and a body part from an attempt to serve a file. fileError
    // must clear both, or the error would go out with stale data.
    res.set("Last-Modified", kModifiedText);
    res.parts.push_back(BodyPart::literal("stale"));
    fileError(res, err);
    EXPECT_EQ(res.status, status) << err;
    EXPECT_EQ(bodyOf(res), body) << err;
    EXPECT_EQ(header(res, "Last-Modified"), "<none>") << err;
  }
}

// Serves one file by its path and lets the caller adjust the answer. The type set in the hook has
// to survive, even though ".txt" would give text/plain.
TEST_F(FileResponse, SingleFileWithHookAndCallerType) {
  Request req = makeRequest("GET", "/downloads/clip");
  Response res;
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

  res = Response();
  // Unlike serveFolder, which redirects or lists, this function answers 404 for a folder. The
  // empty braces pass no hook.
  serveFilePath(req, res, root_ + "/sub", {});
  EXPECT_EQ(res.status, 404u) << "a folder is not a file";
}

TEST_F(FileResponse, LargeFileIsNeverRead) {
  // A sparse 5 GiB file: offsets past 4 GiB must survive, and nothing is read.
  const std::uint64_t size = 5ull << 30;
  std::string path = root_ + "/big.bin";
  int fd = ::open(path.c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0644);
  ASSERT_GE(fd, 0);
  // Extends the file to its full length without writing data, so the test needs hardly any disk
  // space.
  ASSERT_EQ(::ftruncate(fd, static_cast<off_t>(size)), 0);
  ::close(fd);

  int rfd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(rfd, 0);
  auto file = std::make_shared<OpenFile>(rfd);
  // The range starts at 2^32, which 32-bit arithmetic would turn into 0. From there to 5368709120
  // are 1073741824 bytes, or 1 << 30, the length checked below.
  Request req = makeRequest("GET", "/media/big.bin", {{"Range", "bytes=4294967296-"}});
  Response res;
  serveOpenFile(req, res, file, "big.bin");
  EXPECT_EQ(res.status, 206u);
  EXPECT_EQ(header(res, "Content-Range"), "bytes 4294967296-5368709119/5368709120");
  ASSERT_EQ(res.parts.size(), 1u);
  // The part shares the caller's open file instead of opening another, and the shared pointer
  // keeps it alive as long as the answer needs it.
  EXPECT_EQ(res.parts[0].file, file);
  EXPECT_EQ(res.parts[0].offset, 4294967296u);
  EXPECT_EQ(res.contentLength(), 1ull << 30);

  res = Response();
  req = makeRequest("GET", "/media/big.bin");
  serveOpenFile(req, res, file, "big.bin");
  EXPECT_EQ(res.status, 200u);
  EXPECT_EQ(res.contentLength(), size);
  EXPECT_EQ(header(res, "Content-Type"), "application/octet-stream");  // sniffed zeros
}

// `tree` is rooted at web/static, so names passed to serveEmbedded are relative to it, while
// embedded::find takes the full stored path.
TEST(FileResponseEmbedded, ServesStoredFilesFromMemory) {
  auto tree = embedded::Tree::sub("web/static");
  ASSERT_TRUE(tree);
  auto css = embedded::find("web/static/style.css");
  ASSERT_TRUE(css);

  Request req = makeRequest("GET", "/static/style.css", {{"Range", "bytes=0-4"}});
  Response res;
  serveEmbedded(req, res, *tree, "style.css");
  EXPECT_EQ(res.status, 206u);
  EXPECT_EQ(header(res, "Content-Type"), "text/css; charset=utf-8");
  EXPECT_EQ(header(res, "Last-Modified"), "<none>");
  ASSERT_EQ(res.parts.size(), 1u);
  // Compares addresses, not contents: equal bytes at another address would mean that a copy was
  // made.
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
  // An empty name means the root of the tree, which is answered with a listing in the same form as
  // for a folder on disk.
  serveEmbedded(req, res, *tree, "");
  EXPECT_EQ(res.status, 200u);
  EXPECT_NE(bodyOf(res).find("<a href=\"style.css\">style.css</a>\n"), std::string::npos);

  req = makeRequest("GET", "/static/nope.css");
  res = Response();
  serveEmbedded(req, res, *tree, "nope.css");
  // A name that the tree doesn't hold ends in the same status as a missing file on disk.
  EXPECT_EQ(res.status, 404u);
}

}  // namespace
}  // namespace quorvel::net
