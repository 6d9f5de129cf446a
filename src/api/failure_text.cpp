/*
 * Turns failures into text for the reader: each function settles on a message key, which the
 * catalogue words in the given language, or on a text that already stands by itself.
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

std::string capacityRefusalText(std::string_view lang, const capacityCheck& check) {
  // Checked before the limit, so a read error wins and is shown untranslated.
  if (!check.Error.empty()) return check.Error;
  if (check.RefusedAtLimit > 0) {
    return msgfFor(lang, kStorageLimitReached, humanizeBytes(check.RefusedAtLimit));
  }
  return "";
}

}  // namespace quorvel::api
