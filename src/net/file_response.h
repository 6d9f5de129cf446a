// Answers that serve a file or a folder listing. They compose the pieces of their own
// units: the content type (content_type.h), Last-Modified (http_date.h), conditional
// requests (conditional.h), byte ranges (byte_range.h) and folder listings
// (folder_listing.h). Bodies are built from BodyPart pieces, so a file's bytes are
// never read into memory: the connection loop sends them with sendfile.
//
// Files come from the tree stored inside the executable (serveEmbedded), from a folder
// on disk (serveFolder), or from one file the caller has already located
// (serveFilePath, serveOpenFile).
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/embedded.h"
#include "net/http.h"

namespace quorvel::net {

// The file an answer is about to send.
struct FileContent {
  std::string name;  // base name; its extension chooses the content type
  std::uint64_t size = 0;
  std::optional<std::chrono::sys_seconds> modified;  // none for files in the executable
  std::shared_ptr<const OpenFile> file;              // a file on disk, or else
  std::string_view memory;                           // bytes that live as long as the process
};

// Called once the file is open and before the answer is built, so the caller can add
// headers (Content-Disposition, Cache-Control, a Content-Type of its own, an ETag).
using BeforeServe = std::function<void(const FileContent&, Response&)>;

// Answers with the content: preconditions, then the content type (a Content-Type
// already set on `res` is kept), then the whole content (200) or the asked ranges
// (206, 416). Any method is served; the connection loop drops the body for HEAD.
void serveContent(const Request& req, Response& res, const FileContent& content);

// Serves `rel` ("css/app.css", "" for the root; already percent-decoded) from the
// tree stored inside the executable. Folders redirect to their name with a slash, then
// serve their "index.html" or a listing; a request path ending in "/index.html"
// redirects to "./". Names with ".." segments are not found.
void serveEmbedded(const Request& req, Response& res, const embedded::Tree& tree,
                   std::string_view rel);

// The same for the folder `root` on disk. Symbolic links inside it are followed.
void serveFolder(const Request& req, Response& res, const std::string& root, std::string_view rel,
                 const BeforeServe& before = {});

// Serves the regular file at `path`, which the caller has already resolved and
// checked. A missing file or one that is not a regular file is 404.
void serveFilePath(const Request& req, Response& res, const std::string& path,
                   const BeforeServe& before = {});

// Serves a file the caller has opened; `name` supplies the extension. The answer keeps
// `file` alive until its body is sent.
void serveOpenFile(const Request& req, Response& res, std::shared_ptr<const OpenFile> file,
                   std::string_view name, const BeforeServe& before = {});

// The plain-text answer for a failure to open or read a file (an errno value):
// 404 "404 page not found", 403 "403 Forbidden", else 500 "500 Internal Server Error".
void fileError(Response& res, int err);

}  // namespace quorvel::net
