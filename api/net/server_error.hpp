#pragma once
// The error of a listener's start (TCP or Unix socket).

#include <cstdint>
#include <string>
#include <system_error>

namespace kelvarn::api {

class ServerError {
 public:
  enum class Kind : std::uint8_t { Bind, Transport };

  // Binding the listener failed; `context` says where, `source` is the
  // underlying error (carried, not shown).
  static ServerError bind(std::string context, std::error_code source) {
    return ServerError(Kind::Bind, std::move(context), source);
  }
  static ServerError transport(std::string text) {
    return ServerError(Kind::Transport, std::move(text), {});
  }

  Kind kind() const { return kind_; }
  // The context of Bind, the text of Transport.
  const std::string& context() const { return text_; }
  std::error_code source() const { return source_; }

  // "bind failed: {context}" or "transport error: {text}".
  std::string to_string() const {
    return (kind_ == Kind::Bind ? "bind failed: " : "transport error: ") + text_;
  }

 private:
  ServerError(Kind kind, std::string text, std::error_code source)
      : kind_(kind), text_(std::move(text)), source_(source) {}

  Kind kind_;
  std::string text_;
  std::error_code source_;
};

}  // namespace kelvarn::api
