// Batches whose answer grows with their items: one at the limit runs and its
// answer fits in one frame; one item more is refused with InvalidRequest
// before anything runs, and the ledger is unchanged.

#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include <fmt/format.h>

#include "api/binrpc/envelope.hpp"
#include "api/binrpc/frame.hpp"
#include "api/binrpc/rpc_call.hpp"
#include "core/json/source.hpp"
#include "testing/support/run.hpp"

namespace kelvarn::api::binrpc {
namespace {

using kelvarn::testing::run_sync;

// A request record of `n` items: `head` opens it, each item is `item` (with
// {k} replaced by the item's number), `tail` closes it.
std::string record(std::string_view head, std::string_view item, std::size_t n,
                   std::string_view tail) {
  std::string out(head);
  for (std::size_t k = 0; k < n; ++k) {
    if (k > 0) out += ',';
    std::string one(item);
    if (const auto at = one.find("{k}"); at != std::string::npos) {
      one.replace(at, 3, std::to_string(k));
    }
    out += one;
  }
  out += tail;
  return out;
}

struct Served {
  RpcCall call;
  std::string frame;
  bool framed = false;
};

Served serve(const KelvarnApiService& svc, std::string_view name, const std::string& request) {
  const std::string message = fmt::format(R"({{"{}":{{"request":{}}}}})", name, request);
  Served s;
  core::json::TextSource source(message);
  EXPECT_TRUE(read_rpc_request(source, svc, s.call)) << source.error().message;
  if (!s.call.op) return s;
  run_sync(serve_kelvarn_rpc(s.call, AuthMode::Permissive));
  s.framed = append_response_frame(s.frame, 1, s.call);
  return s;
}

struct Batch {
  std::string_view name;
  // Builds the request of `n` items against `svc`.
  std::string (*request)(KelvarnApiService& svc, std::size_t n);
};

std::string spine_of(KelvarnApiService& svc, std::string_view owner) {
  return svc.ledger().create_spine(core::Did(std::string(owner)), std::string("s"))->to_string();
}

const Batch kBatches[] = {
    {"AppendEntryBatch",
     [](KelvarnApiService& svc, std::size_t n) {
       return record(fmt::format(R"({{"spine_id":"{}","entries":[)", spine_of(svc, "did:key:e")),
                     R"({"MetadataUpdate":{"field":"k","value":"v"}})", n, "]}");
     }},
    {"MintCertificateBatch",
     [](KelvarnApiService& svc, std::size_t n) {
       return record(
           fmt::format(R"({{"spine_id":"{}","items":[)", spine_of(svc, "did:key:m")),
           R"({"cert_type":{"Custom":{"type_uri":"u","schema_version":1}},"owner":"did:key:o","metadata":null})",
           n, "]}");
     }},
    {"PublishAnchorBatch",
     [](KelvarnApiService& svc, std::size_t n) {
       std::string ids;
       for (std::size_t k = 0; k < n; ++k) {
         if (k > 0) ids += ',';
         ids += '"' + spine_of(svc, fmt::format("did:key:a{}", k)) + '"';
       }
       return fmt::format(
           R"({{"spine_ids":[{}],"anchor_target":"Bitcoin","tx_ref":"t","block_height":1,"anchor_timestamp":2}})",
           ids);
     }},
};

TEST(BatchLimit, ABatchAtTheLimitIsAnsweredWholeAndOneMoreIsRefusedUnrun) {
  for (const Batch& b : kBatches) {
    SCOPED_TRACE(std::string(b.name));
    KelvarnApiService svc;
    // The limit, from the largest answer one item of this batch can have.
    const Served one = serve(svc, b.name, b.request(svc, 1));
    ASSERT_TRUE(one.call.op);
    const std::size_t limit = batch_item_limit(one.call.op->largest_answer_item());
    ASSERT_GT(limit, 1000u);

    const std::string past_request = b.request(svc, limit + 1);
    const auto unchanged = svc.ledger().entry_count();
    const Served past = serve(svc, b.name, past_request);
    ASSERT_TRUE(past.call.refused);
    EXPECT_EQ(past.call.refused->kind(), ApiError::Kind::InvalidRequest);
    EXPECT_EQ(past.call.refused->text(),
              fmt::format("batch of {} items exceeds the limit of {} for one answer", limit + 1,
                          limit));
    EXPECT_TRUE(past.framed);
    EXPECT_EQ(svc.ledger().entry_count(), unchanged);

    const std::string at_request = b.request(svc, limit);
    const auto before = svc.ledger().entry_count();
    const Served at = serve(svc, b.name, at_request);
    EXPECT_FALSE(at.call.refused);
    ASSERT_EQ(at.call.op->error(), nullptr) << at.call.op->error()->to_string();
    EXPECT_TRUE(at.framed);
    EXPECT_LE(at.frame.size(), kFrameHeaderSize + kMaxFramePayload);
    EXPECT_EQ(svc.ledger().entry_count(), before + limit);
  }
}

}  // namespace
}  // namespace kelvarn::api::binrpc
