/*
 * Checks how the text that yt-dlp prints becomes a title, extractor names, details of a video and
 * a list of playlist entries. The output mixes "probe:" lines, JSON documents and unrelated lines;
 * parseProbeInfo fills each field from the first line with a usable value for it, and
 * chooseProbeValue is the rule for a single field. parsePlaylistInfo reads one document that holds
 * a whole playlist, while isPlaylistEntryDocument judges a single line. Lines that cannot be read
 * are skipped, and parsing fails when nothing usable is left.
 */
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

// A current value with any visible text wins, so "New" over "Old" stays "Old", while a blank one
// is replaced. The candidate is trimmed before it is judged, which makes " NA " count as missing.
// When neither is usable the current value comes back untouched: "NA" over two spaces returns the
// two spaces.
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

// Fields are settled one by one, not line by line. With {"extractor":"one"} followed by
// {"extractor":"two","title":"T"}, the extractor stays "one" from the first document and the title
// still comes from the second. Within one document a blank title gives way to fulltitle, and
// alt_title is used when it is the only one.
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
    // A new info for each case, so that no field can hold a value found by an earlier case.
    api::ytInfo info;
    std::string err;
    // Stops the test on failure, as comparing fields that were never filled would only add
    // misleading messages.
    ASSERT_TRUE(api::parseProbeInfo(c.output, info, err)) << c.name << ": " << err;
    EXPECT_EQ(info.Title, c.title) << c.name;
    EXPECT_EQ(info.ExtractorKey, c.extractorKey) << c.name;
    EXPECT_EQ(info.Extractor, c.extractor) << c.name;
  }
}

// Success needs a usable title or extractor value: a document with a blank title and an uploader
// is not enough, and neither is a JSON array. The error text is the same for empty output and for
// output that is present but useless.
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

// ---- what the probe's first document tells beyond its answer ----

TEST(ProbeDetailsTest, FromTheFirstDocument) {
  struct Case {
    const char* name;
    std::string output;
    // The initialisers below give Duration, Thumbnail, Playlist and PlaylistCount in this order,
    // and the loop compares these four. nullopt means not known, which is how a duration of 0 or
    // one written as the text "5" ends up.
    api::probeDetails want;
  } const cases[] = {
      {"single video with duration and thumbnail",
       "probe:title:Clip\n"
       R"({"title":"Clip","duration":12.5,"thumbnail":"http://127.0.0.1:9/c.jpg",)"
       R"("playlist_index":null,"playlist_count":null})",
       {12.5, "http://127.0.0.1:9/c.jpg", false, std::nullopt, {}}},
      {"an entry of a playlist",
       R"({"title":"Item 1","playlist_index":1,"playlist_count":40})",
       {std::nullopt, "", true, 40, {}}},
      {"an entry whose playlist has no count",
       R"({"title":"Item 1","playlist_index":1})",
       {std::nullopt, "", true, std::nullopt, {}}},
      {"only the first document counts",
       "{\"title\":\"A\",\"duration\":3}\n{\"title\":\"B\",\"duration\":9,\"playlist_index\":2}",
       {3, "", false, std::nullopt, {}}},
      {"no duration of 0, nor one that is not a number",
       R"({"title":"A","duration":0,"thumbnail":7})",
       {std::nullopt, "", false, std::nullopt, {}}},
      {"a line that is not JSON is passed over",
       "{not json\n{\"title\":\"A\",\"duration\":\"5\"}",
       {std::nullopt, "", false, std::nullopt, {}}},
  };
  for (const Case& c : cases) {
    api::ytInfo info;
    api::probeDetails d;
    std::string err;
    // The details are requested through the optional last argument, which the tests above leave
    // out. Each document has a title because the call would fail without a usable value, whatever
    // details it found.
    ASSERT_TRUE(api::parseProbeInfo(c.output, info, err, &d)) << c.name << ": " << err;
    EXPECT_EQ(d.Duration, c.want.Duration) << c.name;
    EXPECT_EQ(d.Thumbnail, c.want.Thumbnail) << c.name;
    EXPECT_EQ(d.Playlist, c.want.Playlist) << c.name;
    EXPECT_EQ(d.PlaylistCount, c.want.PlaylistCount) << c.name;
  }
}

