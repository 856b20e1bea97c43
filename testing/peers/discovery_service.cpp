/*
 * Runs an HTTP/1.1 server on its own io_context and thread. The constructor binds, listens and
 * spawns the accept loop, and each accepted socket gets a serve coroutine that reads one head up
 * to the blank line, parses it, reads a Content-Length body, records the request under the mutex
 * and then answers once. The answer depends on the atomic mode read at answer time, so set_mode
 * from another thread changes only requests answered later. route supplies the normal-mode replies
 * and render frames them. After stop the loop is gone and the accessors return empty values.
 */
#include "testing/peers/discovery_service.hpp"

#include <atomic>
#include <charconv>
#include <mutex>
#include <utility>

#include <fmt/format.h>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/read.hpp>
#include <asio/read_until.hpp>
#include <asio/steady_timer.hpp>
#include <asio/streambuf.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>

#include "core/json/nlohmann.hpp"
#include "core/text/ascii.hpp"

namespace kelvarn::testing::peers {

namespace {

using asio::ip::tcp;
// Awaited operations yield (error_code, value) tuples instead of throwing, so each accept, read
// and write checks its error by value.
constexpr auto kTuple = asio::experimental::as_tuple(asio::use_awaitable);

// Longest request head and body taken in; longer requests end the connection.
constexpr std::size_t kHeadLimit = std::size_t{64} << 10;
// A Content-Length above this gets a 400 answer before any body byte is read.
constexpr std::size_t kBodyLimit = std::size_t{4} << 20;
// One byte past 1 MiB: the exact body size sent in oversize mode.
constexpr std::size_t kOversizeBody = (std::size_t{1} << 20) + 1;

// One routed reply. location becomes a Location header only when non-empty.
struct Answer {
  int status = 200;
  std::string body;  // JSON unless the mode says otherwise
  std::string location;
};

// Covers only the statuses this server renders; anything else reads "Unknown". The 100 Continue
// line is written literally and does not pass through here.
std::string_view reason(int status) {
  switch (status) {
    case 200:
      return "OK";
    case 204:
      return "No Content";
    case 302:
      return "Found";
    case 400:
      return "Bad Request";
    case 404:
      return "Not Found";
    case 405:
      return "Method Not Allowed";
    case 503:
      return "Service Unavailable";
    default:
      return "Unknown";
  }
}

// nlohmann does the escaping, so any text yields valid JSON.
std::string error_body(std::string_view text) {
  return nlohmann::json{{"error", text}}.dump();
}

// Strips spaces and tabs only, from the value part of a header line.
std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// The request line and headers of `head` (without the blank line), or
// nothing when they are malformed.
std::optional<HttpRequestRecord> parse_head(std::string_view head) {
  HttpRequestRecord req;
  // Splits on CRLF only. A last line without CRLF takes the rest and empties head, which ends the
  // header loop. A bare LF stays inside the line, so "a: 1\nb: 2" is one header whose value is
  // "1\nb: 2".
  auto next_line = [&head]() {
    const auto end = head.find("\r\n");
    const std::string_view line = head.substr(0, end);
    head = end == std::string_view::npos ? std::string_view{} : head.substr(end + 2);
    return line;
  };
  const std::string_view request_line = next_line();
  // The method runs up to the first space, the target lies between the first and last space, and
  // the version follows the last space. For "GET / HTTP/1.1" sp1 is 3 and sp2 is 5, so the target
  // is "/". A line with a single space has sp2 equal to sp1 and is rejected.
  const auto sp1 = request_line.find(' ');
  const auto sp2 = request_line.rfind(' ');
  if (sp1 == std::string_view::npos || sp2 == sp1) return std::nullopt;
  if (!request_line.substr(sp2 + 1).starts_with("HTTP/1.")) return std::nullopt;
  req.method = request_line.substr(0, sp1);
  req.target = request_line.substr(sp1 + 1, sp2 - sp1 - 1);
  if (req.method.empty() || req.target.empty()) return std::nullopt;
  while (!head.empty()) {
    const std::string_view line = next_line();
    const auto colon = line.find(':');
    // colon at 0 means an empty header name.
    if (colon == std::string_view::npos || colon == 0) return std::nullopt;
    // Names are lowercased for the lookups in serve. A repeated name keeps its last value.
    req.headers[core::ascii_lower(line.substr(0, colon))] =
        std::string(trim(line.substr(colon + 1)));
  }
  return req;
}

bool is_registration_body(const std::string& body) {
  // With exceptions off, bad JSON gives a discarded value, which is not an object, so malformed
  // bodies count as false.
  const auto value = nlohmann::json::parse(body, nullptr, false);
  return value.is_object() && value.contains("name") && value["name"].is_string();
}

Answer route(const HttpRequestRecord& req) {
  // The query is dropped before matching, so "/health?x=1" is the health route.
  const std::string path = req.target.substr(0, req.target.find('?'));
  const bool get = req.method == "GET";
  const bool post = req.method == "POST";
  if (path == "/health") {
    if (!get) return {405, error_body("method not allowed")};
    return {200, R"({"status":"ok"})"};
  }
  // All three routes share the method and body checks. Only /register returns a body.
  if (path == "/register" || path == "/heartbeat" || path == "/deregister") {
    if (!post) return {405, error_body("method not allowed")};
    if (!is_registration_body(req.body)) return {400, error_body("expected an object with a name")};
    if (path != "/register") return {204, ""};
    // The body was already checked as an object with a string name, so this parse succeeds and
    // name is a string.
    const auto name = nlohmann::json::parse(req.body)["name"];
    return {200, nlohmann::json{{"status", "registered"}, {"name", name}}.dump()};
  }
  if (path == "/redirect/https" && get) {
    const auto host = req.headers.find("host");
    return {302, "",
            fmt::format("https://{}/health", host == req.headers.end() ? "" : host->second)};
  }
  // substr(10) skips "/redirect/". The digits must fill the rest: "/redirect/2" leads to
  // /redirect/1, then /redirect/0, then /health, so three 302s in all. "/redirect/2x",
  // "/redirect/-1", a non-GET "/redirect/https" and any non-GET all fall through to 404.
  if (path.starts_with("/redirect/") && get) {
    unsigned hops = 0;
    const std::string_view n = std::string_view(path).substr(10);
    const auto [end, ec] = std::from_chars(n.data(), n.data() + n.size(), hops);
    if (ec == std::errc{} && end == n.data() + n.size()) {
      return {302, "", hops == 0 ? "/health" : fmt::format("/redirect/{}", hops - 1)};
    }
  }
  return {404, error_body("not found")};
}

// A 204 gets neither content headers nor a body. Every reply carries Connection: close because
// each connection serves one request.
std::string render(const Answer& a, std::string_view content_type) {
  std::string out = fmt::format("HTTP/1.1 {} {}\r\n", a.status, reason(a.status));
  if (!a.location.empty()) out += fmt::format("Location: {}\r\n", a.location);
  if (a.status != 204) {
    out += fmt::format("Content-Type: {}\r\nContent-Length: {}\r\n", content_type, a.body.size());
  }
  out += "Connection: close\r\n\r\n";
  if (a.status != 204) out += a.body;
  return out;
}

}  // namespace

// Names use hyphens where the enumerators use underscores. Unknown names give nullopt.
std::optional<DiscoveryMode> parse_discovery_mode(std::string_view name) {
  if (name == "normal") return DiscoveryMode::normal;
  if (name == "hang") return DiscoveryMode::hang;
  if (name == "refuse") return DiscoveryMode::refuse;
  if (name == "garbage") return DiscoveryMode::garbage;
  if (name == "oversize") return DiscoveryMode::oversize;
  if (name == "stall-body") return DiscoveryMode::stall_body;
  if (name == "hang-heartbeat") return DiscoveryMode::hang_heartbeat;
  return std::nullopt;
}

// State shared by the server thread and callers: mode is atomic, and mutex guards requests and
// connections.
struct DiscoveryService::Loop {
  explicit Loop(DiscoveryMode m) : mode(m) {}

