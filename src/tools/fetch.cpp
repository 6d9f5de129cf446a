/*
 * Runs downloads, archive extraction and hashing through a table of C functions in a separately
 * loaded module, and turns its result codes and text buffers into C++ results. Each of these
 * operations first asks fetchAPI for the table, which is loaded on first use. Callbacks cross the
 * C boundary as untyped pointers, and onProgress and onStopCheck cast them back.
 * checkReleaseSource only judges an address; the fetch functions do not call it, so a caller that
 * needs its rule must apply it first.
 */
#include "tools/fetch.h"

#include <dlfcn.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <boost/url/parse.hpp>
#include <cerrno>
#include <cstring>
#include <mutex>

#include "base/c_locale.h"
#include "base/embedded.h"
#include "base/fd_io.h"
#include "base/strings.h"
#include "modules/fetch_module.h"

namespace quorvel {

namespace {

// Set inside call_once, which also makes the outcome visible to each thread that passes through
// fetchAPI, so later reads need no lock. The text of a failed load is kept and reported again on
// later calls.
std::once_flag loadOnce;
const QuorvelFetchAPI* api = nullptr;
std::string loadError;

const QuorvelFetchAPI* fetchAPI(std::string& err) {
  std::call_once(loadOnce, [] {
    void* handle = embedded::loadModule(kFetchModuleFile, loadError);
    if (!handle) return;
    auto entry = reinterpret_cast<QuorvelFetchEntryFn>(::dlsym(handle, kFetchEntryPoint));
    const QuorvelFetchAPI* table = entry ? entry() : nullptr;
    // The version is checked before any function of the table is used, since another version may
    // lay the table out differently. The module's handle stays open because `api` leads into its
    // code.
    if (!table || table->abiVersion != kFetchABIVersion) {
      loadError = "no usable entry point";
      return;
    }
    api = table;
  });
  if (!api) err = "download module could not be loaded: " + loadError;
  return api;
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

// The last field is 1 only when this very address is plain http on a loopback host, so it has to
// be worked out again for each address.
QuorvelFetchLimits limitsFor(const std::string& url, const fetchLimits& l) {
  return {static_cast<long long>(l.MaxBytes), static_cast<long>(l.Stall.count()),
          static_cast<long>(l.Total.count()), plainLoopbackHTTP(url) ? 1 : 0};
}

// `ctx` is the address of the caller's fetchProgress, which may hold no function. The result is 0
// either way, so the callback has no say in it.
int onProgress(void* ctx, long long received, long long total) {
  const auto* progress = static_cast<const fetchProgress*>(ctx);
  if (*progress) (*progress)(received, total);
  return 0;
}

// An empty stop function counts as no request to stop.
int onStopCheck(void* ctx) {
  const auto* stop = static_cast<const stopCheck*>(ctx);
  return *stop && (*stop)() ? 1 : 0;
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

fetchOutcome fetchToFD(const std::string& url, int fd, const fetchLimits& limits,
                       const fetchProgress& progress) {
  std::string loadErr;
  const QuorvelFetchAPI* f = fetchAPI(loadErr);
  if (!f) return failedWith(loadErr);
  const QuorvelFetchLimits lim = limitsFor(url, limits);
  // Room for the 64 hexadecimal digits of a SHA-256 and the closing zero.
  char sha[65] = {0};
  char err[512] = {0};
  // The const_cast only serves the untyped parameter: onProgress casts back to const and does not
  // alter the object.
  if (const int r = f->fetch(url.c_str(), fd, &lim, onProgress,
                             const_cast<fetchProgress*>(&progress), sha, err, sizeof err);
      r != 0) {
    return failedWith(err[0] ? err : "download failed", causeOf(r));
  }
  fetchOutcome out;
  out.SHA256 = sha;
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
  std::string err;
  const QuorvelFetchAPI* f = fetchAPI(err);
  if (!f) return failedWith(err);
  char buf[512] = {0};
  const int r = f->extract(archiveFD, member.c_str(), outFD, maxBytes, onStopCheck,
                           const_cast<stopCheck*>(&stop), buf, sizeof buf);
  if (r == 0) return {};
  // Result 1 stands for a missing member and gets a text that names it; its cause is `other`.
  if (r == 1) return failedWith("the archive holds no file named " + member);
  return failedWith(buf[0] ? buf : "cannot read the archive", causeOf(r));
}

// Has no result of its own for a missing file, so 1 goes through causeOf like other failures.
// Nothing is removed from `destDir` here after a failure or a stop.
fetchOutcome extractArchive(int archiveFD, const std::string& destDir, std::int64_t maxBytes,
                            const stopCheck& stop) {
  std::string err;
  const QuorvelFetchAPI* f = fetchAPI(err);
  if (!f) return failedWith(err);
  char buf[512] = {0};
  const int r = f->extractAll(archiveFD, destDir.c_str(), maxBytes, onStopCheck,
                              const_cast<stopCheck*>(&stop), buf, sizeof buf);
  if (r == 0) return {};
  return failedWith(buf[0] ? buf : "cannot unpack the archive", causeOf(r));
}

// The empty return value is the sign of failure; `err` is not cleared on success.
std::string sha256OfFile(const std::string& path, std::string& err) {
  const QuorvelFetchAPI* f = fetchAPI(err);
  if (!f) return "";
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    err = "open " + path + ": " + systemErrorText(errno);
    return "";
  }
  char sha[65] = {0};
  char buf[512] = {0};
  const int r = f->sha256(fd, sha, buf, sizeof buf);
  ::close(fd);
  if (r != 0) {
    err = buf;
    return "";
  }
  return sha;
}

}  // namespace quorvel
