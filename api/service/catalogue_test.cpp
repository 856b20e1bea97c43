// The operation table against the lists that the service publishes: every
// method it names is served by a row, and every fact a row declares agrees
// with what is published about it.

#include <algorithm>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "api/service/access.hpp"
#include "api/service/capability_document.hpp"
#include "api/service/operation.hpp"
#include "core/descriptors/method_registry.hpp"
#include "core/descriptors/tool_schemas.hpp"

namespace kelvarn::api {
namespace {

std::vector<const OperationRow*> all_rows() {
  std::vector<const OperationRow*> rows;
  for (std::span<const OperationRow> family : operation_families()) {
    for (const OperationRow& row : family) rows.push_back(&row);
  }
  return rows;
}

bool under_public_prefix(std::string_view method) {
  return std::ranges::any_of(kPublicPrefixes,
                             [&](std::string_view prefix) { return method.starts_with(prefix); });
}

TEST(OperationTable, MatchesThePublishedLists) {
  const std::vector<const OperationRow*> rows = all_rows();

  // Every registry name is served; every row is in the registry unless it
  // says it is not.
  for (std::string_view name : core::kMethodRegistry) {
    EXPECT_NE(find_operation(name), nullptr) << name << " is not served";
  }
  std::set<std::string_view> methods;
  std::set<std::string_view> rpc_names;
  std::set<std::string_view> public_names;
  for (const OperationRow* row : rows) {
    SCOPED_TRACE(row->method);
    EXPECT_TRUE(methods.insert(row->method).second) << "named twice";
    EXPECT_EQ(std::ranges::count(core::kMethodRegistry, row->method), row->in_registry ? 1 : 0);

    // An operation binds JSON-RPC params, and the binary RPC's record when
    // it has a binary name; a method the front end answers binds nothing.
    const bool operation = row->front_end == FrontEndMethod::None;
    EXPECT_EQ(row->bind_json != nullptr, operation);
    EXPECT_EQ(row->bind_source != nullptr, !row->rpc_name.empty());
    if (!row->rpc_name.empty()) {
      EXPECT_TRUE(rpc_names.insert(row->rpc_name).second) << row->rpc_name << " named twice";
    }

    // The gate and "auth.mode" agree: a prefix's names are public, and the
    // other public rows are the published exact names.
    if (under_public_prefix(row->method)) {
      EXPECT_EQ(row->access, Access::Public);
    } else if (row->access == Access::Public) {
      public_names.insert(row->method);
    }
  }
  EXPECT_EQ(public_names, std::set<std::string_view>(kPublicMethods.begin(), kPublicMethods.end()));
  EXPECT_EQ(kPublicMethods.size(), public_names.size());  // none published twice

  // Every tool of the catalogue reaches the one row that points at it.
  for (const core::tools::Tool& tool : core::tools::kCatalogue) {
    SCOPED_TRACE(tool.name);
    EXPECT_EQ(std::ranges::count(rows, &tool, &OperationRow::tool), 1);
    const OperationRow* row = find_tool_operation(tool.name);
    ASSERT_NE(row, nullptr);
    EXPECT_EQ(row->tool, &tool);
  }

  // Every method the capability document names is served: the dependencies
  // the rows declare, the domains' methods and the advertised capabilities
  // that are method names.
  for (const OperationRow* row : rows) {
    if (!row->depends_on.empty()) {
      EXPECT_NE(find_operation(row->depends_on), nullptr) << row->method;
    }
  }
  const nlohmann::json& doc = capabilities_document();
  for (const nlohmann::json& domain : doc.at("provided_capabilities")) {
    for (const nlohmann::json& method : domain.at("methods")) {
      const std::string name =
          domain.at("type").get<std::string>() + "." + method.get<std::string>();
      EXPECT_NE(find_operation(name), nullptr) << name;
    }
  }
  for (const nlohmann::json& capability : doc.at("capabilities")) {
    const std::string name = capability.get<std::string>();
    if (name.find('.') != std::string::npos) {
      EXPECT_NE(find_operation(name), nullptr) << name;
    }
  }
}

// The binary RPC lists its operations in errors in this order, which the
// table's order gives.
TEST(OperationTable, BinaryNamesInDeclarationOrder) {
  const std::vector<std::string_view> declared = {
      "CreateSpine",
      "GetSpine",
      "ListSpines",
      "SpineStatus",
      "SealSpine",
      "AppendEntry",
      "AppendEntryBatch",
      "GetEntry",
      "GetTip",
      "ListEntries",
      "MintCertificate",
      "TransferCertificate",
      "LoanCertificate",
      "ReturnCertificate",
      "MintCertificateBatch",
      "GetCertificate",
      "VerifyCertificate",
      "CertificateLifecycle",
      "CertificateHistory",
      "AnchorSlice",
      "CheckoutSlice",
      "GenerateInclusionProof",
      "VerifyInclusionProof",
      "PublishAnchor",
      "PublishAnchorBatch",
      "VerifyAnchor",
      "HealthCheck",
      "DehydrateSession",
      "CommitSession",
      "CommitBraid",
      "BondLedgerStore",
      "BondLedgerRetrieve",
      "BondLedgerList",
      "TrustAnchor",
      "TrustQuery",
      "TrustEventCount",
      "NegotiateKlar",
  };
  EXPECT_EQ(
      std::vector<std::string_view>(rpc_operation_names().begin(), rpc_operation_names().end()),
      declared);
}

// What a method answers is learned from its answers: one past a
// connection's free bytes makes it large at once; smaller ones bring it down
// an eighth of the way each, and answers within the free bytes count as none.
TEST(OperationTable, AMethodAnswersLargeUntilSmallAnswersBringItDown) {
  const OperationRow* row = find_operation("proof.verify_inclusion");
  ASSERT_NE(row, nullptr);
  for (int i = 0; i < 64 && !answers_small(*row); ++i) note_answer_size(*row, 0);
  ASSERT_TRUE(answers_small(*row));
  note_answer_size(*row, 64 * 1024);
  EXPECT_TRUE(answers_small(*row));
  note_answer_size(*row, std::size_t{1} << 20);
  EXPECT_FALSE(answers_small(*row));
  // 1 MiB comes down to 64 KiB after some twenty small answers.
  for (int i = 0; i < 15; ++i) note_answer_size(*row, 100);
  EXPECT_FALSE(answers_small(*row));
  for (int i = 0; i < 15; ++i) note_answer_size(*row, 100);
  EXPECT_TRUE(answers_small(*row));
  // Other methods are untouched.
  EXPECT_TRUE(answers_small(*find_operation("health")));
}

}  // namespace
}  // namespace kelvarn::api
