// The service's own spines and identities: every write that names a system
// ledger's spine, or a reserved DID as a new owner, is refused on both front
// ends' readings of its request and appends nothing; the ledgers' own writes
// go on.

#include "api/service/reserved.hpp"

#include <gtest/gtest.h>

#include <string>
#include <optional>
#include <string_view>
#include <utility>

#include "api/service/operation.hpp"
#include "core/json/nlohmann.hpp"
#include "core/json/source.hpp"
#include "testing/support/operations.hpp"

namespace kelvarn::api {
namespace {

using nlohmann::json;

struct Write {
  std::string_view method;
  // The params as JSON text; $S stands for the system spine, $O for an
  // ordinary spine.
  std::string_view params;
  std::string_view refusal;  // the error's text; $S as above
};

constexpr std::string_view kSpineRefusal = "spine $S is reserved for the service";

constexpr Write kWrites[] = {
    {"entry.append",
     R"({"spine_id":"$S","entry_type":{"MetadataUpdate":{"field":"k","value":"v"}}})",
     kSpineRefusal},
    {"entry.append_batch",
     R"({"spine_id":"$S","entries":[{"MetadataUpdate":{"field":"k","value":"v"}}]})",
     kSpineRefusal},
    {"certificate.mint",
     R"({"spine_id":"$S","cert_type":{"Custom":{"type_uri":"urn:x","schema_version":2}},
         "owner":"did:key:a","metadata":null})",
     kSpineRefusal},
    {"certificate.mint_batch",
     R"({"spine_id":"$S","items":[{"cert_type":{"Custom":{"type_uri":"urn:x","schema_version":2}},
         "owner":"did:key:a","metadata":null}]})",
     kSpineRefusal},
    {"anchor.publish",
     R"({"spine_id":"$S","anchor_target":"Bitcoin","tx_ref":"t","block_height":1,
         "anchor_timestamp":2})",
     kSpineRefusal},
    {"anchor.publish_batch",
     R"({"spine_ids":["$O","$S"],"anchor_target":"Bitcoin","tx_ref":"t","block_height":1,
         "anchor_timestamp":2})",
     kSpineRefusal},
    {"slice.anchor",
     R"({"waypoint_spine_id":"$S","slice_id":"0190d6a4-7f3c-7c3e-9a5e-3f1c2b7d8e92",
         "origin_spine_id":"$O","committer":"did:key:a"})",
     kSpineRefusal},
    {"slice.checkout",
     R"({"waypoint_spine_id":"$S","slice_id":"0190d6a4-7f3c-7c3e-9a5e-3f1c2b7d8e92",
         "requester":"did:key:a"})",
     kSpineRefusal},
    {"session.commit",
     R"({"spine_id":"$S","session_id":"0190d6a4-7f3c-7c3e-9a5e-3f1c2b7d8e93",
         "session_hash":"0707070707070707070707070707070707070707070707070707070707070707",
         "vertex_count":3,"committer":"did:key:a"})",
     kSpineRefusal},
    {"braid.commit",
     R"({"spine_id":"$S","braid_id":"0190d6a4-7f3c-7c3e-9a5e-3f1c2b7d8e94",
         "braid_hash":"0707070707070707070707070707070707070707070707070707070707070707",
         "subjects":["did:key:a"],"committer":"did:key:a"})",
     kSpineRefusal},
    {"spine.create", R"({"owner":"did:vantid:kelvarn:bond-ledger","name":"mine"})",
     "owner did:vantid:kelvarn:bond-ledger is reserved for the service"},
    {"permanence.commit_session",
     R"({"session_id":"0190d6a4-7f3c-7c3e-9a5e-3f1c2b7d8e93",
         "merkle_root":"0707070707070707070707070707070707070707070707070707070707070707",
         "summary":{"session_type":"s","vertex_count":1,"leaf_count":1,"started_at":1,
                    "ended_at":2,"outcome":"Success"},
         "committer_did":"did:vantid:kelvarn:someone"})",
     "owner did:vantid:kelvarn:someone is reserved for the service"},
};

std::string filled(std::string_view text, const std::string& system, const std::string& other) {
  std::string out(text);
  for (auto [mark, value] : {std::pair{"$S", &system}, std::pair{"$O", &other}}) {
    for (auto at = out.find(mark); at != std::string::npos; at = out.find(mark, at)) {
      out.replace(at, 2, *value);
    }
  }
  return out;
}

TEST(ReservedSpines, CallersCannotWriteToTheServiceSpinesOrOwnAsTheService) {
  KelvarnApiService svc;
  auto call = [&](std::string_view method, const std::string& params) -> std::optional<ApiError> {
    auto out = testing::call_operation(svc, method, json::parse(params));
    if (out.unread) return ApiError::invalid_request("unread params: " + *out.unread);
    return out.error;
  };
  ASSERT_EQ(call("bonding.ledger.store", R"({"bond_id":"b","data":1})"), std::nullopt);
  ASSERT_EQ(call("trust.anchor", R"({"entry_type":{"TrustIssuerRegistration":{
      "issuer_did":"did:key:i","registering_gate":"did:key:g","trust_scope":"s",
      "capabilities":[],"expires_at":null}}})"),
            std::nullopt);
  const auto bond = svc.ledger().ledger_spine(core::SystemLedger::Bond);
  const auto trust = svc.ledger().ledger_spine(core::SystemLedger::Trust);
  ASSERT_TRUE(bond && trust);
  // An ordinary spine with an entry, for the writes that name two spines.
  ASSERT_EQ(call("spine.create", R"({"owner":"did:key:o","name":"o"})"), std::nullopt);
  const auto ids = svc.ledger().store().list_spine_ids();
  std::string other;
  for (const auto& id : ids) {
    if (id != *bond && id != *trust) other = id.to_string();
  }
  ASSERT_FALSE(other.empty());

  for (const auto& system : {*bond, *trust}) {
    const std::string s = system.to_string();
    for (const Write& w : kWrites) {
      SCOPED_TRACE(std::string(w.method) + " on " + s);
      const OperationRow* row = find_operation(w.method);
      ASSERT_NE(row, nullptr);
      const std::string params = filled(w.params, s, other);
      const std::string refusal = filled(w.refusal, s, other);
      const auto spines = svc.ledger().spine_count();
      const auto entries = svc.ledger().entry_count();

      // As JSON-RPC reads the params.
      const auto error = call(w.method, params);
      ASSERT_TRUE(error);
      EXPECT_EQ(error->kind(), ApiError::Kind::PermissionDenied);
      EXPECT_EQ(error->text(), refusal);

      // As the binary RPC reads the request record.
      if (!row->rpc_name.empty()) {
        core::json::TextSource source(params);
        BoundOperationPtr op;
        ASSERT_TRUE(row->bind_source(svc, source, op)) << source.error().message;
        const auto binary = testing::run_bound(row->mode, *op);
        ASSERT_TRUE(binary);
        EXPECT_EQ(binary->kind(), ApiError::Kind::PermissionDenied);
        EXPECT_EQ(binary->text(), refusal);
      }
      EXPECT_EQ(svc.ledger().spine_count(), spines);
      EXPECT_EQ(svc.ledger().entry_count(), entries);
    }
  }

  // The ledgers' own writes still append to their spines.
  testing::expect_appended(svc, 1, [&] {
    EXPECT_EQ(call("bonding.ledger.store", R"({"bond_id":"b2","data":2})"), std::nullopt);
  });
  EXPECT_EQ(svc.ledger().ledger_spine(core::SystemLedger::Bond), bond);
}

}  // namespace
}  // namespace kelvarn::api
