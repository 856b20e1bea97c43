#include "api/binrpc/connection.hpp"

#include <algorithm>
#include <chrono>
#include <deque>
#include <exception>
#include <optional>
#include <string>
#include <tuple>
#include <unordered_map>
#include <utility>
#include <vector>

#include <fmt/chrono.h>
#include <fmt/format.h>
#include <spdlog/logger.h>
#include <asio/bind_cancellation_slot.hpp>
#include <asio/cancellation_signal.hpp>
#include <asio/co_spawn.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/post.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include "api/binrpc/envelope.hpp"
#include "api/binrpc/frame.hpp"
#include "core/error.hpp"
#include "core/log_targets.hpp"
#include "core/runtime/one_shot_signal.hpp"

namespace kelvarn::api::binrpc {
namespace {

using asio::experimental::as_tuple;
using Clock = std::chrono::steady_clock;

// Where a request of `row` waits at the budget's gate: first when its
// operation answers small.
core::MemoryBudget::Starting starting_of(const OperationRow& row) {
  return answers_small(row) ? core::MemoryBudget::Starting::SmallAnswer
                            : core::MemoryBudget::Starting::LargeAnswer;
}

// Write buffers that reach this size are written out before more is added.
constexpr std::size_t kWriteBufferSize = 8192;
// A payload buffer that grew past this for a large frame gives the memory back.
constexpr std::size_t kKeptPayloadCapacity = 64 * 1024;

// Why a connection's request stream ended with an error.
constexpr std::string_view kReadFailed = "could not read from the transport";
constexpr std::string_view kReadyFailed = "could not ready the transport for writes";
constexpr std::string_view kFlushFailed = "could not flush the transport";

// An evicted connection has had its one warning, the eviction's: the failed
// read or write that follows is not logged.
void log_stream_error(const ByteStream& stream, std::string_view phase, std::string_view detail) {
  if (stream.evicted()) return;
  core::logs::binrpc_channel().warn("Requests stream errored out: {}", phase);
  if (!detail.empty())
    core::logs::binrpc_channel().debug("Requests stream error detail: {}", detail);
}

// The wall-clock time of a steady-clock instant, for the request's log span.
std::string wall_time_of(Clock::time_point at) {
  const auto now = Clock::now();
  const auto sys_now = std::chrono::system_clock::now();
  if (at - now > std::chrono::hours(24 * 365 * 100)) return "never";
  const auto wall =
      sys_now + std::chrono::duration_cast<std::chrono::system_clock::duration>(at - now);
  return fmt::format("{:%Y-%m-%dT%H:%M:%S}Z", std::chrono::floor<std::chrono::microseconds>(wall));
}

// The log span of one request; empty when its events are not logged.
std::string request_span(const RpcRequest& request) {
  if (!core::logs::binrpc_request().should_log(spdlog::level::info)) return {};
  return fmt::format("RPC{{rpc.trace_id={} rpc.deadline={} otel.kind=\"server\" otel.name=\"{}\"}}",
                     trace_id_hex(request.trace_context), wall_time_of(request.deadline),
                     rpc_span_name(request.call.name));
}

void request_event(const std::string& span, std::string_view event) {
  if (!span.empty()) core::logs::binrpc_request().info("{}: {}", span, event);
}

void log_unknown_cancel(const RpcCancel& cancel) {
  core::logs::binrpc_request().trace(
      "Received cancellation, but response handler is already complete. rpc.trace_id={}",
      trace_id_hex(cancel.trace_context));
}

void log_deadline_exceeded(const std::string& span) {
  if (span.empty()) {
    core::logs::binrpc_request().error("DeadlineExceeded");
  } else {
    core::logs::binrpc_request().error("{}: DeadlineExceeded", span);
  }
}

void log_request_failure(std::exception_ptr failure) {
  core::logs::binrpc_request().error("binary-RPC request task failed: {}",
                                     core::failure_text(failure));
}

// ------------------------------------------------------------ concurrent

// One admitted request, shared by the in-flight table and its execution.
struct Pending {
  Pending(std::uint64_t request_id, std::uint64_t s, Clock::time_point d)
      : id(request_id), serial(s), deadline(d) {}

