/*
 * Turns yt-dlp's metadata document into a list of formats, and later decides whether a requested
 * format id may be used for an address. Values that are missing or of the wrong type are read as
 * absent, so an odd entry loses a field or is skipped while the rest of the list survives. Both
 * halves share one id syntax check: reading drops ids that a request could not name, and the store
 * splits a request with it. The store is one object for the whole process, guarded by a mutex, and
 * knows only what was put into it.
 */
#include "media/format_list.h"

#include <algorithm>
#include <cmath>

#include "base/message_keys.h"

namespace quorvel {

namespace {

std::string text(const nlohmann::json& doc, const char* name) {
  auto it = doc.find(name);
  return it != doc.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// Zero counts as absent too, so a "filesize" of 0 falls through to the estimates in readFormats.
std::optional<double> number(const nlohmann::json& doc, const char* name) {
  auto it = doc.find(name);
  if (it == doc.end() || !it->is_number()) return std::nullopt;
  const double v = it->get<double>();
  if (!std::isfinite(v) || v <= 0) return std::nullopt;
  return v;
}

// yt-dlp writes "none" for a stream a format lacks and leaves the member out (or null)
// when it does not know.
std::string codec(const nlohmann::json& doc, const char* name) {
  std::string c = text(doc, name);
  return c == "none" ? "" : c;
}

bool startsWithAny(std::string_view s, std::initializer_list<std::string_view> prefixes) {
  return std::ranges::any_of(prefixes, [s](std::string_view p) { return s.starts_with(p); });
}

// A manifest's format (DASH) lists its fragments with their durations even where the
// page tells no duration of its own.
std::optional<double> fragmentsDuration(const nlohmann::json& f) {
  auto it = f.find("fragments");
  if (it == f.end() || !it->is_array()) return std::nullopt;
  double sum = 0;
  for (const nlohmann::json& frag : *it) {
    // A fragment without a usable duration adds 0, and the others still count.
    if (frag.is_object()) sum += number(frag, "duration").value_or(0);
  }
  return sum > 0 ? std::optional<double>(sum) : std::nullopt;
}

bool isFormatIDChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '_' || c == '.';
}

}  // namespace

std::string compatibilityOf(std::string_view container, std::string_view videoCodec,
                            std::string_view audioCodec) {
  if (videoCodec.empty() && audioCodec.empty()) return "";
  const bool h264 = startsWithAny(videoCodec, {"avc1", "avc3", "h264"});
  const bool aac = startsWithAny(audioCodec, {"mp4a", "aac"});
  const bool mp3 = audioCodec == "mp3";
  const bool mp4 = container == "mp4" || container == "m4a" || container == "m4v";
  // MP3 passes only without video, in an MP3 file or one of the MP4 containers; "avc1" with "mp3"
  // in "mp4" fails here and below, and gives "".
  if ((videoCodec.empty() || h264) && (audioCodec.empty() || aac || (mp3 && videoCodec.empty())) &&
      (mp4 || (mp3 && container == "mp3"))) {
    return "everywhere";
  }
  // The container no longer matters from here on: "avc1" with "mp4a" in "webm" is "modern", while
  // the same pair in "mp4" has already returned "everywhere".
  const bool modernVideo =
      videoCodec.empty() || h264 || startsWithAny(videoCodec, {"vp9", "vp09", "av01", "av1"});
  const bool modernAudio = audioCodec.empty() || aac || startsWithAny(audioCodec, {"opus"});
  return modernVideo && modernAudio ? "modern" : "";
}

std::vector<mediaFormat> readFormats(const nlohmann::json& doc, std::optional<double> duration) {
  std::vector<mediaFormat> out;
  auto it = doc.find("formats");
  // A document that is not a JSON object has no members to find, so it too gives an empty list.
  if (it == doc.end() || !it->is_array()) return out;
  for (const nlohmann::json& f : *it) {
    // Counts the formats kept so far; skipped entries do not use up the limit.
    if (out.size() >= kMaxFormats) break;
    if (!f.is_object()) continue;
    mediaFormat m;
    m.ID = text(f, "format_id");
    // A "+" is kept for requests that join two ids, so a listed id containing one could not be
    // told from such a pair.
    if (!splitFormatID(m.ID) || m.ID.find('+') != std::string::npos) continue;
    // codec() turns both "none" and an unknown codec into "", which is why the storyboard test
    // below reads the raw texts again.
    m.VideoCodec = codec(f, "vcodec");
    m.AudioCodec = codec(f, "acodec");
    // A format whose codecs yt-dlp does not know (a plain file link, say) is kept; only
    // one that says it has neither stream (a storyboard) is not media.
    if (text(f, "vcodec") == "none" && text(f, "acodec") == "none") continue;
    m.Container = text(f, "ext");
    if (auto h = number(f, "height")) m.Height = static_cast<std::int64_t>(std::llround(*h));
    m.FPS = number(f, "fps");
    m.AudioBitrate = number(f, "abr");
    if (auto s = number(f, "filesize")) {
      m.Size = static_cast<std::int64_t>(std::llround(*s));
    } else if (auto a = number(f, "filesize_approx")) {
      m.Size = static_cast<std::int64_t>(std::llround(*a));
      m.SizeApprox = true;
    } else if (auto tbr = number(f, "tbr")) {
      if (auto seconds = duration ? duration : fragmentsDuration(f)) {
        // Kilobits per second become bytes: a "tbr" of 1000 over 60 seconds gives 1000 * 1000 / 8
        // * 60 = 7500000.
        m.Size = static_cast<std::int64_t>(std::llround(*tbr * 1000 / 8 * *seconds));
        m.SizeApprox = true;
      }
    }
    m.Compat = compatibilityOf(m.Container, m.VideoCodec, m.AudioCodec);
    out.push_back(std::move(m));
  }
  return out;
}

std::optional<std::vector<std::string>> splitFormatID(std::string_view formatID) {
  std::vector<std::string> parts;
  for (std::string_view rest = formatID;;) {
    const std::size_t plus = rest.find('+');
    const std::string_view part = rest.substr(0, plus);
    // "137+" fails on the empty part after the plus, and "a+b+c" fails at "c", when two parts are
    // already stored.
    if (part.empty() || part.size() > kMaxFormatIDPartBytes ||
        !std::ranges::all_of(part, isFormatIDChar) || parts.size() == 2) {
      return std::nullopt;
    }
    parts.emplace_back(part);
    if (plus == std::string_view::npos) break;
    rest.remove_prefix(plus + 1);
  }
  return parts;
}

probedFormatIDs& probedFormatIDs::instance() {
  static probedFormatIDs* ids = new probedFormatIDs();  // lives until the process ends
  return *ids;
}

void probedFormatIDs::put(const std::string& address, std::vector<std::string> ids) {
  std::lock_guard lk(mu_);
  // The address's old entry goes before the size is tested, so probing a known address again
  // pushes out no other one, and the address becomes the newest.
  std::erase_if(entries_, [&](const entry& e) { return e.Address == address; });
  if (entries_.size() >= kKeptAddresses) entries_.erase(entries_.begin());
  entries_.push_back({address, std::move(ids)});
}

std::string_view probedFormatIDs::check(const std::string& address, std::string_view formatID) {
  std::optional<std::vector<std::string>> parts = splitFormatID(formatID);
  if (!parts) return msg::kInvalidFormatID;
  std::lock_guard lk(mu_);
  auto offers = [](const entry& e, const std::string& id) {
    return std::ranges::find(e.IDs, id) != e.IDs.end();
  };
  const auto own =
      std::ranges::find_if(entries_, [&](const entry& e) { return e.Address == address; });
  // The first part that the address did not offer decides the answer; later parts are not looked
  // at.
  for (const std::string& id : *parts) {
    if (own != entries_.end() && offers(*own, id)) continue;
    const bool elsewhere = std::ranges::any_of(
        entries_, [&](const entry& e) { return e.Address != address && offers(e, id); });
    return elsewhere ? msg::kFormatFromOtherAddress : msg::kUnknownFormatID;
  }
  return {};
}

// Until the next put, every well-formed id is refused as unknown.
void probedFormatIDs::clear() {
  std::lock_guard lk(mu_);
  entries_.clear();
}

}  // namespace quorvel
