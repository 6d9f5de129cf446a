#include "net/server.h"

#include <netinet/tcp.h>
#include <sys/sendfile.h>
#include <sys/socket.h>

#include <array>
#include <atomic>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http.hpp>
#include <boost/url/parse.hpp>
#include <cerrno>
#include <chrono>
#include <thread>

#include "base/c_locale.h"
#include "base/log.h"
#include "net/blocking_pool.h"
#include "net/http_date.h"

namespace quorvel::net {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;
constexpr auto kAwait = asio::as_tuple(asio::use_awaitable);

namespace {

// The socket of one connection and the watchdog deadline that closes it.
struct Conn {
  explicit Conn(tcp::socket s) : sock(std::move(s)), timer(sock.get_executor()) {}
  tcp::socket sock;
  asio::steady_timer timer;
  Clock::time_point deadline = Clock::time_point::max();
  bool finished = false;
  bool timedOut = false;

  void setDeadline(Clock::time_point t) {
    deadline = t;
    timer.expires_at(t);  // wakes the watchdog, which waits again for the new time
  }
};

Clock::time_point after(Duration d) {
  return d.count() > 0 ? Clock::now() + std::chrono::duration_cast<Clock::duration>(d)
                       : Clock::time_point::max();
}

asio::awaitable<void> watchdog(std::shared_ptr<Conn> c) {
  while (!c->finished) {
    c->timer.expires_at(c->deadline);
    co_await c->timer.async_wait(kAwait);
    if (c->finished) break;
    if (Clock::now() >= c->deadline) {
      c->timedOut = true;
      boost::system::error_code ec;
      c->sock.shutdown(tcp::socket::shutdown_both, ec);
      c->sock.close(ec);
      break;
    }
  }
}

std::string headerBlock(const Response& res, std::uint64_t length, bool close) {
  std::string h = "HTTP/1.1 " + std::to_string(res.status) + " ";
  auto reason = bhttp::obsolete_reason(static_cast<bhttp::status>(res.status));
  h.append(reason.data(), reason.size());
  h += "\r\n";
  for (const auto& f : res.headers) {
    if (beast::iequals(f.name_string(), "Content-Length") ||
        beast::iequals(f.name_string(), "Connection"))
      continue;
    h.append(f.name_string().data(), f.name_string().size());
    h += ": ";
    // A line break inside a value would start a header of its own: it becomes a space.
    for (char ch : f.value()) h.push_back(ch == '\r' || ch == '\n' ? ' ' : ch);
    h += "\r\n";
  }
  if (res.headers.find("Date") == res.headers.end()) {
    h +=
        "Date: " +
        formatHttpDate(std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now())) +
        "\r\n";
  }
  bool bodiless = res.status == 304 || res.status == 204 || (res.status >= 100 && res.status < 200);
  if (!bodiless) h += "Content-Length: " + std::to_string(length) + "\r\n";
  if (close) h += "Connection: close\r\n";
  h += "\r\n";
  return h;
}

// Sends `len` bytes of an open file from `off` with sendfile, waiting for the socket
// whenever its buffer is full.
asio::awaitable<bool> sendFileRange(tcp::socket& sock, int fd, std::uint64_t off,
                                    std::uint64_t len) {
  off_t pos = static_cast<off_t>(off);
  while (len > 0) {
    std::size_t chunk = static_cast<std::size_t>(std::min<std::uint64_t>(len, 1 << 30));
    ssize_t n = ::sendfile(sock.native_handle(), fd, &pos, chunk);
    if (n > 0) {
      len -= static_cast<std::uint64_t>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      auto [ec] = co_await sock.async_wait(tcp::socket::wait_write, kAwait);
      if (ec) co_return false;
      continue;
    }
    co_return false;  // the file shrank (n == 0) or the socket failed
  }
  co_return true;
}

void setCork(tcp::socket& sock, bool on) {
  const int v = on ? 1 : 0;
  ::setsockopt(sock.native_handle(), IPPROTO_TCP, TCP_CORK, &v, sizeof v);
}

asio::awaitable<bool> writeResponse(Conn& c, const Response& res, bool head, bool close) {
  std::uint64_t length = res.contentLength();
  std::string header = headerBlock(res, length, close);
  bool bodiless = head || res.status == 304 || res.status == 204;
  if (bodiless || res.parts.empty()) {
    std::array<asio::const_buffer, 2> bufs{
        asio::buffer(header),
        asio::buffer(bodiless ? std::string_view() : std::string_view(res.body))};
    auto [ec, n] = co_await asio::async_write(c.sock, bufs, kAwait);
    co_return !ec;
  }
  // A streamed body: gather text and memory pieces, hand file ranges to sendfile.
  std::vector<asio::const_buffer> pending{asio::buffer(header)};
  auto flush = [&]() -> asio::awaitable<bool> {
    if (pending.empty()) co_return true;
    auto [ec, n] = co_await asio::async_write(c.sock, pending, kAwait);
    pending.clear();
    co_return !ec;
  };
  for (const auto& p : res.parts) {
    if (p.file) {
      // Corked, the header and the file leave in full segments, as few as possible;
      // uncorking sends the rest at once.
      setCork(c.sock, true);
      bool sent =
          co_await flush() && co_await sendFileRange(c.sock, p.file->fd, p.offset, p.length);
      setCork(c.sock, false);
      if (!sent) co_return false;
    } else if (p.memory.data()) {
      pending.push_back(asio::buffer(p.memory.data(), p.memory.size()));
    } else {
      pending.push_back(asio::buffer(p.text));
    }
  }
  co_return co_await flush();
}

// Ends the sending side, then reads and drops what the client still sends (the rest
// of a body that was not read) until it closes or a second has passed. Closing with
// unread bytes would reset the connection, and the client could lose the answer.
asio::awaitable<void> drainBeforeClose(Conn& c) {
  boost::system::error_code ec;
  c.sock.shutdown(tcp::socket::shutdown_send, ec);
  if (ec) co_return;
  c.setDeadline(Clock::now() + std::chrono::seconds(1));
  std::array<char, 16384> scratch;
  for (;;) {
    auto [rec, n] = co_await c.sock.async_read_some(asio::buffer(scratch), kAwait);
    if (rec || c.timedOut) break;
  }
}

// A read that failed because the connection ended (the client closed or reset it, or
// the watchdog closed it), not because of what the client sent.
bool connectionEnded(const Conn& c, const boost::system::error_code& ec) {
  return c.timedOut || ec == bhttp::error::end_of_stream || ec == asio::error::eof ||
         ec == asio::error::connection_reset || ec == asio::error::operation_aborted ||
         ec == asio::error::bad_descriptor;
}

// One request on its way through the connection loop.
struct Exchange {
  bhttp::request_parser<bhttp::string_body> parser;
  Request req;
  bool close = false;               // close the connection after the answer
  Clock::time_point readDeadline;   // for the header and the body
  Clock::time_point writeDeadline;  // for the handler and the answer
};

// Fills the request's path fields from its target; false for a target that is not a
// path we can route.
bool splitTarget(Request& req) {
  auto u = boost::urls::parse_origin_form(req.target);
  if (!u) {
    auto abs = boost::urls::parse_absolute_uri(req.target);
    if (!abs) return false;
    req.rawPath = std::string(abs->encoded_path());
    req.path = abs->path();
    req.rawQuery = std::string(abs->encoded_query());
  } else {
    req.rawPath = std::string(u->encoded_path());
    req.path = u->path();
    req.rawQuery = std::string(u->encoded_query());
  }
  if (req.path.empty()) req.path = "/";
  return true;
}

// Watches the socket while a handler runs: when the client closes its end, the
// request's stop token is triggered (a probe then kills its yt-dlp).
void watchClient(const std::shared_ptr<Conn>& c, std::shared_ptr<std::stop_source> gone,
                 std::shared_ptr<std::atomic<bool>> active) {
  c->sock.async_wait(tcp::socket::wait_read, [c, gone, active](boost::system::error_code ec) {
    if (ec || !*active) return;
    char b;
    ssize_t n = ::recv(c->sock.native_handle(), &b, 1, MSG_PEEK | MSG_DONTWAIT);
    if (n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)) {
      gone->request_stop();
    } else if (n < 0) {
      watchClient(c, gone, active);
    }
  });
}

}  // namespace

