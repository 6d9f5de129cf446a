/*
 * Checks how the yt-dlp signing key is obtained and how gpgv's status text becomes a verdict. The
 * first two tests steer ytdlpSigningKey through the environment variable
 * QUORVEL_YTDLP_SIGNING_KEY: unset, it yields the stored key with its pinned fingerprint; set, it
 * yields the named file's key with an empty fingerprint. The last test hands judgeSignature both
 * kinds of fingerprint, the empty one standing for a user's key whose signer is not compared. The
 * variable belongs to the whole process, so both key tests unset it, one before its work and one
 * after. The first test also runs gpg through the shell.
 */
#include "tools/release_signature.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

namespace quorvel {
namespace {

namespace fs = std::filesystem;

// Reached by climbing two levels from QUORVEL_FIXTURES_DIR, so moving either directory breaks the
// tests that read it.
const std::string kKeyFile =
    std::string(QUORVEL_FIXTURES_DIR) + "/../../data/keys/yt-dlp-signing-key.asc";

// A file that cannot be opened gives an empty string, not an error. Binary mode keeps line ends
// and other bytes as they are on disk.
std::string readAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// What a command printed on its standard output.
std::string output(const std::string& cmd) {
  std::string out;
  // A failed popen and a failing command are not reported apart: both show only as missing or
  // short output, which the caller's comparisons must catch.
  if (FILE* p = ::popen(cmd.c_str(), "r")) {
    char buf[4096];
    // Appending by count, not as a C string, keeps the zero bytes of a binary keyring, which the
    // dearmoring comparison depends on.
    for (std::size_t n; (n = std::fread(buf, 1, sizeof buf, p)) > 0;) out.append(buf, n);
    ::pclose(p);
  }
  return out;
}

// A directory of its own for one test. The destructor removes it even when an ASSERT leaves the
// test early.
struct Scratch {
  std::string path;
  Scratch() {
    // mkdtemp overwrites the six X's in place, so this has to be a writable array and not a
    // pointer to a literal.
    char name[] = "/tmp/quorvel-sig-XXXXXX";
    path = ::mkdtemp(name);
  }
  ~Scratch() { fs::remove_all(path); }
  std::string write(const std::string& name, const std::string& data) const {
    const std::string p = path + "/" + name;
    // The stream is a temporary: it is flushed and closed at the end of this statement, so the
    // file is complete before its path is returned. An existing file of that name is truncated.
    std::ofstream(p, std::ios::binary) << data;
    return p;
  }
};

// The key stored in the executable is yt-dlp's, whose fingerprint the code pins: GnuPG
// reads it from the bytes the application hands gpgv.
TEST(ReleaseSignature, TheStoredKeyIsThePinnedOne) {
  ::unsetenv("QUORVEL_YTDLP_SIGNING_KEY");
  std::string err;
  const auto key = ytdlpSigningKey(err);
  ASSERT_TRUE(key) << err;
  EXPECT_EQ(key->Fingerprint, "AC0CBBE6848D6A873464AF4E57CF65933B5A7581");
  Scratch s;
  const std::string file = s.write("key.gpg", key->Keyring);
  // Pointing GNUPGHOME at the scratch directory keeps the user's own keyring and settings out of
  // the result.
  const std::string colons =
      output("GNUPGHOME='" + s.path + "' gpg --batch --show-keys --with-colons '" + file +
             "' 2>/dev/null");
  // The primary key's fingerprint is the first "fpr" record, right after "pub".
  const auto pub = colons.find("\npub:");
  // When "pub" opens the output there is no line break before it and the search above finds
  // nothing; starting from 0 then still reaches the first "fpr".
  const auto fpr = colons.find("\nfpr:", pub == std::string::npos ? 0 : pub);
  ASSERT_NE(fpr, std::string::npos) << colons;
  // Both positions are those of line breaks. With one at 100 and the next at 154, the record
  // starts at 101 and is 154 - 100 - 1 = 53 characters long.
  EXPECT_EQ(colons.substr(fpr + 1, colons.find('\n', fpr + 1) - fpr - 1),
            "fpr:::::::::AC0CBBE6848D6A873464AF4E57CF65933B5A7581:");
  // The same bytes as GnuPG's own dearmoring.
  EXPECT_EQ(key->Keyring, output("gpg --dearmor < '" + kKeyFile + "'"));
}

TEST(ReleaseSignature, AKeyFileOfTheUsersOwnReplacesThePinnedKey) {
  Scratch s;
  const std::string armored = readAll(kKeyFile);
  const auto binary = dearmored(armored);
  ASSERT_TRUE(binary);
  struct Case {
    const char* name;
    std::string content;
    bool read;
  } const cases[] = {
      {"armored", armored, true},
      {"armored, with blank lines before it", "\n\n" + armored, true},
      {"binary", *binary, true},
      {"an armor cut short", armored.substr(0, armored.size() / 2), false},
      {"characters that are no base64",
       "-----BEGIN PGP PUBLIC KEY BLOCK-----\n\nmQIN!!!\n-----END PGP PUBLIC KEY BLOCK-----\n",
       false},
      {"an empty armor",
       "-----BEGIN PGP PUBLIC KEY BLOCK-----\n\n-----END PGP PUBLIC KEY BLOCK-----\n", false},
      {"an empty file", "", false},
  };
  for (const Case& c : cases) {
    // Each case overwrites the same file, so the path stays the same while the content changes.
    const std::string path = s.write("key", c.content);
    ::setenv("QUORVEL_YTDLP_SIGNING_KEY", path.c_str(), 1);
    std::string err;
    const auto key = ytdlpSigningKey(err);
    ASSERT_EQ(key.has_value(), c.read) << c.name << ": " << err;
    if (key) {
      // Armored or binary, the input has to end up as the same binary bytes, since that is the
      // form handed to gpgv.
      EXPECT_EQ(key->Keyring, *binary) << c.name;
      EXPECT_EQ(key->Fingerprint, "") << c.name;  // the file's own key, whichever it is
    } else {
      EXPECT_NE(err.find(path), std::string::npos) << c.name << ": " << err;
    }
  }
  ::setenv("QUORVEL_YTDLP_SIGNING_KEY", (s.path + "/none").c_str(), 1);
  std::string err;
  EXPECT_FALSE(ytdlpSigningKey(err));
  EXPECT_NE(err.find("cannot read"), std::string::npos) << err;
  ::unsetenv("QUORVEL_YTDLP_SIGNING_KEY");
}

// gpgv's status lines, as Debian 12's gpgv 2.2.40 writes them.
TEST(ReleaseSignature, OnlyAValidSignatureOfThePinnedKeyCounts) {
  const std::string pinned = "AC0CBBE6848D6A873464AF4E57CF65933B5A7581";
  const std::string other = "7FB49807CEA1F69C217CA26E872A37D362DA22E7";
  const std::string subkey = "0123456789ABCDEF0123456789ABCDEF01234567";
  // In VALIDSIG the first fingerprint is the key that made the signature and the last is its
  // primary key; they differ when a subkey signed. The table varies the two separately to show
  // that the primary one decides.
  auto valid = [](const std::string& signer, const std::string& primary) {
    return "[GNUPG:] NEWSIG\n[GNUPG:] KEY_CONSIDERED " + primary +
           " 0\n[GNUPG:] SIG_ID ym/Kbv 2027-01-04 1799070350\n[GNUPG:] GOODSIG 57CF65933B5A7581 "
           "yt-dlp signing key\n[GNUPG:] VALIDSIG " +
           signer + " 2027-01-04 1799070350 0 4 0 1 10 00 " + primary + "\n";
  };
  // The status text and the exit code are separate inputs because both must agree: a VALIDSIG with
  // a failed exit is still bad. The verdict "missing" is expected only for NODATA; silence counts
  // as bad.
  struct Case {
    const char* name;
    std::string status;
    bool exitedWithZero;
    std::string fingerprint;
    signatureVerdict want;
    std::string detail;  // part of it
  } const cases[] = {
      {"the pinned key", valid(pinned, pinned), true, pinned, signatureVerdict::good, ""},
      {"a subkey of the pinned key", valid(subkey, pinned), true, pinned, signatureVerdict::good,
       ""},
      {"the user's key, whichever it is", valid(other, other), true, "", signatureVerdict::good,
       ""},
      {"lower-case digits", valid(pinned, "ac0cbbe6848d6a873464af4e57cf65933b5a7581"), true, pinned,
       signatureVerdict::good, ""},
      {"another key in the keyring", valid(other, other), true, pinned, signatureVerdict::bad,
       "signed by key " + other + ", not by " + pinned},
      {"the pinned key as a subkey of another", valid(pinned, other), true, pinned,
       signatureVerdict::bad, "signed by key " + other},
      {"a key that is not in the keyring",
       "[GNUPG:] NEWSIG\n[GNUPG:] ERRSIG 872A37D362DA22E7 1 10 00 1799070350 9 " + other +
           "\n[GNUPG:] NO_PUBKEY 872A37D362DA22E7\n",
       false, pinned, signatureVerdict::bad, "signed by key 872A37D362DA22E7"},
      {"a list changed after signing",
       "[GNUPG:] NEWSIG\n[GNUPG:] KEY_CONSIDERED " + pinned +
           " 0\n[GNUPG:] BADSIG 57CF65933B5A7581 yt-dlp signing key\n",
       false, pinned, signatureVerdict::bad, "does not match this checksum list"},
      {"a good and a bad signature", valid(pinned, pinned) + "[GNUPG:] BADSIG 872A37D362DA22E7 x\n",
       false, pinned, signatureVerdict::bad, "does not match"},
      {"valid, but gpgv failed", valid(pinned, pinned), false, pinned, signatureVerdict::bad,
       "did not confirm"},
      {"no signature in the file", "[GNUPG:] NODATA 3\n", false, pinned, signatureVerdict::missing,
       "holds no signature"},
      {"nothing said", "", false, pinned, signatureVerdict::bad, "did not confirm"},
      {"the words outside status lines",
       "VALIDSIG " + pinned + " 2027-01-04 1799070350 0 4 0 1 10 00 " + pinned + "\n", true, pinned,
       signatureVerdict::bad, "did not confirm"},
  };
  for (const Case& c : cases) {
    const signatureCheck got = judgeSignature(c.status, c.exitedWithZero, c.fingerprint);
    EXPECT_EQ(got.Verdict, c.want) << c.name << ": " << got.Detail;
    // An empty expected detail is found at position 0 of any string, so those rows check the
    // verdict alone.
    EXPECT_NE(got.Detail.find(c.detail), std::string::npos) << c.name << ": " << got.Detail;
  }
}

}  // namespace
}  // namespace quorvel
