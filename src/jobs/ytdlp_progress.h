// yt-dlp's progress lines read as numbers, and the job's figures made from them: the
// percentage, the bytes, the speed and the time left. A download that yt-dlp fetches
// as separate streams (video, then audio) counts as one piece of work whose overall
// percentage never falls.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "jobs/registry.h"

namespace quorvel {

// The largest count taken from yt-dlp (2^53, exact in a double and in the page's
// numbers); a larger one is as good as unknown.
inline constexpr std::int64_t kMaxProgressCount = std::int64_t{1} << 53;

// What one progress line carries: "download:" percent "|" eta "|" speed, yt-dlp
// printing "NA" for a field it does not know.
struct progressLine {
  std::optional<double> Percent;  // as parseProgress reads the whole line
  std::optional<std::int64_t> ETA;
  std::optional<std::int64_t> Speed;
};

// Reads a progress line. A field that is missing, "NA", negative, not a finite number
// or above kMaxProgressCount is unknown; fractions are rounded to whole units.
progressLine parseProgressLine(std::string_view line);

// A whole count from one field of a progress line, as parseProgressLine takes it.
std::optional<std::int64_t> parseProgressCount(std::string_view field);

// The number of formats that "[info] <id>: Downloading N format(s): 137+140" names
// after the colon (2 here); 0 for any other line.
std::size_t parseFormatCount(std::string_view line);

// The file that "[download] Destination: <path>" names; "" for any other line and for
// the files written beside the media (subtitles, thumbnails, descriptions).
std::string_view parseDestination(std::string_view line);

// The size of the file yt-dlp is writing to `path`: "<path>.part" while it is under
// way, else the file itself; empty when neither is there.
std::optional<std::int64_t> partialFileSize(const std::string& path);

// Turns the progress lines of one yt-dlp run into the job's transfer figures. The bytes
// so far are read from the files yt-dlp writes; the total is worked out from them and
// the percentage (an estimate until the stream is complete). For separate streams the
// overall percentage gives each stream an equal share, counts the streams before the
// current one as complete, and never falls; the total is known only on the last.
class downloadProgress {
 public:
  using sizeReader = std::function<std::optional<std::int64_t>(const std::string& path)>;
  explicit downloadProgress(sizeReader size = partialFileSize) : size_(std::move(size)) {}

  // How many formats the download fetches (fewer than two: one stream).
  void setFormatCount(std::size_t n);
  // yt-dlp starts writing a file: the next stream when one was written before.
  void startFile(std::string path);
  transferFigures read(const progressLine& line);

 private:
  sizeReader size_;
  std::size_t streams_ = 1;
  std::size_t current_ = 0;     // the stream being written, from 0
  std::string file_;            // the file of the current stream
  std::int64_t doneBytes_ = 0;  // the sizes of the streams before the current one
  bool doneKnown_ = true;
  std::optional<double> shown_;  // the highest overall percentage shown
};

}  // namespace quorvel