struct HttpServer::Impl {
  httpServerConfig cfg;
  Handler handler;
  std::function<bool(const Request&)> runsInline;
  // One event loop per I/O thread (the first also runs the listener): a connection
  // lives on one loop and one thread, so its reads, writes and timers never hand over
  // to another thread.
  asio::io_context ioc{1};
  tcp::acceptor acceptor{ioc};
  std::vector<std::unique_ptr<asio::io_context>> moreLoops;
  std::vector<asio::executor_work_guard<asio::io_context::executor_type>> keepRunning;
  std::vector<std::thread> threads;
  std::size_t nextLoop = 0;

  asio::io_context& loop(std::size_t i) { return i == 0 ? ioc : *moreLoops[i - 1]; }
  // The loop for the next connection, in turn.
  asio::io_context& loopForNext() { return loop(nextLoop++ % (moreLoops.size() + 1)); }

  // A zero header or idle limit falls back to the read limit.
  Duration headerLimit() const {
    return cfg.ReadHeaderTimeout.count() > 0 ? cfg.ReadHeaderTimeout : cfg.ReadTimeout;
  }
  Duration idleLimit() const {
    return cfg.IdleTimeout.count() > 0 ? cfg.IdleTimeout : cfg.ReadTimeout;
  }

  asio::awaitable<void> session(tcp::socket sock);
  asio::awaitable<bool> awaitNextRequest(Conn& c);
  asio::awaitable<bool> readHeader(Conn& c, beast::flat_buffer& buf, Exchange& x);
  asio::awaitable<bool> readBody(Conn& c, beast::flat_buffer& buf, Exchange& x);
  asio::awaitable<bool> runHandler(const std::shared_ptr<Conn>& c, const beast::flat_buffer& buf,
                                   Exchange& x, Response& res);
  asio::awaitable<std::string> runOnPool(const std::function<void()>& run);
  asio::awaitable<bool> answer(Conn& c, const Exchange& x, const Response& res);
  asio::awaitable<void> acceptLoop();
};

