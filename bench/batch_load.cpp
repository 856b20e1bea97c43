// Batch load client for a running kelvarn server (not part of the service).
//
//   kelvarn_batch_load --unix PATH | --tcp HOST:PORT  [--server-pid PID] [--heavy B]
//                      [--members M] [--size BYTES] [--mode single|stream] [--rounds R]
//                      [--entries K]
//
// Creates a spine (and appends K entries to it, default 0), then runs the heavy
// phase R times (default 1). In it, B connections (default 4) each send, at the
// same moment:
//   single  one JSON-RPC batch of M "spine.status" requests on that spine
//           (default 1,000) on one line of BYTES bytes, line feed included
//           (default 16 MiB), each request padded with an extra "pad" string in
//           its params (or with blanks where a few bytes remain);
//   stream  as many M-member batches, one per line, as fit in BYTES, padded
//           alike so that the lines total BYTES.
// A line is never cut below its unpadded size; BYTES 0 sends it unpadded, so
// "--members 145000 --size 0" is one plain batch of 145,000 requests. Every
// heavy connection first sends one ordinary request (the Unix socket takes a
// connection whose first byte is not "{" for a framed one), and reads its
// answers while it writes, so the server never waits on a full socket buffer.
// Whatever comes back is counted: answer lines and bytes, and the results and
// errors in them (a refused batch is one error).
//
// While the heavy connections run, probes follow one another 10 ms apart: each
// opens a new connection, sends "spine.list", reads the answer and closes; the
// probes' latency is reported as p50, p99 and max. With --server-pid, the
// server's resident set (VmRSS) is sampled every 50 ms; each round reports its
// peak during the phase, its value 3 s after the last heavy connection closed,
// and the server's high-water mark (VmHWM) so far.

#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "bench/client_support.hpp"

namespace {

using Clock = std::chrono::steady_clock;
using kelvarn::bench::Endpoint;

constexpr std::string_view kProbeRequest =
    "{\"jsonrpc\":\"2.0\",\"method\":\"spine.list\",\"id\":1}\n";
constexpr auto kProbePause = std::chrono::milliseconds(10);
constexpr auto kRssInterval = std::chrono::milliseconds(50);
// How long a heavy connection or a probe waits for its next answer byte before
// giving up, so that a server that stops answering ends the run with a report.
constexpr int kHeavyReadTimeoutSeconds = 600;
constexpr int kProbeReadTimeoutSeconds = 60;

enum class Mode { single, stream };

struct Options {
  Endpoint endpoint;
  long server_pid = 0;
  int heavy = 4;
  long members = 1000;
  long long size = 16LL * 1024 * 1024;
  Mode mode = Mode::single;
  int rounds = 1;
  long entries = 0;
};

[[noreturn]] void die(const std::string& what) {
  std::fprintf(stderr, "batch_load: %s\n", what.c_str());
  std::exit(2);
}

double seconds_since(Clock::time_point from) {
  return std::chrono::duration<double>(Clock::now() - from).count();
}

// "12.3 MiB", or KiB below one MiB.
std::string size_text(double bytes) {
  char text[32];
  if (bytes < 1024.0 * 1024.0) {
    std::snprintf(text, sizeof text, "%.1f KiB", bytes / 1024.0);
  } else {
    std::snprintf(text, sizeof text, "%.1f MiB", bytes / (1024.0 * 1024.0));
  }
  return text;
}

void set_read_timeout(int fd, int seconds) {
  timeval t{};
  t.tv_sec = seconds;
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &t, sizeof t);
}

