// Load client for a running kelvarn server (not part of the service).
//
//   kelvarn_load_client --unix PATH | --tcp HOST:PORT  [--http | --binrpc] [-c N] [-t T]
//                       [-n COUNT] [--shared-spine] [--source-addresses K]
//                       [--server-pid PID] [--csv]
//
// Opens N connections; each creates its own spine (or, with --shared-spine,
// all of them use one spine created beforehand), then sends COUNT
// "entry.append" requests followed by COUNT "entry.get" requests for the
// entries it appended, one request in flight per connection. Requests are
// newline-delimited JSON-RPC, HTTP/1.1 keep-alive JSON-RPC (--http), or
// binary-RPC frames (--binrpc; the endpoint is then the binary-RPC socket or
// port). T threads (default N) share the connections, each driving its own
// with epoll. Every connection starts a phase at the same moment; a phase
// lasts until its last request is answered. Reports, for each phase, requests
// per second, latency percentiles over all requests, the requests that failed,
// and the CPU used by this client and (with --server-pid) by the server, in
// cores.
//
// --source-addresses K makes TCP connections from 127.0.0.1 to 127.0.0.K in
// turn, for a server on a loopback address that limits the connections of one
// peer address (the binary-RPC port takes 10).

#include <sys/epoll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <numeric>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "bench/client_support.hpp"

namespace {

using Clock = std::chrono::steady_clock;

// How requests and responses travel.
enum class Mode { ndjson, http, binrpc };

const char* mode_name(Mode m) {
  switch (m) {
    case Mode::ndjson:
      return "ndjson";
    case Mode::http:
      return "http";
    case Mode::binrpc:
      return "binrpc";
  }
  return "?";
}

// The largest binary-RPC frame payload, in either direction.
constexpr std::size_t kMaxFramePayload = std::size_t{8} * 1024 * 1024;

struct Options {
  kelvarn::bench::Endpoint endpoint;
  Mode mode = Mode::ndjson;
  int source_addresses = 0;  // 0: the system picks the source address
  int connections = 1;
  int threads = 0;  // 0: one per connection
  int count = 10000;
  bool shared_spine = false;
  long server_pid = 0;
  bool csv = false;
};

[[noreturn]] void die(const std::string& what) {
  std::fprintf(stderr, "load_client: %s\n", what.c_str());
  std::exit(2);
}

// Connects the connection numbered `index`.
int connect_to(const Options& o, int index) {
  std::string source;
  if (o.source_addresses > 0) source = "127.0.0." + std::to_string(1 + index % o.source_addresses);
  auto fd = kelvarn::bench::connect_endpoint(o.endpoint, source);
  if (!fd) die(fd.error());
  return *fd;
}

class Conn {
 public:
  Conn(const Options& o, int index) : o_(o), fd_(connect_to(o, index)) {}
  ~Conn() { ::close(fd_); }
  Conn(const Conn&) = delete;
  Conn& operator=(const Conn&) = delete;

  int fd() const { return fd_; }

  // Writes one request, framed for the transport.
  void send(const std::string& body) {
    std::string out;
    switch (o_.mode) {
      case Mode::http:
        out =
            "POST / HTTP/1.1\r\nHost: bench\r\nContent-Type: application/json\r\nContent-Length: " +
            std::to_string(body.size()) + "\r\n\r\n" + body;
        break;
      case Mode::ndjson:
        out = body + "\n";
        break;
      case Mode::binrpc: {
        const auto n = static_cast<std::uint32_t>(body.size());
        out = {static_cast<char>(n >> 24), static_cast<char>(n >> 16), static_cast<char>(n >> 8),
               static_cast<char>(n)};
        out += body;
        break;
      }
    }
    std::size_t off = 0;
    while (off < out.size()) {
      // No SIGPIPE: a connection the server closed is reported, not fatal.
      ssize_t n = ::send(fd_, out.data() + off, out.size() - off, MSG_NOSIGNAL);
      if (n < 0) die(std::string("write failed: ") + std::strerror(errno));
      off += static_cast<std::size_t>(n);
    }
  }

  // Reads what the socket has (blocking until something arrives).
  void fill() {
    char tmp[65536];
    ssize_t n = ::read(fd_, tmp, sizeof tmp);
    if (n == 0) die("connection closed by the server");
    if (n < 0) die(std::string("read failed: ") + std::strerror(errno));
    buf_.append(tmp, static_cast<std::size_t>(n));
  }

