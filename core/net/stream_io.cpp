#include "core/net/stream_io.hpp"

#include <algorithm>
#include <array>
#include <cstring>
#include <utility>

#include <sys/socket.h>

#include <fmt/format.h>
#include <asio/error.hpp>
#include <asio/system_error.hpp>

#include "core/crypto/crypto.hpp"
#include "core/runtime/deadline.hpp"

namespace kelvarn::core {

namespace {

class StreamCategory final : public std::error_category {
 public:
  const char* name() const noexcept override { return "kelvarn.stream"; }
  std::string message(int ev) const override {
    switch (static_cast<StreamErrc>(ev)) {
      case StreamErrc::invalid_utf8:
        return "stream did not contain valid UTF-8";
      case StreamErrc::early_eof:
        return "early eof";
      case StreamErrc::line_too_long:
        return fmt::format("line exceeds the limit of {} bytes", kMaxMessageSize);
      case StreamErrc::body_too_long:
        return fmt::format("HTTP body exceeds the limit of {} bytes", kMaxMessageSize);
      case StreamErrc::unresolved_address:
        return "could not resolve to any address";
      case StreamErrc::invalid_socket_address:
        return "invalid socket address";
      case StreamErrc::invalid_port:
        return "invalid port value";
      case StreamErrc::not_a_socket:
        return "the file at the socket path is not a socket";
      case StreamErrc::message_timeout:
        return "message not completed within the time limit";
      case StreamErrc::too_slow:
        return "message arrived below the minimum rate";
    }
    return "unknown stream error";
  }
};

// Reads and discards until the end of the stream or a read error.
asio::awaitable<bool> discard_input(ByteStream& stream) {
  auto buf = std::make_unique<char[]>(kReadBufferSize);
  for (;;) {
    auto n = co_await stream.read_some(asio::buffer(buf.get(), kReadBufferSize));
    if (!n || *n == 0) co_return true;
  }
}

// Gives `text` room for `capacity` characters, and no more: std::string's
// own growth, reserve included, at least doubles what it had.
void reserve_exactly(std::string& text, std::size_t capacity) {
  if (capacity <= text.capacity()) return;
  std::string grown;
  grown.reserve(capacity);
  grown.append(text);
  text.swap(grown);
}

}  // namespace

const std::error_category& stream_category() {
  static const StreamCategory category;
  return category;
}

std::error_code make_error_code(StreamErrc e) {
  return {static_cast<int>(e), stream_category()};
}

void RemoteShutdown::shut_down() {
  LockGuard g(m_);
  if (fd_ >= 0) ::shutdown(fd_, SHUT_RDWR);
}

void RemoteShutdown::forget() {
  LockGuard g(m_);
  fd_ = -1;
}

asio::awaitable<std::expected<void, WriteFailure>> ByteStream::write_gathered(
    std::string_view head, std::string_view body) {
  if (auto wrote = co_await write_all(head); !wrote) {
    co_return std::unexpected(WriteFailure{wrote.error(), 0});
  }
  if (!body.empty()) {
    if (auto wrote = co_await write_all(body); !wrote) {
      co_return std::unexpected(WriteFailure{wrote.error(), head.size()});
    }
  }
  co_return std::expected<void, WriteFailure>{};
}

asio::awaitable<void> close_gracefully(ByteStream& stream) {
  stream.shutdown_send();
  if (!stream.reads_ended()) {
    // The deadline is for the whole drain, not per read: a client that keeps
    // trickling bytes is cut off all the same.
    auto drain = discard_input(stream);
    const auto limit = stream.reading_stopped() ? kStopDrainTime : kCloseDrainTime;
    (void)co_await core::before_deadline(std::chrono::steady_clock::now() + limit,
                                         std::move(drain));
  }
  stream.close();
}

BufferedReader::BufferedReader(ByteStream& stream)
    : stream_(stream), buf_(std::make_unique<char[]>(kReadBufferSize)) {}

void BufferedReader::prime(std::string_view bytes) {
  const std::size_t n = std::min(bytes.size(), kReadBufferSize);
  std::memcpy(buf_.get(), bytes.data(), n);
  pos_ = 0;
  end_ = n;
}

void BufferedReader::wipe() {
  auto* bytes = reinterpret_cast<std::uint8_t*>(buf_.get());
  crypto::wipe(std::span<std::uint8_t>(bytes, pos_));
  crypto::wipe(std::span<std::uint8_t>(bytes + end_, kReadBufferSize - end_));
}

asio::awaitable<IoResult<bool>> BufferedReader::fill(bool in_message, const Deadline* complete_by) {
  if (pos_ < end_) co_return true;
  const auto buffer = asio::buffer(buf_.get(), kReadBufferSize);
  if (!std::exchange(filled_, true)) {
    if (const std::size_t ready = stream_.try_read(buffer); ready > 0) {
      pos_ = 0;
      end_ = ready;
      co_return true;
    }
  }
  Deadline deadline = complete_by ? *complete_by : std::nullopt;
  StreamErrc late = StreamErrc::message_timeout;
  const auto limit = stream_.progress_limit();
  if (in_message && limit.count() > 0) {
    const auto stall = Clock::now() + limit;
    if (!deadline || stall < *deadline) deadline = stall;
    // A message holding budget memory must average the minimum rate once
    // the progress limit has passed since its first byte.
    if (message_open_ && claim_.size() > 0 && stream_.min_rate() > 0) {
      const auto earned = std::chrono::microseconds(
          message_bytes_ / stream_.min_rate() * 1'000'000 +
          message_bytes_ % stream_.min_rate() * 1'000'000 / stream_.min_rate());
      const auto due = message_start_ + memory_waited_ + std::max<Clock::duration>(limit, earned);
      if (due < *deadline) {
        deadline = due;
        late = StreamErrc::too_slow;
      }
    }
  }
  IoResult<std::size_t> n;
  if (deadline) {
    auto within = co_await core::before_deadline(*deadline, stream_.read_some(buffer));
    if (!within) co_return std::unexpected(make_error_code(late));
    n = std::move(*within);
  } else {
    n = co_await stream_.read_some(buffer);
  }
  if (!n) co_return std::unexpected(n.error());
  pos_ = 0;
  end_ = *n;
  co_return *n > 0;
}

asio::awaitable<bool> MessageClaim::hold_parsed(ByteStream& stream, std::size_t text,
                                                std::size_t parsed) {
  // The text takes what its reader counted for it (the room it has), or its
  // bytes while it rides free.
  const std::size_t n = std::max(text, claim_.size()) + parsed;
  if (!stream.budget() || parsed == 0) co_return true;
  // A connection's first bytes ride free, as its input does.
  if (claim_.size() == 0 && n <= kFreeMessageBytes) co_return true;
  // A wait that the service's stop, or the connection's eviction, would have
  // ended had it begun.
  if (stream.reading_stopped() || stream.evicted()) co_return false;
  try {
    co_await MemoryBudget::grow(stream.budget(), claim_, n, stream.memory_wait_slot());
  } catch (const asio::system_error&) {
    co_return false;
  }
  co_return true;
}

std::size_t BufferedReader::room_for(const std::string& text, std::size_t start,
                                     std::size_t take, std::size_t most) {
  const std::size_t size = text.size() - start + take;
  const std::size_t room = text.capacity() - start;
  if (size <= room) return room;
  // By half again at a time: a long message is copied a few times over as
  // it grows, and has no more than half again the room it needs.
  return std::min(std::max(size, room + room / 2), std::max(size, most));
}

asio::awaitable<IoResult<bool>> BufferedReader::take_memory(std::size_t size,
                                                            Deadline* complete_by) {
  if (stream_.reading_stopped()) co_return false;
  // An evicted connection's close ends the wait; one that began after it
  // would not end.
  if (stream_.evicted()) {
    co_return std::unexpected(std::error_code(asio::error::operation_aborted));
  }
  const auto asked = Clock::now();
  try {
    co_await MemoryBudget::grow(stream_.budget(), claim_, size, stream_.memory_wait_slot());
  } catch (const asio::system_error& e) {
    if (stream_.reading_stopped()) co_return false;
    co_return std::unexpected(std::error_code(e.code()));
  }
  const auto waited = Clock::now() - asked;
  memory_waited_ += waited;
  if (complete_by && *complete_by) **complete_by += waited;
  co_return true;
}

void BufferedReader::took(std::size_t n) {
  if (!message_open_) {
    message_open_ = true;
    message_start_ = Clock::now();
    message_bytes_ = 0;
    memory_waited_ = Clock::duration::zero();
  }
  message_bytes_ += n;
}

std::unexpected<std::error_code> BufferedReader::failed(std::error_code error, std::string& text,
                                                        std::size_t start) {
  text.resize(start);
  if (start == 0 && text.capacity() > kFreeMessageBytes) std::string().swap(text);
  claim_.release();
  message_open_ = false;
  return std::unexpected(error);
}

asio::awaitable<IoResult<void>> BufferedReader::read_line(std::string& line, std::size_t limit,
                                                          Deadline* complete_by) {
  claim_.release();  // the previous message is done with
  begin_message();
  const std::size_t start = line.size();
  const auto too_long = [&] {
    return failed(make_error_code(StreamErrc::line_too_long), line, start);
  };
  for (;;) {
    auto more = co_await fill(line.size() > start, complete_by);
    if (!more) co_return failed(more.error(), line, start);
    if (!*more) {
      // A line cut short because the service stops reading is no message:
      // it is dropped, and the reader is at the end of the stream.
      if (stream_.reading_stopped()) {
        line.resize(start);
        claim_.release();
      }
      break;
    }
    const char* begin = buf_.get() + pos_;
    const char* nl = static_cast<const char*>(std::memchr(begin, '\n', end_ - pos_));
    const std::size_t take = nl ? static_cast<std::size_t>(nl - begin) + 1 : end_ - pos_;
    // One byte over the limit may still be the carriage return of a CRLF end.
    if (line.size() - start + take > limit + 2) co_return too_long();
    const std::size_t room = room_for(line, start, take, limit + 2);
    if (needs_memory(line.size() - start + take, room)) {
      auto taken = co_await take_memory(room, complete_by);
      if (!taken) co_return failed(taken.error(), line, start);
      if (!*taken) {
        line.resize(start);  // cut short by the stop, as at the end of the stream
        claim_.release();
        break;
      }
    }
    reserve_exactly(line, start + room);
    line.append(begin, take);
    pos_ += take;
    took(take);
    if (nl) break;
    const std::size_t so_far = line.size() - start;
    if (so_far > limit + 1 || (so_far == limit + 1 && line.back() != '\r')) {
      co_return too_long();
    }
  }
  std::string_view content = std::string_view(line).substr(start);
  if (content.ends_with('\n')) content.remove_suffix(1);
  if (content.ends_with('\r')) content.remove_suffix(1);
  if (content.size() > limit) co_return too_long();
  if (!is_valid_utf8(std::string_view(line).substr(start))) {
    co_return failed(make_error_code(StreamErrc::invalid_utf8), line, start);
  }
  co_return IoResult<void>{};
}

asio::awaitable<IoResult<void>> BufferedReader::read_exact(std::string& out, std::size_t n,
                                                           Part part, Deadline* complete_by) {
  if (part == Part::Begins) {
    claim_.release();  // the previous message is done with
    begin_message();
  }
  const std::size_t start = out.size();
  std::size_t left = n;
  while (left > 0) {
    auto more = co_await fill(part == Part::Continues || left < n, complete_by);
    if (!more) co_return failed(more.error(), out, start);
    if (!*more) co_return failed(make_error_code(StreamErrc::early_eof), out, start);
    const std::size_t take = std::min(left, end_ - pos_);
    const std::size_t room = room_for(out, start, take, n);
    if (needs_memory(out.size() - start + take, room)) {
      auto taken = co_await take_memory(room, complete_by);
      if (!taken) co_return failed(taken.error(), out, start);
      if (!*taken) co_return failed(make_error_code(StreamErrc::early_eof), out, start);
    }
    reserve_exactly(out, start + room);
    out.append(buf_.get() + pos_, take);
    pos_ += take;
    left -= take;
    took(take);
  }
  co_return IoResult<void>{};
}

asio::awaitable<IoResult<std::optional<std::uint8_t>>> BufferedReader::peek(Deadline* complete_by) {
  // Waiting for the next message's first byte: the last one is done with.
  if (pos_ >= end_) claim_.release();
  auto more = co_await fill(false, complete_by);
  if (!more) co_return std::unexpected(more.error());
  if (!*more) co_return std::optional<std::uint8_t>{};
  co_return std::optional<std::uint8_t>(static_cast<std::uint8_t>(buf_[pos_]));
}

}  // namespace kelvarn::core
