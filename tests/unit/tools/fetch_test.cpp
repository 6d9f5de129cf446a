/*
 * Exercises downloads and archive unpacking end to end, with a helper process doing the work and
 * the test checking what comes back through return values, descriptors and files. Most tests run
 * the built application as the helper against a local HTTP server that misbehaves on request, or
 * against tar archives built in memory. Two tests swap in a shell script or a hanging tool, to see
 * how the caller copes with a helper that crashes, babbles or never ends. The helper's program is
 * a setting that outlasts a single test, so the fixture sets it before and after each one.
 */
#include "tools/fetch.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "fake_tools.h"

namespace quorvel {
namespace {

using testutil::TempDir;

// Every download and unpacking runs in a helper process: the built application.
class FetchTest : public testing::Test {
 protected:
  void SetUp() override { setFetchHelperProgram(QUORVEL_BINARY); }
  // Some tests leave a script, a missing path or the hanging tool set as the helper, so the real
  // program goes back in even when an assertion ends the test early.
  void TearDown() override { setFetchHelperProgram(QUORVEL_BINARY); }
};

TEST_F(FetchTest, ReleaseSourcesAreHTTPSOrLoopbackHTTP) {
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
  // An empty text from checkReleaseSource means the source is accepted; a refusal gives a message.
  for (const Case& c : cases) EXPECT_EQ(checkReleaseSource(c.url).empty(), c.ok) << c.url;
}

// A release server on 127.0.0.1 that misbehaves on purpose. Paths:
//   /file/N         200 with N bytes
//   /endless-302    a redirect to /file/10 whose own body never ends
//   /302-to/PATH    a redirect to /PATH with an empty body
//   /silent         reads the request and never answers
class MisbehavingServer {
 public:
  // The port stays 0 in the bind, so the kernel picks a free one and getsockname reads it back
  // into the same address. Connections queue from listen() on, so a client may connect before the
  // acceptor thread has run. If a step fails, no thread starts and port_ stays 0.
  MisbehavingServer() {
    listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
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
  // The order matters: the flag makes the waiting loops end, and joining the acceptor first means
  // no handler can be added while the handlers are joined. The listener closes last because the
  // acceptor polls it until then.
  ~MisbehavingServer() {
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
    // Polls in slices of 100 ms so a thread on a quiet connection notices stop_ soon. A hang-up or
    // socket error also makes poll() return above zero; the recv or send that follows then reports
    // it.
    while (!stop_) {
      pollfd p{fd, events, 0};
      if (::poll(&p, 1, 100) > 0) return true;
    }
    return false;
  }

  void acceptLoop() {
    while (ready(listener_, POLLIN)) {
      const int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) continue;
      std::lock_guard lk(mu_);
      // Each connection gets a thread of its own, so one stuck in an endless or silent answer
      // doesn't keep the next request, such as the target of a redirect, from being served.
      handlers_.emplace_back([this, fd] {
        serve(fd);
        ::close(fd);
      });
    }
  }

  bool sendAll(int fd, const std::string& data) const {
    for (std::size_t off = 0; off < data.size();) {
      if (!ready(fd, POLLOUT)) return false;
      // send() may take only part of the data, so the loop goes on from the offset reached.
      // MSG_NOSIGNAL turns a client that hung up into an error return; without it SIGPIPE would
      // end the whole test program.
      const ssize_t n = ::send(fd, data.data() + off, data.size() - off, MSG_NOSIGNAL);
      if (n <= 0) return false;
      off += static_cast<std::size_t>(n);
    }
    return true;
  }

