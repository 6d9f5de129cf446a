// The download module: HTTPS transfers with libcurl, SHA-256 with libcrypto, archive
// members with libarchive. Built as a shared module that the application stores
// inside itself and that only the download helper process loads (see
// modules/fetch_module.h).
#include <archive.h>
#include <archive_entry.h>
#include <curl/curl.h>
#include <openssl/evp.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>

#include "base/c_locale.h"
#include "modules/fetch_module.h"

namespace {

// A text too long for the buffer is cut to errLen - 1 characters; the result is NUL-terminated in
// either case.
void setErr(char* err, size_t errLen, const std::string& text) {
  if (!err || errLen == 0) return;
  std::snprintf(err, errLen, "%s", text.c_str());
}

// Each byte gives its high four bits first: 0xaf is 10 and 15, so "af". `out` must hold 2 * n + 1
// characters, which is 65 for the 32 bytes of a SHA-256.
void toHex(const unsigned char* d, unsigned n, char* out) {
  static const char* digits = "0123456789abcdef";
  for (unsigned i = 0; i < n; ++i) {
    out[2 * i] = digits[d[i] >> 4];
    out[2 * i + 1] = digits[d[i] & 15];
  }
  out[2 * n] = '\0';
}

// A write may take fewer bytes than asked, so the rest is offered again until nothing is left; an
// interrupted write is repeated. After false, `errno` still holds the cause, and part of the data
// may already be written.
bool writeAll(int fd, const char* p, size_t n) {
  while (n > 0) {
    ssize_t w = ::write(fd, p, n);
    if (w < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    p += w;
    n -= static_cast<size_t>(w);
  }
  return true;
}

// The host is compared in lower case, and an IPv6 address may come with or without its brackets.
// After "127." only digits and dots may follow, so a DNS name that merely begins that way and goes
// on with letters is refused.
bool isLoopbackHost(std::string host) {
  for (char& c : host) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (host == "localhost" || host == "[::1]" || host == "::1") return true;
  if (host.rfind("127.", 0) != 0) return false;
  return host.find_first_not_of("0123456789.") == std::string::npos;
}

// Whether an address may be fetched: https anywhere, or http on a loopback host when
// the caller allows it. Any other scheme, and addresses that do not parse, are refused.
bool addressAllowed(const char* url, bool allowLoopbackHTTP, std::string& why) {
  // libcurl's own parser splits the address, so the host judged here is found by the same rules as
  // the one the transfer connects to. With flags 0 an address without a scheme does not parse.
  // `why` is set only on refusal.
  CURLU* u = curl_url();
  if (!u) {
    why = "out of memory";
    return false;
  }
  bool ok = false;
  char* scheme = nullptr;
  char* host = nullptr;
  if (curl_url_set(u, CURLUPART_URL, url, 0) != CURLUE_OK ||
      curl_url_get(u, CURLUPART_SCHEME, &scheme, 0) != CURLUE_OK ||
      curl_url_get(u, CURLUPART_HOST, &host, 0) != CURLUE_OK) {
    why = std::string("not a valid address: ") + url;
  } else if (std::strcmp(scheme, "https") == 0) {
    ok = true;
  } else if (std::strcmp(scheme, "http") == 0 && allowLoopbackHTTP && isLoopbackHost(host)) {
    ok = true;
  } else {
    why = std::string("refused address (only https is allowed): ") + url;
  }
  // Reached on each path after the parse; a part that was not obtained is still null, which
  // curl_free accepts.
  curl_free(scheme);
  curl_free(host);
  curl_url_cleanup(u);
  return ok;
}

// The state that fetch shares with its libcurl callbacks. One object serves all hops, so the byte
// count and the stall clock carry on over redirects. A callback can only tell libcurl to give up;
// the flags and codes kept here tell fetch why. The handle, the digest and `fd` are borrowed:
// fetch frees the first two, and the caller keeps `fd`.
struct Transfer {
  CURL* handle = nullptr;
  int fd = -1;
  long long received = 0;  // the body written to `fd`
  long long wire = 0;      // every byte received: headers and bodies of every hop
  long long maxBytes = 0;
  EVP_MD_CTX* md = nullptr;
  bool tooBig = false;
  bool tooBigInRedirect = false;
  // Kept here because later calls may overwrite `errno` before fetch looks at it.
  int writeErrno = 0;
  long badStatus = 0;
  QuorvelFetchProgressFn progress = nullptr;
  void* ctx = nullptr;
  bool aborted = false;
  // The stall clock runs across redirects: any byte received, a redirect's own body
  // included, sets it back.
  std::chrono::steady_clock::duration stall{};
  std::chrono::steady_clock::time_point lastData{};
  bool stalled = false;
};

// The status of the latest response on the handle, 0 while none has come.
long responseCode(CURL* h) {
  long code = 0;
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &code);
  return code;
}

// Counts `len` bytes received against the size limit and the stall clock; false when
// they pass the limit.
bool countReceived(Transfer& t, size_t len, bool inRedirect) {
  t.wire += static_cast<long long>(len);
  t.lastData = std::chrono::steady_clock::now();
  // Exactly `maxBytes` still passes: with a limit of 1000, 300 bytes of headers and 700 of body
  // are accepted, and one more byte ends the transfer.
  if (t.wire <= t.maxBytes) return true;
  t.tooBig = true;
  t.tooBigInRedirect = inRedirect;
  return false;
}

// Returning a count other than the one given makes libcurl end the transfer. Headers are marked as
// redirect traffic whatever the status, so passing the limit here is told as the server sending
// too much, not as a file too large.
size_t onHeader(char*, size_t size, size_t count, void* userdata) {
  auto* t = static_cast<Transfer*>(userdata);
  const size_t len = size * count;
  return countReceived(*t, len, true) ? len : 0;
}

// The order matters: bytes are counted before anything else, so a redirect's or an error page's
// body also uses up the limit. Only a 200 body reaches `fd`, and a block is hashed only after it
// was written whole, so `received` and the digest describe the same bytes.
size_t onBody(char* p, size_t size, size_t count, void* userdata) {
  auto* t = static_cast<Transfer*>(userdata);
  const size_t len = size * count;
  const long code = responseCode(t->handle);
  const bool redirect = code >= 300 && code < 400;
  if (!countReceived(*t, len, redirect)) return 0;
  if (redirect) return len;  // a redirect's own body is counted, not kept
  if (code != 200) {
    t->badStatus = code;
    return 0;
  }
  if (!writeAll(t->fd, p, len)) {
    t->writeErrno = errno;
    return 0;
  }
  EVP_DigestUpdate(t->md, p, len);
  t->received += static_cast<long long>(len);
  return len;
}

// libcurl calls this regularly even while nothing arrives, which is how a silent server is
// noticed. A non-zero answer ends the transfer, with `stalled` or `aborted` telling which of the
// two it was.
int onProgress(void* userdata, curl_off_t dltotal, curl_off_t, curl_off_t, curl_off_t) {
  auto* t = static_cast<Transfer*>(userdata);
  if (std::chrono::steady_clock::now() - t->lastData > t->stall) {
    t->stalled = true;
    return 1;
  }
  // The caller hears of the file's own body only.
  const long long total = responseCode(t->handle) == 200 ? static_cast<long long>(dltotal) : 0;
  if (t->progress && t->progress(t->ctx, t->received, total) != 0) {
    t->aborted = true;
    return 1;
  }
  return 0;
}

bool diskFull(int err) { return err == ENOSPC || err == EDQUOT; }

std::once_flag curlInit;

// Follows redirects in its own loop, so that addressAllowed judges each new address before a
// request goes to it. `url` and `limits` must not be null. `sha256Out` is written only on success;
// after a failure `fd` may hold part of the file.
int fetch(const char* url, int fd, const QuorvelFetchLimits* limits,
          QuorvelFetchProgressFn progress, void* ctx, char* sha256Out, char* err, size_t errLen) {
  std::call_once(curlInit, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
  const bool loopbackOK = limits->allowLoopbackHTTP != 0;
  std::string why;
  if (!addressAllowed(url, loopbackOK, why)) {
    setErr(err, errLen, why);
    return kQuorvelFetchFailed;
  }
  CURL* h = curl_easy_init();
  EVP_MD_CTX* md = EVP_MD_CTX_new();
  if (!h || !md) {
    if (h) curl_easy_cleanup(h);
    if (md) EVP_MD_CTX_free(md);
    setErr(err, errLen, "out of memory");
    return kQuorvelFetchFailed;
  }
  // One digest serves all hops without a restart, since onBody adds nothing to it from a redirect.
  EVP_DigestInit_ex(md, EVP_sha256(), nullptr);
  Transfer t;
  t.handle = h;
  t.fd = fd;
  t.maxBytes = limits->maxBytes;
  t.md = md;
  t.progress = progress;
  t.ctx = ctx;
  t.stall = std::chrono::seconds(limits->stallSeconds);
  t.lastData = std::chrono::steady_clock::now();

  char curlErr[CURL_ERROR_SIZE] = {0};
  const auto deadline =
      std::chrono::steady_clock::now() + std::chrono::seconds(limits->totalSeconds);
  std::string current = url;
  int result = kQuorvelFetchFailed;
  auto fail = [&](int code, const std::string& text) {
    setErr(err, errLen, text);
    result = code;
  };
  for (int hop = 0;; ++hop) {
    const long left = static_cast<long>(std::chrono::duration_cast<std::chrono::seconds>(
                                            deadline - std::chrono::steady_clock::now())
                                            .count());
    // The remaining time is cut to whole seconds, so 0.9 seconds left count as 0. The loop must
    // end here then, because a CURLOPT_TIMEOUT of 0 means no time limit to libcurl.
    if (left <= 0) {
      fail(kQuorvelFetchTimedOut, "the download took too long");
      break;
    }
    // Clears the options of the previous hop but keeps open connections for reuse. All options,
    // the callbacks included, must therefore be set again below.
    curl_easy_reset(h);
    curl_easy_setopt(h, CURLOPT_URL, current.c_str());
    curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, loopbackOK ? "http,https" : "https");
    curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L);  // every hop is checked here
    // Keeps libcurl from using signals for its timeouts, which would affect the whole process.
    curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(h, CURLOPT_USERAGENT, "Quorvel");
    if (const char* proxy = std::getenv(quorvel::kFetchProxyVariable); proxy && *proxy) {
      curl_easy_setopt(h, CURLOPT_PROXY, proxy);
    }
    curl_easy_setopt(h, CURLOPT_ERRORBUFFER, curlErr);
    curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT, limits->stallSeconds);
    // Each hop gets only what is left of the total, so a chain of redirects cannot extend it.
    curl_easy_setopt(h, CURLOPT_TIMEOUT, left);
    // Lets libcurl refuse a file whose announced length is already too large, before its body
    // arrives. Where no length is announced, countReceived enforces the limit.
    curl_easy_setopt(h, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(limits->maxBytes));
    curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, onHeader);
    curl_easy_setopt(h, CURLOPT_HEADERDATA, &t);
    curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, onBody);
    curl_easy_setopt(h, CURLOPT_WRITEDATA, &t);
    // Without this libcurl never calls onProgress, and neither the stall limit nor the caller's
    // wish to stop would work.
    curl_easy_setopt(h, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(h, CURLOPT_XFERINFOFUNCTION, onProgress);
    curl_easy_setopt(h, CURLOPT_XFERINFODATA, &t);
    // An earlier hop's message must not be reported for this one.
    curlErr[0] = '\0';
    const CURLcode rc = curl_easy_perform(h);
    const long code = responseCode(h);
    const std::string limit = std::to_string(limits->maxBytes) + " bytes";
    // The causes noted by the callbacks are looked at before `rc`, which would say only that a
    // callback ended the transfer. When libcurl itself refused the announced length, `tooBig` is
    // not set, and the status decides the wording.
    if (t.tooBig || rc == CURLE_FILESIZE_EXCEEDED) {
      const bool inRedirect = t.tooBig ? t.tooBigInRedirect : code >= 300 && code < 400;
      fail(kQuorvelFetchTooLarge,
           inRedirect ? "the server sent more than " + limit : "the file is larger than " + limit);
      break;
    }
    if (t.writeErrno != 0) {
      fail(diskFull(t.writeErrno) ? kQuorvelFetchNoSpace : kQuorvelFetchFailed,
           "write: " + quorvel::systemErrorText(t.writeErrno));
      break;
    }
    if (t.stalled) {
      fail(kQuorvelFetchTimedOut,
           "no data for " + std::to_string(limits->stallSeconds) + " seconds from " + current);
      break;
    }
    if (t.aborted) {
      fail(kQuorvelFetchStopped, "the download was stopped");
      break;
    }
    // `badStatus` is set only when a body arrived. The second half catches an answer without one,
    // such as an empty 404, which libcurl reports as CURLE_OK.
    if (t.badStatus != 0 || (rc == CURLE_OK && (code < 300 || code >= 400) && code != 200)) {
      fail(kQuorvelFetchFailed,
           "HTTP " + std::to_string(t.badStatus ? t.badStatus : code) + " from " + current);
      break;
    }
    if (rc == CURLE_OPERATION_TIMEDOUT) {
      // The connection could not be made in time, or the whole transfer ran too long.
      fail(kQuorvelFetchTimedOut,
           "timed out (" + std::string(curlErr[0] ? curlErr : curl_easy_strerror(rc)) + ")");
      break;
    }
    if (rc != CURLE_OK) {
      fail(kQuorvelFetchFailed, curlErr[0] ? curlErr : curl_easy_strerror(rc));
      break;
    }
    if (code >= 300 && code < 400) {
      char* next = nullptr;
      // Although it does not follow, libcurl gives the target as a full address, also when the
      // server sent a relative one. It is null when the answer names no new address, as with a
      // 304.
      curl_easy_getinfo(h, CURLINFO_REDIRECT_URL, &next);
      if (!next) {
        fail(kQuorvelFetchFailed, "HTTP " + std::to_string(code) + " without a new address");
        break;
      }
      // Hops count from 0, so ten redirects are followed and the eleventh, met at hop 10, fails.
      if (hop >= 10) {
        fail(kQuorvelFetchFailed, "too many redirects");
        break;
      }
      if (!addressAllowed(next, loopbackOK, why)) {
        fail(kQuorvelFetchFailed, why);
        break;
      }
      // `next` belongs to the handle and must be copied before the handle is used again.
      current = next;
      continue;
    }
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned n = 0;
    EVP_DigestFinal_ex(md, digest, &n);
    toHex(digest, n, sha256Out);
    result = 0;
    break;
  }
  EVP_MD_CTX_free(md);
  curl_easy_cleanup(h);
  return result;
}

