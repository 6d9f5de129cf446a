// GET "/api/probe": the title and extractor of a page, read from yt-dlp without
// downloading anything.
#pragma once

#include <cstddef>
#include <cstdint>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "jobs/playlist_items.h"
#include "net/http.h"

namespace quorvel {
class JobRegistry;

namespace api {

// One entry of a playlist as a probe lists it.
struct playlistEntry {
  std::int64_t Index = 0;  // its number in the playlist, from 1, as "--playlist-items" counts
  std::string Title;       // as yt-dlp gives it; "" when it gives none
};

// The most entries of a playlist that a probe lists: as many as one download may ask for.
inline constexpr std::size_t kMaxProbeEntries = kMaxPlaylistItems;

struct ytInfo {
  std::string Title;
  std::string AltTitle;
  std::string FullTitle;
  std::string ExtractorKey;
  std::string Extractor;
  // Set when the address is a playlist: then the title and extractor are the playlist's.
  bool Playlist = false;
  std::int64_t PlaylistCount = 0;      // items in the playlist
  std::vector<playlistEntry> Entries;  // the first kMaxProbeEntries, in playlist order
};

// The value to keep: `current` when it holds a non-space character, else the trimmed
// candidate unless that is empty or "NA".
std::string chooseProbeValue(std::string_view candidate, const std::string& current);

// Reads yt-dlp's output: "probe:…" print lines and JSON documents, the first usable
// value of each field winning. False with `err` "empty probe response" when neither a
// title nor an extractor could be read. The first document of type "playlist" makes the
// result a playlist: its own title and extractor come before every value read so far
// (the print lines then belong to its entries), and its entries are listed.
bool parseProbeInfo(std::string_view output, ytInfo& out, std::string& err);

// Runs yt-dlp for a probe; killed when `stop` is requested. False with `err` holding
// the failure text.
bool probeURL(std::stop_token stop, const std::string& pageURL, const std::string& cookieProfile,
              const std::string& userAgent, bool youTube, ytInfo& out, std::string& err);

void handleProbe(JobRegistry& srv, net::Request& req, net::Response& res);

}  // namespace api
}  // namespace quorvel
