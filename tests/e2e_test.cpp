// End-to-end tests: the real `kelvarn` binary, started with its socket in a
// temporary directory and a controlled environment, spoken to with socat and
// curl, and stopped with a signal.

#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "tests/process.hpp"

namespace kelvarn::e2e {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::HasSubstr;
using testing::Not;

// Bounds every wait in this file: output from the service, its exit after a signal, and each socat
// or curl run, so a hung process fails the test instead of stalling it.
constexpr auto kLimit = 15s;  // generous for sanitizer builds on a busy machine

// Expands the KELVARN_BINARY macro to the path of the executable under test; every test here
// launches it, with the server subcommand or a one-shot one.
const char* binary() {
  return KELVARN_BINARY;
}

// A listening TCP socket on 127.0.0.1, closed when destroyed.
class TcpListener {
 public:
  // Holds a loopback port open for as long as the object lives, so a service told to bind it finds
  // it taken; nothing ever accepts on it.
  TcpListener() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    // sin_port stays 0 from the value-initialisation of addr, which asks the kernel for any free
    // port at bind time.
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    ::listen(fd_, 1);
    // getsockname writes the bound address back into addr; len must hold the buffer size first,
    // and the port it reports is the one the kernel chose.
    socklen_t len = sizeof addr;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    // The port arrives in network byte order, so it is converted before it is stored and handed
    // out as a decimal string.
    port_ = ntohs(addr.sin_port);
  }
  // Closing the descriptor releases the port once the test that took it is done.
  ~TcpListener() { ::close(fd_); }
  std::uint16_t port() const { return port_; }

 private:
  int fd_ = -1;
  std::uint16_t port_ = 0;
};

// Leaves a socket file at `path`, as a process that died would.
void leave_stale_socket(const std::string& path) {
  // Binding a Unix socket creates its file; closing the descriptor without unlinking leaves the
  // file behind with no listener, so a connect to it is refused, which is the stale state the
  // service must recognise.
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // Copying at most one byte less than sun_path keeps the terminating NUL from the zeroed addr; a
  // longer path would be cut short.
  std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
  // A failed ASSERT in a void helper returns only from this helper, not from the calling test.
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ::close(fd);
}

// Reads the whole file as bytes, so a pid file is compared exactly, with no newline trimmed; a
// file that cannot be opened gives an empty string.
std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// lstat does not follow symlinks, so only a socket file itself counts, not a link such as
// ledger.sock that points at one.
bool is_socket_file(const fs::path& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0 && S_ISSOCK(st.st_mode);
}

// Whether the lines appear in `log` in this order.
bool in_order(const std::string& log, const std::vector<std::string>& lines) {
  // Each search starts just past the previous match, so lines must appear in the given order
  // without overlapping, with any other text between them; for "a b c", {"a", "c"} holds and {"c",
  // "a"} does not.
  std::size_t at = 0;
  for (const auto& line : lines) {
    at = log.find(line, at);
    if (at == std::string::npos) return false;
    at += line.size();
  }
  return true;
}

// Sorted, so a comparison against an expected list does not depend on directory order; an empty
// result shows the service removed its socket, pid file and symlinks.
std::vector<std::string> directory_entries(const fs::path& dir) {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(dir)) names.push_back(entry.path().filename());
  std::sort(names.begin(), names.end());
  return names;
}

// The value of the first "spine_id" member in a reply.
std::string spine_id_of(const std::string& reply) {
  // A plain text search: it expects the compact form with no space after the colon, as the service
  // writes it; a reply without the key gives an empty string, which then fails the 36-character
  // length check.
  const std::string key = R"("spine_id":")";
  const auto at = reply.find(key);
  if (at == std::string::npos) return {};
  const auto begin = at + key.size();
  return reply.substr(begin, reply.find('"', begin) - begin);
}

// Sent over socat by several tests; any valid reply carries the new spine's id, which spine_id_of
// extracts.
constexpr std::string_view kCreateSpine =
    R"({"jsonrpc":"2.0","method":"spine.create","params":{"owner":"did:key:alice","name":"demo"},"id":1})";

