// The formats a probe lists, the ids a download may choose from them, the audio formats,
// and what the choices make of the yt-dlp and ffmpeg command lines.
#include "media/format_list.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "api/jobs_api.h"
#include "api/messages.h"
#include "download_requests.h"
#include "fake_tools.h"
#include "media/download_choices.h"
#include "media/ffmpeg_args.h"
#include "media/ytdlp_args.h"

namespace quorvel {
namespace {

using Args = std::vector<std::string>;
using json = nlohmann::json;
using testutil::defaultRequest;

// Eight entries go in and five come out, in document order. Dropped are the storyboard with
// neither video nor audio, the id with a space in it, and the id that is a number instead of a
// string. The checks below index the result by position, so a change in what is dropped shifts
// them all.
TEST(FormatListTest, ReadsTheFormatsOfAMetadataDocument) {
  const json doc = json::parse(R"({"formats": [
    {"format_id": "sb0", "ext": "mhtml", "vcodec": "none", "acodec": "none"},
    {"format_id": "140", "ext": "m4a", "vcodec": "none", "acodec": "mp4a.40.2", "abr": 129.5,
     "filesize": 3000000},
    {"format_id": "251", "ext": "webm", "vcodec": "none", "acodec": "opus", "abr": 130,
     "filesize_approx": 2900000.4},
    {"format_id": "137", "ext": "mp4", "vcodec": "avc1.640028", "acodec": "none",
     "height": 1080, "fps": 29.97, "tbr": 4000},
    {"format_id": "bad id", "ext": "mp4"},
    {"format_id": 18},
    {"format_id": "dash-1", "ext": "mp4", "vcodec": "vp09.00.40.08", "tbr": 800,
     "fragments": [{"path": "init"}, {"path": "a", "duration": 2}, {"path": "b", "duration": 1.5}]},
    {"format_id": "plain", "ext": "mp4", "filesize": null}
  ]})");
  // The indexes stand for 140, 251, 137, dash-1 and plain. The second argument is the duration in
  // seconds, used for a size only where the entry gives none.
  const std::vector<mediaFormat> got = readFormats(doc, 12.0);
  ASSERT_EQ(got.size(), 5u);
  EXPECT_EQ(got[0].ID, "140");
  EXPECT_EQ(got[0].Container, "m4a");
  // A codec of "none" is read as an empty string, the same value an absent codec gets, so later
  // code has one test for a missing stream.
  EXPECT_EQ(got[0].VideoCodec, "");
  EXPECT_EQ(got[0].AudioBitrate, 129.5);
  EXPECT_EQ(got[0].Size, 3000000);
  EXPECT_FALSE(got[0].SizeApprox);
  EXPECT_EQ(got[0].Compat, "everywhere");
  // The fraction of 2900000.4 is dropped to give whole bytes, and the value is marked approximate
  // because it came from filesize_approx.
  EXPECT_EQ(got[1].Size, 2900000);
  EXPECT_TRUE(got[1].SizeApprox);
  EXPECT_EQ(got[1].Compat, "modern");
  // 4000 kbit/s for 12 s.
  EXPECT_EQ(got[2].Height, 1080);
  EXPECT_EQ(got[2].FPS, 29.97);
  EXPECT_EQ(got[2].AudioCodec, "");
  EXPECT_EQ(got[2].Size, 6000000);
  // A size worked out from the bitrate counts as approximate too, although this entry has no
  // filesize_approx.
  EXPECT_TRUE(got[2].SizeApprox);
  // The page's duration comes first; without it, the fragments' own.
  EXPECT_EQ(got[3].Size, 800 * 1000 / 8 * 12);
  // The fragments last 2 + 1.5 = 3.5 s, the "init" one adding nothing because it has no duration.
  // At 800 kbit/s, or 100000 bytes a second, that makes 350000 bytes.
  EXPECT_EQ(readFormats(doc, std::nullopt)[3].Size, 800 * 1000 / 8 * 3.5);
  // Format 137 has a bitrate but no fragments, so without the page's duration there is nothing to
  // multiply and the size stays unknown rather than zero.
  EXPECT_EQ(readFormats(doc, std::nullopt)[2].Size, std::nullopt);
  EXPECT_EQ(got[4].ID, "plain");
  // A null filesize is treated like an absent one, and with no bitrate either there is no estimate
  // to fall back on.
  EXPECT_EQ(got[4].Size, std::nullopt);
  EXPECT_EQ(got[4].Compat, "");

