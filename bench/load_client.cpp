// Load client for a running kelvarn server (not part of the service).
//
//   kelvarn_load_client --unix PATH | --tcp HOST:PORT  [--http] [-c N] [-n COUNT]
//
// Opens N connections; each creates its own spine, then sends COUNT
// "entry.append" requests followed by COUNT "entry.get" requests for the
// entries it appended, one request at a time, newline-delimited or as HTTP/1.1
// keep-alive requests. Reports requests per second and latency percentiles
// for each phase.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

struct Options {
  std::string unix_path;
  std::string host = "127.0.0.1";
  int port = 0;
  bool http = false;
  int connections = 1;
  int count = 10000;
};

[[noreturn]] void die(const std::string& what) {
  std::fprintf(stderr, "load_client: %s\n", what.c_str());
  std::exit(2);
}

int connect_to(const Options& o) {
  if (!o.unix_path.empty()) {
    int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, o.unix_path.c_str(), sizeof(addr.sun_path) - 1);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) die("connect failed");
    return fd;
  }
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<std::uint16_t>(o.port));
  ::inet_pton(AF_INET, o.host.c_str(), &addr.sin_addr);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) die("connect failed");
  return fd;
}

class Conn {
 public:
  Conn(const Options& o) : o_(o), fd_(connect_to(o)) {}
  ~Conn() { ::close(fd_); }

  // Sends one JSON-RPC request and returns the response body.
  std::string call(const std::string& body) {
    std::string out;
    if (o_.http) {
      out = "POST / HTTP/1.1\r\nHost: bench\r\nContent-Type: application/json\r\nContent-Length: " +
            std::to_string(body.size()) + "\r\n\r\n" + body;
    } else {
      out = body + "\n";
    }
    write_all(out);
    return o_.http ? read_http() : read_line();
  }

 private:
  void write_all(const std::string& s) {
    std::size_t off = 0;
    while (off < s.size()) {
      ssize_t n = ::write(fd_, s.data() + off, s.size() - off);
      if (n <= 0) die("write failed");
      off += static_cast<std::size_t>(n);
    }
  }
  bool fill() {
    char tmp[65536];
    ssize_t n = ::read(fd_, tmp, sizeof tmp);
    if (n <= 0) return false;
    buf_.append(tmp, static_cast<std::size_t>(n));
    return true;
  }
  std::string read_line() {
    while (true) {
      auto nl = buf_.find('\n');
      if (nl != std::string::npos) {
        std::string line = buf_.substr(0, nl);
        buf_.erase(0, nl + 1);
        return line;
      }
      if (!fill()) die("connection closed");
    }
  }
  std::string read_http() {
    std::size_t header_end;
    while ((header_end = buf_.find("\r\n\r\n")) == std::string::npos) {
      if (!fill()) die("connection closed");
    }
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
    while (buf_.size() < total) {
      if (!fill()) die("connection closed");
    }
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

void report(const char* phase, std::vector<double>& lat_us, double seconds) {
  std::sort(lat_us.begin(), lat_us.end());
  auto pct = [&](double q) { return lat_us[static_cast<std::size_t>(q * (lat_us.size() - 1))]; };
  std::printf("%-13s %9.0f req/s   p50 %7.1f us   p99 %7.1f us   (%zu requests)\n", phase,
              static_cast<double>(lat_us.size()) / seconds, pct(0.50), pct(0.99), lat_us.size());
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
    if (a == "--unix") {
      o.unix_path = next();
    } else if (a == "--tcp") {
      auto v = next();
      auto colon = v.rfind(':');
      o.host = v.substr(0, colon);
      o.port = std::atoi(v.c_str() + colon + 1);
    } else if (a == "--http") {
      o.http = true;
    } else if (a == "-c") {
      o.connections = std::atoi(next().c_str());
    } else if (a == "-n") {
      o.count = std::atoi(next().c_str());
    } else {
      die("unknown argument " + a);
    }
  }
  if (o.unix_path.empty() && o.port == 0) die("give --unix PATH or --tcp HOST:PORT");

  std::vector<std::vector<double>> append_lat(static_cast<std::size_t>(o.connections));
  std::vector<std::vector<double>> get_lat(static_cast<std::size_t>(o.connections));
  std::atomic<int> ready{0};
  std::atomic<bool> go_append{false}, go_get{false};
  std::atomic<int> appended{0};
  Clock::time_point append_start, append_end, get_start, get_end;

  std::vector<std::thread> threads;
  for (int c = 0; c < o.connections; ++c) {
    threads.emplace_back([&, c] {
      Conn conn(o);
      static std::atomic<long> run_id{static_cast<long>(Clock::now().time_since_epoch().count())};
      auto created = conn.call(R"({"jsonrpc":"2.0","id":0,"method":"spine.create","params":{"name":"bench","owner":"did:bench:)" +
                               std::to_string(run_id.load()) + "-" + std::to_string(c) + R"("}})");
      const std::string spine = extract(created, "spine_id");
      std::vector<std::string> hashes;
      hashes.reserve(static_cast<std::size_t>(o.count));
      ++ready;
      while (!go_append) std::this_thread::yield();
      auto& al = append_lat[static_cast<std::size_t>(c)];
      for (int i = 0; i < o.count; ++i) {
        const auto t0 = Clock::now();
        auto r = conn.call(R"({"jsonrpc":"2.0","id":1,"method":"entry.append","params":{"spine_id":")" +
                           spine + R"(","entry_type":{"DataAnchor":{"data_hash":")" +
                           std::string(64, "0123456789abcdef"[i % 16]) +
                           R"(","mime_type":null,"size":)" + std::to_string(i) + "}}}}");
        al.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
        hashes.push_back(extract(r, "entry_hash"));
      }
      ++appended;
      while (!go_get) std::this_thread::yield();
      auto& gl = get_lat[static_cast<std::size_t>(c)];
      for (int i = 0; i < o.count; ++i) {
        const auto t0 = Clock::now();
        auto r = conn.call(R"({"jsonrpc":"2.0","id":2,"method":"entry.get","params":{"spine_id":")" +
                           spine + R"(","entry_hash":)" + hashes[static_cast<std::size_t>(i)] + "}}");
        gl.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
        if (r.find("\"found\":true") == std::string::npos) die("entry not found: " + r);
      }
    });
  }
  while (ready < o.connections) std::this_thread::yield();
  append_start = Clock::now();
  go_append = true;
  while (appended < o.connections) std::this_thread::sleep_for(std::chrono::microseconds(200));
  append_end = Clock::now();
  get_start = Clock::now();
  go_get = true;
  for (auto& t : threads) t.join();
  get_end = Clock::now();

  std::vector<double> all_append, all_get;
  for (auto& v : append_lat) all_append.insert(all_append.end(), v.begin(), v.end());
  for (auto& v : get_lat) all_get.insert(all_get.end(), v.begin(), v.end());
  std::printf("%s %s, %d connection(s)\n", o.unix_path.empty() ? "tcp" : "unix",
              o.http ? "http" : "ndjson", o.connections);
  report("entry.append", all_append, std::chrono::duration<double>(append_end - append_start).count());
  report("entry.get", all_get, std::chrono::duration<double>(get_end - get_start).count());
  return 0;
}
