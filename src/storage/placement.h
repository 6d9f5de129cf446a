// Final names for finished outputs and their move into the downloads folder.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace quorvel {

struct storageLimit;

// A path, or what kept one from being found: the text of the error, or the storage
// limit that refused the file.
struct pathResult {
  std::string path;
  std::string error;
  std::int64_t refusedAtLimit = 0;  // above 0: the storage limit of this many bytes refused it
  bool ok() const { return error.empty() && refusedAtLimit == 0; }
};

// How many lookups in a row may fail for a reason other than absence before a search
// for a free name gives up.
inline constexpr int kMaxFailedLookups = 100;

// A file stem made of ASCII letters, digits, '-' and '_' (spaces become '_'), at most
// 80 characters; may be empty.
std::string safeFilename(std::string_view text);

// A free path in the downloads folder: the safe form of `preferred`, else of
// `fallback`, else "video"; ".mp3" for mode "audio", else ".mp4". `source` is the
// downloaded file (its own extension plays no part). A non-empty `extension` (".m4a")
// takes the place of the mode's.
pathResult chooseDestination(std::string_view preferred, std::string_view fallback,
                             std::string_view mode, const std::string& source,
                             std::string_view extension = {});

// `path` when nothing exists there, else the first free "stem_N.ext" (N from 1). An
// entry that cannot be looked up counts as taken; after kMaxFailedLookups such lookups
// the search ends with an error.
pathResult uniquePath(const std::string& path);

// Moves a finished output into the downloads folder under the storage lock: checks the
// storage limit (refused when the downloaded files and the output together would take
// more than the limit), creates the destination's folder, and renames without ever replacing
// an entry. When `dest` is taken by then, the next free "_N" name is used; the result
// holds the path actually used. Across file systems the file is copied to a hidden
// name beside the destination and then renamed. On any error the source stays.
pathResult moveDownloadIntoPlace(storageLimit& limit, const std::string& source,
                                 const std::string& dest);

}  // namespace quorvel