  std::uint64_t id;
  std::uint64_t serial;  // tells a reused id's requests apart
  Clock::time_point deadline;
  asio::cancellation_signal abandon;  // reaches the request only before it starts
  std::string span;
  std::size_t bytes = 0;  // the size of its frame
  bool started = false;   // it runs to its end from here on
};

struct Response {
  std::uint64_t serial = 0;
  std::uint64_t id = 0;
  std::size_t bytes = 0;  // the size of the request's frame
  std::string frame;
  core::MemoryBudget::AnswerBytes memory;  // the frame's, as an unwritten answer
};

// Each request runs as a task of its own on the connection's loop, and the
// tasks write the responses themselves: the one that queues a response while
// no write is under way writes it at once, then whatever the others queue
// meanwhile. A single answer thus goes out without being handed to another
// task. A task gives its execution place back before it writes.
class Connection final : public ConnectionControl, public std::enable_shared_from_this<Connection> {
 public:
  Connection(ByteStream& stream, std::shared_ptr<ListenerShared> shared,
             const asio::any_io_executor& ex, BufferedReader::Deadline first_frame_by)
      : stream_(stream),
        shared_(std::move(shared)),
        executor_(ex),
        first_frame_by_(first_frame_by),
        deadline_timer_(ex),
        reader_wake_(ex, Clock::time_point::max()),
        answers_wake_(ex, Clock::time_point::max()) {}

  // From any thread.
  void stop() override {
    asio::post(executor_, [self = shared_from_this()] { self->fail({}, {}); });
  }

  asio::awaitable<void> serve() {
    // The service's stop reaches the connection for as long as it lasts,
    // whatever its reader is doing.
    stream_.stop_slot().assign([weak = weak_from_this()](asio::cancellation_type) {
      if (auto self = weak.lock()) self->reading_stopped();
    });
    std::exception_ptr read_failure;
    try {
      co_await read_loop();
    } catch (...) {
      read_failure = std::current_exception();
      fail(kReadFailed, core::failure_text(read_failure));
    }
    if (!failed_) {
      input_ended_ = true;
      if (stream_.reading_stopped()) end_unstarted();
    }
    settle();
    // No task writes to the stream once this is set.
    co_await done_.wait();
    stream_.stop_slot().clear();
    // Whatever is left executing finishes on its own, unanswered.
    unwritten_.clear();
    for (auto& [id, pending] : in_flight_) drop(*pending);
    in_flight_.clear();
    deadline_timer_.cancel();
    failed_ = true;  // the stream is the caller's again: stop() must not touch it
    if (read_failure) std::rethrow_exception(read_failure);
  }

 private:
  // Ends the request stream: nothing more is read or written. `phase` is
  // logged unless empty (a stop by the listener).
  void fail(std::string_view phase, std::string_view detail) {
    if (failed_) return;
    failed_ = true;
    if (!phase.empty()) log_stream_error(stream_, phase, detail);
    unwritten_.clear();
    reader_wake_.cancel();
    wake_answer_waiters();
    stream_.cancel();
    // Nothing more is answered: requests still waiting for a place leave at
    // once, and those executing finish unanswered.
    for (auto& [id, pending] : in_flight_) drop(*pending);
    in_flight_.clear();
    settle();
  }

  // Lets serve() go on once nothing is being written and nothing more will
  // be: the stream has failed, or the input has ended and every request is
  // answered or abandoned.
  void settle() {
    if (writing_) return;
    if (failed_ || (input_ended_ && in_flight_.empty() && unwritten_.empty())) done_.set();
  }

  // Stops a request's execution if it has not started.
  static void drop(Pending& p) { p.abandon.emit(asio::cancellation_type::terminal); }

