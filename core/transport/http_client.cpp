/*
 * Sends HTTP GET and POST requests with libcurl, running each one on a blocking thread pool so
 * that coroutine callers only await the outcome. The public methods build the URL to request,
 * appending any query pairs with form encoding, and pass it to send. send moves copies of the
 * request and a shared Agent into a job for run_blocking. The Agent holds one curl share handle
 * that pools connections and DNS answers across concurrent requests, guarded by its own mutexes.
 * Each perform call fills an Exchange through three curl callbacks, then sorts any failure into a
 * Connect or Read error by whether the final response head had arrived.
 */
#include "core/transport/http_client.hpp"

#include <curl/curl.h>

#include <array>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <optional>
#include <stop_token>
#include <utility>

#include <fmt/format.h>

#include "core/json/writer.hpp"
#include "core/runtime/blocking.hpp"
#include "core/text/ascii.hpp"

namespace kelvarn::core {

namespace {

constexpr const char* kUserAgent = "kelvarn";
// Passed to CURLOPT_MAXREDIRS; a chain longer than this makes curl fail the request, which perform
// reports as a Connect error.
constexpr long kMaxRedirects = 5;

// Only ASCII letters, digits and "*-._" pass through unchanged; '~' is not among them, so it is
// sent as "%7E".
bool form_unreserved(char c) {
  return is_ascii_alnum(c) || c == '*' || c == '-' || c == '.' || c == '_';
}

// Works byte by byte through unsigned char, so multibyte UTF-8 is escaped per byte: "é" (C3 A9)
// becomes "%C3%A9". '&' is 0x26, which gives kHex[2] and kHex[6], so "%26". A space becomes '+'.
void append_form_encoded(std::string& out, std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  for (const char ch : text) {
    const auto c = static_cast<unsigned char>(ch);
    if (form_unreserved(ch)) {
      out += ch;
    } else if (c == ' ') {
      out += '+';
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 0x0F];
    }
  }
}

// Whether the client can parse `url` (any scheme: the scheme is refused
// later, by the request itself).
bool parsable(const std::string& url) {
  CURLU* handle = curl_url();
  if (handle == nullptr) return false;
  const CURLUcode rc = curl_url_set(handle, CURLUPART_URL, url.c_str(), CURLU_NON_SUPPORT_SCHEME);
  curl_url_cleanup(handle);
  return rc == CURLUE_OK;
}

void global_init() {
  // A function-local static, so curl_global_init runs once even when agents are built on several
  // threads, and always before the first share or easy handle. Its result is not checked.
  static const CURLcode once = curl_global_init(CURL_GLOBAL_DEFAULT);
  (void)once;
}

// What one exchange collects while curl runs it.
struct Exchange {
  // Holds at most kBodyLimit bytes, because on_body refuses the chunk that would go past it.
  std::string body;
  bool overflow = false;   // the body passed the limit
  bool head_done = false;  // the final response's head has arrived
  bool location = false;   // the current head names a Location
  bool stalled = false;    // the read time-out ended the exchange
  bool stopped = false;    // the caller gave up on the exchange
  // Checked on each progress callback; once a stop is requested, the callback aborts the transfer.
  std::stop_token stop;
  // Used by the callbacks to query connect time and status code.
  CURL* easy = nullptr;
  std::chrono::steady_clock::duration read_timeout{};
  // When bytes last moved, or the connection was still being made.
  std::chrono::steady_clock::time_point last_activity = std::chrono::steady_clock::now();
  // The upload and download totals from the last progress call; a change in either counts as
  // activity.
  curl_off_t last_up = 0;
  curl_off_t last_down = 0;
};

// The read time-out and the caller's stop: curl calls this at least once a
// second while the exchange runs; it is ended once the caller has gone, or no
// byte has moved for the period since the connection was made.
int on_progress(void* user, curl_off_t, curl_off_t down, curl_off_t, curl_off_t up) {
  auto& ex = *static_cast<Exchange*>(user);
  // Checked before the stall test, so a cancelled transfer always reports "cancelled" and never a
  // time-out.
  if (ex.stop.stop_requested()) {
    ex.stopped = true;
    return 1;
  }
  const auto now = std::chrono::steady_clock::now();
  curl_off_t connected = 0;
  // CONNECT_TIME_T stays 0 until the connection is made. Until then each call resets
  // last_activity, so the read time-out cannot fire while connecting; CONNECTTIMEOUT bounds that
  // phase instead.
  curl_easy_getinfo(ex.easy, CURLINFO_CONNECT_TIME_T, &connected);
  if (connected == 0 || up != ex.last_up || down != ex.last_down) {
    ex.last_activity = now;
    ex.last_up = up;
    ex.last_down = down;
    return 0;
  }
  // With a read_timeout of 1 s and totals last changed at time t, the first call at or after t+1 s
  // marks the exchange stalled. Returning 1 makes curl abort the transfer.
  if (now - ex.last_activity < ex.read_timeout) return 0;
  ex.stalled = true;
  return 1;
}

// Checks before appending, so the body never exceeds kBodyLimit. For example, 1,048,000 bytes held
// plus a 1,000-byte chunk is 1,049,000, over 1,048,576, so the chunk is refused and overflow is
// set.
std::size_t on_body(char* data, std::size_t size, std::size_t count, void* user) {
  auto& ex = *static_cast<Exchange*>(user);
  const std::size_t n = size * count;
  if (ex.body.size() + n > HttpTransport::kBodyLimit) {
    ex.overflow = true;
    return 0;  // makes curl end the transfer with a write error
  }
  ex.body.append(data, n);
  return n;
}

// Every header line also resets the silence clock. A status line clears both flags, so each head
// in a chain of interim responses or redirects is judged on its own.
std::size_t on_header(char* data, std::size_t size, std::size_t count, void* user) {
  auto& ex = *static_cast<Exchange*>(user);
  ex.last_activity = std::chrono::steady_clock::now();
  const std::string_view line(data, size * count);
  if (line.starts_with("HTTP/")) {
    ex.head_done = false;
    ex.location = false;
  } else if (line.size() > 9 && ascii_lower(line.substr(0, 9)) == "location:") {
    // The size test ensures a value follows "location:". The comparison ignores case.
    ex.location = true;
  } else if (line == "\r\n" || line == "\n") {
    long status = 0;
    curl_easy_getinfo(ex.easy, CURLINFO_RESPONSE_CODE, &status);
    // An interim (1xx) head is followed by the real one, and so is a
    // redirect that is followed.
    const bool followed = ex.location && (status == 301 || status == 302 || status == 303 ||
                                          status == 307 || status == 308);
    // For example, a 302 with a Location leaves head_done false because curl goes on to the next
    // hop. A 302 without one, or a 200, sets it true; a 100 Continue leaves it false.
    ex.head_done = status >= 200 && !followed;
  }
  return size * count;
}

struct EasyDeleter {
  void operator()(CURL* h) const { curl_easy_cleanup(h); }
};
struct ListDeleter {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};

}  // namespace