  // A "formats" member of the wrong type and a document without one both give an empty list
  // instead of an exception.
  EXPECT_TRUE(readFormats(json::parse(R"({"formats": 3})"), 1.0).empty());
  EXPECT_TRUE(readFormats(json::object(), 1.0).empty());
}

// The label depends on the container and both codecs together. H.264 video, AAC audio or both in
// MP4 give "everywhere", as does MP3; one newer codec or another container lowers that to
// "modern". HEVC gets no label even beside AAC in MP4, and neither does a format whose codecs are
// both unknown.
TEST(FormatListTest, CompatibilityLabels) {
  struct Case {
    const char *container, *video, *audio, *want;
  } const cases[] = {
      {"mp4", "avc1.64001f", "mp4a.40.2", "everywhere"},
      {"mp4", "avc1.64001f", "", "everywhere"},
      {"m4a", "", "mp4a.40.5", "everywhere"},
      {"mp3", "", "mp3", "everywhere"},
      {"webm", "avc1.64001f", "mp4a.40.2", "modern"},  // H.264 + AAC outside MP4
      {"mp4", "av01.0.08M.08", "mp4a.40.2", "modern"},
      {"mp4", "avc1.64001f", "opus", "modern"},  // the silent MP4 of stock players
      {"webm", "vp9", "opus", "modern"},
      {"webm", "", "opus", "modern"},
      {"mp4", "hev1.1.6.L93.B0", "mp4a.40.2", ""},
      {"mp4", "", "", ""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(compatibilityOf(c.container, c.video, c.audio), c.want)
        << c.container << " " << c.video << " " << c.audio;
  }
}

// An id is one or two parts joined by "+", each of 1 to 64 letters, digits, dots, dashes or
// underscores. Anything else gives nullopt, not a partial list.
TEST(FormatListTest, FormatIDForms) {
  EXPECT_EQ(splitFormatID("137+140"), (Args{"137", "140"}));
  EXPECT_EQ(splitFormatID("hls-720p_1.a-B"), (Args{"hls-720p_1.a-B"}));
  EXPECT_EQ(splitFormatID(std::string(64, 'a')), (Args{std::string(64, 'a')}));
  // Several of these are valid yt-dlp selectors, such as "137/140" and "bv*", and are refused
  // because an accepted id goes to --format unchanged. "18 " fails as well, so surrounding blanks
  // have to be trimmed before the split.
  for (const std::string& bad :
       std::vector<std::string>{"", "+", "137+", "+140", "1+2+3", "137/140", "bv*", "18 ", "a,b",
                                "137[height<=720]", std::string(65, 'a'), "best;rm"}) {
    EXPECT_EQ(splitFormatID(bad), std::nullopt) << bad;
  }
}

TEST(FormatListTest, ADownloadMayNameOnlyTheFormatsItsAddressOffered) {
  // A separate object keeps this test's addresses and evictions away from the shared instance()
  // that request validation uses.
  probedFormatIDs ids;
  ids.put("http://127.0.0.1:9/a/v", {"137", "140", "18"});
  ids.put("http://127.0.0.1:9/b/v", {"22", "251"});
  struct Case {
    const char *address, *formatID;
    std::string_view key;
  } const cases[] = {
      {"http://127.0.0.1:9/a/v", "137+140", ""},
      {"http://127.0.0.1:9/a/v", "18", ""},
      {"http://127.0.0.1:9/a/v", "137+999", msg::kUnknownFormatID},
      {"http://127.0.0.1:9/a/v", "22", msg::kFormatFromOtherAddress},
      {"http://127.0.0.1:9/a/v", "137+251", msg::kFormatFromOtherAddress},
      {"http://127.0.0.1:9/c/v", "18", msg::kFormatFromOtherAddress},
      {"http://127.0.0.1:9/c/v", "1", msg::kUnknownFormatID},
      {"http://127.0.0.1:9/a/v", "137/140", msg::kInvalidFormatID},
  };
  // The form is checked first, then each part against the ids of the address. In "137+251" the
  // first part is offered by /a/v but 251 is known only from /b/v, so the pair is refused as
  // belonging elsewhere. An id no kept address has offered, such as 999, is unknown. An empty key
  // means accepted.
  for (const Case& c : cases) EXPECT_EQ(ids.check(c.address, c.formatID), c.key) << c.formatID;

  // A new probe of an address replaces its ids; the oldest addresses give way.
  ids.put("http://127.0.0.1:9/a/v", {"1"});
  // Only the old list of /a/v held 137, so after the replacement it is unknown, not a format of
  // another address.
  EXPECT_EQ(ids.check("http://127.0.0.1:9/a/v", "137"), msg::kUnknownFormatID);
  // With /a/v just renewed, kKeptAddresses - 1 further addresses fill the table exactly and push
  // out /b/v. Had the second put not also renewed the age of /a/v, that address would have gone as
  // well, since it was the first one added.
  for (int i = 0; i < static_cast<int>(probedFormatIDs::kKeptAddresses) - 1; ++i) {
    ids.put("http://127.0.0.1:9/n/" + std::to_string(i), {"n"});
  }
  EXPECT_EQ(ids.check("http://127.0.0.1:9/a/v", "1"), "");
  EXPECT_EQ(ids.check("http://127.0.0.1:9/b/v", "22"), msg::kUnknownFormatID);
}

// Covers two stages: decoding, which tidies the members or refuses the body, and validation, which
// returns a message key, empty when the request is acceptable.
TEST(FormatListTest, ReadingAndCheckingTheRequestMembers) {
  net::Request req;
  req.method = "POST";
  req.body = R"({"url":"u","mode":"audio","format_id":" hls-A1 ","audio_format":" OPUS "})";
  std::optional<downloadRequest> r = api::decodeDownloadRequest(req);
  ASSERT_TRUE(r);
  // Blanks are trimmed from both members, but only the audio format is lowercased. Format ids keep
  // their case because they must match the probed ones exactly.
  EXPECT_EQ(r->FormatID, "hls-A1");
  EXPECT_EQ(r->AudioFormat, "opus");
  // A member of the wrong type fails the whole decoding; it is not treated as left out.
  req.body = R"({"url":"u","audio_format":3})";
  EXPECT_FALSE(api::decodeDownloadRequest(req));

  // Validation looks ids up in the shared instance, so both addresses must be recorded there
  // before the rows are checked. The entries stay for the rest of the process.
  probedFormatIDs::instance().put("http://127.0.0.1:9/a/v", {"137", "140"});
  probedFormatIDs::instance().put("http://127.0.0.1:9/b/v", {"22"});
  // Starts from a request that passes on its own, so a refusal can only come from the three
  // members set here.
  auto with = [](const char* mode, const char* formatID, const char* audioFormat) {
    downloadRequest d = defaultRequest("http://127.0.0.1:9/a/v");
    d.Mode = mode;
    d.FormatID = formatID;
    d.AudioFormat = audioFormat;
    return d;
  };
  struct Case {
    downloadRequest req;
    std::string_view key;
    const char* english;
  } const cases[] = {
      {with("mp4", "137+140", ""), "", ""},
      {with("audio", "140", "original"), "", ""},
      {with("audio", "", "flac"), "", ""},
      {with("audio", "", "mp3"), "", ""},
      {with("mp4", "137+141", ""), msg::kUnknownFormatID,
       "This format is not offered for this address. Check the address again and choose one of "
       "its formats."},
      {with("mp4", "137+22", ""), msg::kFormatFromOtherAddress,
       "This format belongs to another address. Choose one of the formats of this address."},
      {with("mp4", "137+140+22", ""), msg::kInvalidFormatID, "Invalid format choice."},
      {with("audio", "", "wav"), msg::kInvalidAudioFormat,
       "Invalid audio format. Choose mp3, original, m4a, opus or flac."},
      {with("best", "", "original"), msg::kAudioFormatNeedsAudio,
       "An audio format can only be chosen in audio mode."},
      {with("mp4", "", "mp3"), msg::kAudioFormatNeedsAudio,
       "An audio format can only be chosen in audio mode."},
  };
  // The rows also pin that an audio format, even "original", is refused outside audio mode, while
  // an empty one passes in every mode tried.
  for (const Case& c : cases) {
    const std::string key = api::validateDownloadRequest(c.req);
    EXPECT_EQ(key, c.key) << c.req.FormatID << " " << c.req.AudioFormat;
    if (key.empty()) continue;
    EXPECT_EQ(api::msgFor("en", key), c.english);
    for (const char* lang : {"pl", "de", "es"}) {
      // Comparing with the English text catches a translation that is missing and would fall back
      // to English, which a check for an empty string alone would let through.
      EXPECT_NE(api::msgFor(lang, key), c.english) << key << " " << lang;
      EXPECT_FALSE(api::msgFor(lang, key).empty()) << key << " " << lang;
    }
  }
}

TEST(FormatListTest, AChosenFormatIsTheOneFormatArgument) {
  // No cookies, no user agent and no YouTube leave the common options empty, so only the format
  // arguments stand between "--format" and "--". This also relies on ffmpeg being set as a plain
  // program name, as an absolute path would add --ffmpeg-location there.
  const ytdlpOptions opts{"none", "", false, false};
  // Returns the slice from "--format" up to "--", after checking that the option occurs once and
  // that "--" is next to last, just before the address.
  auto formatArgs = [&](const char* mode, const char* formatID) {
    Args a = buildYTDLPDownloadArgs("/w", mode, opts, "http://127.0.0.1:9/a/v", {}, {}, formatID);
    auto f = std::find(a.begin(), a.end(), "--format");
    EXPECT_EQ(std::count(a.begin(), a.end(), "--format"), 1);
    EXPECT_EQ(a.end()[-2], "--");
    return Args(f, std::find(f, a.end(), "--"));
  };
  EXPECT_EQ(formatArgs("mp4", "137+140"),
            (Args{"--format", "137+140", "--merge-output-format", "mp4"}));
  // A chosen id replaces only the mode's expression. The merge option still follows from the mode,
  // so it stays even for a single id such as 18, and audio mode has none.
  EXPECT_EQ(formatArgs("best", "18"), (Args{"--format", "18", "--merge-output-format", "mp4"}));
  EXPECT_EQ(formatArgs("audio", "251"), (Args{"--format", "251"}));
  // Without one, the mode's own expression.
  EXPECT_EQ(formatArgs("audio", ""), (Args{"--format", "bestaudio/best"}));
}

// The stream is copied when its codec already suits the wanted format and no normalisation is
// asked for; otherwise it is encoded. Bitrate is true only for the lossy encoders, so it is false
// for a copy and for FLAC. For example, an AC-3 source kept as "original" is copied into .mka, but
// normalised it becomes AAC in .m4a.
TEST(FormatListTest, AudioOutputs) {
  struct Case {
    const char *format, *source;
    bool normalize;
    const char *ext, *codec;
    bool bitrate;
  } const cases[] = {
      {"original", "aac", false, ".m4a", "copy", false},
      {"original", "opus", false, ".opus", "copy", false},
      {"original", "vorbis", false, ".ogg", "copy", false},
      {"original", "mp3", false, ".mp3", "copy", false},
      {"original", "flac", false, ".flac", "copy", false},
      {"original", "ac3", false, ".mka", "copy", false},
      {"original", "", false, ".mka", "copy", false},
      // Normalisation encodes, in the source's own codec where there is an encoder.
      {"original", "opus", true, ".opus", "libopus", true},
      {"original", "aac", true, ".m4a", "aac", true},
      {"original", "flac", true, ".flac", "flac", false},
      {"original", "ac3", true, ".m4a", "aac", true},
      {"m4a", "aac", false, ".m4a", "copy", false},
      {"m4a", "opus", false, ".m4a", "aac", true},
      {"m4a", "aac", true, ".m4a", "aac", true},
      {"opus", "opus", false, ".opus", "copy", false},
      {"opus", "aac", false, ".opus", "libopus", true},
      {"flac", "aac", false, ".flac", "flac", false},
      {"flac", "flac", false, ".flac", "copy", false},
  };
  for (const Case& c : cases) {
    const audioOutput o = audioOutputFor(c.format, c.source, c.normalize);
    EXPECT_EQ(o.Extension, c.ext) << c.format << " " << c.source << " " << c.normalize;
    EXPECT_EQ(o.Codec, c.codec) << c.format << " " << c.source << " " << c.normalize;
    EXPECT_EQ(o.Bitrate, c.bitrate) << c.format << " " << c.source << " " << c.normalize;
  }
}

// The extension of a finished file stands in for its codec here. For these four the round trip
// must give back the same extension with a plain copy.
TEST(FormatListTest, NaturalContainers) {
  for (const char* ext : {".m4a", ".opus", ".mp3", ".flac"}) {
    const audioOutput o = audioOutputFor("original", codecOfNaturalContainer(ext), false);
    EXPECT_EQ(o.Extension, ext);
    EXPECT_EQ(o.Codec, "copy") << ext;
  }
  // These containers can hold more than one codec, so the extension settles nothing. With an empty
  // codec, "original" falls back to .mka, as in the table of AudioOutputs.
  for (const char* ext : {".ogg", ".webm", ".mp4", ".mka", ""}) {
    EXPECT_EQ(codecOfNaturalContainer(ext), "") << ext;
  }
}

TEST(FormatListTest, FFmpegArgumentsOfAnAudioFormat) {
  const Args head{"-y", "-nostdin", "-progress", "pipe:2", "-i", "/w/a.mp4"};
  // Checks the fixed six leading arguments and the output path at the end, then returns what lies
  // between, so each expectation below lists only the part that varies.
  auto args = [&](const audioOutput& o, bool normalize, const ffmpegKeep& keep) {
    Args a = buildFFmpegArgs("/w/a.mp4", "/w/a" + o.Extension, "audio", "high", normalize, "128k",
                             keep, o);
    EXPECT_EQ(Args(a.begin(), a.begin() + 6), head);
    EXPECT_EQ(a.back(), "/w/a" + o.Extension);
    return Args(a.begin() + 6, a.end() - 1);
  };
  const ffmpegKeep none;
  const ffmpegKeep tagsAndCover{true, false, "/w/a.jpg"};
  // Mapping 0:a:0 takes the first audio stream alone, which keeps the video of the .mp4 input out
  // of the audio file.
  EXPECT_EQ(args(audioOutputFor("original", "aac", false), false, none),
            (Args{"-map", "0:a:0", "-c:a", "copy"}));
  // ffmpeg cannot filter a stream it copies, so normalisation has to be passed to both calls:
  // audioOutputFor then picks an encoder, and buildFFmpegArgs adds the filter.
  EXPECT_EQ(args(audioOutputFor("original", "opus", true), true, none),
            (Args{"-af", "loudnorm=I=-16:LRA=11:TP=-1.5", "-map", "0:a:0", "-c:a", "libopus",
                  "-b:a", "128k"}));
  // The cover is a second input, hence 1:v:0, and must come before the output options. It is
  // copied and marked as an attached picture so that players do not take it for a video track.
  EXPECT_EQ(args(audioOutputFor("m4a", "aac", false), false, tagsAndCover),
            (Args{"-i", "/w/a.jpg", "-map", "0:a:0", "-map", "1:v:0", "-c:a", "copy", "-c:v",
                  "copy", "-disposition:v:0", "attached_pic", "-map_metadata", "0"}));
  // An Ogg file takes no picture: the tags stay, the cover is left out.
  EXPECT_EQ(args(audioOutputFor("opus", "opus", false), false, tagsAndCover),
            (Args{"-map", "0:a:0", "-c:a", "copy", "-map_metadata", "0"}));
  // The "128k" passed in does not show up, because the FLAC output has Bitrate false.
  EXPECT_EQ(args(audioOutputFor("flac", "aac", false), false, none),
            (Args{"-map", "0:a:0", "-c:a", "flac"}));
  // Only the MP3 output gets an ID3 version, and only with its tags kept; the .m4a and .opus cases
  // above keep tags without it.
  EXPECT_EQ(args(audioOutputFor("original", "mp3", false), false, {true, false, ""}),
            (Args{"-map", "0:a:0", "-c:a", "copy", "-map_metadata", "0", "-id3v2_version", "3"}));
}

}  // namespace
}  // namespace quorvel
