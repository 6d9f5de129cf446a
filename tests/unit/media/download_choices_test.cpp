// The download choices: reading them from a download body, their accepted values and
// refusals, and what they add to the yt-dlp and ffmpeg command lines.
#include "media/download_choices.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <string>
#include <vector>

#include "api/jobs_api.h"
#include "api/messages.h"
#include "download_requests.h"
#include "fake_tools.h"
#include "media/ffmpeg_args.h"
#include "media/ytdlp_args.h"
#include "media/ytdlp_run.h"

namespace quorvel {
namespace {

using Args = std::vector<std::string>;
using testutil::defaultRequest;

// Builds a bare POST around the body, so the tests go through the same decoding call the API
// offers. An empty optional means the body as a whole could not be read; a single odd value can
// still come back inside a request.
std::optional<downloadRequest> decode(std::string body) {
  net::Request req;
  req.method = "POST";
  req.body = std::move(body);
  return api::decodeDownloadRequest(req);
}

// ---- reading and checking ----

TEST(DownloadChoicesTest, DecodesAndNormalises) {
  // Each expected request starts from the defaults for the same URL the body carries, so a case
  // spells out only the members its JSON changes.
  auto with = [](auto change) {
    downloadRequest r = defaultRequest("u");
    change(r);
    return r;
  };
  struct Case {
    std::string members;  // added to {"url":"u"
    downloadRequest want;
  } const cases[] = {
      {"", defaultRequest("u")},
      // Null and blank members take their defaults.
      {R"(,"max_height":null,"section_start":" ","section_end":null,"subtitles":"",)"
       R"("subtitle_langs":"  ","embed_metadata":null)",
       defaultRequest("u")},
      {R"(,"max_height":720,"embed_metadata":true)", with([](downloadRequest& r) {
         // A height that fits is taken over as the number sent; whether it is on the list of
         // accepted ones is a question for the validation.
         r.MaxHeight = 720;
         r.EmbedMetadata = true;
       })},
      {R"(,"section_start":" 1:02:03.5 ","section_end":"01:02:04.250")",
       with([](downloadRequest& r) {
         // Both times are trimmed and turned into plain seconds: 1:02:03.5 is 3600 + 120 + 3.5 =
         // 3723.5, and 01:02:04.250 is 3724.25 with the trailing zero dropped.
         r.SectionStart = "3723.5";
         r.SectionEnd = "3724.25";
       })},
      {R"(,"section_start":"00:05","section_end":"90")", with([](downloadRequest& r) {
         // Leading zeros and the minutes field go, so "00:05" becomes "5", while a time already in
         // seconds stays "90".
         r.SectionStart = "5";
         r.SectionEnd = "90";
       })},
      {R"(,"subtitles":" FILE ","subtitle_langs":" en , pt-BR,zh-Hans ")",
       with([](downloadRequest& r) {
         // The choice is trimmed and lower-cased, but the language codes lose only their blanks.
         // Their case is kept, as "pt-BR" and "zh-Hans" show.
         r.Subtitles = "file";
         r.SubtitleLangs = "en,pt-BR,zh-Hans";
       })},
      // A value that is not valid stays as sent, for the validation to refuse.
      {R"(,"max_height":123,"section_start":" 1:2 ","subtitle_langs":"en,,de")",
       with([](downloadRequest& r) {
         // As sent does not mean byte for byte: " 1:2 " still loses its outer blanks even though
         // "1:2" is no valid time. The list with the empty code is not repaired to "en,de" either.
         r.MaxHeight = 123;
         r.SectionStart = "1:2";
         r.SubtitleLangs = "en,,de";
       })},
      {R"(,"max_height":-720)", with([](downloadRequest& r) { r.MaxHeight = -1; })},
      {R"(,"max_height":18446744073709551615)", with([](downloadRequest& r) { r.MaxHeight = -1; })},
  };
  // In the last two cases a negative height and one of 2^64 - 1 both end as -1. That value is off
  // the accepted list, so the validation refuses it and neither can pass for a real height or for
  // the 0 that is accepted.
  for (const Case& c : cases) {
    // The members bring their own leading comma, so the empty case closes to the valid body
    // {"url":"u"}.
    const std::string body = R"({"url":"u")" + c.members + "}";
    auto got = decode(body);
    // An assertion, not an expectation, because the next line dereferences the optional and must
    // not run on an empty one.
    ASSERT_TRUE(got) << body;
    EXPECT_EQ(*got, c.want) << body;
  }
}

// A wrong type is handled more strictly than a wrong value: 123 as a height decodes and is refused
// later, while "720" in quotes or 720.0 yields no request at all. Nothing is converted, not even a
// string that holds a good number or a 1 in place of true.
TEST(DownloadChoicesTest, MembersOfTheWrongTypeMakeTheBodyUnreadable) {
  for (const char* members :
       {R"("max_height":"720")", R"("max_height":"abc")", R"("max_height":720.0)",
        R"("max_height":true)", R"("embed_metadata":"yes")", R"("embed_metadata":1)",
        R"("section_start":5)", R"("section_end":[])", R"("subtitles":true)",
        R"("subtitle_langs":["en"])"}) {
    // Here the comma belongs to the prefix, since each case has exactly one member to add.
    const std::string body = std::string(R"({"url":"u",)") + members + "}";
    EXPECT_FALSE(decode(body)) << body;
  }
}

// Times are parsed to whole milliseconds and written back as seconds without trailing zeros, so
// "2.050" goes through 2050 and comes out as "2.05". Rounding happens at the third decimal and may
// carry: "1.999999" becomes "2".
TEST(DownloadChoicesTest, SectionTimes) {
  // Fields after a colon need two digits and stop at 59, so "1:2", "1:60" and "1:00:60" fail. The
  // leading field is freer: "90:00" is 90 * 60 = 5400 seconds. Up to six decimals are read, a
  // seventh is refused. The ceiling is 1000 hours, 3600000 seconds, inclusive; one millisecond
  // more is already too late. Blanks are refused here, because the decoding trims them before it
  // parses.
  struct Case {
    std::string text;
    std::optional<std::string> want;  // the normal form; nothing: not a time
  } const cases[] = {
      {"0", "0"},
      {"2", "2"},
      {"90", "90"},
      {"2.5", "2.5"},
      {"2.050", "2.05"},
      {"0.0004", "0"},      // kept to the millisecond
      {"0.0005", "0.001"},  // halves up
      {"1.999999", "2"},
      {"05:07", "307"},
      {"5:07.25", "307.25"},
      {"90:00", "5400"},  // minutes beyond an hour without an hour field
      {"1:02:03", "3723"},
      {"01:02:03.5", "3723.5"},
      {"999:59:59.999", "3599999.999"},
      {"1000:00:00", "3600000"},  // the latest accepted
      {"1000:00:00.001", std::nullopt},
      {"3600001", std::nullopt},
      {"", std::nullopt},
      {"1:2", std::nullopt},
      {"1:60", std::nullopt},
      {"1:00:60", std::nullopt},
      {"1:2:3:4", std::nullopt},
      {"0:00:00:00", std::nullopt},
      {"12345678", std::nullopt},
      {"-1", std::nullopt},
      {"+1", std::nullopt},
      {"1.", std::nullopt},
      {".5", std::nullopt},
      {"1.1234567", std::nullopt},
      {"1e3", std::nullopt},
      {"1 ", std::nullopt},
      {"inf", std::nullopt},
      {"1,5", std::nullopt},
      {"１", std::nullopt},  // a full-width digit
  };
  for (const Case& c : cases) {
    std::optional<std::int64_t> millis = parseSectionTime(c.text);
    // Both sides must agree on whether there is a time at all. Stopping here on a mismatch keeps
    // the lines below from reading an empty expected text.
    ASSERT_EQ(millis.has_value(), c.want.has_value()) << c.text;
    if (millis) {
      // The expected text is parsed again after this, so normalising a stored value a second time
      // cannot shift it. For "0.0005" the time is 1 millisecond, the text "0.001", and that reads
      // back as 1.
      EXPECT_EQ(sectionTimeText(*millis), *c.want) << c.text;
      // The normal form reads back as the same time.
      EXPECT_EQ(parseSectionTime(*c.want), millis) << c.text;
    }
  }
}

// A list holds one to ten codes of at most twenty characters each; the cases sit on both sides of
// each limit. Blanks around a code are dropped, but one wrong or empty code refuses the whole list
// instead of being skipped. Hyphen and underscore may stand inside a code, not at its start.
TEST(DownloadChoicesTest, SubtitleLanguages) {
  struct Case {
    std::string text;
    std::optional<std::string> want;
  } const cases[] = {
      {"en", "en"},
      {" en , de ", "en,de"},
      {"pt-BR,zh-Hans,en_GB,all", "pt-BR,zh-Hans,en_GB,all"},
      {"1,2,3,4,5,6,7,8,9,10", "1,2,3,4,5,6,7,8,9,10"},
      {std::string(20, 'a'), std::string(20, 'a')},
      {"1,2,3,4,5,6,7,8,9,10,11", std::nullopt},
      {std::string(21, 'a'), std::nullopt},
      {"", std::nullopt},
      {"en,", std::nullopt},
      {",en", std::nullopt},
      {"en,,de", std::nullopt},
      {"-en", std::nullopt},  // yt-dlp reads a leading "-" as "leave out"
      {"_en", std::nullopt},
      {"en.*", std::nullopt},  // yt-dlp reads the codes as patterns
      {"en de", std::nullopt},
      {"en;de", std::nullopt},
      {"ñ", std::nullopt},
  };
  // Comparing the optionals covers the accepted text and the refusal in one check, so the refused
  // cases need no branch of their own.
  for (const Case& c : cases) EXPECT_EQ(normalizeSubtitleLangs(c.text), c.want) << c.text;
}

// The validation answers with a message key, and an empty key means accepted. The first part runs
// 7 heights, 3 subtitle choices and 3 modes, 63 combinations, to show that no pairing of good
// values is refused.
TEST(DownloadChoicesTest, AcceptedValuesAndRefusals) {
  for (int height : {0, 2160, 1440, 1080, 720, 480, 360}) {
    for (const char* subtitles : {"none", "embed", "file"}) {
      for (const char* mode : {"best", "mp4", "audio"}) {
        downloadRequest r = defaultRequest("u");
        r.Mode = mode;
        r.MaxHeight = height;
        // "embed" passes even with the audio mode. The request is valid there, and the command
        // line simply gets no subtitle arguments, as the yt-dlp table below expects.
        r.Subtitles = subtitles;
        r.SubtitleLangs = "en,de";
        // The shortest range that can be told apart: 2000 and 2001 milliseconds. The end only has
        // to be later than the start, with no minimum length.
        r.SectionStart = "2";
        r.SectionEnd = "2.001";
        r.EmbedMetadata = true;
        EXPECT_EQ(api::validateDownloadRequest(r), "") << height << subtitles << mode;
      }
    }
  }
  auto with = [](auto change) {
    downloadRequest r = defaultRequest("u");
    change(r);
    return r;
  };
  struct Case {
    const char* name;
    downloadRequest req;
    // Empty for the two cases with an open side: a range may leave out its start or its end
    // without being refused.
    std::string_view key;
    std::string english;  // the text in English
  } const cases[] = {
      {"open start", with([](downloadRequest& r) { r.SectionEnd = "5"; }), "", ""},
      {"open end", with([](downloadRequest& r) { r.SectionStart = "5"; }), "", ""},
      {"height off the list", with([](downloadRequest& r) { r.MaxHeight = 1000; }),
       api::kInvalidMaxHeight, "Invalid maximum resolution."},
      {"negative height", with([](downloadRequest& r) { r.MaxHeight = -1; }),
       api::kInvalidMaxHeight, "Invalid maximum resolution."},
      {"bad start", with([](downloadRequest& r) { r.SectionStart = "1:2"; }),
       api::kInvalidSectionStart, "Invalid start time. Use HH:MM:SS, MM:SS or seconds."},
      {"bad end", with([](downloadRequest& r) { r.SectionEnd = "soon"; }), api::kInvalidSectionEnd,
       "Invalid end time. Use HH:MM:SS, MM:SS or seconds."},
      {"end at the start", with([](downloadRequest& r) {
         // Equal times are refused too, since the range would be empty. An end of "0" with no
         // start fails the same way, because an open start counts as 0.
         r.SectionStart = "5";
         r.SectionEnd = "5";
       }),
       api::kSectionEndBeforeStart, "The end time must be after the start time."},
      {"end before the start", with([](downloadRequest& r) {
         // The comparison has to be made on parsed times: 60000 against 59999 milliseconds.
         // Compared as text, "59.999" would sort after "1:00" and the range would be let through.
         r.SectionStart = "1:00";
         r.SectionEnd = "59.999";
       }),
       api::kSectionEndBeforeStart, "The end time must be after the start time."},
      {"end at zero", with([](downloadRequest& r) { r.SectionEnd = "0"; }),
       api::kSectionEndBeforeStart, "The end time must be after the start time."},
      {"subtitles choice", with([](downloadRequest& r) { r.Subtitles = "burn"; }),
       api::kInvalidSubtitles, "Invalid subtitles choice."},
      {"subtitle languages", with([](downloadRequest& r) { r.SubtitleLangs = "en;rm -rf"; }),
       api::kInvalidSubtitleLangs,
       "Invalid subtitle languages. Use language codes separated by commas, for example en,de."},
      // Checked whatever the mode, and after the older members.
      {"languages refused in audio without subtitles", with([](downloadRequest& r) {
         // The codes would not be used in this request, yet a bad list is still refused and does
         // not stay unnoticed until the choice changes.
         r.Mode = "audio";
         r.SubtitleLangs = "-en";
       }),
       api::kInvalidSubtitleLangs,
       "Invalid subtitle languages. Use language codes separated by commas, for example en,de."},
      {"older members first", with([](downloadRequest& r) {
         // Both members are wrong, but just one key comes back, that of the first failed check.
         // This case and the next one pin the order of the checks, which decides the message the
         // user sees.
         r.Mode = "video";
         r.MaxHeight = 1;
       }),
       api::kInvalidMode, "Invalid download mode."},
      {"height before times", with([](downloadRequest& r) {
         r.MaxHeight = 1;
         r.SectionStart = "x";
       }),
       api::kInvalidMaxHeight, "Invalid maximum resolution."},
  };
  for (const Case& c : cases) {
    const std::string key = api::validateDownloadRequest(c.req);
    EXPECT_EQ(key, c.key) << c.name;
    // This runs for accepted requests as well, so an empty key must give an empty text.
    EXPECT_EQ(api::msgFor("en", key), c.english) << c.name;
    if (!key.empty()) {
      for (const char* lang : {"pl", "de", "es"}) {
        EXPECT_FALSE(api::msgFor(lang, key).empty()) << c.name << " " << lang;
        // A text equal to the English one would mean a language without its own translation, which
        // the check for an empty text would miss.
        EXPECT_NE(api::msgFor(lang, key), c.english) << c.name << " " << lang;
      }
    }
  }
}

// ---- the yt-dlp command line ----

TEST(DownloadChoicesTest, YTDLPArgumentsPerChoice) {
  // Takes the mode as well, because the same choice can add different arguments, or none, for
  // video and for audio.
  auto with = [](std::string mode, auto change) {
    downloadRequest r = defaultRequest("u");
    r.Mode = std::move(mode);
    change(r);
    return r;
  };
  // Shared by a video and an audio case: a separate subtitle file does not depend on the
  // container, so the mode makes no difference. Embedding swaps --write-subs for --embed-subs and
  // is dropped for audio.
  const Args subsFile{"--write-subs", "--sub-langs", "en,de", "--convert-subs", "srt"};
  // The thumbnail is fetched along with the tags and converted to JPEG, the kind of picture the
  // ffmpeg table below takes as its cover input.
  const Args metadata{"--embed-metadata", "--write-thumbnail", "--convert-thumbnails", "jpg"};
  // The height cap is a sort preference, not a filter: yt-dlp favours formats up to that height
  // but still finds something when a video has only larger ones. Audio ignores the cap. Language
  // codes add nothing unless subtitles are asked for.
  struct Case {
    const char* name;
    downloadRequest req;
    Args want;
  } const cases[] = {
      {"defaults", defaultRequest("u"), {}},
      {"height cap",
       with("best", [](downloadRequest& r) { r.MaxHeight = 720; }),
       {"--format-sort", "res:720"}},
      {"height cap in mp4",
       with("mp4", [](downloadRequest& r) { r.MaxHeight = 2160; }),
       {"--format-sort", "res:2160"}},
      {"no cap for audio", with("audio", [](downloadRequest& r) { r.MaxHeight = 480; }), {}},
      {"range",
       with("best",
            [](downloadRequest& r) {
              // The leading "*" tells yt-dlp that a time range follows and not a chapter pattern.
              // Forced keyframes let the cut fall at the requested time. An open start is written
              // as 0, an open end as 99999999, which lies far beyond 3600000, the latest start
              // that parses.
              r.SectionStart = "2";
              r.SectionEnd = "5.5";
            }),
       {"--download-sections", "*2-5.5", "--force-keyframes-at-cuts"}},
      {"open start",
       with("audio", [](downloadRequest& r) { r.SectionEnd = "90"; }),
       {"--download-sections", "*0-90", "--force-keyframes-at-cuts"}},
      {"open end: finite",
       with("mp4", [](downloadRequest& r) { r.SectionStart = "3723.5"; }),
       {"--download-sections", "*3723.5-99999999", "--force-keyframes-at-cuts"}},
      {"subtitle file",
       with("best",
            [](downloadRequest& r) {
              r.Subtitles = "file";
              r.SubtitleLangs = "en,de";
            }),
       subsFile},
      {"subtitle file beside an MP3",
       with("audio",
            [](downloadRequest& r) {
              r.Subtitles = "file";
              r.SubtitleLangs = "en,de";
            }),
       subsFile},
      {"embedded subtitles",
       with("mp4", [](downloadRequest& r) { r.Subtitles = "embed"; }),
       {"--sub-langs", "en", "--convert-subs", "srt", "--embed-subs"}},
      {"nothing to embed subtitles in for audio",
       with("audio", [](downloadRequest& r) { r.Subtitles = "embed"; }),
       {}},
      {"languages without subtitles",
       with("best", [](downloadRequest& r) { r.SubtitleLangs = "de"; }),
       {}},
      {"metadata", with("best", [](downloadRequest& r) { r.EmbedMetadata = true; }), metadata},
      {"metadata for audio", with("audio", [](downloadRequest& r) { r.EmbedMetadata = true; }),
       metadata},
      {"all of them in order",
       with("best",
            [](downloadRequest& r) {
              // Setting everything at once fixes the order of the groups: height, range,
              // subtitles, metadata. The lists are compared element by element, so moving a group
              // fails here even where yt-dlp would not mind.
              r.MaxHeight = 360;
              r.SectionStart = "1";
              r.SectionEnd = "2";
              r.Subtitles = "embed";
              r.SubtitleLangs = "pt-BR";
              r.EmbedMetadata = true;
            }),
       {"--format-sort", "res:360", "--download-sections", "*1-2", "--force-keyframes-at-cuts",
        "--sub-langs", "pt-BR", "--convert-subs", "srt", "--embed-subs", "--embed-metadata",
        "--write-thumbnail", "--convert-thumbnails", "jpg"}},
  };
  for (const Case& c : cases) EXPECT_EQ(ytdlpChoiceArgs(c.req), c.want) << c.name;
}

TEST(DownloadChoicesTest, ChoicesGoBetweenTheFormatAndTheCommonTail) {
  const ytdlpOptions opts{"default", "UA/1", false};
  const Args plain = buildYTDLPDownloadArgs("/w", "best", opts, "https://example.com/v");
  const Args choices{"--format-sort", "res:720"};
  Args want = plain;
  // Adding 2 steps over the flag and its value, so the choices land right behind that pair. This
  // relies on the plain list containing both. The search runs on the copy because the insertion
  // needs an iterator into that same vector.
  const auto tail = std::find(want.begin(), want.end(), "--merge-output-format") + 2;
  want.insert(tail, choices.begin(), choices.end());
  // The optional last argument must change nothing but this one spot; the rest of the list has to
  // match the plain one.
  EXPECT_EQ(buildYTDLPDownloadArgs("/w", "best", opts, "https://example.com/v", choices), want);
  // A request with the defaults adds nothing.
  EXPECT_EQ(buildYTDLPDownloadArgs("/w", "best", opts, "https://example.com/v",
                                   ytdlpChoiceArgs(defaultRequest("https://example.com/v"))),
            plain);
}

// yt-dlp prints no progress while ffmpeg cuts a range: the job shows "downloading"
// without a percentage instead of "starting" at 0.
TEST(DownloadChoicesTest, RangeDownloadShowsDownloadingWithoutPercentage) {
  struct Case {
    const char* name;
    std::string start, end, status;
    std::string want;
    // Whether the job still has a progress value afterwards. Only a job that really moves to
    // "downloading" loses it.
    bool percent;
  } const cases[] = {
      {"range", "2", "5", statusStarting, statusDownloading, false},
      {"open end", "2", "", statusStarting, statusDownloading, false},
      {"no range", "", "", statusStarting, statusStarting, true},
      {"being cancelled", "2", "5", statusCancelling, statusCancelling, true},
  };
  for (const Case& c : cases) {
    // A fresh registry for each case, since all of them use the same job id and would otherwise
    // inherit the previous status.
    JobRegistry srv{retentionPolicy{}, 2};
    auto j = testutil::addJob(srv, "job1", "/tmp/none");
    srv.updateJob("job1", [&](job& x) {
      x.Status = c.status;
      // Set on purpose, so that a missing value at the end proves it was cleared and not merely
      // never filled in.
      x.Progress = 0.0;
    });
    downloadRequest r = defaultRequest("u");
    r.SectionStart = c.start;
    r.SectionEnd = c.end;
    // Acts only when the request has a range and the job is still starting. A job being cancelled
    // keeps its status and progress, so a late call cannot hide the cancellation.
    markSectionDownload(srv, "job1", r);
    job got = srv.findJob("job1").value();
    EXPECT_EQ(got.Status, c.want) << c.name;
    EXPECT_EQ(got.Progress.has_value(), c.percent) << c.name;
  }
}

// ---- the ffmpeg command line ----

TEST(DownloadChoicesTest, FFmpegKeepsTagsCoverAndSubtitles) {
  const std::string filter = "loudnorm=I=-16:LRA=11:TP=-1.5";
  // A cover arrives as a second input, and once -map is used ffmpeg no longer picks streams by
  // itself, so video, audio and subtitles must be mapped too. The capital V skips pictures already
  // attached to the source, and the "?" lets a missing stream pass without an error.
  struct Case {
    const char* name;
    std::string in, mode, level;
    // With an MP3 the filter stands before the codec, with a video it follows the bitrate.
    // Normalising changes nothing about which streams are kept.
    bool normalize;
    // The fields are, in order, the tags, the subtitles and the path of the cover, where an empty
    // path means no cover. In an MP3 the cover replaces -vn, which would drop the picture. In a
    // video it is mapped first and so becomes stream 0; "-c:0 copy" then keeps it from being
    // encoded as video along with the rest.
    ffmpegKeep keep;
    Args afterInput;  // the arguments after "-i" IN, OUT excluded
  } const cases[] = {
      {"audio, tags",
       "/w/a.webm",
       "audio",
       "none",
       false,
       {true, false, ""},
       {"-vn", "-codec:a", "libmp3lame", "-b:a", "192k", "-map_metadata", "0", "-id3v2_version",
        "3"}},
      {"audio, tags and cover, normalised",
       "/w/a.webm",
       "audio",
       "none",
       true,
       {true, false, "/w/a.jpg"},
       {"-i",
        "/w/a.jpg",
        "-af",
        filter,
        "-map",
        "0:a:0",
        "-map",
        "1:v:0",
        "-codec:a",
        "libmp3lame",
        "-b:a",
        "192k",
        "-c:v",
        "copy",
        "-disposition:v:0",
        "attached_pic",
        "-metadata:s:v:0",
        "comment=Cover (front)",
        "-map_metadata",
        "0",
        "-id3v2_version",
        "3"}},
      // Subtitles have no place in an MP3.
      {"audio, subtitles",
       "/w/a.webm",
       "audio",
       "none",
       false,
       {false, true, ""},
       {"-vn", "-codec:a", "libmp3lame", "-b:a", "192k"}},
      {"copy, tags",
       "/w/a.mp4",
       "best",
       "none",
       false,
       {true, false, ""},
       {"-c:v", "copy", "-c:a", "copy", "-map_metadata", "0"}},
      {"copy, tags and cover",
       "/w/a.mp4",
       "best",
       "none",
       false,
       {true, false, "/w/a.jpg"},
       {"-i", "/w/a.jpg", "-map", "1:v:0", "-map", "0:V:0?", "-map", "0:a:0?", "-c:v", "copy",
        "-c:a", "copy", "-c:0", "copy", "-disposition:0", "attached_pic", "-map_metadata", "0"}},
      {"re-encode, subtitles",
       "/w/a.webm",
       "mp4",
       "none",
       false,
       {false, true, ""},
       {"-map", "0:V:0?", "-map", "0:a:0?", "-map", "0:s?", "-c:v", "libx264", "-c:a", "aac",
        "-c:s", "mov_text", "-preset", "fast", "-crf", "23", "-b:a", "160k"}},
      {"compressed and normalised, everything kept",
       "/w/a.mp4",
       "best",
       "high",
       true,
       {true, true, "/w/a.jpg"},
       {"-i",   "/w/a.jpg", "-map",           "1:v:0",        "-map",          "0:V:0?",
        "-map", "0:a:0?",   "-map",           "0:s?",         "-c:v",          "libx264",
        "-c:a", "aac",      "-c:s",           "mov_text",     "-preset",       "medium",
        "-crf", "32",       "-b:a",           "96k",          "-af",           filter,
        "-c:0", "copy",     "-disposition:0", "attached_pic", "-map_metadata", "0"}},
  };
  for (const Case& c : cases) {
    // The extension follows the mode, as the output container does: MP3 for audio, MP4 for
    // everything else.
    const std::string out = c.mode == "audio" ? "/dl/x.mp3" : "/dl/x.mp4";
    // The part common to all conversions. Progress goes to pipe 2, the error stream, and -nostdin
    // keeps ffmpeg from waiting for keyboard input.
    Args want{"-y", "-nostdin", "-progress", "pipe:2", "-i", c.in};
    want.insert(want.end(), c.afterInput.begin(), c.afterInput.end());
    want.push_back(out);
    EXPECT_EQ(buildFFmpegArgs(c.in, out, c.mode, c.level, c.normalize, "192k", c.keep), want)
        << c.name;
    // Without anything to keep, the list is the plain one.
    EXPECT_EQ(buildFFmpegArgs(c.in, out, c.mode, c.level, c.normalize, "192k", ffmpegKeep{}),
              buildFFmpegArgs(c.in, out, c.mode, c.level, c.normalize, "192k"))
        << c.name;
  }
}

}  // namespace
}  // namespace quorvel
