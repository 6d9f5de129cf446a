// GET "/api/probe": the title and extractor of a page, read from yt-dlp without
// downloading anything.
#pragma once

#include <stop_token>
#include <string>
#include <string_view>

#include "net/http.h"

namespace quorvel {
class JobRegistry;

namespace api {

struct ytInfo {
  std::string Title;
  std::string AltTitle;
  std::string FullTitle;
  std::string ExtractorKey;
  std::string Extractor;
};

// The value to keep: `current` when it holds a non-space character, else the trimmed
// candidate unless that is empty or "NA".
std::string chooseProbeValue(std::string_view candidate, const std::string& current);

// Reads yt-dlp's output: "probe:…" print lines and JSON documents, the first usable
// value of each field winning. False with `err` "empty probe response" when neither a
// title nor an extractor could be read.
bool parseProbeInfo(std::string_view output, ytInfo& out, std::string& err);

// Runs yt-dlp for a probe; killed when `stop` is requested. False with `err` holding
// the failure text.
bool probeURL(std::stop_token stop, const std::string& pageURL, const std::string& cookieProfile,
              const std::string& userAgent, bool youTube, ytInfo& out, std::string& err);

void handleProbe(JobRegistry& srv, net::Request& req, net::Response& res);

}  // namespace api
}  // namespace quorvel
