/*
 * Each function picks a message key or takes a ready text, and has the catalogue helpers word the
 * keys in the caller's language; no state is kept between calls.
 */
#include "api/failure_text.h"

#include "api/messages.h"
#include "media/failure_classify.h"

namespace quorvel::api {

std::string humanizeYTDLPErrorFor(std::string_view lang, std::string_view text,
                                  const std::vector<std::string>& ownPaths) {
  const std::string_view key = classifyYTDLPFailure(text, ownPaths);
  return key.empty() ? std::string(text) : msgFor(lang, key);
}

std::string jobErrorText(std::string_view lang, const jobError& err) {
  return messageText(lang, failureMessage(err));
}

nlohmann::ordered_json causeJSON(std::string_view lang, failureCause cause,
                                 std::string_view details, std::string_view at) {
  nlohmann::ordered_json o = nlohmann::ordered_json::object();
  o["cause"] = causeName(cause);
  std::string retryAt;
  if (cause == failureCause::rateLimited) {
    // Computed once, so the sentence and the "retry_at" member name the same time.
    retryAt = clockAfter(at, retryAfterSeconds(details));
    o["text"] = msgfFor(lang, causeMessageKey(cause), retryAt);
  } else {
    o["text"] = msgFor(lang, causeMessageKey(cause));
  }
  if (std::string_view action = causeAction(cause); !action.empty()) o["action"] = action;
  // Empty for every other cause, and also if clockAfter gives no time, so a blank member is never
  // sent.
  if (!retryAt.empty()) o["retry_at"] = retryAt;
  o["details"] = details;
  return o;
}

std::string capacityRefusalText(std::string_view lang, const capacityCheck& check) {
  // Checked first: a system error is returned untranslated, even if a limit is set too.
  if (!check.Error.empty()) return check.Error;
  if (check.RefusedAtLimit > 0) {
    return msgfFor(lang, kStorageLimitReached, humanizeBytes(check.RefusedAtLimit));
  }
  return "";
}

}  // namespace quorvel::api
