/*
 * Checks that read_transport_endpoint accepts the object form with its members in any order and
 * the array form, and that to_string displays each result. The error table checks each failure's
 * exact message: tag and text errors end with a position, and field errors, checked after the
 * whole value, have none.
 */
#include "core/transport/transport_endpoint.hpp"

#include <gtest/gtest.h>

namespace kelvarn::core {
namespace {

using Uds = TransportEndpoint::Uds;
using Tcp = TransportEndpoint::Tcp;
using MeshRelay = TransportEndpoint::MeshRelay;

TEST(TransportEndpointTest, ReadsObjectAndArrayForms) {
  // Each case gives the input text, the endpoint expected, and its to_string display.
  const struct {
    std::string_view text;
    TransportEndpoint expected;
    std::string_view display;
  } cases[] = {
      {R"({"transport":"uds","path":"/run/x.sock"})", {Uds{"/run/x.sock"}}, "unix:///run/x.sock"},
      {R"({"path":"/run/x.sock","transport":"uds"})", {Uds{"/run/x.sock"}}, "unix:///run/x.sock"},
      {R"( ["uds","/run/x.sock"] )", {Uds{"/run/x.sock"}}, "unix:///run/x.sock"},
      {"\t{\"transport\":\"uds\",\"path\":\"@x\"}\r\n", {Uds{"@x"}}, "unix://@x"},
      {R"({"transport":"uds","path":"\u0000ledger"})",
       {Uds{std::string("\0ledger", 7)}},
       std::string_view("unix://\0ledger", 14)},
      {R"({"transport":"tcp","host":"::1","port":8080})", {Tcp{"::1", 8080}}, "tcp://[::1]:8080"},
      {R"({"transport":"tcp","host":"127.0.0.1","port":0,"timeout":5})",
       {Tcp{"127.0.0.1", 0}},
       "tcp://127.0.0.1:0"},
      {R"(["tcp","example.org",65535])", {Tcp{"example.org", 65535}}, "tcp://example.org:65535"},
      {R"({"capability":"sign","transport":"mesh_relay","peer_id":"p1"})",
       {MeshRelay{"p1", "sign"}},
       "mesh://p1/sign"},
  };
  // ASSERT stops at the first case that fails to read, as dereferencing the result after that
  // would be invalid.
  for (const auto& c : cases) {
    const auto endpoint = read_transport_endpoint(c.text);
    ASSERT_TRUE(endpoint.has_value()) << c.text << ": " << endpoint.error().message;
    EXPECT_EQ(*endpoint, c.expected) << c.text;
    EXPECT_EQ(endpoint->to_string(), c.display) << c.text;
  }
}

// Errors about the text and the tag carry a position; errors about the
// variant's fields, checked after the whole value, carry none.
TEST(TransportEndpointTest, ReportsErrors) {
  // Each case gives the input text and the exact error message expected.
  const struct {
    std::string_view text;
    std::string_view message;
  } cases[] = {
      {R"("uds")",
       R"(invalid type: string "uds", expected internally tagged enum TransportEndpoint at line 1 column 5)"},
      {"5",
       "invalid type: integer `5`, expected internally tagged enum TransportEndpoint at line 1 "
       "column 1"},
      {"{}", "missing field `transport` at line 1 column 2"},
      {"[]", "missing field `transport` at line 1 column 2"},
      {R"({"transport":"uds","transport":"uds"})",
       "duplicate field `transport` at line 1 column 31"},
      {R"({"transport":"TCP"})",
       "unknown variant `TCP`, expected one of `uds`, `tcp`, `mesh_relay` at line 1 column 18"},
      {R"({"transport":5})",
       "invalid type: integer `5`, expected variant identifier at line 1 column 14"},
      {R"({"transport":"tcp","host":"h"})", "missing field `port`"},
      {R"({"transport":"tcp","port":1})", "missing field `host`"},
      {R"({"transport":"tcp","host":"h","port":70000})",
       "invalid value: integer `70000`, expected u16"},
      {R"({"transport":"tcp","host":"h","port":-1})", "invalid value: integer `-1`, expected u16"},
      {R"({"transport":"tcp","host":"h","port":8080.0})",
       "invalid type: floating point `8080.0`, expected u16"},
      {R"({"transport":"tcp","host":"h","port":"80"})",
       R"(invalid type: string "80", expected u16)"},
      {R"({"transport":"uds","path":5})", "invalid type: integer `5`, expected a string"},
      {R"({"transport":"uds","path":"a","path":"b"})", "duplicate field `path`"},
      {R"(["uds"])",
       "invalid length 0, expected struct variant TransportEndpoint::Uds with 1 element"},
      {R"(["tcp","h"])",
       "invalid length 1, expected struct variant TransportEndpoint::Tcp with 2 elements"},
      {R"(["mesh_relay"])",
       "invalid length 0, expected struct variant TransportEndpoint::MeshRelay with 2 elements"},
      {R"(["uds","a","b"])", "invalid length 2, expected 1 element in sequence"},
      {R"(["tcp","h",1,2])", "invalid length 3, expected 2 elements in sequence"},
      {R"(["uds",5,6])", "invalid type: integer `5`, expected a string"},
      {R"({"transport":"uds","path":"a"} x)", "trailing characters at line 1 column 32"},
      {"", "EOF while parsing a value at line 1 column 0"},
  };
  for (const auto& c : cases) {
    const auto endpoint = read_transport_endpoint(c.text);
    ASSERT_FALSE(endpoint.has_value()) << c.text;
    EXPECT_EQ(endpoint.error().message, c.message) << c.text;
  }
}

}  // namespace
}  // namespace kelvarn::core
