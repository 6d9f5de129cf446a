/*
 * Answers reads of the preferences and applies changes to them. A POST works on a copy: the
 * members it carries are laid over the current values and checked, and only then is the copy
 * saved, passed to the job slots and sent back. A request refused on the way, or a failed save,
 * therefore leaves the slots as they were.
 */
#include "api/preferences_api.h"

#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>

#include "api/messages.h"
#include "api/respond.h"
#include "base/config.h"
#include "base/preferences.h"
#include "base/strings.h"
#include "registry/registry.h"

namespace quorvel::api {

std::int64_t concurrentJobs(const preferences& p) {
  return p.MaxConcurrentJobs > 0 ? p.MaxConcurrentJobs : loadMaxConcurrentJobs();
}

namespace {

// The number sent is the one in effect, so a stored 0 shows as the configured count, not as 0.
void writePreferences(net::Response& res, const preferences& p) {
  writeJSON(res, 200,
            nlohmann::ordered_json{{"proxy", maskedProxy(p.Proxy)},
                                   {"rate_limit", p.RateLimit},
                                   {"max_concurrent_jobs", concurrentJobs(p)}});
}

// A text member: absent leaves `out` as it is, null empties it; false for another type.
bool textMember(const nlohmann::json& doc, std::string_view name, std::string& out) {
  const nlohmann::json* m = jsonMember(doc, name);
  if (!m) return true;
  if (m->is_null()) {
    out.clear();
    return true;
  }
  if (!m->is_string()) return false;
  out = trimSpace(m->get<std::string>());
  return true;
}

}  // namespace

void handlePreferences(JobRegistry& srv, net::Request& req, net::Response& res) {
  if (req.method == "GET") {
    writePreferences(res, *currentPreferences());
    return;
  }
  if (req.method != "POST") {
    methodNotAllowed(res);
    return;
  }
  const std::string lang = requestLanguage(req);
  nlohmann::json doc;
  if (req.bodyError || !readFirstJSONValue(req.body, doc) || !doc.is_object()) {
    writeError(res, 400, msgFor(lang, kInvalidPreferences));
    return;
  }
  // One change at a time: each starts from what the last one stored.
  static std::mutex changeMu;
  // Held until the answer is written, so saving and setting the permits happen as one step and two
  // changes cannot interleave.
  std::lock_guard lk(changeMu);
  const preferences before = *currentPreferences();
  preferences p = before;
  if (!textMember(doc, "proxy", p.Proxy) || !textMember(doc, "rate_limit", p.RateLimit)) {
    writeError(res, 400, msgFor(lang, kInvalidPreferences));
    return;
  }
  if (const nlohmann::json* m = jsonMember(doc, "max_concurrent_jobs")) {
    if (m->is_null()) {
      p.MaxConcurrentJobs = 0;
    } else if (!m->is_number_integer()) {
      writeError(res, 400, msgFor(lang, kInvalidPreferences));
      return;
    } else if (m->is_number_unsigned() && m->get<std::uint64_t>() > 1000) {
      // Compared while still unsigned: 18446744073709551615 read as a signed 64-bit number would
      // become -1.
      writeError(res, 400, msgFor(lang, kInvalidMaxConcurrentJobs));
      return;
    } else {
      p.MaxConcurrentJobs = m->get<std::int64_t>();
      if (std::string_view key = checkMaxConcurrentJobs(p.MaxConcurrentJobs); !key.empty()) {
        writeError(res, 400, msgFor(lang, key));
        return;
      }
    }
  }
  // The page shows the proxy masked; sent back unchanged, it keeps the stored password.
  if (p.Proxy != before.Proxy && p.Proxy == maskedProxy(before.Proxy)) p.Proxy = before.Proxy;
  // Runs after the masked form has been swapped back, so the check sees the proxy that will be
  // stored.
  if (std::string_view key = checkProxy(p.Proxy); !key.empty()) {
    writeError(res, 400, msgFor(lang, key));
    return;
  }
  if (std::string_view key = checkRateLimit(p.RateLimit); !key.empty()) {
    writeError(res, 400, msgFor(lang, key));
    return;
  }
  if (p != before) {
    if (std::string err = savePreferences(p); !err.empty()) {
      // The error text may quote the proxy, so its password is masked here too.
      writeError(res, 500, maskProxyPassword(err));
      return;
    }
  }
  // Reached even when nothing changed; a count reset to 0 becomes the configured one.
  srv.workers().setPermits(concurrentJobs(p));
  writePreferences(res, p);
}

}  // namespace quorvel::api
