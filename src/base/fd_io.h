// Whole reads and writes on a file descriptor, and the replacement of a small file in
// one step.
#pragma once

#include <sys/types.h>

#include <functional>
#include <string>
#include <string_view>

namespace quorvel {

// Writes all of `data` to `fd`, again after an interrupted or partial write; false with
// errno set on failure.
bool writeAll(int fd, std::string_view data);

// Hands each piece that `fd` gives to `onData`, in order, until its end (or its first
// error).
void readEach(int fd, const std::function<void(std::string_view data)>& onData);

// Everything `fd` gives until its end (or its first error).
std::string readAll(int fd);

// Writes `data` to `path` through a temporary file beside it (created private, given
// `mode` before it takes the name, synced), then renames it over `path`: readers see the
// old file or the new one, never a part. "" on success, else the error text ("create
// TEMPLATE: ...", "write PATH: ...", "rename PATH: ..."); no temporary file is left
// behind, and errno holds the cause.
std::string writeFileAtomic(const std::string& path, std::string_view data, mode_t mode = 0644);

}  // namespace quorvel
