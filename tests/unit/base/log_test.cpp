#include "base/log.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace quorvel {
namespace {

TEST(QuoteQ, Escapes) {
  struct Case {
    std::string in;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"", R"("")"},
      {"500MB", R"("500MB")"},
      {R"(say "hi")", R"("say \"hi\"")"},
      {R"(C:\dir\)", R"("C:\\dir\\")"},
      {"a\nb\tc\rd", R"("a\nb\tc\rd")"},
      {"\a\b\f\v", R"("\a\b\f\v")"},
      {std::string("a\0b", 3), R"("a\x00b")"},
      {"\x01\x1b\x1f\x7f", R"("\x01\x1b\x1f\x7f")"},
      {"~ !", R"("~ !")"},
      // Valid UTF-8 is kept as it is: two, three and four byte sequences.
      {"za\xC5\xBC\xC3\xB3\xC5\x82\xC4\x87", "\"za\xC5\xBC\xC3\xB3\xC5\x82\xC4\x87\""},
      {"\xE6\x97\xA5\xE6\x9C\xAC", "\"\xE6\x97\xA5\xE6\x9C\xAC\""},
      {"\xF0\x9F\x98\x80", "\"\xF0\x9F\x98\x80\""},
      {"\xEF\xBF\xBD", "\"\xEF\xBF\xBD\""},
      // C1 control characters are control characters too.
      {"\xC2\x85", R"("\u0085")"},
      // Invalid UTF-8: every offending byte as \xNN, the valid rest kept.
      {"\xFF", R"("\xff")"},
      {"a\xC5", R"("a\xc5")"},
      {"\xC5z", R"("\xc5z")"},
      {"\x80", R"("\x80")"},
      {"\xC0\xAF", R"("\xc0\xaf")"},                  // overlong '/'
      {"\xE0\x80\xAF", R"("\xe0\x80\xaf")"},          // overlong '/'
      {"\xED\xA0\x80", R"("\xed\xa0\x80")"},          // surrogate half
      {"\xF4\x90\x80\x80", R"("\xf4\x90\x80\x80")"},  // beyond U+10FFFF
      {"\xE6\x97", R"("\xe6\x97")"},                  // cut short
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.in));
    EXPECT_EQ(quoteQ(c.in), c.want);
  }
}

}  // namespace
}  // namespace quorvel
