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
#include <vector>

#include "registry/registry.h"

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

// One file in the folder yt-dlp writes to.
struct writtenFile {
  std::string Name;
  std::int64_t Size = 0;
};

// The files of `dir`, without folders; empty when it cannot be read.
std::vector<writtenFile> filesWritten(const std::string& dir);

// Turns the progress lines of one yt-dlp run into the job's transfer figures. The bytes
// so far are the sizes of the files yt-dlp writes in the job's folder; the total is
// worked out from them and the percentage (an estimate until the stream is complete).
// yt-dlp names the streams it fetches separately for merging "<name>.f<format>.<ext>":
// then the overall percentage gives each stream an equal share (two at least), counts
// the streams before the current one as complete, and never falls; the total is known
// only on the last stream.
class downloadProgress {
 public:
  using folderReader = std::function<std::vector<writtenFile>()>;
  downloadProgress() = default;
  explicit downloadProgress(folderReader files) : files_(std::move(files)) {}

  transferFigures read(const progressLine& line);

 private:
  folderReader files_;
  std::vector<std::string> streams_;  // the separate streams, in the order they came
  std::optional<double> shown_;       // the highest overall percentage shown
};

}  // namespace quorvel