// Writes all of `data`, adding what was written to `sent`; false with errno
// set when the socket refuses the rest.
bool write_all(int fd, std::string_view data, std::size_t& sent) {
  while (!data.empty()) {
    const ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    sent += static_cast<std::size_t>(n);
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

// A blocking connection for the set-up requests, one line in, one line out.
class SetupConnection {
 public:
  explicit SetupConnection(const Endpoint& e) {
    auto fd = kelvarn::bench::connect_endpoint(e);
    if (!fd) die(fd.error());
    fd_ = *fd;
  }
  ~SetupConnection() { ::close(fd_); }
  SetupConnection(const SetupConnection&) = delete;
  SetupConnection& operator=(const SetupConnection&) = delete;

  std::string call(const std::string& line) {
    std::size_t sent = 0;
    if (!write_all(fd_, line + "\n", sent)) die(std::string("write: ") + std::strerror(errno));
    for (;;) {
      if (const auto nl = buf_.find('\n'); nl != std::string::npos) {
        std::string answer = buf_.substr(0, nl);
        buf_.erase(0, nl + 1);
        return answer;
      }
      char chunk[65536];
      const ssize_t n = ::read(fd_, chunk, sizeof chunk);
      if (n <= 0) die(n == 0 ? "connection closed by the server" : "read failed");
      buf_.append(chunk, static_cast<std::size_t>(n));
    }
  }

 private:
  int fd_ = -1;
  std::string buf_;
};

std::string create_spine(SetupConnection& conn, const std::string& owner) {
  const std::string answer = conn.call(
      R"({"jsonrpc":"2.0","id":0,"method":"spine.create","params":{"name":"batch-bench","owner":")" +
      owner + R"("}})");
  const std::string key = R"("spine_id":")";
  const auto p = answer.find(key);
  if (p == std::string::npos) die("spine.create failed: " + answer);
  const auto start = p + key.size();
  return answer.substr(start, answer.find('"', start) - start);
}

// Appends `count` small entries, in batches of at most 1,000 appends.
void append_entries(SetupConnection& conn, const std::string& spine, long count) {
  for (long done = 0; done < count;) {
    const long n = std::min(count - done, 1000L);
    std::string line = "[";
    for (long i = 0; i < n; ++i) {
      if (i > 0) line += ',';
      line += R"({"jsonrpc":"2.0","id":)" + std::to_string(i) +
              R"(,"method":"entry.append","params":{"spine_id":")" + spine +
              R"(","entry_type":{"MetadataUpdate":{"field":"n","value":")" +
              std::to_string(done + i) + R"("}}}})";
    }
    line += ']';
    const std::string answer = conn.call(line);
    if (answer.find(R"("error")") != std::string::npos) {
      die("entry.append failed: " + answer.substr(0, 300));
    }
    done += n;
  }
}

// "spine.status" on `spine` with `pad` bytes of padding: a "pad" string in the
// params where there is room for one, blanks after the object otherwise.
void append_status_request(std::string& out, const std::string& spine, long id, long long pad) {
  constexpr std::string_view pad_open = R"(,"pad":")";
  constexpr long long pad_overhead = pad_open.size() + 1;
  out += R"({"jsonrpc":"2.0","method":"spine.status","params":{"spine_id":")";
  out += spine;
  out += '"';
  if (pad >= pad_overhead) {
    out += pad_open;
    out.append(static_cast<std::size_t>(pad - pad_overhead), 'x');
    out += '"';
  }
  out += R"(},"id":)";
  out += std::to_string(id);
  out += '}';
  if (pad > 0 && pad < pad_overhead) out.append(static_cast<std::size_t>(pad), ' ');
}

// A batch of `members` status requests as one line with its line feed, padded
// to `target` bytes when it is shorter; the padding is spread evenly.
std::string status_batch(const std::string& spine, long members, long long target) {
  std::string line = "[";
  for (long i = 1; i <= members; ++i) {
    if (i > 1) line += ',';
    append_status_request(line, spine, i, 0);
  }
  line += "]\n";
  const long long extra = target - static_cast<long long>(line.size());
  if (extra <= 0) return line;
  line.clear();
  line.reserve(static_cast<std::size_t>(target));
  line += '[';
  for (long i = 1; i <= members; ++i) {
    if (i > 1) line += ',';
    append_status_request(line, spine, i, extra / members + (i <= extra % members ? 1 : 0));
  }
  line += "]\n";
  return line;
}

// The lines each heavy connection sends after its first request.
std::vector<std::string> heavy_lines(const Options& o, const std::string& spine) {
  if (o.mode == Mode::single) return {status_batch(spine, o.members, o.size)};
  const auto plain = static_cast<long long>(status_batch(spine, o.members, 0).size());
  const long long count = std::max(1LL, o.size / plain);
  std::vector<std::string> lines;
  for (long long k = 0; k < count; ++k) {
    lines.push_back(status_batch(spine, o.members, o.size / count + (k < o.size % count ? 1 : 0)));
  }
  return lines;
}

