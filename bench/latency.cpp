// Latency of one endpoint at a steady request rate.
// Usage: latency PORT PATH RATE SECONDS. Sends GET PATH over one keep-alive
// connection RATE times a second and prints p50, p99 and the maximum in milliseconds.
// Each latency counts from the moment the request was due, not from when it could be
// sent, so a stall also counts against the requests that queued behind it. The first
// half second of requests warms the connection up and is not counted.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

using Clock = std::chrono::steady_clock;

// Reads one answer whole (headers, then Content-Length bytes); false on failure.
static bool readAnswer(int s, std::string& buf) {
  for (;;) {
    auto end = buf.find("\r\n\r\n");
    if (end != std::string::npos) {
      auto at = buf.find("Content-Length: ");
      if (at == std::string::npos || at > end) return false;
      std::size_t total = end + 4 + std::strtoull(buf.c_str() + at + 16, nullptr, 10);
      while (buf.size() < total) {
        char tmp[65536];
        ssize_t n = read(s, tmp, sizeof tmp);
        if (n <= 0) return false;
        buf.append(tmp, n);
      }
      buf.erase(0, total);
      return true;
    }
    char tmp[65536];
    ssize_t n = read(s, tmp, sizeof tmp);
    if (n <= 0) return false;
    buf.append(tmp, n);
  }
}

int main(int argc, char** argv) {
  if (argc < 5) {
    std::fprintf(stderr, "usage: latency PORT PATH RATE SECONDS\n");
    return 2;
  }
  const int port = std::atoi(argv[1]);
  const std::string path = argv[2];
  const double rate = std::atof(argv[3]);
  const double seconds = std::atof(argv[4]);

  int s = socket(AF_INET, SOCK_STREAM, 0);
  int one = 1;
  setsockopt(s, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    std::perror("connect");
    return 2;
  }
  const std::string req =
      "GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) + "\r\n\r\n";

  const auto interval =
      std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(1.0 / rate));
  const long count = static_cast<long>(rate * seconds);
  std::vector<double> ms;
  ms.reserve(count);
  std::string buf;
  const auto start = Clock::now();
  const long warmup = static_cast<long>(rate / 2);
  for (long i = 0; i < warmup + count; ++i) {
    const auto due = start + i * interval;
    std::this_thread::sleep_until(due);
    if (write(s, req.data(), req.size()) != static_cast<ssize_t>(req.size())) {
      std::perror("write");
      return 2;
    }
    if (!readAnswer(s, buf)) {
      std::fprintf(stderr, "no answer\n");
      return 2;
    }
    if (i >= warmup)
      ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - due).count());
  }
  std::sort(ms.begin(), ms.end());
  auto at = [&](double q) {
    return ms[std::min(ms.size() - 1, static_cast<std::size_t>(q * ms.size()))];
  };
  std::printf("%ld requests: p50 %.3f ms, p99 %.3f ms, max %.3f ms\n", count, at(0.5), at(0.99),
              ms.back());
}
