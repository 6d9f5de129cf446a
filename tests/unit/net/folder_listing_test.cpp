/*
 * Checks the HTML page that lists a folder, when it is answered with 304 or 500, and how paths are
 * escaped for links. The entries come from callbacks given to serveListing, so the tests need no
 * real folder and can set names, modification time and read failure directly.
 */
#include "net/folder_listing.h"

#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace quorvel::net {
namespace {

using std::chrono::sys_seconds;

// Wed, 21 Oct 2015 07:28:00 GMT
const sys_seconds kModified{std::chrono::seconds(1445412480)};
// Must stay the same instant as kModified, since headers are compared as text; the two dates below
// are one second off on either side.
constexpr const char* kModifiedText = "Wed, 21 Oct 2015 07:28:00 GMT";
constexpr const char* kEarlier = "Wed, 21 Oct 2015 07:27:59 GMT";
constexpr const char* kLater = "Wed, 21 Oct 2015 07:28:01 GMT";

std::string header(const Response& res, std::string_view name) {
  auto it = res.headers.find(name);
  return it == res.headers.end() ? "<none>" : std::string(it->value());
}

TEST(FolderListing, SortedLinksEscapedForUrlAndHtml) {
  Request req;
  req.method = "GET";
  Response res;
  serveListing(req, res, kModified, [](std::vector<dirEntry>& out) {
    // Given out of order on purpose, as the page must come out sorted by name. The flag marks a
    // folder, which gets a slash in both link and label.
    out = {{"x <y>", false}, {"sub", true}, {"b.txt", false}, {"a:b", false}};
    return true;
  });
  EXPECT_EQ(res.status, 200u);
  EXPECT_EQ(header(res, "Content-Type"), "text/html; charset=utf-8");
  EXPECT_EQ(header(res, "Last-Modified"), kModifiedText);
  EXPECT_EQ(res.body,
            "<!doctype html>\n<meta name=\"viewport\" content=\"width=device-width\">\n<pre>\n"
            "<a href=\"./a:b\">a:b</a>\n"  // a colon would read as a scheme
            "<a href=\"b.txt\">b.txt</a>\n"
            "<a href=\"sub/\">sub/</a>\n"
            "<a href=\"x%20%3Cy%3E\">x &lt;y&gt;</a>\n"
            "</pre>\n");
}

TEST(FolderListing, NotModifiedAndUnreadable) {
  struct Case {
    const char* what;
    const char* method;
    const char* ifModifiedSince;  // nullptr: no header
    bool known;                   // the folder's modification time is known
    // What the callback returns; false means that reading the folder failed.
    bool readable;
    unsigned status;
    const char* lastModified;
    bool listed;  // the folder was read
  };
  // The 304 rows expect `listed` to be false, so the date has to be checked before the folder is
  // read. The condition counts for GET and HEAD but not for POST, and is ignored when the
  // modification time is unknown. Here a 304 carries no Last-Modified.
  const Case cases[] = {
      {"no condition", "GET", nullptr, true, true, 200, kModifiedText, true},
      {"IMS equal", "GET", kModifiedText, true, true, 304, "<none>", false},
      {"IMS later, HEAD", "HEAD", kLater, true, true, 304, "<none>", false},
      {"IMS earlier", "GET", kEarlier, true, true, 200, kModifiedText, true},
      {"IMS on POST", "POST", kLater, true, true, 200, kModifiedText, true},
      {"IMS without mtime", "GET", kLater, false, true, 200, "<none>", true},
      {"unreadable", "GET", nullptr, true, false, 500, "<none>", true},
  };
  for (const auto& c : cases) {
    Request req;
    req.method = c.method;
    if (c.ifModifiedSince) req.headers.insert("If-Modified-Since", c.ifModifiedSince);
    Response res;
    bool listed = false;
    serveListing(req, res, c.known ? std::optional(kModified) : std::nullopt,
                 [&](std::vector<dirEntry>& out) {
                   listed = true;
                   // The entry is added even when the callback then reports failure, so the 500
                   // case also shows that a partly filled list is not sent.
                   out.push_back({"a", false});
                   return c.readable;
                 });
    EXPECT_EQ(res.status, c.status) << c.what;
    EXPECT_EQ(header(res, "Last-Modified"), c.lastModified) << c.what;
    EXPECT_EQ(listed, c.listed) << c.what;
    if (c.status == 304) {
      EXPECT_TRUE(res.body.empty()) << c.what;
    } else if (c.status == 500) {
      EXPECT_EQ(res.body, "Error reading directory\n") << c.what;
    }
  }
}

TEST(FolderListing, EscapePath) {
  // "?" and "#" are escaped because they would end the path part of a URL. "./" is added only when
  // the colon is in the first segment.
  const std::pair<const char*, const char*> cases[] = {
      {"*", "*"},
      {"a b", "a%20b"},
      {"a:b/c", "./a:b/c"},
      {"dir/a:b", "dir/a:b"},  // only the first segment could read as a scheme
      {"q?#\"", "q%3F%23%22"},
      {"~$&+,;=@-_.", "~$&+,;=@-_."},
  };
  for (const auto& [path, want] : cases) EXPECT_EQ(escapePath(path), want) << path;
}

}  // namespace
}  // namespace quorvel::net
