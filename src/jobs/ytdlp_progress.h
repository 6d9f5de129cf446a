// yt-dlp's progress lines read as numbers, and the job's figures made from them: the
// percentage, the bytes, the speed and the time left. A download that yt-dlp fetches
// as separate streams (video, then audio) counts as one piece of work whose
// percentage never falls.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "jobs/registry.h"

namespace quorvel {

// The largest count taken from yt-dlp (2^53, exact in a double and in the page's
// numbers); a larger one is as good as unknown.
inline constexpr std::int64_t kMaxProgressCount = std::int64_t{1} << 53;

// What one progress line carries. With the download template the line is
// "download:" percent "|" eta "|" speed "|" downloaded "|" total "|" estimate "|"
// format id; yt-dlp prints "NA" for a field it does not know.
struct progressLine {
  std::optional<double> Percent;  // as parseProgress reads the whole line
  transferFigures Figures;        // TotalBytes: the total, else the estimate
  std::string FormatID;           // the format being fetched; empty when not told
};

// Reads a progress line. A field that is missing, "NA", negative, not a finite number
// or above kMaxProgressCount is unknown; fractions are rounded to whole units.
progressLine parseProgressLine(std::string_view line);

// A whole count from one field of a progress line, as parseProgressLine takes it.
std::optional<std::int64_t> parseProgressCount(std::string_view field);

// The line that yt-dlp prints before it downloads: "streams:" and, separated by
// spaces, the format id and the size (exact, else approximate) of the first and of
// the second requested format. yt-dlp never leaves a space in a format id.
inline constexpr std::string_view kStreamsPrefix = "streams:";

// One stream of a download made of separate streams.
struct downloadStream {
  std::string FormatID;
  std::optional<std::int64_t> Size;
};

// The streams that a streams line names, in download order; empty when the download
// is a single stream (a format id is "NA", or both are the same).
std::vector<downloadStream> parseStreamsLine(std::string_view line);

// What the job shows after one progress line.
struct progressReading {
  std::optional<double> Progress;
  transferFigures Figures;
};

// Turns the progress lines of one yt-dlp run into the job's figures. A single stream
// shows yt-dlp's own figures. For separate streams the percentage runs once over the
// whole download: each stream has a share of it, by size when every size is known,
// else equal, the streams before the current one count as complete, and the
// percentage never falls; the bytes and the time left cover every stream when the
// sizes allow it, and are unknown otherwise.
class downloadProgress {
 public:
  // The streams of the download, from the streams line (fewer than two: one stream).
  void setStreams(std::vector<downloadStream> streams);
  progressReading read(const progressLine& line);

 private:
  struct streamState {
    downloadStream Stream;
    double Share = 0;  // of the whole, 0..1
    std::optional<std::int64_t> Downloaded, Total;
  };
  std::vector<streamState> streams_;
  std::optional<double> shown_;  // the highest percentage shown for separate streams
};

}  // namespace quorvel
