// Short names of anchor targets.

#include "core/types/anchor_name.hpp"

#include <gtest/gtest.h>

namespace kelvarn::core {
namespace {

TEST(AnchorTargetName, EachVariant) {
  using T = AnchorTarget;
  const std::vector<std::pair<AnchorTarget, std::string>> cases = {
      {T{T::Bitcoin{}}, "bitcoin"},
      {T{T::Ethereum{}}, "ethereum"},
      {T{T::Rfc3161Tsa{"https://tsa.example/tsr"}}, "rfc3161"},
      {T{T::Rfc3161Tsa{""}}, "rfc3161"},
      {T{T::FederatedSpine{"peer-7"}}, "federated:peer-7"},
      {T{T::FederatedSpine{""}}, "federated:"},
      {T{T::DataCommons{"c1"}}, "commons:c1"},
      // Placeholder-like text in an id is kept as it is.
      {T{T::DataCommons{"{}"}}, "commons:{}"},
      {T{T::Other{"Some Chain"}}, "Some Chain"},
      {T{T::Other{""}}, ""},
  };
  for (const auto& [target, name] : cases) EXPECT_EQ(anchor_target_name(target), name);
}

}  // namespace
}  // namespace kelvarn::core
