#pragma once
// Byte streams of the service's connections and of its calls to peers: one
// interface over TCP and Unix sockets, their graceful close, the buffered
// reader that every connection reads through, and the text helpers the
// exchanges share (UTF-8 check, white-space trimming).

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <type_traits>
#include <utility>
#include <variant>

#include <asio/awaitable.hpp>

#include <asio/bind_cancellation_slot.hpp>
#include <asio/buffer.hpp>
#include <asio/cancellation_signal.hpp>
#include <asio/cancellation_state.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>
#include "core/runtime/deadline.hpp"
#include "core/runtime/memory_budget.hpp"
#include "core/runtime/thread_annotations.hpp"
#include "core/runtime/yield_to_loop.hpp"
#include "core/text/utf8.hpp"

namespace kelvarn::core {

// Size of the buffer of every connection's reader.
inline constexpr std::size_t kReadBufferSize = 8192;
// Largest newline-delimited message, HTTP header line or HTTP body accepted on
// a JSON-RPC connection; the connection is closed past it.
inline constexpr std::size_t kMaxMessageSize = std::size_t{16} * 1024 * 1024;
// Messages up to this size are read without taking from the memory budget.
inline constexpr std::size_t kFreeMessageBytes = std::size_t{64} * 1024;
// The least a message that holds budget memory must average, in bytes per
// second, once its first 30 s (the progress limit) have passed.
inline constexpr std::size_t kMinMessageRate = std::size_t{16} * 1024;
// How long a connection that the service ends goes on discarding what the
// client still sends, waiting for the client to close its side. Enough for a
// client to take in the last answer and close; short enough that a client
// that keeps sending frees its connection slot soon.
inline constexpr std::chrono::milliseconds kCloseDrainTime{2000};
// The same once the service has stopped reading (it stops): enough for what
// the client already sent to arrive, so that closing does not reset the
// connection under the last answers; a client that keeps its connection
// open does not hold the exit.
inline constexpr std::chrono::milliseconds kStopDrainTime{200};

// Failures raised by the JSON-RPC connections and listeners themselves (the
// others are the system's socket errors).
enum class StreamErrc {
  invalid_utf8 = 1,        // a line that is not valid UTF-8
  early_eof,               // the stream ended inside an HTTP body
  line_too_long,           // a line over kMaxMessageSize
  body_too_long,           // a declared HTTP body over kMaxMessageSize
  unresolved_address,      // a listen address that resolves to nothing
  invalid_socket_address,  // a listen address without a port
  invalid_port,            // a listen address whose port is not a number
  not_a_socket,            // a file in the way of a socket path that is no socket
  message_timeout,         // a message not completed in time (see BufferedReader)
  too_slow,                // a message holding budget memory below the minimum rate
};

const std::error_category& stream_category();
std::error_code make_error_code(StreamErrc e);

template <class T>
using IoResult = std::expected<T, std::error_code>;

// A write that failed: the error, and how many bytes went out before it.
struct WriteFailure {
  std::error_code error;
  std::size_t written = 0;
};

// Shuts a socket down from any thread, at once: its peer sees the end of the
// stream, and its reads and writes, pending or later, end. The socket's own
// loop still closes it; until then the descriptor cannot be reused.
class RemoteShutdown {
 public:
  explicit RemoteShutdown(int fd) : fd_(fd) {}
  void shut_down();
  // The socket is about to be closed: shut_down does nothing from now on.
  void forget();

 private:
  Mutex m_;
  int fd_ KELVARN_GUARDED_BY(m_);
};

// One connected byte stream. Reads and writes never throw; the end of the
// stream is a read of zero bytes, not an error. Once a read has met the end of
// the stream or an error, every later read gives the same.
class ByteStream {
 public:
  virtual ~ByteStream() = default;

