// The release signing key and the reading of gpgv's verdict.
#include "tools/release_signature.h"

#include <boost/beast/core/detail/base64.hpp>
#include <cctype>
#include <fstream>
#include <sstream>
#include <vector>

#include "base/config.h"
#include "base/embedded.h"

namespace quorvel {

namespace {

// Turns a public key, stored in the executable or read from a user's file, into keyring bytes, and
// separately reduces gpgv's status text to one verdict. ytdlpSigningKey passes either source
// through dearmored and returns a fingerprint in the form judgeSignature takes: filled for the
// stored key, empty for a user's own. Both halves split their text with lines, whose views point
// into the caller's buffer. No state is kept between calls.
constexpr std::string_view kPinnedKeyFile = "keys/yt-dlp-signing-key.asc";

std::vector<std::string_view> lines(std::string_view text) {
  std::vector<std::string_view> out;
  while (!text.empty()) {
    const auto nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    text = nl == std::string_view::npos ? std::string_view{} : text.substr(nl + 1);
    // A line holding only "\r" becomes empty here, so the blank line that ends the armor headers
    // is also found in CRLF text.
    while (!line.empty() && std::isspace(static_cast<unsigned char>(line.back())))
      line.remove_suffix(1);
    out.push_back(line);
  }
  return out;
}

std::vector<std::string_view> fields(std::string_view line) {
  std::vector<std::string_view> out;
  std::size_t i = 0;
  while (i < line.size()) {
    while (i < line.size() && line[i] == ' ') ++i;
    std::size_t j = i;
    while (j < line.size() && line[j] != ' ') ++j;
    if (j > i) out.push_back(line.substr(i, j - i));
    i = j;
  }
  return out;
}

bool isBase64Char(char c) {
  return std::isalnum(static_cast<unsigned char>(c)) != 0 || c == '+' || c == '/' || c == '=';
}

}  // namespace

std::optional<std::string> dearmored(std::string_view text) {
  std::size_t lead = 0;
  while (lead < text.size() && std::isspace(static_cast<unsigned char>(text[lead]))) ++lead;
  if (!text.substr(lead).starts_with("-----BEGIN PGP ")) return std::string(text);
  const auto all = lines(text.substr(lead));
  std::size_t i = 1;
  // Armor headers ("Comment: ...") up to the blank line; some writers leave both out.
  std::size_t j = i;
  while (j < all.size() && !all[j].empty() && all[j].find(": ") != std::string_view::npos) ++j;
  // Without that blank line i stays at 1, so a header line is read as body and its ':' makes the
  // armor broken.
  if (j < all.size() && all[j].empty()) i = j + 1;
  std::string body;
  bool ended = false;
  for (; i < all.size(); ++i) {
    std::string_view l = all[i];
    if (l.starts_with("-----END PGP ")) {
      ended = true;
      break;
    }
    if (l.starts_with('=')) continue;  // the armor's CRC-24: gpgv checks the packets
    for (char c : l) {
      if (!isBase64Char(c)) return std::nullopt;
    }
    body.append(l);
  }
  if (!ended || body.empty()) return std::nullopt;
  namespace b64 = boost::beast::detail::base64;
  std::string out(b64::decoded_size(body.size()), '\0');
  const auto [written, read] = b64::decode(out.data(), body.data(), body.size());
  // The decoder stops at the padding; anything but padding after it is broken armor.
  if (body.find_first_not_of('=', read) != std::string::npos) return std::nullopt;
  // The buffer was sized from the character count, padding included: "QUI=" reserves 3 bytes but
  // decodes to 2.
  out.resize(written);
  return out;
}

std::optional<signingKey> ytdlpSigningKey(std::string& err) {
  const std::string path = envOr("QUORVEL_YTDLP_SIGNING_KEY", "");
  if (path.empty()) {
    const auto stored = embedded::find(kPinnedKeyFile);
    auto key = stored ? dearmored(*stored) : std::nullopt;
    if (!key) {
      err = "the signing key is missing from the executable";
      return std::nullopt;
    }
    return signingKey{std::move(*key), std::string(kYTDLPSigningFingerprint), "pinned"};
  }
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  if (in) text << in.rdbuf();
  if (!in || in.bad()) {
    err = "cannot read the signing key " + path;
    return std::nullopt;
  }
  auto key = dearmored(text.str());
  // An empty file reads without error and comes back from dearmored as empty binary, so it is
  // caught here.
  if (!key || key->empty()) {
    err = "no key block in " + path;
    return std::nullopt;
  }
  return signingKey{std::move(*key), "", path};
}

signatureCheck judgeSignature(std::string_view status, bool exitedWithZero,
                              std::string_view fingerprint) {
  std::string signer, other, changed;
  bool noData = false;
  for (std::string_view line : lines(status)) {
    if (!line.starts_with("[GNUPG:] ")) continue;
    const auto f = fields(line.substr(9));
    if (f.empty()) continue;
    // VALIDSIG has ten arguments after the keyword. The first is the fingerprint of the key that
    // signed, possibly a subkey, and the tenth is the primary key's, which is the one to compare.
    if (f[0] == "VALIDSIG" && f.size() >= 11) {
      std::string primary(f[10]);
      for (char& c : primary) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
      if (fingerprint.empty() || primary == fingerprint) {
        signer = primary;
      } else {
        other = primary;
      }
    } else if (f[0] == "BADSIG") {
      // The "?" keeps `changed` from being empty, since its emptiness is what says that no BADSIG
      // was seen.
      changed = f.size() >= 2 ? std::string(f[1]) : "?";
    } else if ((f[0] == "ERRSIG" || f[0] == "NO_PUBKEY") && f.size() >= 2 && other.empty()) {
      other = std::string(f[1]);
    } else if (f[0] == "NODATA") {
      noData = true;
    }
  }
  // The order of these tests matters: a bad signature outweighs a good one beside it.
  if (!changed.empty()) {
    return {signatureVerdict::bad,
            "the signature of key " + changed + " does not match this checksum list"};
  }
  // An `other` signer also rules out good, so a list signed by both the required key and an
  // unknown one is refused.
  if (!signer.empty() && exitedWithZero && other.empty()) return {signatureVerdict::good, ""};
  if (!other.empty()) {
    return {signatureVerdict::bad,
            "signed by key " + other + ", not by " +
                (fingerprint.empty() ? std::string("the given key") : std::string(fingerprint))};
  }
  // Reached only when no status line named a signer, so "missing" never hides a signature by the
  // wrong key.
  if (noData) return {signatureVerdict::missing, "the signature file holds no signature"};
  return {signatureVerdict::bad, "gpgv did not confirm a good signature"};
}

}  // namespace quorvel
