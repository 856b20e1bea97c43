/*
 * Reads a TransportEndpoint from JSON text in two phases, and formats one for display.
 * read_tag_phase reads the whole value and finds the "transport" tag among kTags, giving the tag's
 * index and setting the other members or array elements aside as Content. read_variant then
 * decodes that content as the chosen variant's fields, using the Record specializations below.
 * Errors from the text source carry a line and column; errors from the variant phase carry none.
 * The check that only whitespace follows the value runs last.
 */
#include "core/transport/transport_endpoint.hpp"

#include <array>
#include <tuple>

#include <fmt/format.h>

#include "core/json/record_impl.hpp"

namespace kelvarn::core {

namespace json {

// Field order here is also the element order that the array form expects after the tag.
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
// A tag's position here is the index that the switch in read_transport_endpoint maps to a variant,
// in the same order as the variant's alternatives.
constexpr std::array<std::string_view, 3> kTags = {"uds", "tcp", "mesh_relay"};
// The variants' own names, as errors about their fields show them.
constexpr std::array<std::string_view, 3> kVariantNames = {"Uds", "Tcp", "MeshRelay"};

// The variant phase: reads the set-aside members as the fields of the
// variant Alt into `out`. Errors carry no position.
template <class Alt>
bool read_variant(json::Content rest, std::size_t index, TransportEndpoint& out,
                  json::ReadError& error) {
  // The alternative is emplaced before any field is read, so the fields are read straight into
  // `out`; on failure the caller returns only the error.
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
  // Surplus elements are cut off so that the fields are read first. For ["uds","a","b"], the 2
  // elements are trimmed to 1 and "a" reads as the path, and the length error follows; in
  // ["uds",5,6] the bad type of 5 is reported instead.
  if (elements > fields) rest.items.resize(fields);
  json::ContentSource content(rest);
  // Names the variant in too-few-elements errors, e.g. "expected struct variant
  // TransportEndpoint::Uds with 1 element".
  const json::Shape shape{kVariantNames[index], kEnumName};
  if (!json::read_fields_array<Alt>(content, alt, shape)) {
    error = content.take_error();
    return false;
  }
  if (elements > fields) {
    // Singular for one field: Uds gives "expected 1 element in sequence", Tcp "expected 2 elements
    // in sequence".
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
  if (!json::read_tag_phase(source, kTag, kEnumName, kTags, index, rest)) {
    return std::unexpected(source.take_error());
  }

  TransportEndpoint endpoint;
  json::ReadError error;
  bool ok = false;
  // Index 0 is "uds" and 1 is "tcp"; the default takes index 2, "mesh_relay", the last of the
  // three tags.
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
  // Because this runs after the variant phase, text with both a bad field and trailing characters
  // reports the field error.
  if (!source.finish()) return std::unexpected(source.take_error());
  return endpoint;
}

}  // namespace kelvarn::core