  asio::io_context ctx{1};
  tcp::acceptor acceptor{ctx};
  std::atomic<DiscoveryMode> mode;
  mutable std::mutex mutex;
  std::vector<HttpRequestRecord> requests;
  std::size_t connections = 0;

  // Waits until the loop stops.
  asio::awaitable<void> hold() {
    // A deadline of time_point::max never expires, so the coroutine stays suspended with its
    // socket open until the context stops and the loop is destroyed.
    asio::steady_timer forever(ctx, asio::steady_timer::time_point::max());
    co_await forever.async_wait(kTuple);
  }

  // A 400 answer with `reason`. The reply is built in a statement of its own:
  // this compiler destroys a braced temporary inside a suspending call twice.
  asio::awaitable<void> bad_request(tcp::socket& socket, std::string_view reason) {
    const std::string reply = render(Answer{400, error_body(reason)}, "application/json");
    co_await write(socket, reply);
  }

  asio::awaitable<void> serve(tcp::socket socket) {
    // The streambuf is capped at kHeadLimit. A head with no blank line within 64 KiB makes the
    // read fail, and the connection is dropped without an answer.
    asio::streambuf buffer(kHeadLimit);
    auto [ec, n] = co_await asio::async_read_until(socket, buffer, "\r\n\r\n", kTuple);
    if (ec) co_return;
    // n counts through the delimiter. Bytes read past it stay in the buffer after consume, and
    // resize then strips the four delimiter bytes.
    std::string head(asio::buffers_begin(buffer.data()), asio::buffers_begin(buffer.data()) + n);
    buffer.consume(n);
    head.resize(head.size() - 4);
    auto req = parse_head(head);
    if (!req) {
      co_await bad_request(socket, "malformed request");
      co_return;
    }
    // Without Content-Length the length stays 0, so any bytes read past the head are dropped by
    // the final resize.
    std::size_t length = 0;
    if (const auto it = req->headers.find("content-length"); it != req->headers.end()) {
      const std::string& v = it->second;
      const auto [end, cec] = std::from_chars(v.data(), v.data() + v.size(), length);
      if (cec != std::errc{} || end != v.data() + v.size() || length > kBodyLimit) {
        co_await bad_request(socket, "bad Content-Length");
        co_return;
      }
    }
    // Any Transfer-Encoding value is refused. This is checked after Content-Length, so a bad
    // length is reported first.
    if (req->headers.contains("transfer-encoding")) {
      co_await bad_request(socket, "chunked bodies are not taken");
      co_return;
    }
    // operator[] inserts an empty "expect" entry when the header is absent, so every recorded
    // request carries an "expect" key.
    if (core::ascii_lower(req->headers["expect"]) == "100-continue") {
      co_await write(socket, "HTTP/1.1 100 Continue\r\n\r\n");
    }
    // What the head read took in beyond the head belongs to the body.
    req->body.assign(asio::buffers_begin(buffer.data()), asio::buffers_end(buffer.data()));
    // Reads exactly the missing bytes. If the peer closes early, the request is dropped unrecorded
    // and unanswered.
    if (req->body.size() < length) {
      std::string rest(length - req->body.size(), '\0');
      auto [rec, rn] = co_await asio::async_read(socket, asio::buffer(rest), kTuple);
      if (rec) co_return;
      req->body += rest;
    }
    // Bytes beyond Content-Length, such as a second pipelined request, are discarded.
    req->body.resize(std::min(req->body.size(), length));
    {
      std::lock_guard lock(mutex);
      // Recording happens before answering, so the hang modes still record the request.
      requests.push_back(*req);
    }
    co_await answer(socket, *req);
  }

