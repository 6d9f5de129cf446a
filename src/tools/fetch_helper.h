// The download helper: the application's own executable started again, with
// kFetchHelperFlag as its first argument, to do one operation of the download module
// and exit. The module's forty-odd libraries (libcurl, libcrypto, libssl, libarchive
// and theirs) are loaded only there: some of them can never be unloaded, so a module
// loaded into the application would stay mapped for as long as it runs.
//
// The command line after the flag is the operation and its values, each one argument
// after its option:
//   fetch       --url U --max-bytes N --stall-seconds N --total-seconds N --loopback-http 0|1
//               [--proxy-fd 4]   writes the body to descriptor 3; the proxy, when there
//               is one, is read from descriptor 4 (never put on the command line)
//   extract     --member NAME --max-bytes N      reads the archive from 3, writes to 4
//   extract-all --dest DIR --max-bytes N         reads the archive from 3
//   sha256                                       reads descriptor 3 to its end
//
// The helper answers on its standard output, one line each:
//   progress RECEIVED TOTAL
//   result CODE SHA256 TEXT
// CODE is the module's result (0 success, 1 no such archive member, below 0 a
// QuorvelFetchResult), SHA256 64 lower-case hex digits or "-", TEXT the rest of the line
// (the module's English text, line breaks made spaces). Lines of any other form are
// ignored by the reader.
#pragma once

#include <string_view>

namespace quorvel {

inline constexpr std::string_view kFetchHelperFlag = "--fetch-helper";

// The helper's main: `args` are the arguments after kFetchHelperFlag. Its exit status.
int runFetchHelper(int argc, char** args);

// A number of the helper's arguments or answer lines: the whole of `s` in decimal.
bool parseHelperNumber(std::string_view s, long long& out);

}  // namespace quorvel
