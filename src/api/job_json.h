// The job as the API sends it, and the encoded job list that GET "/api/jobs" answers
// with.
#pragma once

#include <cstddef>
#include <memory>
#include <nlohmann/json_fwd.hpp>
#include <string>

namespace quorvel {
struct job;
class JobRegistry;

namespace api {

// The job as the API sends it: id, url, mode, compression, normalize_audio,
// mp3_bitrate, cookie_profile, user_agent_profile, title, filename, output_count,
// status, progress, error, created_at, finished_at, update_hint. Empty title, filename,
// error and finished_at, a zero output_count and a false update_hint are left out;
// progress is null when absent. The error is in the job's language.
nlohmann::ordered_json jobJSON(const job& j);

// The body of the job list: {"jobs": [...]} with the `limit` newest jobs, newest first,
// encoded as writeJSON encodes it. Pollers mostly ask for a list that has not changed
// since the last answer: while the registry's change count stands, the last encoding
// is given again.
std::shared_ptr<const std::string> encodedJobList(const JobRegistry& jobs, std::size_t limit);

}  // namespace api
}  // namespace quorvel
