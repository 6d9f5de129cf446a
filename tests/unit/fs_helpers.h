// Small file-system helpers shared by the storage tests.
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <string>

namespace quorvel::fstest {

namespace fs = std::filesystem;

inline std::string slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Writes the file, creating its folders.
inline void spit(const std::string& path, const std::string& data) {
  fs::create_directories(fs::path(path).parent_path());
  std::ofstream(path, std::ios::binary | std::ios::trunc) << data;
}

// A file of `size` bytes that takes no disk space.
inline void sparse(const std::string& path, std::int64_t size) {
  spit(path, "");
  ASSERT_EQ(::truncate(path.c_str(), size), 0) << path;
}

// Sets the entry's modification (and access) time `age` into the past.
inline void setAge(const std::string& path, std::chrono::seconds age) {
  auto t = std::chrono::system_clock::now() - age;
  struct timespec ts[2];
  ts[0].tv_sec = ts[1].tv_sec = std::chrono::system_clock::to_time_t(t);
  ts[0].tv_nsec = ts[1].tv_nsec = 0;
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), ts, AT_SYMLINK_NOFOLLOW), 0) << path;
}

// The names directly inside `dir` (none when it cannot be read).
inline std::set<std::string> namesIn(const std::string& dir) {
  std::set<std::string> out;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(dir, ec)) out.insert(e.path().filename().string());
  return out;
}

}  // namespace quorvel::fstest