class KelvarnBinaryTest : public testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp replaces the six X characters in place, which is why the string's own buffer is
    // passed; each test gets a fresh directory, and the socket path inside it.
    std::string pattern = testing::TempDir() + "kelvarn-e2e-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    dir_ = pattern;
    socket_ = (dir_ / "kelvarn.sock").string();
  }
  void TearDown() override {
    // Removal errors are ignored so a cleanup problem does not mask the test's own result.
    std::error_code ignored;
    fs::remove_all(dir_, ignored);
  }

  // The service's environment: nothing of the caller's but the sanitizer
  // settings, the socket in the test directory, all lines, no colour.
  Environment service_env(const Environment& extra = {}) const {
    // LOG_FILTER=debug is what makes the DEBUG lines some tests look for appear at all;
    // KELVARN_SOCKET puts the socket in the test directory.
    Environment env{{"NO_COLOR", "1"}, {"LOG_FILTER", "debug"}, {"KELVARN_SOCKET", socket_}};
    add_sanitizer_settings(env);
    // Entries in extra are applied last, so a test can override any default, including the socket
    // path.
    for (const auto& [name, value] : extra) env[name] = value;
    return env;
  }

  std::unique_ptr<BackgroundProcess> start(std::vector<std::string> args,
                                           const Environment& extra = {}) const {
    // Every service start is the server subcommand followed by the test's own arguments.
    args.insert(args.begin(), {binary(), "server"});
    return std::make_unique<BackgroundProcess>(args, service_env(extra));
  }

  // Waits for the last line of the start-up summary, then for the main wait:
  // until the service catches SIGTERM and SIGINT, a signal ends it at once.
  static void expect_started(BackgroundProcess& service) {
    // On a failed start both output streams are printed, showing how far the summary got.
    ASSERT_TRUE(service.wait_for_output("  binrpc UDS: ", kLimit))
        << service.out() << service.err();
    ASSERT_TRUE(service.wait_for_signal_handlers(kLimit));
  }

  // After stdin ends, -t 5 lets socat keep reading answers for five seconds; the trailing newline
  // ends the request line the socket server reads.
  CommandResult socat(std::string_view request) const {
    return run_command({"socat", "-t", "5", "-", fmt::format("UNIX-CONNECT:{}", socket_)},
                       fmt::format("{}\n", request), {{"PATH", "/usr/bin:/bin"}}, kLimit);
  }

  // -sS hides progress but still prints errors to stderr; --max-time 10 keeps curl inside kLimit
  // so its own timeout fires first.
  static CommandResult curl(std::uint16_t port, std::string_view body) {
    return run_command(
        {"curl", "-sS", "--max-time", "10", "-H", "Content-Type: application/json", "--data-binary",
         std::string(body), fmt::format("http://127.0.0.1:{}/", port)},
        "", {{"PATH", "/usr/bin:/bin"}}, kLimit);
  }

  fs::path dir_;
  std::string socket_;
};