  // Takes a request out of flight: it will get no response.
  bool forget(const std::shared_ptr<Pending>& p) {
    const auto it = in_flight_.find(p->id);
    if (it == in_flight_.end() || it->second != p) return false;
    in_flight_.erase(it);
    wake_answer_waiters();  // one of them may be this request
    settle();
    return true;
  }

  // Takes a request out of flight and stops it if it has not started.
  void abandon(const std::shared_ptr<Pending>& p) {
    if (forget(p)) drop(*p);
  }

  // The service stops reading: the reader reads no further frame, and the
  // requests that have not started get no answer, as at the gate of a
  // negotiated connection; those running are answered.
  void reading_stopped() {
    if (reader_waits_) reader_wake_.cancel();
    end_unstarted();
  }

  void end_unstarted() {
    if (failed_) return;
    std::vector<std::shared_ptr<Pending>> unstarted;
    for (const auto& [id, p] : in_flight_) {
      if (!p->started) unstarted.push_back(p);
    }
    for (const auto& p : unstarted) abandon(p);
  }

  asio::awaitable<void> wait_for_room() {
    while (!failed_ && !stream_.reading_stopped() && !has_room()) {
      reader_waits_ = true;
      reader_wake_.expires_at(Clock::time_point::max());
      co_await reader_wake_.async_wait(as_tuple(asio::use_awaitable));
      reader_waits_ = false;
    }
  }

  bool has_room() const {
    return live_ < kConnectionRequestLimit && live_bytes_ < kConnectionRequestBytes;
  }

  asio::awaitable<void> read_loop() {
    BufferedReader reader(stream_);
    std::string payload;
    while (!failed_ && !stream_.reading_stopped()) {
      if (!has_room()) co_await wait_for_room();
      if (failed_ || stream_.reading_stopped()) break;
      auto got = co_await read_frame(reader, payload, first_frame_by_ ? &first_frame_by_ : nullptr);
      first_frame_by_.reset();
      if (failed_) break;
      // A frame cut short because the service stops reading ends the input
      // like the client's own end: what executes is still answered.
      if (!got && stream_.reading_stopped()) break;
      if (!got) {
        fail(kReadFailed, got.error().message());
        break;
      }
      if (!*got) break;  // the client ended its input between two frames
      // A frame that the reader had whole when the service stopped reading
      // is not admitted, as one cut short is not.
      if (stream_.reading_stopped()) break;
      // The frame's memory, and that of the request parsed from it, goes
      // with the request until its answer is made and counted.
      MessageClaim claim = reader.take_message_memory();
      // A short frame is not looked at, nor waits: no coroutine for it.
      if (const std::size_t parsed = parsed_estimate(payload);
          parsed > 0 && !co_await claim.hold_parsed(stream_, payload.size(), parsed)) {
        break;  // the service stops reading, or the connection is evicted
      }
      auto message = read_client_message(payload, Clock::now(), shared_->front_end.service);
      if (!message) {
        fail(kReadFailed, message.error().message);
        break;
      }
      if (auto* request = std::get_if<RpcRequest>(&*message)) {
        admit(std::move(*request), payload.size(), std::move(claim));
      } else {
        cancel(std::get<RpcCancel>(*message));
      }
      if (payload.capacity() > kKeptPayloadCapacity) std::string().swap(payload);
    }
  }

  void cancel(const RpcCancel& cancel) {
    const auto it = in_flight_.find(cancel.request_id);
    if (it == in_flight_.end()) {
      log_unknown_cancel(cancel);
      return;
    }
    request_event(it->second->span, "ReceiveCancel");
    abandon(std::shared_ptr<Pending>(it->second));
  }

