/*
 * Combines what yt-dlp prints with what it has put on disk. parseProgressLine cuts a line into
 * percentage, time left and speed. downloadProgress::read then lists the files through its folder
 * reader, adds up their sizes under the name each will end up with, and derives the total and the
 * overall percentage. The streams seen and the highest percentage shown carry over between calls,
 * so one object belongs to one run and takes its lines in order.
 */
#include "media/ytdlp_progress.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <utility>

#include "base/dir_entries.h"
#include "base/strings.h"
#include "media/ytdlp_run.h"

namespace quorvel {

namespace {

// The field `index` of a progress line after "download:", split at "|".
std::string_view progressField(std::string_view rest, std::size_t index) {
  // Each round drops one field and its bar: in "42.0%|10|2048", index 1 leaves "10|2048" and the
  // return cuts it to "10". Too few bars give an empty field, which later parses as unknown.
  for (std::size_t i = 0; i < index; ++i) {
    const std::size_t bar = rest.find('|');
    if (bar == std::string_view::npos) return {};
    rest.remove_prefix(bar + 1);
  }
  return rest.substr(0, rest.find('|'));
}

// The name of the file that a written file becomes: without ".part" and the
// "-Frag<N>" of a fragment.
std::string_view finalName(std::string_view name) {
  // "clip.f137.mp4.part-Frag12" and "clip.f137.mp4.part" both become "clip.f137.mp4", so their
  // sizes are added together.
  if (const std::size_t frag = name.rfind(".part-Frag"); frag != std::string_view::npos) {
    return name.substr(0, frag);
  }
  if (name.ends_with(".part")) name.remove_suffix(5);
  return name;
}

// What yt-dlp writes beside the media, and its own notes: never bytes of the media.
bool isSideFile(std::string_view name) {
  static constexpr std::array<std::string_view, 17> kinds{
      ".vtt",  ".srt",   ".ass", ".ssa",  ".ttml", ".srv1", ".srv2",        ".srv3", ".lrc",
      ".json", ".json3", ".jpg", ".jpeg", ".png",  ".webp", ".description", ".ytdl"};
  const std::string lower = asciiLower(std::string(name));
  return std::ranges::any_of(kinds, [&](std::string_view k) { return lower.ends_with(k); });
}

// "<name>.f<format>.<ext>": one of the streams fetched separately for merging.
bool isStreamFile(std::string_view name) {
  const std::size_t ext = name.rfind('.');
  if (ext == std::string_view::npos || ext == 0) return false;
  // In "clip.f137.mp4" the dots are at 4 and 9, and the "f" follows the first. At least one
  // character must stand after the "f", so "a.f.mp4" does not count.
  const std::size_t fmt = name.rfind('.', ext - 1);
  return fmt != std::string_view::npos && fmt + 2 < ext && name[fmt + 1] == 'f';
}

}  // namespace

std::optional<std::int64_t> parseProgressCount(std::string_view field) {
  const std::optional<double> v = parseFloat64(trimSpace(field));
  // Also false for not-a-number and for infinity.
  if (!v || !(*v >= 0) || !(*v <= static_cast<double>(kMaxProgressCount))) return std::nullopt;
  // The range check above keeps the value within what llround can return; halves round away from
  // zero, 2.5 to 3.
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

std::vector<writtenFile> filesWritten(const std::string& dir) {
  std::vector<writtenFile> out;
  DIR* d = ::opendir(dir.c_str());
  if (!d) return out;
  std::vector<dirEntry> entries;
  readDirEntries(d, entries);
  for (const dirEntry& e : entries) {
    struct stat st {};
    // A symbolic link is examined as itself, so it is not a regular file and is left out. A file
    // renamed or removed since the listing fails here and is skipped as well.
    if (e.isDir || ::fstatat(::dirfd(d), e.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 ||
        !S_ISREG(st.st_mode)) {
      continue;
    }
    out.push_back({e.name, static_cast<std::int64_t>(st.st_size)});
  }
  ::closedir(d);
  return out;
}

transferFigures downloadProgress::read(const progressLine& line) {
  transferFigures f;
  f.ETA = line.ETA;
  f.Speed = line.Speed;
  if (!files_) return f;

  // The media bytes written so far, by the file each part becomes.
  std::vector<std::pair<std::string, std::int64_t>> media;
  for (const writtenFile& w : files_()) {
    const std::string_view name = finalName(w.Name);
    if (isSideFile(name)) continue;
    auto it = std::ranges::find_if(media, [&](const auto& m) { return m.first == name; });
    if (it == media.end()) {
      media.emplace_back(std::string(name), w.Size);
    } else {
      it->second += w.Size;
    }
    // A stream stays in the list once seen, even if its file later disappears, so the position of
    // the current one does not slip back.
    if (isStreamFile(name) && std::ranges::find(streams_, name) == streams_.end()) {
      streams_.emplace_back(name);
    }
  }
  if (media.empty()) return f;
  std::int64_t all = 0;
  for (const auto& m : media) all += m.second;
  f.DownloadedBytes = all;

  const bool hasPct = line.Percent.has_value();
  const double pct = hasPct ? std::clamp(*line.Percent, 0.0, 100.0) : 0.0;
  // While only one stream has appeared a second is assumed, so its 50% counts as 25% overall.
  const std::size_t count = std::max<std::size_t>(streams_.size(), 2);
  const bool separate = !streams_.empty();
  // The stream being written: the newest of the separate streams, else the one file.
  std::int64_t own = all, before = 0;
  if (separate) {
    for (const auto& [name, size] : media) {
      if (name == streams_.back()) {
        own = size;
      } else if (std::ranges::find(streams_, name) != streams_.end()) {
        before += size;
      }
    }
  }
  // With one separate stream seen, count is 2 and no total is given, because the size of the next
  // is unknown.
  const bool last = !separate || streams_.size() == count;
  if (hasPct && pct > 0 && last) {
    // 3000 bytes at 25% make a whole of 12000; with 5000 bytes of earlier streams the total is
    // 17000. The limit is tested before llround, and max keeps the total from falling below the
    // bytes already there.
    const double whole = static_cast<double>(own) * 100.0 / pct;
    if (whole <= static_cast<double>(kMaxProgressCount)) {
      f.TotalBytes = before + std::max(own, static_cast<std::int64_t>(std::llround(whole)));
      f.TotalEstimated = pct < 100.0;
    }
  }
  if (separate && hasPct) {
    // The second of two streams at 50% gives (1 + 0.5) / 2, or 75%. A third one starting after two
    // complete streams would give 66.7%, so shown_ is only ever raised and stays at 100.
    const double current = static_cast<double>(streams_.size() - 1);
    const double overall = (current + pct / 100.0) / static_cast<double>(count) * 100.0;
    const double rounded = std::round(overall * 10) / 10;
    if (!shown_ || rounded > *shown_) shown_ = rounded;
  }
  f.Overall = shown_;
  return f;
}

}  // namespace quorvel
