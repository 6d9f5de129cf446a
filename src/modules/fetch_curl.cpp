// The download module: HTTPS transfers with libcurl, SHA-256 with libcrypto, archive
// members with libarchive. Built as a shared module that the application stores
// inside itself and loads on the first tool update (see jobs/fetch_module.h).
#include <archive.h>
#include <archive_entry.h>
#include <curl/curl.h>
#include <openssl/evp.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>

#include "base/c_locale.h"
#include "modules/fetch_module.h"

namespace {

void setErr(char* err, size_t errLen, const std::string& text) {
  if (!err || errLen == 0) return;
  std::snprintf(err, errLen, "%s", text.c_str());
}

void toHex(const unsigned char* d, unsigned n, char* out) {
  static const char* digits = "0123456789abcdef";
  for (unsigned i = 0; i < n; ++i) {
    out[2 * i] = digits[d[i] >> 4];
    out[2 * i + 1] = digits[d[i] & 15];
  }
  out[2 * n] = '\0';
}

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

bool isLoopbackHost(std::string host) {
  for (char& c : host) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (host == "localhost" || host == "[::1]" || host == "::1") return true;
  if (host.rfind("127.", 0) != 0) return false;
  return host.find_first_not_of("0123456789.") == std::string::npos;
}

// Whether an address may be fetched: https anywhere, or http on a loopback host when
// the caller allows it. Any other scheme, and addresses that do not parse, are refused.
bool addressAllowed(const char* url, bool allowLoopbackHTTP, std::string& why) {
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
  curl_free(scheme);
  curl_free(host);
  curl_url_cleanup(u);
  return ok;
}

struct Transfer {
  CURL* handle = nullptr;
  int fd = -1;
  long long received = 0;
  long long maxBytes = 0;
  EVP_MD_CTX* md = nullptr;
  bool tooBig = false;
  int writeErrno = 0;
  long badStatus = 0;
  QuorvelFetchProgressFn progress = nullptr;
  void* ctx = nullptr;
  bool aborted = false;
};

size_t onBody(char* p, size_t size, size_t count, void* userdata) {
  auto* t = static_cast<Transfer*>(userdata);
  const size_t len = size * count;
  long code = 0;
  curl_easy_getinfo(t->handle, CURLINFO_RESPONSE_CODE, &code);
  if (code >= 300 && code < 400) return len;  // a redirect's own body is dropped
  if (code != 200) {
    t->badStatus = code;
    return 0;
  }
  if (t->received + static_cast<long long>(len) > t->maxBytes) {
    t->tooBig = true;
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

int onProgress(void* userdata, curl_off_t dltotal, curl_off_t dlnow, curl_off_t, curl_off_t) {
  auto* t = static_cast<Transfer*>(userdata);
  if (t->progress &&
      t->progress(t->ctx, static_cast<long long>(dlnow), static_cast<long long>(dltotal)) != 0) {
    t->aborted = true;
    return 1;
  }
  return 0;
}

std::once_flag curlInit;

int fetch(const char* url, int fd, const QuorvelFetchLimits* limits,
          QuorvelFetchProgressFn progress, void* ctx, char* sha256Out, char* err, size_t errLen) {
  std::call_once(curlInit, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
  const bool loopbackOK = limits->allowLoopbackHTTP != 0;
  std::string why;
  if (!addressAllowed(url, loopbackOK, why)) {
    setErr(err, errLen, why);
    return -1;
  }
  CURL* h = curl_easy_init();
  EVP_MD_CTX* md = EVP_MD_CTX_new();
  if (!h || !md) {
    if (h) curl_easy_cleanup(h);
    if (md) EVP_MD_CTX_free(md);
    setErr(err, errLen, "out of memory");
    return -1;
  }
  EVP_DigestInit_ex(md, EVP_sha256(), nullptr);
  Transfer t;
  t.handle = h;
  t.fd = fd;
  t.maxBytes = limits->maxBytes;
  t.md = md;
  t.progress = progress;
  t.ctx = ctx;

  char curlErr[CURL_ERROR_SIZE] = {0};
  const auto deadline =
      std::chrono::steady_clock::now() + std::chrono::seconds(limits->totalSeconds);
  std::string current = url;
  int result = -1;
  for (int hop = 0;; ++hop) {
    const long left = static_cast<long>(std::chrono::duration_cast<std::chrono::seconds>(
                                            deadline - std::chrono::steady_clock::now())
                                            .count());
    if (left <= 0) {
      setErr(err, errLen, "the download took too long");
      break;
    }
    curl_easy_reset(h);
    curl_easy_setopt(h, CURLOPT_URL, current.c_str());
    curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, loopbackOK ? "http,https" : "https");
    curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L);  // every hop is checked here
    curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(h, CURLOPT_USERAGENT, "Quorvel");
    curl_easy_setopt(h, CURLOPT_ERRORBUFFER, curlErr);
    curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT, limits->stallSeconds);
    curl_easy_setopt(h, CURLOPT_LOW_SPEED_LIMIT, 1L);
    curl_easy_setopt(h, CURLOPT_LOW_SPEED_TIME, limits->stallSeconds);
    curl_easy_setopt(h, CURLOPT_TIMEOUT, left);
    curl_easy_setopt(h, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(limits->maxBytes));
    curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, onBody);
    curl_easy_setopt(h, CURLOPT_WRITEDATA, &t);
    curl_easy_setopt(h, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(h, CURLOPT_XFERINFOFUNCTION, onProgress);
    curl_easy_setopt(h, CURLOPT_XFERINFODATA, &t);
    curlErr[0] = '\0';
    const CURLcode rc = curl_easy_perform(h);
    long code = 0;
    curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &code);
    if (t.tooBig || rc == CURLE_FILESIZE_EXCEEDED) {
      setErr(err, errLen, "the file is larger than " + std::to_string(limits->maxBytes) + " bytes");
      break;
    }
    if (t.writeErrno != 0) {
      setErr(err, errLen, "write: " + quorvel::systemErrorText(t.writeErrno));
      break;
    }
    if (t.aborted) {
      setErr(err, errLen, "the download was stopped");
      break;
    }
    if (t.badStatus != 0 || (rc == CURLE_OK && (code < 300 || code >= 400) && code != 200)) {
      setErr(err, errLen,
             "HTTP " + std::to_string(t.badStatus ? t.badStatus : code) + " from " + current);
      break;
    }
    if (rc != CURLE_OK) {
      std::string text = curlErr[0] ? curlErr : curl_easy_strerror(rc);
      if (rc == CURLE_OPERATION_TIMEDOUT) text = "no data for too long (" + text + ")";
      setErr(err, errLen, text);
      break;
    }
    if (code >= 300 && code < 400) {
      char* next = nullptr;
      curl_easy_getinfo(h, CURLINFO_REDIRECT_URL, &next);
      if (!next) {
        setErr(err, errLen, "HTTP " + std::to_string(code) + " without a new address");
        break;
      }
      if (hop >= 10) {
        setErr(err, errLen, "too many redirects");
        break;
      }
      if (!addressAllowed(next, loopbackOK, why)) {
        setErr(err, errLen, why);
        break;
      }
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

// Copies the current entry's data to `write`, counting it into `total` against
// `maxBytes`. False with `why` set when reading, the limit or `write` fails.
template <class Write>
bool copyEntryData(struct archive* a, long long& total, long long maxBytes, const char* tooBig,
                   Write&& write, std::string& why) {
  char buf[1 << 16];
  for (;;) {
    const la_ssize_t n = archive_read_data(a, buf, sizeof buf);
    if (n == 0) return true;
    if (n < 0) {
      why = std::string("read archive: ") + archive_error_string(a);
      return false;
    }
    total += n;
    if (total > maxBytes) {
      why = tooBig + std::to_string(maxBytes) + " bytes";
      return false;
    }
    if (!write(buf, static_cast<size_t>(n))) return false;
  }
}

enum class Visit { next, stop, fail };

// Reads the archive in `archiveFD` (zip, tar and the usual compressions) and hands each
// entry to `visit` until it answers other than Visit::next. 0 at the archive's end, 1
// when `visit` stopped, -1 when reading failed or `visit` did (`why` says why).
template <class Fn>
int forEachEntry(int archiveFD, std::string& why, Fn&& visit) {
  struct archive* a = archive_read_new();
  if (!a) {
    why = "out of memory";
    return -1;
  }
  archive_read_support_filter_all(a);
  archive_read_support_format_all(a);
  int result = 0;
  if (archive_read_open_fd(a, archiveFD, 1 << 16) != ARCHIVE_OK) {
    why = std::string("read archive: ") + archive_error_string(a);
    result = -1;
  }
  struct archive_entry* entry = nullptr;
  while (result == 0) {
    const int r = archive_read_next_header(a, &entry);
    if (r == ARCHIVE_EOF) break;
    if (r != ARCHIVE_OK && r != ARCHIVE_WARN) {
      why = std::string("read archive: ") + archive_error_string(a);
      result = -1;
      break;
    }
    const Visit v = visit(a, entry);
    if (v == Visit::stop) result = 1;
    if (v == Visit::fail) result = -1;
  }
  archive_read_free(a);
  return result;
}

int extract(int archiveFD, const char* member, int outFD, long long maxBytes, char* err,
            size_t errLen) {
  std::string why;
  const int r = forEachEntry(archiveFD, why, [&](struct archive* a, struct archive_entry* entry) {
    const char* path = archive_entry_pathname(entry);
    if (!path || archive_entry_filetype(entry) != AE_IFREG) return Visit::next;
    const char* base = std::strrchr(path, '/');
    base = base ? base + 1 : path;
    if (std::strcmp(base, member) != 0) return Visit::next;
    long long total = 0;
    const bool copied = copyEntryData(
        a, total, maxBytes, "the archive member is larger than ",
        [&](const char* p, size_t n) {
          if (writeAll(outFD, p, n)) return true;
          why = "write: " + quorvel::systemErrorText(errno);
          return false;
        },
        why);
    return copied ? Visit::stop : Visit::fail;
  });
  if (r < 0) setErr(err, errLen, why);
  // Found and copied: 0; no such member: 1.
  return r == 1 ? 0 : r == 0 ? 1 : -1;
}

// Whether an archive entry's name stays below the folder it is unpacked into.
bool relativeInside(const char* path) {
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

int extractAll(int archiveFD, const char* destDir, long long maxBytes, char* err, size_t errLen) {
  struct archive* disk = archive_write_disk_new();
  if (!disk) {
    setErr(err, errLen, "out of memory");
    return -1;
  }
  // Entries are placed below `destDir` by name; the names themselves must be relative
  // and free of "..", checked here and again by the writer.
  archive_write_disk_set_options(disk,
                                 ARCHIVE_EXTRACT_SECURE_NODOTDOT | ARCHIVE_EXTRACT_SECURE_SYMLINKS);
  long long total = 0;
  const std::string root = destDir;
  std::string why;
  const int r = forEachEntry(archiveFD, why, [&](struct archive* a, struct archive_entry* entry) {
    const char* path = archive_entry_pathname(entry);
    const auto type = archive_entry_filetype(entry);
    if (!path || (type != AE_IFREG && type != AE_IFDIR)) return Visit::next;  // files, folders
    if (!relativeInside(path)) {
      why = std::string("refused archive entry: ") + path;
      return Visit::fail;
    }
    archive_entry_set_pathname(entry, (root + "/" + path).c_str());
    archive_entry_set_perm(entry, type == AE_IFDIR ? 0755 : 0644);
    if (archive_write_header(disk, entry) != ARCHIVE_OK) {
      why = std::string("unpack: ") + archive_error_string(disk);
      return Visit::fail;
    }
    if (!copyEntryData(
            a, total, maxBytes, "the archive unpacks to more than ",
            [&](const char* p, size_t n) {
              if (archive_write_data(disk, p, n) >= 0) return true;
              why = std::string("unpack: ") + archive_error_string(disk);
              return false;
            },
            why)) {
      return Visit::fail;
    }
    if (archive_write_finish_entry(disk) != ARCHIVE_OK) {
      why = std::string("unpack: ") + archive_error_string(disk);
      return Visit::fail;
    }
    return Visit::next;
  });
  archive_write_free(disk);
  if (r < 0) {
    setErr(err, errLen, why);
    return -1;
  }
  return 0;
}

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

const QuorvelFetchAPI api{quorvel::kFetchABIVersion, fetch, extract, extractAll, sha256};

}  // namespace

extern "C" __attribute__((visibility("default"))) const QuorvelFetchAPI* quorvel_fetch_api(void) {
  return &api;
}
