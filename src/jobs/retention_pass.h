// The retention pass: old downloads, the temporary folder (sparing the working folders
// of active jobs) and the job history, once or every cleanup interval.
#pragma once

#include <functional>
#include <string>
#include <vector>

namespace quorvel {

class JobRegistry;

// One retention pass: old downloads, the temporary folder (sparing the working folders
// of the registry's active jobs), the job history; logs how many files it removed, if any.
// `sparedTemp`, when given, names what the temporary folder keeps instead (start-up,
// before the registry holds the jobs of earlier runs).
void runRetentionCleanup(JobRegistry& jobs,
                         const std::function<std::vector<std::string>()>& sparedTemp = {});

// Empties the temporary folder once the jobs of earlier runs are in the registry, sparing
// the working folders it keeps (see JobRegistry::keptFolderIDs); then runs a retention
// pass every `CleanupInterval`, the first one interval from now. Returns after the first
// step when the interval is 0 or less; otherwise never returns.
void startCleanupLoop(JobRegistry& jobs);

}  // namespace quorvel