  void serve(int fd) {
    std::string request;
    char buf[4096];
    // A request may arrive in pieces, so reading goes on until the blank line that ends the
    // headers.
    while (request.find("\r\n\r\n") == std::string::npos) {
      if (!ready(fd, POLLIN)) return;
      const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
      if (n <= 0) return;
      request.append(buf, static_cast<std::size_t>(n));
    }
    // Skips the four characters of "GET " and takes what precedes the next space. For "GET
    // /file/10 HTTP/1.1" that space is at 12, so 8 characters are taken: "/file/10".
    const std::string path = request.substr(4, request.find(' ', 4) - 4);
    if (path.starts_with("/file/")) {
      const std::string body(std::stoul(path.substr(6)), 'x');
      sendAll(fd, "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body.size()) +
                      "\r\nConnection: close\r\n\r\n" + body);
    } else if (path == "/endless-302") {
      // Without a Content-Length the body lasts until the connection closes, so the client can't
      // tell its size beforehand.
      if (!sendAll(fd, "HTTP/1.1 302 Found\r\nLocation: /file/10\r\nConnection: close\r\n\r\n")) {
        return;
      }
      // Goes on until the client hangs up or the server stops. The counter grows by whole chunks
      // handed to the kernel, which includes bytes still in socket buffers that the client never
      // read; a check on it therefore needs a generous margin over the client's limit.
      const std::string chunk(1 << 16, 'r');
      while (sendAll(fd, chunk)) redirectBytes_ += static_cast<long long>(chunk.size());
    } else if (path.starts_with("/302-to/")) {
      // Drops the 8 characters of "/302-to/" and puts one slash back: "/302-to/file/1000"
      // redirects to "/file/1000".
      sendAll(fd, "HTTP/1.1 302 Found\r\nLocation: /" + path.substr(8) +
                      "\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
    } else if (path == "/silent") {
      // Reading and discarding keeps the connection open without an answer until the client closes
      // it or the server stops.
      while (ready(fd, POLLIN) && ::recv(fd, buf, sizeof buf, 0) > 0) {
      }
    }
  }

  int listener_ = -1;
  int port_ = 0;
  // Set by the destructor and read by the acceptor and the handlers, hence atomic.
  std::atomic<bool> stop_{false};
  std::atomic<long long> redirectBytes_{0};
  std::thread acceptor_;
  // Guards handlers_, not the counters, which are atomic.
  std::mutex mu_;
  std::vector<std::thread> handlers_;
};

// Every byte received counts, a redirect's own body included: against the size limit
// and against the stall clock, which runs on across redirects.
TEST_F(FetchTest, EveryByteReceivedCountsAgainstTheLimits) {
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
  // In each case the limits not under test are kept far away: the silent redirect has a 1 second
  // stall and a total of 120, so only the stall clock can end it in time. Errors are compared by
  // their start because the stall text goes on with an address.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FILE* f = std::tmpfile();
    ASSERT_NE(f, nullptr);
    fetchLimits limits;
    limits.MaxBytes = c.maxBytes;
    limits.Stall = c.stall;
    limits.Total = std::chrono::seconds(120);
    const fetchOutcome got = fetchToFD(server.url(c.path), ::fileno(f), limits);
    std::fclose(f);
    EXPECT_EQ(got.Cause, c.cause) << got.Error;
    EXPECT_TRUE(got.Error.starts_with(c.error)) << got.Error;
  }
  // The endless redirect was cut off near the limit, not read on.
  EXPECT_LT(server.redirectBytes(), 64ll << 20);