// What stops the unpacking of an archive, and why.
struct Unpacking {
  long long total = 0;  // bytes written so far, of every entry
  long long maxBytes = 0;
  QuorvelStopFn stop = nullptr;
  void* ctx = nullptr;
  int result = kQuorvelFetchFailed;  // once it failed
  std::string why;

  // Returns false so that a caller can note the cause and give up in one statement.
  bool fail(int code, std::string text) {
    result = code;
    why = std::move(text);
    return false;
  }
};

// Copies the current entry's data to `write`, counting it against the limit and asking
// `stop` between blocks. False when reading, the limit, `stop` or `write` ends it.
template <class Write>
bool copyEntryData(struct archive* a, Unpacking& u, const char* tooBig, Write&& write) {
  // The total is checked before the block is written, so nothing beyond the limit reaches the
  // output. With a limit of 100000 and full blocks, the first 65536 bytes are written; the second
  // block brings the total to 131072 and is refused. A `write` that returns false must have noted
  // the cause in `u` itself.
  char buf[1 << 16];
  for (;;) {
    if (u.stop && u.stop(u.ctx) != 0) return u.fail(kQuorvelFetchStopped, "stopped");
    const la_ssize_t n = archive_read_data(a, buf, sizeof buf);
    if (n == 0) return true;
    if (n < 0)
      return u.fail(kQuorvelFetchFailed, std::string("read archive: ") + archive_error_string(a));
    u.total += n;
    if (u.total > u.maxBytes) {
      return u.fail(kQuorvelFetchTooLarge, tooBig + std::to_string(u.maxBytes) + " bytes");
    }
    if (!write(buf, static_cast<size_t>(n))) return false;
  }
}

