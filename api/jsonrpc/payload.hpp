#pragma once
// One JSON-RPC message in, its answers out.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <system_error>

#include <asio/awaitable.hpp>

#include "api/net/stream_io.hpp"
#include "api/service/front_end.hpp"
#include "core/runtime/memory_budget.hpp"

namespace kelvarn::api {

// Most members a batch may have; a larger batch executes nothing.
inline constexpr std::size_t kMaxBatchMembers = 1000;
// Answer bytes a batch lets wait before it writes them out.
inline constexpr std::size_t kReplyFlushSize = std::size_t{64} * 1024;
// Answers gathered whole for one batch (HTTP, the KLAR channel): once they
// pass this, the members after are not run.
inline constexpr std::size_t kMaxGatheredAnswer = std::size_t{16} * 1024 * 1024;

// The text of one message as read, and the budget memory it holds: the
// text's, and that of the values parsed from it, until all its requests are
// answered.
struct MessageInput {
  std::string* text = nullptr;
  core::MessageClaim memory;

  // The answers of all its requests are made and counted: a text that holds
  // budget memory is freed, and the memory given back.
  void answered();
};

// How the answers to a message leave its connection.
enum class Delivery : std::uint8_t {
  Streamed,  // a batch writes them out in parts as they come
  Gathered,  // gathered whole, then written (HTTP, the KLAR channel)
};

// Where the answers to one message go. They gather in `text`, counted in the
// connection's answer account until they are written. Streamed, a batch
// writes them out between members once kReplyFlushSize bytes wait, so a
// batch's answers are never held whole and a client that does not read holds
// the batch back. Gathered, a batch runs only while they stay within
// kMaxGatheredAnswer; with a frame limit, no answer may pass it either (see
// process_jsonrpc_payload). The caller writes what remains in `text`.
//
// Each request waits at the connection's memory budget before it starts
// (MemoryBudget::may_start), and none starts once the connection has been
// evicted. Without a connection nothing is counted or gated.
class PayloadReply {
 public:
  PayloadReply() = default;
  PayloadReply(ByteStream& connection, Delivery delivery, MessageInput* input = nullptr)
      : connection_(&connection),
        delivery_(delivery),
        memory_(connection.answers()),
        input_(input) {}

  std::string text;
  // Gathered answers only: the frame the whole answer must fit in, and what
  // the frame adds to it (a KLAR frame's nonce and tag); zero for no limit.
  std::size_t frame_limit = 0;
  std::size_t frame_overhead = 0;

  bool gathers() const { return delivery_ == Delivery::Gathered; }
  // Whether any answer was produced (written out already or waiting).
  bool answered() const { return written_ || !text.empty(); }
  // The error of a write that failed; answers after it are dropped.
  std::error_code write_error() const { return error_; }

  // Writes `text` out when it is full and answers are streamed.
  asio::awaitable<void> flush_if_full();
  // Counts what `text` holds now as made and unwritten.
  void count() { memory_.resize(text.size()); }
  // `text` has been written out or handed on: it is emptied (a large one
  // freed) and no longer counted.
  void written();

  // Takes budget memory for the message's values as parsed from its text,
  // `parsed` bytes beyond the text, waiting as input waits: false when the
  // wait ended first (the connection is closing), and nothing may run.
  asio::awaitable<bool> hold_parsed(std::size_t parsed);
  // Where `request` waits at the gate: apart as a member of a gathered
  // batch that holds answers already, first when its method answers small.
  core::MemoryBudget::Starting starting(const nlohmann::json& request) const;
  // Whether a request must go to the gate (or not run): the budget's gate
  // is closed, the request answers large, or the connection is evicted.
  // Cheap: a small request that need not wait does not call start().
  bool must_wait(core::MemoryBudget::Starting starting) const {
    return connection_ != nullptr &&
           (connection_->evicted() ||
            (!pass_.gathered() && connection_->budget() &&
             connection_->budget()->must_start_at_gate(starting)));
  }
  // Waits at the gate: false when the request must not run.
  asio::awaitable<bool> start(core::MemoryBudget::Starting starting);
  // What the gate gave the request let through.
  core::MemoryBudget::StartPass* pass() { return &pass_; }
  // The request let through has made its answer, counted now.
  void answer_made() {
    count();
    if (!pass_.gathered()) pass_.release();
  }
  // The message is a batch whose answers are streamed as its members run:
  // its input counts with them should the client stop reading them.
  void input_serves_batch();
  // All the message's requests are answered (or will not run).
  void input_answered();

 private:
  ByteStream* connection_ = nullptr;
  Delivery delivery_ = Delivery::Gathered;
  core::MemoryBudget::AnswerBytes memory_;
  MessageInput* input_ = nullptr;
  core::MemoryBudget::StartPass pass_;
  bool holds_input_ = false;  // the connection's account counts the input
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
