// The downloaded files over HTTP: "/api/files" (list, delete all), "/downloads/" (a file
// as an attachment) and "/media/" (a file for the page's players).
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "net/http.h"

namespace quorvel {
class JobRegistry;

namespace api {

// GET: {"files": [...]} newest first (null when the folder cannot be read).
// DELETE: removes the downloaded files, prunes finished jobs, {"deleted": n}.
void handleFiles(JobRegistry& srv, net::Request& req, net::Response& res);

// DELETE "/api/files/" + name: removes that one downloaded file, {"deleted": 1}; the
// name goes through the checks of "/downloads/". Other methods: the plain 404.
void handleFileDelete(JobRegistry& srv, net::Request& req, net::Response& res);

// Any method on "/downloads/" + name: the file with "Content-Disposition: attachment".
void handleDownloadFile(JobRegistry& srv, net::Request& req, net::Response& res);

// Any method on "/media/" + name: the file with "audio/mpeg", "video/mp4" or
// "video/webm" by extension, else the type the file serving picks.
void handleMediaFile(JobRegistry& srv, net::Request& req, net::Response& res);

// The path of an existing entry inside the downloads folder for a decoded name from a
// request path; nullopt for an empty name, a name whose clean form leaves the folder
// (or starts with ".."), or nothing there. This is the lexical check only: the
// handlers also refuse what the path really leads to outside the downloads folder, or
// into the temporary or cookies folder.
std::optional<std::string> resolveDownloadTarget(std::string_view name);

}  // namespace api
}  // namespace quorvel