  void admit(RpcRequest request, std::size_t bytes, MessageClaim claim) {
    if (in_flight_.contains(request.id)) {
      core::logs::binrpc_request().trace("DuplicateRequest");
      return;
    }
    auto p = std::make_shared<Pending>(request.id, ++serial_, request.deadline);
    p->span = request_span(request);
    p->bytes = bytes;
    in_flight_.emplace(request.id, p);
    ++live_;
    live_bytes_ += bytes;
    request_event(p->span, "ReceiveRequest");
    watch_deadline(p->deadline);

    asio::co_spawn(executor_,
                   execute(shared_from_this(), p, std::move(request.call), std::move(claim)),
                   asio::bind_cancellation_slot(p->abandon.slot(), [p](std::exception_ptr e) {
                     if (e) log_request_failure(e);
                   }));
  }

  // Deadlines are watched by one timer, set for the earliest deadline it has
  // been told of and not yet seen pass. Answered requests leave it as it is:
  // it goes off at most once per deadline it was set for, and then looks
  // for the next one in flight.
  void watch_deadline(Clock::time_point at) {
    if (at >= timer_at_) return;
    timer_at_ = at;
    deadline_timer_.expires_at(at);
    deadline_timer_.async_wait([weak = weak_from_this(), at](asio::error_code ec) {
      if (ec) return;
      if (auto self = weak.lock(); self && self->timer_at_ == at) self->deadlines_passed();
    });
  }

  // Abandons every request in flight whose deadline has passed, the earliest
  // first, and watches for the next deadline.
  void deadlines_passed() {
    timer_at_ = Clock::time_point::max();
    if (failed_) return;
    const auto now = Clock::now();
    std::vector<std::shared_ptr<Pending>> passed;
    auto next = Clock::time_point::max();
    for (const auto& [id, p] : in_flight_) {
      if (p->deadline <= now) {
        passed.push_back(p);
      } else {
        next = std::min(next, p->deadline);
      }
    }
    std::ranges::sort(passed, [](const auto& a, const auto& b) {
      return std::tie(a->deadline, a->serial) < std::tie(b->deadline, b->serial);
    });
    for (const auto& p : passed) deadline_passed(p);
    if (next != Clock::time_point::max()) watch_deadline(next);
  }

  void deadline_passed(const std::shared_ptr<Pending>& p) {
    if (!in_flight(*p)) return;
    log_deadline_exceeded(p->span);
    abandon(p);
  }

  // Whether the request's deadline has passed; it is abandoned then. The
  // timer may not have gone off yet.
  bool expired(const std::shared_ptr<Pending>& p) {
    if (Clock::now() < p->deadline) return false;
    deadline_passed(p);
    return true;
  }

  // A request no longer counts against the connection's limits.
  void release(std::size_t bytes) {
    --live_;
    live_bytes_ -= bytes;
    if (reader_waits_) reader_wake_.cancel();
  }

  // Whether the answers the connection has made and not yet written hold
  // so much that its requests wait before they start: a client that does
  // not read stops costing the service work and memory.
  bool answers_full() const {
    const auto& account = stream_.answers();
    return account && account->unwritten() >= kConnectionRequestBytes;
  }

  void wake_answer_waiters() {
    if (answer_waiters_ > 0) answers_wake_.cancel();
  }

  bool in_flight(const Pending& p) const {
    const auto it = in_flight_.find(p.id);
    return it != in_flight_.end() && it->second.get() == &p;
  }

  // Whether the request may still start: it is in flight, its connection
  // has neither failed nor been evicted, and the service reads on.
  bool may_go(const std::shared_ptr<Pending>& p) {
    return !failed_ && !stream_.evicted() && !stream_.reading_stopped() && in_flight(*p) &&
           !expired(p);
  }

