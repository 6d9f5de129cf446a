/*
 * Tests the check of release sources, downloads with their limits, and unpacking, against a local
 * server and hand-made archives, so no outside network is needed. The server has one thread that
 * accepts and one more per connection; they wait in short polls on a shared stop flag, which lets
 * the destructor join them. Downloads go to a file descriptor or a string, and the tests compare
 * the cause and the text of the outcome. Archives are built in memory and put behind a descriptor,
 * which the test closes after the extraction.
 */
#include "tools/fetch.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace quorvel {
namespace {

TEST(FetchTest, ReleaseSourcesAreHTTPSOrLoopbackHTTP) {
  struct Case {
    std::string url;
    bool ok;
  } const cases[] = {
      {"https://github.com/yt-dlp/yt-dlp/releases/latest/download", true},
      {"https://mirror.example:8443/dl", true},
      {"http://127.0.0.1:8080/current", true},
      {"http://127.1.2.3/x", true},
      {"http://localhost:9/x", true},
      {"http://LOCALHOST:9/x", true},
      {"http://[::1]:9/x", true},
      {"http://example.com/x", false},
      {"http://127.0.0.1.example.com/x", false},
      {"http://10.0.0.1/x", false},
      {"ftp://127.0.0.1/x", false},
      {"file:///tmp/x", false},
      {"github.com/yt-dlp", false},
      {"", false},
  };
  for (const Case& c : cases) EXPECT_EQ(checkReleaseSource(c.url).empty(), c.ok) << c.url;
}

// A release server on 127.0.0.1 that misbehaves on purpose. Paths:
//   /file/N         200 with N bytes
//   /endless-302    a redirect to /file/10 whose own body never ends
//   /302-to/PATH    a redirect to /PATH with an empty body
//   /silent         reads the request and never answers
class MisbehavingServer {
 public:
  MisbehavingServer() {
    listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // The port stays zero for the bind, so the system picks a free one and getsockname tells
    // which; parallel runs cannot collide.
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (::bind(listener_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
        ::listen(listener_, 16) != 0 ||
        ::getsockname(listener_, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
      return;
    }
    port_ = ntohs(a.sin_port);
    acceptor_ = std::thread([this] { acceptLoop(); });
  }
  ~MisbehavingServer() {
    // The acceptor is joined first, so that nothing is added to handlers_ while it is walked.
    // Handlers see the flag at their next poll, and they do not take mu_, so joining them under
    // the lock cannot deadlock.
    stop_ = true;
    if (acceptor_.joinable()) acceptor_.join();
    std::lock_guard lk(mu_);
    for (auto& t : handlers_) t.join();
    ::close(listener_);
  }
  std::string url(const std::string& path) const {
    return "http://127.0.0.1:" + std::to_string(port_) + path;
  }
  // Bytes sent on redirects' bodies so far.
  long long redirectBytes() const { return redirectBytes_; }

 private:
  // Waits until `fd` can be read (or written); false once the server stops.
  bool ready(int fd, short events) const {
    while (!stop_) {
      pollfd p{fd, events, 0};
      // The timeout of 100 ms bounds how long a stop goes unnoticed. An error or a hang-up also
      // counts as ready; the recv or send that follows then reports it.
      if (::poll(&p, 1, 100) > 0) return true;
    }
    return false;
  }

  void acceptLoop() {
    while (ready(listener_, POLLIN)) {
      const int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) continue;
      std::lock_guard lk(mu_);
      // A thread for each connection keeps an endless or silent answer from blocking the request
      // that a redirect leads to.
      handlers_.emplace_back([this, fd] {
        serve(fd);
        ::close(fd);
      });
    }
  }

  bool sendAll(int fd, const std::string& data) const {
    for (std::size_t off = 0; off < data.size();) {
      if (!ready(fd, POLLOUT)) return false;
      // send may take only part of the data, so off moves by what was taken. MSG_NOSIGNAL turns a
      // client's early close into an error return; otherwise SIGPIPE would end the test process.
      const ssize_t n = ::send(fd, data.data() + off, data.size() - off, MSG_NOSIGNAL);
      if (n <= 0) return false;
      off += static_cast<std::size_t>(n);
    }
    return true;
  }

  void serve(int fd) {
    std::string request;
    char buf[4096];
    while (request.find("\r\n\r\n") == std::string::npos) {
      if (!ready(fd, POLLIN)) return;
      const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
      if (n <= 0) return;
      request.append(buf, static_cast<std::size_t>(n));
    }
    // The path starts after the four characters of "GET " and ends at the next space: in "GET
    // /file/10 HTTP/1.1" that space is at 12, which leaves 8 characters.
    const std::string path = request.substr(4, request.find(' ', 4) - 4);
    if (path.starts_with("/file/")) {
      const std::string body(std::stoul(path.substr(6)), 'x');
      sendAll(fd, "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body.size()) +
                      "\r\nConnection: close\r\n\r\n" + body);
    } else if (path == "/endless-302") {
      // Without a Content-Length the body lasts until the connection closes, so the client cannot
      // tell its size beforehand.
      if (!sendAll(fd, "HTTP/1.1 302 Found\r\nLocation: /file/10\r\nConnection: close\r\n\r\n")) {
        return;
      }
      const std::string chunk(1 << 16, 'r');
      while (sendAll(fd, chunk)) redirectBytes_ += static_cast<long long>(chunk.size());
    } else if (path.starts_with("/302-to/")) {
      sendAll(fd, "HTTP/1.1 302 Found\r\nLocation: /" + path.substr(8) +
                      "\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
    } else if (path == "/silent") {
      // Ends when the client closes its side or the server stops.
      while (ready(fd, POLLIN) && ::recv(fd, buf, sizeof buf, 0) > 0) {
      }
    }
  }

  int listener_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::atomic<long long> redirectBytes_{0};
  std::thread acceptor_;
  std::mutex mu_;
  std::vector<std::thread> handlers_;
};

// Every byte received counts, a redirect's own body included: against the size limit
// and against the stall clock, which runs on across redirects.
TEST(FetchTest, EveryByteReceivedCountsAgainstTheLimits) {
  MisbehavingServer server;
  struct Case {
    std::string name, path;
    std::int64_t maxBytes;
    std::chrono::seconds stall;
    fetchCause cause;
    std::string error;  // the start of the text
  } const cases[] = {
      {"a redirect whose body never ends", "/endless-302", 1 << 20, std::chrono::seconds(30),
       fetchCause::tooLarge, "the server sent more than 1048576 bytes"},
      {"the file over the limit", "/file/2000", 1000, std::chrono::seconds(30),
       fetchCause::tooLarge, "the file is larger than 1000 bytes"},
      {"a redirect to an address that never answers", "/302-to/silent", 1 << 20,
       std::chrono::seconds(1), fetchCause::timedOut, "no data for 1 seconds from "},
      {"the file within the limit", "/302-to/file/1000", 1000 + 4096, std::chrono::seconds(30),
       fetchCause::none, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FILE* f = std::tmpfile();
    ASSERT_NE(f, nullptr);
    fetchLimits limits;
    limits.MaxBytes = c.maxBytes;
    limits.Stall = c.stall;
    // Longer than each stall time above, so the silent case is ended by the stall clock and not by
    // this one.
    limits.Total = std::chrono::seconds(120);
    const fetchOutcome got = fetchToFD(server.url(c.path), ::fileno(f), limits);
    std::fclose(f);
    EXPECT_EQ(got.Cause, c.cause) << got.Error;
    EXPECT_TRUE(got.Error.starts_with(c.error)) << got.Error;
  }
  // The endless redirect was cut off near the limit, not read on.
  EXPECT_LT(server.redirectBytes(), 64ll << 20);

  std::string text;
  const fetchOutcome list = fetchText(server.url("/endless-302"), 4096, text);
  EXPECT_EQ(list.Cause, fetchCause::tooLarge) << list.Error;
  EXPECT_EQ(list.Error, "the server sent more than 4096 bytes");
}

// A tar archive made by hand: one entry per (name, content).
std::string tarOf(const std::vector<std::pair<std::string, std::string>>& entries) {
  std::string out;
  for (const auto& [name, content] : entries) {
    char h[512] = {0};
    std::snprintf(h, 100, "%s", name.c_str());
    std::snprintf(h + 100, 8, "%07o", 0644);
    std::snprintf(h + 108, 8, "%07o", 0);
    std::snprintf(h + 116, 8, "%07o", 0);
    // Sizes are octal digits: 5000 becomes 00000011610, and the terminating zero fills the twelfth
    // byte.
    std::snprintf(h + 124, 12, "%011o", static_cast<unsigned>(content.size()));
    std::snprintf(h + 136, 12, "%011o", 0);
    h[156] = '0';
    std::memcpy(h + 257, "ustar", 6);
    std::memcpy(h + 263, "00", 2);
    // The checksum is taken with its own field read as eight spaces, so this comes after the other
    // fields are set.
    std::memset(h + 148, ' ', 8);
    unsigned sum = 0;
    for (unsigned char c : h) sum += c;
    // Writes six digits and a zero byte; the eighth byte keeps its space, as the tar format has
    // it.
    std::snprintf(h + 148, 8, "%06o", sum);
    out.append(h, 512);
    out += content;
    // Pads to whole blocks: 600 bytes get 424 more to reach 1024, and a multiple of 512 gets none.
    out.append((512 - content.size() % 512) % 512, '\0');
  }
  out.append(1024, '\0');
  return out;
}

// An open, unnamed file holding `data`, read from its start.
int fileWith(const std::string& data) {
  FILE* f = std::tmpfile();
  // The duplicate keeps the file alive after fclose; the caller owns it and has to close it.
  const int fd = ::dup(::fileno(f));
  std::fclose(f);
  EXPECT_EQ(::write(fd, data.data(), data.size()), static_cast<ssize_t>(data.size()));
  ::lseek(fd, 0, SEEK_SET);
  return fd;
}

// Each way an unpacking fails has a cause of its own, so the updater can say which.
TEST(FetchTest, UnpackingFailuresNameTheirCause) {
  namespace fs = std::filesystem;
  const fs::path base =
      fs::temp_directory_path() / ("quorvel-unpack-" + std::to_string(::getpid()));
  // One level below base, so that ../escaped.py would land in base, where the check in the loop
  // looks for it.
  const fs::path dir = base / "into";
  struct Case {
    std::string name;
    std::vector<std::pair<std::string, std::string>> entries;
    fetchCause cause;
  } const cases[] = {
      {"an entry that would land outside",
       {{"__main__.py", "x"}, {"../escaped.py", "y"}},
       fetchCause::unsafeEntry},
      {"more than the limit in all",
       {{"a", std::string(600, 'a')}, {"b", std::string(600, 'b')}},
       fetchCause::tooLarge},
      {"not an archive", {}, fetchCause::other},
      {"within the limit",
       {{"__main__.py", "print(1)\n"}, {"pkg/mod.py", "x = 1\n"}},
       fetchCause::none},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(dir);
    fs::create_directories(dir);
    const int fd =
        fileWith(c.entries.empty() ? std::string("no archive at all") : tarOf(c.entries));
    // Each of the two entries of 600 bytes fits into 1000 alone; only their sum of 1200 is over.
    const fetchOutcome got = extractArchive(fd, dir, 1000);
    ::close(fd);
    EXPECT_EQ(got.Cause, c.cause) << got.Error;
    EXPECT_FALSE(fs::exists(base / "escaped.py"));
  }
  fs::remove_all(base);

  // A full disk, for a member copied out and for a download alike.
  const int full = ::open("/dev/full", O_WRONLY | O_CLOEXEC);
  ASSERT_GE(full, 0);
  // Writes to /dev/full fail with ENOSPC. The 5000 bytes are far below the limit of 1 MiB, so the
  // size cannot be the cause reported.
  const int archive = fileWith(tarOf({{"deno", std::string(5000, 'd')}}));
  const fetchOutcome member = extractArchiveMember(archive, "deno", full, 1 << 20);
  EXPECT_EQ(member.Cause, fetchCause::noSpace) << member.Error;
  ::close(archive);
  MisbehavingServer server;
  fetchLimits limits;
  limits.MaxBytes = 1 << 20;
  const fetchOutcome download = fetchToFD(server.url("/file/5000"), full, limits);
  EXPECT_EQ(download.Cause, fetchCause::noSpace) << download.Error;
  ::close(full);

  // The time that is left ends an unpacking between its blocks.
  const int big = fileWith(tarOf({{"deno", std::string(1 << 20, 'd')}}));
  FILE* out = std::tmpfile();
  // The callback asks for a stop from its first call. The member of 1 MiB is within the limit of 2
  // MiB, so the size cannot end the unpacking first.
  const fetchOutcome stopped =
      extractArchiveMember(big, "deno", ::fileno(out), 2 << 20, [] { return true; });
  EXPECT_EQ(stopped.Cause, fetchCause::stopped) << stopped.Error;
  std::fclose(out);
  ::close(big);
}

}  // namespace
}  // namespace quorvel
