#include "tools/fetch.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <boost/url/parse.hpp>
#include <cerrno>
#include <cstring>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "base/c_locale.h"
#include "base/fd_io.h"
#include "base/preferences.h"
#include "base/strings.h"
#include "modules/fetch_module.h"
#include "proc/process.h"
#include "tools/fetch_helper.h"

namespace quorvel {

namespace {

std::mutex helperMu;
std::string helperProgram;  // "" until set

// A helper that has not answered within this long after its own time limit is ended.
constexpr std::chrono::seconds kHelperGrace{5};
// The longest line of the helper's that is read; longer ones are dropped.
constexpr std::size_t kMaxHelperLine = 8 << 10;

// One operation for the helper: its arguments after the flag, the descriptors it gets
// as 3, 4, ..., and what the caller hears of it or asks of it meanwhile.
struct helperRequest {
  std::vector<std::string> Args;
  std::vector<int> FDs;
  const fetchProgress* Progress = nullptr;
  const stopCheck* Stop = nullptr;
  std::optional<std::chrono::steady_clock::time_point> Deadline;
};

// The module's result as the helper reported it, or a failure of the helper itself.
struct helperAnswer {
  int Code = kQuorvelFetchFailed;
  std::string SHA256;  // 64 lower-case hex digits, or ""
  std::string Text;
};

bool isSHA256(std::string_view s) {
  return s.size() == 64 && s.find_first_not_of("0123456789abcdef") == std::string_view::npos;
}

// The next word of `line` (up to a space), taken off its front.
std::string_view nextWord(std::string_view& line) {
  const auto space = line.find(' ');
  const std::string_view word = line.substr(0, space);
  line.remove_prefix(space == std::string_view::npos ? line.size() : space + 1);
  return word;
}

// One line of the helper's: progress goes to the caller, the result into `ans`. Lines
// of any other form are passed over. True when it was the result.
bool takeLine(std::string_view line, const helperRequest& req, helperAnswer& ans) {
  const std::string_view kind = nextWord(line);
  if (kind == "progress") {
    long long received = 0, total = 0;
    if (!parseHelperNumber(nextWord(line), received) || !parseHelperNumber(nextWord(line), total) ||
        !line.empty() || received < 0 || total < 0) {
      return false;
    }
    if (req.Progress && *req.Progress) (*req.Progress)(received, total);
    return false;
  }
  if (kind != "result") return false;
  long long code = 0;
  if (!parseHelperNumber(nextWord(line), code) || code < -1000 || code > 1000) return false;
  const std::string_view sha = nextWord(line);
  if (sha != "-" && !isSHA256(sha)) return false;
  ans.Code = static_cast<int>(code);
  ans.SHA256 = sha == "-" ? "" : std::string(sha);
  ans.Text = std::string(line);
  return true;
}

// Runs one operation in a helper process and reads its answer. A stop or the deadline
// ends the helper's whole process group at once.
helperAnswer runHelper(const helperRequest& req) {
  helperAnswer ans;
  std::string program;
  {
    std::lock_guard lk(helperMu);
    program = helperProgram;
  }
  if (program.empty()) {
    ans.Text = "no download helper is set";
    return ans;
  }
  auto stopped = [&] {
    ans = {};
    ans.Code = kQuorvelFetchStopped;
    ans.Text = "stopped";
    return ans;
  };
  if (req.Stop && *req.Stop && (*req.Stop)()) return stopped();

  processSpec spec;
  spec.Program = program;
  spec.Args.emplace_back(kFetchHelperFlag);
  spec.Args.insert(spec.Args.end(), req.Args.begin(), req.Args.end());
  spec.Stdout = childStream::pipe;
  spec.Inherit = req.FDs;
  childProcess helper(std::move(spec));
  if (std::string e = helper.start(); !e.empty()) {
    ans.Text = "cannot start the download helper: " + e;
    return ans;
  }

  enum class end { output, stop, deadline, readError } how = end::output;
  int readErr = 0;
  bool answered = false;
  std::optional<std::chrono::steady_clock::time_point> closeBy;
  std::string pending;
  bool dropping = false;  // inside a line that is too long
  char buf[4096];
  for (;;) {
    if (!answered && req.Stop && *req.Stop && (*req.Stop)()) {
      how = end::stop;
      break;
    }
    int waitMS = 100;
    // Once it has answered, the helper only has to exit; one that lingers is ended.
    if (const auto until = answered ? closeBy : req.Deadline) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          *until - std::chrono::steady_clock::now());
      if (left.count() <= 0) {
        if (!answered) how = end::deadline;
        helper.kill();
        break;
      }
      waitMS = static_cast<int>(std::min<long long>(waitMS, left.count()));
    }
    pollfd p{helper.stdoutFD(), POLLIN, 0};
    const int r = ::poll(&p, 1, waitMS);
    if (r < 0 && errno == EINTR) continue;
    if (r < 0) {
      readErr = errno;
      how = end::readError;
      break;
    }
    if (r == 0) continue;
    const ssize_t n = ::read(helper.stdoutFD(), buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      readErr = errno;
      how = end::readError;
      break;
    }
    if (n == 0) break;
    std::string_view data(buf, static_cast<std::size_t>(n));
    while (!data.empty()) {
      const auto nl = data.find('\n');
      const std::string_view piece = data.substr(0, nl);
      if (!dropping) {
        if (pending.size() + piece.size() > kMaxHelperLine) {
          dropping = true;
          pending.clear();
        } else {
          pending.append(piece);
        }
      }
      if (nl == std::string_view::npos) break;
      if (!dropping && !answered && takeLine(pending, req, ans)) {
        answered = true;
        closeBy = std::chrono::steady_clock::now() + kHelperGrace;
      }
      pending.clear();
      dropping = false;
      data.remove_prefix(nl + 1);
    }
  }
  if (how != end::output) helper.kill();
  const exitStatus status = helper.wait();
  switch (how) {
    case end::stop:
      return stopped();
    case end::deadline:
      ans = {};
      ans.Code = kQuorvelFetchTimedOut;
      ans.Text = "the download took too long";
      return ans;
    case end::readError:
      ans = {};
      ans.Text = "read the download helper's answer: " + systemErrorText(readErr);
      return ans;
    case end::output:
      break;
  }
  if (answered) return ans;
  ans = {};
  ans.Text = status.Signal != 0
                 ? "the download helper ended unexpectedly (" + describeExit(status) + ")"
                 : "the download helper ended without an answer (" + describeExit(status) + ")";
  return ans;
}

