// The job as the API sends it, and the encoded job list that GET "/api/jobs" answers
// with.
#pragma once

#include <cstddef>
#include <memory>
#include <nlohmann/json_fwd.hpp>
#include <string>

namespace quorvel {
struct job;
struct downloadRequest;
class JobRegistry;

namespace api {

// The job as the API sends it: id, url, mode, compression, normalize_audio,
// mp3_bitrate, cookie_profile, user_agent_profile, title, filename, output_count,
// status, progress, error, created_at, finished_at. Empty title, filename, error and
// finished_at and a zero output_count are left out; progress is null when absent. The
// error is in the job's language.
nlohmann::ordered_json jobJSON(const job& j);

// The job's progress: its number, or null while yt-dlp reports none.
nlohmann::ordered_json progressJSON(const job& j);

// The download choices a request carries beyond their defaults: max_height,
// section_start, section_end, subtitles with subtitle_langs, embed_metadata,
// playlist_items, format_id, audio_format. Empty when it carries none.
nlohmann::ordered_json jobChoicesJSON(const downloadRequest& r);

// What the job list leaves out: status and progress (so that a bar can move between two
// job lists), then, each only while known, downloaded_bytes, total_bytes (with
// total_estimated when it is an estimate), speed, eta, update_hint, failure (causeJSON,
// for a failed or cancelled job, in the job's language), auto_retry ({"tool", "version",
// "text"}, for a job that ran once more after a yt-dlp update), playlist_item with batch
// (the id of the first job of its playlist download, while known) and choices
// (jobChoicesJSON, left out when empty).
nlohmann::ordered_json jobDetailsJSON(const job& j);

// {"jobs": {"<id>": jobDetailsJSON, ...}} for the `limit` newest jobs, encoded.
std::string encodedJobDetails(const JobRegistry& jobs, std::size_t limit);

// The body of the job list: {"jobs": [...]} with the `limit` newest jobs, newest first,
// encoded as writeJSON encodes it. Pollers mostly ask for a list that has not changed
// since the last answer: while the registry's change count stands, the last encoding
// is given again.
std::shared_ptr<const std::string> encodedJobList(const JobRegistry& jobs, std::size_t limit);

}  // namespace api
}  // namespace quorvel