  // What the mode sends for `req`, and whether the connection then goes
  // silent instead of closing.
  struct Reply {
    std::string bytes;
    bool hold = false;
  };

  Reply reply_for(const HttpRequestRecord& req) const {
    // The mode is loaded once per request, so a concurrent set_mode cannot split one reply between
    // two modes.
    switch (mode.load()) {
      case DiscoveryMode::normal:
        return {render(route(req), "application/json")};
      case DiscoveryMode::hang:
        return {"", true};
      case DiscoveryMode::hang_heartbeat:
        // The whole target is compared, so "/heartbeat?x=1" is answered normally.
        if (req.target == "/heartbeat") return {"", true};
        return {render(route(req), "application/json")};
      case DiscoveryMode::refuse: {
        // /health (query ignored) gets 404. Every other path and method gets 503 without routing.
        const bool health = req.target.substr(0, req.target.find('?')) == "/health";
        const Answer a = health ? Answer{404, error_body("not found")}
                                : Answer{503, error_body("registry unavailable")};
        return {render(a, "application/json")};
      }
      case DiscoveryMode::garbage:
        // The garbage and oversize modes ignore the request entirely.
        return {render({200, "this is not json"}, "text/plain")};
      case DiscoveryMode::oversize: {
        std::string body = R"({"status":"ok"})";
        // Spaces pad the body to exactly kOversizeBody bytes and keep it valid JSON.
        body.append(kOversizeBody - body.size(), ' ');
        return {render({200, std::move(body)}, "application/json")};
      }
      case DiscoveryMode::stall_body: {
        const Answer a = route(req);
        const std::string whole = render(a, "application/json");
        // The head advertises the full Content-Length, but the last half of the body (rounded
        // down) is withheld before holding. For {"status":"ok"} that is 15 bytes: 7 are cut and 8
        // are sent. A 204 has no body, so it is sent whole before holding.
        return {whole.substr(0, whole.size() - a.body.size() / 2), true};
      }
    }
    return {};
  }