TEST_F(KelvarnBinaryTest, ServesBothFrontEndsAndStopsCleanlyOnSigterm) {
  // Two separate free ports, so the JSON-RPC and binary-RPC listeners never collide with each
  // other.
  const std::uint16_t port = free_port();
  const std::uint16_t binrpc_port = free_port();
  auto service = start({"--port", std::to_string(port), "--binrpc-port",
                        std::to_string(binrpc_port), "--bind-address", "127.0.0.1"});
  expect_started(*service);
  ASSERT_TRUE(service->wait_for_output(
      fmt::format("Kelvarn JSON-RPC server listening on http://127.0.0.1:{}", port), kLimit));

  EXPECT_TRUE(is_socket_file(socket_));
  // The pid file holds the service's pid with nothing else, not even a newline.
  EXPECT_EQ(read_file(dir_ / "kelvarn.pid"), std::to_string(service->pid()));
  EXPECT_EQ(fs::read_symlink(dir_ / "ledger.sock"), socket_);
  EXPECT_EQ(fs::read_symlink(dir_ / "permanence.sock"), socket_);

  const auto over_socket = socat(kCreateSpine);
  EXPECT_EQ(over_socket.status, 0) << over_socket.err;
  const std::string spine_id = spine_id_of(over_socket.out);
  // 36 characters is the length of a UUID in its hyphenated text form.
  EXPECT_EQ(spine_id.size(), 36u) << over_socket.out;
  // The reply echoes the request's id as the last member of the object.
  EXPECT_THAT(over_socket.out, HasSubstr(R"(,"id":1})"));
  const auto over_http =
      curl(port, R"({"jsonrpc":"2.0","method":"spine.list","params":{},"id":2})");
  EXPECT_EQ(over_http.status, 0) << over_http.err;
  // Both front ends share one ledger: the spine made over the socket is listed.
  EXPECT_THAT(over_http.out, HasSubstr(fmt::format(R"("spine_ids":["{}"])", spine_id)));

  // A graceful stop on SIGTERM must end with exit status 0.
  EXPECT_EQ(service->stop(SIGTERM, kLimit), 0) << service->out() << service->err();
  const std::string log = service->out();
  EXPECT_TRUE(in_order(
      log,
      {"INFO kelvarn: Kelvarn Standalone Service",
       "INFO kelvarn:   version: 0.9.16",
       fmt::format("INFO kelvarn:   binrpc port: {}", binrpc_port),
       fmt::format("INFO kelvarn:   JSON-RPC port: {}", port),
       "INFO kelvarn:   bind address: 127.0.0.1",
       "INFO kelvarn_core::service::lifecycle: Service state: STOPPED → STARTING",
       "INFO kelvarn_core::service::lifecycle: Service state: STARTING → READY",
       "INFO kelvarn_core::service::lifecycle: Service state: READY → RUNNING",
       "INFO kelvarn: Spirex signing disabled (SPIREX_SIGNER_SOCKET not set)",
       fmt::format("INFO kelvarn: Starting binary-RPC server on 127.0.0.1:{}", binrpc_port),
       fmt::format("INFO kelvarn: Starting JSON-RPC server on 127.0.0.1:{}", port),
       fmt::format("INFO kelvarn: UDS JSON-RPC server listening on {}", socket_),
       fmt::format("INFO kelvarn: Binary-RPC UDS server listening on {}/kelvarn.binrpc.sock",
                   dir_.string()),
       fmt::format("INFO kelvarn: Domain symlink: {}/ledger.sock → {}", dir_.string(), socket_),
       fmt::format("INFO kelvarn: Legacy symlink: {}/permanence.sock → {}", dir_.string(), socket_),
       "INFO kelvarn: Kelvarn service started successfully",
       fmt::format("INFO kelvarn:   binrpc:     binrpc://127.0.0.1:{}", binrpc_port),
       fmt::format("INFO kelvarn:   JSON-RPC:   http://127.0.0.1:{}", port),
       fmt::format("INFO kelvarn:   JSON-RPC UDS: {}", socket_),
       fmt::format("INFO kelvarn:   binrpc UDS: {}/kelvarn.binrpc.sock", dir_.string()),
       "INFO kelvarn_core::service::signals: Received SIGTERM, initiating graceful shutdown...",
       "INFO kelvarn_core::service::lifecycle: Service state: RUNNING → STOPPING",
       "DEBUG kelvarn_core::lattix_api: LattixAPI socket not resolvable, skipping deregister",
       "INFO kelvarn_core::service::lifecycle: Service state: STOPPING → STOPPED",
       "INFO kelvarn: Kelvarn service stopped"}))
      << log;
  // Any ERROR line anywhere in the log fails the test, not only ones near the checked lines.
  EXPECT_THAT(log, Not(HasSubstr("ERROR")));
  // After shutdown the service has removed every file it created: socket, pid file and both
  // symlinks.
  EXPECT_EQ(directory_entries(dir_), std::vector<std::string>{});
}