  // Reads at least one byte into `buf`, or 0 at the end of the stream.
  virtual asio::awaitable<IoResult<std::size_t>> read_some(asio::mutable_buffer buf) = 0;
  // Reads what the stream holds now into `buf`, without waiting: how many
  // bytes came. None when nothing has come yet, at the end of the stream or
  // on an error (the next read_some reports those), and from a stream that
  // cannot tell.
  virtual std::size_t try_read(asio::mutable_buffer) { return 0; }
  // Writes all of `bytes`.
  virtual asio::awaitable<IoResult<void>> write_all(std::string_view bytes) = 0;
  // Writes what the stream takes of `bytes` at once, without waiting: how
  // many bytes went out. A stream that cannot tell takes none; write_all
  // then writes them.
  virtual IoResult<std::size_t> try_write(std::string_view) { return std::size_t{0}; }
  // Writes all of `head`, then all of `body`: one gathered write on a socket,
  // so that a message goes out in one piece; here, two writes.
  virtual asio::awaitable<std::expected<void, WriteFailure>> write_gathered(std::string_view head,
                                                                            std::string_view body);
  // Shuts the sending direction down so that the peer sees the end of the stream.
  virtual void shutdown_send() = 0;
  // What shuts the stream down from another thread; none for a stream that
  // has no socket. Taken on the stream's own loop.
  virtual std::shared_ptr<RemoteShutdown> remote_shutdown() { return nullptr; }
  // Cancels pending operations, a reader's wait for memory included, and
  // closes the stream.
  virtual void close() = 0;
  // Cancels pending operations, a reader's wait for memory included; the
  // stream stays open.
  virtual void cancel() = 0;
  // Whether reading is over: a read has met the end of the stream or failed,
  // so the peer can have nothing more pending. A stream that does not track
  // this says false.
  virtual bool reads_ended() const { return false; }
  // Stops reading because the service stops: a read waiting for the peer
  // ends as at the end of the stream, and so does every later read, but for
  // the discarding reads of the closing drain (after shutdown_send). Writes
  // go on. Called on the stream's own loop. A reader waiting for memory
  // stops waiting too, and the stop slot is told.
  void stop_reading() {
    if (reading_stopped_) return;
    reading_stopped_ = true;
    cancel_read_for_stop();
    end_memory_wait();
    stop_signal_.emit(asio::cancellation_type::terminal);
  }
  bool reading_stopped() const { return reading_stopped_; }
  // Ends a reader's wait for memory when reading stops.
  asio::cancellation_slot memory_wait_slot() { return memory_wait_cancel_.slot(); }
  // Told once, when reading stops: for a connection whose requests and
  // waits outlive its reads. Its handler must not clear the slot.
  asio::cancellation_slot stop_slot() { return stop_signal_.slot(); }

  // The longest a message that has begun may go without a byte (zero: no
  // limit); its readers fail with StreamErrc::message_timeout past it. Set by
  // the connection layer for the service's connections.
  void set_progress_limit(std::chrono::milliseconds limit) { progress_limit_ = limit; }
  std::chrono::milliseconds progress_limit() const { return progress_limit_; }

  // The budget that the messages read from the stream, past a small size,
  // take their memory from; none: unlimited.
  void set_budget(std::shared_ptr<MemoryBudget> budget) { budget_ = std::move(budget); }
  const std::shared_ptr<MemoryBudget>& budget() const { return budget_; }
  // The account that the answers made for the stream count in until they are
  // written; none: they count nowhere.
  void set_answers(std::shared_ptr<MemoryBudget::AnswerAccount> account) {
    answers_ = std::move(account);
  }
  const std::shared_ptr<MemoryBudget::AnswerAccount>& answers() const { return answers_; }
  // Whether the budget has closed the connection for answers left unread.
  bool evicted() const { return answers_ && answers_->evicted(); }
  // The least a message that holds budget memory must average, in bytes per
  // second, once the progress limit has passed since its first byte (zero:
  // no minimum).
  void set_min_rate(std::size_t bytes_per_second) { min_rate_ = bytes_per_second; }
  std::size_t min_rate() const { return min_rate_; }

