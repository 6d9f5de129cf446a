// The contract group: the real executable with the stand-in tools of
// tests/fixtures/api-tools, asked only what a client of the documented API asks, and
// every answer, argument list and file compared with the value written out here. The
// expected values are literals: nothing here calls the application's own code.
//
// The stand-in yt-dlp takes its behaviour from the page address,
// http://127.0.0.1:9/<scenario>/<title>; every run of the three stand-ins is recorded
// as one line of shell-quoted arguments (bash's printf %q) in the fake log.
#pragma once

#include <gtest/gtest.h>

#include <cctype>
#include <chrono>
#include <filesystem>
#include <functional>
#include <initializer_list>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "api/harness.h"

namespace contract {

using json = nlohmann::ordered_json;
using Args = std::vector<std::string>;

// ---- texts that answers and command lines carry ----

inline const std::string kChromeWindows =
    "Mozilla/5.0 (Windows NT 10.0; Win64; x64) AppleWebKit/537.36 (KHTML, like Gecko) "
    "Chrome/136.0.0.0 Safari/537.36";
inline const std::string kEdgeWindows =
    "Mozilla/5.0 (Windows NT 10.0; Win64; x64) AppleWebKit/537.36 (KHTML, like Gecko) "
    "Chrome/136.0.0.0 Safari/537.36 Edg/136.0.0.0";
inline const std::string kFirefoxWindows =
    "Mozilla/5.0 (Windows NT 10.0; Win64; x64; rv:138.0) Gecko/20100101 Firefox/138.0";
inline const std::string kSafariMac =
    "Mozilla/5.0 (Macintosh; Intel Mac OS X 10_15_7) AppleWebKit/605.1.15 (KHTML, like Gecko) "
    "Version/18.4 Safari/605.1.15";
inline const std::string kAndroidChrome =
    "Mozilla/5.0 (Linux; Android 14; Pixel 8) AppleWebKit/537.36 (KHTML, like Gecko) "
    "Chrome/136.0.0.0 Mobile Safari/537.36";
inline const std::string kIphoneSafari =
    "Mozilla/5.0 (iPhone; CPU iPhone OS 18_4 like Mac OS X) AppleWebKit/605.1.15 (KHTML, like "
    "Gecko) Version/18.4 Mobile/15E148 Safari/604.1";

inline const std::string kLoudnorm = "loudnorm=I=-16:LRA=11:TP=-1.5";

// ---- reading the stand-ins' log ----

// One logged line (printf %q words, each followed by a space) split back into its words:
// the tool's name, then its arguments.
inline Args unquote(const std::string& line) {
  Args words;
  std::string word;
  bool inWord = false;
  for (std::size_t i = 0; i < line.size(); ++i) {
    const char c = line[i];
    if (c == ' ') {
      if (inWord) words.push_back(word);
      word.clear();
      inWord = false;
      continue;
    }
    inWord = true;
    if (c == '\\' && i + 1 < line.size()) {
      word += line[++i];
    } else if (c == '\'') {  // '' is how %q writes an empty word
      while (++i < line.size() && line[i] != '\'') word += line[i];
    } else if (c == '$' && i + 1 < line.size() && line[i + 1] == '\'') {
      // $'...' with C escapes: only those a control character can need here.
      for (i += 2; i < line.size() && line[i] != '\''; ++i) {
        if (line[i] != '\\' || i + 1 == line.size()) {
          word += line[i];
          continue;
        }
        const char e = line[++i];
        word += e == 'n' ? '\n' : e == 't' ? '\t' : e == 'r' ? '\r' : e;
      }
    } else {
      word += c;
    }
  }
  if (inWord) words.push_back(word);
  return words;
}

// The parts joined into one argument list.
inline Args joined(std::initializer_list<Args> parts) {
  Args all;
  for (const Args& p : parts) all.insert(all.end(), p.begin(), p.end());
  return all;
}

// An argument list as a readable text for failure messages.
inline std::string show(const Args& args) { return json(args).dump(); }

// ---- raw answers ----

// The text of the JSON object in `body` that begins with {"id":"<id>", as the server
// wrote it (so key order and number forms can be compared byte for byte); empty when
// there is none.
inline std::string rawJob(const std::string& body, const std::string& id) {
  const std::size_t start = body.find("{\"id\":\"" + id + "\"");
  if (start == std::string::npos) return "";
  int depth = 0;
  bool inString = false;
  for (std::size_t i = start; i < body.size(); ++i) {
    const char c = body[i];
    if (inString) {
      if (c == '\\') {
        ++i;
      } else if (c == '"') {
        inString = false;
      }
    } else if (c == '"') {
      inString = true;
    } else if (c == '{') {
      ++depth;
    } else if (c == '}' && --depth == 0) {
      return body.substr(start, i - start + 1);
    }
  }
  return "";
}

// Query-string form of a text.
inline std::string enc(const std::string& text) {
  static const char hex[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : text) {
    if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~') {
      out += static_cast<char>(c);
    } else {
      out += {'%', hex[c >> 4], hex[c & 15]};
    }
  }
  return out;
}

// A JSON string literal of `text` (for building expected answers around paths).
inline std::string quoted(const std::string& text) { return json(text).dump(); }

// The body of an error answer.
inline std::string errorBody(const std::string& text) {
  return "{\"error\":" + quoted(text) + "}\n";
}

