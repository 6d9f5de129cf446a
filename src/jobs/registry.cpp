/*
 * Keeps the registry's jobs in a map under one shared mutex and answers questions about them.
 * Insertion and pruning take the exclusive lock, which also raises the change count when it is
 * released; lookups, counts and lists take the shared lock. Jobs leave the lock as copies without
 * handles, so a caller can encode one with jobJSON while the pipeline goes on changing the
 * original. The status predicates decide what pruning may remove and what counts as active.
 */
#include "jobs/registry.h"

#include <algorithm>
#include <nlohmann/json.hpp>

#include "api/respond.h"

namespace quorvel {

namespace {

// The copy that leaves the lock: same fields, no handles.
job copyWithoutHandles(const job& j) {
  job c = j;
  // Copies of a stop source share one stop state, so without this reset a caller could cancel the
  // real job through its copy.
  c.cancel = std::stop_source(std::nostopstate);
  c.process.reset();
  return c;
}

}  // namespace

bool isActiveStatus(std::string_view s) { return isInProgressStatus(s) || s == statusCancelling; }

// A status outside the known eight is neither finished nor active, so pruning would never remove
// such a job.
bool isFinishedStatus(std::string_view s) {
  return s == statusDone || s == statusError || s == statusCancelled;
}

bool isInProgressStatus(std::string_view s) {
  return s == statusQueued || s == statusStarting || s == statusDownloading ||
         s == statusProcessing;
}

nlohmann::ordered_json jobJSON(const job& j) {
  nlohmann::ordered_json o = nlohmann::ordered_json::object();
  o["id"] = j.ID;
  o["url"] = j.URL;
  o["mode"] = j.Mode;
  o["compression"] = j.Compression;
  o["normalize_audio"] = j.NormalizeAudio;
  o["mp3_bitrate"] = j.MP3Bitrate;
  o["cookie_profile"] = j.CookieProfile;
  o["user_agent_profile"] = j.UserAgentProfile;
  if (!j.Title.empty()) o["title"] = j.Title;
  if (!j.Filename.empty()) o["filename"] = j.Filename;
  if (j.OutputCount != 0) o["output_count"] = j.OutputCount;
  o["status"] = j.Status;
  if (j.Progress) {
    o["progress"] = api::jsonNumber(*j.Progress);
  } else {
    o["progress"] = nullptr;
  }
  if (!j.Error.empty()) o["error"] = j.Error;
  o["created_at"] = j.CreatedAt;
  if (!j.FinishedAt.empty()) o["finished_at"] = j.FinishedAt;
  // Sent only when true; a missing key means false.
  if (j.UpdateHint) o["update_hint"] = true;
  return o;
}

server::server(retentionPolicy r, std::int64_t maxConcurrentJobs)
    : retention(r), workers(maxConcurrentJobs <= 0 ? 2 : maxConcurrentJobs) {}

void server::insertJob(std::shared_ptr<job> j) {
  // The map key is a string of its own, because the job keeps its ID after the move.
  std::string id = j->ID;
  std::unique_lock lk(mu);
  jobs.insert_or_assign(std::move(id), std::move(j));
}

void server::pruneFinishedJobs() {
  std::unique_lock lk(mu);
  std::erase_if(jobs, [](const auto& kv) { return isFinishedStatus(kv.second->Status); });
}

void server::pruneHistoryToLimit() {
  const std::int64_t limit = retention.MaxJobHistory;
  if (limit <= 0) return;

  std::unique_lock lk(mu);
  std::vector<std::pair<std::int64_t, const std::string*>> finished;
  for (const auto& [id, j] : jobs) {
    if (isFinishedStatus(j->Status)) finished.emplace_back(j->CreatedSort, &id);
  }
  if (static_cast<std::int64_t>(finished.size()) <= limit) return;

  // At least 1 here, so the index `excess - 1` is valid. With 105 finished jobs and a limit of
  // 100, excess is 5: the fifth oldest lands at index 4 and indexes 0 to 4 hold the jobs to
  // remove.
  const auto excess =
      static_cast<std::ptrdiff_t>(finished.size()) - static_cast<std::ptrdiff_t>(limit);
  // Only the oldest `excess` need to be known, not a full order.
  std::nth_element(finished.begin(), finished.begin() + (excess - 1), finished.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });
  // `finished` points at keys inside the map, which die with their entries, so the ids are copied
  // before erasing.
  std::vector<std::string> doomed;
  doomed.reserve(static_cast<std::size_t>(excess));
  for (auto it = finished.begin(); it != finished.begin() + excess; ++it)
    doomed.push_back(*it->second);
  for (const auto& id : doomed) jobs.erase(id);
}

std::vector<job> server::newestJobs(std::size_t limit, std::uint64_t* version) const {
  std::vector<const job*> order;
  std::vector<job> out;
  std::shared_lock lk(mu);
  // Read under the same shared lock as the jobs, so no change can fall between the count and the
  // copies.
  if (version) *version = mu.changes();
  order.reserve(jobs.size());
  for (const auto& [id, j] : jobs) order.push_back(j.get());
  const auto newer = [](const job* a, const job* b) { return a->CreatedSort > b->CreatedSort; };
  // Caps the sort range when fewer jobs exist than asked for; a limit of 0 gives an empty list.
  const std::size_t n = std::min(limit, order.size());
  std::partial_sort(order.begin(), order.begin() + static_cast<std::ptrdiff_t>(n), order.end(), newer);
  out.reserve(n);
  for (std::size_t i = 0; i < n; ++i) out.push_back(copyWithoutHandles(*order[i]));
  return out;
}

std::optional<job> server::findJob(const std::string& id) const {
  std::shared_lock lk(mu);
  auto it = jobs.find(id);
  if (it == jobs.end()) return std::nullopt;
  return copyWithoutHandles(*it->second);
}

std::size_t server::countInProgress() const {
  std::shared_lock lk(mu);
  return static_cast<std::size_t>(std::count_if(jobs.begin(), jobs.end(), [](const auto& kv) {
    return isInProgressStatus(kv.second->Status);
  }));
}

std::vector<std::string> server::activeJobIDs() const {
  std::vector<std::string> ids;
  std::shared_lock lk(mu);
  for (const auto& [id, j] : jobs) {
    if (isActiveStatus(j->Status)) ids.push_back(id);
  }
  return ids;
}

}  // namespace quorvel
