// Load client for a running kelvarn server (not part of the service).
//
//   kelvarn_load_client --unix PATH | --tcp HOST:PORT  [--http] [-c N] [-t T] [-n COUNT]
//                       [--shared-spine] [--server-pid PID] [--csv]
//
// Opens N connections; each creates its own spine (or, with --shared-spine,
// all of them use one spine created beforehand), then sends COUNT
// "entry.append" requests followed by COUNT "entry.get" requests for the
// entries it appended, one request in flight per connection, newline-delimited
// or as HTTP/1.1 keep-alive requests. T threads (default N) share the
// connections, each driving its own with epoll. Every connection starts a phase
// at the same moment; a phase lasts until its last request is answered.
// Reports, for each phase, requests per second, latency percentiles over all
// requests, and the CPU used by this client and (with --server-pid) by the
// server, in cores.

#include <sys/epoll.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "bench/client_support.hpp"

namespace {

using Clock = std::chrono::steady_clock;

struct Options {
  kelvarn::bench::Endpoint endpoint;
  bool http = false;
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

int connect_to(const Options& o) {
  auto fd = kelvarn::bench::connect_endpoint(o.endpoint);
  if (!fd) die(fd.error());
  return *fd;
}

class Conn {
 public:
  explicit Conn(const Options& o) : o_(o), fd_(connect_to(o)) {}
  ~Conn() { ::close(fd_); }
  Conn(const Conn&) = delete;
  Conn& operator=(const Conn&) = delete;

  int fd() const { return fd_; }

  // Writes one JSON-RPC request, framed for the transport.
  void send(const std::string& body) {
    std::string out;
    if (o_.http) {
      out = "POST / HTTP/1.1\r\nHost: bench\r\nContent-Type: application/json\r\nContent-Length: " +
            std::to_string(body.size()) + "\r\n\r\n" + body;
    } else {
      out = body + "\n";
    }
    std::size_t off = 0;
    while (off < out.size()) {
      ssize_t n = ::write(fd_, out.data() + off, out.size() - off);
      if (n <= 0) die("write failed");
      off += static_cast<std::size_t>(n);
    }
  }

  // Reads what the socket has (blocking until something arrives).
  void fill() {
    char tmp[65536];
    ssize_t n = ::read(fd_, tmp, sizeof tmp);
    if (n <= 0) die(n == 0 ? "connection closed by the server" : "read failed");
    buf_.append(tmp, static_cast<std::size_t>(n));
  }

  // The next complete response body in what has been read, if there is one.
  std::optional<std::string> take() { return o_.http ? take_http() : take_line(); }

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

std::string extract(const std::string& response, const std::string& key) {
  auto p = response.find("\"" + key + "\":");
  if (p == std::string::npos) die("unexpected response: " + response);
  p += key.size() + 3;
  auto e = response.find_first_of(",}", p);
  if (response[p] == '"') return response.substr(p + 1, response.find('"', p + 1) - p - 1);
  if (response[p] == '[') e = response.find(']', p) + 1;
  return response.substr(p, e - p);
}

std::string create_spine(Conn& conn, const std::string& owner) {
  return extract(
      conn.call(
          R"({"jsonrpc":"2.0","id":0,"method":"spine.create","params":{"name":"bench","owner":")" +
          owner + R"("}})"),
      "spine_id");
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

void report(const Options& o, const char* phase, std::vector<double>& lat_us, double seconds,
            const CpuMark& before, const CpuMark& after) {
  std::sort(lat_us.begin(), lat_us.end());
  auto pct = [&](double q) { return lat_us[static_cast<std::size_t>(q * (lat_us.size() - 1))]; };
  const double rps = static_cast<double>(lat_us.size()) / seconds;
  const double client_cores = (after.own - before.own) / seconds;
  const bool have_server = before.server && after.server;
  const double server_cores = have_server ? (*after.server - *before.server) / seconds : 0.0;
  if (o.csv) {
    std::printf("%s,%zu,%.0f,%.1f,%.1f,%.2f,", phase, lat_us.size(), rps, pct(0.50), pct(0.99),
                client_cores);
    if (have_server) std::printf("%.2f", server_cores);
    std::printf("\n");
    return;
  }
  std::printf("%-13s %9.0f req/s   p50 %7.1f us   p99 %7.1f us   (%zu requests)   cpu: client %.2f",
              phase, rps, pct(0.50), pct(0.99), lat_us.size(), client_cores);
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

std::string append_request(const std::string& spine, int i) {
  return R"({"jsonrpc":"2.0","id":1,"method":"entry.append","params":{"spine_id":")" + spine +
         R"(","entry_type":{"DataAnchor":{"data_hash":")" +
         std::string(64, "0123456789abcdef"[i % 16]) + R"(","mime_type":null,"size":)" +
         std::to_string(i) + "}}}}";
}

std::string get_request(const std::string& spine, const std::string& hash) {
  return R"({"jsonrpc":"2.0","id":2,"method":"entry.get","params":{"spine_id":")" + spine +
         R"(","entry_hash":)" + hash + "}}";
}

