/*
 * Finds a MIME type in two independent ways: from a name's extension, or from the first bytes of
 * the content. contentTypeForName answers with an empty view when it does not know the extension,
 * while sniffContentType has a fallback for whatever it is given. The sniffer is a chain of tests
 * in which the first match wins, so the order of its tables and loops is part of its behaviour.
 * Both return views of string literals, which stay valid for the life of the program.
 */
#include "net/content_type.h"

#include <algorithm>
#include <cstdint>
#include <string>

#include "net/http_text.h"

namespace quorvel::net {

namespace {

// `ext` is written without its dot and in lower case, because the lookup lowers the name's
// extension and then compares exactly.
struct TypeEntry {
  std::string_view ext;
  std::string_view type;
};

constexpr TypeEntry kTypes[] = {
    // web
    {"html", "text/html; charset=utf-8"},
    {"htm", "text/html; charset=utf-8"},
    {"css", "text/css; charset=utf-8"},
    {"js", "text/javascript; charset=utf-8"},
    {"mjs", "text/javascript; charset=utf-8"},
    {"json", "application/json"},
    {"map", "application/json"},
    {"svg", "image/svg+xml"},
    {"txt", "text/plain; charset=utf-8"},
    {"log", "text/plain; charset=utf-8"},
    {"md", "text/markdown; charset=utf-8"},
    {"csv", "text/csv; charset=utf-8"},
    {"xml", "text/xml; charset=utf-8"},
    {"wasm", "application/wasm"},
    {"pdf", "application/pdf"},
    {"zip", "application/zip"},
    {"gz", "application/gzip"},
    // images
    {"png", "image/png"},
    {"jpg", "image/jpeg"},
    {"jpeg", "image/jpeg"},
    {"gif", "image/gif"},
    {"webp", "image/webp"},
    {"avif", "image/avif"},
    {"ico", "image/x-icon"},
    {"bmp", "image/bmp"},
    // audio and video
    {"mp4", "video/mp4"},
    {"m4v", "video/mp4"},
    {"m4a", "audio/mp4"},
    {"mp3", "audio/mpeg"},
    {"webm", "video/webm"},
    {"weba", "audio/webm"},
    {"mkv", "video/x-matroska"},
    {"mka", "audio/x-matroska"},
    {"mov", "video/quicktime"},
    {"ogg", "audio/ogg"},
    {"oga", "audio/ogg"},
    {"ogv", "video/ogg"},
    {"opus", "audio/ogg"},
    {"flac", "audio/flac"},
    {"wav", "audio/wav"},
    {"aac", "audio/aac"},
    {"ts", "video/mp2t"},
    {"3gp", "video/3gpp"},
    {"avi", "video/x-msvideo"},
    {"m3u8", "application/vnd.apple.mpegurl"},
    // subtitles
    {"vtt", "text/vtt; charset=utf-8"},
    {"srt", "application/x-subrip"},
    {"ass", "text/x-ssa; charset=utf-8"},
    {"ssa", "text/x-ssa; charset=utf-8"},
    // fonts
    {"woff", "font/woff"},
    {"woff2", "font/woff2"},
    {"ttf", "font/ttf"},
    {"otf", "font/otf"},
};

}  // namespace

std::string_view contentTypeForName(std::string_view name) {
  // The extension is the text after the last dot of the last path segment.
  std::size_t dot = std::string_view::npos;
  // Walks back from the end and stops at a slash, so "a.d/readme" has no extension, while
  // "x.tar.gz" gives "gz" and ".html" gives "html". Decrementing inside the condition lets the
  // unsigned index reach 0 without wrapping.
  for (std::size_t i = name.size(); i-- > 0;) {
    if (name[i] == '/') break;
    if (name[i] == '.') {
      dot = i;
      break;
    }
  }
  if (dot == std::string_view::npos) return {};
  std::string ext(name.substr(dot + 1));
  std::transform(ext.begin(), ext.end(), ext.begin(), lowerAscii);
  for (const auto& e : kTypes) {
    // A name ending in a dot has an empty extension, which equals no entry.
    if (e.ext == ext) return e.type;
  }
  return {};
}

namespace {

bool isWS(unsigned char b) {
  return b == '\t' || b == '\n' || b == '\x0c' || b == '\r' || b == ' ';
}

// An HTML tag opening (compared without regard to case) followed by a space or '>'.
bool htmlTag(std::string_view data, std::string_view tag) {
  // The extra byte is the space or '>' that must follow the tag, so data that stops right after
  // the tag does not match.
  if (data.size() < tag.size() + 1) return false;
  for (std::size_t i = 0; i < tag.size(); ++i) {
    unsigned char want = static_cast<unsigned char>(tag[i]);
    unsigned char got = static_cast<unsigned char>(data[i]);
    // Clearing bit 0x20 turns 'h' (0x68) into 'H' (0x48). It is done only where the tag has a
    // letter: the '1' of "<H1" (0x31) would become 0x11 and never match.
    if (want >= 'A' && want <= 'Z') got &= 0xDF;
    if (got != want) return false;
  }
  char next = data[tag.size()];
  return next == ' ' || next == '>';
}

// Each byte of the data, masked, equals the pattern.
bool masked(std::string_view data, std::string_view pattern, std::string_view mask) {
  // Only the pattern's length is checked, so a mask must be at least as long as its pattern. Where
  // the mask is zero the pattern must be zero too, or nothing can match.
  if (data.size() < pattern.size()) return false;
  for (std::size_t i = 0; i < pattern.size(); ++i) {
    if ((static_cast<unsigned char>(data[i]) & static_cast<unsigned char>(mask[i])) !=
        static_cast<unsigned char>(pattern[i]))
      return false;
  }
  return true;
}

// An ISO base media file ("ftyp" box) naming an "mp4" brand.
bool isMp4(std::string_view data) {
  // Twelve bytes hold the box size, "ftyp" and the major brand.
  if (data.size() < 12) return false;
  auto b = [&](std::size_t i) {
    return static_cast<std::uint32_t>(static_cast<unsigned char>(data[i]));
  };
  std::uint32_t boxSize = b(0) << 24 | b(1) << 16 | b(2) << 8 | b(3);
  // The box must lie wholly within the data given, which keeps the reads below in bounds. The
  // caller has already cut the data to kSniffLen, so a longer box is not recognised.
  if (data.size() < boxSize || boxSize % 4 != 0) return false;
  if (data.substr(4, 4) != "ftyp") return false;
  // Brands are four bytes each and three are compared, so "mp41" and "mp42" both count. A box size
  // of 24 looks at offsets 8, 16 and 20.
  for (std::uint32_t st = 8; st < boxSize; st += 4) {
    if (st == 12) continue;  // the version of the major brand
    if (data.substr(st, 3) == "mp4") return true;
  }
  return false;
}

using namespace std::string_view_literals;

// Signatures containing a zero byte need the sv suffix in the tables below: without it the view
// would end at the first zero and match far too much.
struct ExactSig {
  std::string_view prefix;
  std::string_view type;
};
struct MaskedSig {
  std::string_view pattern;
  std::string_view mask;
  std::string_view type;
};

// Letters must be upper case here, as htmlTag raises only the data's letters.
constexpr std::string_view kHtmlTags[] = {"<!DOCTYPE HTML",
                                          "<HTML",
                                          "<HEAD",
                                          "<SCRIPT",
                                          "<IFRAME",
                                          "<H1",
                                          "<DIV",
                                          "<FONT",
                                          "<TABLE",
                                          "<A",
                                          "<STYLE",
                                          "<TITLE",
                                          "<B",
                                          "<BODY",
                                          "<BR",
                                          "<P",
                                          "<!--"};

}  // namespace

std::string_view sniffContentType(std::string_view data) {
  if (data.size() > kSniffLen) data = data.substr(0, kSniffLen);
  std::size_t firstNonWS = 0;
  while (firstNonWS < data.size() && isWS(static_cast<unsigned char>(data[firstNonWS])))
    ++firstNonWS;
  // Markup may follow white space, so the HTML and XML tests use `text`; the binary signatures use
  // `data`, since they count from the first byte.
  std::string_view text = data.substr(firstNonWS);

  for (std::string_view tag : kHtmlTags) {
    if (htmlTag(text, tag)) return "text/html; charset=utf-8";
  }
  if (text.starts_with("<?xml")) return "text/xml; charset=utf-8";

  static constexpr ExactSig kDocs[] = {{"%PDF-", "application/pdf"},
                                       {"%!PS-Adobe-", "application/postscript"}};
  for (const auto& s : kDocs) {
    if (data.starts_with(s.prefix)) return s.type;
  }

  // The zero mask bytes accept anything, but a byte must be there: the UTF-8 mark alone, three
  // bytes long, does not match. These tests must precede the control byte scan, which would take
  // the zero bytes common in UTF-16 for binary data.
  static constexpr MaskedSig kBoms[] = {
      {"\xFE\xFF\x00\x00"sv, "\xFF\xFF\x00\x00"sv, "text/plain; charset=utf-16be"},
      {"\xFF\xFE\x00\x00"sv, "\xFF\xFF\x00\x00"sv, "text/plain; charset=utf-16le"},
      {"\xEF\xBB\xBF\x00"sv, "\xFF\xFF\xFF\x00"sv, "text/plain; charset=utf-8"},
  };
  for (const auto& s : kBoms) {
    if (masked(data, s.pattern, s.mask)) return s.type;
  }

  static constexpr ExactSig kImages[] = {
      {"\x00\x00\x01\x00"sv, "image/x-icon"},
      {"\x00\x00\x02\x00"sv, "image/x-icon"},
      {"BM", "image/bmp"},
      {"GIF87a", "image/gif"},
      {"GIF89a", "image/gif"},
  };
  for (const auto& s : kImages) {
    if (data.starts_with(s.prefix)) return s.type;
  }
  // Bytes 4 to 7 hold the RIFF chunk's size, which differs from file to file, so the mask ignores
  // them.
  if (masked(data, "RIFF\x00\x00\x00\x00WEBPVP"sv,
             "\xFF\xFF\xFF\xFF\x00\x00\x00\x00\xFF\xFF\xFF\xFF\xFF\xFF"sv))
    return "image/webp";
  if (data.starts_with("\x89PNG\x0D\x0A\x1A\x0A"sv)) return "image/png";
  if (data.starts_with("\xFF\xD8\xFF"sv)) return "image/jpeg";

  // The literals are split before "AIFF" and "AVI " because 'A' is a hex digit and would be read
  // as part of the \x00 escape.
  static constexpr MaskedSig kMedia[] = {
      {".snd", "\xFF\xFF\xFF\xFF"sv, "audio/basic"},
      {"FORM\x00\x00\x00\x00"
       "AIFF"sv,
       "\xFF\xFF\xFF\xFF\x00\x00\x00\x00\xFF\xFF\xFF\xFF"sv, "audio/aiff"},
      {"ID3", "\xFF\xFF\xFF"sv, "audio/mpeg"},
      {"OggS\x00"sv, "\xFF\xFF\xFF\xFF\xFF"sv, "application/ogg"},
      {"MThd\x00\x00\x00\x06"sv, "\xFF\xFF\xFF\xFF\xFF\xFF\xFF\xFF"sv, "audio/midi"},
      {"RIFF\x00\x00\x00\x00"
       "AVI "sv,
       "\xFF\xFF\xFF\xFF\x00\x00\x00\x00\xFF\xFF\xFF\xFF"sv, "video/avi"},
      {"RIFF\x00\x00\x00\x00"
       "WAVE"sv,
       "\xFF\xFF\xFF\xFF\x00\x00\x00\x00\xFF\xFF\xFF\xFF"sv, "audio/wave"},
  };
  for (const auto& s : kMedia) {
    if (masked(data, s.pattern, s.mask)) return s.type;
  }
  if (isMp4(data)) return "video/mp4";
  // This is the EBML header that Matroska shares with WebM, so an mkv file gets video/webm here
  // too.
  if (data.starts_with("\x1A\x45\xDF\xA3"sv)) return "video/webm";

  // An embedded OpenType font: "LP" after 34 bytes of header.
  if (data.size() >= 36 && data.substr(34, 2) == "LP") return "application/vnd.ms-fontobject";
  static constexpr ExactSig kOther[] = {
      {"\x00\x01\x00\x00"sv, "font/ttf"},
      {"OTTO", "font/otf"},
      {"ttcf", "font/collection"},
      {"wOFF", "font/woff"},
      {"wOF2", "font/woff2"},
      {"\x1F\x8B\x08"sv, "application/x-gzip"},
      {"PK\x03\x04"sv, "application/zip"},
      {"Rar!\x1A\x07\x00"sv, "application/x-rar-compressed"},
      {"Rar!\x1A\x07\x01\x00"sv, "application/x-rar-compressed"},
      {"\x00\x61\x73\x6D"sv, "application/wasm"},
  };
  for (const auto& s : kOther) {
    if (data.starts_with(s.prefix)) return s.type;
  }

  // Text: no control bytes other than tab, line feed, form feed, carriage return, escape.
  for (char c : text) {
    // Where char is signed, bytes from 0x80 up would be negative and pass for control bytes; the
    // cast keeps UTF-8 text as text.
    auto b = static_cast<unsigned char>(c);
    if (b <= 0x08 || b == 0x0B || (b >= 0x0E && b <= 0x1A) || (b >= 0x1C && b <= 0x1F))
      return "application/octet-stream";
  }
  // Empty data and data of white space alone also end here, as the loop finds nothing to object
  // to.
  return "text/plain; charset=utf-8";
}

}  // namespace quorvel::net