TEST_F(KelvarnBinaryTest, SigintWithFamilyAndWithoutTcp) {
  // The provider socket is only named in the environment and never created here, so the service
  // starts with no file there.
  const std::string provider = (dir_ / "klar.sock").string();
  auto service = start({}, {{"SYLVARCH_FAMILY_ID", "alpha"}, {"KLAR_PROVIDER_SOCKET", provider}});
  expect_started(*service);
  // A family id adds its suffix to the symlink names, ledger-alpha.sock instead of ledger.sock.
  EXPECT_EQ(fs::read_symlink(dir_ / "ledger-alpha.sock"), socket_);
  EXPECT_EQ(fs::read_symlink(dir_ / "permanence-alpha.sock"), socket_);
  // The Unix socket still serves plain JSON-RPC while the family setting is active.
  EXPECT_TRUE(socat(kCreateSpine).out.starts_with(R"({"jsonrpc":"2.0","result":{)"));

  EXPECT_EQ(service->stop(SIGINT, kLimit), 0) << service->out() << service->err();
  const std::string log = service->out();
  EXPECT_TRUE(in_order(
      log, {"INFO kelvarn:   TCP transports disabled (use --port or --binrpc-port to enable)",
            fmt::format("INFO kelvarn: KLAR Phase 2 active: family=alpha, provider={}", provider),
            "INFO kelvarn: Kelvarn service started successfully",
            "Received SIGINT (Ctrl+C), initiating graceful shutdown...",
            "INFO kelvarn: Kelvarn service stopped"}))
      << log;
  // With no --port or --binrpc-port neither TCP listener is started or listed in the summary.
  EXPECT_THAT(log, Not(HasSubstr("Starting JSON-RPC server")));
  EXPECT_THAT(log, Not(HasSubstr("  JSON-RPC:   http")));
  EXPECT_EQ(directory_entries(dir_), std::vector<std::string>{});
}

// Each case takes one of the two TCP ports with the same listener, the other being free, so each
// front end's bind failure is tested alone.
TEST_F(KelvarnBinaryTest, TakenTcpPortShutsTheServiceDownWithStatusOne) {
  const TcpListener taken;
  const std::string taken_port = std::to_string(taken.port());
  const std::string free = std::to_string(free_port());
  struct Case {
    std::string jsonrpc_port, binrpc_port;
    std::string starting, error;
  };
  const Case cases[] = {
      {taken_port, free, "INFO kelvarn: Starting JSON-RPC server on 127.0.0.1:" + taken_port,
       "ERROR kelvarn: JSON-RPC server error: bind failed: TCP bind at 127.0.0.1:" + taken_port},
      {free, taken_port, "INFO kelvarn: Starting binary-RPC server on 127.0.0.1:" + taken_port,
       "ERROR kelvarn: binary-RPC server error: bind failed: binary-RPC TCP listen at "
       "127.0.0.1:" +
           taken_port},
  };
  for (const Case& c : cases) {
    // The listener stays open through both cases, so its port is taken each time.
    auto service = start(
        {"--port", c.jsonrpc_port, "--binrpc-port", c.binrpc_port, "--bind-address", "127.0.0.1"});
    // Nothing is sent: the failed TCP server alone brings the service down.
    EXPECT_EQ(service->wait(kLimit), 1) << service->out() << service->err();
    const std::string log = service->out();
    EXPECT_TRUE(in_order(
        log, {c.starting, c.error, "Service state: RUNNING → STOPPING",
              "Service state: STOPPING → STOPPED", "INFO kelvarn: Kelvarn service stopped"}))
        << log;
    // The stop is not signal-driven: no "Received SIG" line may appear.
    EXPECT_THAT(log, Not(HasSubstr("Received SIG")));
    EXPECT_THAT(log, Not(HasSubstr("task failed")));
    // Even after a failed bind, everything the service created in the directory is gone.
    EXPECT_EQ(directory_entries(dir_), std::vector<std::string>{});
  }
}

