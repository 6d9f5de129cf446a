// Addresses handed over from the desktop ("quorvel:add?url=..."): which are taken, which
// are refused, and what a log line shows of one.
#include "app/offer.h"

#include <gtest/gtest.h>

#include <cctype>
#include <string>
#include <vector>

namespace quorvel {
namespace {

using Urls = std::vector<std::string>;

// An address of exactly `bytes` bytes: "http://127.0.0.1:90/" and then `fill`, repeated
// and cut to length.
std::string addressOfLength(std::size_t bytes, const std::string& fill = "a") {
  // (20 bytes: 8,192 bytes of "%41" then end on a whole escape.)
  std::string url = "http://127.0.0.1:90/";
  while (url.size() < bytes) url += fill;
  // The loop adds whole copies of `fill` and may overshoot, so the cut gives the exact length. A
  // fill of several bytes can lose its tail here unless the room after the prefix is a multiple of
  // its length.
  return url.substr(0, bytes);
}

// The address as a query value (every byte outside the unreserved set encoded).
std::string encoded(const std::string& text) {
  static const char* hex = "0123456789ABCDEF";
  std::string out;
  // The bytes are read as unsigned because `isalnum` is undefined for negative values other than
  // EOF, and a negative byte would also index outside `hex`. The byte 0xC3 thus becomes "%C3".
  for (unsigned char c : text) {
    if (std::isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~') {
      out += static_cast<char>(c);
    } else {
      // A '%' already in the text is encoded too, so "%41" becomes "%2541" and one decoding gives
      // back "%41", not "A".
      out += '%';
      // The high four bits come first, then the low four: ':' is 0x3A and gives "%3A".
      out += hex[c >> 4];
      out += hex[c & 15];
    }
  }
  return out;
}

struct OfferCase {
  const char* name;
  std::string address;
  // An empty list is the mark of a refusal, so a case cannot expect an address that is accepted
  // but yields nothing. The order counts in the comparison.
  Urls urls;        // empty: refused
  const char* why;  // a part of the reason, when refused
};

// Each case goes through `readOfferAddress`, which gives the decoded addresses or, on refusal, an
// empty list and a reason in `why`. The refusals cover the outer address first, then the `url`
// members.
TEST(Offer, ReadsOnlyQuorvelAddWithHttpAddresses) {
  // The raw space makes this address invalid. It survives the encoding as "%20", so the outer
  // address can be parsed and the refusal has to come from the check of the decoded value.
  const std::string inner = "http://127.0.0.1:9/watch?v=a b&list=c";
  // The '&' has to be encoded when this is put into a query, or "t=2" would be read as another
  // member of the outer address.
  const std::string v = "http://127.0.0.1:9/watch?v=1&t=2";
  const std::vector<OfferCase> cases = {
      {"one address, decoded", "quorvel:add?url=" + encoded(v), {v}, ""},
      {"http as well",
       "quorvel:add?url=http%3A%2F%2F127.0.0.1%3A8080%2Fx",
       {"http://127.0.0.1:8080/x"},
       ""},
      {"the scheme in capitals", "QUORVEL:add?url=" + encoded(v), {v}, ""},
      {"the scheme in mixed case", "Quorvel:add?url=" + encoded(v), {v}, ""},
      {"other members are passed by", "quorvel:add?from=bookmarklet&url=" + encoded(v), {v}, ""},
      {"two addresses, in order",
       "quorvel:add?url=" + encoded(v) + "&url=" + encoded("http://127.0.0.1:9/2"),
       {v, "http://127.0.0.1:9/2"},
       ""},
      // The scheme and the path.
      {"another scheme", "http://127.0.0.1:9/?url=" + encoded(v), {}, "not a quorvel: address"},
      {"a scheme that only starts alike", "quorvelx:add?url=" + encoded(v), {}, "not a quorvel:"},
      {"another path", "quorvel:remove?url=" + encoded(v), {}, "path"},
      {"the path in capitals", "quorvel:ADD?url=" + encoded(v), {}, "path"},
      {"a longer path", "quorvel:add/more?url=" + encoded(v), {}, "path"},
      {"an authority instead of the path", "quorvel://add?url=" + encoded(v), {}, "path"},
      {"no path", "quorvel:?url=" + encoded(v), {}, "path"},
      {"not an address at all", "quorvel add", {}, "not an address"},
      {"a line break inside", "quorvel:add\n?url=" + encoded(v), {}, "not an address"},
      // The url member: missing, empty, or not an http(s) address with a host.
      {"no query", "quorvel:add", {}, "no address"},
      {"another member only", "quorvel:add?link=" + encoded(v), {}, "no address"},
      {"url without a value", "quorvel:add?url", {}, "http(s)"},
      {"url empty", "quorvel:add?url=", {}, "http(s)"},
      {"ftp", "quorvel:add?url=" + encoded("ftp://127.0.0.1:9/a"), {}, "http(s)"},
      {"file", "quorvel:add?url=" + encoded("file:///etc/passwd"), {}, "http(s)"},
      {"javascript", "quorvel:add?url=" + encoded("javascript:alert(1)"), {}, "http(s)"},
      {"data", "quorvel:add?url=" + encoded("data:text/html,<b>x</b>"), {}, "http(s)"},
      {"https without an authority",
       "quorvel:add?url=" + encoded("https:127.0.0.1"),
       {},
       "http(s)"},
      {"http without an authority", "quorvel:add?url=" + encoded("http:/watch"), {}, "http(s)"},
      {"a user but no authority", "quorvel:add?url=" + encoded("http:/user@x"), {}, "http(s)"},
      {"scheme-relative", "quorvel:add?url=" + encoded("//127.0.0.1:9/a"), {}, "http(s)"},
      {"not a valid address inside", "quorvel:add?url=" + encoded(inner), {}, "http(s)"},
      {"one bad of two refuses both",
       "quorvel:add?url=" + encoded(v) + "&url=" + encoded("ftp://127.0.0.1:9/"),
       {},
       "http(s)"},
  };
  for (const auto& c : cases) {
    std::string why;
    EXPECT_EQ(readOfferAddress(c.address, why), c.urls) << c.name;
    // The reason is compared for refused cases alone, and as a substring, so a case fixes the
    // telling words and not the full sentence.
    if (c.urls.empty()) {
      EXPECT_NE(why.find(c.why), std::string::npos) << c.name << ": " << why;
    }
  }
}

// The limit is on the inner address as decoded, in bytes.
TEST(Offer, TakesInnerAddressesUpTo8192Bytes) {
  struct Case {
    const char* name;
    std::string url;
    bool taken;
  };
  const std::vector<Case> cases = {
      {"8,192 bytes", addressOfLength(8192), true},
      {"8,193 bytes", addressOfLength(8193), false},
      // Its encoded form is far longer than 8,192 bytes; the address itself is not.
      {"8,192 bytes of escapes", addressOfLength(8192, "%41"), true},
      // Two-byte characters: 8,193 bytes, though fewer characters.
      {"8,193 bytes in two-byte characters", addressOfLength(8191) + "\xC3\xA9", false},
  };
  // Ties the literal sizes in the table to the constant. If the limit changes, the test stops
  // here, before the cases fail one by one.
  ASSERT_EQ(addressOfLength(8192).size(), kMaxOfferedAddress);
  for (const auto& c : cases) {
    EXPECT_EQ(isOfferableAddress(c.url), c.taken) << c.name;
    std::string why;
    // The same limit is checked through the whole reading path. In the case of escapes each "%41"
    // travels as "%2541", so the query value has 13,650 bytes while the decoded address has 8,192
    // and is taken.
    EXPECT_EQ(readOfferAddress("quorvel:add?url=" + encoded(c.url), why),
              c.taken ? Urls{c.url} : Urls{})
        << c.name;
  }
}

TEST(Offer, TakesAtMostAHundredAddressesAtOnce) {
  std::string address = "quorvel:add?";
  Urls urls;
  // One loop builds both sides of the limit: the query is read when it holds 100 addresses, then
  // the last one is added for the refusal below.
  for (int i = 0; i < 101; ++i) {
    urls.push_back("http://127.0.0.1:9/" + std::to_string(i));
    if (i == 100) {
      std::string why;
      // At this point `urls` already has the address for 100 but the query ends with the one for
      // 99, so the last entry is left out of the comparison.
      EXPECT_EQ(readOfferAddress(address, why), Urls(urls.begin(), urls.end() - 1));
    }
    address += (i ? "&url=" : "url=") + encoded(urls.back());
  }
  std::string why;
  // One address too many refuses the whole offer; the first 100 are not kept.
  EXPECT_TRUE(readOfferAddress(address, why).empty());
  EXPECT_EQ(why, "more than 100 addresses");
}

TEST(Offer, LogShowsAShortCutWithoutControlCharacters) {
  const std::string sixty(60, 'x');
  struct Case {
    const char* name;
    std::string text;
    std::string shown;
  };
  const std::vector<Case> cases = {
      {"short, whole", "quorvel:add?url=x", "quorvel:add?url=x"},
      {"60 bytes, whole", sixty, sixty},
      {"61 bytes, cut", sixty + "y", sixty + "…"},
      {"line breaks and tabs", "quorvel:add\r\nForged: line\t\x1b[31m",
       "quorvel:add??Forged: line??[31m"},
      {"delete",
       std::string("a\x7f"
                   "b"),
       "a?b"},
      // A two-byte character across the cut is left out whole.
      {"cut at a character's start", std::string(59, 'x') + "\xC3\xA9" + "zz",
       std::string(59, 'x') + "…"},
      {"characters kept", "quorvel:add?url=\xC3\xA9", "quorvel:add?url=\xC3\xA9"},
  };
  for (const auto& c : cases) EXPECT_EQ(shortForLog(c.text), c.shown) << c.name;
}

TEST(Offer, OfferedAddressesAreTakenOnceAndReplaced) {
  // The offered addresses are kept between calls, outside this test. This expects that nothing run
  // earlier in the same process has left any behind.
  EXPECT_TRUE(takeOfferedAddresses().empty());
  setOfferedAddresses({"http://127.0.0.1:9/1"});
  // The second call replaces the first list and does not append to it, so the address ending in
  // "/1" is gone before anyone takes it.
  setOfferedAddresses({"http://127.0.0.1:9/2", "http://127.0.0.1:9/3"});
  EXPECT_EQ(takeOfferedAddresses(), (Urls{"http://127.0.0.1:9/2", "http://127.0.0.1:9/3"}));
  EXPECT_TRUE(takeOfferedAddresses().empty());
}

}  // namespace
}  // namespace quorvel