  // The next complete response body in what has been read, if there is one.
  std::optional<std::string> take() {
    switch (o_.mode) {
      case Mode::http:
        return take_http();
      case Mode::binrpc:
        return take_frame();
      case Mode::ndjson:
        break;
    }
    return take_line();
  }

  std::string call(const std::string& body) {
    send(body);
    while (true) {
      if (auto r = take()) return *r;
      fill();
    }
  }

 private:
  std::optional<std::string> take_line() {
    auto nl = buf_.find('\n');
    if (nl == std::string::npos) return std::nullopt;
    std::string line = buf_.substr(0, nl);
    buf_.erase(0, nl + 1);
    return line;
  }
  std::optional<std::string> take_frame() {
    if (buf_.size() < 4) return std::nullopt;
    std::size_t length = 0;
    for (int i = 0; i < 4; ++i) length = length << 8 | static_cast<unsigned char>(buf_[i]);
    if (length > kMaxFramePayload) {
      die("the server sent a frame of " + std::to_string(length) + " bytes, above the limit");
    }
    if (buf_.size() < 4 + length) return std::nullopt;
    std::string payload = buf_.substr(4, length);
    buf_.erase(0, 4 + length);
    return payload;
  }
  std::optional<std::string> take_http() {
    const std::size_t header_end = buf_.find("\r\n\r\n");
    if (header_end == std::string::npos) return std::nullopt;
    std::size_t length = 0;
    const auto headers = buf_.substr(0, header_end);
    for (std::size_t p = 0; p < headers.size();) {
      auto e = headers.find("\r\n", p);
      auto line = headers.substr(p, e == std::string::npos ? std::string::npos : e - p);
      if (line.size() > 15 && strncasecmp(line.c_str(), "content-length:", 15) == 0) {
        length = std::strtoull(line.c_str() + 15, nullptr, 10);
      }
      if (e == std::string::npos) break;
      p = e + 2;
    }
    const std::size_t total = header_end + 4 + length;
    if (buf_.size() < total) return std::nullopt;
    std::string body = buf_.substr(header_end + 4, length);
    buf_.erase(0, total);
    return body;
  }

  const Options& o_;
  int fd_;
  std::string buf_;
};

// The JSON text of the first member named `key` in `response`: a string
// (quotes included), an array of scalars, or a scalar.
std::string extract(const std::string& response, const std::string& key) {
  auto p = response.find("\"" + key + "\":");
  if (p == std::string::npos) die("no \"" + key + "\" in the response: " + response);
  p += key.size() + 3;
  std::size_t e = std::string::npos;
  if (response[p] == '"') {
    e = response.find('"', p + 1);
    if (e != std::string::npos) ++e;
  } else if (response[p] == '[') {
    e = response.find(']', p);
    if (e != std::string::npos) ++e;
  } else {
    e = response.find_first_of(",}", p);
  }
  if (e == std::string::npos) die("unreadable \"" + key + "\" in the response: " + response);
  return response.substr(p, e - p);
}

// An operation by its JSON-RPC method and its binary-RPC name.
struct Operation {
  const char* method;
  const char* name;
};
constexpr Operation kCreateSpine{"spine.create", "CreateSpine"};
constexpr Operation kAppend{"entry.append", "AppendEntry"};
constexpr Operation kGet{"entry.get", "GetEntry"};

// A request for `op` with `params`, written for the mode; `id` is echoed in
// its response.
std::string request(const Options& o, const Operation& op, std::uint64_t id,
                    const std::string& params) {
  if (o.mode != Mode::binrpc) {
    return R"({"jsonrpc":"2.0","id":)" + std::to_string(id) + R"(,"method":")" + op.method +
           R"(","params":)" + params + "}";
  }
  return R"({"Request":{"context":{"trace_context":{"trace_id":[0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0],)"
         R"("span_id":0,"sampling_decision":"Unsampled"}},"id":)" +
         std::to_string(id) + R"(,"message":{")" + op.name + R"(":{"request":)" + params + "}}}}";
}

// Whether a response reports its operation done: true for a result, false
// for a failed operation. Any other answer ends the run.
bool succeeded(const Options& o, const Operation& op, std::uint64_t id,
               const std::string& response) {
  if (o.mode != Mode::binrpc) {
    if (response.find("\"result\":") != std::string::npos) return true;
    if (response.find("\"error\":") != std::string::npos) return false;
  } else {
    // {"request_id":N,"message":{"Ok":{"<Op>":{"Ok":...}}}}; "Err" in place of the last "Ok"
    // for a failed operation.
    const std::string head =
        R"({"request_id":)" + std::to_string(id) + R"(,"message":{"Ok":{")" + op.name + R"(":{")";
    if (response.starts_with(head)) {
      if (response.compare(head.size(), 4, "Ok\":") == 0) return true;
      if (response.compare(head.size(), 5, "Err\":") == 0) return false;
    }
  }
  die(std::string("unexpected answer to ") + op.method + " request " + std::to_string(id) + ": " +
      response);
}

