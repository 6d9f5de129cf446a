/*
 * Checks two ways to find a media type: by the extension of a file name and by the first bytes of
 * the content. The name lookup gives an empty string when it has no answer, while sniffing falls
 * back to plain text or to application/octet-stream.
 */
#include "net/content_type.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>

namespace quorvel::net {
namespace {

using namespace std::string_literals;

// The extension is what follows the last dot of the last path segment, so archive.tar.gz is looked
// up as gz.
TEST(ContentType, ByExtension) {
  const std::pair<const char*, const char*> cases[] = {
      {"index.html", "text/html; charset=utf-8"},
      {"app.css", "text/css; charset=utf-8"},
      {"app.js", "text/javascript; charset=utf-8"},
      {"mod.mjs", "text/javascript; charset=utf-8"},
      {"data.json", "application/json"},
      {"icon.svg", "image/svg+xml"},
      {"notes.txt", "text/plain; charset=utf-8"},
      {"feed.xml", "text/xml; charset=utf-8"},
      {"lib.wasm", "application/wasm"},
      {"a.png", "image/png"},
      {"a.jpg", "image/jpeg"},
      {"a.jpeg", "image/jpeg"},
      {"a.webp", "image/webp"},
      {"a.avif", "image/avif"},
      {"favicon.ico", "image/x-icon"},
      {"clip.mp4", "video/mp4"},
      {"song.m4a", "audio/mp4"},
      {"song.mp3", "audio/mpeg"},
      {"clip.webm", "video/webm"},
      {"clip.mkv", "video/x-matroska"},
      {"clip.mov", "video/quicktime"},
      {"song.opus", "audio/ogg"},
      {"song.flac", "audio/flac"},
      {"song.wav", "audio/wav"},
      {"seg.ts", "video/mp2t"},
      {"subs.en.vtt", "text/vtt; charset=utf-8"},
      {"subs.srt", "application/x-subrip"},
      {"subs.ass", "text/x-ssa; charset=utf-8"},
      {"font.woff2", "font/woff2"},
      {"font.ttf", "font/ttf"},
      {"CLIP.MP4", "video/mp4"},       // case does not matter
      {"dir/a.b/c.PnG", "image/png"},  // only the last segment counts
      {"archive.tar.gz", "application/gzip"},
      {"dir.mp4/README", ""},  // a dot in a folder name is not an extension
      {"README", ""},
      {"trailing.", ""},
      {"file.unknownext", ""},
  };
  for (const auto& [name, want] : cases) {
    EXPECT_EQ(contentTypeForName(name), want) << name;
  }
}

// Leading white space and letter case do not matter for markup. Without a signature, control bytes
// such as \x01 make the data binary, but tab, line breaks and escape do not.
TEST(Sniff, DetectsSignaturesAndText) {
  // Rows with zero bytes need the s suffix, or the string would end at the first zero. The MP4
  // literals are split because an f right after \x18 would be read as part of the hex escape.
  // Their first four bytes give the box size: 0x18 is 24, exactly the six four-byte groups
  // present, while 0x20 claims 32.
  const std::pair<std::string, const char*> cases[] = {
      {"", "text/plain; charset=utf-8"},
      {"Hello, world\n", "text/plain; charset=utf-8"},
      {"caf\xC3\xA9 \x1B[0m\tok\r\n", "text/plain; charset=utf-8"},  // escape is text
      {" \n\t<!DOCTYPE html><html>", "text/html; charset=utf-8"},
      {"<HtMl>", "text/html; charset=utf-8"},
      {"<p>hi</p>", "text/html; charset=utf-8"},
      {"<!-- note -->", "text/html; charset=utf-8"},
      {"<htmlx>", "text/plain; charset=utf-8"},  // a tag needs ' ' or '>' after it
      {"<html", "text/plain; charset=utf-8"},
      {"<?xml version=\"1.0\"?>", "text/xml; charset=utf-8"},
      {"%PDF-1.7\n", "application/pdf"},
      {"\x89PNG\r\n\x1A\n\0\0\0\rIHDR"s, "image/png"},
      {"GIF89a\x01\x00"s, "image/gif"},
      {"\xFF\xD8\xFF\xE0\0\x10JFIF"s, "image/jpeg"},
      {"RIFF\x24\0\0\0WEBPVP8 "s, "image/webp"},
      {"RIFF\x24\0\0\0WAVEfmt "s, "audio/wave"},
      {"PK\x03\x04\x14\0"s, "application/zip"},
      {"\x1F\x8B\x08\0"s, "application/x-gzip"},
      {"\0\0\0\x18"
       "ftypisom\0\0\x02\0"
       "iso2mp41"s,
       "video/mp4"},
      {"\0\0\0\x10"
       "ftypisom"
       "mp41"s,
       "application/octet-stream"},  // brand version only
      {"\0\0\0\x20"
       "ftypisom\0\0\x02\0"
       "iso2mp41"s,
       "application/octet-stream"},  // box too big
      {"\x1A\x45\xDF\xA3\x9F\x42\x86\x81"s, "video/webm"},
      {"OggS\0\x02"s, "application/ogg"},
      {"ID3\x04\0\0"s, "audio/mpeg"},
      {"\xEF\xBB\xBFhello", "text/plain; charset=utf-8"},
      {"\0\x01\x02\x03"s, "application/octet-stream"},
      {"text then \x01 binary", "application/octet-stream"},
      {std::string(512, 'a') + '\0', "text/plain; charset=utf-8"},  // only 512 bytes count
  };
  for (const auto& [data, want] : cases) {
    // PrintToString escapes unprintable bytes, which keeps the message for a binary row readable.
    EXPECT_EQ(sniffContentType(data), want) << testing::PrintToString(data);
  }
}

}  // namespace
}  // namespace quorvel::net
