// GET "/api/probe": the title and extractor of a page, read from yt-dlp without
// downloading anything; beside it, what that probe found out more, and the entries of a
// playlist.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "media/format_list.h"
#include "media/playlist_items.h"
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
};

// What the first metadata document of a probe tells beyond the title and extractor.
struct probeDetails {
  std::optional<double> Duration;  // seconds
  std::string Thumbnail;           // an address; "" when none
  bool Playlist = false;           // the document is an entry of a playlist
  std::optional<std::int64_t> PlaylistCount;
  std::vector<mediaFormat> Formats;  // in yt-dlp's order, the worst first
};

// What the playlist run tells: the playlist's title, its number of items and its
// entries (the first kMaxProbeEntries); 0 and none for a single video.
struct playlistInfo {
  std::string Title;
  std::int64_t Count = 0;
  std::vector<playlistEntry> Entries;
};

// The value to keep: `current` when it holds a non-space character, else the trimmed
// candidate unless that is empty or "NA".
std::string chooseProbeValue(std::string_view candidate, const std::string& current);

// Reads yt-dlp's output: "probe:…" print lines and JSON documents, the first usable
// value of each field winning. False with `err` "empty probe response" when neither a
// title nor an extractor could be read. `details`, when given, is filled from the first
// JSON object.
bool parseProbeInfo(std::string_view output, ytInfo& out, std::string& err,
                    probeDetails* details = nullptr);

// Whether one line of the probe's output is a metadata document of a playlist's entry:
// once the first has come, the probe knows what it needs and the other entries are not
// waited for.
bool isPlaylistEntryDocument(std::string_view line);

// Reads the playlist run's document. A document that is not a playlist is a single video.
// False with `err` when no document could be read.
bool parsePlaylistInfo(std::string_view output, playlistInfo& out, std::string& err);

// Runs yt-dlp for a probe; killed when `stop` is requested. False with `err` holding
// the failure text. On a playlist the run ends once the first entry's document has come.
bool probeURL(std::stop_token stop, const std::string& pageURL, const std::string& cookieProfile,
              const std::string& userAgent, bool youTube, ytInfo& out, std::string& err,
              probeDetails* details = nullptr);

void handleProbe(JobRegistry& srv, net::Request& req, net::Response& res);
// GET "/api/probe/details": {"playlist", "playlist_count", "duration", "thumbnail",
// "formats"} (each but "playlist" left out while unknown or empty) from the probe
// just made for the same address and choices; a probe of its own when there was none.
// Each format: {"id", "container", "vcodec", "height", "fps", "acodec", "abr", "size",
// "size_approx", "compat"}, null where unknown or absent (a codec for a stream the
// format lacks), compat "everywhere", "modern" or null. Beside the formats, with a
// storage limit set, "storage_free": the bytes the downloads may still take.
// When that probe failed: 400 with the probe's "error" and beside it "failure", the cause
// with its action (causeJSON).
void handleProbeDetails(JobRegistry& srv, net::Request& req, net::Response& res);
// GET "/api/playlist": {"title", "playlist_count", "entries": [{"index", "title"}]} from
// yt-dlp's listing of the playlist; 0 and no entries for a single video.
void handlePlaylist(JobRegistry& srv, net::Request& req, net::Response& res);

}  // namespace api
}  // namespace quorvel