// The probe stops at the first document of a playlist's entry, not before and not at a
// single video's.
TEST(ProbeDetailsTest, PlaylistEntryDocument) {
  // A playlist index or a playlist count is enough on its own, but a null index is not, so
  // {"title":"Clip","playlist_index":null} is a single video. White space around the document is
  // allowed; a cut-off document, an array or a "probe:" line gives false.
  const std::pair<const char*, bool> cases[] = {
      {R"({"title":"Item","playlist_index":1,"playlist_count":3})", true},
      {R"(  {"title":"Item","playlist_count":3}  )", true},
      {R"({"title":"Clip","playlist_index":null})", false},
      {R"({"title":"Clip"})", false},
      {"probe:title:Item", false},
      {R"({"playlist_index":1)", false},
      {"[1, 2]", false},
  };
  for (const auto& [line, want] : cases)
    EXPECT_EQ(api::isPlaylistEntryDocument(line), want) << line;
}

// ---- playlists ----

// What yt-dlp prints for a playlist with "--flat-playlist" and "-J": one document of the
// whole playlist.
std::string flatPlaylistOutput(const nlohmann::json& entries, const nlohmann::json& extra = {}) {
  // The base document has a title and no playlist_count, so a case that needs another title or a
  // count passes it in extra.
  nlohmann::json doc = {{"_type", "playlist"},
                        {"id", "PL1"},
                        {"title", "My List"},
                        {"extractor", "youtube:tab"},
                        {"extractor_key", "YoutubeTab"},
                        {"entries", entries}};
  // Members of extra replace those of the same name or are added: {"title", nullptr} turns the
  // title into null. The default {} is a JSON null, which has nothing to iterate, so the document
  // stays as built.
  for (auto it = extra.begin(); it != extra.end(); ++it) doc[it.key()] = it.value();
  // yt-dlp writes its documents in ASCII.
  return doc.dump(-1, ' ', true) + "\n";
}

// Numbers the titles from 1, so that "Item 1" belongs to the entry whose Index is 1 and the tests
// can derive one from the other.
nlohmann::json titledEntries(int n) {
  // Made an array explicitly, because a default JSON value is null and n = 0 has to give an empty
  // list.
  nlohmann::json entries = nlohmann::json::array();
  for (int i = 1; i <= n; ++i) {
    entries.push_back({{"_type", "url"}, {"title", "Item " + std::to_string(i)}});
  }
  return entries;
}

