#include "core/transport/transport_endpoint.hpp"

#include <algorithm>
#include <array>
#include <tuple>

#include <fmt/format.h>

#include "core/json/record.hpp"
#include "core/json/tagged.hpp"

namespace kelvarn::core {

namespace json {

template <>
struct Record<TransportEndpoint::Uds> {
  using V = TransportEndpoint::Uds;
  static constexpr auto fields = std::tuple{field<&V::path>("path")};
};
template <>
struct Record<TransportEndpoint::Tcp> {
  using V = TransportEndpoint::Tcp;
  static constexpr auto fields = std::tuple{field<&V::host>("host"), field<&V::port>("port")};
};
template <>
struct Record<TransportEndpoint::MeshRelay> {
  using V = TransportEndpoint::MeshRelay;
  static constexpr auto fields =
      std::tuple{field<&V::peer_id>("peer_id"), field<&V::capability>("capability")};
};

}  // namespace json

namespace {

constexpr std::string_view kEnumName = "TransportEndpoint";
constexpr std::string_view kTag = "transport";
constexpr std::array<std::string_view, 3> kTags = {"uds", "tcp", "mesh_relay"};
// The variants' own names, as errors about their fields show them.
constexpr std::array<std::string_view, 3> kVariantNames = {"Uds", "Tcp", "MeshRelay"};

// The tag's value: one of the tag names, as a string.
bool read_tag(json::TextSource& s, std::size_t& index) {
  json::JsonKind kind;
  if (!s.peek(kind)) return false;
  if (kind != json::JsonKind::String) return json::fail_invalid_type(s, "variant identifier");
  std::string_view name;
  if (!s.read_str(name)) return false;
  const auto it = std::ranges::find(kTags, name);
  if (it == kTags.end()) return s.fail(json::msg_unknown_variant(name, kTags));
  index = static_cast<std::size_t>(it - kTags.begin());
  return true;
}

// The tag phase: consumes the whole value, finds the tag and sets every other
// member (or element) aside.
bool read_tag_phase(json::TextSource& s, std::size_t& index, json::Content& rest) {
  json::JsonKind kind;
  if (!s.peek(kind)) return false;
  if (kind == json::JsonKind::Object) {
    if (!s.begin_object()) return false;
    rest.kind = json::JsonKind::Object;
    bool tagged = false;
    std::string_view key;
    while (true) {
      const json::Next next = s.next_key(key);
      if (next == json::Next::End) break;
      if (next == json::Next::Fail) return false;
      if (key == kTag) {
        if (tagged) return s.fail(json::msg_duplicate_field(kTag));
        if (!read_tag(s, index)) return false;
        tagged = true;
        continue;
      }
      rest.keys.emplace_back(key);
      rest.items.emplace_back();
      if (!json::read_content(s, rest.items.back())) return false;
    }
    if (!tagged) return s.fail(json::msg_missing_field(kTag));
    return true;
  }
  if (kind == json::JsonKind::Array) {
    if (!s.begin_array()) return false;
    rest.kind = json::JsonKind::Array;
    const json::Next first = s.next_element();
    if (first == json::Next::Fail) return false;
    if (first == json::Next::End) return s.fail(json::msg_missing_field(kTag));
    if (!read_tag(s, index)) return false;
    while (true) {
      const json::Next next = s.next_element();
      if (next == json::Next::End) return true;
      if (next == json::Next::Fail) return false;
      rest.items.emplace_back();
      if (!json::read_content(s, rest.items.back())) return false;
    }
  }
  return json::fail_invalid_type(s, fmt::format("internally tagged enum {}", kEnumName));
}

// The variant phase: reads the set-aside members as the fields of the
// variant Alt into `out`. Errors carry no position.
template <class Alt>
bool read_variant(json::Content rest, std::size_t index, TransportEndpoint& out,
                  json::ReadError& error) {
  Alt& alt = out.value.emplace<Alt>();
  if (rest.kind == json::JsonKind::Object) {
    json::ContentSource content(rest);
    if (json::read_fields_object<Alt>(content, alt)) return true;
    error = content.take_error();
    return false;
  }
  // Array form: the fields first, so that a bad field is reported before
  // surplus elements.
  constexpr std::size_t fields = json::field_count<Alt>;
  const std::size_t elements = rest.items.size();
  if (elements > fields) rest.items.resize(fields);
  json::ContentSource content(rest);
  const json::Shape shape{kVariantNames[index], kEnumName};
  if (!json::read_fields_array<Alt>(content, alt, shape)) {
    error = content.take_error();
    return false;
  }
  if (elements > fields) {
    error.message = json::msg_invalid_length(
        elements, fields == 1 ? std::string("1 element in sequence")
                              : fmt::format("{} elements in sequence", fields));
    return false;
  }
  return true;
}

}  // namespace

std::string TransportEndpoint::to_string() const {
  struct Display {
    std::string operator()(const Uds& v) const { return fmt::format("unix://{}", v.path); }
    std::string operator()(const Tcp& v) const {
      if (v.host.find(':') != std::string::npos) {
        return fmt::format("tcp://[{}]:{}", v.host, v.port);
      }
      return fmt::format("tcp://{}:{}", v.host, v.port);
    }
    std::string operator()(const MeshRelay& v) const {
      return fmt::format("mesh://{}/{}", v.peer_id, v.capability);
    }
  };
  return std::visit(Display{}, value);
}

std::expected<TransportEndpoint, json::ReadError> read_transport_endpoint(std::string_view text) {
  json::TextSource source(text);
  std::size_t index = 0;
  json::Content rest;
  if (!read_tag_phase(source, index, rest)) return std::unexpected(source.take_error());

  TransportEndpoint endpoint;
  json::ReadError error;
  bool ok = false;
  switch (index) {
    case 0:
      ok = read_variant<TransportEndpoint::Uds>(std::move(rest), index, endpoint, error);
      break;
    case 1:
      ok = read_variant<TransportEndpoint::Tcp>(std::move(rest), index, endpoint, error);
      break;
    default:
      ok = read_variant<TransportEndpoint::MeshRelay>(std::move(rest), index, endpoint, error);
      break;
  }
  if (!ok) return std::unexpected(std::move(error));
  if (!source.finish()) return std::unexpected(source.take_error());
  return endpoint;
}

}  // namespace kelvarn::core
