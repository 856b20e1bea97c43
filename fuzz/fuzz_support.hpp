#pragma once
// Drivers of the front ends for the fuzz targets, behind plain
// functions so that the targets include none of the service's headers. Each
// runs the real code on a local io_context until it is done, against one
// ledger service per process; an exception that escapes ends the process.

#include <cstddef>
#include <string>
#include <string_view>

namespace kelvarn::fuzz {

// Inputs that name this spine id reach a spine that exists (its id is random,
// so the drivers put it in place of this text).
inline constexpr std::string_view kKnownSpine = "0190d6a4-7f3c-7c3e-9a5e-3f1c2b7d8e90";

// Turns logging off for the life of the process (the service logs per request).
void silence_logs();

// process_jsonrpc_payload under the enforced or the permissive authentication
// mode; the response bytes.
std::string process_payload(std::string_view payload, bool enforced);

// How a connection whose bytes are the input is served.
enum class Exchange {
  Lines,       // newline-delimited JSON-RPC (an HTTP first line hands over to HTTP)
  Http,        // HTTP/1.1, the input's first line being the request line
  UnixSocket,  // routing, then the negotiation or newline-delimited JSON-RPC
};

// Serves `input` as the bytes a client sent, then the end of the stream; the
// number of bytes written back.
std::size_t serve_connection(std::string_view input, Exchange exchange);

// Serves `input` as the bytes a client sent after a KLAR handshake that gave a
// fixed session key for the session id "fuzz": its first line in plain; when
// the answer to it switches the connection to encrypted frames, each further
// line goes as one frame sealed under the derived key (a line that starts
// with "!" goes as the bytes after the "!", unsealed); otherwise the rest goes
// as it is. The number of bytes written back.
std::size_t serve_phase3(std::string_view input);

// Reads binary-RPC frames from `input`, the bytes a client sent, until the end
// of the stream or the first error: the frames read, encoded again one after
// another, and whether the input ended cleanly.
struct FramesRead {
  std::string reencoded;
  bool clean = false;
};
FramesRead read_frames(std::string_view input);

}  // namespace kelvarn::fuzz
