#pragma once
// Reading settings from the environment. Resolvers take an Env so that they
// can be exercised without touching the process environment; ProcessEnv reads
// the real one at the moment of each call (nothing is cached).
//
// A variable counts as set only when it is present and its value is valid
// UTF-8; an empty value counts as set. Values are used untrimmed.

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "core/text/ascii.hpp"
#include "core/text/utf8.hpp"

namespace kelvarn::bin {

class Env {
 public:
  virtual ~Env() = default;
  // The variable's bytes when it is present, whatever they hold.
  virtual std::optional<std::string> raw(std::string_view name) const = 0;
};

// The process environment.
class ProcessEnv final : public Env {
 public:
  std::optional<std::string> raw(std::string_view name) const override;
};

// A fixed set of variables.
class MapEnv final : public Env {
 public:
  MapEnv() = default;
  MapEnv(std::initializer_list<std::pair<const std::string, std::string>> vars) : vars_(vars) {}
  void set(std::string name, std::string value) {
    vars_.insert_or_assign(std::move(name), std::move(value));
  }
  std::optional<std::string> raw(std::string_view name) const override;

 private:
  std::map<std::string, std::string, std::less<>> vars_;
};

const Env& process_env();

// The value of `name` when it is set: present and valid UTF-8.
std::optional<std::string> env_as_set(const Env& env, std::string_view name);

using core::ascii_iequals;
using core::is_valid_utf8;
using core::trim_unicode_white_space;

// Whether the environment gives mimalloc its own delay before freed pages go
// back to the system (MIMALLOC_DECOMMIT_DELAY or MIMALLOC_RESET_DELAY present,
// whatever the value); the service's own choice then gives way.
bool allocator_delay_configured(const Env& env);

// The port grammar: an optional single leading "+", then one or more ASCII
// digits (leading zeros allowed) with a value from 0 to 65535. Nothing else:
// no white space, no "-", no lone "+", no empty text.
std::optional<std::uint16_t> parse_port(std::string_view text);

// The family id when it names a family: set, not empty and not exactly
// "default" (case-sensitive). Nothing otherwise.
std::optional<std::string> named_family(const std::optional<std::string>& family_id);

}  // namespace kelvarn::bin
