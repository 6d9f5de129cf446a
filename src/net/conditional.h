// Conditional requests: If-Match, If-Unmodified-Since, If-None-Match,
// If-Modified-Since and If-Range, weighed in that order against a file's modification
// time and the answer's entity tag.
#pragma once

#include <boost/beast/http/fields.hpp>
#include <chrono>
#include <optional>
#include <string_view>

#include "net/http.h"

namespace quorvel::net {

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

// True when a GET or HEAD carries an If-Modified-Since at or after `modified` (which
// must be known): the client's copy is current.
bool notModifiedSince(std::string_view method, const boost::beast::http::fields& headers,
                      std::optional<std::chrono::sys_seconds> modified);

// Turns `res` into a 304: no body, and no headers that describe one (nor Last-Modified
// when there is an ETag).
void writeNotModified(Response& res);

}  // namespace quorvel::net