// One connection: requests one after the other, each read, handled and answered under
// its time limits, until the client closes, a limit passes or an answer closes.
asio::awaitable<void> HttpServer::Impl::session(tcp::socket sock) {
  auto c = std::make_shared<Conn>(std::move(sock));
  boost::system::error_code ignored;
  c->sock.set_option(tcp::no_delay(true), ignored);
  c->sock.native_non_blocking(true, ignored);
  asio::co_spawn(c->sock.get_executor(), watchdog(c), asio::detached);

  beast::flat_buffer buf;
  for (bool first = true;; first = false) {
    // Bytes already read may hold the next request: then there is nothing to wait for.
    if (!first && buf.size() == 0 && !co_await awaitNextRequest(*c)) break;
    Exchange x;
    if (!co_await readHeader(*c, buf, x)) break;
    if (!co_await readBody(*c, buf, x)) break;
    Response res;
    if (!co_await runHandler(c, buf, x, res)) break;
    if (!co_await answer(*c, x, res)) break;
  }
  c->finished = true;
  c->timer.cancel();
  c->sock.shutdown(tcp::socket::shutdown_send, ignored);
  c->sock.close(ignored);
}

// Waits under the idle limit for the first byte of the next request; false when the
// connection ends first.
asio::awaitable<bool> HttpServer::Impl::awaitNextRequest(Conn& c) {
  c.setDeadline(after(idleLimit()));
  auto [ec] = co_await c.sock.async_wait(tcp::socket::wait_read, kAwait);
  co_return !ec && !c.timedOut;
}

