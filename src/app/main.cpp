// Quorvel: start-up in its fixed order, then the window.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <thread>

#include "api/messages.h"
#include "api/preferences_api.h"
#include "app/handover.h"
#include "app/offer.h"
#include "app/routes.h"
#include "app/window.h"
#include "base/c_locale.h"
#include "base/config.h"
#include "base/embedded.h"
#include "base/instance.h"
#include "base/log.h"
#include "base/preferences.h"
#include "base/settings.h"
#include "history/history.h"
#include "jobs/retention_pass.h"
#include "net/guard.h"
#include "net/server.h"
#include "proc/process.h"
#include "registry/registry.h"
#include "storage/files.h"
#include "storage/retention.h"
#include "tools/embedded_tools.h"
#include "tools/fetch.h"
#include "tools/fetch_helper.h"
#include "tools/managed_tools.h"

using namespace quorvel;

namespace {

int signalPipe[2] = {-1, -1};

void onStopSignal(int sig) {
  const unsigned char n = static_cast<unsigned char>(sig);
  [[maybe_unused]] const ssize_t w = ::write(signalPipe[1], &n, 1);
}

// SIGTERM, SIGINT and SIGHUP end the process as before, once the history has written
// what was handed to it. (A handler, unlike a blocked signal, is not passed on to the
// programs we start.)
void stopHistoryOnSignals() {
  std::thread signalWatcher;
  if (::pipe2(signalPipe, O_CLOEXEC) != 0) return;
  struct sigaction sa {};
  sa.sa_handler = onStopSignal;
  sigemptyset(&sa.sa_mask);
  for (int sig : {SIGTERM, SIGINT, SIGHUP}) ::sigaction(sig, &sa, nullptr);
  const std::string noThread = startThread(signalWatcher, [] {
    unsigned char sig = 0;
    ssize_t n;
    while ((n = ::read(signalPipe[0], &sig, 1)) < 0 && errno == EINTR) {
    }
    if (n != 1) return;
    closeJobHistory();
    std::signal(sig, SIG_DFL);
    ::raise(sig);
  });
  if (noThread.empty()) {
    signalWatcher.detach();
    return;
  }
  // Nobody would read the pipe: the signals end the process as they always did.
  for (int sig : {SIGTERM, SIGINT, SIGHUP}) std::signal(sig, SIG_DFL);
  logLine("Warning: the job history is not written on a stop signal: cannot start a thread: " +
          noThread);
}

}  // namespace

int main(int argc, char** argv) {
  // The download helper (this executable started again for one download, unpacking or
  // checksum) does its one operation and nothing of the application's start.
  if (argc >= 2 && argv[1] == kFetchHelperFlag) return runFetchHelper(argc - 2, argv + 2);
  setFetchHelperProgram("/proc/self/exe");

  // A client that goes away mid-answer, or a child whose pipe closes, must not end us.
  std::signal(SIGPIPE, SIG_IGN);
  api::setAppLanguage(api::loadAppLanguage());

  // Started by the desktop with quorvel: addresses (the desktop entry's "%u"): their
  // addresses only fill the page's form, here or in the running instance. One that is
  // wrong changes nothing. Options ("-...") are not read, as before.
  std::vector<std::string> offered;
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    if (arg.empty() || arg.starts_with('-')) continue;
    std::string why;
    std::vector<std::string> urls = readOfferAddress(arg, why);
    if (urls.empty() || offered.size() + urls.size() > kMaxOfferedAddresses) {
      if (!urls.empty()) why = "more than 100 addresses";
      logLine("Refused the address " + shortForLog(arg) + ": " + why);
      return 1;
    }
    offered.insert(offered.end(), urls.begin(), urls.end());
  }

  // One instance per user (and instance name), decided before anything touches a folder:
  // a second start must not empty the temporary folder under a running one's jobs.
  const auto answers = [](const std::string& address) {
    return net::probeHealthz(address.substr(std::string_view("http://").size()),
                             std::chrono::seconds(1));
  };
  if (const instanceClaim claim = claimInstance(answers); claim.Running) {
    handOverToRunningInstance(claim.Address, offered);
  }
  // The page takes them once it has loaded.
  if (!offered.empty()) setOfferedAddresses(offered);

  setupTools();
  initManagedTools();
  initAppDirs();
  {
    auto f = currentFolders();
    mustEnsureDir(f->DownloadDir);
    mustEnsureDir(f->TempDir);
    mustEnsureDir(f->CookiesDir);
  }
  const retentionPolicy retention = loadRetentionPolicy();
  const httpServerConfig httpConfig = loadHTTPServerConfig();
  // The shared state lives until the process ends; nothing tears it down.
  auto* srv = new JobRegistry(retention, api::concurrentJobs(*currentPreferences()));
  // Whatever an earlier run left in the temporary folder goes (no job exists yet), but
  // for partial downloads, which the job history may still want; the cleanup thread
  // sees to those once it is read.
  runRetentionCleanup(*srv, foldersWithPartialDownloads);
  // The jobs of earlier runs are read in the background once the server answers; whatever
  // asks for jobs meanwhile waits for them.
  srv->awaitRestore();

  auto* router = new net::Router();
  auto staticTree = embedded::Tree::sub("web/static");
  if (!staticTree) {
    fatal("failed to create static sub-filesystem: open web/static: file does not exist");
  }
  registerRoutes(*router, *srv, *new embedded::Tree(*staticTree), raiseWindow);

  auto* http = new net::HttpServer(httpConfig);
  if (auto ec = http->listen("127.0.0.1", 0))
    fatal("failed to bind local port: " + errorCodeText(ec));
  const std::string address = http->address();

  // Every request passes the Host/Origin guard before the router.
  http->start(
      net::guardRequests(http->port(), [router](net::Request& req,
                                                net::Response& res) { router->serve(req, res); }),
      [router](const net::Request& req) { return router->runsInline(req); });
  logLine("HTTP server listening on " + address + " (downloads → " + currentFolders()->DownloadDir +
          ")");
  publishInstanceAddress("http://" + address);

  // Nothing below is needed for a first answer, so it starts only now.
  startJobHistory(*srv, std::chrono::duration_cast<std::chrono::seconds>(
                            std::chrono::system_clock::now().time_since_epoch())
                            .count());
  stopHistoryOnSignals();
  if (std::thread cleanup; startThread(cleanup, [srv] { startCleanupLoop(*srv); }).empty()) {
    cleanup.detach();
  } else {
    logLine("Warning: no retention passes until the next start: cannot start a thread");
  }
  net::waitForServer(address);
  // Versions and the daily update check run in the background, never delaying the window.
  startToolsBackgroundWork(loadAutoUpdateMode());
  openWindow("http://" + address);
  // The window closed: end at once, without waiting for running jobs, once the history
  // has what was handed to it.
  closeJobHistory();
  std::_Exit(0);
}
