// Failures of job steps travel as values that carry a text. One of them is special:
// the cancellation error, which a step returns when it stopped because the job's
// cancellation was requested. An error that wraps it stays recognisable as one.
#pragma once

#include <string>
#include <string_view>

namespace quorvel {

struct jobError {
  std::string Text;
  bool Cancelled = false;  // the cancellation error, or an error that wraps it
};

// The cancellation error.
inline jobError cancellationError() { return {"context canceled", true}; }

// A failure with its text and nothing more.
inline jobError errorText(std::string text) { return {std::move(text), false}; }

// "<context>: <cause's text>", recognisable as a cancellation when the cause is one.
inline jobError wrapError(std::string_view context, const jobError& cause) {
  return {std::string(context) + ": " + cause.Text, cause.Cancelled};
}

// True for the cancellation error and for every error that wraps it.
inline bool isCancellation(const jobError& e) { return e.Cancelled; }

}  // namespace quorvel
