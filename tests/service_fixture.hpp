#pragma once
// The real `kelvarn` binary, started for each test with its socket in a
// temporary directory, and a blocking newline-delimited JSON-RPC client for
// that socket.

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "core/json/nlohmann.hpp"
#include "tests/process.hpp"

namespace kelvarn::e2e {

// Generous for sanitizer builds on a busy machine.
inline constexpr std::chrono::seconds kServiceLimit{30};

// A blocking newline-delimited JSON-RPC client over a Unix socket.
class LineClient {
 public:
  explicit LineClient(const std::string& path) {
    fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
    connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  }
  ~LineClient() { close(); }
  LineClient(const LineClient&) = delete;
  LineClient& operator=(const LineClient&) = delete;

  bool connected() const { return connected_; }

  bool send(std::string_view bytes) {
    while (!bytes.empty()) {
      const ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
      if (n <= 0) return false;
      bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
  }

  // The next line without its line feed; empty at the end of the stream.
  std::string read_line() {
    for (;;) {
      if (const auto nl = buffer_.find('\n'); nl != std::string::npos) {
        std::string line = buffer_.substr(0, nl);
        buffer_.erase(0, nl + 1);
        return line;
      }
      char chunk[65536];
      const ssize_t n = ::recv(fd_, chunk, sizeof chunk, 0);
      if (n <= 0) return {};
      buffer_.append(chunk, static_cast<std::size_t>(n));
    }
  }

  // The whole answer to one request; null when the connection ended.
  nlohmann::json call(const std::string& method, const nlohmann::json& params) {
    const nlohmann::json request = {
        {"jsonrpc", "2.0"}, {"method", method}, {"params", params}, {"id", 0}};
    if (!send(request.dump() + "\n")) return nullptr;
    const std::string line = read_line();
    return line.empty() ? nlohmann::json(nullptr) : nlohmann::json::parse(line);
  }

  void close() {
    if (fd_ >= 0) ::close(std::exchange(fd_, -1));
  }

 private:
  int fd_ = -1;
  bool connected_ = false;
  std::string buffer_;
};

// Starts the service before each test and stops it after, expecting a clean
// exit. A fixture may add server options and environment variables before
// calling SetUp.
class RunningService : public testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = testing::TempDir() + "kelvarn-service-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    dir_ = pattern;
    socket_ = (dir_ / "kelvarn.sock").string();
    binrpc_socket_ = (dir_ / "kelvarn.binrpc.sock").string();
    Environment env{{"NO_COLOR", "1"}, {"LOG_FILTER", "info"}, {"KELVARN_SOCKET", socket_}};
    add_sanitizer_settings(env);
    for (const auto& [name, value] : extra_env_) env[name] = value;
    std::vector<std::string> argv{KELVARN_BINARY, "server"};
    argv.insert(argv.end(), extra_args_.begin(), extra_args_.end());
    service_ = std::make_unique<BackgroundProcess>(argv, env);
    ASSERT_TRUE(service_->wait_for_output("  binrpc UDS: ", kServiceLimit)) << service_->out();
    // The signal handlers come right after that line; TearDown's SIGTERM
    // would end the process the default way before them.
    ASSERT_TRUE(service_->wait_for_signal_handlers(kServiceLimit)) << service_->out();
  }
  void TearDown() override {
    if (service_) {
      EXPECT_EQ(service_->stop(SIGTERM, kServiceLimit), 0) << service_->err();
    }
    std::error_code ignored;
    std::filesystem::remove_all(dir_, ignored);
  }

  std::vector<std::string> extra_args_;
  Environment extra_env_;
  std::filesystem::path dir_;
  std::string socket_;         // JSON-RPC
  std::string binrpc_socket_;  // binary RPC
  std::unique_ptr<BackgroundProcess> service_;
};

}  // namespace kelvarn::e2e
