// Appending through the signer that asks the signing provider: the stand-in
// signs with Ed25519, and the signature in the entry's metadata verifies
// over the entry as it was before signing.

#include "api/service/provider_signer.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>

#include "api/service/entry_ops.hpp"
#include "api/service/spine_ops.hpp"
#include "core/canonical/canonical.hpp"
#include "core/crypto/base64.hpp"
#include "testing/peers/peer_testing.hpp"
#include "testing/peers/signing_provider.hpp"
#include "testing/support/run.hpp"

namespace kelvarn::api {
namespace {

using kelvarn::testing::run_sync;
using kelvarn::testing::peers::SigningProvider;
using kelvarn::testing::peers::TempDir;

class ProviderSignerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto config = std::make_shared<core::klar::SigningProviderConfig>();
    config->socket_path = path;
    svc.set_signer(std::make_shared<ProviderSigner>(
        config, kelvarn::testing::peers::fixed_klar_environment(std::nullopt)));
    spine = spine_create(svc, CreateSpineRequest{"s", "did:alice", std::nullopt})->spine_id;
  }
  ApiResult<AppendEntryResult> append() {
    return run_sync(entry_append(
        svc, AppendEntryRequest{spine, core::EntryType::MetadataUpdate{"k", "v"}, {}, {}}));
  }

  TempDir dir;
  std::string path = dir.file("signer.sock");
  KelvarnApiService svc;
  core::Uuid spine;
};

TEST_F(ProviderSignerTest, AppendedEntriesCarryAVerifiableSignature) {
  SigningProvider provider(path);
  const auto appended = append();
  ASSERT_TRUE(appended) << appended.error().to_string();
  const auto stored = svc.ledger().store().get_spine(spine);
  ASSERT_EQ(stored->entries.size(), 2u);
  const core::Entry entry = *stored->entries[1];
  ASSERT_TRUE(entry.metadata.get("spirex_signature") && entry.metadata.get("spirex_signature_alg"));
  EXPECT_EQ(*entry.metadata.get("spirex_signature_alg"), "ed25519");
  const auto signature = core::crypto::base64_decode(*entry.metadata.get("spirex_signature"));
  ASSERT_TRUE(signature);
  core::Entry unsigned_entry = entry;
  unsigned_entry.metadata.clear();
  EXPECT_TRUE(SigningProvider::verify(provider.public_key(),
                                      *core::to_canonical_bytes(unsigned_entry), *signature));
}

TEST_F(ProviderSignerTest, AnUnreachableProviderFailsTheAppend) {
  const auto appended = append();
  ASSERT_FALSE(appended);
  EXPECT_EQ(appended.error().to_string(), "transport error: connect: UDS connection to " + path +
                                              " failed: No such file or directory");
  EXPECT_EQ(svc.ledger().store().get_spine(spine)->height, 1u);
}

}  // namespace
}  // namespace kelvarn::api
