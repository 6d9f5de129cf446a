// The tool update's downloads run in a helper process: the application itself never
// maps the download module's libraries, not even after its start-up check.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>

#include "api/harness.h"

using qtest::App;

namespace {

// A loopback port that nothing listens on (bound once by the system's choice, then let go).
int closedPort() {
  const int s = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  int port = 0;
  if (::bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
      ::getsockname(s, reinterpret_cast<sockaddr*>(&a), &len) == 0) {
    port = ntohs(a.sin_port);
  }
  ::close(s);
  return port;
}

// The update member of /api/tools once its status is `status`, or null after 30 s.
nlohmann::json updateOnceItIs(const App& app, const std::string& status) {
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (std::chrono::steady_clock::now() < until) {
    auto doc = nlohmann::json::parse(app.request("GET", "/api/tools").body, nullptr, false);
    if (doc.is_object() && doc["update"].is_object() && doc["update"]["status"] == status) {
      return doc["update"];
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return nullptr;
}

TEST(DownloadHelper, StartUpCheckLeavesNoDownloadLibraryMapped) {
  const int port = closedPort();
  ASSERT_NE(port, 0);
  const std::string releases = "http://127.0.0.1:" + std::to_string(port) + "/releases";
  App app({{"TOOLS_AUTO_UPDATE", "auto"},
           {"QUORVEL_YTDLP_RELEASES", releases},
           {"QUORVEL_DENO_RELEASES", releases}});
  ASSERT_TRUE(app.started()) << app.log();
  // The check asked the closed port for the checksum list, through the module: the
  // refusal is the download library's own text.
  const nlohmann::json update = updateOnceItIs(app, "failed");
  ASSERT_TRUE(update.is_object()) << app.log();
  EXPECT_NE(update["error"].get<std::string>().find(std::to_string(port)), std::string::npos)
      << update.dump();

  const std::string maps = qtest::readFile("/proc/" + std::to_string(app.pid()) + "/maps");
  ASSERT_FALSE(maps.empty());
  // (Not libstdc++: the module needs it, but a sanitizer build of the application links
  // it too.)
  for (const char* lib :
       {"libcurl", "libcrypto", "libssl", "libarchive", "libnghttp2", "libssh2", "libgnutls",
        "libkrb5", "libldap", "libxml2", "libicu", "libp11-kit", "libffi"}) {
    EXPECT_EQ(maps.find(lib), std::string::npos) << lib << " is mapped:\n" << maps;
  }
}

}  // namespace
