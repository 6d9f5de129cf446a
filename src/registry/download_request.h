// What the user asked a download job to do: the body of POST "/api/download", after
// normalisation, and the private copy that the job's pipeline works from.
#pragma once

#include <cstddef>
#include <string>

namespace quorvel {

// The longest page address (trimmed, in bytes) that a download or a probe accepts: a
// longer one could not even be handed to yt-dlp as an argument.
inline constexpr std::size_t kMaxURLBytes = 8192;

struct downloadRequest {
  std::string URL;
  std::string Filename;
  std::string Mode;
  std::string Compression;
  std::string MP3Bitrate;
  std::string CookieProfile;
  std::string UserAgentProfile;
  std::string UserAgent;
  bool NormalizeAudio = false;
  // Download choices (jobs/download_choices.h); these defaults add nothing to the
  // command lines.
  int MaxHeight = 0;                 // the tallest video wanted; 0: no cap
  std::string SectionStart;          // seconds in normal form ("2", "90.5"); empty: from the start
  std::string SectionEnd;            // the same; empty: to the end
  std::string Subtitles = "none";    // "none", "embed" or "file"
  std::string SubtitleLangs = "en";  // comma-separated language codes
  bool EmbedMetadata = false;        // tags and cover written into the output
  // Playlist items ("1-5,8"; parsePlaylistItems reads them); empty: the address as it is,
  // one job. The request of one job of a playlist names its one item ("3").
  std::string PlaylistItems;
  // A format the probe of the address listed ("137+140", "18"); empty: the mode's own
  // choice.
  std::string FormatID;
  // Mode "audio": "mp3", "original", "m4a", "opus" or "flac"; empty is "mp3".
  std::string AudioFormat;
};

}  // namespace quorvel