 protected:
  void end_memory_wait() { memory_wait_cancel_.emit(asio::cancellation_type::terminal); }
  // Ends a read waiting for the peer when reading stops.
  virtual void cancel_read_for_stop() {}

  bool reading_stopped_ = false;
  asio::cancellation_signal memory_wait_cancel_;
  asio::cancellation_signal stop_signal_;
  std::chrono::milliseconds progress_limit_{0};
  std::shared_ptr<MemoryBudget> budget_;
  std::shared_ptr<MemoryBudget::AnswerAccount> answers_;
  std::size_t min_rate_ = 0;
};

// Ends a connection without losing what was written to it: shuts the sending
// side down, then reads and discards what the peer still sends until it
// closes its side or kCloseDrainTime passes (kStopDrainTime once reading was
// stopped), then closes. Closing a socket
// with input unread makes the kernel reset the connection, and the peer may
// then lose the tail of the answers already written. No wait when reading is
// already over.
asio::awaitable<void> close_gracefully(ByteStream& stream);

// A ByteStream over an Asio stream socket, which it owns.
template <class Socket>
class SocketStream final : public ByteStream {
 public:
  explicit SocketStream(Socket socket) : socket_(std::move(socket)) {}
  ~SocketStream() override { close(); }

  Socket& socket() { return socket_; }

  asio::awaitable<IoResult<std::size_t>> read_some(asio::mutable_buffer buf) override {
    // The end of the stream and read errors are final. Asio's reactor does not
    // report them twice: another read after them could wait forever.
    if (eof_) co_return std::size_t{0};
    if (read_error_) co_return std::unexpected(read_error_);
    if (reading_stopped_ && !send_shut_) co_return std::size_t{0};
    // The read ends on the coroutine's own cancellation and on stop_reading(),
    // which must not cut a write short as cancelling the socket would.
    asio::cancellation_state state = co_await asio::this_coro::cancellation_state;
    asio::cancellation_slot outer = state.slot();
    if (outer.is_connected()) {
      outer.assign([this](asio::cancellation_type type) { read_cancel_.emit(type); });
    }
    reading_ = true;
    auto [ec, n] = co_await socket_.async_read_some(
        buf, asio::bind_cancellation_slot(read_cancel_.slot(),
                                          asio::experimental::as_tuple(asio::use_awaitable)));
    reading_ = false;
    if (outer.is_connected()) outer.clear();
    if (ec == asio::error::operation_aborted && reading_stopped_ && !send_shut_) {
      co_return std::size_t{0};
    }
    if (ec == asio::error::eof) {
      eof_ = true;
      co_return std::size_t{0};
    }
    if (ec) {
      if (ec != asio::error::operation_aborted) read_error_ = ec;
      co_return std::unexpected(std::error_code(ec));
    }
    co_return n;
  }

  std::size_t try_read(asio::mutable_buffer buf) override {
    if (eof_ || read_error_ || reading_stopped_) return 0;
    std::error_code ec;
    // As in write_now: the socket's own calls give up where they would wait.
    if (!socket_.non_blocking()) socket_.non_blocking(true, ec);
    if (ec) return 0;
    const std::size_t n = socket_.read_some(buf, ec);
    if (ec == asio::error::eof) {
      eof_ = true;
    } else if (ec && ec != asio::error::would_block && ec != asio::error::try_again) {
      read_error_ = ec;
    }
    return ec ? 0 : n;
  }

