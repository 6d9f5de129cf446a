/*
 * Implements the request and answer records and the escaping and error helpers that the handlers
 * share.
 */
#include "net/http.h"

#include <unistd.h>

#include <boost/url/params_view.hpp>

namespace quorvel::net {

// The view points into `headers`, so it is valid only until that field is changed or removed. An
// absent header and an empty one look the same.
std::string_view fieldValue(const boost::beast::http::fields& headers, std::string_view name) {
  auto it = headers.find(name);
  if (it == headers.end()) return {};
  return {it->value().data(), it->value().size()};
}

std::string_view Request::header(std::string_view name) const { return fieldValue(headers, name); }

std::string Request::queryParam(std::string_view name) const {
  boost::urls::params_view params(rawQuery);
  for (auto p : params) {
    // A key without "=" gives "", the same as an absent one.
    if (p.key == name) return p.has_value ? std::string(p.value) : std::string();
  }
  return {};
}

OpenFile::~OpenFile() {
  if (fd >= 0) ::close(fd);
}

std::uint64_t Response::contentLength() const {
  // Parts take precedence over the body, so code that switches to a plain body must clear them.
  if (parts.empty()) return body.size();
  std::uint64_t n = 0;
  for (const auto& p : parts) n += p.size();
  return n;
}

std::string escapeURLPath(std::string_view path) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (char ch : path) {
    auto c = static_cast<unsigned char>(ch);
    bool keep = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                std::string_view("-._~$&+,/:;=@").find(ch) != std::string_view::npos;
    if (keep) {
      out.push_back(ch);
    } else {
      out.push_back('%');
      // The high four bits come first: a space, 0x20, becomes "%20". Going through unsigned char
      // keeps bytes above 127 from giving a negative index.
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 15]);
    }
  }
  return out;
}

std::string escapeHtml(std::string_view s) {
  std::string out;
  for (char c : s) {
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '"':
        out += "&#34;";
        break;
      case '\'':
        out += "&#39;";
        break;
      default:
        out.push_back(c);
    }
  }
  return out;
}

// Other headers stay as they are; an old Content-Length goes because it counted a different body.
void plainError(Response& res, unsigned status, std::string_view text) {
  res.status = status;
  res.parts.clear();
  res.headers.erase("Content-Length");
  res.set("Content-Type", "text/plain; charset=utf-8");
  res.set("X-Content-Type-Options", "nosniff");
  res.body.assign(text);
  res.body.push_back('\n');
}

}  // namespace quorvel::net
