// Download requests for the tests: a readable print-out, equality, and a request
// with given choices.
#pragma once

#include <ostream>
#include <string>

#include "registry/download_request.h"

namespace quorvel {

// Readable failure messages for whole requests (file-local, found by argument lookup).
[[maybe_unused]] static void PrintTo(const downloadRequest& r, std::ostream* os) {
  *os << "{url=" << r.URL << " filename=" << r.Filename << " mode=" << r.Mode
      << " compression=" << r.Compression << " mp3=" << r.MP3Bitrate
      << " cookies=" << r.CookieProfile << " ua_profile=" << r.UserAgentProfile << " ua=["
      << r.UserAgent << "] normalize=" << r.NormalizeAudio << " max_height=" << r.MaxHeight
      << " section=" << r.SectionStart << "-" << r.SectionEnd << " subtitles=" << r.Subtitles << ":"
      << r.SubtitleLangs << " metadata=" << r.EmbedMetadata;
  *os << " playlist_items=" << r.PlaylistItems << " format_id=" << r.FormatID
      << " audio_format=" << r.AudioFormat;
  *os << "}";
}
// It stands in the namespace of `downloadRequest`, outside the unnamed one below, so that argument
// lookup finds it from within GoogleTest's comparisons. A field added to the request has to be
// added here and in `PrintTo`: without the first, requests that differ just in that field compare
// equal; without the second, a failure message does not show the difference.
[[maybe_unused]] static bool operator==(const downloadRequest& a, const downloadRequest& b) {
  return a.URL == b.URL && a.Filename == b.Filename && a.Mode == b.Mode &&
         a.Compression == b.Compression && a.MP3Bitrate == b.MP3Bitrate &&
         a.CookieProfile == b.CookieProfile && a.UserAgentProfile == b.UserAgentProfile &&
         a.UserAgent == b.UserAgent && a.NormalizeAudio == b.NormalizeAudio &&
         a.MaxHeight == b.MaxHeight && a.SectionStart == b.SectionStart &&
         a.SectionEnd == b.SectionEnd && a.Subtitles == b.Subtitles &&
         a.SubtitleLangs == b.SubtitleLangs && a.EmbedMetadata == b.EmbedMetadata &&
         a.PlaylistItems == b.PlaylistItems && a.FormatID == b.FormatID &&
         a.AudioFormat == b.AudioFormat;
}

namespace {

// The caller picks the mode, compression, normalizing and user agent; the other values set here
// are fixed, so two calls with the same arguments compare equal.
inline downloadRequest request(std::string mode, std::string compression, bool normalize,
                               std::string uaProfile, std::string ua = "") {
  // Fields not assigned below, such as `MaxHeight` and the section, keep the initial values of
  // `downloadRequest`.
  downloadRequest r;
  r.URL = "https://example.com/watch";
  r.Filename = "wanted";
  // The text parameters are taken by value and moved from, so they must not be read after this.
  r.Mode = std::move(mode);
  r.Compression = std::move(compression);
  r.MP3Bitrate = "320k";
  r.CookieProfile = "default";
  r.UserAgentProfile = std::move(uaProfile);
  r.UserAgent = std::move(ua);
  r.NormalizeAudio = normalize;
  return r;
}

}  // namespace
}  // namespace quorvel
