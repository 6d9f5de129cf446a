// Failures of job steps travel as values that carry a text. One of them is special:
// the cancellation error, which a step returns when it stopped because the job's
// cancellation was requested. An error that wraps it stays recognisable as one. Each
// error also knows where it came from: only yt-dlp's failures are read as site
// failures (cookies needed, blocked, changed extractor); conversion and placement
// failures keep their own texts. A failure of the application's own that the user is
// shown in words of the catalogue carries the message key instead of a text.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace quorvel {

// Where a failure came from.
enum class errorSource {
  local,   // the application's own steps: conversion, placement, the working folder
  ytdlp,   // a yt-dlp run
  ffmpeg,  // an ffmpeg run (it ran, or could not be started)
};

struct jobError {
  std::string Text;
  bool Cancelled = false;  // the cancellation error, or an error that wraps it
  errorSource Source = errorSource::local;
  std::string_view Key{};           // a message key for the user's text; empty: `Text` is shown
  std::vector<std::string> Args{};  // the texts for the key's places
};

// The cancellation error.
inline jobError cancellationError() { return {"context canceled", true}; }

// A failure of the application's own steps with its text and nothing more.
inline jobError errorText(std::string text) { return {std::move(text), false}; }

// A failure of the application's own steps shown as the catalogue text of `key` with
// `args` in its places; its text (for the log) is the key.
inline jobError errorKey(std::string_view key, std::vector<std::string> args = {}) {
  return {std::string(key), false, errorSource::local, key, std::move(args)};
}

// A failure of a yt-dlp run with its text.
inline jobError ytdlpError(std::string text) {
  return {std::move(text), false, errorSource::ytdlp};
}

// A failure of an ffmpeg run with its text.
inline jobError ffmpegError(std::string text) {
  return {std::move(text), false, errorSource::ffmpeg};
}

// "<context>: <cause's text>", recognisable as a cancellation when the cause is one,
// from the same source as the cause, and shown with the cause's key where it has one.
inline jobError wrapError(std::string_view context, const jobError& cause) {
  return {std::string(context) + ": " + cause.Text, cause.Cancelled, cause.Source, cause.Key,
          cause.Args};
}

// True for failures of a yt-dlp run (and errors that wrap one).
inline bool isYTDLPFailure(const jobError& e) { return e.Source == errorSource::ytdlp; }

// True for the cancellation error and for every error that wraps it.
inline bool isCancellation(const jobError& e) { return e.Cancelled; }

}  // namespace quorvel
