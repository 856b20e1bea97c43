// The text rules the JSON-RPC exchanges share: UTF-8 check, white-space
// trimming, the HTTP request-line test, Content-Length values and protocol
// names.

#include "core/net/stream_io.hpp"

#include <gtest/gtest.h>

#include "api/jsonrpc/http_exchange.hpp"
#include "api/jsonrpc/line_exchange.hpp"
#include "api/net/protocol_negotiation.hpp"

namespace kelvarn::api {
namespace {

TEST(StreamText, Utf8Validity) {
  // Several invalid cases have well-formed lead and continuation byte shapes (the two-byte and
  // three-byte overlongs, the surrogate, the value above the maximum), so only a check of the
  // decoded value rejects them.
  const std::vector<std::pair<std::string, bool>> cases = {
      {"", true},
      {"plain {\"a\":1}", true},
      {"\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80", true},  // é € 😀
      {"\xC0\xAF", false},                             // overlong '/'
      {"\xE0\x80\xAF", false},                         // overlong, 3 bytes
      {"\xED\xA0\x80", false},                         // surrogate U+D800
      {"\xF4\x90\x80\x80", false},                     // above U+10FFFF
      {"\xE2\x82", false},                             // cut short
      {"\x80", false},                                 // stray continuation
      {"\xFF", false},
  };
  for (const auto& [bytes, valid] : cases) EXPECT_EQ(is_valid_utf8(bytes), valid) << bytes;
}

TEST(StreamText, TrimsUnicodeWhiteSpace) {
  // Only the two ends are trimmed, using Unicode white space beyond ASCII. An all-blank input
  // trims to the empty string.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {" \t{\"a\": 1}\r\n", "{\"a\": 1}"},
      {"\xC2\x85{}\xC2\xA0", "{}"},          // U+0085, U+00A0
      {"\xE2\x80\xA8{}\xE3\x80\x80", "{}"},  // U+2028, U+3000
      {"\xE2\x80\x8B{}", "\xE2\x80\x8B{}"},  // U+200B is no white space
      {"{ a  b }", "{ a  b }"},              // inner blanks stay
      {" \r\n\t ", ""},
      {"\xC3\xA9", "\xC3\xA9"},
  };
  for (const auto& [text, trimmed] : cases) EXPECT_EQ(trim_white_space(text), trimmed) << text;
}

TEST(StreamText, HttpRequestLineTest) {
  // No full request line is needed: a bare method passes, and so do a line starting with the
  // version and even POSTX. The check therefore matches on a leading prefix.
  for (std::string_view line : {"POST / HTTP/1.1\r\n", "GET", "GET /x", "HTTP/1.1", "POSTX"}) {
    EXPECT_TRUE(is_http_request_line(line)) << line;
  }
  for (std::string_view line :
       {"", "GE", "get / HTTP/1.1", " POST / HTTP/1.1", "{\"a\":1}", "PUT /"}) {
    EXPECT_FALSE(is_http_request_line(line)) << line;
  }
}

TEST(StreamText, ContentLengthValues) {
  EXPECT_EQ(parse_content_length("40"), 40u);
  // A single leading plus sign is accepted, while a doubled one is refused below.
  EXPECT_EQ(parse_content_length("+12"), 12u);
  // The largest 64-bit value parses. The refused list shows one more overflowing, so the limit
  // falls exactly at this boundary.
  EXPECT_EQ(parse_content_length("18446744073709551615"), 18446744073709551615u);
  const std::vector<std::pair<std::string, std::string>> refused = {
      {"", "cannot parse integer from empty string"},
      {"+", "invalid digit found in string"},
      {"abc", "invalid digit found in string"},
      {"-1", "invalid digit found in string"},
      {"++1", "invalid digit found in string"},
      {"1 2", "invalid digit found in string"},
      {"18446744073709551616", "number too large to fit in target type"},
  };
  // The reason texts are compared verbatim, so rewording an error in parse_content_length fails
  // these checks.
  for (const auto& [value, reason] : refused) {
    auto n = parse_content_length(value);
    // ASSERT stops the case before error() is read from a value that succeeded.
    ASSERT_FALSE(n) << value;
    EXPECT_EQ(n.error(), reason) << value;
  }
}

TEST(StreamText, OfferedProtocols) {
  // Surrounding blanks and letter case are ignored.
  EXPECT_EQ(parse_protocol_name(" BinRPC "), NegotiatedProtocol::BinRpc);
  EXPECT_EQ(parse_protocol_name("JSONRPC"), NegotiatedProtocol::JsonRpc);
  EXPECT_EQ(parse_protocol_name(""), std::nullopt);
  // A hyphenated spelling is not accepted as a name.
  EXPECT_EQ(parse_protocol_name("json-rpc"), std::nullopt);

  // Empty entries and unknown names (grpc, x) are skipped, leaving BinRpc and then JsonRpc in
  // offer order.
  std::string_view offer = " grpc,, binrpc ,x, jsonrpc";
  std::vector<NegotiatedProtocol> seen;
  while (auto p = next_offered_protocol(offer)) seen.push_back(*p);
  EXPECT_EQ(seen, (std::vector{NegotiatedProtocol::BinRpc, NegotiatedProtocol::JsonRpc}));
  // The names come back lowercase and in the order of the flags given.
  EXPECT_EQ(protocol_names_from_flags(seen), (std::vector<std::string_view>{"binrpc", "jsonrpc"}));
}

}  // namespace
}  // namespace kelvarn::api