// One connection, its spine and the entries it appended.
struct Client {
  explicit Client(const Options& o) : conn(o) {}
  Conn conn;
  std::string spine;
  std::vector<std::string> hashes;
  int done = 0;
  Clock::time_point sent;
};

enum class Phase { append = 1, get = 2 };

// Sends COUNT requests on each of a thread's connections, one in flight per
// connection, and records each request's latency in microseconds.
void run_phase(const Options& o, int epoll_fd, std::vector<std::unique_ptr<Client>>& clients,
               Phase phase, std::vector<double>& latencies) {
  auto send_next = [&](Client& c) {
    c.sent = Clock::now();
    c.conn.send(phase == Phase::append
                    ? append_request(c.spine, c.done)
                    : get_request(c.spine, c.hashes[static_cast<std::size_t>(c.done)]));
  };
  for (auto& c : clients) {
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
        if (phase == Phase::append) {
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
    } else if (a == "--http") {
      o.http = true;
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
    Conn setup(o);
    shared_spine = create_spine(setup, "did:bench:" + run + "-shared");
  }

  const auto n = static_cast<std::size_t>(threads);
  std::vector<std::vector<double>> append_lat(n), get_lat(n);
  std::vector<Clock::time_point> append_end(n), get_end(n);
  Phases phases;

  std::vector<std::thread> workers;
  for (std::size_t t = 0; t < n; ++t) {
    workers.emplace_back([&, t] {
      std::vector<std::unique_ptr<Client>> clients;
      const int epoll_fd = ::epoll_create1(EPOLL_CLOEXEC);
      if (epoll_fd < 0) die(std::string("epoll_create1: ") + std::strerror(errno));
      for (int c = static_cast<int>(t); c < o.connections; c += threads) {
        auto& client = clients.emplace_back(std::make_unique<Client>(o));
        client->spine = o.shared_spine ? shared_spine
                                       : create_spine(client->conn,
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
      run_phase(o, epoll_fd, clients, Phase::append, append_lat[t]);
      append_end[t] = Clock::now();
      phases.arrive();
      phases.wait_for(2);
      run_phase(o, epoll_fd, clients, Phase::get, get_lat[t]);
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
    std::printf("phase,requests,rps,p50_us,p99_us,client_cores,server_cores\n");
  } else {
    std::printf("%s %s, %d connection(s) on %d thread(s), %s\n",
                o.endpoint.unix_path.empty() ? "tcp" : "unix", o.http ? "http" : "ndjson",
                o.connections, threads,
                o.shared_spine ? "one shared spine" : "one spine per connection");
  }
  report(o, "entry.append", all_append, seconds(append_start, append_end), append_cpu, get_cpu);
  report(o, "entry.get", all_get, seconds(get_start, get_end), get_cpu, end_cpu);
  return 0;
}
