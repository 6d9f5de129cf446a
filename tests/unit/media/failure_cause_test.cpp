/*
 * Checks how a failure text is sorted into one cause and what is then built from that cause. The
 * classifier is tried on raw texts first, then through job errors and stored jobs. After that come
 * the lookups from a cause to its name, action and message key, and the retry time read from a
 * text. The last test joins these pieces in the JSON object, where a rate-limited cause also
 * carries a clock time. The tests share no state and can run in any order.
 */
#include "media/failure_cause.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "api/failure_text.h"
#include "api/messages.h"

namespace quorvel {
namespace {

// yt-dlp's own failure texts, as the 2023.03.04 release here prints them and as current
// releases do, each with the cause it must fall into.
TEST(FailureCauseTest, RealYTDLPTexts) {
  // Many rows differ from a neighbour by a few words, so they also pin which wording wins. "Video
  // unavailable" alone is an address failure, but with "not available in your country" it must
  // become geo. "Unable to download webpage" gives address with a 404, rateLimited with a 429 and
  // network with a name lookup error. The advice to report an issue stands in both the 404 row and
  // the uploader id row, so it must not decide the cause. When adding a pattern, expect it to
  // collide with such rows.
  struct Case {
    // Printed when the row fails, since the texts are long and alike.
    const char* name;
    // The complete message, including prefixes, hints and line breaks, because the classifier has
    // to find the telling words among them.
    std::string text;
    failureCause cause;
  } cases[] = {
      // The address.
      {"404 with the bug-report advice and the generic fallback",
       "WARNING: [generic] Falling back on generic information extractor\n"
       "ERROR: [generic] None: Unable to download webpage: HTTP Error 404: Not Found (caused by "
       "<HTTPError 404: 'Not Found'>); please report this issue on  "
       "http://127.0.0.1:9/yt-dlp/issues?q= , filling out the appropriate issue template. "
       "Confirm you are on the latest version using  yt-dlp -U",
       failureCause::address},
      {"unsupported address", "ERROR: Unsupported URL: http://127.0.0.1:9/nothing-here",
       failureCause::address},
      {"not an address", "ERROR: 'not a link' is not a valid URL. Set --default-search",
       failureCause::address},
      {"removed video", "ERROR: [youtube] dQw4w9WgXcQ: Video unavailable", failureCause::address},
      {"removed by the uploader",
       "ERROR: [youtube] abc: Video unavailable. This video has been removed by the uploader",
       failureCause::address},
      // The site changed.
      {"unable to extract (2023)",
       "ERROR: [youtube] abc: Unable to extract uploader id; please report this issue on  "
       "http://127.0.0.1:9/yt-dlp/issues?q= , filling out the appropriate issue template",
       failureCause::siteChanged},
      {"nsig", "WARNING: [youtube] abc: nsig extraction failed: You may experience throttling",
       failureCause::siteChanged},
      {"signature", "WARNING: [youtube] Signature extraction failed: Some formats may be missing",
       failureCause::siteChanged},
      {"403 on the media", "ERROR: unable to download video data: HTTP Error 403: Forbidden",
       failureCause::siteChanged},
      {"KeyError", "ERROR: [generic] KeyError('title')", failureCause::siteChanged},
      {"no formats found", "ERROR: [tiktok] 123: No video formats found!",
       failureCause::siteChanged},
      {"nsig function code", "ERROR: [youtube] abc: Unable to extract nsig function code",
       failureCause::siteChanged},
      // A sign-in of some kind.
      {"bot check, current",
       "ERROR: [youtube] abc: Sign in to confirm you\u2019re not a bot. Use --cookies-from-browser "
       "or --cookies for the authentication.",
       failureCause::signIn},
      {"bot check, ASCII apostrophe", "ERROR: [youtube] abc: Sign in to confirm you're not a bot",
       failureCause::signIn},
      {"age gate",
       "ERROR: [youtube] abc: Sign in to confirm your age. This video may be "
       "inappropriate for some users.",
       failureCause::signIn},
      {"private", "ERROR: [youtube] abc: Private video. Sign in if you've been granted access",
       failureCause::signIn},
      {"members only",
       "ERROR: [youtube] abc: Join this channel to get access to members-only content like this "
       "video, and other exclusive perks.",
       failureCause::signIn},
      {"registered users (2023)",
       "ERROR: [vimeo] 1: This video is only available for registered users. Use --username and "
       "--password, --netrc-cmd, --netrc or --cookies for the authentication.",
       failureCause::signIn},
      {"Chrome's cookie copy",
       "ERROR: Could not copy Chrome cookie database. See "
       "http://127.0.0.1:9/yt-dlp/issues/7271 for more info",
       failureCause::signIn},
      {"DPAPI",
       "ERROR: Failed to decrypt with DPAPI. See "
       "http://127.0.0.1:9/yt-dlp/issues/10927 for more info",
       failureCause::signIn},
      {"no cookie database (2023)",
       "ERROR: could not find firefox cookies database in /home/u/.mozilla/firefox",
       failureCause::signIn},
      // The country.
      {"not in your country, YouTube",
       "ERROR: [youtube] abc: Video unavailable. This video is not available in your country",
       failureCause::geo},
      {"uploader's choice",
       "ERROR: [youtube] abc: The uploader has not made this video available in your country",
       failureCause::geo},
      {"geo restriction (2023 default)",
       "ERROR: [bbc] abc: This video is not available from your location due to geo restriction",
       failureCause::geo},
      // The format.
      {"requested format",
       "ERROR: [youtube] abc: Requested format is not available. Use --list-formats for a list "
       "of available formats",
       failureCause::format},
      // Too many requests.
      {"429", "ERROR: [youtube] abc: Unable to download webpage: HTTP Error 429: Too Many Requests",
       failureCause::rateLimited},
      {"rate limit", "ERROR: [instagram] abc: You are being rate limited",
       failureCause::rateLimited},
      // The network.
      {"DNS",
       "ERROR: [generic] Unable to download webpage: <urlopen error [Errno -2] Name or "
       "service not known> (caused by URLError(gaierror(-2, 'Name or service not known')))",
       failureCause::network},
      {"DNS, temporary",
       "ERROR: Unable to download webpage: <urlopen error [Errno -3] Temporary "
       "failure in name resolution>",
       failureCause::network},
      {"timed out", "ERROR: unable to download video data: The read operation timed out",
       failureCause::network},
      {"unreachable", "ERROR: <urlopen error [Errno 101] Network is unreachable>",
       failureCause::network},
      {"refused", "ERROR: <urlopen error [Errno 111] Connection refused>", failureCause::network},
      // The disk.
      {"no space", "ERROR: unable to write data: [Errno 28] No space left on device",
       failureCause::diskFull},
      {"quota", "ERROR: unable to open for writing: [Errno 122] Disk quota exceeded",
       failureCause::diskFull},
      // ffmpeg, as yt-dlp reports it.
      {"ffmpeg missing (2023)",
       "ERROR: Postprocessing: ffmpeg not found. Please install or provide the path using "
       "--ffmpeg-location",
       failureCause::ffmpeg},
      {"merge without ffmpeg",
       "ERROR: You have requested merging of multiple formats but ffmpeg is not installed. "
       "Aborting due to --abort-on-error",
       failureCause::ffmpeg},
      {"conversion failed", "ERROR: Postprocessing: Conversion failed!", failureCause::ffmpeg},
      // Anything else.
      {"empty", "", failureCause::other},
      {"unknown", "ERROR: something nobody has seen before", failureCause::other},
  };
  // The flag true marks the text as yt-dlp's own, so wording about the site or the address may
  // decide the cause.
  for (const Case& c : cases) {
    // Comparing names instead of enum values makes a failed row print something like "geo" against
    // "address".
    EXPECT_EQ(causeName(classifyFailureCause(c.text, true)), causeName(c.cause)) << c.name;
  }
}

// With the flag false the text comes from a step of the application, and words about a site in it
// are just part of a file name. The last case passes true together with a list of folders: the
// words "private video" occur there solely inside a listed path, so they must not lead to signIn.
TEST(FailureCauseTest, OwnStepsNameNoSite) {
  // A placement failure that mentions a 404-looking file is not an address failure.
  EXPECT_EQ(classifyFailureCause("rename /x/HTTP Error 404.mp4: permission denied", false),
            failureCause::other);
  // A full disk can strike any step, so this wording counts even with the flag false.
  EXPECT_EQ(classifyFailureCause("write /x/a.mp4: No space left on device", false),
            failureCause::diskFull);
  // The application's folders never decide: a downloads folder named "private video".
  EXPECT_EQ(classifyFailureCause("ERROR: unable to open /home/u/private video/x.part: odd", true,
                                 {"/home/u/private video"}),
            failureCause::other);
}

// Here the kind of error or its message key takes part in the choice, not the text alone.
TEST(FailureCauseTest, JobErrors) {
  EXPECT_EQ(jobFailureCause(cancellationError()), failureCause::cancelled);
  // Reaching the application's own storage limit shares the cause of a full disk, although no
  // system error is involved. It is found by the message key.
  EXPECT_EQ(jobFailureCause(errorKey(msg::kStorageLimitReached, {"1.0 GB"})),
            failureCause::diskFull);
  // The text names no known problem, so the origin of the error settles the cause.
  EXPECT_EQ(jobFailureCause(ffmpegError("Invalid data found when processing input")),
            failureCause::ffmpeg);
  // The disk wording outranks the ffmpeg origin. If the origin were tested first, this would come
  // out as ffmpeg.
  EXPECT_EQ(jobFailureCause(ffmpegError("av_interleaved_write_frame(): No space left on device")),
            failureCause::diskFull);
  EXPECT_EQ(jobFailureCause(ytdlpError("ERROR: Private video")), failureCause::signIn);
  // Wrapping must keep the yt-dlp origin visible, otherwise the 429 inside would not be read as
  // the site's answer.
  EXPECT_EQ(jobFailureCause(wrapError("yt-dlp", ytdlpError("HTTP Error 429"))),
            failureCause::rateLimited);
  // A job of an earlier run: its key, else its shown text.
  EXPECT_EQ(storedFailureCause(msg::kSiteExtractorChanged, "", false), failureCause::siteChanged);
  // An empty key makes the shown text decide, and site wording counts here.
  EXPECT_EQ(storedFailureCause({}, "ERROR: Unsupported URL: x", false), failureCause::address);
  // The last argument says that the job was cancelled, which settles the cause whatever the text
  // is.
  EXPECT_EQ(storedFailureCause({}, "whatever", true), failureCause::cancelled);
}

TEST(FailureCauseTest, EachCauseHasNameActionAndSentence) {
  // The names and actions are spelled out as literals, so renaming one in the code fails here. A
  // new cause is not covered until it gets a row.
  const struct {
    failureCause cause;
    const char* name;
    // Empty where no action is offered, as for geo and cancelled.
    const char* action;
  } rows[] = {
      {failureCause::address, "address", "edit_address"},
      {failureCause::siteChanged, "site_changed", "update_retry"},
      {failureCause::signIn, "sign_in", "browser_cookies"},
      {failureCause::geo, "geo", ""},
      {failureCause::format, "format", "retry_best"},
      {failureCause::rateLimited, "rate_limited", "retry_later"},
      {failureCause::network, "network", "retry"},
      {failureCause::diskFull, "disk_full", "open_files"},
      {failureCause::ffmpeg, "ffmpeg", "details"},
      {failureCause::cancelled, "cancelled", ""},
      {failureCause::other, "other", "details"},
  };
  for (const auto& r : rows) {
    EXPECT_EQ(causeName(r.cause), r.name);
    EXPECT_EQ(causeAction(r.cause), r.action) << r.name;
    // The name must lead back to the same cause, so two causes can't share one name.
    EXPECT_EQ(causeFromName(r.name), r.cause);
    // Each language needs a sentence for the cause; the check is that it isn't empty, not that it
    // is translated.
    for (const char* lang : {"en", "pl", "de", "es"}) {
      EXPECT_FALSE(api::msgFor(lang, causeMessageKey(r.cause)).empty()) << r.name << " " << lang;
    }
  }
  // An unknown name yields a usable value instead of an error.
  EXPECT_EQ(causeFromName("no such cause"), failureCause::other);
}

TEST(FailureCauseTest, RetryTime) {
  // No waiting time is given, so the default of 900 seconds applies.
  EXPECT_EQ(retryAfterSeconds("HTTP Error 429: Too Many Requests"), 15 * 60);
  // The number after the header name is taken, not the 429 before it.
  EXPECT_EQ(retryAfterSeconds("429 Too Many Requests; Retry-After: 120"), 120);
  // The spelling with a space and small letters is understood too.
  EXPECT_EQ(retryAfterSeconds("retry after 999999"), 86400);  // a day at most
  // 14:05:00 plus 900 seconds is exactly 14:20:00, so nothing is rounded.
  EXPECT_EQ(clockAfter("2026-12-10 14:05:00", 900), "14:20");
  // The sum is 14:20:01, and dropping the second would show 14:20, so it goes up to the next
  // minute.
  EXPECT_EQ(clockAfter("2026-12-10 14:05:01", 900), "14:21");  // never too early
  // Passing midnight wraps the hour, and the result doesn't show that it means the next day.
  EXPECT_EQ(clockAfter("2026-12-10 23:55:00", 900), "00:10");
  // Without a readable start time the result is empty, as it is below where the date is fine but
  // the time has no digits.
  EXPECT_EQ(clockAfter("", 900), "");
  EXPECT_EQ(clockAfter("2026-12-10 xx:yy:zz", 900), "");
}

TEST(FailureCauseTest, CauseJSONInTheLanguageAsked) {
  // The text states no waiting time, so the default 900 seconds are added to the given time, which
  // makes 14:20 below.
  auto o = api::causeJSON("de", failureCause::rateLimited, "HTTP Error 429", "2026-12-10 14:05:00");
  EXPECT_EQ(o["cause"], "rate_limited");
  EXPECT_EQ(o["action"], "retry_later");
  EXPECT_EQ(o["retry_at"], "14:20");
  // The clock time is also filled into the sentence, so both fields must agree.
  EXPECT_EQ(o["text"], api::msgfFor("de", msg::kCauseRateLimited, "14:20"));
  // The details keep the original text, whatever language was asked for.
  EXPECT_EQ(o["details"], "HTTP Error 429");
  auto geo = api::causeJSON("pl", failureCause::geo, "x", "2026-12-10 14:05:00");
  // An empty action leaves the key out altogether, so a reader has to test for its presence.
  EXPECT_FALSE(geo.contains("action"));
  // A time was passed in here as well, but geo gets no retry time from it.
  EXPECT_FALSE(geo.contains("retry_at"));
  EXPECT_EQ(geo["text"], api::msgFor("pl", msg::kCauseGeo));
}

}  // namespace
}  // namespace quorvel
