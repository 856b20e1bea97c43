// Binary-RPC frames read from a real socket pair, written by a client that
// builds the bytes itself: frames split and joined across writes, the size
// limit, and input that ends inside a frame.

#include "api/binrpc/frame.hpp"

#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "testing/support/runtime.hpp"
#include "testing/support/socket_pair.hpp"

namespace kelvarn::api::binrpc {
namespace {

// The frame of `payload` with the length written out by hand.
std::string frame_bytes(std::uint32_t length, std::string_view payload) {
  std::string out;
  for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<char>(length >> shift));
  out.append(payload);
  return out;
}
std::string frame_bytes(std::string_view payload) {
  return frame_bytes(static_cast<std::uint32_t>(payload.size()), payload);
}

struct Outcome {
  std::vector<std::string> payloads;
  std::error_code error;  // none: the input ended cleanly
};

// Writes `chunks` one send at a time from another thread, closes, and reads
// frames from the other end until the end or an error.
Outcome read_all(const std::vector<std::string>& chunks) {
  testing::Runtime runtime;
  auto [stream, fd] = testing::stream_pair(runtime.context());
  std::thread writer([fd, &chunks] {
    for (const std::string& chunk : chunks) {
      std::size_t sent = 0;
      while (sent < chunk.size()) {
        const ssize_t n = ::send(fd, chunk.data() + sent, chunk.size() - sent, MSG_NOSIGNAL);
        if (n <= 0) break;
        sent += static_cast<std::size_t>(n);
      }
    }
    ::close(fd);
  });
  BufferedReader reader(*stream);
  Outcome out = runtime.run([&]() -> asio::awaitable<Outcome> {
    Outcome o;
    std::string payload;
    for (;;) {
      auto read = co_await read_frame(reader, payload);
      if (!read) {
        o.error = read.error();
        break;
      }
      if (!*read) break;
      o.payloads.push_back(payload);
    }
    co_return o;
  }());
  writer.join();
  return out;
}

TEST(BinRpcFrames, SplitAndJoinedFramesReadTheSame) {
  const std::string a = R"({"Request":1})";
  const std::string b;  // an empty payload is a frame too
  const std::string c(20000, 'c');
  const std::string all = frame_bytes(a) + frame_bytes(b) + frame_bytes(c);
  std::vector<std::string> bytewise;
  for (char ch : all) bytewise.emplace_back(1, ch);

  for (const auto& chunks :
       {std::vector<std::string>{all}, bytewise,
        std::vector<std::string>{all.substr(0, 2), all.substr(2, 19), all.substr(21)}}) {
    const Outcome o = read_all(chunks);
    EXPECT_FALSE(o.error) << o.error.message();
    EXPECT_EQ(o.payloads, (std::vector<std::string>{a, b, c}));
  }
}

TEST(BinRpcFrames, LimitAndTruncation) {
  const std::string largest(kMaxFramePayload, 'x');
  Outcome o = read_all({frame_bytes(largest), frame_bytes("after")});
  EXPECT_FALSE(o.error) << o.error.message();
  ASSERT_EQ(o.payloads.size(), 2u);
  EXPECT_EQ(o.payloads[0].size(), kMaxFramePayload);
  EXPECT_EQ(o.payloads[1], "after");

  struct Case {
    std::string name;
    std::string bytes;
    FrameErrc error;
  };
  const std::vector<Case> cases = {
      // Refused on the length alone: no payload byte follows, none is awaited.
      {"one past the limit", frame_bytes(kMaxFramePayload + 1, ""), FrameErrc::too_long},
      {"the largest length", frame_bytes(0xFFFFFFFF, "x"), FrameErrc::too_long},
      {"end inside the length", frame_bytes("ok") + std::string("\0\0", 2), FrameErrc::truncated},
      {"end inside the payload", frame_bytes(10, "short"), FrameErrc::truncated},
  };
  for (const Case& c : cases) {
    o = read_all({c.bytes});
    EXPECT_EQ(o.error, make_error_code(c.error)) << c.name << ": " << o.error.message();
  }
}

TEST(BinRpcFrames, AppendedFramesCarryTheirLengthFirst) {
  std::string out;
  EXPECT_FALSE(append_frame(out, "abc"));
  EXPECT_EQ(out, frame_bytes("abc"));
  EXPECT_EQ(out.substr(0, 4), std::string("\0\0\0\3", 4));
  const std::string too_long(kMaxFramePayload + 1, 'x');
  EXPECT_EQ(append_frame(out, too_long), make_error_code(FrameErrc::too_long));
  EXPECT_EQ(out, frame_bytes("abc"));  // nothing appended
  std::string largest;
  EXPECT_FALSE(append_frame(largest, std::string_view(too_long).substr(1)));
  EXPECT_EQ(largest.size(), kFrameHeaderSize + kMaxFramePayload);
  EXPECT_EQ(largest.substr(0, 4), std::string("\x00\x80\x00\x00", 4));
}

}  // namespace
}  // namespace kelvarn::api::binrpc
