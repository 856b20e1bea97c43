#pragma once
// One JSON-RPC message in, its answers out.

#include <cstddef>
#include <string>
#include <string_view>
#include <system_error>

#include <asio/awaitable.hpp>

#include "api/service/front_end.hpp"

namespace kelvarn::core {
class ByteStream;
}

namespace kelvarn::api {

using core::ByteStream;

// Most members a batch may have; a larger batch executes nothing.
inline constexpr std::size_t kMaxBatchMembers = 1000;
// Answer bytes a batch lets wait before it writes them out.
inline constexpr std::size_t kReplyFlushSize = std::size_t{64} * 1024;

// Where the answers to one message go. They gather in `text`; with a stream,
// a batch writes them out between members once kReplyFlushSize bytes wait,
// so a batch's answers are never held whole and a client that does not read
// holds the batch back. The caller writes what remains in `text`.
class PayloadReply {
 public:
  explicit PayloadReply(ByteStream* stream = nullptr) : stream_(stream) {}

  std::string text;

  // Whether any answer was produced (written out already or waiting).
  bool answered() const { return written_ || !text.empty(); }
  // The error of a write that failed; answers after it are dropped.
  std::error_code write_error() const { return error_; }

  // Writes `text` out when it is full and a stream is there to take it.
  asio::awaitable<void> flush_if_full();

 private:
  ByteStream* stream_;
  bool written_ = false;
  std::error_code error_;
};

// Parses, validates and dispatches one message (a request or a batch) and
// appends its answers to `reply`; nothing when nothing is to be sent. A batch
// yields to the other tasks of its loop between members.
asio::awaitable<void> process_jsonrpc_payload(std::string_view payload, const FrontEnd& state,
                                              PayloadReply& reply);

// The same, gathering every answer: the response bytes, empty when nothing
// is to be sent.
asio::awaitable<std::string> process_jsonrpc_payload(std::string_view payload,
                                                     const FrontEnd& state);

}  // namespace kelvarn::api