// A write that failed with the system's `err`: the disk is full, or another cause.
bool writeFailed(Unpacking& u, int err, const std::string& text) {
  return u.fail(err == ENOSPC || err == EDQUOT ? kQuorvelFetchNoSpace : kQuorvelFetchFailed, text);
}

// What a visitor answers: go on to the following entry, end early with success, or end with the
// failure already noted in the Unpacking.
enum class Visit { next, stop, fail };

// Reads the archive in `archiveFD` (zip, tar and the usual compressions) and hands each
// entry to `visit` until it answers other than Visit::next. 0 at the archive's end, 1
// when `visit` stopped, -1 when reading failed or `visit` did (`u` says why).
template <class Fn>
int forEachEntry(int archiveFD, Unpacking& u, Fn&& visit) {
  struct archive* a = archive_read_new();
  if (!a) {
    u.fail(kQuorvelFetchFailed, "out of memory");
    return -1;
  }
  archive_read_support_filter_all(a);
  archive_read_support_format_all(a);
  int result = 0;
  if (archive_read_open_fd(a, archiveFD, 1 << 16) != ARCHIVE_OK) {
    u.fail(kQuorvelFetchFailed, std::string("read archive: ") + archive_error_string(a));
    result = -1;
  }
  struct archive_entry* entry = nullptr;
  while (result == 0) {
    const int r = archive_read_next_header(a, &entry);
    if (r == ARCHIVE_EOF) break;
    // A warning still leaves a usable entry, so only worse results end the reading.
    if (r != ARCHIVE_OK && r != ARCHIVE_WARN) {
      u.fail(kQuorvelFetchFailed, std::string("read archive: ") + archive_error_string(a));
      result = -1;
      break;
    }
    // The entry belongs to the reader and is valid only during this call. A visitor may leave its
    // data unread; the next header call skips it.
    const Visit v = visit(a, entry);
    if (v == Visit::stop) result = 1;
    if (v == Visit::fail) result = -1;
  }
  archive_read_free(a);
  return result;
}

