// Opens the real desktop window on a page of its own, served from a small local server,
// so that the window's services to a page can be watched from outside: the page reports
// what it sees by fetching "/report?k=KEY&v=VALUE", and each report becomes one line
// "REPORT KEY=VALUE" on standard output. "/file" is an attachment for the save dialog.
//
// The page:
//   - reports on load: `binding` (typeof chooseDownloadFolder), then `prompt` (what
//     prompt() gave, as JSON);
//   - a button "Choose" (top left, 300×60 at 20,20) calls chooseDownloadFolder() and
//     reports `chosen` (the resolved value) or `rejected` (the reason, with its type);
//     while the call is pending it reports `tick` every 100 ms;
//   - a link "Download file" (300×60 at 20,100) leads to "/file";
//   - with QUORVEL_PROBE_MEDIA set to a folder holding clip.mp4 (H.264/AAC) and clip.mp3,
//     a muted video and an audio element play them, as the page's preview dialogs do, and
//     report `video_played` / `audio_played` (the position reached, once past 0.5 s) or
//     `video_error` / `audio_error`;
//   - with QUORVEL_PROBE_STORAGE set to "KEY=VALUE", the page first stores VALUE under
//     KEY in its local storage and reports `stored` (KEY), so that a later window on
//     another port of this host starts with it (the window carries local storage over).
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <mutex>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>

#include "app/window.h"
#include "base/config.h"
#include "net/server.h"

namespace {

constexpr const char* kPage = R"HTML(<!doctype html>
<html><head><meta charset="utf-8"><title>probe</title>
<style>
  body { margin: 0; background: #1a1e24; color: #d8dde6; font: 16px sans-serif; }
  .big { position: absolute; left: 20px; width: 300px; height: 60px; display: block;
         box-sizing: border-box; border: 0; background: #0099d4; color: #fff;
         font-size: 20px; line-height: 60px; text-align: center; text-decoration: none; }
  #choose { top: 20px; }
  #save { top: 100px; }
</style></head>
<body>
<button id="choose" class="big">Choose</button>
<a id="save" class="big" href="/file">Download file</a>
<script>
function report(k, v) {
  fetch('/report?' + new URLSearchParams({ k: k, v: String(v) }));
}
fetch('/storage').then((r) => (r.ok ? r.json() : null)).then((seed) => {
  if (!seed) return;
  localStorage.setItem(seed.key, seed.value);
  report('stored', seed.key);
});
report('binding', typeof window.chooseDownloadFolder);
report('prompt', JSON.stringify(window.prompt('Download folder', '/preset')));

fetch('/media').then((r) => (r.ok ? r.json() : [])).then((names) => {
  for (const name of names) {
    const kind = name.endsWith('.mp4') ? 'video' : 'audio';
    const el = document.createElement(kind);
    el.muted = true;
    el.src = '/media/' + name;
    el.style.cssText = 'position:absolute;left:400px;top:20px;width:320px;height:180px';
    let done = false;
    el.addEventListener('timeupdate', () => {
      if (!done && el.currentTime > 0.5) { done = true; report(kind + '_played', el.currentTime.toFixed(1)); }
    });
    el.addEventListener('error', () => report(kind + '_error', el.error ? el.error.code : '?'));
    document.body.appendChild(el);
    el.play().catch((e) => report(kind + '_error', e.name));
  }
});

document.getElementById('choose').addEventListener('click', () => {
  let n = 0;
  const timer = setInterval(() => report('tick', ++n), 100);
  window.chooseDownloadFolder().then(
    (path) => { clearInterval(timer); report('chosen', JSON.stringify(path)); },
    (reason) => { clearInterval(timer); report('rejected', typeof reason + ':' + reason); });
});
</script>
</body></html>
)HTML";

std::mutex outMu;

void handle(quorvel::net::Request& req, quorvel::net::Response& res) {
  if (req.path == "/") {
    res.set("Content-Type", "text/html; charset=utf-8");
    res.body = kPage;
  } else if (req.path == "/report") {
    {
      std::lock_guard lock(outMu);
      std::cout << "REPORT " << req.queryParam("k") << "=" << req.queryParam("v") << std::endl;
    }
    res.status = 204;
  } else if (req.path == "/storage") {
    const char* seed = std::getenv("QUORVEL_PROBE_STORAGE");
    const std::string text = seed ? seed : "";
    const auto eq = text.find('=');
    if (eq == std::string::npos || eq == 0) {
      quorvel::net::plainError(res, 404, "404 page not found");
    } else {
      res.set("Content-Type", "application/json");
      res.body = nlohmann::json{{"key", text.substr(0, eq)}, {"value", text.substr(eq + 1)}}.dump();
    }
  } else if (req.path == "/media" || req.path.starts_with("/media/")) {
    const char* dir = std::getenv("QUORVEL_PROBE_MEDIA");
    if (!dir || !*dir) {
      quorvel::net::plainError(res, 404, "404 page not found");
    } else if (req.path == "/media") {
      res.set("Content-Type", "application/json");
      res.body = R"(["clip.mp4", "clip.mp3"])";
    } else {
      const std::string name = std::string(req.path.substr(7));
      std::ifstream in(std::string(dir) + "/" + (name == "clip.mp4" ? "clip.mp4" : "clip.mp3"),
                       std::ios::binary);
      std::ostringstream bytes;
      bytes << in.rdbuf();
      res.set("Content-Type", name == "clip.mp4" ? "video/mp4" : "audio/mpeg");
      res.body = bytes.str();
    }
  } else if (req.path == "/file") {
    res.set("Content-Type", "text/plain; charset=utf-8");
    res.set("Content-Disposition", "attachment; filename=\"probe file.txt\"");
    res.body = "saved through the window\n";
  } else {
    quorvel::net::plainError(res, 404, "404 page not found");
  }
}

}  // namespace

int main() {
  auto* http = new quorvel::net::HttpServer(quorvel::httpServerConfig{});
  if (auto ec = http->listen("127.0.0.1", 0)) {
    std::cerr << "probe: cannot listen: " << ec.message() << std::endl;
    return 1;
  }
  http->start(handle);
  quorvel::net::waitForServer(http->address());
  {
    std::lock_guard lock(outMu);
    std::cout << "PROBE serving http://" << http->address() << std::endl;
  }
  quorvel::openWindow("http://" + http->address());
  {
    std::lock_guard lock(outMu);
    std::cout << "PROBE window closed" << std::endl;
  }
  std::_Exit(0);
}
