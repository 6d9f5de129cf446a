/*
 * Checks what a server decides from conditional request headers: serve, answer that nothing was
 * modified, or refuse because a precondition failed, and whether a Range header may still be
 * honoured. If-Match takes precedence over If-Unmodified-Since, and If-None-Match over
 * If-Modified-Since, so a header that is outranked must not change the outcome.
 */
#include "net/conditional.h"

#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <utility>
#include <vector>

namespace quorvel::net {
namespace {

using std::chrono::sys_seconds;

// Wed, 21 Oct 2015 07:28:00 GMT
const sys_seconds kModified{std::chrono::seconds(1445412480)};
// The same second as kModified. The two dates below lie one second to either side, the smallest
// step an HTTP date can express, so they catch a comparison that is off at the boundary.
constexpr const char* kModifiedText = "Wed, 21 Oct 2015 07:28:00 GMT";
constexpr const char* kEarlier = "Wed, 21 Oct 2015 07:27:59 GMT";
constexpr const char* kLater = "Wed, 21 Oct 2015 07:28:01 GMT";

TEST(Conditional, Table) {
  using H = std::vector<std::pair<const char*, const char*>>;
  constexpr auto serve = Conditional::serve;
  constexpr auto notModified = Conditional::notModified;
  constexpr auto failed = Conditional::preconditionFailed;
  struct Case {
    const char* what;
    const char* method;
    H headers;
    bool known;  // the file's modification time is known
    // Compared with its quotes and, for a weak tag, the W/ prefix. If-Match needs strong tags, so
    // W/"a" fails even against itself, while If-None-Match compares weakly and "a" matches W/"a".
    const char* etag;
    Conditional outcome;
    // Turns false only when an If-Range on a GET does not match. The outcome is still serve then,
    // but for the whole file instead of a part.
    bool useRange;
  };
  // An unreadable date or an unknown modification time cancels If-Modified-Since and
  // If-Unmodified-Since, as if they had not been sent. For If-Range it counts as a mismatch,
  // because a part may only be sent when the file is known to be the same.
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
      {"IUS beats IMS",
       "GET",
       {{"If-Unmodified-Since", kEarlier}, {"If-Modified-Since", kLater}},
       true,
       "",
       failed,
       true},
      {"If-Match star", "GET", {{"If-Match", "*"}}, true, "", serve, true},
      {"If-Match without etag", "GET", {{"If-Match", "\"a\""}}, true, "", failed, true},
      {"If-Match in list", "PUT", {{"If-Match", "\"b\", \"a\""}}, true, "\"a\"", serve, true},
      {"If-Match weak never matches",
       "GET",
       {{"If-Match", "W/\"a\""}},
       true,
       "W/\"a\"",
       failed,
       true},
      {"If-Match wins over IUS",
       "GET",
       {{"If-Match", "*"}, {"If-Unmodified-Since", kEarlier}},
       true,
       "",
       serve,
       true},
      {"INM star GET", "GET", {{"If-None-Match", "*"}}, true, "", notModified, true},
      {"INM star POST", "POST", {{"If-None-Match", "*"}}, true, "", failed, true},
      {"INM weak match", "GET", {{"If-None-Match", "\"a\""}}, true, "W/\"a\"", notModified, true},
      {"INM no match ignores IMS",
       "GET",
       {{"If-None-Match", "\"b\""}, {"If-Modified-Since", kLater}},
       true,
       "\"a\"",
       serve,
       true},
      {"If-Range date equal", "GET", {{"If-Range", kModifiedText}}, true, "", serve, true},
      {"If-Range date differs", "GET", {{"If-Range", kLater}}, true, "", serve, false},
      {"If-Range date without mtime",
       "GET",
       {{"If-Range", kModifiedText}},
       false,
       "",
       serve,
       false},
      {"If-Range etag, none here", "GET", {{"If-Range", "\"a\""}}, true, "", serve, false},
      {"If-Range etag matches", "GET", {{"If-Range", "\"a\""}}, true, "\"a\"", serve, true},
      {"If-Range weak etag", "GET", {{"If-Range", "W/\"a\""}}, true, "W/\"a\"", serve, false},
      {"If-Range unreadable", "GET", {{"If-Range", "whenever"}}, true, "", serve, false},
      {"If-Range on POST ignored", "POST", {{"If-Range", kLater}}, true, "", serve, true},
  };
  for (const auto& c : cases) {
    boost::beast::http::fields fields;
    for (const auto& [k, v] : c.headers) fields.insert(k, v);
    // The row's dates are measured against kModified, or against no time at all.
    auto got = evaluateConditionals(c.method, fields,
                                    c.known ? std::optional(kModified) : std::nullopt, c.etag);
    EXPECT_EQ(got.outcome, c.outcome) << c.what;
    EXPECT_EQ(got.useRange, c.useRange) << c.what;
  }
}

}  // namespace
}  // namespace quorvel::net
