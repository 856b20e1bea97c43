/*
 * An AnchorTarget holds one of six alternatives: two without data and four that each carry one
 * string. The Record specializations give the JSON key of each data-carrying alternative's field.
 * Enum<AnchorTarget> names every alternative and marks it as a unit or struct variant, in the same
 * order as the std::variant. The codec built from these is compiled once, in anchor.cpp, and other
 * files only refer to it.
 */
#pragma once
// Where a spine's state is anchored: a public chain, an RFC 3161 time-stamping
// authority, a federated peer's spine, a data commons, or another named target.

#include <array>
#include <string>
#include <string_view>
#include <variant>

#include "core/json/nlohmann.hpp"
#include "core/json/record.hpp"
#include "core/json/writer.hpp"

namespace kelvarn::core {

struct AnchorTarget {
  // Bitcoin and Ethereum carry no data, so any two values of the same one compare equal.
  struct Bitcoin {
    friend bool operator==(const Bitcoin&, const Bitcoin&) = default;
  };
  struct Ethereum {
    friend bool operator==(const Ethereum&, const Ethereum&) = default;
  };
  struct Rfc3161Tsa {
    std::string tsa_url;
    friend bool operator==(const Rfc3161Tsa&, const Rfc3161Tsa&) = default;
  };
  struct FederatedSpine {
    std::string peer_id;
    friend bool operator==(const FederatedSpine&, const FederatedSpine&) = default;
  };
  struct DataCommons {
    std::string commons_id;
    friend bool operator==(const DataCommons&, const DataCommons&) = default;
  };
  struct Other {
    std::string name;
    friend bool operator==(const Other&, const Other&) = default;
  };
  std::variant<Bitcoin, Ethereum, Rfc3161Tsa, FederatedSpine, DataCommons, Other> value;
  friend bool operator==(const AnchorTarget&, const AnchorTarget&) = default;
};

}  // namespace kelvarn::core

namespace kelvarn::core::json {

// Only the four alternatives with a field get a Record; the two unit variants need none.
template <>
struct Record<AnchorTarget::Rfc3161Tsa> {
  static constexpr auto fields = std::tuple{field<&AnchorTarget::Rfc3161Tsa::tsa_url>("tsa_url")};
};
template <>
struct Record<AnchorTarget::FederatedSpine> {
  static constexpr auto fields =
      std::tuple{field<&AnchorTarget::FederatedSpine::peer_id>("peer_id")};
};
template <>
struct Record<AnchorTarget::DataCommons> {
  static constexpr auto fields =
      std::tuple{field<&AnchorTarget::DataCommons::commons_id>("commons_id")};
};
template <>
struct Record<AnchorTarget::Other> {
  static constexpr auto fields = std::tuple{field<&AnchorTarget::Other::name>("name")};
};
template <>
struct Enum<AnchorTarget> {
  static constexpr std::string_view name = "AnchorTarget";
  // Listed in the same order as the std::variant's alternatives: the two without fields as unit
  // variants, the four with one string field as struct variants.
  static constexpr std::array variants = {
      unit_variant("Bitcoin"),          unit_variant("Ethereum"),      struct_variant("Rfc3161Tsa"),
      struct_variant("FederatedSpine"), struct_variant("DataCommons"), struct_variant("Other"),
  };
};

// Compiled once, in anchor.cpp.
extern template struct ValueCodec<AnchorTarget>;

}  // namespace kelvarn::core::json
