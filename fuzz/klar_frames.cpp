// KLAR frames read from the input as the bytes a peer sent, frame after frame
// until the reader fails. The frames read, encoded again, must be a prefix of
// the input, and the failure must be the one the rest of the input calls for.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "core/klar/frame.hpp"
#include "core/net/frame.hpp"
#include "fuzz/fuzz_input.hpp"
#include "fuzz/memory_stream.hpp"

using namespace kelvarn;

namespace {

struct Outcome {
  std::string reencoded;
  std::string error;  // the message of the failure that ended the reading
};

asio::awaitable<Outcome> read_all(std::string_view input) {
  fuzz::MemoryStream stream(input);
  core::BufferedReader reader(stream);
  Outcome out;
  for (;;) {
    auto frame = co_await core::klar::read_frame(reader);
    if (!frame) {
      if (frame.error().as_ipc() == nullptr) __builtin_trap();
      out.error = frame.error().as_ipc()->message;
      co_return out;
    }
    core::append_frame(out.reencoded, *frame);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input = fuzz::as_text(data, size);
  const Outcome out = fuzz::run_to_completion(read_all(input));
  if (!input.starts_with(out.reencoded)) __builtin_trap();

  const std::string_view rest = input.substr(out.reencoded.size());
  if (rest.size() < 4) {
    if (out.error != "KLAR frame length read: unexpected end of file") __builtin_trap();
    return 0;
  }
  const auto byte = [&](std::size_t k) {
    return std::uint32_t{static_cast<std::uint8_t>(rest[k])};
  };
  const std::uint32_t length = (byte(0) << 24) | (byte(1) << 16) | (byte(2) << 8) | byte(3);
  if (length > core::klar::kMaxKlarFrame) {
    if (!out.error.starts_with("KLAR frame too large: ")) __builtin_trap();
  } else {
    // A whole frame would have been read.
    if (rest.size() - 4 >= length) __builtin_trap();
    if (out.error != "KLAR frame body read: early eof") __builtin_trap();
  }
  return 0;
}