// Folders inside the archive are ignored: "pkg/bin/tool" matches the member "tool". The first
// regular file that matches is copied and ends the reading, so later ones of the same name are not
// looked at. A failure midway leaves what was already written in `outFD`.
int extract(int archiveFD, const char* member, int outFD, long long maxBytes, QuorvelStopFn stop,
            void* ctx, char* err, size_t errLen) {
  Unpacking u;
  u.maxBytes = maxBytes;
  u.stop = stop;
  u.ctx = ctx;
  const int r = forEachEntry(archiveFD, u, [&](struct archive* a, struct archive_entry* entry) {
    const char* path = archive_entry_pathname(entry);
    if (!path || archive_entry_filetype(entry) != AE_IFREG) return Visit::next;
    const char* base = std::strrchr(path, '/');
    base = base ? base + 1 : path;
    if (std::strcmp(base, member) != 0) return Visit::next;
    const bool copied =
        copyEntryData(a, u, "the archive member is larger than ", [&](const char* p, size_t n) {
          if (writeAll(outFD, p, n)) return true;
          return writeFailed(u, errno, "write: " + quorvel::systemErrorText(errno));
        });
    return copied ? Visit::stop : Visit::fail;
  });
  if (r < 0) {
    setErr(err, errLen, u.why);
    return u.result;
  }
  // Found and copied: 0; no such member: 1.
  return r == 1 ? 0 : 1;
}