inline bool eventually(const std::function<bool()>& cond,
                       std::chrono::milliseconds limit = std::chrono::seconds(30)) {
  auto until = std::chrono::steady_clock::now() + limit;
  while (!cond()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return true;
}

inline bool isLocalTime(const std::string& text) {
  static const std::regex re(R"(\d{4}-\d{2}-\d{2} \d{2}:\d{2}:\d{2})");
  return std::regex_match(text, re);
}

// ---- the application with the stand-ins ----

using Env = std::map<std::string, std::string>;

class Stand {
 public:
  explicit Stand(Env env = {}) {
    const std::string fixtures = qtest::fixturesDir();
    std::filesystem::create_directories(stateDir());
    env["PATH"] = fixtures + "/api-tools:" + fixtures + "/bin:/usr/bin:/bin";
    env["QUORVEL_FAKE_LOG"] = scratch_.path + "/fake.log";
    env["QUORVEL_FAKE_STATE"] = stateDir();
    app_ = std::make_unique<qtest::App>(env);
  }
  // Cancels whatever still runs, so that no stand-in outlives the application.
  Stand(const Stand&) = delete;
  ~Stand() {
    if (!app_->started()) return;
    auto doc = json::parse(get("/api/jobs").body, nullptr, false);
    if (!doc.is_object() || !doc["jobs"].is_array()) return;
    for (const auto& j : doc["jobs"]) {
      const std::string status = j["status"];
      if (status != "done" && status != "error" && status != "cancelled") {
        post("/api/jobs/" + j["id"].get<std::string>() + "/cancel", "");
      }
    }
  }

  qtest::App& app() { return *app_; }
  std::string downloadDir() const { return app_->downloadDir(); }
  std::string stateDir() const { return scratch_.path + "/state"; }
  // The working folder of a job.
  std::string workDir(const std::string& id) const { return downloadDir() + "/.tmp/" + id; }
  void mark(const std::string& name) const { qtest::writeFile(stateDir() + "/" + name, ""); }

  qtest::HttpResult get(const std::string& target,
                        const std::map<std::string, std::string>& headers = {}) const {
    return app_->request("GET", target, headers);
  }
  qtest::HttpResult post(const std::string& target, const std::string& body,
                         const std::map<std::string, std::string>& headers = {}) const {
    return app_->request("POST", target, headers, body);
  }

  // Starts a download; the new job's id, or "" with a failure.
  std::string download(const json& body, const std::map<std::string, std::string>& headers = {}) {
    auto r = post("/api/download", body.dump(), headers);
    static const std::regex answer(R"re(\{"job_id":"(\d{10})"\}\n)re");
    std::smatch m;
    if (r.status != 200 || !std::regex_match(r.body, m, answer)) {
      ADD_FAILURE() << body.dump() << " -> " << r.status << " " << r.body;
      return "";
    }
    return m[1];
  }

  // The job as GET /api/jobs lists it, exactly as written; "" when it is not listed.
  std::string jobText(const std::string& id) const { return rawJob(get("/api/jobs").body, id); }
  json job(const std::string& id) const { return json::parse(jobText(id), nullptr, false); }

  // The job's text once `want` holds for it (or as last seen, with a failure).
  std::string waitJob(const std::string& id, const std::function<bool(const json&)>& want,
                      const std::string& what) const {
    std::string text;
    if (!eventually([&] {
          text = jobText(id);
          auto j = json::parse(text, nullptr, false);
          return j.is_object() && want(j);
        })) {
      ADD_FAILURE() << "job " << id << " never became " << what << "; last seen " << text;
    }
    return text;
  }
  std::string waitStatus(const std::string& id, const std::string& status) const {
    return waitJob(
        id, [&](const json& j) { return j["status"] == status; }, status);
  }
  std::string waitFinished(const std::string& id) const {
    return waitJob(
        id,
        [](const json& j) {
          return j["status"] == "done" || j["status"] == "error" || j["status"] == "cancelled";
        },
        "finished");
  }

  // Every logged run of `tool`, as argument lists without the tool's name.
  std::vector<Args> runs(const std::string& tool) const {
    std::vector<Args> found;
    std::istringstream in(qtest::readFile(scratch_.path + "/fake.log"));
    for (std::string line; std::getline(in, line);) {
      Args words = unquote(line);
      if (words.empty() || words[0] != tool) continue;
      words.erase(words.begin());
      found.push_back(std::move(words));
    }
    return found;
  }
  // The runs of `tool` with an argument in the job's working folder.
  std::vector<Args> runsOfJob(const std::string& tool, const std::string& id) const {
    std::vector<Args> found;
    const std::string dir = workDir(id) + "/";
    for (Args& a : runs(tool)) {
      for (const std::string& arg : a) {
        if (arg.starts_with(dir)) {
          found.push_back(a);
          break;
        }
      }
    }
    return found;
  }
  // The runs of `tool` whose last argument is `url`.
  std::vector<Args> runsFor(const std::string& tool, const std::string& url) const {
    std::vector<Args> found;
    for (Args& a : runs(tool)) {
      if (!a.empty() && a.back() == url) found.push_back(a);
    }
    return found;
  }

 private:
  qtest::TempDir scratch_;
  std::unique_ptr<qtest::App> app_;
};

}  // namespace contract
