#include "api/probe_api.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <string>
#include <vector>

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

// ---- playlists ----

// What yt-dlp prints for a playlist with "--flat-playlist" and "-J": the print lines of
// each entry, then one document of the whole playlist.
std::string flatPlaylistOutput(const nlohmann::json& entries, const nlohmann::json& extra = {}) {
  std::string out;
  for (const auto& e : entries) {
    std::string title = "NA";
    if (e.is_object() && e.contains("title") && e["title"].is_string()) title = e["title"];
    out += "probe:title:" + title + "\nprobe:extractor_key:Youtube\nprobe:extractor:youtube\n";
  }
  nlohmann::json doc = {{"_type", "playlist"},
                        {"id", "PL1"},
                        {"title", "My List"},
                        {"extractor", "youtube:tab"},
                        {"extractor_key", "YoutubeTab"},
                        {"entries", entries}};
  for (auto it = extra.begin(); it != extra.end(); ++it) doc[it.key()] = it.value();
  // yt-dlp writes its documents in ASCII.
  return out + doc.dump(-1, ' ', true) + "\n";
}

nlohmann::json titledEntries(int n) {
  nlohmann::json entries = nlohmann::json::array();
  for (int i = 1; i <= n; ++i) {
    entries.push_back({{"_type", "url"}, {"title", "Item " + std::to_string(i)}});
  }
  return entries;
}

TEST(ProbePlaylistTest, PlaylistOrSingleVideo) {
  struct Case {
    const char* name;
    std::string output;
    bool playlist;
    std::string title, extractorKey;
    std::int64_t count;
    std::size_t listed;
  } const cases[] = {
      // The playlist's own title and extractor come before those of its entries.
      {"flat playlist", flatPlaylistOutput(titledEntries(3)), true, "My List", "YoutubeTab", 3, 3},
      {"empty playlist", flatPlaylistOutput(nlohmann::json::array()), true, "My List", "YoutubeTab",
       0, 0},
      // A playlist with no title of its own keeps the first title read.
      {"untitled playlist", flatPlaylistOutput(titledEntries(2), {{"title", nullptr}}), true,
       "Item 1", "YoutubeTab", 2, 2},
      // yt-dlp's count of the whole playlist when it lists fewer.
      {"count beyond the list", flatPlaylistOutput(titledEntries(2), {{"playlist_count", 40}}),
       true, "My List", "YoutubeTab", 40, 2},
      {"more than 500 entries", flatPlaylistOutput(titledEntries(501)), true, "My List",
       "YoutubeTab", 501, 500},
      {"over 500, counted", flatPlaylistOutput(titledEntries(750), {{"playlist_count", 750}}), true,
       "My List", "YoutubeTab", 750, 500},
      // A single video: its lines, then its own document, as ever.
      {"single video",
       "probe:title:Clip\nprobe:extractor_key:Youtube\nprobe:extractor:youtube\n"
       "{\"id\":\"x\",\"title\":\"Clip\",\"extractor_key\":\"Youtube\",\"entries\":[{}]}\n",
       false, "Clip", "Youtube", 0, 0},
      // Parts of one video are one video.
      {"multi_video", "{\"_type\":\"multi_video\",\"title\":\"Parts\",\"entries\":[{},{}]}", false,
       "Parts", "", 0, 0},
      // A playlist document that cannot be read as metadata is skipped like any other.
      {"unreadable playlist", "probe:title:Clip\n{\"_type\":\"playlist\",\"title\":[1]}", false,
       "Clip", "", 0, 0},
  };
  for (const Case& c : cases) {
    api::ytInfo info;
    std::string err;
    ASSERT_TRUE(api::parseProbeInfo(c.output, info, err)) << c.name << ": " << err;
    EXPECT_EQ(info.Playlist, c.playlist) << c.name;
    EXPECT_EQ(info.Title, c.title) << c.name;
    EXPECT_EQ(info.ExtractorKey, c.extractorKey) << c.name;
    EXPECT_EQ(info.PlaylistCount, c.count) << c.name;
    ASSERT_EQ(info.Entries.size(), c.listed) << c.name;
    for (std::size_t i = 0; i < info.Entries.size(); ++i) {
      EXPECT_EQ(info.Entries[i].Index, static_cast<std::int64_t>(i + 1)) << c.name;
      EXPECT_EQ(info.Entries[i].Title, "Item " + std::to_string(i + 1)) << c.name;
    }
  }
}

TEST(ProbePlaylistTest, EntryTitlesAsGiven) {
  const nlohmann::json entries = {
      {{"title", "Say \"hi\" \\ back"}},
      {{"title", "Zażółć 日本語 \xf0\x9f\x8e\xb5"}},
      {{"title", "two\nlines\t"}},
      {{"url", "https://example.com/untitled"}},
      nullptr,  // an entry yt-dlp could not read keeps its place
      {{"title", 7}},
      {{"title", "  NA  "}},
  };
  const std::vector<std::string> want{
      "Say \"hi\" \\ back", "Zażółć 日本語 \xf0\x9f\x8e\xb5", "two\nlines\t", "", "", "", "  NA  "};
  api::ytInfo info;
  std::string err;
  ASSERT_TRUE(api::parseProbeInfo(flatPlaylistOutput(entries), info, err)) << err;
  ASSERT_EQ(info.Entries.size(), want.size());
  for (std::size_t i = 0; i < want.size(); ++i) {
    EXPECT_EQ(info.Entries[i].Index, static_cast<std::int64_t>(i + 1));
    EXPECT_EQ(info.Entries[i].Title, want[i]) << i;
  }
}

TEST(ProbePlaylistTest, UndecodableTitlesDoNotHideThePlaylist) {
  // Lone surrogate escapes, as yt-dlp writes a text it could not decode, become U+FFFD;
  // a pair stays one character, and an escaped backslash before "u" stays text.
  const std::string doc =
      R"({"_type":"playlist","title":"Bad \udc80 list","extractor_key":"Generic","entries":[)"
      R"({"title":"hi \ud83d"},{"title":"pair \ud83c\udfb5"},{"title":"slash \\udc80"},)"
      R"({"title":"\udfff\ud800x"}]})";
  const std::string replacement = "\xef\xbf\xbd";
  api::ytInfo info;
  std::string err;
  ASSERT_TRUE(api::parseProbeInfo("probe:title:first\n" + doc, info, err)) << err;
  EXPECT_TRUE(info.Playlist);
  EXPECT_EQ(info.Title, "Bad " + replacement + " list");
  EXPECT_EQ(info.ExtractorKey, "Generic");
  ASSERT_EQ(info.Entries.size(), 4u);
  EXPECT_EQ(info.Entries[0].Title, "hi " + replacement);
  EXPECT_EQ(info.Entries[1].Title, "pair \xf0\x9f\x8e\xb5");
  EXPECT_EQ(info.Entries[2].Title, R"(slash \udc80)");
  EXPECT_EQ(info.Entries[3].Title, replacement + replacement + "x");

  // A single video's document that cannot be read is still passed over, as ever.
  api::ytInfo single;
  ASSERT_TRUE(
      api::parseProbeInfo("probe:extractor:generic\n"
                          R"({"title":"Bad \udc80"})",
                          single, err));
  EXPECT_FALSE(single.Playlist);
  EXPECT_EQ(single.Title, "");
}

// ---- User-Agent profiles ----

}  // namespace
}  // namespace quorvel