// What one heavy connection sent and got back.
struct HeavyResult {
  std::size_t bytes_sent = 0;
  std::string write_error;  // empty when everything was written
  std::size_t answer_lines = 0;
  std::size_t answer_bytes = 0;
  std::size_t results = 0;
  std::size_t errors = 0;
  std::string first_error;
  std::string end;  // how reading ended when it ended early
  double seconds = 0;
};

// Counts the answers in a stream of bytes: lines, and the responses in them by
// the prefix the server writes each one with. Patterns cut by a read boundary
// are found by keeping the tail of the previous chunk.
class AnswerCounter {
 public:
  explicit AnswerCounter(HeavyResult& r) : r_(r) {}

  void feed(std::string_view chunk) {
    const std::size_t tail = window_.size();
    r_.answer_bytes += chunk.size();
    r_.answer_lines += static_cast<std::size_t>(std::count(chunk.begin(), chunk.end(), '\n'));
    window_.append(chunk);
    r_.results += new_matches(kResult, tail);
    const std::size_t errors_before = r_.errors;
    r_.errors += new_matches(kError, tail);
    if (errors_before == 0 && r_.errors > 0) {
      const auto p = window_.find(kError);
      r_.first_error = window_.substr(p + kError.size(), 200);
      if (const auto close = r_.first_error.find('}'); close != std::string::npos) {
        r_.first_error.resize(close + 1);
      }
    }
    window_.erase(0, window_.size() - std::min(kKeep, window_.size()));
  }

 private:
  static constexpr std::string_view kResult = R"({"jsonrpc":"2.0","result":)";
  static constexpr std::string_view kError = R"({"jsonrpc":"2.0","error":)";
  // Enough of the previous chunk to complete either pattern, too little to hold one.
  static constexpr std::size_t kKeep = kResult.size() - 1;

  // Matches that end past the first `tail` bytes, so that none is counted twice.
  std::size_t new_matches(std::string_view pattern, std::size_t tail) const {
    std::size_t n = 0;
    for (auto p = window_.find(pattern); p != std::string::npos; p = window_.find(pattern, p + 1)) {
      if (p + pattern.size() > tail) ++n;
    }
    return n;
  }

  HeavyResult& r_;
  std::string window_;
};

// One heavy connection: a writer sends the lines while this thread reads.
HeavyResult run_heavy(const Endpoint& e, const std::string& first,
                      const std::vector<std::string>& lines, std::atomic<int>& ready,
                      const std::atomic<bool>& go) {
  HeavyResult r;
  auto fd = kelvarn::bench::connect_endpoint(e);
  if (!fd) die(fd.error());
  set_read_timeout(*fd, kHeavyReadTimeoutSeconds);
  ready.fetch_add(1);
  while (!go.load()) std::this_thread::yield();
  const auto start = Clock::now();

  std::thread writer([&] {
    bool ok = write_all(*fd, first, r.bytes_sent);
    for (std::size_t k = 0; ok && k < lines.size(); ++k) {
      ok = write_all(*fd, lines[k], r.bytes_sent);
    }
    if (!ok) r.write_error = std::strerror(errno);
  });

  // The first answer line belongs to the first request and is not counted.
  const std::size_t expected = lines.size();
  bool past_first = false;
  AnswerCounter counter(r);
  std::vector<char> chunk(256 * 1024);
  while (r.answer_lines < expected) {
    const ssize_t n = ::read(*fd, chunk.data(), chunk.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      r.end = n == 0                                    ? "closed by the server"
              : errno == EAGAIN || errno == EWOULDBLOCK ? "no answer in time"
                                                        : std::strerror(errno);
      break;
    }
    std::string_view got(chunk.data(), static_cast<std::size_t>(n));
    if (!past_first) {
      const auto nl = got.find('\n');
      if (nl == std::string_view::npos) continue;
      past_first = true;
      got.remove_prefix(nl + 1);
    }
    counter.feed(got);
  }
  r.seconds = seconds_since(start);
  // Wakes a writer still blocked on a server that stopped reading.
  ::shutdown(*fd, SHUT_RDWR);
  writer.join();
  ::close(*fd);
  return r;
}

// A field of /proc/PID/status in bytes ("VmRSS", "VmHWM"), if it can be read.
std::optional<double> status_bytes(long pid, std::string_view field) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(in, line);) {
    if (line.starts_with(field) && line.size() > field.size() && line[field.size()] == ':') {
      return std::strtod(line.c_str() + field.size() + 1, nullptr) * 1024.0;
    }
  }
  return std::nullopt;
}