  // Waits until the request may start: the connection's unwritten answers
  // leave room, the budget's gate lets requests start, and a place is free.
  // Answers that the connection's other requests make meanwhile send it back
  // to waiting. False when it is dropped (abandoned, its connection has
  // failed or been evicted, or the service stops reading) before it starts.
  asio::awaitable<bool> wait_to_start(const std::shared_ptr<Pending>& p, const OperationRow& row,
                                      core::MemoryBudget::StartPass& pass,
                                      std::optional<core::AsyncSemaphore::Permit>& place) {
    const auto& budget = stream_.budget();
    try {
      do {
        place.reset();
        pass.release();
        while (may_go(p) && answers_full()) {
          ++answer_waiters_;
          co_await answers_wake_.async_wait(as_tuple(asio::use_awaitable));
          --answer_waiters_;
        }
        if (!may_go(p)) co_return false;
        // A large answer's place on its loop first, which holds nothing:
        // those that wait for it hold no execution place either. Then the
        // execution place: a pass taken at the gate reserves memory for the
        // answer, which must not be held while the request waits for a place
        // (behind writes stuck on a peer, say). The abandon signal reaches
        // every wait.
        const core::MemoryBudget::Starting starting = starting_of(row);
        core::AsyncSemaphore::Permit on_loop;
        if (budget && starting == core::MemoryBudget::Starting::LargeAnswer) {
          on_loop = co_await core::MemoryBudget::large_answer_place();
          if (!may_go(p)) co_return false;
        }
        place.emplace(co_await shared_->places_for(row).acquire());
        if (!may_go(p)) co_return false;
        if (budget && budget->must_start_at_gate(starting)) {
          // The abandon signal is the request's own cancellation.
          const asio::cancellation_slot abandon;
          pass = co_await core::MemoryBudget::may_start(budget, starting, abandon,
                                                        std::move(on_loop));
          if (!may_go(p)) co_return false;
        }
      } while (answers_full());
    } catch (const std::exception&) {
      co_return false;  // abandoned
    }
    co_return true;
  }

  // Runs one request. It starts only while its connection's unwritten
  // answers hold less than kConnectionRequestBytes, once the budget's gate
  // lets it, in a place among the executing reads or writes as its
  // operation's row says. Once started it runs to its end, and its answer is
  // made and counted as soon as the operation returns; the gate's pass and
  // the place are held until then, and so is the memory of its frame.
  static asio::awaitable<void> execute(std::shared_ptr<Connection> self, std::shared_ptr<Pending> p,
                                       RpcCall call, MessageClaim claim) {
    // The request counts against the connection's limits until it ends
    // unanswered, or until its response is taken for writing. A request that
    // ends without a queued response (abandoned, refused by a failed
    // connection, or cut short by an exception) leaves the in-flight table
    // too, so that its id and the drain do not wait for its deadline.
    struct Finished {
      Connection& c;
      const std::shared_ptr<Pending>& p;
      bool queued = false;
      ~Finished() {
        if (queued) return;
        c.release(p->bytes);
        c.forget(p);
      }
    } finished{*self, p};

    core::MemoryBudget::StartPass pass;
    std::optional<core::AsyncSemaphore::Permit> place;
    if (!co_await self->wait_to_start(p, *call.row, pass, place)) co_return;
    p->started = true;
    // From here on the request runs to its end, whatever happens to it.
    co_await asio::this_coro::reset_cancellation_state(asio::disable_cancellation());

    request_event(p->span, "BeginRequest");
    co_await serve_kelvarn_rpc(call, self->shared_->front_end.auth_mode, &pass);
    request_event(p->span, "CompleteRequest");
    if (self->failed_ || self->stream_.evicted() || !self->in_flight(*p)) co_return;

    Response response{p->serial, p->id, p->bytes, {}, {}};
    // An answer too long for a frame goes as the operation's Internal error.
    (void)append_response_frame(response.frame, p->id, call);
    call = RpcCall{};  // the result is in the frame now
    // Queued responses count against the connection's limits, the request
    // limit and the bytes alike, until they are taken for writing.
    const std::size_t frame_bytes = response.frame.size();
    response.bytes += frame_bytes;
    // Made already: counted at once, and readers wait for it to be written.
    response.memory = core::MemoryBudget::AnswerBytes(self->stream_.answers());
    response.memory.resize(frame_bytes);
    claim.answered();
    pass.release();
    place.reset();
    self->unwritten_.push_back(std::move(response));
    finished.queued = true;
    self->live_bytes_ += frame_bytes;
    request_event(p->span, "BufferResponse");
    if (!self->writing_) co_await self->write_out();
  }