// Whether an archive entry's name stays below the folder it is unpacked into.
bool relativeInside(const char* path) {
  // Beyond the first character, the name is checked part by part between slashes. "a/../b" gives
  // "a", then "..", and is refused; "a..b/c" passes, because ".." must be a whole part.
  if (path[0] == '/' || path[0] == '\0') return false;
  std::string p = path;
  std::size_t start = 0;
  while (start <= p.size()) {
    std::size_t end = p.find('/', start);
    if (end == std::string::npos) end = p.size();
    if (p.compare(start, end - start, "..") == 0 && end - start == 2) return false;
    start = end + 1;
  }
  return true;
}

// Reads with one libarchive object and writes with another, entry by entry: header, data, finish.
// What was unpacked before a failure stays in `destDir`.
int extractAll(int archiveFD, const char* destDir, long long maxBytes, QuorvelStopFn stop,
               void* ctx, char* err, size_t errLen) {
  struct archive* disk = archive_write_disk_new();
  if (!disk) {
    setErr(err, errLen, "out of memory");
    return kQuorvelFetchFailed;
  }
  // Entries are placed below `destDir` by name; the names themselves must be relative
  // and free of "..", checked here and again by the writer.
  archive_write_disk_set_options(disk,
                                 ARCHIVE_EXTRACT_SECURE_NODOTDOT | ARCHIVE_EXTRACT_SECURE_SYMLINKS);
  Unpacking u;
  u.maxBytes = maxBytes;
  u.stop = stop;
  u.ctx = ctx;
  const std::string root = destDir;
  // Must be called right after the failing call, while `disk` still holds its error. It returns
  // false, which the data writer below passes on.
  auto diskFailed = [&] {
    return writeFailed(u, archive_errno(disk),
                       std::string("unpack: ") + archive_error_string(disk));
  };
  const int r = forEachEntry(archiveFD, u, [&](struct archive* a, struct archive_entry* entry) {
    const char* path = archive_entry_pathname(entry);
    const auto type = archive_entry_filetype(entry);
    if (!path || (type != AE_IFREG && type != AE_IFDIR)) return Visit::next;  // files, folders
    // Checked on the name as the archive gives it, before the folder is put in front of it.
    if (!relativeInside(path)) {
      u.fail(kQuorvelFetchUnsafeEntry, std::string("refused archive entry: ") + path);
      return Visit::fail;
    }
    archive_entry_set_pathname(entry, (root + "/" + path).c_str());
    // The archive's own permission bits are replaced, so unpacked files are not executable; a
    // caller that needs to run one must set that itself. The process's umask still applies.
    archive_entry_set_perm(entry, type == AE_IFDIR ? 0755 : 0644);
    if (archive_write_header(disk, entry) != ARCHIVE_OK) {
      diskFailed();
      return Visit::fail;
    }
    // The limit covers all entries together: with 100 bytes allowed, two files of 60 fail on the
    // second, at 120.
    if (!copyEntryData(a, u, "the archive unpacks to more than ", [&](const char* p, size_t n) {
          return archive_write_data(disk, p, n) >= 0 || diskFailed();
        })) {
      return Visit::fail;
    }
    // Closes the entry's file, so an error that shows only then still counts as a failure.
    if (archive_write_finish_entry(disk) != ARCHIVE_OK) {
      diskFailed();
      return Visit::fail;
    }
    return Visit::next;
  });
  archive_write_free(disk);
  if (r < 0) {
    setErr(err, errLen, u.why);
    return u.result;
  }
  return 0;
}