TEST_F(KelvarnBinaryTest, FatalStartUpErrorsEndWithStatusOneBeforeAnyFile) {
  const std::string port = std::to_string(free_port());
  const struct {
    std::vector<std::string> args;
    Environment env;
    std::string fatal;
    // A case without the banner fails before the start-up summary begins; the others fail after
    // it.
    bool banner;  // whether the banner came before the refusal
  } cases[] = {
      {{"--port", port, "--bind-address", "localhost"},
       {},
       "ERROR kelvarn_core::error: fatal: Invalid bind address: invalid IP address syntax",
       true},
      {{"--bind", "[::1]"},
       {{"KELVARN_JSONRPC_PORT", port}},
       "ERROR kelvarn_core::error: fatal: Invalid bind address: invalid IP address syntax",
       true},
      {{},
       {{"SYLVARCH_INSECURE", "True"}, {"SYLVARCH_FAMILY_ID", "alpha"}},
       "ERROR kelvarn_core::error: fatal: Security configuration conflict: internal error: "
       "SYLVARCH_INSECURE=1 cannot be used with a non-default FAMILY_ID. Family-scoped sockets "
       "require KLAR authentication. Either unset SYLVARCH_INSECURE or use FAMILY_ID=default for "
       "development.",
       false},
  };
  for (const auto& c : cases) {
    auto service = start(c.args, c.env);
    EXPECT_EQ(service->wait(kLimit), 1) << service->out() << service->err();
    const std::string log = service->out();
    EXPECT_THAT(log, HasSubstr(c.fatal));
    // The banner's presence must equal the case's flag exactly, absent as well as present.
    EXPECT_EQ(log.find("Kelvarn Standalone Service") != std::string::npos, c.banner) << log;
    // No listener reports listening before the fatal error ends the process.
    EXPECT_THAT(log, Not(HasSubstr("listening")));
    EXPECT_EQ(directory_entries(dir_), std::vector<std::string>{}) << log;
  }
}

TEST_F(KelvarnBinaryTest, InjectedTransportEndpointsWinOverOptions) {
  // A `tcp` endpoint gives the JSON-RPC listener its host and port; the banner
  // keeps the configured port.
  const std::uint16_t port = free_port();
  {
    auto service = start(
        {"--port", "1", "--binrpc-port", std::to_string(free_port()), "--bind-address", "0.0.0.0"},
        {{"TRANSPORT_ENDPOINT",
          fmt::format(R"( {{"transport":"tcp","host":"127.0.0.1","port":{}}})", port)}});
    expect_started(*service);
    EXPECT_THAT(curl(port, R"({"jsonrpc":"2.0","method":"auth.mode","id":7})").out,
                HasSubstr(R"("id":7)"));
    EXPECT_EQ(service->stop(SIGTERM, kLimit), 0) << service->out() << service->err();
    EXPECT_TRUE(in_order(
        service->out(),
        {fmt::format("INFO kelvarn: Transport endpoint injected: tcp://127.0.0.1:{}", port),
         "INFO kelvarn:   JSON-RPC port: 1", "INFO kelvarn:   bind address: 127.0.0.1",
         fmt::format("INFO kelvarn: Starting JSON-RPC server on 127.0.0.1:{}", port),
         fmt::format("INFO kelvarn:   JSON-RPC:   http://127.0.0.1:{}", port)}))
        << service->out();
  }
  // A `uds` endpoint gives the socket path, ahead of --socket.
  const std::string injected = (dir_ / "a.sock").string();
  {
    // Both --socket b.sock and the injected path are given; the injected a.sock must win.
    auto service = start(
        {"--socket", (dir_ / "b.sock").string(), "--abstract"},
        {{"TRANSPORT_ENDPOINT", fmt::format(R"({{"transport":"uds","path":"{}"}})", injected)}});
    expect_started(*service);
    EXPECT_TRUE(is_socket_file(injected));
    // The pid file and binary-RPC socket are named after the socket's stem: a.sock gives a.pid and
    // a.binrpc.sock.
    EXPECT_EQ(read_file(dir_ / "a.pid"), std::to_string(service->pid()));
    EXPECT_EQ(service->stop(SIGTERM, kLimit), 0) << service->out() << service->err();
    EXPECT_TRUE(in_order(
        service->out(),
        {"WARN kelvarn:   --abstract flag accepted but not yet wired (pre-wired for abstract UDS "
         "namespace)",
         fmt::format("INFO kelvarn:   JSON-RPC UDS: {}", injected),
         fmt::format("INFO kelvarn:   binrpc UDS: {}/a.binrpc.sock", dir_.string())}))
        << service->out();
  }
  // Not an endpoint: a warning, and the start goes on without one.
  {
    // A tcp endpoint without a host is rejected with a warning, and the start continues with TCP
    // disabled.
    auto service = start({}, {{"TRANSPORT_ENDPOINT", R"({"transport":"tcp"})"}});
    expect_started(*service);
    EXPECT_EQ(service->stop(SIGTERM, kLimit), 0) << service->out() << service->err();
    EXPECT_THAT(service->out(),
                HasSubstr("WARN kelvarn: Invalid TRANSPORT_ENDPOINT value: missing field `host`"));
    EXPECT_THAT(service->out(), HasSubstr("TCP transports disabled"));
  }
  EXPECT_EQ(directory_entries(dir_), std::vector<std::string>{});
}

