// The keys of the message catalogue, and a text for the user in the form every layer
// can carry: a key with the texts for its places, or a text shown as it is. Below the
// API, failures carry keys; the API turns them into texts in the request's or the
// job's language (the catalogue itself is in api/messages).
#pragma once

#include <array>
#include <string>
#include <string_view>
#include <vector>

namespace quorvel::msg {

inline constexpr std::string_view kEnterURL = "enter_url";
inline constexpr std::string_view kInvalidForm = "invalid_form";
inline constexpr std::string_view kInvalidCompression = "invalid_compression";
inline constexpr std::string_view kInvalidMP3 = "invalid_mp3";
inline constexpr std::string_view kInvalidMode = "invalid_mode";
inline constexpr std::string_view kInvalidCookieProfile = "invalid_cookie_profile";
inline constexpr std::string_view kInvalidUserAgent = "invalid_user_agent";
inline constexpr std::string_view kJobNotFound = "job_not_found";
inline constexpr std::string_view kJobCannotCancel = "job_cannot_cancel";
inline constexpr std::string_view kJobNotRetryable = "job_not_retryable";
inline constexpr std::string_view kJobStillActive = "job_still_active";
inline constexpr std::string_view kFileNotFound = "file_not_found";
inline constexpr std::string_view kFileDeleteFailed = "file_delete_failed";
inline constexpr std::string_view kDownloadedFileMissing = "downloaded_file_missing";
inline constexpr std::string_view kStorageLimitReached =
    "storage_limit_reached";  // one %s: the limit
inline constexpr std::string_view kDownloadCancelled = "download_cancelled";
inline constexpr std::string_view kYTBlocked = "yt_blocked";
inline constexpr std::string_view kCookiesRequired = "cookies_required";
inline constexpr std::string_view kJSRuntimeMissing = "js_runtime_missing";
inline constexpr std::string_view kImpersonationMissing = "impersonation_missing";
inline constexpr std::string_view kSiteExtractorChanged = "site_extractor_changed";
inline constexpr std::string_view kURLTooLong = "url_too_long";
// Tool updates: the first %s names the tool; the second, where there is one, the cause.
inline constexpr std::string_view kToolsFetchFailed = "tools_fetch_failed";
inline constexpr std::string_view kToolsChecksumMissing = "tools_checksum_missing";
inline constexpr std::string_view kToolsChecksumMismatch = "tools_checksum_mismatch";
inline constexpr std::string_view kToolsNotAProgram = "tools_not_a_program";
inline constexpr std::string_view kToolsInstallFailed = "tools_install_failed";
inline constexpr std::string_view kToolsUpdateRunning = "tools_update_running";
inline constexpr std::string_view kToolsArchiveUnsafe = "tools_archive_unsafe";
inline constexpr std::string_view kToolsArchiveTooLarge = "tools_archive_too_large";
inline constexpr std::string_view kToolsArchiveInvalid = "tools_archive_invalid";
inline constexpr std::string_view kToolsDiskFull = "tools_disk_full";
inline constexpr std::string_view kToolsBadVersion = "tools_bad_version";
inline constexpr std::string_view kToolsTimedOut = "tools_timed_out";
inline constexpr std::string_view kToolsSignatureMissing = "tools_signature_missing";
inline constexpr std::string_view kToolsSignatureBad = "tools_signature_bad";
inline constexpr std::string_view kToolsSignatureUnchecked = "tools_signature_unchecked";
// Download choices: refused values.
inline constexpr std::string_view kInvalidMaxHeight = "invalid_max_height";
inline constexpr std::string_view kInvalidSectionStart = "invalid_section_start";
inline constexpr std::string_view kInvalidSectionEnd = "invalid_section_end";
inline constexpr std::string_view kSectionEndBeforeStart = "section_end_before_start";
inline constexpr std::string_view kInvalidSubtitles = "invalid_subtitles";
inline constexpr std::string_view kInvalidSubtitleLangs = "invalid_subtitle_langs";
// A chosen format and audio format.
inline constexpr std::string_view kInvalidFormatID = "invalid_format_id";
inline constexpr std::string_view kUnknownFormatID = "unknown_format_id";
inline constexpr std::string_view kFormatFromOtherAddress = "format_from_other_address";
inline constexpr std::string_view kInvalidAudioFormat = "invalid_audio_format";
inline constexpr std::string_view kAudioFormatNeedsAudio = "audio_format_needs_audio";
// Cookies from a browser's store.
inline constexpr std::string_view kInvalidCookieBrowser = "invalid_cookie_browser";
inline constexpr std::string_view kInvalidCookieBrowserProfile = "invalid_cookie_browser_profile";
inline constexpr std::string_view kUnknownCookieBrowserProfile = "unknown_cookie_browser_profile";
inline constexpr std::string_view kBrowserCookiesNotFound = "browser_cookies_not_found";
inline constexpr std::string_view kInvalidPlaylistItems = "invalid_playlist_items";
inline constexpr std::string_view kTooManyPlaylistItems = "too_many_playlist_items";
// A job that was still running when the application stopped, as the next start shows it.
inline constexpr std::string_view kInterrupted = "interrupted";
// A child program that printed more than the application reads of it, and was stopped.
inline constexpr std::string_view kOutputTooLarge = "output_too_large";
// Why the job history is not written until the next start (the first three name the
// cause; the last takes the system's text).
inline constexpr std::string_view kHistoryDiskFull = "history_disk_full";
inline constexpr std::string_view kHistoryBusy = "history_busy";
inline constexpr std::string_view kHistoryReadOnly = "history_read_only";
inline constexpr std::string_view kHistoryNotWritable = "history_not_writable";
// Why a job or a probe failed, one sentence per cause (see media/failure_cause.h); the
// rate limit's names the time to try again.
inline constexpr std::string_view kCauseAddress = "cause_address";
inline constexpr std::string_view kCauseSiteChanged = "cause_site_changed";
inline constexpr std::string_view kCauseSignIn = "cause_sign_in";
inline constexpr std::string_view kCauseGeo = "cause_geo";
inline constexpr std::string_view kCauseFormat = "cause_format";
inline constexpr std::string_view kCauseRateLimited = "cause_rate_limited";  // %s: HH:MM
inline constexpr std::string_view kCauseNetwork = "cause_network";
inline constexpr std::string_view kCauseDiskFull = "cause_disk_full";
inline constexpr std::string_view kCauseFFmpeg = "cause_ffmpeg";
inline constexpr std::string_view kCauseCancelled = "cause_cancelled";
inline constexpr std::string_view kCauseOther = "cause_other";
// A job that failed because its site changed, retried once after a yt-dlp update.
inline constexpr std::string_view kAutoRetried = "auto_retried";  // %s: the new version
// A retry's body that cannot be read.
inline constexpr std::string_view kInvalidRetryChoices = "invalid_retry_choices";
// An address handed to the window that is not an http(s) address of at most 8,192 bytes.
inline constexpr std::string_view kInvalidOffer = "invalid_offer";
// Pausing, resuming and reordering jobs.
inline constexpr std::string_view kJobCannotPause = "job_cannot_pause";
inline constexpr std::string_view kJobPauseProcessing = "job_pause_processing";
inline constexpr std::string_view kJobCannotResume = "job_cannot_resume";
inline constexpr std::string_view kJobNotQueued = "job_not_queued";
// The preferences: a body that cannot be read, and each member's refusal.
inline constexpr std::string_view kInvalidPreferences = "invalid_preferences";
inline constexpr std::string_view kInvalidProxy = "invalid_proxy";
inline constexpr std::string_view kInvalidRateLimit = "invalid_rate_limit";
inline constexpr std::string_view kInvalidMaxConcurrentJobs = "invalid_max_concurrent_jobs";

// Every key of the catalogue, each present in every supported language.
inline constexpr std::array messageKeys{kEnterURL,
                                        kInvalidForm,
                                        kInvalidCompression,
                                        kInvalidMP3,
                                        kInvalidMode,
                                        kInvalidCookieProfile,
                                        kInvalidUserAgent,
                                        kJobNotFound,
                                        kJobCannotCancel,
                                        kJobNotRetryable,
                                        kJobStillActive,
                                        kFileNotFound,
                                        kFileDeleteFailed,
                                        kDownloadedFileMissing,
                                        kStorageLimitReached,
                                        kDownloadCancelled,
                                        kYTBlocked,
                                        kCookiesRequired,
                                        kJSRuntimeMissing,
                                        kImpersonationMissing,
                                        kSiteExtractorChanged,
                                        kURLTooLong,
                                        kToolsFetchFailed,
                                        kToolsChecksumMissing,
                                        kToolsChecksumMismatch,
                                        kToolsNotAProgram,
                                        kToolsInstallFailed,
                                        kToolsUpdateRunning,
                                        kToolsArchiveUnsafe,
                                        kToolsArchiveTooLarge,
                                        kToolsArchiveInvalid,
                                        kToolsDiskFull,
                                        kToolsBadVersion,
                                        kToolsTimedOut,
                                        kToolsSignatureMissing,
                                        kToolsSignatureBad,
                                        kToolsSignatureUnchecked,
                                        kInvalidMaxHeight,
                                        kInvalidSectionStart,
                                        kInvalidSectionEnd,
                                        kSectionEndBeforeStart,
                                        kInvalidSubtitles,
                                        kInvalidSubtitleLangs,
                                        kInvalidFormatID,
                                        kUnknownFormatID,
                                        kFormatFromOtherAddress,
                                        kInvalidAudioFormat,
                                        kAudioFormatNeedsAudio,
                                        kInvalidCookieBrowser,
                                        kInvalidCookieBrowserProfile,
                                        kUnknownCookieBrowserProfile,
                                        kBrowserCookiesNotFound,
                                        kInvalidPlaylistItems,
                                        kTooManyPlaylistItems,
                                        kInterrupted,
                                        kOutputTooLarge,
                                        kHistoryDiskFull,
                                        kHistoryBusy,
                                        kHistoryReadOnly,
                                        kHistoryNotWritable,
                                        kCauseAddress,
                                        kCauseSiteChanged,
                                        kCauseSignIn,
                                        kCauseGeo,
                                        kCauseFormat,
                                        kCauseRateLimited,
                                        kCauseNetwork,
                                        kCauseDiskFull,
                                        kCauseFFmpeg,
                                        kCauseCancelled,
                                        kCauseOther,
                                        kAutoRetried,
                                        kInvalidRetryChoices,
                                        kInvalidOffer,
                                        kJobCannotPause,
                                        kJobPauseProcessing,
                                        kJobCannotResume,
                                        kJobNotQueued,
                                        kInvalidPreferences,
                                        kInvalidProxy,
                                        kInvalidRateLimit,
                                        kInvalidMaxConcurrentJobs};

}  // namespace quorvel::msg

namespace quorvel {

// A text for the user that any language can be made from: a catalogue key (one of the
// msg:: constants) with the texts for its "%s" places, or, without a key, a text
// shown as it is (the words of a tool or of the system).
struct userMessage {
  std::string_view Key;
  std::vector<std::string> Args;
  std::string Text;  // used when there is no key
};

}  // namespace quorvel
