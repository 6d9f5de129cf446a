#include "api/probe_api.h"

#include <algorithm>

#include "api/failure_text.h"
#include "api/messages.h"
#include "api/respond.h"
#include "base/settings.h"
#include "base/strings.h"
#include "base/tools.h"
#include "jobs/browser_cookies.h"
#include "jobs/cancel.h"
#include "jobs/download_request.h"
#include "jobs/failure_classify.h"
#include "jobs/managed_tools.h"
#include "jobs/process.h"
#include "jobs/registry.h"
#include "jobs/ytdlp_args.h"

namespace quorvel::api {

namespace {
bool hasNonSpace(std::string_view s) { return !trimSpace(s).empty(); }

// The first of the values that holds a non-space character, unchanged; or "".
std::string firstUsable(std::initializer_list<const std::string*> values) {
  for (const std::string* v : values) {
    if (hasNonSpace(*v)) return *v;
  }
  return "";
}

std::string jsonText(const nlohmann::json& doc, const char* name) {
  auto it = doc.find(name);
  return it != doc.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// A document whose title or extractor members are neither text nor null cannot be
// read as yt-dlp's metadata.
bool readableInfo(const nlohmann::json& doc) {
  for (const char* name : {"title", "alt_title", "fulltitle", "extractor_key", "extractor"}) {
    auto it = doc.find(name);
    if (it != doc.end() && !it->is_string() && !it->is_null()) return false;
  }
  return true;
}

// yt-dlp writes its documents in ASCII with backslash-u escapes, and a text it could not
// decode reaches them as a lone surrogate escape, which the JSON reader refuses: each
// such escape becomes U+FFFD. Everything else is kept as it is.
std::string replaceLoneSurrogates(std::string_view s) {
  auto escapeAt = [s](std::size_t i, unsigned& v) {
    if (i + 6 > s.size() || s[i] != '\\' || s[i + 1] != 'u') return false;
    v = 0;
    for (std::size_t k = i + 2; k < i + 6; ++k) {
      const char c = s[k];
      const int d = c >= '0' && c <= '9'   ? c - '0'
                    : c >= 'a' && c <= 'f' ? c - 'a' + 10
                    : c >= 'A' && c <= 'F' ? c - 'A' + 10
                                           : -1;
      if (d < 0) return false;
      v = v * 16 + static_cast<unsigned>(d);
    }
    return true;
  };
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size();) {
    unsigned v = 0;
    if (!escapeAt(i, v)) {
      // Any other escape is copied whole, so that an escaped backslash is never read
      // as the start of another escape.
      const std::size_t n = s[i] == '\\' && i + 1 < s.size() ? 2 : 1;
      out.append(s.substr(i, n));
      i += n;
      continue;
    }
    unsigned low = 0;
    if (v >= 0xD800 && v <= 0xDBFF && escapeAt(i + 6, low) && low >= 0xDC00 && low <= 0xDFFF) {
      out.append(s.substr(i, 12));
      i += 12;
    } else if (v >= 0xD800 && v <= 0xDFFF) {
      out.append("\\ufffd");
      i += 6;
    } else {
      out.append(s.substr(i, 6));
      i += 6;
    }
  }
  return out;
}

bool isPlaylistDocument(const nlohmann::json& doc) {
  return doc.is_object() && jsonText(doc, "_type") == "playlist" && readableInfo(doc);
}

// The playlist's own fields before those read so far, and its entries.
void readPlaylist(const nlohmann::json& doc, ytInfo& info) {
  const std::string title = jsonText(doc, "title"), alt = jsonText(doc, "alt_title"),
                    full = jsonText(doc, "fulltitle"), key = jsonText(doc, "extractor_key"),
                    extractor = jsonText(doc, "extractor");
  info.Title = firstUsable({&title, &full, &alt, &info.Title});
  info.AltTitle = firstUsable({&alt, &info.AltTitle});
  info.FullTitle = firstUsable({&full, &info.FullTitle});
  info.ExtractorKey = firstUsable({&key, &info.ExtractorKey});
  info.Extractor = firstUsable({&extractor, &info.Extractor});
  info.Playlist = true;
  std::int64_t listed = 0;
  if (auto it = doc.find("entries"); it != doc.end() && it->is_array()) {
    // An entry's number is its place in the list: yt-dlp lists every entry of the whole
    // playlist, those it could not read as null.
    for (const nlohmann::json& e : *it) {
      ++listed;
      if (info.Entries.size() < kMaxProbeEntries) {
        info.Entries.push_back({listed, e.is_object() ? jsonText(e, "title") : std::string()});
      }
    }
  }
  std::int64_t count = listed;
  if (auto it = doc.find("playlist_count"); it != doc.end() && it->is_number_integer()) {
    count = std::max(count, it->get<std::int64_t>());
  }
  info.PlaylistCount = count;
}
}  // namespace

std::string chooseProbeValue(std::string_view candidate, const std::string& current) {
  std::string c = trimSpace(candidate);
  if (c.empty() || c == "NA") return current;
  return hasNonSpace(current) ? current : c;
}

bool parseProbeInfo(std::string_view output, ytInfo& out, std::string& err) {
  ytInfo info;
  std::size_t pos = 0;
  while (pos <= output.size()) {
    std::size_t nl = output.find('\n', pos);
    if (nl == std::string_view::npos) nl = output.size();
    std::string line = trimSpace(output.substr(pos, nl - pos));
    pos = nl + 1;
    if (line.empty()) continue;
    std::string_view l = line;
    if (l.starts_with("probe:title:")) {
      info.Title = chooseProbeValue(l.substr(12), info.Title);
    } else if (l.starts_with("probe:extractor_key:")) {
      info.ExtractorKey = chooseProbeValue(l.substr(20), info.ExtractorKey);
    } else if (l.starts_with("probe:extractor:")) {
      info.Extractor = chooseProbeValue(l.substr(16), info.Extractor);
    } else if (l.starts_with("{")) {
      auto doc = nlohmann::json::parse(line, nullptr, false);
      if (!info.Playlist) {
        // A playlist is read even when one of its titles could not be decoded.
        nlohmann::json repaired;
        if (doc.is_discarded())
          repaired = nlohmann::json::parse(replaceLoneSurrogates(line), nullptr, false);
        const nlohmann::json& pl = doc.is_discarded() ? repaired : doc;
        if (isPlaylistDocument(pl)) {
          readPlaylist(pl, info);
          continue;
        }
      }
      if (doc.is_discarded() || !doc.is_object() || !readableInfo(doc)) continue;
      ytInfo j;
      j.Title = jsonText(doc, "title");
      j.AltTitle = jsonText(doc, "alt_title");
      j.FullTitle = jsonText(doc, "fulltitle");
      j.ExtractorKey = jsonText(doc, "extractor_key");
      j.Extractor = jsonText(doc, "extractor");
      info.Title = firstUsable({&info.Title, &j.Title, &j.FullTitle, &j.AltTitle});
      info.AltTitle = firstUsable({&info.AltTitle, &j.AltTitle});
      info.FullTitle = firstUsable({&info.FullTitle, &j.FullTitle});
      info.ExtractorKey = firstUsable({&info.ExtractorKey, &j.ExtractorKey});
      info.Extractor = firstUsable({&info.Extractor, &j.Extractor});
    }
  }
  info.Title = firstUsable({&info.Title, &info.FullTitle, &info.AltTitle});
  if (info.Title.empty() && info.ExtractorKey.empty() && info.Extractor.empty()) {
    err = "empty probe response";
    return false;
  }
  out = std::move(info);
  return true;
}

void handleProbe(JobRegistry& srv, net::Request& req, net::Response& res) {
  if (req.method != "GET") {
    methodNotAllowed(res);
    return;
  }
  const std::string lang = requestLanguage(req);
  const std::string pageURL = trimSpace(req.queryParam("url"));
  if (pageURL.empty()) {
    writeError(res, 400, msgFor(lang, kEnterURL));
    return;
  }
  if (pageURL.size() > kMaxURLBytes) {
    writeError(res, 400, msgFor(lang, kURLTooLong));
    return;
  }
  ytdlpOptions opts;
  auto query = [&req](std::string_view name) { return req.queryParam(name); };
  if (std::string_view refusal = buildRequestOptions(query, opts); !refusal.empty()) {
    writeError(res, 400, msgFor(lang, refusal));
    return;
  }
  // A probe takes its turn among the few that may run at once. One whose client goes
  // away while it waits gives up its place; no one is left to read its answer.
  if (!srv.probes().acquire(req.clientGone)) {
    writeError(res, 400, cancellationError().Text);
    return;
  }
  struct turn {
    WorkerSlots& slots;
    ~turn() { slots.release(); }
  } held{srv.probes()};

  ytInfo info;
  std::string err;
  bool ok = probeURL(req.clientGone, pageURL, opts.CookieProfile, opts.UserAgent, opts.YouTube,
                     info, err);
  // yt-dlp's text can name the application's folders; those never decide the rule.
  const std::vector<std::string> ownPaths = appFolderPaths();
  if (!ok && !opts.UserAgent.empty() &&
      classifyYTDLPFailure(err, ownPaths) == kSiteExtractorChanged) {
    // A broken extractor sometimes only trips over the User-Agent: try once without.
    ok = probeURL(req.clientGone, pageURL, opts.CookieProfile, "", opts.YouTube, info, err);
  }
  if (!ok) {
    writeError(res, 400, humanizeYTDLPErrorFor(lang, err, ownPaths));
    return;
  }
  std::string extractor = hasNonSpace(info.ExtractorKey) ? info.ExtractorKey
                          : hasNonSpace(info.Extractor)  ? info.Extractor
                                                         : std::string();
  nlohmann::ordered_json body;
  body["title"] = info.Title;
  body["extractor"] = extractor;
  if (info.Playlist) {
    body["playlist_count"] = info.PlaylistCount;
    nlohmann::ordered_json entries = nlohmann::ordered_json::array();
    for (const playlistEntry& e : info.Entries) {
      entries.push_back(nlohmann::ordered_json{{"index", e.Index}, {"title", e.Title}});
    }
    body["entries"] = std::move(entries);
  }
  writeJSON(res, 200, body);
}

}  // namespace quorvel::api

