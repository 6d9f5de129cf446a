/*
 * Decides from a request's conditional headers whether to serve the content, answer 304 or answer
 * 412, and whether a Range header still counts. evaluateConditionals returns at the first check
 * that settles the outcome, so If-Range is weighed only when the content will be served. scanETag
 * cuts tags out with their quotes and W/ prefix kept, because the strong and weak comparisons
 * depend on them.
 */
#include "net/conditional.h"

#include <utility>

#include "net/http_date.h"
#include "net/http_text.h"

namespace quorvel::net {

namespace chr = std::chrono;

namespace {

// `none` means nothing could be judged, for instance because a date did not parse; the request
// then goes on as with `yes`.
enum class Cond { none, yes, no };

// The entity tag at the start of `s` ("\"x\"" or "W/\"x\"") and the text after it;
// an empty tag when there is none.
std::pair<std::string_view, std::string_view> scanETag(std::string_view s) {
  s = trimFieldSpace(s);
  std::size_t start = s.starts_with("W/") ? 2 : 0;
  // The subtraction cannot wrap: start is 2 only when s holds at least those two characters.
  if (s.size() - start < 2 || s[start] != '"') return {};
  for (std::size_t i = start + 1; i < s.size(); ++i) {
    auto c = static_cast<unsigned char>(s[i]);
    if (c == '"') return {s.substr(0, i + 1), s.substr(i + 1)};
    if (!(c == 0x21 || (c >= 0x23 && c <= 0x7E) || c >= 0x80)) return {};
  }
  return {};
}

bool strongMatch(std::string_view a, std::string_view b) {
  // Since both are equal, one look at the first character rules out weak tags on both sides: W/"x"
  // does not even match itself.
  return a == b && !a.empty() && a.front() == '"';
}

bool weakMatch(std::string_view a, std::string_view b) {
  if (a.starts_with("W/")) a.remove_prefix(2);
  if (b.starts_with("W/")) b.remove_prefix(2);
  return a == b;
}

// Walks a list of entity tags; `match` decides each. `star` is the answer for "*".
template <typename Match>
Cond tagList(std::string_view list, Cond onMatch, Cond otherwise, Match match) {
  while (true) {
    list = trimFieldSpace(list);
    if (list.empty()) break;
    if (list.front() == ',') {
      list.remove_prefix(1);
      continue;
    }
    // "*" counts as a match whatever the answer's tag is, even when it has none.
    if (list.front() == '*') return onMatch;
    auto [tag, remain] = scanETag(list);
    // A malformed tag ends the walk, so tags after it are not compared.
    if (tag.empty()) break;
    if (match(tag)) return onMatch;
    list = remain;
  }
  return otherwise;
}

bool isGetOrHead(std::string_view method) { return method == "GET" || method == "HEAD"; }

}  // namespace

ConditionalResult evaluateConditionals(std::string_view method,
                                       const boost::beast::http::fields& headers,
                                       std::optional<chr::sys_seconds> modified,
                                       std::string_view etag) {
  ConditionalResult out;

  Cond ch = Cond::none;
  if (auto im = fieldValue(headers, "If-Match"); !im.empty()) {
    ch = tagList(im, Cond::yes, Cond::no, [&](std::string_view t) { return strongMatch(t, etag); });
  } else if (auto ius = fieldValue(headers, "If-Unmodified-Since"); !ius.empty() && modified) {
    if (auto t = parseHttpDate(ius)) ch = *modified <= *t ? Cond::yes : Cond::no;
  }
  if (ch == Cond::no) {
    out.outcome = Conditional::preconditionFailed;
    return out;
  }

  // A non-empty If-None-Match keeps If-Modified-Since from being read, even when none of its tags
  // match.
  if (auto inm = fieldValue(headers, "If-None-Match"); !inm.empty()) {
    Cond c =
        tagList(inm, Cond::no, Cond::yes, [&](std::string_view t) { return weakMatch(t, etag); });
    if (c == Cond::no) {
      out.outcome =
          isGetOrHead(method) ? Conditional::notModified : Conditional::preconditionFailed;
      return out;
    }
  } else if (notModifiedSince(method, headers, modified)) {
    out.outcome = Conditional::notModified;
    return out;
  }

  if (auto ir = fieldValue(headers, "If-Range"); !ir.empty() && isGetOrHead(method)) {
    if (auto [tag, rest] = scanETag(ir); !tag.empty()) {
      out.useRange = strongMatch(tag, etag);
    } else {
      auto t = parseHttpDate(ir);
      // The dates must be equal, not merely in order: a range is only useful to a client whose
      // earlier part came from this same state of the file. An unreadable date or unknown time
      // turns the range off.
      out.useRange = modified && t && *t == *modified;
    }
  }
  return out;
}

bool notModifiedSince(std::string_view method, const boost::beast::http::fields& headers,
                      std::optional<chr::sys_seconds> modified) {
  if (!modified || !isGetOrHead(method)) return false;
  auto t = parseHttpDate(fieldValue(headers, "If-Modified-Since"));
  return t && *modified <= *t;
}

void writeNotModified(Response& res) {
  res.headers.erase("Content-Type");
  res.headers.erase("Content-Length");
  res.headers.erase("Content-Encoding");
  if (res.headers.find("ETag") != res.headers.end()) res.headers.erase("Last-Modified");
  res.status = 304;
  // Content may sit in `body` or in `parts`, so both are emptied.
  res.body.clear();
  res.parts.clear();
}

}  // namespace quorvel::net