TEST_F(KelvarnBinaryTest, StaleSocketIsReplaced) {
  // The file left here is a socket with no listener, which the service is expected to remove and
  // replace.
  leave_stale_socket(socket_);
  auto service = start({});
  expect_started(*service);
  EXPECT_THAT(service->out(),
              HasSubstr(fmt::format("DEBUG kelvarn_api::jsonrpc::uds: Removed stale socket at {}",
                                    socket_)));
  EXPECT_THAT(socat(kCreateSpine).out, HasSubstr(R"("spine_id":)"));
  EXPECT_EQ(service->stop(SIGTERM, kLimit), 0) << service->out() << service->err();
  EXPECT_EQ(directory_entries(dir_), std::vector<std::string>{});
}

TEST_F(KelvarnBinaryTest, RegularFileAtTheSocketPathIsKept) {
  { std::ofstream(socket_) << "not a socket"; }
  const std::uint16_t port = free_port();
  // TCP is enabled so the service can still be reached once its Unix socket fails.
  auto service = start({"--port", std::to_string(port), "--binrpc-port",
                        std::to_string(free_port()), "--bind-address", "127.0.0.1"});
  expect_started(*service);
  EXPECT_THAT(service->out(),
              HasSubstr(fmt::format("ERROR kelvarn: Failed to start UDS JSON-RPC server at {}: "
                                    "bind failed: cannot remove stale socket",
                                    socket_)));
  // The service runs on without its Unix socket.
  EXPECT_THAT(curl(port, R"({"jsonrpc":"2.0","method":"spine.list","params":{},"id":1})").out,
              HasSubstr(R"("result":)"));
  EXPECT_EQ(service->stop(SIGTERM, kLimit), 0) << service->out() << service->err();
  // The file keeps its content, so the service neither replaced nor rewrote it.
  EXPECT_EQ(read_file(socket_), "not a socket");
  // Only the test's own file remains; everything the service created is gone.
  EXPECT_EQ(directory_entries(dir_), std::vector<std::string>{"kelvarn.sock"});
}