// Reads the request's header under the header limit (and the read limit, which also
// covers the body) and fills the request from it. A header that is too large or not
// HTTP is answered 431 or 400 and ends the connection; false whenever it ends.
asio::awaitable<bool> HttpServer::Impl::readHeader(Conn& c, beast::flat_buffer& buf, Exchange& x) {
  x.readDeadline = after(cfg.ReadTimeout);
  c.setDeadline(std::min(after(headerLimit()), x.readDeadline));

  x.parser.header_limit((1 << 20) + 4096);
  x.parser.body_limit(boost::none);
  auto [ec, n] = co_await bhttp::async_read_header(c.sock, buf, x.parser, kAwait);
  if (ec) {
    if (connectionEnded(c, ec)) co_return false;
    Response bad;
    if (ec == bhttp::error::header_limit) {
      plainError(bad, 431, "431 Request Header Fields Too Large");
    } else {
      plainError(bad, 400, "400 Bad Request");
    }
    co_await writeResponse(c, bad, false, true);
    co_return false;
  }
  x.writeDeadline = after(cfg.WriteTimeout);
  c.setDeadline(x.readDeadline);

  auto& hdr = x.parser.get();
  x.req.method = std::string(hdr.method_string());
  x.req.target = std::string(hdr.target());
  x.req.headers = hdr.base();
  x.close = !hdr.keep_alive();
  co_return true;
}

// Decides the body and reads it. The body limit applies to POST, PUT and PATCH only;
// the handler sees a body over the limit as a failed read, and the connection closes
// after the answer. False when the connection ends.
asio::awaitable<bool> HttpServer::Impl::readBody(Conn& c, beast::flat_buffer& buf, Exchange& x) {
  Request& req = x.req;
  bool limited = cfg.MaxBodyBytes > 0 &&
                 (req.method == "POST" || req.method == "PUT" || req.method == "PATCH");
  if (limited) x.parser.body_limit(static_cast<std::uint64_t>(cfg.MaxBodyBytes));
  // The parser checks a declared length against its limit only while reading the
  // headers, so a body announced as too large is refused here, unread.
  const bool tooLarge = limited && x.parser.content_length() &&
                        *x.parser.content_length() > static_cast<std::uint64_t>(cfg.MaxBodyBytes);
  if (tooLarge) {
    req.bodyError = true;
    x.close = true;
  } else if (!x.parser.is_done()) {
    if (beast::iequals(x.parser.get()[bhttp::field::expect], "100-continue")) {
      static const std::string cont = "HTTP/1.1 100 Continue\r\n\r\n";
      auto [ec, n] = co_await asio::async_write(c.sock, asio::buffer(cont), kAwait);
      if (ec) co_return false;
    }
    auto [ec, n] = co_await bhttp::async_read(c.sock, buf, x.parser, kAwait);
    if (ec == bhttp::error::body_limit) {
      req.bodyError = true;
      x.close = true;
    } else if (ec) {
      if (connectionEnded(c, ec)) co_return false;
      req.bodyError = true;
      x.close = true;
    }
  }
  req.body = std::move(x.parser.get().body());
  co_return true;
}