// Shows the first failed request of the run, so that a count of failures
// comes with a reason.
void note_failure(const Operation& op, const std::string& response) {
  static std::atomic<bool> shown{false};
  if (shown.exchange(true)) return;
  std::fprintf(stderr, "load_client: first failed %s: %s\n", op.method, response.c_str());
}

std::string create_spine(const Options& o, Conn& conn, const std::string& owner) {
  const std::string response =
      conn.call(request(o, kCreateSpine, 0, R"({"name":"bench","owner":")" + owner + R"("})"));
  if (!succeeded(o, kCreateSpine, 0, response)) die("spine.create failed: " + response);
  return extract(response, "spine_id");
}

// CPU time (user + system) consumed so far, in seconds.
double own_cpu_seconds() {
  rusage u{};
  ::getrusage(RUSAGE_SELF, &u);
  auto seconds = [](const timeval& t) { return static_cast<double>(t.tv_sec) + t.tv_usec / 1e6; };
  return seconds(u.ru_utime) + seconds(u.ru_stime);
}

// CPU time of another process from /proc/PID/stat (fields 14 and 15, after
// the parenthesised command name); nothing when it cannot be read.
std::optional<double> process_cpu_seconds(long pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const auto close = stat.rfind(')');
  if (close == std::string::npos || close + 2 > stat.size()) return std::nullopt;
  const char* p = stat.c_str() + close + 2;
  // Fields 3..13 precede utime.
  for (int field = 3; field < 14; ++field) {
    p = std::strchr(p, ' ');
    if (p == nullptr) return std::nullopt;
    ++p;
  }
  char* end = nullptr;
  const unsigned long long utime = std::strtoull(p, &end, 10);
  const unsigned long long stime = std::strtoull(end, nullptr, 10);
  return static_cast<double>(utime + stime) / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

struct CpuMark {
  double own;
  std::optional<double> server;
};

CpuMark cpu_mark(const Options& o) {
  return {own_cpu_seconds(), o.server_pid > 0 ? process_cpu_seconds(o.server_pid) : std::nullopt};
}

void report(const Options& o, const char* phase, std::vector<double>& lat_us, std::size_t failed,
            double seconds, const CpuMark& before, const CpuMark& after) {
  std::sort(lat_us.begin(), lat_us.end());
  auto pct = [&](double q) { return lat_us[static_cast<std::size_t>(q * (lat_us.size() - 1))]; };
  const double rps = static_cast<double>(lat_us.size()) / seconds;
  const double client_cores = (after.own - before.own) / seconds;
  const bool have_server = before.server && after.server;
  const double server_cores = have_server ? (*after.server - *before.server) / seconds : 0.0;
  if (o.csv) {
    std::printf("%s,%zu,%zu,%.0f,%.1f,%.1f,%.2f,", phase, lat_us.size(), failed, rps, pct(0.50),
                pct(0.99), client_cores);
    if (have_server) std::printf("%.2f", server_cores);
    std::printf("\n");
    return;
  }
  std::printf(
      "%-13s %9.0f req/s   p50 %7.1f us   p99 %7.1f us   (%zu requests, %zu failed)   cpu: client "
      "%.2f",
      phase, rps, pct(0.50), pct(0.99), lat_us.size(), failed, client_cores);
  if (have_server) std::printf(", server %.2f", server_cores);
  std::printf(" cores\n");
}

int positive(const std::string& flag, const std::string& value, long max = 1'000'000'000) {
  const auto v = kelvarn::bench::parse_number(value, 1, max);
  if (!v)
    die(flag + " wants a number from 1 to " + std::to_string(max) + ", not \"" + value + "\"");
  return static_cast<int>(*v);
}

// Lets every thread start a phase at once: each waits until the main thread
// advances `phase`, and counts itself in `arrived` when it is ready for the
// next one. Blocking waits, so that a thread that has finished burns no CPU
// while others are still running.
struct Phases {
  std::atomic<int> phase{0};
  std::atomic<int> arrived{0};

  void arrive() {
    arrived.fetch_add(1);
    arrived.notify_all();
  }
  void wait_for(int p) {
    for (int now = phase.load(); now < p; now = phase.load()) phase.wait(now);
  }
  void wait_arrivals(int n) {
    for (int now = arrived.load(); now < n; now = arrived.load()) arrived.wait(now);
  }
  void start(int p) {
    phase.store(p);
    phase.notify_all();
  }
};

std::string append_params(const std::string& spine, int i) {
  return R"({"spine_id":)" + spine + R"(,"entry_type":{"DataAnchor":{"data_hash":")" +
         std::string(64, "0123456789abcdef"[i % 16]) + R"(","mime_type":null,"size":)" +
         std::to_string(i) + "}}}";
}

