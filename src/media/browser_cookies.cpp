/*
 * Finds browser profiles that hold cookies below a home folder, and normalizes, checks and
 * converts settings of the form "browser:NAME[:PROFILE]" for yt-dlp. placesOf lists the folders to
 * look in, the find functions look for cookie files there, and addProfile collects the results in
 * a foundBrowser. checkBrowserCookieProfile repeats that search for a path, so it accepts only
 * what discovery lists. Cookie databases are merely tested for existence; the one file whose
 * contents are read is profiles.ini. withoutCookieValues stands apart and removes quoted cookie
 * lines from text.
 */
#include "media/browser_cookies.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <memory>

#include "base/config.h"
#include "base/message_keys.h"
#include "base/paths.h"
#include "base/strings.h"

namespace quorvel {

namespace {

// ---- the text of a PROFILE ----

// The code point of the UTF-8 sequence at s[i] and its length; 0 when not valid.
std::size_t utf8At(std::string_view s, std::size_t i, char32_t& cp) {
  const auto c = static_cast<unsigned char>(s[i]);
  const std::size_t n = c < 0x80             ? 1
                        : (c & 0xE0) == 0xC0 ? 2
                        : (c & 0xF0) == 0xE0 ? 3
                        : (c & 0xF8) == 0xF0 ? 4
                                             : 0;
  // Refuses a stray continuation byte as the first byte, and a sequence cut off by the end of the
  // text.
  if (n == 0 || i + n > s.size()) return 0;
  // The shifted mask keeps the payload bits of the first byte. For C3 A9, C3 & 1F is 3, and the
  // loop makes it (3 << 6) | 29, which is E9.
  cp = n == 1 ? c : c & (0x7F >> n);
  for (std::size_t k = 1; k < n; ++k) {
    const auto b = static_cast<unsigned char>(s[i + k]);
    if ((b & 0xC0) != 0x80) return 0;
    cp = (cp << 6) | (b & 0x3F);
  }
  // The smallest code point allowed for each length, indexed by n. It refuses overlong forms such
  // as C0 AF, which would otherwise decode to '/'.
  static constexpr char32_t kLeast[] = {0, 0, 0x80, 0x800, 0x10000};
  if (cp < kLeast[n] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return 0;
  return n;
}

bool isControl(char32_t cp) { return cp < 0x20 || (cp >= 0x7F && cp <= 0x9F); }

// White space as yt-dlp's pattern (Python's "\s") sees it.
bool isPythonSpace(char32_t cp) {
  return (cp >= 0x09 && cp <= 0x0D) || (cp >= 0x1C && cp <= 0x20) || cp == 0x85 || cp == 0xA0 ||
         cp == 0x1680 || (cp >= 0x2000 && cp <= 0x200A) || cp == 0x2028 || cp == 0x2029 ||
         cp == 0x202F || cp == 0x205F || cp == 0x3000;
}

// Whether yt-dlp reads the PROFILE text as it is: see checkBrowserCookieProfile.
bool profileTextReadsAsItIs(std::string_view p) {
  // A slash makes the text a path, which has its own length limit; without one it is a profile
  // name.
  const bool path = p.find('/') != std::string_view::npos;
  if (p.empty() || p.size() > (path ? kMaxBrowserProfilePathBytes : kMaxBrowserProfileNameBytes))
    return false;
  // '~' matters only at the front, where it stands for a home folder, while ':' and '$' are
  // refused anywhere, as separator and start of a variable.
  if (p.front() == '~' || p.find_first_of(":$") != std::string_view::npos) return false;
  if (!path && (p == "." || p == "..")) return false;
  for (std::size_t i = 0; i < p.size();) {
    char32_t cp = 0;
    const std::size_t n = utf8At(p, i, cp);
    // Control characters are refused at each position, white space only at the start, so "Profile
    // 1" passes.
    if (n == 0 || isControl(cp) || (i == 0 && isPythonSpace(cp))) return false;
    i += n;
  }
  return true;
}

// ---- looking at the file system (never following into a folder's contents) ----

bool isDirAt(const std::string& path) {
  // stat follows links, so a browser folder that is itself a link is accepted, unlike the entries
  // that subfolders lists.
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

bool isFileAt(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// The entries of a folder that are folders themselves (links are not), at most
// kMaxBrowserFolderEntries entries looked at.
std::vector<std::string> subfolders(const std::string& dir) {
  std::vector<std::string> out;
  // Closes the folder on each way out; the deleter does not run when opendir gave null.
  std::unique_ptr<DIR, int (*)(DIR*)> d(::opendir(dir.c_str()), ::closedir);
  if (!d) return out;
  std::size_t seen = 0;
  while (seen < kMaxBrowserFolderEntries) {
    struct dirent* e = ::readdir(d.get());
    if (!e) break;
    std::string_view name = e->d_name;
    if (name == "." || name == "..") continue;
    // Counts files and links as well as folders, so the limit bounds the work done and not just
    // the size of the result.
    ++seen;
    bool isDir = e->d_type == DT_DIR;
    // Some file systems do not report the type in the entry. The lookup then must not follow
    // links, or they would count as folders here but not above.
    if (e->d_type == DT_UNKNOWN) {
      struct stat st {};
      isDir = ::fstatat(::dirfd(d.get()), e->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0 &&
              S_ISDIR(st.st_mode);
    }
    if (isDir) out.emplace_back(name);
  }
  return out;
}

// The first `limit` bytes of a small text file; "" when it cannot be read.
std::string readSmallFile(const std::string& path, std::size_t limit) {
  std::string out;
  // O_NONBLOCK keeps the open from hanging when the name belongs to a FIFO, which the regular-file
  // test below then turns away. O_CLOEXEC keeps the descriptor out of programs started by exec.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return out;
  struct stat st {};
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) {
    char buf[4096];
    while (out.size() < limit) {
      const ssize_t n = ::read(fd, buf, std::min(sizeof buf, limit - out.size()));
      // End of file and a read error both stop here, and what was read before is kept.
      if (n <= 0) break;
      out.append(buf, static_cast<std::size_t>(n));
    }
  }
  ::close(fd);
  return out;
}

// A place where a browser keeps its profiles; `usual` when it is the one yt-dlp looks
// in for the browser's name alone.
struct place {
  std::string root;
  bool usual;
};

// Adds a profile unless the list is full, the PROFILE would not read as it is, or it
// is already there.
void addProfile(foundBrowser& b, const place& where, const std::string& path) {
  if (b.Profiles.size() >= kMaxProfilesPerBrowser) return;
  // yt-dlp can find a direct child of the usual folder by name, so ".config/chromium/Profile 1" is
  // offered as "Profile 1". Elsewhere the value is the full path.
  const bool byName = where.usual && parentDir(path) == where.root;
  std::string value = byName ? baseName(path) : path;
  if (!profileTextReadsAsItIs(value)) return;
  // Duplicates are judged by path, so two profiles.ini sections naming one folder give one entry.
  for (const browserProfile& p : b.Profiles) {
    if (p.Path == path) return;
  }
  b.Profiles.push_back({std::move(value), path});
}

// profiles.ini: the folders of its [Profile...] sections (Path, with IsRelative=1
// below the folder of the file), in the file's order.
std::vector<std::string> firefoxProfileFolders(const std::string& root) {
  constexpr std::size_t kMaxIniBytes = 256 * 1024;
  const std::string ini = readSmallFile(joinPath(root, "profiles.ini"), kMaxIniBytes);
  std::vector<std::string> out;
  bool inProfile = false, relative = false;
  std::string path;
  // A section is judged only once it has ended, because IsRelative may come before or after Path.
  // An entry that is neither marked relative nor starts with '/' is dropped.
  auto flush = [&] {
    if (inProfile && !path.empty()) {
      if (relative) {
        out.push_back(cleanPath(joinPath(root, path)));
      } else if (path.starts_with('/')) {
        out.push_back(cleanPath(path));
      }
    }
    inProfile = relative = false;
    path.clear();
  };
  std::size_t pos = 0;
  while (pos < ini.size()) {
    std::size_t nl = ini.find('\n', pos);
    if (nl == std::string::npos) nl = ini.size();
    const std::string_view line = trimView(std::string_view(ini).substr(pos, nl - pos));
    pos = nl + 1;
    if (line.starts_with('[')) {
      flush();
      // Other sections switch this off, so a Path key in them is ignored.
      inProfile = line.starts_with("[Profile") && line.ends_with(']');
      continue;
    }
    const std::size_t eq = line.find('=');
    if (!inProfile || eq == std::string_view::npos) continue;
    const std::string_view key = trimView(line.substr(0, eq));
    const std::string_view val = trimView(line.substr(eq + 1));
    if (key == "Path") path = std::string(val);
    if (key == "IsRelative") relative = val == "1";
  }
  // No header follows the last section, so without this call its profile would be lost.
  flush();
  return out;
}

// Reports the profiles from profiles.ini that have a cookies.sqlite. The slash added to the root
// in the test for Default keeps a sibling folder such as "firefox-old" from counting as below it.
void findFirefox(foundBrowser& b, const place& where) {
  for (const std::string& dir : firefoxProfileFolders(where.root)) {
    if (!isFileAt(joinPath(dir, "cookies.sqlite"))) continue;
    // yt-dlp finds it by the browser's name alone only below the usual place.
    if (where.usual && dir.starts_with(where.root + "/")) b.Default = true;
    addProfile(b, where, dir);
  }
}

// The database may lie in the profile folder itself or in its Network subfolder; either is enough.
bool holdsChromiumCookies(const std::string& dir) {
  return isFileAt(joinPath(dir, "Cookies")) || isFileAt(joinPath(dir, "Network/Cookies"));
}

// "Default" first, then "Profile N" by N; other folders are not profiles.
bool chromiumProfileName(std::string_view name, unsigned long& order) {
  if (name == "Default") {
    order = 0;
    return true;
  }
  if (!name.starts_with("Profile ")) return false;
  std::string_view n = name.substr(8);
  // all_of is true for empty text, hence the separate test. Nine digits at most keep the number,
  // plus one, within even a 32-bit unsigned long.
  if (n.empty() || n.size() > 9 ||
      !std::ranges::all_of(n, [](char c) { return c >= '0' && c <= '9'; }))
    return false;
  // Adding one leaves 0 to "Default", so "Profile 0" sorts after it as 1.
  order = std::strtoul(std::string(n).c_str(), nullptr, 10) + 1;
  return true;
}

void findChromium(foundBrowser& b, const place& where) {
  std::vector<std::pair<unsigned long, std::string>> found;
  for (const std::string& name : subfolders(where.root)) {
    unsigned long order = 0;
    if (!chromiumProfileName(name, order)) continue;
    if (holdsChromiumCookies(joinPath(where.root, name))) found.emplace_back(order, name);
  }
  // Folder entries come in no fixed order. Sorting by number puts "Profile 2" before "Profile 10",
  // and it must precede addProfile, which stops at a maximum and so keeps the lowest numbers.
  std::ranges::sort(found);
  for (const auto& [order, name] : found) {
    // Any profile with cookies in the usual folder sets this, not just the one called "Default".
    if (where.usual) b.Default = true;
    addProfile(b, where, joinPath(where.root, name));
  }
}

// Opera keeps one profile, in its folder itself.
void findOpera(foundBrowser& b, const place& where) {
  const bool holds =
      holdsChromiumCookies(where.root) || holdsChromiumCookies(joinPath(where.root, "Default"));
  if (!holds) return;
  // In the usual folder the browser's name alone is enough, so no profile is listed. Elsewhere
  // yt-dlp needs the path, and the root itself is added as the profile.
  if (where.usual) {
    b.Default = true;
  } else {
    addProfile(b, where, where.root);
  }
}

// Lists the usual folder first, then the Snap and Flatpak ones, so the usual profiles are first to
// fill the limited list. An unknown name gives an empty list.
std::vector<place> placesOf(const browserHome& home, std::string_view name) {
  std::vector<place> out;
  // Without a home folder nothing is searched, even when ConfigHome is set.
  if (home.Home.empty()) return out;
  const std::string h = home.Home;
  auto flatpak = [&](std::string_view app, std::string_view folder) {
    return joinPath(h, ".var/app/" + std::string(app) + "/config/" + std::string(folder));
  };
  auto usualConfig = [&](std::string_view folder) {
    // With no ConfigHome the usual folder is left out, while the others, which hang off the home
    // folder, are still tried.
    if (!home.ConfigHome.empty()) out.push_back({joinPath(home.ConfigHome, folder), true});
  };
  if (name == "firefox") {
    out = {{joinPath(h, ".mozilla/firefox"), true},
           {joinPath(h, "snap/firefox/common/.mozilla/firefox"), false},
           {joinPath(h, ".var/app/org.mozilla.firefox/.mozilla/firefox"), false}};
  } else if (name == "chromium") {
    usualConfig("chromium");
    out.push_back({joinPath(h, "snap/chromium/common/chromium"), false});
    out.push_back({flatpak("org.chromium.Chromium", "chromium"), false});
  } else if (name == "chrome") {
    usualConfig("google-chrome");
    out.push_back({flatpak("com.google.Chrome", "google-chrome"), false});
  } else if (name == "brave") {
    usualConfig("BraveSoftware/Brave-Browser");
    out.push_back({flatpak("com.brave.Browser", "BraveSoftware/Brave-Browser"), false});
  } else if (name == "edge") {
    usualConfig("microsoft-edge");
    out.push_back({flatpak("com.microsoft.Edge", "microsoft-edge"), false});
  } else if (name == "opera") {
    usualConfig("opera");
    out.push_back({flatpak("com.opera.Opera", "opera"), false});
  } else if (name == "vivaldi") {
    usualConfig("vivaldi");
    out.push_back({flatpak("com.vivaldi.Vivaldi", "vivaldi"), false});
  }
  // addProfile and findFirefox compare roots with profile paths as text, so the roots have to be
  // in the same cleaned form.
  for (place& p : out) p.root = cleanPath(p.root);
  return out;
}

// The result points into cookieBrowsers and is null for an unknown name. Case matters here;
// normalizeCookieProfile is what lowers the name.
const cookieBrowser* browserNamed(std::string_view name) {
  for (const cookieBrowser& b : cookieBrowsers) {
    if (b.Name == name) return &b;
  }
  return nullptr;
}

// "browser:NAME[:PROFILE]" taken apart; `hasProfile` when a second ':' is there.
void splitBrowserProfile(std::string_view profile, std::string_view& name, std::string_view& rest,
                         bool& hasProfile) {
  // The value must begin with the prefix: substr throws when the text is shorter than that.
  std::string_view s = profile.substr(kBrowserCookiesPrefix.size());
  // Only the first colon splits. Later ones stay in `rest`, and "browser:firefox:" gives a profile
  // that is present but empty; profileTextReadsAsItIs refuses both.
  const std::size_t colon = s.find(':');
  hasProfile = colon != std::string_view::npos;
  name = hasProfile ? s.substr(0, colon) : s;
  rest = hasProfile ? s.substr(colon + 1) : std::string_view();
}

std::string absoluteOrEmpty(const char* v) {
  return v && v[0] == '/' ? cleanPath(v) : std::string();
}

}  // namespace

std::string normalizeCookieProfile(std::string_view raw) {
  std::string t = trimSpace(raw);
  // The prefix is recognized in any case; other values are handed to lowerOr with "none" as the
  // fallback.
  if (!asciiLower(t.substr(0, kBrowserCookiesPrefix.size())).starts_with(kBrowserCookiesPrefix))
    return lowerOr(raw, "none");
  // The search starts behind the prefix, whose own colon would otherwise be found.
  const std::size_t nameEnd = t.find(':', kBrowserCookiesPrefix.size());
  if (nameEnd == std::string::npos) return asciiLower(std::move(t));
  // Only the part up to the name is lowered, since folder names are case-sensitive:
  // "Browser:Firefox:Work" becomes "browser:firefox:Work".
  return asciiLower(t.substr(0, nameEnd)) + t.substr(nameEnd);
}

browserHome currentBrowserHome() {
  browserHome h;
  h.Home = absoluteOrEmpty(std::getenv("HOME"));
  // A home of "/" counts as none, so placesOf gives no folders for it.
  if (h.Home == "/") h.Home.clear();
  // yt-dlp takes XDG_CONFIG_HOME whenever it is set; a relative one finds nothing here.
  if (const char* x = std::getenv("XDG_CONFIG_HOME")) {
    // A variable that is set but empty also ends up here and leaves ConfigHome empty, with no
    // fallback to ".config".
    h.ConfigHome = absoluteOrEmpty(x);
  } else if (!h.Home.empty()) {
    h.ConfigHome = joinPath(h.Home, ".config");
  }
  return h;
}

foundBrowser discoverBrowser(const browserHome& home, std::string_view name) {
  foundBrowser b;
  const cookieBrowser* known = browserNamed(name);
  if (!known) return b;
  b.Name = known->Name;
  b.Label = known->Label;
  for (const place& where : placesOf(home, name)) {
    if (!isDirAt(where.root)) continue;
    if (name == "firefox") {
      findFirefox(b, where);
    } else if (name == "opera") {
      findOpera(b, where);
    } else {
      findChromium(b, where);
    }
  }
  return b;
}

std::vector<foundBrowser> discoverBrowsers(const browserHome& home) {
  std::vector<foundBrowser> out;
  for (const cookieBrowser& known : cookieBrowsers) {
    foundBrowser b = discoverBrowser(home, known.Name);
    // Default has to be tested too: Opera in its usual folder sets it without listing a profile.
    if (b.Default || !b.Profiles.empty()) out.push_back(std::move(b));
  }
  return out;
}

// Gives an empty view when the value is accepted, else the key of the message to show. A bare
// browser name, or a plain profile name for a browser other than Opera, is accepted without
// looking at the disk.
std::string_view checkBrowserCookieProfile(std::string_view profile, const browserHome& home) {
  std::string_view name, rest;
  bool hasProfile = false;
  splitBrowserProfile(profile, name, rest, hasProfile);
  if (!browserNamed(name)) return msg::kInvalidCookieBrowser;
  if (!hasProfile) return {};
  if (!profileTextReadsAsItIs(rest)) return msg::kInvalidCookieBrowserProfile;
  const bool path = rest.find('/') != std::string_view::npos;
  // Opera has no named profiles: yt-dlp would look in its usual folder all the same.
  if (!path && name != "opera") return {};
  // The path must equal a discovered one character for character, so a trailing slash is enough to
  // be refused, as is a profile left out because the list was full. A plain Opera name has no
  // slash and so matches none of the paths.
  for (const browserProfile& p : discoverBrowser(home, name).Profiles) {
    if (p.Path == rest) return {};
  }
  return msg::kUnknownCookieBrowserProfile;
}

// Drops the prefix and keeps the rest: "browser:chrome:Profile 1" becomes "chrome:Profile 1".
// Nothing is checked here; that is the task of checkBrowserCookieProfile.
std::string cookiesFromBrowserArg(std::string_view profile) {
  std::string_view name, rest;
  bool hasProfile = false;
  splitBrowserProfile(profile, name, rest, hasProfile);
  std::string arg(name);
  if (hasProfile) arg += ":" + std::string(rest);
  return arg;
}

std::string withoutCookieValues(std::string_view text) {
  constexpr std::string_view kSkipped = "skipping cookie file entry due to ";
  std::string out;
  out.reserve(text.size());
  std::size_t pos = 0;
  while (pos < text.size()) {
    std::size_t nl = text.find('\n', pos);
    // The line includes its newline, so lines that are kept are copied with their ending
    // unchanged, and a last line without one gains none.
    const std::size_t end = nl == std::string_view::npos ? text.size() : nl + 1;
    std::string_view line = text.substr(pos, end - pos);
    pos = end;
    // A line that starts with a brace after trimming is dropped whole, newline included.
    if (trimView(line).starts_with('{')) continue;
    if (std::size_t at = line.find(kSkipped); at != std::string_view::npos) {
      // "...due to <reason>: '<the line of the file>'": the quoted line goes.
      std::size_t q = line.find(": '", at);
      if (q == std::string_view::npos) q = line.find(": \"", at);
      if (q != std::string_view::npos) {
        out.append(line.substr(0, q));
        // The cut took the newline along with the quoted text, so it is put back if the line had
        // one; otherwise the next line would run on.
        if (nl != std::string_view::npos) out += '\n';
        continue;
      }
    }
    out.append(line);
  }
  return out;
}

}  // namespace quorvel