// Expects a lower-case host without its port, an IPv6 address in brackets. After "127." only
// digits and dots may follow, which turns away a name such as "127.example.com".
bool loopbackHost(std::string_view host) {
  if (host == "localhost" || host == "[::1]") return true;
  if (!host.starts_with("127.")) return false;
  return host.find_first_not_of("0123456789.") == std::string_view::npos;
}

// The authority as written: between "//" and the next "/", "?" or "#".
std::string_view writtenAuthority(std::string_view url) {
  auto start = url.find("//");
  if (start == std::string_view::npos) return {};
  url.remove_prefix(start + 2);
  return url.substr(0, url.find_first_of("/?#"));
}

bool plainLoopbackHTTP(std::string_view url) {
  auto u = boost::urls::parse_absolute_uri(url);
  // The parser here reads "127.0.0.1.example.com" as the address 127.0.0.1 and drops
  // the rest of the name; the authority it read must be the whole one written.
  if (!u || u->encoded_authority() != writtenAuthority(url)) return false;
  std::string host = u->encoded_host_and_port().decode();
  // The last colon starts the port unless the text ends with a bracket: "localhost:8080" becomes
  // "localhost" and "[::1]:8080" becomes "[::1]", while a bare "[::1]" keeps its inner colons.
  if (auto colon = host.rfind(':'); colon != std::string::npos && host.back() != ']') {
    host.resize(colon);
  }
  host = asciiLower(std::move(host));
  return u->scheme() == "http" && loopbackHost(host);
}

// A code without a case of its own becomes `other`; only the error text then tells more.
fetchCause causeOf(int result) {
  switch (result) {
    case 0:
      return fetchCause::none;
    case kQuorvelFetchUnsafeEntry:
      return fetchCause::unsafeEntry;
    case kQuorvelFetchTooLarge:
      return fetchCause::tooLarge;
    case kQuorvelFetchNoSpace:
      return fetchCause::noSpace;
    case kQuorvelFetchStopped:
      return fetchCause::stopped;
    case kQuorvelFetchTimedOut:
      return fetchCause::timedOut;
    default:
      return fetchCause::other;
  }
}

fetchOutcome failedWith(std::string text, fetchCause cause = fetchCause::other) {
  fetchOutcome out;
  out.Error = std::move(text);
  out.Cause = cause;
  return out;
}

}  // namespace

std::string checkReleaseSource(std::string_view url) {
  auto u = boost::urls::parse_absolute_uri(url);
  // The comparison with the written authority applies to https as well, so an address is refused
  // when the parser took its host to be something other than what stands there.
  if (!u || !u->has_authority() || u->encoded_host().empty() ||
      u->encoded_authority() != writtenAuthority(url)) {
    return "not an absolute address: " + std::string(url);
  }
  if (u->scheme() == "https" || plainLoopbackHTTP(url)) return "";
  return "only https addresses are allowed (http only on a loopback address): " + std::string(url);
}

void setFetchHelperProgram(std::string program) {
  std::lock_guard lk(helperMu);
  helperProgram = std::move(program);
}