// Count is the size of the playlist and Entries is the part that is listed, at most 500. With 501
// entries and no playlist_count, Count is 501 and 500 are listed; with 2 entries and a
// playlist_count of 40, Count is 40 and 2 are listed.
TEST(ProbePlaylistTest, PlaylistOrSingleVideo) {
  struct Case {
    const char* name;
    std::string output;
    std::string title;
    std::int64_t count;
    std::size_t listed;
  } const cases[] = {
      {"flat playlist", flatPlaylistOutput(titledEntries(3)), "My List", 3, 3},
      {"empty playlist", flatPlaylistOutput(nlohmann::json::array()), "My List", 0, 0},
      {"untitled playlist", flatPlaylistOutput(titledEntries(2), {{"title", nullptr}}), "", 2, 2},
      // yt-dlp's count of the whole playlist when it lists fewer.
      {"count beyond the list", flatPlaylistOutput(titledEntries(2), {{"playlist_count", 40}}),
       "My List", 40, 2},
      {"more than 500 entries", flatPlaylistOutput(titledEntries(501)), "My List", 501, 500},
      {"over 500, counted", flatPlaylistOutput(titledEntries(750), {{"playlist_count", 750}}),
       "My List", 750, 500},
      // A single video: its own document.
      {"single video",
       "{\"id\":\"x\",\"title\":\"Clip\",\"extractor_key\":\"Youtube\",\"entries\":[{}]}\n", "", 0,
       0},
      // Parts of one video are one video.
      {"multi_video", "{\"_type\":\"multi_video\",\"title\":\"Parts\",\"entries\":[{},{}]}", "", 0,
       0},
      // A playlist document that cannot be read as metadata is no playlist.
      {"unreadable playlist", "{\"_type\":\"playlist\",\"title\":[1]}", "", 0, 0},
  };
  for (const Case& c : cases) {
    api::playlistInfo info;
    std::string err;
    // The call succeeds for a single video as well, leaving the title empty, the count 0 and the
    // list empty. True therefore means that a document was found, not that it was a playlist.
    ASSERT_TRUE(api::parsePlaylistInfo(c.output, info, err)) << c.name << ": " << err;
    EXPECT_EQ(info.Title, c.title) << c.name;
    EXPECT_EQ(info.Count, c.count) << c.name;
    ASSERT_EQ(info.Entries.size(), c.listed) << c.name;
    for (std::size_t i = 0; i < info.Entries.size(); ++i) {
      EXPECT_EQ(info.Entries[i].Index, static_cast<std::int64_t>(i + 1)) << c.name;
      EXPECT_EQ(info.Entries[i].Title, "Item " + std::to_string(i + 1)) << c.name;
    }
  }
  // Output without any document is the failing case, with the same error text as parseProbeInfo.
  api::playlistInfo none;
  std::string err;
  EXPECT_FALSE(api::parsePlaylistInfo("WARNING: nothing\n", none, err));
  EXPECT_EQ(err, "empty probe response");
}

// Titles of entries are kept exactly, with their quotes, line breaks and outer spaces. "  NA  "
// also stays as it is, although the same text on a "probe:" line would count as missing.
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
  // The three empty texts stand for an entry without a title, a null entry and a numeric title.
  // None of them is dropped, since that would shift the Index of the entries after it.
  const std::vector<std::string> want{
      "Say \"hi\" \\ back", "Zażółć 日本語 \xf0\x9f\x8e\xb5", "two\nlines\t", "", "", "", "  NA  "};
  api::playlistInfo info;
  std::string err;
  ASSERT_TRUE(api::parsePlaylistInfo(flatPlaylistOutput(entries), info, err)) << err;
  // The loop runs to want.size() and indexes both lists, so a shorter result has to stop the test
  // here.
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
  // U+FFFD in UTF-8, which takes three bytes.
  const std::string replacement = "\xef\xbf\xbd";
  api::playlistInfo info;
  std::string err;
  ASSERT_TRUE(api::parsePlaylistInfo(doc, info, err)) << err;
  // The playlist's own title is repaired in the same way as the titles of its entries.
  EXPECT_EQ(info.Title, "Bad " + replacement + " list");
  ASSERT_EQ(info.Entries.size(), 4u);
  EXPECT_EQ(info.Entries[0].Title, "hi " + replacement);
  // The high half d83c and the low half dfb5 combine to U+1F3B5, which is these four UTF-8 bytes.
  EXPECT_EQ(info.Entries[1].Title, "pair \xf0\x9f\x8e\xb5");
  // In JSON the doubled backslash is one literal backslash, so the letters after it are plain text
  // and must not be taken for a surrogate.
  EXPECT_EQ(info.Entries[2].Title, R"(slash \udc80)");
  // Here the low half comes before the high half. That order forms no pair, so each half is
  // replaced separately and the x after them survives.
  EXPECT_EQ(info.Entries[3].Title, replacement + replacement + "x");

  // A single video's document that cannot be read is passed over by the probe.
  api::ytInfo single;
  // Succeeds because the extractor line already supplies a usable value, even though the document
  // after it is skipped.
  ASSERT_TRUE(
      api::parseProbeInfo("probe:extractor:generic\n"
                          R"({"title":"Bad \udc80"})",
                          single, err));
  // The repair seen above for playlists does not apply here: the title is left empty and not
  // filled with a replacement character.
  EXPECT_EQ(single.Title, "");
}

// ---- User-Agent profiles ----

}  // namespace
}  // namespace quorvel