struct ProbeStats {
  std::vector<double> ms;  // answered probes
  std::size_t failed = 0;
  std::string first_failure;
};

// One probe: a new connection, "spine.list", its answer line, close.
bool probe_once(const Endpoint& e, std::string& failure) {
  auto fd = kelvarn::bench::connect_endpoint(e);
  if (!fd) {
    failure = fd.error();
    return false;
  }
  set_read_timeout(*fd, kProbeReadTimeoutSeconds);
  std::size_t sent = 0;
  bool ok = write_all(*fd, kProbeRequest, sent);
  std::string answer;
  char chunk[4096];
  while (ok && answer.find('\n') == std::string::npos) {
    const ssize_t n = ::read(*fd, chunk, sizeof chunk);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) ok = false;
    if (n > 0) answer.append(chunk, static_cast<std::size_t>(n));
  }
  ::close(*fd);
  if (ok && answer.find(R"("result")") == std::string::npos) ok = false;
  if (!ok) failure = answer.empty() ? "no answer" : answer.substr(0, 200);
  return ok;
}

double percentile(const std::vector<double>& sorted, double q) {
  return sorted[static_cast<std::size_t>(q * static_cast<double>(sorted.size() - 1))];
}

void report_heavy(int index, const HeavyResult& r) {
  std::printf(
      "  heavy %d: sent %s in %.2f s; answers: %zu line(s), %s, %zu result(s), %zu error(s)", index,
      size_text(static_cast<double>(r.bytes_sent)).c_str(), r.seconds, r.answer_lines,
      size_text(static_cast<double>(r.answer_bytes)).c_str(), r.results, r.errors);
  if (!r.end.empty()) std::printf("; reading ended: %s", r.end.c_str());
  if (!r.write_error.empty()) std::printf("; writing failed: %s", r.write_error.c_str());
  std::printf("\n");
  if (!r.first_error.empty()) std::printf("           first error: %s\n", r.first_error.c_str());
}

void report_probes(ProbeStats& p, double seconds) {
  std::sort(p.ms.begin(), p.ms.end());
  std::printf("  probes: %zu answered, %zu failed in %.2f s", p.ms.size(), p.failed, seconds);
  if (!p.ms.empty()) {
    std::printf("; latency p50 %.1f ms, p99 %.1f ms, max %.1f ms", percentile(p.ms, 0.50),
                percentile(p.ms, 0.99), p.ms.back());
  }
  std::printf("\n");
  if (p.failed > 0) std::printf("          first failure: %s\n", p.first_failure.c_str());
}

// One heavy phase with its probe and, given a server pid, its RSS samples.
void run_round(const Options& o, int round, const std::string& first,
               const std::vector<std::string>& lines) {
  std::atomic<int> ready{0};
  std::atomic<bool> go{false};
  std::atomic<bool> done{false};
  std::vector<HeavyResult> results(static_cast<std::size_t>(o.heavy));
  std::vector<std::thread> heavy;
  for (int c = 0; c < o.heavy; ++c) {
    heavy.emplace_back([&, c] {
      results[static_cast<std::size_t>(c)] = run_heavy(o.endpoint, first, lines, ready, go);
    });
  }

  ProbeStats probes;
  std::thread prober([&] {
    while (!go.load()) std::this_thread::yield();
    while (!done.load()) {
      const auto t0 = Clock::now();
      std::string failure;
      if (probe_once(o.endpoint, failure)) {
        probes.ms.push_back(seconds_since(t0) * 1000.0);
      } else if (probes.failed++ == 0) {
        probes.first_failure = failure;
      }
      std::this_thread::sleep_for(kProbePause);
    }
  });

  double peak_rss = 0;
  std::thread sampler([&] {
    if (o.server_pid == 0) return;
    while (!done.load()) {
      if (auto rss = status_bytes(o.server_pid, "VmRSS")) peak_rss = std::max(peak_rss, *rss);
      std::this_thread::sleep_for(kRssInterval);
    }
  });

  while (ready.load() < o.heavy) std::this_thread::yield();
  const auto start = Clock::now();
  go.store(true);
  for (auto& t : heavy) t.join();
  const double load_seconds = seconds_since(start);
  done.store(true);
  prober.join();
  sampler.join();

  std::printf("round %d: heavy phase %.2f s\n", round, load_seconds);
  for (int c = 0; c < o.heavy; ++c) report_heavy(c, results[static_cast<std::size_t>(c)]);
  report_probes(probes, load_seconds);
  if (o.server_pid != 0) {
    std::this_thread::sleep_for(std::chrono::seconds(3));
    const auto after = status_bytes(o.server_pid, "VmRSS");
    const auto hwm = status_bytes(o.server_pid, "VmHWM");
    std::printf("  server RSS: peak during load %s, 3 s after %s; VmHWM so far %s\n",
                size_text(peak_rss).c_str(), after ? size_text(*after).c_str() : "(gone)",
                hwm ? size_text(*hwm).c_str() : "(gone)");
  }
  std::fflush(stdout);
}