std::string append_query(std::string_view url, const QueryPairs& query) {
  std::string base(url);
  // With no pairs or an unparsable URL, the string is returned as given.
  if (query.empty() || !parsable(base)) return base;
  std::string fragment;
  if (const auto hash = base.find('#'); hash != std::string::npos) {
    fragment = base.substr(hash);
    base.resize(hash);
  }
  const auto mark = base.find('?');
  bool separate = false;
  if (mark == std::string::npos) {
    base += '?';
  } else {
    separate = mark + 1 < base.size();  // an empty query gets no leading "&"
  }
  for (const auto& [name, value] : query) {
    if (separate) base += '&';
    append_form_encoded(base, name);
    base += '=';
    append_form_encoded(base, value);
    separate = true;
  }
  return base + fragment;
}

class HttpTransport::Agent {
 public:
  // The timeout is raised to at least one second; the progress callback measures silence against
  // it.
  explicit Agent(std::chrono::seconds read_timeout)
      : read_timeout_(std::max<std::chrono::seconds>(read_timeout, std::chrono::seconds(1))) {
    global_init();
    // If the share handle cannot be created, requests still run, only without pooled connections
    // or DNS answers.
    share_ = curl_share_init();
    if (share_ != nullptr) {
      curl_share_setopt(share_, CURLSHOPT_LOCKFUNC, &Agent::lock);
      curl_share_setopt(share_, CURLSHOPT_UNLOCKFUNC, &Agent::unlock);
      // Lets the static lock callbacks find this agent's mutexes.
      curl_share_setopt(share_, CURLSHOPT_USERDATA, this);
      // Connections and DNS answers are shared by easy handles running at once on different pool
      // threads, so curl locks them through lock and unlock.
      curl_share_setopt(share_, CURLSHOPT_SHARE, CURL_LOCK_DATA_CONNECT);
      curl_share_setopt(share_, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
    }
  }
  ~Agent() {
    if (share_ != nullptr) curl_share_cleanup(share_);
  }
  Agent(const Agent&) = delete;
  Agent& operator=(const Agent&) = delete;

  // One request, start to end, on the calling (blocking) thread. `url` is
  // the URL named in failures; `target` the one requested. Once a stop is
  // requested the transfer ends within about a second.
  Result<HttpResponse> perform(const std::string& method, const std::string& url,
                               const std::string& target, const std::string& body,
                               std::stop_token stop) const {
    // Connect-phase failures name the method and the URL as the caller gave it, not the target
    // with its query.
    const auto failed = [&](std::string_view what) {
      return std::unexpected(KelvarnError::ipc(IpcPhase::connect(),
                                               fmt::format("{} {} failed: {}", method, url, what)));
    };
    // A fresh easy handle per request, freed by the unique_ptr on every return path.
    std::unique_ptr<CURL, EasyDeleter> easy(curl_easy_init());
    if (!easy) return failed("cannot create an HTTP client handle");
    CURL* h = easy.get();
    Exchange ex;
    ex.easy = h;
    ex.read_timeout = read_timeout_;
    ex.stop = std::move(stop);
    // curl writes its failure text here during perform, so the buffer must live until perform
    // returns.
    std::array<char, CURL_ERROR_SIZE> error{};

    curl_easy_setopt(h, CURLOPT_URL, target.c_str());
    if (share_ != nullptr) curl_easy_setopt(h, CURLOPT_SHARE, share_);
    // Stops curl from using signals for its timeouts, which multi-threaded use requires.
    curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(h, CURLOPT_ERRORBUFFER, error.data());
    // Only http is allowed, for the first request and for redirects, so https and ftp URLs fail
    // before any connection is made.
    curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http");
    curl_easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, "http");
    // An empty proxy and a no-proxy of "*" keep proxy settings from the environment from taking
    // effect.
    curl_easy_setopt(h, CURLOPT_PROXY, "");
    curl_easy_setopt(h, CURLOPT_NOPROXY, "*");
    curl_easy_setopt(h, CURLOPT_TCP_NODELAY, 1L);
    curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS,
                     static_cast<long>(std::chrono::milliseconds(kConnectTimeout).count()));
    // Progress reporting must be enabled, or the XFERINFO callback that enforces the read time-out
    // and the stop never runs.
    curl_easy_setopt(h, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(h, CURLOPT_XFERINFOFUNCTION, &on_progress);
    curl_easy_setopt(h, CURLOPT_XFERINFODATA, &ex);
    curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(h, CURLOPT_MAXREDIRS, kMaxRedirects);
    // Makes a status of 400 or more end the transfer with CURLE_HTTP_RETURNED_ERROR, handled first
    // below.
    curl_easy_setopt(h, CURLOPT_FAILONERROR, 1L);
    curl_easy_setopt(h, CURLOPT_USERAGENT, kUserAgent);
    curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, &on_body);
    curl_easy_setopt(h, CURLOPT_WRITEDATA, &ex);
    curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, &on_header);
    curl_easy_setopt(h, CURLOPT_HEADERDATA, &ex);

    // Declared in function scope so the header list outlives curl_easy_perform, which reads it.
    std::unique_ptr<curl_slist, ListDeleter> headers;
    if (method == "POST") {
      headers.reset(curl_slist_append(nullptr, "Content-Type: application/json"));
      if (!headers) return failed("out of memory");
      curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers.get());
      curl_easy_setopt(h, CURLOPT_POST, 1L);
      // The size is given explicitly, so the body is not read as a C string; its data stays owned
      // by the job that calls perform.
      curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
      curl_easy_setopt(h, CURLOPT_POSTFIELDS, body.data());
    } else {
      curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
    }

    const CURLcode rc = curl_easy_perform(h);
    // The cause is chosen in priority order: the caller's stop, then a stall, then curl's own
    // message, then the generic text for the code.
    const std::string text = ex.stopped ? std::string("cancelled")
                             : ex.stalled
                                 ? fmt::format("no data received for {} s", read_timeout_.count())
                             : error[0] != '\0' ? std::string(error.data())
                                                : curl_easy_strerror(rc);
    // The effective URL is the last one requested after redirects and with the query, as in
    // "…/missing?q=1: status code 404".
    if (rc == CURLE_HTTP_RETURNED_ERROR) {
      long status = 0;
      char* effective = nullptr;
      curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
      curl_easy_getinfo(h, CURLINFO_EFFECTIVE_URL, &effective);
      return failed(
          fmt::format("{}: status code {}", effective != nullptr ? effective : target, status));
    }
    // Checked before head_done: an over-long body is always a Read error, whatever curl's code.
    if (ex.overflow) {
      return std::unexpected(KelvarnError::ipc(
          IpcPhase::read(),
          fmt::format("reading response body: the body exceeds {} bytes", kBodyLimit)));
    }
    // Once the final head has arrived, a failure belongs to the body and is a Read error. Before
    // it, the same failure (a stall, for example) is a Connect error.
    if (rc != CURLE_OK && ex.head_done) {
      return std::unexpected(
          KelvarnError::ipc(IpcPhase::read(), fmt::format("reading response body: {}", text)));
    }
    if (rc != CURLE_OK) return failed(text);
    // curl takes a connection closed inside the head as a complete response,
    // whatever its status line said.
    if (!ex.head_done) return failed("the connection closed inside the response head");
    long status = 0;
    curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
    // The status is the final response's, after any redirects followed.
    return HttpResponse{static_cast<std::uint16_t>(status), std::move(ex.body)};
  }

  std::string debug_string() const {
    return fmt::format(
        "Agent {{ connect_timeout: {}s, read_timeout: {}s, max_redirects: {}, schemes: http, "
        "proxy: none }}",
        kConnectTimeout.count(), read_timeout_.count(), kMaxRedirects);
  }

 private:
  static void lock(CURL*, curl_lock_data data, curl_lock_access, void* user) {
    static_cast<Agent*>(user)->locks_[index(data)].lock();
  }
  static void unlock(CURL*, curl_lock_data data, void* user) {
    static_cast<Agent*>(user)->locks_[index(data)].unlock();
  }
  // A lock-data value outside the array falls back to slot 0.
  static std::size_t index(curl_lock_data data) {
    const auto i = static_cast<std::size_t>(data);
    return i < CURL_LOCK_DATA_LAST ? i : 0;
  }

  std::chrono::seconds read_timeout_;
  CURLSH* share_ = nullptr;
  // One mutex per kind of shared data.
  mutable std::array<std::mutex, CURL_LOCK_DATA_LAST> locks_;
};

