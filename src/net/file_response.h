// Answers that serve a file or a folder listing: content type, Last-Modified,
// conditional requests (If-Match, If-Unmodified-Since, If-None-Match,
// If-Modified-Since, If-Range) and byte ranges (one range, several ranges as
// multipart/byteranges). Bodies are built from BodyPart pieces, so a file's bytes are
// never read into memory: the connection loop sends them with sendfile.
//
// Files come from the tree stored inside the executable (serveEmbedded), from a folder
// on disk (serveFolder), or from one file the caller has already located
// (serveFilePath, serveOpenFile).
#pragma once

#include <boost/beast/http/fields.hpp>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/embedded.h"
#include "net/http.h"

namespace quorvel::net {

// ---- HTTP dates ----

// "Sun, 06 Nov 1994 08:49:37 GMT".
std::string formatHttpDate(std::chrono::sys_seconds t);
// Accepts the three forms HTTP allows: "Sun, 06 Nov 1994 08:49:37 GMT",
// "Sunday, 06-Nov-94 08:49:37 GMT" and "Sun Nov  6 08:49:37 1994" (all read as UTC).
std::optional<std::chrono::sys_seconds> parseHttpDate(std::string_view s);

// ---- content types ----

// The type for a file name's extension (case-insensitive), "" when unknown.
std::string_view contentTypeForName(std::string_view name);
// The type guessed from the first bytes of a file (only the first 512 are looked at):
// "text/plain; charset=utf-8" for bytes without binary control bytes, else
// "application/octet-stream" unless a known signature matches.
std::string_view sniffContentType(std::string_view data);

// ---- byte ranges ----

struct ByteRange {
  std::uint64_t start = 0;
  std::uint64_t length = 0;
  // "bytes 0-99/1000".
  std::string contentRange(std::uint64_t size) const;
  bool operator==(const ByteRange&) const = default;
};

enum class RangeError { none, invalid, noOverlap };

struct RangeRequest {
  RangeError error = RangeError::none;
  std::vector<ByteRange> ranges;  // empty without error: serve the whole file
};

// Reads a Range header ("bytes=0-99,200-", "bytes=-500") against a file of `size`
// bytes. "" gives no ranges. A header that is not of the "bytes=" form, or a range that
// is not well formed, is `invalid`; when every range starts at or after the end of the
// file (or asks for zero bytes), the answer is `noOverlap`.
RangeRequest parseRange(std::string_view header, std::uint64_t size);

// ---- conditional requests ----

enum class Conditional { serve, notModified, preconditionFailed };

struct ConditionalResult {
  Conditional outcome = Conditional::serve;
  bool useRange = true;  // false when If-Range does not match: ignore any Range header
};

// Evaluates the request's conditional headers against the file's modification time
// (nullopt when unknown) and the answer's ETag ("" when it has none), in this order:
// If-Match, else If-Unmodified-Since (412 when false); If-None-Match (304 for GET and
// HEAD, else 412), else If-Modified-Since (304, GET and HEAD only); then If-Range.
ConditionalResult evaluateConditionals(std::string_view method,
                                       const boost::beast::http::fields& headers,
                                       std::optional<std::chrono::sys_seconds> modified,
                                       std::string_view etag = {});

// ---- serving ----

// The file an answer is about to send.
struct FileContent {
  std::string name;   // base name; its extension chooses the content type
  std::uint64_t size = 0;
  std::optional<std::chrono::sys_seconds> modified;  // none for files in the executable
  std::shared_ptr<const OpenFile> file;  // a file on disk, or else
  std::string_view memory;               // bytes that live as long as the process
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
void serveFolder(const Request& req, Response& res, const std::string& root,
                 std::string_view rel, const BeforeServe& before = {});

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
