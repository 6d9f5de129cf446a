// The signature of yt-dlp's checksum lists: the key they must be signed with, and what
// gpgv's status lines say about a signature. gpgv (GnuPG's verifier) does the OpenPGP
// work; nothing here reads OpenPGP packets.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace quorvel {

// The primary key of yt-dlp's release signing key ("yt-dlp signing key", RSA 4096).
inline constexpr std::string_view kYTDLPSigningFingerprint =
    "AC0CBBE6848D6A873464AF4E57CF65933B5A7581";

// The key that checksum lists must be signed with, as a keyring gpgv reads (binary
// OpenPGP), and the primary fingerprint a good signature must name ("" for any key of
// the keyring: a key of the user's own, QUORVEL_YTDLP_SIGNING_KEY, is the only one in it).
struct signingKey {
  std::string Keyring;
  std::string Fingerprint;
  std::string Origin;  // where the key came from, for messages
};

// QUORVEL_YTDLP_SIGNING_KEY's key (the path of an ASCII-armored, or binary, public key
// file) when set, else the pinned key stored in the executable. Empty with `err` set when
// the file cannot be read or holds no key block.
std::optional<signingKey> ytdlpSigningKey(std::string& err);

// The bytes of an ASCII-armored block (RFC 4880 radix-64: "-----BEGIN PGP ...", armor
// headers, a blank line, base64 lines, an optional "=" checksum line, "-----END ...").
// Text that does not start with an armor line is taken as binary already. Empty when
// the armor is broken.
std::optional<std::string> dearmored(std::string_view text);

enum class signatureVerdict {
  good,     // signed by the required key
  missing,  // the release has no signature, or the file holds none
  bad,      // signed by another key, or the list was changed after signing
};
struct signatureCheck {
  signatureVerdict Verdict = signatureVerdict::bad;
  std::string Detail;  // why not, in the words of a log line
};

// What gpgv's --status-fd lines and exit say: good only when it exited with 0 and a
// VALIDSIG line names `fingerprint` as the primary key ("" takes any).
signatureCheck judgeSignature(std::string_view status, bool exitedWithZero,
                              std::string_view fingerprint);

}  // namespace quorvel