fetchOutcome fetchToFD(const std::string& url, int fd, const fetchLimits& limits,
                       const fetchProgress& progress) {
  helperRequest req;
  req.Args = {"fetch",
              "--url",
              url,
              "--max-bytes",
              std::to_string(limits.MaxBytes),
              "--stall-seconds",
              std::to_string(limits.Stall.count()),
              "--total-seconds",
              std::to_string(limits.Total.count()),
              "--loopback-http",
              plainLoopbackHTTP(url) ? "1" : "0"};
  req.FDs = {fd};
  // The preferences' proxy carries the transfer, as it does yt-dlp's. It may hold a
  // password, so it goes to the helper in a memory file it inherits (its descriptor 4),
  // never on its command line, where any local user could read it.
  // The preferences are held for as long as their proxy is read: a save meanwhile
  // replaces them.
  int proxyFD = -1;
  const std::shared_ptr<const preferences> prefs = currentPreferences();
  if (const std::string& proxy = prefs->Proxy; !proxy.empty()) {
    proxyFD = ::memfd_create("quorvel-proxy", MFD_CLOEXEC);
    if (proxyFD < 0 || !writeAll(proxyFD, proxy) || ::lseek(proxyFD, 0, SEEK_SET) != 0) {
      const std::string why = systemErrorText(errno);
      if (proxyFD >= 0) ::close(proxyFD);
      return failedWith("cannot hand the proxy to the download helper: " + why);
    }
    req.FDs.push_back(proxyFD);
    req.Args.insert(req.Args.end(), {"--proxy-fd", "4"});
  }
  req.Progress = &progress;
  req.Deadline = std::chrono::steady_clock::now() + limits.Total + kHelperGrace;
  const helperAnswer a = runHelper(req);
  if (proxyFD >= 0) ::close(proxyFD);
  if (a.Code != 0) {
    return failedWith(a.Text.empty() ? "download failed" : maskProxyPassword(a.Text),
                      causeOf(a.Code));
  }
  if (a.SHA256.empty()) return failedWith("the download helper gave no checksum");
  fetchOutcome out;
  out.SHA256 = a.SHA256;
  return out;
}

fetchOutcome fetchText(const std::string& url, std::int64_t maxBytes, std::string& text,
                       std::chrono::seconds total) {
  fetchOutcome out;
  // An anonymous file in memory gives fetchToFD the descriptor it needs without leaving anything
  // on disk.
  const int fd = ::memfd_create("quorvel-fetch", MFD_CLOEXEC);
  if (fd < 0) return failedWith(systemErrorText(errno));
  fetchLimits limits;
  limits.MaxBytes = maxBytes;
  limits.Total = total;
  out = fetchToFD(url, fd, limits);
  // Cleared whether or not the fetch succeeded, so a failed one does not leave earlier text
  // behind.
  text.clear();
  // The download moves the descriptor's offset, so it goes back to the start before the text is
  // read.
  if (out.Error.empty()) {
    ::lseek(fd, 0, SEEK_SET);
    text = readAll(fd);
  }
  ::close(fd);
  return out;
}

fetchOutcome extractArchiveMember(int archiveFD, const std::string& member, int outFD,
                                  std::int64_t maxBytes, const stopCheck& stop) {
  helperRequest req;
  req.Args = {"extract", "--member", member, "--max-bytes", std::to_string(maxBytes)};
  req.FDs = {archiveFD, outFD};
  req.Stop = &stop;
  const helperAnswer a = runHelper(req);
  if (a.Code == 0) return {};
  if (a.Code == 1) return failedWith("the archive holds no file named " + member);
  return failedWith(a.Text.empty() ? "cannot read the archive" : a.Text, causeOf(a.Code));
}

fetchOutcome extractArchive(int archiveFD, const std::string& destDir, std::int64_t maxBytes,
                            const stopCheck& stop) {
  helperRequest req;
  req.Args = {"extract-all", "--dest", destDir, "--max-bytes", std::to_string(maxBytes)};
  req.FDs = {archiveFD};
  req.Stop = &stop;
  const helperAnswer a = runHelper(req);
  if (a.Code == 0) return {};
  return failedWith(a.Text.empty() ? "cannot unpack the archive" : a.Text, causeOf(a.Code));
}

std::string sha256OfFile(const std::string& path, std::string& err) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    err = "open " + path + ": " + systemErrorText(errno);
    return "";
  }
  helperRequest req;
  req.Args = {"sha256"};
  req.FDs = {fd};
  const helperAnswer a = runHelper(req);
  ::close(fd);
  if (a.Code != 0 || a.SHA256.empty()) {
    err = a.Text.empty() ? "the download helper gave no checksum" : a.Text;
    return "";
  }
  return a.SHA256;
}

}  // namespace quorvel
