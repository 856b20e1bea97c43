// The length frame beneath every framed protocol: the limit is checked
// before any of the payload moves, a failed write is blamed on the header or
// the payload by the bytes that went out, and a socket gets header and
// payload together.

#include "core/net/frame.hpp"

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <system_error>

#include "testing/support/memory_stream.hpp"
#include "testing/support/run.hpp"
#include "testing/support/socket_pair.hpp"

namespace kelvarn::core {
namespace {

using testing::run_sync;
using Step = FrameError::Step;

// Encodes one frame, used as the expected bytes.
std::string framed(std::string_view payload) {
  std::string out;
  append_frame(out, payload);
  return out;
}

TEST(LengthFrame, HeaderIsTheLengthMostSignificantByteFirst) {
  // The header for a 3-byte payload is 00 00 00 03.
  EXPECT_EQ(framed("abc"), std::string("\0\0\0\3abc", 7));
  const auto header = frame_header(0x01020304);
  EXPECT_EQ(std::string(header.data(), header.size()), "\x01\x02\x03\x04");
}

TEST(LengthFrame, ReadChecksTheLimitBeforeThePayload) {
  struct Case {
    const char* name;
    std::string input;
    std::optional<Step> failure;  // none: the payload "abc" is read
    std::string_view left;        // what the reader still holds afterwards
  };
  // Every case uses a limit of 3. "abc" fits exactly and leaves "next" unread. "abcd" announces 4,
  // so its payload is never taken. A stream cut inside the header or inside the payload fails with
  // early_eof at that step.
  const Case cases[] = {
      {"at the limit", framed("abc") + "next", std::nullopt, "next"},
      {"one over", framed("abcd"), Step::TooLong, "abcd"},
      {"cut inside the header", std::string("\0\0", 2), Step::Length, ""},
      {"cut inside the payload", std::string("\0\0\0\3ab", 6), Step::Payload, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testing::MemoryStream stream(c.input);
    BufferedReader reader(stream);
    // A successful read must replace this old content, not append to it.
    std::string payload = "old";
    const auto read = run_sync(read_frame(reader, payload, 3));
    if (!c.failure) {
      ASSERT_TRUE(read);
      EXPECT_EQ(payload, "abc");
    } else {
      ASSERT_FALSE(read);
      EXPECT_EQ(read.error().step, *c.failure);
      if (*c.failure == Step::TooLong) {
        EXPECT_EQ(read.error().length, 4u);
      } else {
        EXPECT_EQ(read.error().error, StreamErrc::early_eof);
      }
    }
    std::string rest;
    (void)run_sync(reader.read_exact(rest, c.left.size()));
    EXPECT_EQ(rest, c.left);
  }
}

TEST(LengthFrame, AFailedWriteIsBlamedOnTheStepItStoppedIn) {
  // room is how many bytes the memory stream accepts before it fails. For the 7-byte frame of
  // "abc", rooms 0 and 3 stop inside the header and rooms 4 and 6 stop inside the payload.
  const std::pair<std::size_t, Step> cases[] = {
      {0, Step::Length}, {3, Step::Length}, {4, Step::Payload}, {6, Step::Payload}};
  for (const auto& [room, step] : cases) {
    testing::MemoryStream stream;
    stream.write_error = std::make_error_code(std::errc::broken_pipe);
    stream.write_room = room;
    const auto wrote = run_sync(write_frame(stream, "abc", 3));
    ASSERT_FALSE(wrote) << room;
    EXPECT_EQ(wrote.error().step, step) << room;
    EXPECT_EQ(wrote.error().error, std::errc::broken_pipe) << room;
  }
}

TEST(LengthFrame, ASocketGetsTheWholeFrameAndNothingAboveTheLimit) {
  testing::SocketPair pair;
  // A payload over the limit must reach the socket as no bytes at all; the comparison below checks
  // this.
  const auto over = run_sync(pair.ctx, write_frame(*pair.service, "abcd", 3));
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error().step, Step::TooLong);
  EXPECT_EQ(over.error().length, 4u);
  ASSERT_TRUE(run_sync(pair.ctx, write_frame(*pair.service, "abc", 3)));
  // An empty payload still sends its 4 zero header bytes.
  ASSERT_TRUE(run_sync(pair.ctx, write_frame(*pair.service, "", 3)));
  // written_by_service closes the service end and reads the peer until the end of the stream, so
  // this is everything that was written.
  EXPECT_EQ(pair.written_by_service(), framed("abc") + framed(""));
}

}  // namespace
}  // namespace kelvarn::core
