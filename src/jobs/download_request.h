// What the user asked a download job to do: the body of POST "/api/download", after
// normalisation, and the private copy that the job's pipeline works from.
#pragma once

#include <string>

namespace quorvel {

struct downloadRequest {
  std::string URL;
  std::string Filename;
  std::string Mode;
  std::string Compression;
  std::string MP3Bitrate;
  std::string CookieProfile;
  std::string UserAgentProfile;
  std::string UserAgent;
  bool NormalizeAudio = false;
};

}  // namespace quorvel