  asio::awaitable<IoResult<void>> write_all(std::string_view bytes) override {
    // An answer that the socket takes whole at once, as most do, goes out
    // here, without a coroutine of write_parts' own; the rest as it says.
    std::error_code ec;
    const std::size_t n = write_now(bytes, {}, ec);
    if (ec && ec != asio::error::would_block && ec != asio::error::try_again) {
      co_return std::unexpected(ec);
    }
    const std::size_t taken = ec ? 0 : n;
    if (taken == bytes.size()) {
      if (answers_) answers_->write_moved();
      co_await yield_to_loop();
      co_return IoResult<void>{};
    }
    if (taken > 0 && answers_) answers_->write_moved();
    const std::string_view nothing_more;
    auto written = co_await write_parts(bytes.substr(taken), nothing_more);
    if (!written) co_return std::unexpected(written.error().error);
    co_return IoResult<void>{};
  }

  IoResult<std::size_t> try_write(std::string_view bytes) override {
    std::error_code ec;
    const std::size_t n = write_now(bytes, {}, ec);
    if (ec == asio::error::would_block || ec == asio::error::try_again) return std::size_t{0};
    if (ec) return std::unexpected(ec);
    return n;
  }

  asio::awaitable<std::expected<void, WriteFailure>> write_gathered(
      std::string_view head, std::string_view body) override {
    return write_parts(head, body);
  }

  std::shared_ptr<RemoteShutdown> remote_shutdown() override {
    if (!remote_shutdown_) {
      remote_shutdown_ = std::make_shared<RemoteShutdown>(socket_.native_handle());
    }
    return remote_shutdown_;
  }

  void shutdown_send() override {
    send_shut_ = true;
    std::error_code ec;
    socket_.shutdown(Socket::shutdown_send, ec);
  }

  void close() override {
    if (remote_shutdown_) remote_shutdown_->forget();
    std::error_code ec;
    socket_.close(ec);
    end_memory_wait();
  }

  void cancel() override {
    std::error_code ec;
    socket_.cancel(ec);
    end_memory_wait();
  }

  bool reads_ended() const override { return eof_ || read_error_; }

 private:
  void cancel_read_for_stop() override {
    if (reading_ && !send_shut_) read_cancel_.emit(asio::cancellation_type::terminal);
  }

  // Writes what the socket takes of `head` then `body` without waiting.
  std::size_t write_now(std::string_view head, std::string_view body, std::error_code& ec) {
    // The socket's own calls then give up where they would wait; its
    // asynchronous operations are not affected.
    if (!socket_.non_blocking()) socket_.non_blocking(true, ec);
    if (ec) return 0;
    const std::array<asio::const_buffer, 2> parts{asio::buffer(head.data(), head.size()),
                                                  asio::buffer(body.data(), body.size())};
    return socket_.write_some(parts, ec);
  }

  // Writes `head`, then `body`: what the socket takes at once, then the rest
  // as it takes more. A write that waits its budget's stall time on a socket
  // that takes nothing tells the stream's answer account, which may evict
  // the connection for it.
  asio::awaitable<std::expected<void, WriteFailure>> write_parts(std::string_view head,
                                                                 std::string_view body) {
    std::size_t done = 0;
    const std::size_t total = head.size() + body.size();
    while (done < total) {
      std::error_code ec;
      const std::string_view h = done < head.size() ? head.substr(done) : std::string_view{};
      const std::string_view b = done < head.size() ? body : body.substr(done - head.size());
      const std::size_t n = write_now(h, b, ec);
      if (!ec) {
        done += n;
        if (answers_) answers_->write_moved();
        continue;
      }
      if (ec != asio::error::would_block && ec != asio::error::try_again) {
        co_return std::unexpected(WriteFailure{ec, done});
      }
      if (answers_ && !answers_->evicted()) {
        // Waits in periods of the stall time. A socket that drains slowly may
        // not report room for longer than that and still take bytes: only
        // one that takes none at the end of a period has stalled.
        const auto stall = std::chrono::steady_clock::now() + answers_->write_stall();
        if (co_await completed_before(stall, wait_writable_into(ec))) {
          if (ec) co_return std::unexpected(WriteFailure{ec, done});
          continue;
        }
        ec.clear();
        const std::size_t taken = write_now(h, b, ec);
        if (!ec) {
          done += taken;
          answers_->write_moved();
          continue;
        }
        if (ec != asio::error::would_block && ec != asio::error::try_again) {
          co_return std::unexpected(WriteFailure{ec, done});
        }
        answers_->write_stalled();
        continue;
      }
      co_await wait_writable_into(ec);
      if (ec) co_return std::unexpected(WriteFailure{ec, done});
    }
    if (answers_) answers_->write_moved();
    // The loop's other tasks run before the caller goes on. A client that
    // has its answer sends its next request meanwhile, which the caller's
    // next read then finds at once instead of waiting on the reactor for it.
    co_await yield_to_loop();
    co_return std::expected<void, WriteFailure>{};
  }

