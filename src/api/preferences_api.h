#pragma once

#include <cstdint>

#include "net/http.h"

namespace quorvel {
class JobRegistry;
struct preferences;

namespace api {
// How many jobs run at once with `p`: its number, else MAX_CONCURRENT_JOBS.
std::int64_t concurrentJobs(const preferences& p);

// GET and POST "/api/preferences": the proxy, the speed limit and how many jobs run at
// once. A POST changes only the members it carries; null puts one back to its default.
void handlePreferences(JobRegistry& srv, net::Request& req, net::Response& res);
}  // namespace api
}  // namespace quorvel
