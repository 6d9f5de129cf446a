/*
 * Checks the conversion between times and HTTP date text, in whole seconds. Formatting produces a
 * single form, while parsing accepts three and gives an empty optional for text it rejects.
 */
#include "net/http_date.h"

#include <gtest/gtest.h>

#include <chrono>
#include <optional>

namespace quorvel::net {
namespace {

using std::chrono::sys_seconds;

// Wed, 21 Oct 2015 07:28:00 GMT
const sys_seconds kModified{std::chrono::seconds(1445412480)};
constexpr const char* kModifiedText = "Wed, 21 Oct 2015 07:28:00 GMT";

TEST(HttpDate, FormatsImfFixdate) {
  EXPECT_EQ(formatHttpDate(sys_seconds{std::chrono::seconds(784111777)}),
            "Sun, 06 Nov 1994 08:49:37 GMT");
  EXPECT_EQ(formatHttpDate(kModified), kModifiedText);
  // A default sys_seconds is the epoch, so this covers time zero.
  EXPECT_EQ(formatHttpDate(sys_seconds{}), "Thu, 01 Jan 1970 00:00:00 GMT");
}

TEST(HttpDate, ParsesTheThreeFormsAndRejectsOthers) {
  // The instant that the first rows spell in different ways.
  const sys_seconds nov6{std::chrono::seconds(784111777)};
  struct Case {
    const char* text;
    // Optional because the epoch is a valid result: the 1970 row expects zero seconds, which must
    // differ from a failed parse.
    std::optional<sys_seconds> want;
  };
  // Two-digit years belong only to the dashed form, where 94 means 1994 and 70 means 1970. 29
  // February exists in 2000, which is divisible by 400, but not in 2100.
  const Case cases[] = {
      {"Sun, 06 Nov 1994 08:49:37 GMT", nov6},
      {"sun, 06 nov 1994 08:49:37 GMT", nov6},  // names in any case
      {"Sunday, 06-Nov-94 08:49:37 GMT", nov6},
      {"Sun Nov  6 08:49:37 1994", nov6},
      {"Sun Nov 6 08:49:37 1994", nov6},
      {"Mon, 06 Nov 1994 08:49:37 GMT", nov6},  // the weekday is not checked
      {"Thursday, 01-Jan-70 00:00:00 GMT", sys_seconds{}},
      {"Tue, 29 Feb 2000 00:00:00 GMT", sys_seconds{std::chrono::seconds(951782400)}},
      {"", std::nullopt},
      {"yesterday", std::nullopt},
      {"Sun, 06 Nov 1994 08:49:37", std::nullopt},        // no zone
      {"Sun, 06 Nov 1994 08:49:37 GMT x", std::nullopt},  // trailing text
      {"Sun, 6 Nov 1994 08:49:37 GMT", std::nullopt},     // day needs two digits
      {"Sun, 06 Foo 1994 08:49:37 GMT", std::nullopt},
      {"Sun, 31 Nov 1994 08:49:37 GMT", std::nullopt},
      {"Mon, 29 Feb 2100 00:00:00 GMT", std::nullopt},
      {"Sun, 06 Nov 1994 24:00:00 GMT", std::nullopt},
      {"Sun, 06 Nov 1994 08:60:00 GMT", std::nullopt},
      {"Sun, 06 Nov 94 08:49:37 GMT", std::nullopt},
      {"2015-10-21T07:28:00Z", std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(parseHttpDate(c.text), c.want) << c.text;
  }
}

}  // namespace
}  // namespace quorvel::net