  asio::awaitable<void> wait_writable_into(std::error_code& ec) {
    auto [waited] = co_await socket_.async_wait(Socket::wait_write,
                                                asio::experimental::as_tuple(asio::use_awaitable));
    ec = waited;
  }

  Socket socket_;
  std::shared_ptr<RemoteShutdown> remote_shutdown_;
  asio::cancellation_signal read_cancel_;
  bool reading_ = false;
  bool send_shut_ = false;
  bool eof_ = false;
  std::error_code read_error_;
};

// The budget memory of one message as read from a stream: its text past the
// free bytes, and the estimate of the values parsed from it (hold_parsed).
// It goes with the request or requests the message becomes, on every
// carrier, and is given back once their answers are made and counted
// (answered), or when none of them will be answered (unanswered, or its
// destruction with the request that held it). It has no other way back.
class MessageClaim {
 public:
  MessageClaim() = default;
  MessageClaim(MessageClaim&&) noexcept = default;
  MessageClaim& operator=(MessageClaim&&) noexcept = default;

  std::size_t size() const { return claim_.size(); }
  // Grows the claim by `parsed` bytes for the values about to be parsed
  // from the message's `text` bytes, beyond what the text holds, waiting as
  // input waits: false when the stream stops reading first (the service
  // stops) or its connection is evicted, and the message must not run. A
  // message that fits the free bytes whole takes nothing.
  asio::awaitable<bool> hold_parsed(ByteStream& stream, std::size_t text, std::size_t parsed);
  // The answers of all the message's requests are made and counted.
  void answered() { claim_.release(); }
  // None of the message's requests will be answered: the connection ends,
  // or the message was dropped.
  void unanswered() { claim_.release(); }

 private:
  friend class BufferedReader;
  explicit MessageClaim(MemoryBudget::Claim claim) : claim_(std::move(claim)) {}
  MemoryBudget::Claim claim_;
};

// Reads a ByteStream through a buffer of kReadBufferSize bytes.
//
// Memory: a message longer than kFreeMessageBytes takes its memory from the
// stream's budget as it grows, waiting when too little is left (that wait is
// not counted against the time limits). What it takes is the room its text
// has, which grows by half again at a time up to the message's limit. The memory stays with the reader
// once the message is read, until the caller takes it over
// (take_message_memory) or the reader waits for, or begins, the next
// message; a read that fails gives it back at once.
//
// Time limits: a read that waits for the next byte of a message that has
// begun (part of a line or of an exact read is in, or the caller says the
// message goes on) waits at most the stream's progress limit; any read may
// also be given a time by which it must complete (`complete_by`), which moves
// on by the time the read spends waiting for memory. Past either it fails
// with StreamErrc::message_timeout. A message that holds budget memory must
// also keep arriving: once the progress limit has passed since its first
// byte, it must have averaged the stream's minimum rate (time spent waiting
// for memory excluded), or it fails with StreamErrc::too_slow. Waiting for
// the first byte of a message is not limited otherwise: idle connections are
// kept.
class BufferedReader {
 public:
  using Clock = std::chrono::steady_clock;
  using Deadline = std::optional<Clock::time_point>;
  // Whether an exact read starts a message or goes on with one.
  enum class Part : std::uint8_t { Begins, Continues };