namespace quorvel::api {

bool probeURL(std::stop_token stop, const std::string& pageURL, const std::string& cookieProfile,
              const std::string& userAgent, bool youTube, ytInfo& out, std::string& err) {
  const std::shared_ptr<const ytdlpChoice> program = currentYTDLP();
  ytdlpOptions opts{cookieProfile, userAgent, youTube, ytdlpTakesJSRuntimes(program->Version)};
  processSpec spec;
  spec.Program = program->Program;
  spec.Args = buildYTDLPProbeArgs(opts, pageURL);
  spec.Dir = currentFolders()->DownloadDir;
  spec.Stdout = childStream::pipe;
  spec.Stderr = childStream::pipe;
  // The page's whole description: a few hundred KiB for the longest playlists.
  constexpr std::size_t kMaxProbeBytes = 4 << 20;
  collectedRun run = runCollect(std::move(spec), std::move(stop), kMaxProbeBytes);
  if (run.OutputCapped) {
    err = run.Failure;
    return false;
  }
  if (!run.Failure.empty()) {
    // Never the cookies sent: the JSON on standard output holds them in its headers.
    err = trimSpace(withoutCookieValues(run.Stderr));
    if (err.empty()) err = trimSpace(withoutCookieValues(run.Stdout));
    if (err.empty()) err = run.Failure;
    return false;
  }
  std::string parseErr;
  if (!parseProbeInfo(run.Stdout, out, parseErr)) {
    err = "could not parse yt-dlp metadata: " + parseErr;
    return false;
  }
  return true;
}

}  // namespace quorvel::api