TEST_F(KelvarnBinaryTest, TemporaryDirectoryFallbackMustBePrivate) {
  // The per-user runtime directory would be chosen ahead of TMPDIR, so the fallback cannot be
  // reached on such a machine.
  if (fs::exists(fmt::format("/run/user/{}", ::getuid()))) {
    GTEST_SKIP() << "the per-user runtime directory takes precedence here";
  }
  // Without any socket setting the socket lands in $TMPDIR/sylvarch.
  Environment env = service_env({{"TMPDIR", dir_.string()}});
  // Erasing KELVARN_SOCKET is what sends the service to its fallback directory.
  env.erase("KELVARN_SOCKET");
  const fs::path sylvarch = dir_ / "sylvarch";
  {
    BackgroundProcess service({binary(), "server"}, env);
    expect_started(service);
    // Masking with perms::all drops file-type bits, leaving only the mode, which must be owner
    // read, write and search with nothing for group or others.
    EXPECT_EQ(fs::status(sylvarch).permissions() & fs::perms::all, fs::perms::owner_all);
    EXPECT_TRUE(is_socket_file(sylvarch / "kelvarn.sock"));
    EXPECT_EQ(service.stop(SIGTERM, kLimit), 0) << service.out() << service.err();
  }
  // A directory others may write to is not used.
  fs::permissions(sylvarch, fs::perms::owner_all | fs::perms::group_all | fs::perms::others_all);
  {
    BackgroundProcess service({binary(), "server"}, env);
    expect_started(service);
    EXPECT_THAT(service.out(),
                HasSubstr(fmt::format("ERROR kelvarn: Socket directory {} is not used: group or "
                                      "others may write to it",
                                      sylvarch.string())));
    // The service still starts, running without its Unix socket.
    EXPECT_THAT(service.out(), HasSubstr("bind failed: unsafe socket directory"));
    EXPECT_EQ(service.stop(SIGTERM, kLimit), 0) << service.out() << service.err();
  }
  // The sylvarch directory itself remains, but empty.
  EXPECT_EQ(directory_entries(sylvarch), std::vector<std::string>{});
}

TEST(KelvarnSubcommandTest, OneShotSubcommands) {
  const Environment env{{"KELVARN_SOCKET", "/x/k.sock"}};
  const struct {
    std::vector<std::string> args;
    // With stdout closed, writing the result fails with a broken pipe and the command ends with
    // status 1.
    bool close_stdout;
    int status;
    std::string out;
    std::string err_part;
  } cases[] = {
      {{"socket"}, false, 0, "/x/k.sock\n", ""},
      {{"socket"}, true, 1, "", "Error: Broken pipe"},
      {{"capabilities"}, true, 1, "", "Error: Broken pipe"},
      {{"socket", "--socket", "/y"}, false, 2, "", "error:"},
      {{}, false, 2, "", "Usage: kelvarn <COMMAND>"},
  };
  for (const auto& c : cases) {
    std::vector<std::string> argv{binary()};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    // The fixed environment sets only KELVARN_SOCKET, so the "socket" subcommand prints exactly
    // that path.
    const auto result = run_command(argv, "", env, kLimit, c.close_stdout);
    EXPECT_EQ(result.status, c.status) << result.err;
    EXPECT_EQ(result.out, c.out);
    EXPECT_THAT(result.err, HasSubstr(c.err_part));
  }

  // The capability document, indented by two spaces, and one line feed.
  const auto printed = run_command({binary(), "capabilities"}, "", env, kLimit);
  EXPECT_EQ(printed.status, 0) << printed.err;
  // The printed document is pretty-printed with two-space indentation and ends in a single line
  // feed.
  EXPECT_THAT(printed.out,
              ::testing::StartsWith("{\n  \"capabilities\": [\n    \"permanence\",\n"));
  EXPECT_THAT(printed.out,
              ::testing::EndsWith("\n  \"vantid\": \"kelvarn\",\n  \"version\": \"0.9.16\"\n}\n"));
  EXPECT_THAT(printed.out, HasSubstr("    \"anchor.publish\": {\n      \"cpu\": \"low\",\n"));
}

}  // namespace
}  // namespace kelvarn::e2e

int main(int argc, char** argv) {
  // A command that exits before reading its input must not end the tests.
  std::signal(SIGPIPE, SIG_IGN);
  // InitGoogleMock also initialises GoogleTest and strips both libraries' flags from argv.
  testing::InitGoogleMock(&argc, argv);
  return RUN_ALL_TESTS();
}
