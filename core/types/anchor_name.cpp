/*
 * Maps each AnchorTarget alternative to its short name by visiting the variant with a local
 * overload set. The three chain or authority kinds get fixed names, federated and commons targets
 * get a prefix plus their id, and an Other target returns its own name unchanged.
 */
#include "core/types/anchor_name.hpp"

#include <variant>

namespace kelvarn::core {

namespace {

struct NameOf {
  std::string operator()(const AnchorTarget::Bitcoin&) const { return "bitcoin"; }
  std::string operator()(const AnchorTarget::Ethereum&) const { return "ethereum"; }
  std::string operator()(const AnchorTarget::Rfc3161Tsa&) const { return "rfc3161"; }
  std::string operator()(const AnchorTarget::FederatedSpine& t) const {
    return "federated:" + t.peer_id;
  }
  std::string operator()(const AnchorTarget::DataCommons& t) const {
    return "commons:" + t.commons_id;
  }
  std::string operator()(const AnchorTarget::Other& t) const { return t.name; }
};

}  // namespace

std::string anchor_target_name(const AnchorTarget& target) {
  return std::visit(NameOf{}, target.value);
}

}  // namespace kelvarn::core
