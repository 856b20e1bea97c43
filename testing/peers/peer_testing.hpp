#pragma once
// Test support beside the stand-ins: a short-lived directory for their
// sockets, and fixed settings for the secure channel.

#include <stdlib.h>

#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <system_error>

#include "core/klar/environment.hpp"

namespace kelvarn::testing::peers {

// A fresh directory under /tmp (short, so that socket paths in it fit a
// Unix socket address), removed at the end.
class TempDir {
 public:
  TempDir() {
    std::string pattern = "/tmp/kvpeer-XXXXXX";
    if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    path_ = pattern;
  }
  ~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  std::string file(std::string_view name) const { return (path_ / name).string(); }

 private:
  std::filesystem::path path_;
};

// Settings that never change: the family seed, the strict-mode switch and
// the provider socket a newline-delimited hello resolves to.
inline core::klar::KlarEnvironment fixed_klar_environment(
    std::optional<std::string> seed, bool strict = false,
    std::optional<std::filesystem::path> provider = std::nullopt) {
  return core::klar::KlarEnvironment{[seed] { return seed; }, [strict] { return strict; },
                                     [provider] { return provider; }};
}

}  // namespace kelvarn::testing::peers
