// Environment settings and log capture for the configuration tests.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/config.h"
#include "base/log.h"
#include "scoped_env.h"

namespace quorvel {
namespace {

using ::testutil::ScopedEnv;

using std::chrono::hours;
using std::chrono::minutes;
using std::chrono::seconds;
using Env = std::optional<std::string>;  // std::nullopt: the variable is unset

constexpr std::int64_t kMiB = 1 << 20;

// The texts of the log lines written by `fn`, each checked for the time stamp prefix.
template <class Fn>
inline std::vector<std::string> logTexts(Fn&& fn) {
  ::testing::internal::CaptureStderr();
  fn();
  std::istringstream in(::testing::internal::GetCapturedStderr());
  static const std::regex stamp(R"(^\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} )");
  std::vector<std::string> texts;
  for (std::string line; std::getline(in, line);) {
    std::smatch m;
    if (!std::regex_search(line, m, stamp)) {
      ADD_FAILURE() << "log line without time stamp: " << line;
      texts.push_back(line);
    } else {
      texts.push_back(m.suffix());
    }
  }
  return texts;
}

inline std::vector<std::string> noWarning() { return {}; }
inline std::vector<std::string> warning(std::string text) { return {std::move(text)}; }

inline std::string show(const Env& v) { return v ? quoteQ(*v) : "unset"; }

// Sets the listed variables and unsets the rest of `all` for the life of the object.
class EnvSet {
 public:
  template <std::size_t N>
  EnvSet(const char* const (&all)[N], const std::vector<std::pair<const char*, std::string>>& set) {
    for (const char* name : all) {
      Env value;
      for (const auto& [n, v] : set) {
        if (std::string_view(n) == name) value = v;
      }
      scoped_.emplace_back(std::make_unique<ScopedEnv>(name, value));
    }
  }

 private:
  std::vector<std::unique_ptr<ScopedEnv>> scoped_;
};

inline std::string describe(const std::vector<std::pair<const char*, std::string>>& set) {
  std::string s;
  for (const auto& [n, v] : set) s += std::string(n) + "=" + quoteQ(v) + " ";
  return s.empty() ? "nothing set" : s;
}

}  // namespace
}  // namespace quorvel
