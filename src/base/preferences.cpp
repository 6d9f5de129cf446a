#include "base/preferences.h"

#include <sys/stat.h>

#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>
#include <fstream>
#include <mutex>
#include <nlohmann/json.hpp>
#include <sstream>

#include "base/fd_io.h"
#include "base/instance.h"
#include "base/log.h"
#include "base/message_keys.h"
#include "base/paths.h"
#include "base/settings.h"

namespace quorvel {

namespace {

std::mutex prefsMu;
std::shared_ptr<const preferences> loaded;  // guarded by prefsMu

// The password of a proxy address, as written and percent-decoded; empty without one.
struct proxySecret {
  std::string raw, decoded;
};

proxySecret secretOf(std::string_view proxy) {
  auto u = boost::urls::parse_uri(proxy);
  if (!u || !u->has_password()) return {};
  return {std::string(u->encoded_password()), u->password()};
}

std::string replaceAll(std::string text, const std::string& what, std::string_view with) {
  if (what.empty()) return text;
  for (std::size_t at = text.find(what); at != std::string::npos;
       at = text.find(what, at + with.size())) {
    text.replace(at, what.size(), with);
  }
  return text;
}

preferences readFile(const std::string& path) {
  preferences p;
  if (path.empty()) return p;
  std::ifstream in(path, std::ios::binary);
  if (!in) return p;
  std::stringstream ss;
  ss << in.rdbuf();
  auto doc = nlohmann::json::parse(ss.str(), nullptr, false);
  if (!doc.is_object()) {
    logLine("Warning: cannot read " + path + ": not a JSON object; using defaults");
    return p;
  }
  bool bad = false;
  if (auto it = doc.find("proxy"); it != doc.end() && it->is_string()) {
    if (checkProxy(it->get<std::string>()).empty()) {
      p.Proxy = it->get<std::string>();
    } else {
      bad = true;
    }
  }
  if (auto it = doc.find("rate_limit"); it != doc.end() && it->is_string()) {
    if (checkRateLimit(it->get<std::string>()).empty()) {
      p.RateLimit = it->get<std::string>();
    } else {
      bad = true;
    }
  }
  if (auto it = doc.find("max_concurrent_jobs"); it != doc.end() && it->is_number_integer()) {
    if (checkMaxConcurrentJobs(it->get<std::int64_t>()).empty()) {
      p.MaxConcurrentJobs = it->get<std::int64_t>();
    } else {
      bad = true;
    }
  }
  if (bad) logLine("Warning: " + path + " holds values that are not valid; those use defaults");
  return p;
}

}  // namespace

std::string preferencesFilePath() {
  const std::string dir = instanceStateDir();
  return dir.empty() ? "" : joinPath(dir, "preferences.json");
}

std::shared_ptr<const preferences> currentPreferences() {
  std::lock_guard lk(prefsMu);
  if (!loaded) loaded = std::make_shared<const preferences>(readFile(preferencesFilePath()));
  return loaded;
}

std::string savePreferences(const preferences& p) {
  const std::string path = preferencesFilePath();
  nlohmann::ordered_json doc = nlohmann::ordered_json::object();
  if (!p.Proxy.empty()) doc["proxy"] = p.Proxy;
  if (!p.RateLimit.empty()) doc["rate_limit"] = p.RateLimit;
  if (p.MaxConcurrentJobs > 0) doc["max_concurrent_jobs"] = p.MaxConcurrentJobs;
  std::lock_guard lk(prefsMu);
  if (!path.empty()) {
    if (std::string err = ensureDir(parentDir(path)); !err.empty()) return err;
    // The file may hold a proxy's password: only its owner ever reads it.
    if (std::string err = writeFileAtomic(path, doc.dump(2) + "\n", 0600); !err.empty()) {
      return err;
    }
  }
  loaded = std::make_shared<const preferences>(p);
  return "";
}

void resetPreferencesForTest() {
  std::lock_guard lk(prefsMu);
  loaded.reset();
}

std::string_view checkProxy(std::string_view proxy) {
  if (proxy.empty()) return {};
  if (proxy.size() > 2048) return msg::kInvalidProxy;
  for (unsigned char c : proxy) {
    if (c <= 0x20 || c == 0x7f) return msg::kInvalidProxy;
  }
  auto u = boost::urls::parse_uri(proxy);
  if (!u) return msg::kInvalidProxy;
  const std::string scheme = std::string(u->scheme());
  if (scheme != "http" && scheme != "https" && scheme != "socks5") return msg::kInvalidProxy;
  if (!u->has_authority() || u->host().empty()) return msg::kInvalidProxy;
  if (u->has_port() && (u->port_number() == 0)) return msg::kInvalidProxy;
  if ((!u->path().empty() && u->path() != "/") || u->has_query() || u->has_fragment()) {
    return msg::kInvalidProxy;
  }
  return {};
}

std::string_view checkRateLimit(std::string_view limit) {
  if (limit.empty()) return {};
  if (limit.size() > 20) return msg::kInvalidRateLimit;
  std::size_t i = 0, digits = 0;
  bool nonZero = false;
  while (i < limit.size() && limit[i] >= '0' && limit[i] <= '9') {
    nonZero |= limit[i] != '0';
    ++i;
    ++digits;
  }
  if (digits == 0) return msg::kInvalidRateLimit;
  if (i < limit.size() && limit[i] == '.') {
    ++i;
    std::size_t frac = 0;
    while (i < limit.size() && limit[i] >= '0' && limit[i] <= '9') {
      nonZero |= limit[i] != '0';
      ++i;
      ++frac;
    }
    if (frac == 0) return msg::kInvalidRateLimit;
  }
  if (i < limit.size() && std::string_view("KMGkmg").find(limit[i]) != std::string_view::npos) {
    ++i;
  }
  if (i != limit.size() || !nonZero) return msg::kInvalidRateLimit;
  return {};
}

std::string_view checkMaxConcurrentJobs(std::int64_t n) {
  return n >= 1 && n <= kMaxConcurrentJobsLimit ? std::string_view{}
                                                : msg::kInvalidMaxConcurrentJobs;
}

std::string maskedProxy(std::string_view proxy) {
  auto u = boost::urls::parse_uri(proxy);
  if (!u || !u->has_password()) return std::string(proxy);
  boost::urls::url copy(*u);
  copy.set_encoded_password("***");
  return std::string(copy.buffer());
}

std::string maskProxyPassword(std::string text) {
  const proxySecret s = secretOf(currentPreferences()->Proxy);
  text = replaceAll(std::move(text), s.raw, "***");
  return replaceAll(std::move(text), s.decoded, "***");
}

}  // namespace quorvel