// Routes the request to the handler under the write limit: inline on this I/O thread
// when `runsInline` says so, else on the blocking pool while the client is watched. A
// target that is no routable path is answered 400 and closes. False when the write
// limit passed meanwhile.
asio::awaitable<bool> HttpServer::Impl::runHandler(const std::shared_ptr<Conn>& c,
                                                   const beast::flat_buffer& buf, Exchange& x,
                                                   Response& res) {
  Request& req = x.req;
  if (!splitTarget(req)) {
    plainError(res, 400, "400 Bad Request");
    x.close = true;
    co_return true;
  }
  c->setDeadline(x.writeDeadline);
  const std::function<void()> run = [this, &req, &res] {
    try {
      handler(req, res);
    } catch (const std::exception&) {
      // No request may end the process: a failing handler answers 500.
      res = Response();
      plainError(res, 500, "500 Internal Server Error");
    }
  };
  if (runsInline && runsInline(req)) {
    run();
  } else {
    auto gone = std::make_shared<std::stop_source>();
    auto active = std::make_shared<std::atomic<bool>>(true);
    req.clientGone = gone->get_token();
    // The client is watched whatever its Connection header says: one that closes or
    // resets the connection while its handler runs is gone either way.
    if (buf.size() == 0) watchClient(c, gone, active);
    std::string noThread = co_await runOnPool(run);
    *active = false;
    boost::system::error_code ignored;
    if (!c->timedOut) c->sock.cancel(ignored);
    if (!noThread.empty()) {
      plainError(res, 503, "cannot start a thread for the request: " + noThread);
    }
  }
  co_return !c->timedOut;
}

// Runs `run` on the blocking pool (handlers may block) and resumes here after it. ""
// when it ran, else the pool's text of why no thread could take it.
asio::awaitable<std::string> HttpServer::Impl::runOnPool(const std::function<void()>& run) {
  std::string noThread;
  co_await asio::async_initiate<decltype(asio::use_awaitable), void()>(
      [&](auto completion) {
        using Completion = decltype(completion);
        auto done = std::make_shared<Completion>(std::move(completion));
        noThread = BlockingPool::instance().post([&run, done] {
          run();
          auto ex = asio::get_associated_executor(*done);
          asio::post(ex, std::move(*done));
        });
        if (!noThread.empty()) {
          auto ex = asio::get_associated_executor(*done);
          asio::post(ex, std::move(*done));
        }
      },
      asio::use_awaitable);
  co_return noThread;
}

// Writes the answer under the write limit; true when the connection stays open for
// the next request.
asio::awaitable<bool> HttpServer::Impl::answer(Conn& c, const Exchange& x, const Response& res) {
  c.setDeadline(x.writeDeadline);
  const bool close = x.close || res.close;
  bool ok = co_await writeResponse(c, res, x.req.method == "HEAD", close);
  // A body left unread must not turn the close into a reset that loses the answer.
  if (ok && x.req.bodyError && !c.timedOut) co_await drainBeforeClose(c);
  co_return ok && !close && !c.timedOut;
}

asio::awaitable<void> HttpServer::Impl::acceptLoop() {
  auto backoff = std::chrono::milliseconds(5);
  for (;;) {
    auto [ec, sock] = co_await acceptor.async_accept(loopForNext(), kAwait);
    if (ec == asio::error::operation_aborted) co_return;
    if (ec) {
      // Passing shortages (descriptors, memory, a peer that gave up) are waited out.
      if (ec == asio::error::no_descriptors || ec == asio::error::no_buffer_space ||
          ec == asio::error::no_memory || ec == asio::error::connection_aborted ||
          ec.value() == ENFILE || ec.value() == EINTR || ec.value() == EPROTO) {
        asio::steady_timer t(ioc, backoff);
        co_await t.async_wait(kAwait);
        backoff = std::min(backoff * 2, std::chrono::milliseconds(1000));
        continue;
      }
      fatal("server error: " + errorCodeText(ec));
    }
    backoff = std::chrono::milliseconds(5);
    auto ex = sock.get_executor();
    asio::co_spawn(ex, session(std::move(sock)), asio::detached);
  }
}

HttpServer::HttpServer(httpServerConfig cfg) : impl_(std::make_unique<Impl>()) { impl_->cfg = cfg; }

HttpServer::~HttpServer() {
  impl_->keepRunning.clear();
  impl_->ioc.stop();
  for (auto& loop : impl_->moreLoops) loop->stop();
  for (auto& t : impl_->threads) t.join();
}

