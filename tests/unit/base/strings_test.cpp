#include "base/strings.h"

#include <gtest/gtest.h>

#include <string>

namespace quorvel {
namespace {

TEST(TrimSpace, Table) {
  struct Case {
    std::string in;
    std::string out;
  } const cases[] = {
      {"  a b  ", "a b"},                          // inner space kept
      {" \t\n\v\f\rx\r\f\v\n\t ", "x"},            // every white-space byte
      {"\xc2\xa0x\xc2\xa0", "\xc2\xa0x\xc2\xa0"},  // no-break space is not white space
      {std::string("\0x\0", 3), std::string("\0x\0", 3)},
      {"x", "x"},
      {" \t ", ""},
      {"", ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(trimSpace(c.in), c.out) << '"' << c.in << '"';
    EXPECT_EQ(trimView(c.in), c.out) << '"' << c.in << '"';
  }
  const std::string text = "  kept in place ";
  const std::string_view view = trimView(text);
  EXPECT_EQ(view.data(), text.data() + 2) << "a view into the text, not a copy";
}

TEST(AsciiLower, Table) {
  struct Case {
    std::string in;
    std::string out;
  } const cases[] = {
      {".MP4", ".mp4"},
      {"AbC-XyZ_09", "abc-xyz_09"},
      {"\xc3\x84PFEL \xc4\xb0", "\xc3\x84pfel \xc4\xb0"},  // only ASCII letters change
      {"@[`{", "@[`{"},                                    // the bytes around A-Z and a-z
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(asciiLower(c.in), c.out) << '"' << c.in << '"';
}

}  // namespace
}  // namespace quorvel
