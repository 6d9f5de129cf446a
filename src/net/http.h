// The request and answer records that handlers see. Handlers are plain synchronous
// functions `void(Request&, Response&)`; the connection loop (server.cpp) fills the
// request, runs the handler off the I/O threads and writes the answer.
#pragma once

#include <boost/beast/http/fields.hpp>
#include <boost/beast/http/verb.hpp>
#include <cstdint>
#include <functional>
#include <memory>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

namespace quorvel::net {

struct Request {
  std::string method;    // exactly as sent ("GET"; "get" stays lower case)
  std::string target;    // request target as sent ("/a%20b?x=1")
  std::string path;      // percent-decoded path ("/a b")
  std::string rawPath;   // escaped path as sent ("/a%20b")
  std::string rawQuery;  // text after '?', still escaped
  boost::beast::http::fields headers;
  std::string body;            // the body as read (up to the body limit)
  bool bodyError = false;      // the body could not be read whole (over the limit, cut off)
  std::stop_token clientGone;  // requested when the client closes its connection

  // First value of a header (names match without regard to case), or "".
  std::string_view header(std::string_view name) const;
  // First value of a query parameter, decoded ("" when absent).
  std::string queryParam(std::string_view name) const;
};

// An open file whose bytes are sent by the connection loop (sendfile where it can).
struct OpenFile {
  int fd = -1;
  explicit OpenFile(int f) : fd(f) {}
  OpenFile(const OpenFile&) = delete;
  OpenFile& operator=(const OpenFile&) = delete;
  ~OpenFile();
};

// One piece of a streamed body: literal text, a range of an open file, or a range of
// bytes that live as long as the process (files stored inside the executable).
struct BodyPart {
  std::string text;
  std::shared_ptr<const OpenFile> file;
  std::string_view memory;
  std::uint64_t offset = 0;
  std::uint64_t length = 0;

  static BodyPart literal(std::string t) {
    BodyPart p;
    p.text = std::move(t);
    return p;
  }
  static BodyPart fileRange(std::shared_ptr<const OpenFile> f, std::uint64_t off,
                            std::uint64_t len) {
    BodyPart p;
    p.file = std::move(f);
    p.offset = off;
    p.length = len;
    return p;
  }
  static BodyPart bytes(std::string_view m) {
    BodyPart p;
    p.memory = m;
    return p;
  }
  std::uint64_t size() const { return file ? length : memory.data() ? memory.size() : text.size(); }
};

struct Response {
  unsigned status = 200;
  boost::beast::http::fields headers;
  std::string body;             // the body, unless `parts` is used
  std::vector<BodyPart> parts;  // a streamed body; when not empty, `body` is ignored
  bool close = false;           // close the connection after this answer

  void set(std::string_view name, std::string_view value) { headers.set(name, value); }
  std::uint64_t contentLength() const;
};

using Handler = std::function<void(Request&, Response&)>;

// First value of a header in `headers` (names match without regard to case), or "".
std::string_view fieldValue(const boost::beast::http::fields& headers, std::string_view name);

// A path percent-encoded for a URL: every byte but letters, digits and "-._~$&+,/:;=@"
// becomes %XX, so a decoded space, quote, "?" or line break never reaches a header.
std::string escapeURLPath(std::string_view path);
// Text escaped for HTML: & < > " '.
std::string escapeHtml(std::string_view s);

// The plain-text error form: the text and a line break, "text/plain; charset=utf-8".
void plainError(Response& res, unsigned status, std::string_view text);

}  // namespace quorvel::net