boost::system::error_code HttpServer::listen(const std::string& host, unsigned short port) {
  boost::system::error_code ec;
  auto addr = asio::ip::make_address(host, ec);
  if (ec) return ec;
  tcp::endpoint ep(addr, port);
  impl_->acceptor.open(ep.protocol(), ec);
  if (ec) return ec;
  impl_->acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
  impl_->acceptor.bind(ep, ec);
  if (ec) return ec;
  impl_->acceptor.listen(asio::socket_base::max_listen_connections, ec);
  return ec;
}

unsigned short HttpServer::port() const { return impl_->acceptor.local_endpoint().port(); }

std::string HttpServer::address() const {
  auto ep = impl_->acceptor.local_endpoint();
  return ep.address().to_string() + ":" + std::to_string(ep.port());
}

void HttpServer::start(Handler handler, std::function<bool(const Request&)> runsInline,
                       int threads) {
  impl_->handler = std::move(handler);
  impl_->runsInline = std::move(runsInline);
  for (int i = 1; i < threads; ++i) {
    auto& loop = *impl_->moreLoops.emplace_back(std::make_unique<asio::io_context>(1));
    impl_->keepRunning.push_back(asio::make_work_guard(loop));
  }
  asio::co_spawn(impl_->ioc, impl_->acceptLoop(), asio::detached);
  for (std::size_t i = 0; i <= impl_->moreLoops.size(); ++i) {
    asio::io_context& loop = impl_->loop(i);
    impl_->threads.emplace_back([&loop] {
      for (;;) {
        try {
          loop.run();
          return;
        } catch (const std::exception& e) {
          // A fault inside one connection must not take the server down.
          logLine(std::string("warning: connection failed: ") + e.what());
        }
      }
    });
  }
}

bool probeHealthz(const std::string& address, std::chrono::milliseconds limit) {
  return sendRequest(address, "GET", "/healthz", "", limit).has_value();
}

std::optional<ClientAnswer> sendRequest(const std::string& address, std::string_view method,
                                        const std::string& target, const std::string& body,
                                        std::chrono::milliseconds limit) {
  try {
    auto colon = address.rfind(':');
    std::string host = address.substr(0, colon);
    std::string port = address.substr(colon + 1);
    asio::io_context ioc;
    beast::tcp_stream stream(ioc);
    std::optional<ClientAnswer> answer;
    auto run = [&]() -> asio::awaitable<void> {
      tcp::resolver resolver(ioc);
      auto [rec, results] = co_await resolver.async_resolve(host, port, kAwait);
      if (rec) co_return;
      auto [cec, ep] = co_await stream.async_connect(results, kAwait);
      if (cec) co_return;
      bhttp::request<bhttp::string_body> req;
      req.method_string(method);
      req.target(target);
      req.version(11);
      req.set(bhttp::field::host, address);
      if (!body.empty() || req.method() == bhttp::verb::post) {
        if (!body.empty()) req.set(bhttp::field::content_type, "application/json");
        req.body() = body;
        req.prepare_payload();
      }
      auto [wec, wn] = co_await bhttp::async_write(stream, req, kAwait);
      if (wec) co_return;
      beast::flat_buffer b;
      bhttp::response<bhttp::string_body> res;
      auto [hec, hn] = co_await bhttp::async_read(stream, b, res, kAwait);
      if (!hec) answer = ClientAnswer{res.result_int(), std::move(res.body())};
    };
    stream.expires_after(limit);
    asio::co_spawn(ioc, run(), asio::detached);
    ioc.run_for(limit + std::chrono::milliseconds(50));
    return answer;
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

void waitForServer(const std::string& address) {
  for (int i = 0; i < 60; ++i) {
    if (probeHealthz(address, std::chrono::milliseconds(500))) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  logLine("warning: server may not be ready yet at " + address);
}

}  // namespace quorvel::net
