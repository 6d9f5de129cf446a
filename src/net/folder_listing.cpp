/*
 * Builds the HTML page for a folder, or a 304 when the client's copy is still current. The entries
 * come from a callback that runs only after the date check, so an unchanged folder is not read.
 */
#include "net/folder_listing.h"

#include <algorithm>
#include <utility>

#include "net/conditional.h"
#include "net/http_date.h"

namespace quorvel::net {

namespace {

void writeListing(Response& res, std::vector<dirEntry> entries) {
  std::sort(entries.begin(), entries.end(),
            [](const dirEntry& a, const dirEntry& b) { return a.name < b.name; });
  std::string html =
      "<!doctype html>\n<meta name=\"viewport\" content=\"width=device-width\">\n<pre>\n";
  for (const auto& e : entries) {
    // The slash makes a folder's link point straight at its final address, sparing a redirect. The
    // name is escaped twice over: for the URL in href, for HTML in the text.
    std::string name = e.isDir ? e.name + "/" : e.name;
    html += "<a href=\"" + escapePath(name) + "\">" + escapeHtml(name) + "</a>\n";
  }
  html += "</pre>\n";
  res.status = 200;
  res.set("Content-Type", "text/html; charset=utf-8");
  res.parts.clear();
  res.body = std::move(html);
}

}  // namespace

std::string escapePath(std::string_view p) {
  if (p == "*") return "*";
  std::string out = escapeURLPath(p);
  std::string_view firstSegment = std::string_view(out).substr(0, out.find('/'));
  // A file named "a:b" becomes "./a:b"; in "x/a:b" the colon comes after a slash and needs no
  // prefix.
  if (firstSegment.find(':') != std::string_view::npos) out.insert(0, "./");
  return out;
}

void serveListing(const Request& req, Response& res,
                  std::optional<std::chrono::sys_seconds> modified, const ListEntries& list) {
  if (notModifiedSince(req.method, req.headers, modified)) {
    writeNotModified(res);
    return;
  }
  std::vector<dirEntry> entries;
  if (!list(entries)) {
    plainError(res, 500, "Error reading directory");
    return;
  }
  if (modified) res.set("Last-Modified", formatHttpDate(*modified));
  writeListing(res, std::move(entries));
}

}  // namespace quorvel::net
