// The formats a page offers, as yt-dlp's metadata document lists them, and the ids the
// last probes saw, by address: a download may name only formats its address offered.
#pragma once

#include <cstddef>
#include <cstdint>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quorvel {

// One format of a page. Codecs are yt-dlp's texts ("avc1.64001f", "opus"); empty for a
// format without that kind of stream.
struct mediaFormat {
  std::string ID;
  std::string Container;  // yt-dlp's "ext"
  std::string VideoCodec;
  std::optional<std::int64_t> Height;
  std::optional<double> FPS;
  std::string AudioCodec;
  std::optional<double> AudioBitrate;  // kbit/s
  std::optional<std::int64_t> Size;    // bytes
  bool SizeApprox = false;             // Size is an estimate
  std::string Compat;                  // compatibilityOf
};

// "everywhere": H.264 and/or AAC (or MP3 audio) in MP4/M4A; "modern": VP9, AV1 or
// Opus; "" for anything else (and for a format with neither stream).
std::string compatibilityOf(std::string_view container, std::string_view videoCodec,
                            std::string_view audioCodec);

// The most formats read from one document.
inline constexpr std::size_t kMaxFormats = 200;

// The formats of a metadata document's "formats" array, in its order (yt-dlp lists the
// worst first). Entries without a usable id, and storyboards (images: neither video
// nor audio codec), are left out. A size comes from "filesize", else "filesize_approx",
// else the total bitrate ("tbr", kbit/s) times `duration` (seconds), or times the sum
// of the format's fragment durations where the page tells none; the last two are
// estimates.
std::vector<mediaFormat> readFormats(const nlohmann::json& doc, std::optional<double> duration);

// The longest part of a format_id, in bytes.
inline constexpr std::size_t kMaxFormatIDPartBytes = 64;

// The parts of a format_id: one id or two joined by "+", each 1 to
// kMaxFormatIDPartBytes of ASCII letters, digits, '-', '_' and '.'. Nothing for any
// other text.
std::optional<std::vector<std::string>> splitFormatID(std::string_view formatID);

// The ids the last probes found, by address (the last kKeptAddresses addresses).
class probedFormatIDs {
 public:
  static constexpr std::size_t kKeptAddresses = 32;
  static probedFormatIDs& instance();

  void put(const std::string& address, std::vector<std::string> ids);
  // The message key that refuses `formatID` for `address`, empty when every part was
  // offered there: invalid_format_id for a malformed text, format_from_other_address
  // for a part another address offered, unknown_format_id otherwise.
  std::string_view check(const std::string& address, std::string_view formatID);
  void clear();

 private:
  struct entry {
    std::string Address;
    std::vector<std::string> IDs;
  };
  std::mutex mu_;
  std::vector<entry> entries_;  // oldest first
};

}  // namespace quorvel
