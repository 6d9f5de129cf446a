// The seam between the application and its download module. libcurl, libcrypto and
// libarchive bring some forty shared libraries; linked into the executable they would
// be loaded at every start for a feature used once a day. The module that carries
// them is stored inside the executable and loaded only by the download helper, a
// short-lived process of its own for each operation (tools/fetch_helper.h), since some
// of those libraries can never be unloaded; only C types cross this seam.
#pragma once

#include <cstddef>

extern "C" {

struct QuorvelFetchLimits {
  long long maxBytes;     // every byte received, redirects' bodies included; more ends it
  long stallSeconds;      // nothing received for this long, across redirects, ends it
  long totalSeconds;      // the whole transfer, redirects included
  int allowLoopbackHTTP;  // plain http:// is taken for 127.0.0.0/8, localhost and [::1]
};

// Why an operation failed, as its result (0 is success). The text in `err` says more.
enum QuorvelFetchResult {
  kQuorvelFetchFailed = -1,       // any other cause
  kQuorvelFetchUnsafeEntry = -2,  // an archive entry would land outside its folder
  kQuorvelFetchTooLarge = -3,     // more than the byte limit
  kQuorvelFetchNoSpace = -4,      // the disk (or the user's quota) is full
  kQuorvelFetchStopped = -5,      // the caller asked to stop
  kQuorvelFetchTimedOut = -6,     // the stall or total time limit
};

// Called as data arrives; a non-zero answer ends the transfer.
typedef int (*QuorvelFetchProgressFn)(void* ctx, long long received, long long total);
// Asked now and then during long work; a non-zero answer ends it.
typedef int (*QuorvelStopFn)(void* ctx);

struct QuorvelFetchAPI {
  int abiVersion;  // kFetchABIVersion
  // Downloads `url` into `fd`, following up to ten redirects, each checked against the
  // same rules as the first address (https, or loopback http when allowed). Writes the
  // body's SHA-256 as 64 lower-case hex digits and a NUL into `sha256Out` (65 bytes).
  // 0 on success; otherwise a QuorvelFetchResult and a short English text in `err`.
  int (*fetch)(const char* url, int fd, const QuorvelFetchLimits* limits,
               QuorvelFetchProgressFn progress, void* ctx, char* sha256Out, char* err,
               size_t errLen);
  // Copies the regular file whose base name is `member` out of the archive read from
  // `archiveFD` (zip, tar and the usual compressions) into `outFD`, at most `maxBytes`.
  // 0 on success; 1 when the archive holds no such file; otherwise a QuorvelFetchResult
  // with `err` set. `stop` (may be null) is asked between blocks.
  int (*extract)(int archiveFD, const char* member, int outFD, long long maxBytes,
                 QuorvelStopFn stop, void* ctx, char* err, size_t errLen);
  // Unpacks every entry of the archive in `archiveFD` below the existing folder
  // `destDir`. Entries that would land outside it (absolute paths, "..", links) are
  // refused; at most `maxBytes` are written in all. 0 on success; otherwise a
  // QuorvelFetchResult with `err` set. `stop` (may be null) is asked between blocks.
  int (*extractAll)(int archiveFD, const char* destDir, long long maxBytes, QuorvelStopFn stop,
                    void* ctx, char* err, size_t errLen);
  // The SHA-256 of everything readable from `fd`, as `fetch` writes it. 0 on success.
  int (*sha256)(int fd, char* sha256Out, char* err, size_t errLen);
};

typedef const QuorvelFetchAPI* (*QuorvelFetchEntryFn)(void);
}

namespace quorvel {
inline constexpr int kFetchABIVersion = 2;
inline constexpr const char* kFetchEntryPoint = "quorvel_fetch_api";
inline constexpr const char* kFetchModuleFile = "modules/quorvel-fetch.so";
// The proxy of a transfer, set by the helper in its own environment for the module.
inline constexpr const char* kFetchProxyVariable = "QUORVEL_FETCH_PROXY";
}  // namespace quorvel