// The agent is held by shared_ptr, so jobs still running keep it alive after the transport is
// gone.
HttpTransport::HttpTransport(asio::thread_pool& blocking, std::chrono::seconds read_timeout)
    : blocking_(blocking), agent_(std::make_shared<Agent>(read_timeout)) {}

asio::awaitable<Result<HttpResponse>> HttpTransport::get(std::string url) {
  std::string target = url;
  return send("GET", std::move(url), std::move(target), {});
}

asio::awaitable<Result<HttpResponse>> HttpTransport::get_with_query(std::string url,
                                                                    QueryPairs query) {
  // Only the target carries the query; failures still name `url` as given.
  std::string target = append_query(url, query);
  return send("GET", std::move(url), std::move(target), {});
}

asio::awaitable<Result<HttpResponse>> HttpTransport::post_json(std::string url,
                                                               nlohmann::json body) {
  std::string target = url;
  // Serialized here, so the job receives a finished string.
  return send("POST", std::move(url), std::move(target), json::dump(body));
}

asio::awaitable<Result<HttpResponse>> HttpTransport::send(std::string method, std::string url,
                                                          std::string target, std::string body) {
  // The job owns its copies and the agent: it runs to its end even when the
  // caller has gone, and a cancelled caller's stop makes the transfer end soon.
  auto job = [agent = agent_, method, url, target = std::move(target), body = std::move(body)](
                 std::stop_token stop) { return agent->perform(method, url, target, body, stop); };
  auto run = run_blocking(blocking_, std::move(job));
  // The awaited outcome is either the job's own Result or a BlockingFailure from the pool.
  auto outcome = co_await std::move(run);
  if (outcome) co_return std::move(*outcome);
  // A cancelled caller gets the same Connect "cancelled" text that perform gives when its stop is
  // seen.
  if (outcome.error().kind == BlockingFailure::Kind::Cancelled) {
    co_return std::unexpected(KelvarnError::ipc(
        IpcPhase::connect(), fmt::format("{} {} failed: cancelled", method, url)));
  }
  // Any other failure to run the job is reported with the pool's reason.
  co_return std::unexpected(KelvarnError::ipc(
      IpcPhase::connect(), fmt::format("spawn_blocking: {}", outcome.error().what)));
}

std::string HttpTransport::debug_string() const {
  return fmt::format("HttpTransport {{ agent: {} }}", agent_->debug_string());
}

}  // namespace kelvarn::core