  // Takes the response for writing: false when its request is no longer in
  // flight.
  bool take(const Response& r) {
    const auto it = in_flight_.find(r.id);
    if (it == in_flight_.end() || it->second->serial != r.serial) return false;
    if (expired(std::shared_ptr<Pending>(it->second))) return false;
    request_event(it->second->span, "SendResponse");
    in_flight_.erase(it);
    return true;
  }

  // Writes the queued responses, gathering those that are ready into one
  // write, until none is left.
  asio::awaitable<void> write_out() {
    writing_ = true;
    try {
      while (!failed_ && !unwritten_.empty()) {
        while (!unwritten_.empty()) {
          Response next = std::move(unwritten_.front());
          unwritten_.pop_front();
          release(next.bytes);
          if (!out_.empty() && out_.size() + next.frame.size() >= kWriteBufferSize) {
            if (!co_await flush(kReadyFailed)) break;
          }
          // Taken only once nothing is left to wait for before it is written:
          // until then its deadline and a Cancel still reach it.
          if (!take(next)) continue;
          if (out_.empty()) {
            out_.swap(next.frame);  // a single answer is not copied
          } else {
            out_ += next.frame;
          }
          out_memory_.absorb(std::move(next.memory));
        }
        if (!out_.empty()) (void)co_await flush(kFlushFailed);
      }
    } catch (...) {
      // Nothing more can be written (memory ran out): the connection ends,
      // and serve() must not wait for this task.
      fail(kFlushFailed, core::failure_text(std::current_exception()));
    }
    out_.clear();
    out_memory_.release();
    writing_ = false;
    settle();
  }

  // Writes `out_`: what the stream takes at once, then the rest as the
  // client reads.
  asio::awaitable<bool> flush(std::string_view phase) {
    if (failed_) co_return false;
    std::string_view rest = out_;
    auto sent = stream_.try_write(rest);
    IoResult<void> written;
    if (!sent) {
      written = std::unexpected(sent.error());
    } else if (*sent < rest.size()) {
      written = co_await stream_.write_all(rest.substr(*sent));
    }
    if (out_.capacity() > kKeptPayloadCapacity) {
      std::string().swap(out_);
    } else {
      out_.clear();
    }
    out_memory_.release();
    wake_answer_waiters();
    if (!written) {
      if (!failed_) fail(phase, written.error().message());
      co_return false;
    }
    co_return true;
  }