  explicit BufferedReader(ByteStream& stream);

  // Puts bytes already taken from the stream in front of what it yields next.
  // Only valid while nothing is buffered; at most kReadBufferSize bytes.
  void prime(std::string_view bytes);

  // Appends the next line to `line`, up to and including its line feed, or up
  // to the end of the stream; appends nothing at the end of the stream. The
  // line must be valid UTF-8 and at most `limit` bytes without its line end
  // (LF or CR LF).
  asio::awaitable<IoResult<void>> read_line(std::string& line, std::size_t limit = kMaxMessageSize,
                                            Deadline* complete_by = nullptr);

  // Appends exactly `n` bytes to `out`; the end of the stream before that is
  // StreamErrc::early_eof. Memory grows with the bytes received, not with `n`.
  asio::awaitable<IoResult<void>> read_exact(std::string& out, std::size_t n,
                                             Part part = Part::Begins,
                                             Deadline* complete_by = nullptr);

  // The next byte without consuming it; nothing at the end of the stream.
  asio::awaitable<IoResult<std::optional<std::uint8_t>>> peek(Deadline* complete_by = nullptr);

  // The budget memory of the message read last: it goes with the message's
  // requests until they are answered.
  MessageClaim take_message_memory() { return MessageClaim(std::move(claim_)); }

  // Overwrites with zeros every byte of the buffer but those still to be
  // read: what was read already and what earlier, longer reads left behind.
  // For a reader that has carried a secret.
  void wipe();

 private:
  // Refills an empty buffer; false at the end of the stream. Inside a
  // message the stream's progress limit and minimum rate apply. The first
  // fill takes what has come already at once: a new connection's first
  // request is then read without waiting for its loop's next turn.
  asio::awaitable<IoResult<bool>> fill(bool in_message, const Deadline* complete_by);
  // The room, past `start`, that `text` must have for `take` more bytes of
  // the message that begins there and is at most `most` bytes long: what
  // it has, or more by half again. It gets that room and no more: the
  // budget counts it.
  static std::size_t room_for(const std::string& text, std::size_t start, std::size_t take,
                              std::size_t most);
  // Whether the message, `size` bytes long once the next bytes are in with
  // `room` to hold them, needs more memory from the budget than it holds.
  // Past the free bytes it holds all its room: what its text takes,
  // whatever its length.
  bool needs_memory(std::size_t size, std::size_t room) const {
    return stream_.budget() && size > kFreeMessageBytes && room > claim_.size();
  }
  // Grows the message's memory from the budget to `size` bytes; a
  // complete-by time moves on by the time spent waiting. False when the
  // service stops reading first.
  asio::awaitable<IoResult<bool>> take_memory(std::size_t size, Deadline* complete_by);
  // A new message begins with the next byte taken.
  void begin_message() { message_open_ = false; }
  // `n` bytes of the message were taken.
  void took(std::size_t n);
  // A failed read: the message is dropped from `text` (from `start` on) and
  // its memory given back.
  std::unexpected<std::error_code> failed(std::error_code error, std::string& text,
                                          std::size_t start);

  ByteStream& stream_;
  MemoryBudget::Claim claim_;  // the memory of the message being read
  std::unique_ptr<char[]> buf_;
  std::size_t pos_ = 0;
  std::size_t end_ = 0;
  bool filled_ = false;  // whether the stream has been read from
  // The message being read: when its first byte was taken, how many bytes
  // it has, and how long it has waited for memory.
  bool message_open_ = false;
  Clock::time_point message_start_{};
  std::size_t message_bytes_ = 0;
  Clock::duration memory_waited_{};
};

// `text` (valid UTF-8) without Unicode white space at either end.
inline std::string_view trim_white_space(std::string_view text) {
  return trim_unicode_white_space(text);
}

}  // namespace kelvarn::core

template <>
struct std::is_error_code_enum<kelvarn::core::StreamErrc> : std::true_type {};