std::string get_params(const std::string& spine, const std::string& hash) {
  return R"({"spine_id":)" + spine + R"(,"entry_hash":)" + hash + "}";
}

// One connection, its spine and the entries it appended.
struct Client {
  Client(const Options& o, int index) : conn(o, index) {}
  Conn conn;
  std::string spine;  // as JSON text
  std::vector<std::string> hashes;
  int done = 0;
  std::uint64_t id = 0;  // of the last request sent
  Clock::time_point sent;
};

enum class Phase { append = 1, get = 2 };

// Sends COUNT requests on each of a thread's connections, one in flight per
// connection, and records each request's latency in microseconds. A read
// asks for an entry that its connection appended; when some appends failed,
// reads go round the entries there are.
void run_phase(const Options& o, int epoll_fd, std::vector<std::unique_ptr<Client>>& clients,
               Phase phase, std::vector<double>& latencies, std::size_t& failed) {
  const Operation& op = phase == Phase::append ? kAppend : kGet;
  auto send_next = [&](Client& c) {
    ++c.id;
    std::string params =
        phase == Phase::append
            ? append_params(c.spine, c.done)
            : get_params(c.spine, c.hashes[static_cast<std::size_t>(c.done) % c.hashes.size()]);
    c.sent = Clock::now();
    c.conn.send(request(o, op, c.id, params));
  };
  for (auto& c : clients) {
    if (phase == Phase::get && c->hashes.empty()) die("no append succeeded on a connection");
    c->done = 0;
    send_next(*c);
  }
  std::size_t running = clients.size();
  std::vector<epoll_event> events(clients.size());
  while (running > 0) {
    const int ready = ::epoll_wait(epoll_fd, events.data(), static_cast<int>(events.size()), -1);
    if (ready < 0) {
      if (errno == EINTR) continue;
      die(std::string("epoll_wait: ") + std::strerror(errno));
    }
    for (int e = 0; e < ready; ++e) {
      Client& c = *clients[events[static_cast<std::size_t>(e)].data.u32];
      c.conn.fill();
      while (auto response = c.conn.take()) {
        latencies.push_back(
            std::chrono::duration<double, std::micro>(Clock::now() - c.sent).count());
        if (!succeeded(o, op, c.id, *response)) {
          ++failed;
          note_failure(op, *response);
        } else if (phase == Phase::append) {
          c.hashes.push_back(extract(*response, "entry_hash"));
        } else if (response->find("\"found\":true") == std::string::npos) {
          die("entry not found: " + *response);
        }
        if (++c.done < o.count) {
          send_next(c);
        } else {
          --running;
        }
      }
    }
  }
}

}  // namespace