  ByteStream& stream_;
  std::shared_ptr<ListenerShared> shared_;
  asio::any_io_executor executor_;
  BufferedReader::Deadline first_frame_by_;
  std::unordered_map<std::uint64_t, std::shared_ptr<Pending>> in_flight_;
  std::uint64_t serial_ = 0;
  asio::steady_timer deadline_timer_;
  Clock::time_point timer_at_ = Clock::time_point::max();  // max: not set
  asio::steady_timer reader_wake_;
  bool reader_waits_ = false;
  // Wakes the requests waiting to make their answers; never expires.
  asio::steady_timer answers_wake_;
  std::size_t answer_waiters_ = 0;
  // Responses waiting to be written, in the order they were made.
  std::deque<Response> unwritten_;
  std::string out_;                             // the answers being written
  core::MemoryBudget::AnswerBytes out_memory_;  // theirs, counted until written
  bool writing_ = false;                        // a task is writing out the queue
  core::OneShotSignal done_;
  std::size_t live_ = 0;        // requests admitted and not yet finished
  std::size_t live_bytes_ = 0;  // the sizes of their frames
  bool input_ended_ = false;
  bool failed_ = false;
};

}  // namespace

asio::awaitable<void> serve_binrpc_connection(
    ByteStream& stream, std::shared_ptr<ListenerShared> shared,
    BufferedReader::Deadline first_frame_by,
    const std::function<void(std::weak_ptr<ConnectionControl>)>& on_start) {
  auto connection = std::make_shared<Connection>(
      stream, std::move(shared), co_await asio::this_coro::executor, first_frame_by);
  if (on_start) on_start(connection);
  co_await connection->serve();
}

// ------------------------------------------------------------ sequential

asio::awaitable<IoResult<void>> serve_negotiated_binrpc(ByteStream& stream, const FrontEnd& state) {
  BufferedReader reader(stream);
  std::string payload;
  std::string out;
  for (;;) {
    auto got = co_await read_frame(reader, payload);
    if (!got) {
      if (!stream.reading_stopped()) log_stream_error(stream, kReadFailed, got.error().message());
      co_return IoResult<void>{};
    }
    if (!*got) co_return IoResult<void>{};
    // A frame that the reader had whole when the service stopped reading
    // does not run.
    if (stream.reading_stopped()) co_return IoResult<void>{};
    // The frame's memory, and that of the request parsed from it, is held
    // until its answer is made and counted.
    MessageClaim claim = reader.take_message_memory();
    if (const std::size_t parsed = parsed_estimate(payload);
        parsed > 0 && !co_await claim.hold_parsed(stream, payload.size(), parsed)) {
      co_return IoResult<void>{};  // the service stops reading, or evicts it
    }
    auto message = read_client_message(payload, Clock::now(), state.service);
    if (payload.capacity() > kKeptPayloadCapacity) std::string().swap(payload);
    if (!message) {
      log_stream_error(stream, kReadFailed, message.error().message);
      co_return IoResult<void>{};
    }
    // Requests run one at a time: a Cancel always comes after its request's end.
    if (const auto* cancel = std::get_if<RpcCancel>(&*message)) {
      log_unknown_cancel(*cancel);
      continue;
    }
    auto& request = std::get<RpcRequest>(*message);
    const std::string span = request_span(request);
    request_event(span, "ReceiveRequest");
    // The budget's gate; the wait ends, like a read's wait for memory, when
    // the service stops reading. The pass is held until the answer is made.
    core::MemoryBudget::StartPass pass;
    const core::MemoryBudget::Starting starting = starting_of(*request.call.row);
    if (const auto& budget = stream.budget(); budget && budget->must_start_at_gate(starting)) {
      // A wait that the stop, or the connection's eviction, would have
      // ended had it begun.
      if (stream.reading_stopped() || stream.evicted()) co_return IoResult<void>{};
      try {
        pass = co_await core::MemoryBudget::may_start(budget, starting, stream.memory_wait_slot());
      } catch (const std::exception&) {
        co_return IoResult<void>{};
      }
    }
    // An evicted connection runs nothing more, nor one the service has
    // stopped reading.
    if (stream.evicted() || stream.reading_stopped()) co_return IoResult<void>{};
    if (Clock::now() >= request.deadline) {
      log_deadline_exceeded(span);
      continue;
    }
    request_event(span, "BeginRequest");
    co_await serve_kelvarn_rpc(request.call, state.auth_mode, &pass);
    request_event(span, "CompleteRequest");
    if (Clock::now() >= request.deadline) {
      log_deadline_exceeded(span);
      continue;
    }
    out.clear();
    // An answer too long for a frame goes as the operation's Internal error.
    (void)append_response_frame(out, request.id, request.call);
    request.call = RpcCall{};
    core::MemoryBudget::AnswerBytes out_memory(stream.answers());
    out_memory.resize(out.size());
    claim.answered();
    pass.release();
    request_event(span, "BufferResponse");
    request_event(span, "SendResponse");
    auto written = co_await stream.write_all(out);
    if (!written) {
      log_stream_error(stream, kFlushFailed, written.error().message());
      co_return IoResult<void>{};
    }
    if (out.capacity() > kKeptPayloadCapacity) std::string().swap(out);
  }
}

}  // namespace kelvarn::api::binrpc
