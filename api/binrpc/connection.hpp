#pragma once
// Serving one binary-RPC connection: frames are read one after another, each
// request is admitted with its deadline and executed by the ledger, and each
// response is written as a frame. Requests of a listener's connections run
// concurrently, reads and writes each up to the listener's execution limit;
// on a connection that negotiated the binary RPC they run one at a time, in
// arrival order, and take no execution place.
//
// A request is in flight from its admission until its response is taken for
// writing. A Cancel, or the passing of its deadline, abandons a request in
// flight: it gets no response. A request whose operation has already started
// still runs to its end; only its response is dropped. A connection that the
// memory budget evicts runs none of its requests that have not started.

#include <cstddef>
#include <functional>
#include <memory>

#include <asio/awaitable.hpp>

#include "api/net/stream_io.hpp"
#include "api/service/front_end.hpp"
#include "api/service/kelvarn_api_service.hpp"
#include "api/service/operation.hpp"
#include "core/runtime/async_semaphore.hpp"

namespace kelvarn::api::binrpc {

// Reads of one listener executing at once, and as many writes: each kind has
// places of its own, so that writes waiting for the lock or on a peer never
// keep a read from starting.
inline constexpr std::size_t kExecutionLimit = 100;
// A connection reads no further frame while this many of its requests are
// admitted and not yet answered, or while their frames and queued answers
// hold this many bytes. Cancel frames behind them wait as well; deadlines
// still free their places. A request takes its execution place only while
// the connection's unwritten answers hold less than those bytes (and once
// the memory budget's gate lets it start), and its answer is made and
// counted as soon as its operation returns: a client that does not read
// holds no execution place, and costs no more work once its answers reach
// those bytes.
inline constexpr std::size_t kConnectionRequestLimit = 100;
inline constexpr std::size_t kConnectionRequestBytes = std::size_t{16} * 1024 * 1024;

// What the connections of one listener share.
struct ListenerShared {
  ListenerShared(KelvarnApiService svc, AuthMode mode, std::size_t execution_limit)
      : front_end(std::move(svc), mode), reading(execution_limit), writing(execution_limit) {}

  // The places an operation executes in, chosen by its row's lock mode.
  core::AsyncSemaphore& places_for(const OperationRow& row) {
    return writes(row.mode) ? writing : reading;
  }

  FrontEnd front_end;
  core::AsyncSemaphore reading;  // places among the reads executing at once
  core::AsyncSemaphore writing;  // places among the writes executing at once
};

// A running connection, as its listener holds it: stop() ends it from any
// thread; its executing requests still run to their end, unanswered.
class ConnectionControl {
 public:
  virtual ~ConnectionControl() = default;
  virtual void stop() = 0;
};

// Serves a listener's connection until the client has ended its input and
// every admitted request is answered or abandoned, or until a read or write
// fails (logged), or until `stop`. The caller closes the stream afterwards.
// `on_start` receives the connection's control as soon as it exists.
// `first_frame_by`, when set, is when the first frame must have come whole.
asio::awaitable<void> serve_binrpc_connection(
    ByteStream& stream, std::shared_ptr<ListenerShared> shared,
    BufferedReader::Deadline first_frame_by,
    const std::function<void(std::weak_ptr<ConnectionControl>)>& on_start);

// Serves the binary RPC on a JSON-RPC Unix-socket connection that negotiated
// it, one request at a time, until the connection ends.
asio::awaitable<IoResult<void>> serve_negotiated_binrpc(ByteStream& stream, const FrontEnd& state);

}  // namespace kelvarn::api::binrpc
