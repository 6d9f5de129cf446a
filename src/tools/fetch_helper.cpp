// The download helper's side: load the module, do one operation, say how it went.
#include "tools/fetch_helper.h"

#include <dlfcn.h>
#include <sys/prctl.h>
#include <unistd.h>

#include <charconv>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <cstdlib>
#include <map>
#include <optional>
#include <string>

#include "base/embedded.h"
#include "base/fd_io.h"
#include "modules/fetch_module.h"

namespace quorvel {

namespace {

// The descriptors the application hands over (see processSpec::Inherit).
constexpr int kFirstFD = 3;
// The second descriptor's role depends on the operation: fetch reads the proxy from it, extract
// writes the unpacked member to it.
constexpr int kSecondFD = 4;

void say(const std::string& line) { writeAll(STDOUT_FILENO, line + "\n"); }

// The final line: the result, the checksum (or "-") and the text on one line.
int answer(int code, const char* sha, std::string text) {
  // The reader takes one line as one message, so a line break inside the text would cut the result
  // short. With code 1, no checksum and "no\nmember", the line sent is "result 1 - no member".
  for (char& c : text) {
    if (c == '\n' || c == '\r') c = ' ';
  }
  say("result " + std::to_string(code) + " " + (sha && sha[0] ? sha : "-") +
      (text.empty() ? "" : " " + text));
  // The exit status is 0 for failures too; the code in the result line is what tells them apart.
  return 0;
}

// Returns null with `err` set on failure. On success the module stays loaded, because the returned
// table belongs to it.
const QuorvelFetchAPI* loadAPI(std::string& err) {
  void* handle = embedded::loadModule(kFetchModuleFile, err);
  if (!handle) return nullptr;
  auto entry = reinterpret_cast<QuorvelFetchEntryFn>(::dlsym(handle, kFetchEntryPoint));
  const QuorvelFetchAPI* table = entry ? entry() : nullptr;
  // The version is compared before any function pointer is used, since a table of another version
  // may be laid out differently.
  if (!table || table->abiVersion != kFetchABIVersion) {
    err = "no usable entry point";
    return nullptr;
  }
  return table;
}

// Progress lines, at most one each 50 ms (and whenever the total changes).
struct progressLines {
  std::chrono::steady_clock::time_point last{};
  long long lastReceived = -1;
  long long lastTotal = -1;
};

// With a steady total, calls at 0, 20 and 60 ms print the first and third: the second comes under
// 50 ms after the last printed line. Skipped calls leave the record alone, so the interval runs
// from the last line printed. Returning 0 lets the transfer go on.
int onProgress(void* ctx, long long received, long long total) {
  auto* p = static_cast<progressLines*>(ctx);
  const auto now = std::chrono::steady_clock::now();
  if (received == p->lastReceived && total == p->lastTotal) return 0;
  if (total == p->lastTotal && now - p->last < std::chrono::milliseconds(50)) return 0;
  p->last = now;
  p->lastReceived = received;
  p->lastTotal = total;
  say("progress " + std::to_string(received) + " " + std::to_string(total));
  return 0;
}

// A missing option and a malformed number both give nullopt, so callers handle them as one case.
std::optional<long long> number(const std::map<std::string, std::string>& opts,
                                const std::string& name) {
  auto it = opts.find(name);
  long long n = 0;
  if (it == opts.end() || !parseHelperNumber(it->second, n)) return std::nullopt;
  return n;
}

}  // namespace

bool parseHelperNumber(std::string_view s, long long& out) {
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
  // Both tests are needed: from_chars accepts the leading digits of "5x" and stops at the x, so
  // only the end pointer shows the rest. An empty string fails through `ec`. Use `out` only after
  // true, as "5x" still sets it to 5.
  return ec == std::errc() && end == s.data() + s.size();
}

int runFetchHelper(int argc, char** args) {
  // Nothing is left behind if the application goes (its guardian ends this group too).
  ::prctl(PR_SET_PDEATHSIG, SIGKILL);
  if (argc < 1) return answer(kQuorvelFetchFailed, nullptr, "no operation given");
  const std::string op = args[0];
  std::map<std::string, std::string> opts;
  // Options are taken in pairs, and a last one without a value is dropped: "--url U --max-bytes"
  // stores only the URL, and fetch then answers "incomplete download request". A repeated option
  // keeps its last value.
  for (int i = 1; i + 1 < argc; i += 2) opts[args[i]] = args[i + 1];

  std::string err;
  const QuorvelFetchAPI* f = loadAPI(err);
  if (!f)
    return answer(kQuorvelFetchFailed, nullptr, "download module could not be loaded: " + err);
  // Room for 64 hex digits and the closing zero. Both buffers start empty, so whatever the module
  // leaves unwritten is answered as "-" or as no text.
  char sha[65] = {0};
  char text[512] = {0};
  const std::optional<long long> maxBytes = number(opts, "--max-bytes");

  if (op == "fetch") {
    const auto url = opts.find("--url");
    const auto stall = number(opts, "--stall-seconds");
    const auto total = number(opts, "--total-seconds");
    const auto loopback = number(opts, "--loopback-http");
    if (url == opts.end() || !maxBytes || !stall || !total || !loopback) {
      return answer(kQuorvelFetchFailed, nullptr, "incomplete download request");
    }
    const QuorvelFetchLimits limits{*maxBytes, static_cast<long>(*stall), static_cast<long>(*total),
                                    *loopback != 0 ? 1 : 0};
    // The module reads the proxy from its own environment (see fetch_curl.cpp); it comes
    // in the memory file at the descriptor named, never on the command line.
    if (const auto proxyFD = number(opts, "--proxy-fd"); proxyFD) {
      if (*proxyFD != kSecondFD) return answer(kQuorvelFetchFailed, nullptr, "no proxy descriptor");
      const std::string proxy = readAll(kSecondFD);
      if (proxy.empty()) return answer(kQuorvelFetchFailed, nullptr, "no proxy was handed over");
      ::setenv(kFetchProxyVariable, proxy.c_str(), 1);
    }
    progressLines lines;
    const int r = f->fetch(url->second.c_str(), kFirstFD, &limits, onProgress, &lines, sha, text,
                           sizeof text);
    // The checksum is passed on only after success, so a failed download is answered with "-".
    return answer(r, r == 0 ? sha : nullptr, text);
  }
  if (op == "extract") {
    const auto member = opts.find("--member");
    if (member == opts.end() || !maxBytes) {
      return answer(kQuorvelFetchFailed, nullptr, "incomplete unpacking request");
    }
    // The two null arguments stand where fetch passes its progress callback and context, so
    // unpacking sends no progress lines, only the result.
    const int r = f->extract(kFirstFD, member->second.c_str(), kSecondFD, *maxBytes, nullptr,
                             nullptr, text, sizeof text);
    return answer(r, nullptr, text);
  }
  if (op == "extract-all") {
    const auto dest = opts.find("--dest");
    if (dest == opts.end() || !maxBytes) {
      return answer(kQuorvelFetchFailed, nullptr, "incomplete unpacking request");
    }
    const int r = f->extractAll(kFirstFD, dest->second.c_str(), *maxBytes, nullptr, nullptr, text,
                                sizeof text);
    return answer(r, nullptr, text);
  }
  if (op == "sha256") {
    const int r = f->sha256(kFirstFD, sha, text, sizeof text);
    return answer(r, r == 0 ? sha : nullptr, text);
  }
  // Reached only once the module has loaded, so a load failure is reported ahead of an unknown
  // operation.
  return answer(kQuorvelFetchFailed, nullptr, "unknown operation " + op);
}

}  // namespace quorvel
