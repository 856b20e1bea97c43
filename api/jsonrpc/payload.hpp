#pragma once
// One JSON-RPC message in, its answers out.

#include <cstddef>
#include <string>
#include <string_view>
#include <system_error>

#include <asio/awaitable.hpp>

#include "api/service/front_end.hpp"
#include "core/runtime/memory_budget.hpp"

namespace kelvarn::core {
class ByteStream;
}

namespace kelvarn::api {

using core::ByteStream;

// Most members a batch may have; a larger batch executes nothing.
inline constexpr std::size_t kMaxBatchMembers = 1000;
// Answer bytes a batch lets wait before it writes them out.
inline constexpr std::size_t kReplyFlushSize = std::size_t{64} * 1024;
// Answers gathered whole for one batch (HTTP, the KLAR channel): once they
// pass this, the members after are not run.
inline constexpr std::size_t kMaxGatheredAnswer = std::size_t{16} * 1024 * 1024;

// The text of one message as read, and the budget memory it holds.
struct MessageInput {
  std::string* text = nullptr;
  core::MemoryBudget::Claim memory;
  // Its bytes once the text serves answers that go out as they come.
  core::MemoryBudget::AnswerBytes serving;

  // The message is parsed, but its text is still read while its answers go
  // out (a batch on a newline connection): from now on its bytes count with
  // the connection's unwritten answers, so a client that does not read them
  // is the one that holds them.
  void serves_answers(const std::shared_ptr<core::MemoryBudget::AnswerAccount>& account);
  // The message is parsed and its text no longer read: a text that holds
  // budget memory is freed, and the memory given back.
  void parsed();
};

// Where the answers to one message go. They gather in `text`, counted in the
// connection's answer account (when it has one) until they are written. With
// a stream, a batch writes them out between members once kReplyFlushSize
// bytes wait, so a batch's answers are never held whole and a client that
// does not read holds the batch back. Without one they are gathered whole,
// and a batch runs only while they stay within kMaxGatheredAnswer; with a
// frame limit, no answer may pass it either (see process_jsonrpc_payload).
// The caller writes what remains in `text`.
class PayloadReply {
 public:
  explicit PayloadReply(ByteStream* stream = nullptr,
                        std::shared_ptr<core::MemoryBudget::AnswerAccount> account = {},
                        MessageInput* input = nullptr)
      : stream_(stream), memory_(std::move(account)), input_(input) {}

  std::string text;
  // Gathered answers only: the frame the whole answer must fit in, and what
  // the frame adds to it (a KLAR frame's nonce and tag); zero for no limit.
  std::size_t frame_limit = 0;
  std::size_t frame_overhead = 0;

  bool gathers() const { return stream_ == nullptr; }
  // Whether any answer was produced (written out already or waiting).
  bool answered() const { return written_ || !text.empty(); }
  // The error of a write that failed; answers after it are dropped.
  std::error_code write_error() const { return error_; }

  // Writes `text` out when it is full and a stream is there to take it.
  asio::awaitable<void> flush_if_full();
  // Counts what `text` holds now as made and unwritten.
  void count() { memory_.resize(text.size()); }
  // `text` has been written out or handed on: it is emptied (a large one
  // freed) and no longer counted.
  void written();
  // The message's text has been parsed.
  void input_parsed() {
    if (input_ != nullptr) input_->parsed();
  }
  // The message's text has been split into the members of a batch, which
  // are read one by one as they are answered.
  void input_split() {
    if (input_ != nullptr && stream_ != nullptr) input_->serves_answers(memory_.account());
  }

 private:
  ByteStream* stream_;
  core::MemoryBudget::AnswerBytes memory_;
  MessageInput* input_;
  bool written_ = false;
  std::error_code error_;
};

// Parses, validates and dispatches one message (a request or a batch) and
// appends its answers to `reply`; nothing when nothing is to be sent. A batch
// yields to the other tasks of its loop between members.
//
// Gathered answers are bounded. A batch runs its members in order while its
// answers stay within kMaxGatheredAnswer; the member whose answer passes it
// keeps that answer, and each later member with an id is not run and is
// answered -32000 "batch answer exceeds the limit of 16777216 bytes; not
// run". With a frame limit, an answer (single, or a batch member) that would
// not fit is replaced by -32000 "answer of {n} bytes exceeds the limit of
// 16777216 for one frame" with its id, and the members after it are not run.
asio::awaitable<void> process_jsonrpc_payload(std::string_view payload, const FrontEnd& state,
                                              PayloadReply& reply);

// The same, gathering every answer: the response bytes, empty when nothing
// is to be sent.
asio::awaitable<std::string> process_jsonrpc_payload(std::string_view payload,
                                                     const FrontEnd& state);

}  // namespace kelvarn::api