long long number(const std::string& flag, const std::string& value, long long min, long long max) {
  const auto v = kelvarn::bench::parse_number(value, min, max);
  if (!v) {
    die(flag + " wants a number from " + std::to_string(min) + " to " + std::to_string(max) +
        ", not \"" + value + "\"");
  }
  return *v;
}

Options parse_options(int argc, char** argv) {
  Options o;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    auto next = [&]() -> std::string {
      if (i + 1 >= argc) die("missing value for " + a);
      return argv[++i];
    };
    std::string endpoint_error;
    if (kelvarn::bench::endpoint_option(a, next, o.endpoint, endpoint_error)) {
      if (!endpoint_error.empty()) die(endpoint_error);
    } else if (a == "--server-pid") {
      o.server_pid = static_cast<long>(number(a, next(), 1, 1LL << 30));
    } else if (a == "--heavy") {
      o.heavy = static_cast<int>(number(a, next(), 1, 200));
    } else if (a == "--members") {
      o.members = static_cast<long>(number(a, next(), 1, 10'000'000));
    } else if (a == "--size") {
      o.size = number(a, next(), 0, 1LL << 32);
    } else if (a == "--mode") {
      const auto v = next();
      if (v == "single") {
        o.mode = Mode::single;
      } else if (v == "stream") {
        o.mode = Mode::stream;
      } else {
        die("--mode wants single or stream, not \"" + v + "\"");
      }
    } else if (a == "--rounds") {
      o.rounds = static_cast<int>(number(a, next(), 1, 1000));
    } else if (a == "--entries") {
      o.entries = static_cast<long>(number(a, next(), 0, 100'000'000));
    } else {
      die("unknown argument " + a);
    }
  }
  if (o.endpoint.empty()) die("give --unix PATH or --tcp HOST:PORT");
  if (o.server_pid != 0 && !status_bytes(o.server_pid, "VmRSS")) {
    die("--server-pid: cannot read the memory of process " + std::to_string(o.server_pid));
  }
  return o;
}

}  // namespace

int main(int argc, char** argv) {
  const Options o = parse_options(argc, argv);

  std::string spine;
  {
    SetupConnection setup(o.endpoint);
    const std::string run = std::to_string(Clock::now().time_since_epoch().count());
    spine = create_spine(setup, "did:bench:batch-" + run);
    append_entries(setup, spine, o.entries);
  }
  // The ordinary request that opens every heavy connection.
  std::string first;
  append_status_request(first, spine, 0, 0);
  first += '\n';
  const std::vector<std::string> lines = heavy_lines(o, spine);

  std::size_t total = 0;
  std::size_t longest = 0;
  for (const auto& line : lines) {
    total += line.size();
    longest = std::max(longest, line.size());
  }
  std::printf(
      "%s, %d heavy connection(s), each: %zu batch line(s) of %ld \"spine.status\" members, "
      "%zu bytes in all (longest line %zu bytes); spine height %ld\n",
      o.endpoint.unix_path.empty() ? "tcp" : "unix", o.heavy, lines.size(), o.members, total,
      longest, o.entries + 1);
  if (o.server_pid != 0) {
    const auto rss = status_bytes(o.server_pid, "VmRSS");
    std::printf("server RSS before: %s\n", rss ? size_text(*rss).c_str() : "(gone)");
  }
  std::fflush(stdout);

  for (int round = 1; round <= o.rounds; ++round) run_round(o, round, first, lines);
  return 0;
}
