// The page that lists a folder's entries, one link each, sorted by name.
#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/dir_entries.h"
#include "net/http.h"

namespace quorvel::net {

// Reads a folder's entries; false when the folder cannot be read.
using ListEntries = std::function<bool(std::vector<dirEntry>&)>;

// Answers with the listing of a folder modified at `modified` (nullopt when unknown):
// 304 when a GET or HEAD carries an If-Modified-Since at or after it; else the entries
// that `list` reads as an HTML page with Last-Modified, or 500 "Error reading
// directory" when it cannot read them.
void serveListing(const Request& req, Response& res,
                  std::optional<std::chrono::sys_seconds> modified, const ListEntries& list);

// The path escaped for use as a relative URL: everything but letters, digits and
// "-_.~$&+,/:;=@" is percent-encoded. A first segment with a colon gets a "./" in
// front so that it does not read as a scheme.
std::string escapePath(std::string_view p);

}  // namespace quorvel::net
