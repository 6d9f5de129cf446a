// The download and job endpoints: start a download, list jobs, forget finished jobs,
// cancel or retry a job.
#pragma once

#include <optional>
#include <string>

#include "net/http.h"
#include "registry/download_request.h"

namespace quorvel {
class JobRegistry;

namespace api {

// A new job id: ten decimal digits from the clock (nanoseconds since 1970, skip 8
// digits, take 10).
std::string shortID();
std::string shortIDFromNanos(long long nanos);

// Reads and normalises a download body. Empty on a body that cannot be read.
std::optional<downloadRequest> decodeDownloadRequest(const net::Request& req);
// The message key of the first failed check, or "" when the request is valid.
std::string validateDownloadRequest(const downloadRequest& r);

void handleDownload(JobRegistry& srv, net::Request& req, net::Response& res);
void handleJobs(JobRegistry& srv, net::Request& req, net::Response& res);
// GET: jobDetailsJSON of every job that the job list shows, by id.
void handleJobDetails(JobRegistry& srv, net::Request& req, net::Response& res);
void handleJobsCompleted(JobRegistry& srv, net::Request& req, net::Response& res);
// GET: how many jobs are queued, starting, downloading or processing, all of them (the job
// list shows only the newest); the window asks before closing while there are any.
void handleJobsInProgress(JobRegistry& srv, net::Request& req, net::Response& res);
void handleJobAction(JobRegistry& srv, net::Request& req, net::Response& res);
// GET: whether the job history is written ({"writable": true, "reason": ""}), or why not,
// in the request's language: until the next start, the job list is not kept.
void handleHistoryStatus(JobRegistry& srv, net::Request& req, net::Response& res);

}  // namespace api
}  // namespace quorvel
