// The languages the server speaks and the catalogue of the texts it shows to users.
// Everything here is constant after start-up and safe to call from any handler at once.
#pragma once

#include <array>
#include <span>
#include <string>
#include <string_view>

#include "base/message_keys.h"
#include "net/http.h"

namespace quorvel::api {

// The supported language codes, in the order in which the server lists them.
inline constexpr std::array<std::string_view, 4> supportedLanguages{"en", "pl", "de", "es"};

// The message keys (msg::kEnterURL, ...) and their list, as api::kEnterURL, ...
using namespace msg;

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

// The text of `m` in `lang`: its key's text with the places filled, or, without a key,
// its own text.
std::string messageText(std::string_view lang, const userMessage& m);

}  // namespace quorvel::api
