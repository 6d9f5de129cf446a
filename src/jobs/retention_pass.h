// The retention pass: old downloads, the temporary folder (sparing the working folders
// of active jobs) and the job history, once or every cleanup interval.
#pragma once

namespace quorvel {

class JobRegistry;

// One retention pass: old downloads, the temporary folder (sparing the working folders
// of the registry's active jobs), the job history; logs how many files it removed, if any.
void runRetentionCleanup(JobRegistry& jobs);

// Runs a retention pass every `CleanupInterval`, the first one interval from now.
// Returns at once when the interval is 0 or less; otherwise never returns.
void startCleanupLoop(JobRegistry& jobs);

}  // namespace quorvel
