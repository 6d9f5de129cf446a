// The languages the server speaks and the catalogue of the texts it shows to users.
// Everything here is constant after start-up and safe to call from any handler at once.
#pragma once

#include <array>
#include <span>
#include <string>
#include <string_view>

#include "net/http.h"

namespace quorvel::api {

// The supported language codes, in the order in which the server lists them.
inline constexpr std::array<std::string_view, 4> supportedLanguages{"en", "pl", "de", "es"};

// Message keys of the catalogue.
inline constexpr std::string_view kEnterURL = "enter_url";
inline constexpr std::string_view kInvalidForm = "invalid_form";
inline constexpr std::string_view kInvalidCompression = "invalid_compression";
inline constexpr std::string_view kInvalidMP3 = "invalid_mp3";
inline constexpr std::string_view kInvalidMode = "invalid_mode";
inline constexpr std::string_view kInvalidCookieProfile = "invalid_cookie_profile";
inline constexpr std::string_view kInvalidUserAgent = "invalid_user_agent";
inline constexpr std::string_view kJobNotFound = "job_not_found";
inline constexpr std::string_view kJobCannotCancel = "job_cannot_cancel";
inline constexpr std::string_view kDownloadedFileMissing = "downloaded_file_missing";
inline constexpr std::string_view kStorageLimitReached = "storage_limit_reached";  // one %s: the limit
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

// Every key of the catalogue, each present in every supported language.
inline constexpr std::array<std::string_view, 24> messageKeys{
    kEnterURL,          kInvalidForm,           kInvalidCompression,    kInvalidMP3,
    kInvalidMode,       kInvalidCookieProfile,  kInvalidUserAgent,      kJobNotFound,
    kJobCannotCancel,   kDownloadedFileMissing, kStorageLimitReached,   kDownloadCancelled,
    kYTBlocked,         kCookiesRequired,       kJSRuntimeMissing,      kImpersonationMissing,
    kSiteExtractorChanged, kURLTooLong,        kToolsFetchFailed,      kToolsChecksumMissing,
    kToolsChecksumMismatch, kToolsNotAProgram, kToolsInstallFailed,    kToolsUpdateRunning};

// True for exactly "en", "pl", "de" and "es" (already normalised).
bool isSupportedLanguage(std::string_view code);

// White space removed from both ends, the rest in lower case.
std::string normalizeLanguage(std::string_view s);

// The application language from APP_LANGUAGE: its normalised value when supported,
// otherwise "en" (no warning).
std::string loadAppLanguage();

// The language of requests that name no supported one. Set once at start, before the
// server accepts requests; an unsupported code sets "en".
std::string appLanguage();
void setAppLanguage(std::string_view code);

// The header X-App-Language, then the first query parameter `lang`: the first whose
// normalised value is supported, in that form; otherwise the application language.
std::string requestLanguage(const net::Request& req);

// The text of `key` in `lang` (an exact, normalised code), falling back to English;
// "" for a key outside the catalogue.
std::string msgFor(std::string_view lang, std::string_view key);

// printf-style filling of a catalogue text: each "%s" takes the next argument ("" once
// they run out), "%%" gives "%", extra arguments are ignored.
std::string formatMessage(std::string_view text, std::span<const std::string_view> args);

// msgFor with its placeholders filled by the text arguments.
template <class... Args>
std::string msgfFor(std::string_view lang, std::string_view key, const Args&... args) {
  const std::array<std::string_view, sizeof...(Args)> list{std::string_view(args)...};
  return formatMessage(msgFor(lang, key), list);
}

}  // namespace quorvel::api
