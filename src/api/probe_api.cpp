#include "api/probe_api.h"

#include <algorithm>
#include <chrono>
#include <functional>
#include <mutex>
#include <optional>

#include "api/failure_text.h"
#include "api/messages.h"
#include "api/respond.h"
#include "base/log.h"
#include "base/preferences.h"
#include "base/settings.h"
#include "base/strings.h"
#include "media/browser_cookies.h"
#include "media/failure_cause.h"
#include "media/failure_classify.h"
#include "media/ytdlp_args.h"
#include "proc/cancel.h"
#include "proc/process.h"
#include "registry/download_request.h"
#include "registry/registry.h"
#include "storage/retention.h"
#include "tools/embedded_tools.h"
#include "tools/managed_tools.h"

namespace quorvel::api {

namespace {
// What yt-dlp's description of a page is kept of: one video's, even with hundreds of
// formats, or a flat list of the longest playlists, is well below it.
constexpr std::size_t kMaxProbeBytes = 4 << 20;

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

// The text of a failed yt-dlp run: its error output, else its standard output, else
// how it ended.
std::string ytdlpFailureText(const collectedRun& run) {
  // Never the cookies sent: the JSON on standard output holds them in its headers.
  std::string err = trimSpace(withoutCookieValues(run.Stderr));
  if (err.empty()) err = trimSpace(withoutCookieValues(run.Stdout));
  if (err.empty()) err = run.Failure;
  return err;
}

bool isPlaylistDocument(const nlohmann::json& doc) {
  return doc.is_object() && jsonText(doc, "_type") == "playlist" && readableInfo(doc);
}

// The playlist's title and its entries.
void readPlaylist(const nlohmann::json& doc, playlistInfo& info) {
  const std::string title = jsonText(doc, "title"), alt = jsonText(doc, "alt_title"),
                    full = jsonText(doc, "fulltitle");
  info.Title = firstUsable({&title, &full, &alt});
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
  info.Count = count;
}

std::optional<std::int64_t> jsonCount(const nlohmann::json& doc, const char* name) {
  auto it = doc.find(name);
  if (it == doc.end() || !it->is_number_integer()) return std::nullopt;
  return it->get<std::int64_t>();
}

void readDetails(const nlohmann::json& doc, probeDetails& d) {
  if (auto it = doc.find("duration"); it != doc.end() && it->is_number()) {
    const double v = it->get<double>();
    if (v > 0) d.Duration = v;
  }
  d.Thumbnail = jsonText(doc, "thumbnail");
  d.PlaylistCount = jsonCount(doc, "playlist_count");
  d.Playlist = jsonCount(doc, "playlist_index").has_value() || d.PlaylistCount.has_value();
  if (d.PlaylistCount && *d.PlaylistCount < 1) d.PlaylistCount.reset();
  d.Formats = readFormats(doc, d.Duration);
}

nlohmann::ordered_json formatJSON(const mediaFormat& f) {
  auto orNull = [](const auto& v) {
    return v ? nlohmann::ordered_json(*v) : nlohmann::ordered_json(nullptr);
  };
  auto textOrNull = [](const std::string& s) {
    return s.empty() ? nlohmann::ordered_json(nullptr) : nlohmann::ordered_json(s);
  };
  nlohmann::ordered_json o;
  o["id"] = f.ID;
  o["container"] = textOrNull(f.Container);
  o["vcodec"] = textOrNull(f.VideoCodec);
  o["height"] = orNull(f.Height);
  o["fps"] = f.FPS ? nlohmann::ordered_json(jsonNumber(*f.FPS)) : nlohmann::ordered_json(nullptr);
  o["acodec"] = textOrNull(f.AudioCodec);
  o["abr"] = f.AudioBitrate ? nlohmann::ordered_json(jsonNumber(*f.AudioBitrate))
                            : nlohmann::ordered_json(nullptr);
  o["size"] = orNull(f.Size);
  o["size_approx"] = f.SizeApprox;
  o["compat"] = textOrNull(f.Compat);
  return o;
}
}  // namespace

std::string chooseProbeValue(std::string_view candidate, const std::string& current) {
  std::string c = trimSpace(candidate);
  if (c.empty() || c == "NA") return current;
  return hasNonSpace(current) ? current : c;
}

bool parseProbeInfo(std::string_view output, ytInfo& out, std::string& err, probeDetails* details) {
  ytInfo info;
  bool detailsRead = false;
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
      if (doc.is_discarded() || !doc.is_object()) continue;
      if (details && !detailsRead) {
        readDetails(doc, *details);
        detailsRead = true;
      }
      if (!readableInfo(doc)) continue;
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

bool isPlaylistEntryDocument(std::string_view line) {
  line = trimView(line);
  if (!line.starts_with('{')) return false;
  auto doc = nlohmann::json::parse(line, nullptr, false);
  if (doc.is_discarded() || !doc.is_object()) return false;
  probeDetails d;
  readDetails(doc, d);
  return d.Playlist;
}

bool parsePlaylistInfo(std::string_view output, playlistInfo& out, std::string& err) {
  std::size_t pos = 0;
  while (pos <= output.size()) {
    std::size_t nl = output.find('\n', pos);
    if (nl == std::string_view::npos) nl = output.size();
    const std::string_view line = trimView(output.substr(pos, nl - pos));
    pos = nl + 1;
    if (!line.starts_with('{')) continue;
    auto doc = nlohmann::json::parse(line, nullptr, false);
    // A playlist is read even when one of its titles could not be decoded.
    if (doc.is_discarded())
      doc = nlohmann::json::parse(replaceLoneSurrogates(line), nullptr, false);
    if (doc.is_discarded() || !doc.is_object()) continue;
    playlistInfo info;
    if (isPlaylistDocument(doc)) readPlaylist(doc, info);
    out = std::move(info);
    return true;
  }
  err = "empty probe response";
  return false;
}

namespace {

// A probe's request, read and checked.
struct probeRequest {
  std::string Lang;
  std::string PageURL;
  ytdlpOptions Opts;
};

// Reads the query of a probe (and of its neighbours). False when the request was
// answered: a method other than GET, no address, too long an address, a refused choice.
bool readProbeRequest(net::Request& req, net::Response& res, probeRequest& out) {
  if (req.method != "GET") {
    methodNotAllowed(res);
    return false;
  }
  out.Lang = requestLanguage(req);
  out.PageURL = trimSpace(req.queryParam("url"));
  if (out.PageURL.empty()) {
    writeError(res, 400, msgFor(out.Lang, kEnterURL));
    return false;
  }
  if (out.PageURL.size() > kMaxURLBytes) {
    writeError(res, 400, msgFor(out.Lang, kURLTooLong));
    return false;
  }
  auto query = [&req](std::string_view name) { return req.queryParam(name); };
  if (std::string_view refusal = buildRequestOptions(query, out.Opts); !refusal.empty()) {
    writeError(res, 400, msgFor(out.Lang, refusal));
    return false;
  }
  return true;
}

// Runs `attempt` (with the User-Agent to send) in one of the probes' turns, once more
// without the User-Agent when the failure looks like a broken extractor. False when the
// request was answered: no turn to be had, or the last attempt failed.
//
// With `failure` given, a failed attempt is not answered: its text is left there for the
// caller's answer (a refused turn is answered all the same, and leaves it empty).
bool probeInTurn(JobRegistry& srv, net::Request& req, net::Response& res, const probeRequest& p,
                 const std::function<bool(const std::string& userAgent, std::string& err)>& attempt,
                 std::optional<std::string>* failure = nullptr) {
  // A probe takes its turn among the few that may run at once. One whose client goes
  // away while it waits gives up its place; no one is left to read its answer.
  if (!srv.probes().acquire(req.clientGone)) {
    writeError(res, 400, cancellationError().Text);
    return false;
  }
  struct turn {
    WorkerSlots& slots;
    ~turn() { slots.release(); }
  } held{srv.probes()};

  std::string err;
  bool ok = attempt(p.Opts.UserAgent, err);
  // yt-dlp's text can name the application's folders; those never decide the rule.
  const std::vector<std::string> ownPaths = appFolderPaths();
  if (!ok && !p.Opts.UserAgent.empty() &&
      classifyYTDLPFailure(err, ownPaths) == kSiteExtractorChanged) {
    // A broken extractor sometimes only trips over the User-Agent: try once without.
    ok = attempt("", err);
  }
  // yt-dlp may echo the proxy it was given: its password is never shown.
  if (!ok) err = maskProxyPassword(std::move(err));
  if (!ok && failure) {
    *failure = err;
  } else if (!ok) {
    writeError(res, 400, humanizeYTDLPErrorFor(p.Lang, err, ownPaths));
  }
  return ok;
}

// What the last probes found beyond their answer, by address and choices, for a while.
class detailsCache {
 public:
  static detailsCache& instance() {
    static detailsCache* c = new detailsCache();  // lives until the process ends
    return *c;
  }
  // What a probe found, or (`failure`) the text it failed with.
  void put(const std::string& key, const probeDetails& d,
           std::optional<std::string> failure = std::nullopt) {
    std::lock_guard lk(mu_);
    std::erase_if(entries_, [&](const entry& e) { return e.Key == key; });
    if (entries_.size() >= kKept) entries_.erase(entries_.begin());
    entries_.push_back({key, d, std::move(failure), std::chrono::steady_clock::now()});
  }
  struct found {
    probeDetails Details;
    std::optional<std::string> Failure;
  };
  std::optional<found> get(const std::string& key) {
    std::lock_guard lk(mu_);
    const auto now = std::chrono::steady_clock::now();
    std::erase_if(entries_, [&](const entry& e) { return now - e.At > kFresh; });
    for (const entry& e : entries_) {
      if (e.Key == key) return found{e.Details, e.Failure};
    }
    return std::nullopt;
  }

 private:
  static constexpr std::size_t kKept = 32;
  static constexpr std::chrono::minutes kFresh{15};
  struct entry {
    std::string Key;
    probeDetails Details;
    std::optional<std::string> Failure;
    std::chrono::steady_clock::time_point At;
  };
  std::mutex mu_;
  std::vector<entry> entries_;  // oldest first
};

std::string detailsKey(const probeRequest& p) {
  return p.PageURL + '\n' + p.Opts.CookieProfile + '\n' + p.Opts.UserAgent;
}

// Probes the page as GET "/api/probe" does, and keeps what it found beyond its answer,
// or the text it failed with. A failure is answered here unless `failure` is given (see
// probeInTurn).
bool probeAndKeep(JobRegistry& srv, net::Request& req, net::Response& res, const probeRequest& p,
                  ytInfo& info, probeDetails& details,
                  std::optional<std::string>* failure = nullptr) {
  std::optional<std::string> failed;
  const bool ok = probeInTurn(
      srv, req, res, p,
      [&](const std::string& ua, std::string& err) {
        details = {};
        return probeURL(req.clientGone, p.PageURL, p.Opts.CookieProfile, ua, p.Opts.YouTube, info,
                        err, &details);
      },
      &failed);
  if (ok) {
    detailsCache::instance().put(detailsKey(p), details);
    // What a download of this address may then choose from.
    std::vector<std::string> ids;
    for (const mediaFormat& f : details.Formats) ids.push_back(f.ID);
    probedFormatIDs::instance().put(p.PageURL, std::move(ids));
  }
  // (probeInTurn has masked the proxy's password in it already.)
  if (failed) {
    detailsCache::instance().put(detailsKey(p), {}, failed);
    if (failure) {
      *failure = std::move(failed);
    } else {
      writeError(res, 400, humanizeYTDLPErrorFor(p.Lang, *failed, appFolderPaths()));
    }
  }
  return ok;
}

// The failure of a probe as its details tell it: the probe's answer, and its cause.
void writeProbeFailure(net::Response& res, const probeRequest& p, const std::string& failure) {
  const std::vector<std::string> ownPaths = appFolderPaths();
  const auto now = std::chrono::system_clock::now().time_since_epoch();
  const std::string at =
      localTimeText(std::chrono::duration_cast<std::chrono::seconds>(now).count());
  nlohmann::ordered_json body;
  body["error"] = humanizeYTDLPErrorFor(p.Lang, failure, ownPaths);
  body["failure"] = causeJSON(p.Lang, classifyFailureCause(failure, true, ownPaths), failure, at);
  writeJSON(res, 400, body);
}

}  // namespace

void handleProbe(JobRegistry& srv, net::Request& req, net::Response& res) {
  probeRequest p;
  if (!readProbeRequest(req, res, p)) return;
  ytInfo info;
  probeDetails details;
  if (!probeAndKeep(srv, req, res, p, info, details)) return;
  std::string extractor = hasNonSpace(info.ExtractorKey) ? info.ExtractorKey
                          : hasNonSpace(info.Extractor)  ? info.Extractor
                                                         : std::string();
  nlohmann::ordered_json body;
  body["title"] = info.Title;
  body["extractor"] = extractor;
  writeJSON(res, 200, body);
}

void handleProbeDetails(JobRegistry& srv, net::Request& req, net::Response& res) {
  probeRequest p;
  if (!readProbeRequest(req, res, p)) return;
  std::optional<probeDetails> details;
  if (auto kept = detailsCache::instance().get(detailsKey(p))) {
    if (kept->Failure) {
      writeProbeFailure(res, p, *kept->Failure);
      return;
    }
    details = kept->Details;
  } else {
    ytInfo info;
    details.emplace();
    std::optional<std::string> failure;
    if (!probeAndKeep(srv, req, res, p, info, *details, &failure)) {
      if (failure) writeProbeFailure(res, p, *failure);
      return;
    }
  }
  nlohmann::ordered_json body;
  body["playlist"] = details->Playlist;
  if (details->PlaylistCount) body["playlist_count"] = *details->PlaylistCount;
  if (details->Duration) body["duration"] = jsonNumber(*details->Duration);
  if (!details->Thumbnail.empty()) body["thumbnail"] = details->Thumbnail;
  if (!details->Formats.empty()) {
    nlohmann::ordered_json formats = nlohmann::ordered_json::array();
    for (const mediaFormat& f : details->Formats) formats.push_back(formatJSON(f));
    body["formats"] = std::move(formats);
    // What a chosen format may take before the storage limit refuses more.
    if (const std::int64_t limit = srv.storage().MaxBytes; limit > 0) {
      std::string err;
      const std::int64_t used = downloadsUsageBytes(err);
      if (err.empty()) body["storage_free"] = std::max<std::int64_t>(0, limit - used);
    }
  }
  writeJSON(res, 200, body);
}

void handlePlaylist(JobRegistry& srv, net::Request& req, net::Response& res) {
  probeRequest p;
  if (!readProbeRequest(req, res, p)) return;
  playlistInfo list;
  const bool ok = probeInTurn(srv, req, res, p, [&](const std::string& ua, std::string& err) {
    const std::shared_ptr<const ytdlpChoice> program = currentYTDLP();
    const ytdlpOptions opts{p.Opts.CookieProfile, ua, p.Opts.YouTube,
                            ytdlpTakesJSRuntimes(program->Version)};
    collectedRun run =
        runCollect(processSpec{program->Program, buildYTDLPPlaylistArgs(opts, p.PageURL),
                               currentFolders()->DownloadDir, childStream::pipe, childStream::pipe},
                   req.clientGone, collectOptions{.Enough = nullptr, .StdoutCap = kMaxProbeBytes});
    if (!run.Failure.empty()) {
      err = ytdlpFailureText(run);
      return false;
    }
    std::string parseErr;
    if (!parsePlaylistInfo(run.Stdout, list, parseErr)) {
      err = "could not parse yt-dlp metadata: " + parseErr;
      return false;
    }
    return true;
  });
  if (!ok) return;
  nlohmann::ordered_json entries = nlohmann::ordered_json::array();
  for (const playlistEntry& e : list.Entries) {
    entries.push_back(nlohmann::ordered_json{{"index", e.Index}, {"title", e.Title}});
  }
  nlohmann::ordered_json body;
  body["title"] = list.Title;
  body["playlist_count"] = list.Count;
  body["entries"] = std::move(entries);
  writeJSON(res, 200, body);
}

}  // namespace quorvel::api

namespace quorvel::api {

bool probeURL(std::stop_token stop, const std::string& pageURL, const std::string& cookieProfile,
              const std::string& userAgent, bool youTube, ytInfo& out, std::string& err,
              probeDetails* details) {
  const std::shared_ptr<const ytdlpChoice> program = currentYTDLP();
  ytdlpOptions opts{cookieProfile, userAgent, youTube, ytdlpTakesJSRuntimes(program->Version)};
  processSpec spec;
  spec.Program = program->Program;
  spec.Args = buildYTDLPProbeArgs(opts, pageURL);
  spec.Dir = currentFolders()->DownloadDir;
  spec.Stdout = childStream::pipe;
  spec.Stderr = childStream::pipe;
  // On a playlist yt-dlp would go on to extract every entry: the first tells enough.
  collectedRun run =
      runCollect(std::move(spec), std::move(stop),
                 collectOptions{.Enough = isPlaylistEntryDocument, .StdoutCap = kMaxProbeBytes});
  if (run.OutputCapped) {
    err = run.Failure;
    return false;
  }
  if (!run.Failure.empty()) {
    err = ytdlpFailureText(run);
    return false;
  }
  std::string parseErr;
  if (!parseProbeInfo(run.Stdout, out, parseErr, details)) {
    err = "could not parse yt-dlp metadata: " + parseErr;
    return false;
  }
  return true;
}

}  // namespace quorvel::api
