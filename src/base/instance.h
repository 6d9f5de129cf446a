// One running instance per user: a lock held for the life of the process on a file in
// the instance's state folder, holding the running instance's address for a later start
// to hand over to. QUORVEL_INSTANCE names a separate instance with a state folder (and
// so a settings file and a lock) of its own.
#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <string_view>

namespace quorvel {

// Letters, digits, '-' and '_', 1 to 64 of them.
bool validInstanceName(std::string_view name);

// QUORVEL_INSTANCE, trimmed; "" for the default instance. Start-up refuses a value that
// is not a valid name (see claimInstance), so later callers only see valid ones.
std::string instanceName();

// The instance's own state folder: the user cache folder + "Quorvel" for the default
// instance, + "Quorvel/instances/NAME" for a named one. It holds the settings file and
// the lock file. "" when the cache folder is unknown or the name is not valid.
// (The tools cache folder, "Quorvel/tools", is shared by every instance.)
std::string instanceStateDir();

// The instance's own data folder, for what must outlive the process (the job history):
// the user data folder + "Quorvel" for the default instance, + "Quorvel/instances/NAME"
// for a named one. "" when the data folder is unknown or the name is not valid.
std::string instanceDataDir();

// The lock file in the state folder ("" when there is no state folder).
std::string instanceLockPath();
// Where the address goes instead when the lock file cannot be written by this user
// ("instance.address" beside it; "" when there is no state folder).
std::string instanceAddressPath();

// What a start found.
struct instanceClaim {
  bool Running = false;  // another process holds the lock
  std::string Address;   // its address, once it answers; "" when it gave none in time
};

// Start-up step 0, before anything touches a folder. Ends the process (status 1) when
// QUORVEL_INSTANCE is not a valid name. Otherwise creates the state folder (the only
// folder made here) and takes the lock file's exclusive lock for the life of the
// process, emptying the file: whatever address a killed holder left there is never
// read as ours. The lock file is never followed through a symbolic link; one that
// cannot be opened for writing (made by a run as another user) is locked through a
// read-only descriptor. When another process holds the lock, nothing is changed on
// disk and its address is awaited for at most `wait`; an address counts only once its
// server answers, so a stale one is never handed over to. Where no lock can be had at
// all (no cache folder, a folder or file that cannot be opened, a lock path that is a
// link, a FIFO or anything else but a regular file), the start ends with status 1 and
// one line naming the file and the remedy: a server without the lock could share the
// folders of a running one.
// `answers` tells whether a server answers at an address ("http://127.0.0.1:PORT").
using addressCheck = std::function<bool(const std::string& address)>;
instanceClaim claimInstance(const addressCheck& answers,
                            std::chrono::milliseconds wait = std::chrono::seconds(5));

// Writes the address ("http://127.0.0.1:PORT") into the lock file, once the server
// listens; a no-op when this process holds no lock.
void publishInstanceAddress(const std::string& baseURL);

// The address in a lock file's text: exactly "http://127.0.0.1:PORT\n" (the line break
// marks a whole write); "" for anything else.
std::string parseInstanceAddress(std::string_view text);

}  // namespace quorvel