  // Kept out of any switch: g++ 12 mishandles coroutine frames whose
  // suspension points sit inside case blocks.
  asio::awaitable<void> answer(tcp::socket& socket, const HttpRequestRecord& req) {
    // After this returns, serve ends and the socket is destroyed, which closes the connection
    // unless hold kept it suspended.
    Reply reply = reply_for(req);
    if (!reply.bytes.empty()) co_await write(socket, std::move(reply.bytes));
    if (reply.hold) co_await hold();
  }

  // The bytes are taken by value so the buffer lives in the coroutine frame until the write
  // completes. Write errors are ignored.
  static asio::awaitable<void> write(tcp::socket& socket, std::string bytes) {
    (void)co_await asio::async_write(socket, asio::buffer(bytes), kTuple);
  }

  asio::awaitable<void> accept() {
    for (;;) {
      auto [ec, socket] = co_await acceptor.async_accept(kTuple);
      // An aborted accept or a closed acceptor ends the loop. Any other accept error just retries.
      if (ec == asio::error::operation_aborted || !acceptor.is_open()) co_return;
      if (ec) continue;
      {
        std::lock_guard lock(mutex);
        // Counts every accepted connection, including those later dropped or answered 400.
        ++connections;
      }
      asio::co_spawn(ctx, serve(std::move(socket)), asio::detached);
    }
  }
};

// Port 0 lets the OS choose, and port_ reads back the bound port. Errors from make_address, bind
// or listen leave the constructor before the thread starts.
DiscoveryService::DiscoveryService(DiscoveryMode mode, const std::string& host, std::uint16_t port)
    : host_(host), loop_(std::make_unique<Loop>(mode)) {
  const tcp::endpoint endpoint(asio::ip::make_address(host), port);
  loop_->acceptor.open(endpoint.protocol());
  loop_->acceptor.set_option(tcp::acceptor::reuse_address(true));
  loop_->acceptor.bind(endpoint);
  loop_->acceptor.listen();
  port_ = loop_->acceptor.local_endpoint().port();
  asio::co_spawn(loop_->ctx, loop_->accept(), asio::detached);
  // The thread holds a raw pointer. stop joins the thread before freeing the loop, so the pointer
  // never outlives it.
  thread_ = std::thread([loop = loop_.get()] { loop->ctx.run(); });
}

DiscoveryService::~DiscoveryService() {
  stop();
}

void DiscoveryService::stop() {
  // A second stop, or the destructor after stop, does nothing.
  if (!loop_) return;
  // stop makes run return. Suspended coroutines are not resumed, and their sockets close when the
  // loop is destroyed.
  loop_->ctx.stop();
  if (thread_.joinable()) thread_.join();
  // Destroying the loop ends every connection it still holds.
  loop_.reset();
}

std::string DiscoveryService::base_url() const {
  const bool v6 = host_.find(':') != std::string::npos;
  return v6 ? fmt::format("http://[{}]:{}", host_, port_)
            : fmt::format("http://{}:{}", host_, port_);
}

// Returns a copy taken under the lock, so callers can read it while requests keep arriving.
std::vector<HttpRequestRecord> DiscoveryService::requests() const {
  if (!loop_) return {};
  std::lock_guard lock(loop_->mutex);
  return loop_->requests;
}

void DiscoveryService::set_mode(DiscoveryMode mode) {
  if (loop_) loop_->mode = mode;
}

std::size_t DiscoveryService::connections() const {
  if (!loop_) return 0;
  std::lock_guard lock(loop_->mutex);
  return loop_->connections;
}

}  // namespace kelvarn::testing::peers