// Reads from the descriptor's current position to its end, so a caller that has just written the
// file must go back to its start first. `sha256Out` needs 65 bytes and is left untouched on
// failure.
int sha256(int fd, char* sha256Out, char* err, size_t errLen) {
  EVP_MD_CTX* md = EVP_MD_CTX_new();
  if (!md) {
    setErr(err, errLen, "out of memory");
    return -1;
  }
  EVP_DigestInit_ex(md, EVP_sha256(), nullptr);
  char buf[1 << 16];
  int result = 0;
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n == 0) break;
    if (n < 0) {
      if (errno == EINTR) continue;
      setErr(err, errLen, "read: " + quorvel::systemErrorText(errno));
      result = -1;
      break;
    }
    EVP_DigestUpdate(md, buf, static_cast<size_t>(n));
  }
  if (result == 0) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned n = 0;
    EVP_DigestFinal_ex(md, digest, &n);
    toHex(digest, n, sha256Out);
  }
  EVP_MD_CTX_free(md);
  return result;
}

// Filled by position: the order must match the fields of QuorvelFetchAPI.
const QuorvelFetchAPI api{quorvel::kFetchABIVersion, fetch, extract, extractAll, sha256};

}  // namespace

// C linkage keeps the name as kFetchEntryPoint spells it, and the visibility attribute exports it
// even when the module is built with hidden symbols. The table is static, so the pointer stays
// valid as long as the module is loaded.
extern "C" __attribute__((visibility("default"))) const QuorvelFetchAPI* quorvel_fetch_api(void) {
  return &api;
}