  // The same endless redirect read into a string must stop at that call's own limit too.
  std::string text;
  const fetchOutcome list = fetchText(server.url("/endless-302"), 4096, text);
  EXPECT_EQ(list.Cause, fetchCause::tooLarge) << list.Error;
  EXPECT_EQ(list.Error, "the server sent more than 4096 bytes");
}

// A tar archive made by hand: one entry per (name, content).
std::string tarOf(const std::vector<std::pair<std::string, std::string>>& entries) {
  std::string out;
  for (const auto& [name, content] : entries) {
    // One ustar header block of 512 bytes. Numbers are octal text at fixed offsets: mode at 100,
    // owner and group at 108 and 116, size at 124, time at 136. A name over 99 characters would be
    // cut.
    char h[512] = {0};
    std::snprintf(h, 100, "%s", name.c_str());
    std::snprintf(h + 100, 8, "%07o", 0644);
    std::snprintf(h + 108, 8, "%07o", 0);
    std::snprintf(h + 116, 8, "%07o", 0);
    std::snprintf(h + 124, 12, "%011o", static_cast<unsigned>(content.size()));
    std::snprintf(h + 136, 12, "%011o", 0);
    h[156] = '0';
    std::memcpy(h + 257, "ustar", 6);
    std::memcpy(h + 263, "00", 2);
    // The checksum is the sum of all header bytes with its own field counted as eight spaces, so
    // the blanks go in first and every other field must already be set.
    std::memset(h + 148, ' ', 8);
    unsigned sum = 0;
    for (unsigned char c : h) sum += c;
    std::snprintf(h + 148, 8, "%06o", sum);
    out.append(h, 512);
    out += content;
    // Content is padded to a full block: 600 bytes leave 88 in the second block and get 424 zeros,
    // while an exact multiple of 512 gets none because of the outer remainder.
    out.append((512 - content.size() % 512) % 512, '\0');
  }
  // Two blocks of zeros mark the end of a tar archive.
  out.append(1024, '\0');
  return out;
}

// An open, unnamed file holding `data`, read from its start.
int fileWith(const std::string& data) {
  FILE* f = std::tmpfile();
  // The duplicate keeps the unnamed file alive after fclose(); the caller owns it and must close
  // it. The write leaves the offset at the end, so it is wound back before the descriptor is
  // handed out.
  const int fd = ::dup(::fileno(f));
  std::fclose(f);
  // An EXPECT rather than an ASSERT, since a fatal assertion can't be used in a function that
  // returns a value.
  EXPECT_EQ(::write(fd, data.data(), data.size()), static_cast<ssize_t>(data.size()));
  ::lseek(fd, 0, SEEK_SET);
  return fd;
}

// Each way an unpacking fails has a cause of its own, so the updater can say which.
TEST_F(FetchTest, UnpackingFailuresNameTheirCause) {
  namespace fs = std::filesystem;
  const fs::path base =
      fs::temp_directory_path() / ("quorvel-unpack-" + std::to_string(::getpid()));
  // The target sits one level below the scratch folder, so "../escaped.py" would land in base,
  // where the check below looks for it and the clean-up reaches it.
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
    // Having no entries stands for input that isn't a tar archive at all. The limit of 1000
    // applies to the sum: two files of 600 bytes each fit alone, but together they make 1200.
    const int fd =
        fileWith(c.entries.empty() ? std::string("no archive at all") : tarOf(c.entries));
    const fetchOutcome got = extractArchive(fd, dir, 1000);
    ::close(fd);
    EXPECT_EQ(got.Cause, c.cause) << got.Error;
    EXPECT_FALSE(fs::exists(base / "escaped.py"));
  }
  fs::remove_all(base);

