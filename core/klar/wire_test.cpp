// KLAR frames over an in-memory stream, and the handshake messages' text forms.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

#include "core/klar/frame.hpp"
#include "core/klar/messages.hpp"
#include "testing/support/memory_stream.hpp"
#include "testing/support/run.hpp"

namespace kelvarn::core::klar {
namespace {

using kelvarn::testing::run_sync;
using namespace std::string_literals;

using kelvarn::testing::MemoryStream;

// Encodes n as the four big-endian bytes that prefix every frame; each cast keeps only the low
// eight bits of the shifted value, so be32(3) gives the bytes 0, 0, 0, 3.
std::string be32(std::uint32_t n) {
  return {static_cast<char>(n >> 24), static_cast<char>(n >> 16), static_cast<char>(n >> 8),
          static_cast<char>(n)};
}

// ASSERT_EQ returns from this helper only, so the phase and message are checked only when the
// error is of the Ipc kind, while the calling test goes on running.
void expect_ipc(const KelvarnError& error, IpcPhase phase, std::string_view message) {
  ASSERT_EQ(error.kind(), KelvarnError::Kind::Ipc) << error.to_string();
  EXPECT_EQ(error.as_ipc()->phase, phase);
  EXPECT_EQ(error.as_ipc()->message, message);
}

// ------------------------------------------------------------------ reading frames

TEST(KlarFrameRead, ReadsFramesBackToBackThenReportsTheEndInTheLength) {
  // Three frames back to back: length 3 with "abc", length 0 with no body, and length 1 with "z",
  // after which the stream has nothing more.
  MemoryStream stream(be32(3) + "abc" + be32(0) + be32(1) + "z");
  BufferedReader reader(stream);
  EXPECT_EQ(run_sync(read_frame(reader)), "abc");
  // A zero length yields an empty string, not an error and not an end signal.
  EXPECT_EQ(run_sync(read_frame(reader)), "");
  EXPECT_EQ(run_sync(read_frame(reader)), "z");
  // The stream ends exactly on a frame boundary, so the fourth read fails while reading the length
  // prefix.
  const auto end = run_sync(read_frame(reader));
  ASSERT_FALSE(end.has_value());
  // The message names the length read, which sets a close between frames apart from an end inside
  // a body, where the message says "early eof" instead.
  expect_ipc(end.error(), IpcPhase::read(), "KLAR frame length read: unexpected end of file");
  // The text by which a clean close between frames is told from a failure.
  EXPECT_EQ(end.error().to_string(),
            "ipc error (read): KLAR frame length read: unexpected end of file");
}

// A body of exactly kMaxKlarFrame bytes must come back whole, so the limit is inclusive.
TEST(KlarFrameRead, ReadsTheLargestFrameWhole) {
  const std::string body(kMaxKlarFrame, 'q');
  MemoryStream stream(be32(kMaxKlarFrame) + body, kReadBufferSize);
  BufferedReader reader(stream);
  const auto read = run_sync(read_frame(reader));
  ASSERT_TRUE(read.has_value()) << read.error().to_string();
  EXPECT_EQ(read->size(), kMaxKlarFrame);
  // EXPECT_TRUE is used because a failing EXPECT_EQ would print both multi-megabyte strings.
  EXPECT_TRUE(*read == body);
}

// Each length exceeds kMaxKlarFrame (16777216 by the expected texts), and the reader must refuse
// it after consuming only the four length bytes.
TEST(KlarFrameRead, RefusesOversizeLengthsWithoutTouchingTheBody) {
  struct Case {
    std::string input;
    std::string_view message;
  };
  // The first length is one over the limit and the last is the largest u32; in the HTTP case the
  // length is the bytes "GET " read big-endian.
  const Case cases[] = {
      {be32(kMaxKlarFrame + 1) + "body", "KLAR frame too large: 16777217 bytes (max 16777216)"},
      // An HTTP request where a frame was expected.
      {"GET / HTTP/1.1\r\n", "KLAR frame too large: 1195725856 bytes (max 16777216)"},
      {be32(0xFFFFFFFF) + "body", "KLAR frame too large: 4294967295 bytes (max 16777216)"},
  };
  for (const auto& c : cases) {
    MemoryStream stream(c.input);
    BufferedReader reader(stream);
    const auto read = run_sync(read_frame(reader));
    ASSERT_FALSE(read.has_value()) << c.message;
    expect_ipc(read.error(), IpcPhase::read(), c.message);
    // The bytes after the length are still the reader's next bytes.
    std::string rest;
    // Reading exactly the input size minus four bytes only matches below if read_frame left every
    // body byte in the reader.
    ASSERT_TRUE(run_sync(reader.read_exact(rest, c.input.size() - 4)).has_value());
    EXPECT_EQ(rest, c.input.substr(4));
  }
}

// Ends and errors are placed inside the length prefix and inside the body; the message names the
// part being read when the stream stopped.
TEST(KlarFrameRead, ReportsStreamsThatEndOrFailInsideAFrame) {
  struct Case {
    std::string input;
    std::error_code error;  // after the input; the end of the stream when empty
    std::string_view message;
  };
  // The expected texts are built from the error code's own message, so they hold whatever wording
  // the standard library uses.
  const auto reset = std::make_error_code(std::errc::connection_reset);
  const std::string reset_text = reset.message();
  const std::string length_reset = "KLAR frame length read: " + reset_text;
  const std::string body_reset = "KLAR frame body read: " + reset_text;
  // The s suffix keeps the embedded zero bytes; a plain literal converted to std::string would
  // stop at the first NUL. The first two cases end inside the four length bytes, the next two
  // after a length of 5 with 2 or 0 body bytes, and the reset cases fail after one length byte or
  // after four of five body bytes.
  const Case cases[] = {
      {"", {}, "KLAR frame length read: unexpected end of file"},
      {"\x00\x00"s, {}, "KLAR frame length read: unexpected end of file"},
      {be32(5) + "ab", {}, "KLAR frame body read: early eof"},
      {be32(5), {}, "KLAR frame body read: early eof"},
      {"\x00"s, reset, length_reset},
      {be32(5) + "abcd", reset, body_reset},
  };
  for (const auto& c : cases) {
    MemoryStream stream(c.input);
    // The error is returned once the input is drained; an empty error code means a plain end of
    // stream.
    stream.read_error = c.error;
    BufferedReader reader(stream);
    const auto read = run_sync(read_frame(reader));
    ASSERT_FALSE(read.has_value()) << c.message;
    expect_ipc(read.error(), IpcPhase::read(), c.message);
  }
}

// ------------------------------------------------------------------ writing frames

TEST(KlarFrameWrite, WritesTheLengthThenTheBody) {
  MemoryStream stream;
  // write_frame puts the four-byte big-endian length before the body.
  ASSERT_TRUE(run_sync(write_frame(stream, "abc")).has_value());
  ASSERT_TRUE(run_sync(write_frame(stream, "")).has_value());
  // Both frames are appended in call order; the empty body adds only four zero bytes.
  EXPECT_EQ(stream.written, be32(3) + "abc" + be32(0));

  // What is written reads back.
  MemoryStream echo(stream.written, 2);
  BufferedReader reader(echo);
  // The written bytes read back as the same two frames.
  EXPECT_EQ(run_sync(read_frame(reader)), "abc");
  EXPECT_EQ(run_sync(read_frame(reader)), "");
}

TEST(KlarFrameWrite, WritesTheLargestFrameAndNothingOfALargerOne) {
  MemoryStream stream;
  // One byte over the limit.
  const std::string body(kMaxKlarFrame + 1, 'q');
  const auto over = run_sync(write_frame(stream, body));
  ASSERT_FALSE(over.has_value());
  expect_ipc(over.error(), IpcPhase::write(),
             "KLAR frame too large: 16777217 bytes (max 16777216)");
  // The refused write sends nothing at all, not even the length prefix.
  EXPECT_TRUE(stream.written.empty());

  // Dropping one byte leaves exactly kMaxKlarFrame bytes, which is accepted.
  ASSERT_TRUE(run_sync(write_frame(stream, std::string_view(body).substr(1))).has_value());
  EXPECT_EQ(stream.written.size(), 4 + kMaxKlarFrame);
  EXPECT_EQ(stream.written.substr(0, 4), be32(kMaxKlarFrame));
}

TEST(KlarFrameWrite, ReportsAWriteFailure) {
  MemoryStream stream;
  // Every write now fails, so the error surfaces on the length prefix, the first thing written.
  stream.write_error = std::make_error_code(std::errc::broken_pipe);
  const auto wrote = run_sync(write_frame(stream, "abc"));
  ASSERT_FALSE(wrote.has_value());
  expect_ipc(wrote.error(), IpcPhase::write(),
             "KLAR frame length write: " + stream.write_error.message());
}

// ------------------------------------------------------------------ reading messages

// A reader's outcome: the error text, or "" when the text was accepted.
template <class T>
std::string outcome(const std::expected<T, std::string>& read) {
  // An accepted value maps to the empty string, so each table row compares a single string.
  return read ? std::string() : read.error();
}

// Accepted: either key order, surrounding whitespace including CR LF, a two-element array in field
// order, and unknown keys such as protocol or x. Each refusal carries a line and column:
// "[1,\"abc\",2]" is trailing characters at column 10, where the extra 2 sits.
TEST(KlarMessageRead, ClientHelloFormsAndRefusals) {
  struct Case {
    std::string_view text;
    std::string_view error;  // empty: accepted with version 1 and key "abc"
  };
  const Case cases[] = {
      {R"({"version":1,"client_ephemeral_pub":"abc"})", ""},
      {R"({"client_ephemeral_pub":"abc","version":1})", ""},
      {" \n\t{\"version\":1,\"client_ephemeral_pub\":\"abc\"} \r\n", ""},
      {R"([1,"abc"])", ""},
      // An NDJSON hello on the framed carrier: its protocol key is skipped.
      {R"({"protocol":"klar","version":1,"client_ephemeral_pub":"abc","x":[{}]})", ""},
      {R"([1])",
       "invalid length 1, expected struct ClientHello with 2 elements at line 1 column 3"},
      {R"([1,"abc",2])", "trailing characters at line 1 column 10"},
      {R"({"version":1,"version":1,"client_ephemeral_pub":"abc"})",
       "duplicate field `version` at line 1 column 23"},
      {R"({"version":1})", "missing field `client_ephemeral_pub` at line 1 column 13"},
      {R"({"version":4294967296,"client_ephemeral_pub":"abc"})",
       "invalid value: integer `4294967296`, expected u32 at line 1 column 21"},
      {R"({"version":-1,"client_ephemeral_pub":"abc"})",
       "invalid value: integer `-1`, expected u32 at line 1 column 13"},
      {R"({"version":1.0,"client_ephemeral_pub":"abc"})",
       "invalid type: floating point `1.0`, expected u32 at line 1 column 14"},
      {R"({"version":"1","client_ephemeral_pub":"abc"})",
       "invalid type: string \"1\", expected u32 at line 1 column 14"},
      {R"({"version":1,"client_ephemeral_pub":7})",
       "invalid type: integer `7`, expected a string at line 1 column 37"},
      {R"("hello")",
       "invalid type: string \"hello\", expected struct ClientHello at line 1 column 7"},
      {"null", "invalid type: null, expected struct ClientHello at line 1 column 4"},
      {"", "EOF while parsing a value at line 1 column 0"},
      {"  \n", "EOF while parsing a value at line 2 column 0"},
      {R"({"version":1,"client_ephemeral_pub":"abc"}x)", "trailing characters at line 1 column 43"},
      {R"({"version":1,"client_ephemeral_pub":"abc"})"
       "\n{}",
       "trailing characters at line 2 column 1"},
  };
  // Each text must yield exactly the listed error, or, when accepted, version 1 and key "abc".
  for (const auto& c : cases) {
    const auto read = parse_client_hello(c.text);
    EXPECT_EQ(outcome(read), c.error) << c.text;
    if (read) {
      EXPECT_EQ(read->version, 1u);
      EXPECT_EQ(read->client_ephemeral_pub, "abc");
    }
  }
  // The whole range of the version is taken; comparing it is the responder's.
  const auto top = parse_client_hello(R"({"version":4294967295,"client_ephemeral_pub":""})");
  ASSERT_TRUE(top.has_value()) << top.error();
  EXPECT_EQ(top->version, 4294967295u);
}

TEST(KlarMessageRead, NdjsonHelloAndChallengeResponse) {
  const auto hello =
      parse_ndjson_client_hello(R"({"client_ephemeral_pub":"k","protocol":"other","version":7})");
  ASSERT_TRUE(hello.has_value()) << hello.error();
  EXPECT_EQ(hello->protocol, "other");  // required, not compared
  EXPECT_EQ(hello->version, 7u);
  EXPECT_EQ(hello->client_ephemeral_pub, "k");
  // The array form takes three elements in order: protocol, version, key.
  EXPECT_EQ(outcome(parse_ndjson_client_hello(R"(["klar",1,"k"])")), "");
  EXPECT_EQ(
      outcome(parse_ndjson_client_hello(R"(["klar",1])")),
      "invalid length 2, expected struct NdjsonClientHello with 3 elements at line 1 column 10");
  // Unlike parse_client_hello, which skips protocol, the NDJSON form requires it.
  EXPECT_EQ(outcome(parse_ndjson_client_hello(R"({"version":1,"client_ephemeral_pub":"k"})")),
            "missing field `protocol` at line 1 column 40");
  EXPECT_EQ(outcome(parse_ndjson_client_hello("1")),
            "invalid type: integer `1`, expected struct NdjsonClientHello at line 1 column 1");

  const auto response =
      parse_challenge_response(R"({"response":"r","extra":1,"preferred_cipher":"c"})");
  ASSERT_TRUE(response.has_value()) << response.error();
  EXPECT_EQ(response->response, "r");
  EXPECT_EQ(response->preferred_cipher, "c");
  EXPECT_EQ(outcome(parse_challenge_response(R"(["r","c"])")), "");
  // The repeat is reported at column 27, the colon after the second response key.
  EXPECT_EQ(outcome(parse_challenge_response(
                R"({"response":"r","response":"s","preferred_cipher":"c"})")),
            "duplicate field `response` at line 1 column 27");
  EXPECT_EQ(
      outcome(parse_challenge_response(R"(["r"])")),
      "invalid length 1, expected struct ChallengeResponse with 2 elements at line 1 column 5");
  EXPECT_EQ(outcome(parse_challenge_response("true")),
            "invalid type: boolean `true`, expected struct ChallengeResponse at line 1 column 4");
}

// These parsers read the messages the other side sends: the server hello's version is a u8 and its
// session id is required, the completion needs cipher and session id, and the error needs both
// error and reason.
TEST(KlarMessageRead, TheInitiatorsReadingOfTheServersMessages) {
  const auto hello = parse_server_hello(
      R"({"version":2,"server_ephemeral_pub":"p","challenge":"c","session_id":"s"})");
  ASSERT_TRUE(hello.has_value()) << hello.error();
  EXPECT_EQ(hello->version, 2);  // not compared
  EXPECT_EQ(hello->session_id, "s");
  // 256 is one above the u8 range.
  EXPECT_EQ(outcome(parse_server_hello(
                R"({"version":256,"server_ephemeral_pub":"p","challenge":"c","session_id":"s"})")),
            "invalid value: integer `256`, expected u8 at line 1 column 14");
  // The framed form lacks the session id.
  EXPECT_EQ(
      outcome(parse_server_hello(R"({"version":1,"server_ephemeral_pub":"p","challenge":"c"})")),
      "missing field `session_id` at line 1 column 56");
  // An empty array has zero of the four elements.
  EXPECT_EQ(outcome(parse_server_hello("[]")),
            "invalid length 0, expected struct ServerHello with 4 elements at line 1 column 2");

  // Only the cipher and the session id are required; status is ignored.
  const auto complete = parse_handshake_complete(R"({"cipher":"c","session_id":"s"})");
  ASSERT_TRUE(complete.has_value()) << complete.error();
  EXPECT_EQ(complete->cipher, "c");
  EXPECT_EQ(complete->session_id, "s");
  // A numeric status is accepted as well, since status is never read.
  EXPECT_EQ(outcome(parse_handshake_complete(R"({"status":5,"cipher":"c","session_id":"s"})")), "");
  EXPECT_EQ(outcome(parse_handshake_complete(R"({"status":"ok","cipher":"c"})")),
            "missing field `session_id` at line 1 column 28");
  // Empty input fails the same way as for ClientHello.
  EXPECT_EQ(outcome(parse_handshake_complete("")), "EOF while parsing a value at line 1 column 0");

  const auto refusal =
      parse_handshake_error(R"({"reason":"family_verification","error":"handshake_failed"})");
  ASSERT_TRUE(refusal.has_value()) << refusal.error();
  // The error field is compared with kErrHandshakeFailed, the constant that matches the text
  // "handshake_failed".
  EXPECT_EQ(refusal->error, kErrHandshakeFailed);
  EXPECT_EQ(refusal->reason, "family_verification");
  EXPECT_EQ(outcome(parse_handshake_error(R"({"error":"x"})")),
            "missing field `reason` at line 1 column 13");
}

// ------------------------------------------------------------------ writing messages

TEST(KlarMessageWrite, WrittenFormsByteForByte) {
  // With no session id the key is left out altogether rather than written as null; keys come in a
  // fixed order.
  EXPECT_EQ(server_hello_to_json({1, "pub", "chal", std::nullopt}),
            R"({"version":1,"server_ephemeral_pub":"pub","challenge":"chal"})");
  EXPECT_EQ(server_hello_to_json({1, "pub", "chal", "sid"}),
            R"({"version":1,"server_ephemeral_pub":"pub","challenge":"chal","session_id":"sid"})");
  EXPECT_EQ(klar_complete_to_json({"ok", "chacha20_poly1305", "sid"}),
            R"({"status":"ok","cipher":"chacha20_poly1305","session_id":"sid"})");
  // The quotes, the newline and the backslash are escaped; é passes through as raw UTF-8.
  EXPECT_EQ(klar_error_to_json({"cipher_rejected", "say \"no\"\n\\ é"}),
            "{\"error\":\"cipher_rejected\",\"reason\":\"say \\\"no\\\"\\n\\\\ é\"}");
}

TEST(KlarMessageWrite, HandshakeErrorAsALineOrAFrame) {
  // The written form puts error before reason.
  const std::string json = R"({"error":"handshake_failed","reason":"family_verification"})";

  MemoryStream line;
  ASSERT_TRUE(run_sync(send_handshake_error(line, Carrier::Line, kErrHandshakeFailed,
                                            "family_verification"))
                  .has_value());
  // The line carrier appends a single "\n" to the JSON.
  EXPECT_EQ(line.written, json + "\n");

  MemoryStream frame;
  ASSERT_TRUE(run_sync(send_handshake_error(frame, Carrier::Frame, kErrHandshakeFailed,
                                            "family_verification"))
                  .has_value());
  // The frame carrier puts the same JSON behind a big-endian length, with no newline.
  EXPECT_EQ(frame.written, be32(json.size()) + json);
}

// One failing stream serves both carriers; each error text names the step that failed.
TEST(KlarMessageWrite, ReportsWriteFailuresPerCarrier) {
  MemoryStream stream;
  stream.write_error = std::make_error_code(std::errc::broken_pipe);
  const std::string why = stream.write_error.message();

  // The name passed as the third argument appears in the error text.
  const auto line = run_sync(send_message(stream, Carrier::Line, "ServerHello", "{}"));
  ASSERT_FALSE(line.has_value());
  expect_ipc(line.error(), IpcPhase::write(), "KLAR NDJSON ServerHello write: " + why);

  // The framed error fails at the length prefix, its first write.
  const auto frame = run_sync(send_handshake_error(stream, Carrier::Frame, "e", "r"));
  ASSERT_FALSE(frame.has_value());
  expect_ipc(frame.error(), IpcPhase::write(), "KLAR frame length write: " + why);
}

}  // namespace
}  // namespace kelvarn::core::klar
