/*
 * Reads yt-dlp's output lines into numbers and merges the streams of one download into a single
 * set of figures. The parse functions keep no state; downloadProgress holds it. setFormatCount and
 * startFile tell it how many streams there are and which file is being written, and read joins
 * that with a parsed progress line and the file's size on disk. The format count has to be set
 * before the second startFile, which moves on only while a further stream is expected.
 */
#include "jobs/ytdlp_progress.h"

#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <utility>

#include "base/strings.h"
#include "jobs/ytdlp_run.h"

namespace quorvel {

namespace {

// The field `index` of a progress line after "download:", split at "|".
std::string_view progressField(std::string_view rest, std::size_t index) {
  // Running out of bars gives an empty field, not the last one: in "50|NA" index 1 is "NA" and
  // index 2 is empty.
  for (std::size_t i = 0; i < index; ++i) {
    const std::size_t bar = rest.find('|');
    if (bar == std::string_view::npos) return {};
    rest.remove_prefix(bar + 1);
  }
  return rest.substr(0, rest.find('|'));
}

// What yt-dlp writes beside the media: never a stream of the download.
bool isSideFile(std::string_view path) {
  static constexpr std::array<std::string_view, 16> kinds{
      ".vtt", ".srt",  ".ass",   ".ssa", ".ttml", ".srv1", ".srv2", ".srv3",
      ".lrc", ".json", ".json3", ".jpg", ".jpeg", ".png",  ".webp", ".description"};
  const std::string lower = asciiLower(std::string(path));
  return std::ranges::any_of(kinds, [&](std::string_view k) { return lower.ends_with(k); });
}

}  // namespace

std::optional<std::int64_t> parseProgressCount(std::string_view field) {
  const std::optional<double> v = parseFloat64(trimSpace(field));
  // Also false for not-a-number and for infinity.
  if (!v || !(*v >= 0) || !(*v <= static_cast<double>(kMaxProgressCount))) return std::nullopt;
  // The range check above keeps the value within what llround can return; 12.5 becomes 13.
  return std::llround(*v);
}

progressLine parseProgressLine(std::string_view line) {
  progressLine p;
  p.Percent = parseProgress(line);
  if (line.starts_with("download:")) line.remove_prefix(9);
  p.ETA = parseProgressCount(progressField(line, 1));
  p.Speed = parseProgressCount(progressField(line, 2));
  return p;
}

std::size_t parseFormatCount(std::string_view line) {
  if (!line.starts_with("[info] ")) return 0;
  static constexpr std::string_view kMark = ": Downloading ";
  const std::size_t at = line.find(kMark);
  if (at == std::string_view::npos) return 0;
  std::string_view rest = line.substr(at + kMark.size());
  const std::size_t colon = rest.find("format(s): ");
  if (colon == std::string_view::npos) return 0;
  const std::string_view ids = trimView(rest.substr(colon + 11));
  if (ids.empty()) return 0;
  // "137+140" for separate streams; "18" for one; "137+140, 22+140" for several
  // downloads of one video, each fetched on its own.
  if (ids.find(',') != std::string_view::npos) return 1;
  // One id more than there are plus signs: "137+140+251" gives 3.
  return static_cast<std::size_t>(std::ranges::count(ids, '+')) + 1;
}

std::string_view parseDestination(std::string_view line) {
  static constexpr std::string_view kMark = "[download] Destination: ";
  if (!line.starts_with(kMark)) return {};
  std::string_view path = trimView(line.substr(kMark.size()));
  return isSideFile(path) ? std::string_view() : path;
}

std::optional<std::int64_t> partialFileSize(const std::string& path) {
  struct stat st {};
  // The ".part" name has to be tried first: in the other order, a rename between the two calls
  // could make both miss.
  if (::stat((path + ".part").c_str(), &st) == 0 || ::stat(path.c_str(), &st) == 0) {
    return static_cast<std::int64_t>(st.st_size);
  }
  return std::nullopt;
}

// A count of 0 is raised to 1; otherwise the last-stream test in read could not hold for a single
// file and the total would stay unknown.
void downloadProgress::setFormatCount(std::size_t n) { streams_ = std::max<std::size_t>(n, 1); }

void downloadProgress::startFile(std::string path) {
  if (!file_.empty()) {
    // The stream before is complete: its file has its final size now.
    if (std::optional<std::int64_t> n = size_(file_)) {
      doneBytes_ += *n;
    } else {
      // Stays false for the rest of the run, so read gives no byte counts once one finished size
      // is missing.
      doneKnown_ = false;
    }
    // Files beyond the expected count stay on the last stream, which keeps the overall percentage
    // within 100.
    if (current_ + 1 < streams_) ++current_;
  }
  file_ = std::move(path);
}

transferFigures downloadProgress::read(const progressLine& line) {
  transferFigures f;
  f.ETA = line.ETA;
  f.Speed = line.Speed;
  std::optional<std::int64_t> own;  // bytes of the current stream
  if (!file_.empty()) own = size_(file_);
  if (own && doneKnown_) f.DownloadedBytes = doneBytes_ + *own;

  const std::optional<double> pct =
      line.Percent ? std::optional<double>(std::clamp(*line.Percent, 0.0, 100.0)) : std::nullopt;
  if (own && pct && *pct > 0 && current_ + 1 == streams_ && doneKnown_) {
    // With 50 bytes done before, 30 bytes at 60 percent make this stream 50 and the total 100.
    const double whole = static_cast<double>(*own) * 100.0 / *pct;
    if (whole <= static_cast<double>(kMaxProgressCount)) {
      f.TotalBytes = doneBytes_ + std::max(*own, static_cast<std::int64_t>(std::llround(whole)));
      f.TotalEstimated = *pct < 100.0;
    }
  }
  if (streams_ > 1 && pct) {
    // The second of two streams at 50 percent gives (1 + 0.5) / 2, so 75 overall.
    const double overall =
        (static_cast<double>(current_) + *pct / 100.0) / static_cast<double>(streams_) * 100.0;
    const double rounded = std::round(overall * 10) / 10;
    if (!shown_ || rounded > *shown_) shown_ = rounded;
  }
  f.Overall = shown_;
  return f;
}

}  // namespace quorvel
