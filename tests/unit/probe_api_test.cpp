#include "api/probe_api.h"

#include <gtest/gtest.h>

#include <optional>
#include <set>
#include <string>

#include "download_requests.h"
#include "fake_tools.h"

namespace quorvel {
namespace {

TEST(ProbeParseTest, ChooseValue) {
  struct Case {
    std::string candidate, current, want;
  } const cases[] = {
      {"  New \t", "", "New"}, {"New", "Old", "Old"}, {"New", "  ", "New"}, {"", "Old", "Old"},
      {"   ", "", ""},         {"NA", "", ""},        {" NA ", "", ""},     {"NA", "  ", "  "},
      {"na", "", "na"},  // only the two capital letters mean "not available"
      {"NAME", "", "NAME"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(api::chooseProbeValue(c.candidate, c.current), c.want)
        << "[" << c.candidate << "] over [" << c.current << "]";
  }
}

TEST(ProbeParseTest, FirstUsableValueWins) {
  struct Case {
    const char* name;
    std::string output;
    std::string title, extractorKey, extractor;
  } const cases[] = {
      {"print lines", "probe:title:My Clip\nprobe:extractor_key:Generic\nprobe:extractor:generic\n",
       "My Clip", "Generic", "generic"},
      {"NA line, then JSON",
       "probe:title:NA\n{\"title\": \"From JSON\", \"extractor_key\": \"Generic\"}\n", "From JSON",
       "Generic", ""},
      {"two title lines", "probe:title:   \nprobe:title:First\nprobe:title:Second\n", "First", "",
       ""},
      {"JSON before a print line", "{\"title\":\"JSON first\"}\nprobe:title:Print later",
       "JSON first", "", ""},
      {"two JSON documents", "{\"extractor\":\"one\"}\n{\"extractor\":\"two\",\"title\":\"T\"}",
       "T", "", "one"},
      {"blank title, fulltitle", "{\"title\":\" \",\"fulltitle\":\"Full\",\"alt_title\":\"Alt\"}",
       "Full", "", ""},
      {"only alt_title", "{\"alt_title\":\"Alt\"}", "Alt", "", ""},
      // JSON values keep their own white space, and "NA" there is an ordinary text.
      {"JSON white space kept", "{\"title\":\"  Spaced  \"}", "  Spaced  ", "", ""},
      {"NA inside JSON", "{\"title\":\"NA\"}", "NA", "", ""},
      {"print values trimmed, CRLF", "  probe:title:   Trim me  \r\n\r\nprobe:extractor:x\r\n",
       "Trim me", "", "x"},
      {"invalid JSON skipped", "{not json\nprobe:extractor:generic", "", "", "generic"},
      {"only an extractor", "probe:extractor:generic", "", "", "generic"},
      {"extractor_key is not extractor", "probe:extractor_key:Youtube\nprobe:extractor:youtube", "",
       "Youtube", "youtube"},
      {"other lines ignored", "[info] probe:title:No\nWARNING: x\nprobe:title:Yes", "Yes", "", ""},
      // A document whose members have the wrong types cannot be read: the line is skipped.
      {"unreadable document skipped", "{\"title\":5,\"extractor_key\":\"Generic\"}\nprobe:title:T",
       "T", "", ""},
  };
  for (const Case& c : cases) {
    api::ytInfo info;
    std::string err;
    ASSERT_TRUE(api::parseProbeInfo(c.output, info, err)) << c.name << ": " << err;
    EXPECT_EQ(info.Title, c.title) << c.name;
    EXPECT_EQ(info.ExtractorKey, c.extractorKey) << c.name;
    EXPECT_EQ(info.Extractor, c.extractor) << c.name;
  }
}

TEST(ProbeParseTest, NothingUsable) {
  for (const char* output :
       {"", "\n \n", "probe:title:NA\nprobe:extractor_key:NA\nprobe:extractor: NA ", "{not json",
        "{\"title\":\"  \",\"uploader\":\"x\"}", "[1,2]"}) {
    api::ytInfo info;
    std::string err;
    EXPECT_FALSE(api::parseProbeInfo(output, info, err)) << output;
    EXPECT_EQ(err, "empty probe response") << output;
  }
}

// ---- User-Agent profiles ----

}  // namespace
}  // namespace quorvel
