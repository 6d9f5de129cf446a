#include "jobs/ytdlp_progress.h"

#include <algorithm>
#include <cmath>
#include <initializer_list>
#include <utility>

#include "base/strings.h"
#include "jobs/ytdlp_run.h"

namespace quorvel {

namespace {

// The fields of a progress line after "download:", split at the first six "|"; the
// last one (the format id) keeps any "|" of its own.
std::vector<std::string_view> progressFields(std::string_view rest) {
  std::vector<std::string_view> fields;
  while (fields.size() < 6) {
    const std::size_t bar = rest.find('|');
    if (bar == std::string_view::npos) break;
    fields.push_back(rest.substr(0, bar));
    rest.remove_prefix(bar + 1);
  }
  fields.push_back(rest);
  return fields;
}

std::optional<std::int64_t> positive(std::optional<std::int64_t> n) {
  return n && *n > 0 ? n : std::nullopt;
}

// a + b, unknown when either is.
std::optional<std::int64_t> plus(std::optional<std::int64_t> a, std::optional<std::int64_t> b) {
  if (!a || !b) return std::nullopt;
  return *a + *b;
}

std::optional<std::int64_t> firstKnown(std::initializer_list<std::optional<std::int64_t>> values) {
  for (const auto& v : values) {
    if (v) return v;
  }
  return std::nullopt;
}

bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

}  // namespace

std::optional<std::int64_t> parseProgressCount(std::string_view field) {
  const std::optional<double> v = parseFloat64(trimSpace(field));
  // Also false for not-a-number and for infinity.
  if (!v || !(*v >= 0) || !(*v <= static_cast<double>(kMaxProgressCount))) return std::nullopt;
  return std::llround(*v);
}

progressLine parseProgressLine(std::string_view line) {
  progressLine p;
  p.Percent = parseProgress(line);
  if (line.starts_with("download:")) line.remove_prefix(9);
  const std::vector<std::string_view> f = progressFields(line);
  auto field = [&f](std::size_t i) { return i < f.size() ? f[i] : std::string_view(); };
  p.Figures.ETA = parseProgressCount(field(1));
  p.Figures.Speed = parseProgressCount(field(2));
  p.Figures.DownloadedBytes = parseProgressCount(field(3));
  p.Figures.TotalBytes = positive(parseProgressCount(field(4)));
  if (!p.Figures.TotalBytes) p.Figures.TotalBytes = positive(parseProgressCount(field(5)));
  if (f.size() == 7) {
    p.FormatID = trimSpace(f[6]);
    if (p.FormatID == "NA") p.FormatID.clear();
  }
  return p;
}

std::vector<downloadStream> parseStreamsLine(std::string_view line) {
  if (!line.starts_with(kStreamsPrefix)) return {};
  line.remove_prefix(kStreamsPrefix.size());
  std::vector<std::string_view> words;
  while (true) {
    while (!line.empty() && isSpace(line.front())) line.remove_prefix(1);
    if (line.empty()) break;
    std::size_t end = 0;
    while (end < line.size() && !isSpace(line[end])) ++end;
    words.push_back(line.substr(0, end));
    line.remove_prefix(end);
  }
  if (words.size() != 4) return {};
  std::vector<downloadStream> streams{
      {std::string(words[0]), positive(parseProgressCount(words[1]))},
      {std::string(words[2]), positive(parseProgressCount(words[3]))},
  };
  for (const downloadStream& s : streams) {
    if (s.FormatID == "NA") return {};
  }
  if (streams[0].FormatID == streams[1].FormatID) return {};
  return streams;
}

void downloadProgress::setStreams(std::vector<downloadStream> streams) {
  streams_.clear();
  shown_.reset();
  if (streams.size() < 2) return;
  const bool sized =
      std::ranges::all_of(streams, [](const downloadStream& s) { return s.Size.has_value(); });
  double sum = 0;
  for (const downloadStream& s : streams) sum += sized ? static_cast<double>(*s.Size) : 1.0;
  for (downloadStream& s : streams) {
    const double share = (sized ? static_cast<double>(*s.Size) : 1.0) / sum;
    streams_.push_back({std::move(s), share, std::nullopt, std::nullopt});
  }
}

progressReading downloadProgress::read(const progressLine& line) {
  if (streams_.empty()) return {line.Percent, line.Figures};

  std::optional<double> percent;
  transferFigures figures = line.Figures;
  const auto current = std::ranges::find_if(
      streams_, [&](const streamState& s) { return s.Stream.FormatID == line.FormatID; });
  if (current == streams_.end()) {
    // Not one of the streams (the streams fetched together, say): taken as it comes.
    percent = line.Percent;
  } else {
    streamState& cur = *current;
    if (line.Figures.DownloadedBytes) cur.Downloaded = line.Figures.DownloadedBytes;
    if (line.Figures.TotalBytes) cur.Total = line.Figures.TotalBytes;

    std::optional<double> own = line.Percent;
    if (!own && cur.Downloaded && cur.Total) {
      own = 100.0 * static_cast<double>(*cur.Downloaded) / static_cast<double>(*cur.Total);
    }
    // The streams before this one are complete: their last total is their size.
    double before = 0;
    std::optional<std::int64_t> sizeBefore = 0;
    for (auto it = streams_.begin(); it != current; ++it) {
      before += it->Share;
      sizeBefore = plus(sizeBefore, firstKnown({it->Total, it->Downloaded, it->Stream.Size}));
    }
    if (own) percent = (before + cur.Share * std::clamp(*own, 0.0, 100.0) / 100.0) * 100.0;

    std::optional<std::int64_t> later = 0;  // the sizes of the streams still to come
    for (auto it = current + 1; it != streams_.end(); ++it) later = plus(later, it->Stream.Size);
    figures.DownloadedBytes = plus(sizeBefore, line.Figures.DownloadedBytes);
    figures.TotalBytes = plus(plus(sizeBefore, firstKnown({cur.Total, cur.Stream.Size})), later);
    if (later && *later > 0) {
      // The rest comes at the speed of now.
      if (figures.ETA && figures.Speed && *figures.Speed > 0) {
        figures.ETA = *figures.ETA + (*later + *figures.Speed - 1) / *figures.Speed;
      } else {
        figures.ETA.reset();
      }
    } else if (!later) {
      figures.ETA.reset();
    }
  }
  if (percent) {
    const double p = std::round(std::clamp(*percent, 0.0, 100.0) * 10) / 10;
    if (!shown_ || p > *shown_) shown_ = p;
  }
  return {shown_, figures};
}

}  // namespace quorvel