int main(int argc, char** argv) {
  Options o;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    auto next = [&]() -> std::string {
      if (i + 1 >= argc) die("missing value for " + a);
      return argv[++i];
    };
    std::string endpoint_error;
    if (kelvarn::bench::endpoint_option(a, next, o.endpoint, endpoint_error)) {
      if (!endpoint_error.empty()) die(endpoint_error);
    } else if (a == "--http" || a == "--binrpc") {
      const Mode mode = a == "--http" ? Mode::http : Mode::binrpc;
      if (o.mode != Mode::ndjson && o.mode != mode) die("--http and --binrpc exclude each other");
      o.mode = mode;
    } else if (a == "--source-addresses") {
      o.source_addresses = positive(a, next(), 254);
    } else if (a == "-c") {
      o.connections = positive(a, next(), 10'000);
    } else if (a == "-t") {
      o.threads = positive(a, next(), 10'000);
    } else if (a == "-n") {
      o.count = positive(a, next(), 10'000'000);
    } else if (a == "--shared-spine") {
      o.shared_spine = true;
    } else if (a == "--server-pid") {
      o.server_pid = positive(a, next());
    } else if (a == "--csv") {
      o.csv = true;
    } else {
      die("unknown argument " + a);
    }
  }
  if (o.endpoint.empty()) die("give --unix PATH or --tcp HOST:PORT");
  if (o.source_addresses > 0 &&
      (!o.endpoint.unix_path.empty() || !o.endpoint.host.starts_with("127."))) {
    die("--source-addresses needs --tcp to a 127.x.x.x address");
  }
  // Every latency is kept until the report.
  if (static_cast<long long>(o.connections) * o.count > 100'000'000) {
    die("at most 100000000 requests per phase (-c times -n)");
  }
  if (o.server_pid > 0 && !process_cpu_seconds(o.server_pid)) {
    die("--server-pid: no process " + std::to_string(o.server_pid));
  }

  const int threads = o.threads == 0 ? o.connections : std::min(o.threads, o.connections);
  // Owners are unique per run, so runs against one server never collide.
  const std::string run = std::to_string(Clock::now().time_since_epoch().count());
  std::string shared_spine;
  if (o.shared_spine) {
    Conn setup(o, 0);
    shared_spine = create_spine(o, setup, "did:bench:" + run + "-shared");
  }

  const auto n = static_cast<std::size_t>(threads);
  std::vector<std::vector<double>> append_lat(n), get_lat(n);
  std::vector<std::size_t> append_failed(n), get_failed(n);
  std::vector<Clock::time_point> append_end(n), get_end(n);
  Phases phases;

  std::vector<std::thread> workers;
  for (std::size_t t = 0; t < n; ++t) {
    workers.emplace_back([&, t] {
      std::vector<std::unique_ptr<Client>> clients;
      const int epoll_fd = ::epoll_create1(EPOLL_CLOEXEC);
      if (epoll_fd < 0) die(std::string("epoll_create1: ") + std::strerror(errno));
      for (int c = static_cast<int>(t); c < o.connections; c += threads) {
        auto& client = clients.emplace_back(std::make_unique<Client>(o, c));
        client->spine = o.shared_spine ? shared_spine
                                       : create_spine(o, client->conn,
                                                      "did:bench:" + run + "-" + std::to_string(c));
        client->hashes.reserve(static_cast<std::size_t>(o.count));
        epoll_event ev{};
        ev.events = EPOLLIN;
        ev.data.u32 = static_cast<std::uint32_t>(clients.size() - 1);
        if (::epoll_ctl(epoll_fd, EPOLL_CTL_ADD, client->conn.fd(), &ev) != 0) {
          die(std::string("epoll_ctl: ") + std::strerror(errno));
        }
      }
      const auto requests = clients.size() * static_cast<std::size_t>(o.count);
      append_lat[t].reserve(requests);
      get_lat[t].reserve(requests);
      phases.arrive();
      phases.wait_for(1);
      run_phase(o, epoll_fd, clients, Phase::append, append_lat[t], append_failed[t]);
      append_end[t] = Clock::now();
      phases.arrive();
      phases.wait_for(2);
      run_phase(o, epoll_fd, clients, Phase::get, get_lat[t], get_failed[t]);
      get_end[t] = Clock::now();
      ::close(epoll_fd);
    });
  }

  phases.wait_arrivals(threads);
  const CpuMark append_cpu = cpu_mark(o);
  const auto append_start = Clock::now();
  phases.start(1);
  phases.wait_arrivals(2 * threads);
  const CpuMark get_cpu = cpu_mark(o);
  const auto get_start = Clock::now();
  phases.start(2);
  for (auto& w : workers) w.join();
  const CpuMark end_cpu = cpu_mark(o);

  auto seconds = [](Clock::time_point from, const std::vector<Clock::time_point>& ends) {
    return std::chrono::duration<double>(*std::max_element(ends.begin(), ends.end()) - from)
        .count();
  };
  std::vector<double> all_append, all_get;
  for (auto& v : append_lat) all_append.insert(all_append.end(), v.begin(), v.end());
  for (auto& v : get_lat) all_get.insert(all_get.end(), v.begin(), v.end());
  if (o.csv) {
    std::printf("phase,requests,failed,rps,p50_us,p99_us,client_cores,server_cores\n");
  } else {
    std::printf("%s %s, %d connection(s) on %d thread(s), %s\n",
                o.endpoint.unix_path.empty() ? "tcp" : "unix", mode_name(o.mode), o.connections,
                threads, o.shared_spine ? "one shared spine" : "one spine per connection");
  }
  auto sum = [](const std::vector<std::size_t>& v) {
    return std::accumulate(v.begin(), v.end(), std::size_t{0});
  };
  report(o, "entry.append", all_append, sum(append_failed), seconds(append_start, append_end),
         append_cpu, get_cpu);
  report(o, "entry.get", all_get, sum(get_failed), seconds(get_start, get_end), get_cpu, end_cpu);
  return 0;
}