  // A full disk, for a member copied out and for a download alike.
  const int full = ::open("/dev/full", O_WRONLY | O_CLOEXEC);
  // Every write to /dev/full fails with "no space left on device", which imitates a full disk
  // without filling one.
  ASSERT_GE(full, 0);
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
  // The callback asks for a stop from the first time it is called. The 1 MiB member is under the 2
  // MiB limit, so size can't be what ends it.
  const fetchOutcome stopped =
      extractArchiveMember(big, "deno", ::fileno(out), 2 << 20, [] { return true; });
  EXPECT_EQ(stopped.Cause, fetchCause::stopped) << stopped.Error;
  std::fclose(out);
  ::close(big);
}

void writeFile(const std::string& path, const std::string& data) {
  // The temporary stream closes at the end of this statement, so the file is complete before
  // anything reads or runs it.
  std::ofstream(path, std::ios::binary) << data;
}

// What the helper process does reaches the caller as if it had run here: the bytes in
// the caller's descriptors (a download goes on from the file's position), the
// checksum, the progress, a member's content and the answer for a missing one.
TEST_F(FetchTest, TheHelperWorksThroughTheCallersDescriptors) {
  MisbehavingServer server;
  TempDir dir;
  const std::string fetched = dir.file("fetched");
  const int fd = ::open(fetched.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
  ASSERT_GE(fd, 0);
  // Moves the descriptor's offset to 4, so the download must land after these bytes rather than
  // over them.
  ASSERT_EQ(::write(fd, "head", 4), 4);
  fetchLimits limits;
  limits.MaxBytes = 1 << 20;
  std::int64_t lastReceived = -1, lastTotal = -1;
  const fetchOutcome got =
      fetchToFD(server.url("/302-to/file/5000"), fd, limits, [&](std::int64_t r, std::int64_t t) {
        lastReceived = r;
        lastTotal = t;
      });
  ::close(fd);
  EXPECT_EQ(got.Cause, fetchCause::none) << got.Error;
  EXPECT_EQ(got.SHA256, "c59d3c0480cc2d71d8f646e735e92da65450311eec46e81a5db8c7e6e8a92054");
  EXPECT_EQ(testutil::readFile(fetched), "head" + std::string(5000, 'x'));
  // Progress counts the file's own bytes, without the 4 already in the descriptor.
  EXPECT_EQ(lastReceived, 5000);
  EXPECT_EQ(lastTotal, 5000);

  std::string text;
  const fetchOutcome small = fetchText(server.url("/file/12"), 100, text);
  EXPECT_EQ(small.Cause, fetchCause::none) << small.Error;
  EXPECT_EQ(text, std::string(12, 'x'));

  writeFile(dir.file("abc"), "abc");
  std::string err;
  EXPECT_EQ(sha256OfFile(dir.file("abc"), err),
            "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  EXPECT_EQ(err, "");
  EXPECT_EQ(sha256OfFile(dir.file("missing"), err), "");
  EXPECT_TRUE(err.starts_with("open " + dir.file("missing") + ": ")) << err;

  // A member is found by the last part of its path: asking for "deno" matches "deno-1/deno", and
  // the entry before it is passed over.
  const int archive = fileWith(tarOf({{"other", "no"}, {"deno-1/deno", "the program"}}));
  FILE* out = std::tmpfile();
  const fetchOutcome member = extractArchiveMember(archive, "deno", ::fileno(out), 1 << 20);
  EXPECT_EQ(member.Cause, fetchCause::none) << member.Error;
  // The member was written through the descriptor beneath this stream, so reading must start again
  // from the beginning.
  std::rewind(out);
  char buf[64] = {0};
  EXPECT_EQ(std::string(buf, std::fread(buf, 1, sizeof buf, out)), "the program");
  std::fclose(out);
  ::lseek(archive, 0, SEEK_SET);
  // The archive was wound back just before, since the first extraction had moved its offset;
  // otherwise a missing member would prove nothing.
  const int devNull = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
  const fetchOutcome none = extractArchiveMember(archive, "ffmpeg", devNull, 1 << 20);
  EXPECT_EQ(none.Cause, fetchCause::other);
  EXPECT_EQ(none.Error, "the archive holds no file named ffmpeg");
  ::close(archive);
  ::close(devNull);

  // The archive has no entry for the folder pkg, so the unpacking has to create it for mod.py.
  const int tree = fileWith(tarOf({{"__main__.py", "print(1)\n"}, {"pkg/mod.py", "x = 1\n"}}));
  std::filesystem::create_directory(dir.file("tree"));
  const fetchOutcome all = extractArchive(tree, dir.file("tree"), 1 << 20);
  ::close(tree);
  EXPECT_EQ(all.Cause, fetchCause::none) << all.Error;
  EXPECT_EQ(testutil::readFile(dir.file("tree/__main__.py")), "print(1)\n");
  EXPECT_EQ(testutil::readFile(dir.file("tree/pkg/mod.py")), "x = 1\n");
}

// A stand-in helper that does what `script` says (a shell script).
std::string fakeHelper(const TempDir& dir, const std::string& name, const std::string& script) {
  const std::string path = dir.file(name);
  writeFile(path, "#!/bin/sh\n" + script);
  ::chmod(path.c_str(), 0755);
  return path;
}

// A helper that crashes, says nothing that counts or cannot be started is a failure
// with a text of its own; what it does answer is read defensively, a cause intact.
TEST_F(FetchTest, AHelperThatFailsIsAFailureOfItsOwn) {
  TempDir dir;
  const int devNull = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
  // The helper answers in lines: "progress RECEIVED TOTAL", and "result CODE CHECKSUM TEXT" with
  // "-" for no checksum. Malformed lines are passed over, so a helper that prints nothing else
  // counts as having given no answer and its exit status is reported. An overlong line doesn't
  // spoil the one after it. Code 0 without a checksum is a failure for a download. The lingering
  // helper would sleep an hour, so the call must return on the answer and not on the exit.
  struct Case {
    std::string name, script;
    fetchCause cause;
    std::string error;
    std::int64_t progress;  // the last progress heard, -1 for none
  } const cases[] = {
      {"it is killed mid-way", "echo 'progress 10 100'\nkill -KILL $$\n", fetchCause::other,
       "the download helper ended unexpectedly (signal: killed)", 10},
      {"only lines of other forms",
       "echo 'result x - text'\necho 'result 0 notahash'\necho 'progress -1 5'\n"
       "echo 'progress 1 2 3'\necho hello\nexit 3\n",
       fetchCause::other, "the download helper ended without an answer (exit status 3)", -1},
      {"a cause after an overlong line",
       "head -c 20000 /dev/zero | tr '\\0' a\necho\necho 'result -4 - no room left here'\n",
       fetchCause::noSpace, "no room left here", -1},
      {"success without a checksum", "echo 'result 0 -'\n", fetchCause::other,
       "the download helper gave no checksum", -1},
      {"it answers and lingers", "echo 'result -3 - too big'\nexec sleep 3600\n",
       fetchCause::tooLarge, "too big", -1},
      {"the first result counts", "echo 'result -6 - slow'\necho 'result -2 - refused entry'\n",
       fetchCause::timedOut, "slow", -1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    setFetchHelperProgram(fakeHelper(dir, "helper", c.script));
    std::int64_t heard = -1;
    fetchLimits limits;
    limits.MaxBytes = 100;
    // Nothing needs to listen at this address, as the scripts never connect.
    const fetchOutcome got =
        fetchToFD("http://127.0.0.1:9/x", devNull, limits,
                  [&](std::int64_t received, std::int64_t) { heard = received; });
    EXPECT_EQ(got.Cause, c.cause);
    EXPECT_EQ(got.Error, c.error);
    EXPECT_EQ(heard, c.progress);
  }
  ::close(devNull);

  setFetchHelperProgram(dir.file("missing"));
  // Descriptor 0 merely fills the parameter: the helper can't be started, so nothing reads it.
  const fetchOutcome unstarted = extractArchive(0, dir.path(), 100);
  EXPECT_EQ(unstarted.Cause, fetchCause::other);
  EXPECT_TRUE(unstarted.Error.starts_with("cannot start the download helper: fork/exec " +
                                          dir.file("missing")))
      << unstarted.Error;
}

// A stop ends the helper's whole process group at once, as does a download's own time
// limit when the helper outlives it.
TEST_F(FetchTest, StopAndTheTimeLimitEndTheHelper) {
  TempDir dir;
  testutil::ScopedEnv pidsAt("FAKE_PIDS", dir.file("pids"));
  setFetchHelperProgram(testutil::fixtureTool("hang"));
  const auto began = std::chrono::steady_clock::now();
  // The stop is asked for only once the pids file exists, so the helper is known to be running
  // when it is ended.
  const fetchOutcome stopped =
      extractArchive(0, dir.path(), 100, [&] { return std::filesystem::exists(dir.file("pids")); });
  EXPECT_EQ(stopped.Cause, fetchCause::stopped);
  EXPECT_EQ(stopped.Error, "stopped");
  EXPECT_LT(std::chrono::steady_clock::now() - began, std::chrono::seconds(5));
  // The tool records its own process and one it started; both must go, which ending the direct
  // child alone would not achieve.
  const auto [helper, grandchild] = testutil::readPids(dir.file("pids"));
  // Polled, because a process may take a moment to disappear after it is ended.
  EXPECT_TRUE(testutil::eventually([&] { return testutil::processGone(helper); }));
  EXPECT_TRUE(testutil::eventually([&] { return testutil::processGone(grandchild); }));

  // Removes the first run's record, so the pids read below can only come from the second helper.
  std::filesystem::remove(dir.file("pids"));
  fetchLimits limits;
  limits.MaxBytes = 100;
  // The hanging tool never finishes by itself, so here the caller has to enforce the one second.
  limits.Total = std::chrono::seconds(1);
  const int devNull = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
  const fetchOutcome late = fetchToFD("http://127.0.0.1:9/x", devNull, limits);
  ::close(devNull);
  EXPECT_EQ(late.Cause, fetchCause::timedOut);
  EXPECT_EQ(late.Error, "the download took too long");
  const auto [lateHelper, lateGrandchild] = testutil::readPids(dir.file("pids"));
  EXPECT_TRUE(testutil::eventually([&] { return testutil::processGone(lateHelper); }));
  EXPECT_TRUE(testutil::eventually([&] { return testutil::processGone(lateGrandchild); }));
}

}  // namespace
}  // namespace quorvel
