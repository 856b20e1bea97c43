#pragma once
// The certificate operations that both front ends run: minting one or a
// batch, transfer, loan and return, and the four queries. Each runs under the
// service lock, taken by run_operation in the mode of the operation's row,
// and answers a result record or an ApiError. A certificate lives on its home
// spine, the one it was minted on: every later entry about it goes there.

#include <cstdint>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "api/requests/certificate_requests.hpp"
#include "api/service/api_error.hpp"
#include "api/service/kelvarn_api_service.hpp"
#include "api/service/shared_entry.hpp"
#include "core/json/codecs.hpp"
#include "core/service/certificate_history.hpp"
#include "core/types/certificate.hpp"
#include "core/types/entry.hpp"

namespace kelvarn::api {

struct MintCertificateResult {
  core::Uuid certificate_id;
  core::Hash32 mint_hash{};
};

struct MintCertificateBatchResult {
  std::vector<MintCertificateResult> results;  // in item order
  std::uint64_t count = 0;
};

struct TransferCertificateResult {
  bool success = true;
  core::Hash32 transfer_hash{};
};

struct LoanCertificateResult {
  bool success = true;
  core::Hash32 loan_hash{};
};

struct ReturnCertificateResult {
  bool success = true;
  core::Hash32 return_hash{};
};

struct GetCertificateResult {
  bool found = false;
  std::optional<core::Certificate> certificate;  // null when not found
};

struct VerifyCertificateResult {
  bool exists = false;
  bool valid = false;
  std::vector<std::string> checks_passed;  // in check order
};

struct CertificateLifecycleResult {
  std::uint64_t count = 0;
  std::vector<core::EntryPtr> entries;  // the certificate's entries, in spine order
};

// "certificate.mint" (write): one CertificateMint entry on the spine, then the
// certificate, located at that entry.
ApiResult<MintCertificateResult> certificate_mint(const KelvarnApiService& svc,
                                                  MintCertificateRequest req);
// "certificate.mint_batch" (write): every item or none. An empty batch is
// answered at once, whatever the spine.
ApiResult<MintCertificateBatchResult> certificate_mint_batch(const KelvarnApiService& svc,
                                                             MintCertificateBatchRequest req);
// "certificate.transfer" (write): from the owner to anyone; not while loaned.
ApiResult<TransferCertificateResult> certificate_transfer(const KelvarnApiService& svc,
                                                          TransferCertificateRequest req);
// "certificate.loan" (write): by the owner, to anyone; not while loaned.
ApiResult<LoanCertificateResult> certificate_loan(const KelvarnApiService& svc,
                                                  LoanCertificateRequest req);
// "certificate.return" (write): by a borrower of the relending chain, which is
// cut back before that borrower's link.
ApiResult<ReturnCertificateResult> certificate_return(const KelvarnApiService& svc,
                                                      ReturnCertificateRequest req);
// "certificate.get" (read): an unknown id is found = false, not an error.
ApiResult<GetCertificateResult> certificate_get(const KelvarnApiService& svc,
                                                GetCertificateRequest req);
// "certificate.verify" (read): the checks that pass, in order.
ApiResult<VerifyCertificateResult> certificate_verify(const KelvarnApiService& svc,
                                                      VerifyCertificateRequest req);
// "certificate.lifecycle" (read): the certificate's entries on its home spine.
ApiResult<CertificateLifecycleResult> certificate_lifecycle(const KelvarnApiService& svc,
                                                            CertificateLifecycleRequest req);
// "certificate.history" (read): ownership and loan records rebuilt from those
// entries.
ApiResult<core::CertificateHistory> certificate_history(const KelvarnApiService& svc,
                                                        CertificateHistoryRequest req);

}  // namespace kelvarn::api

namespace kelvarn::core::json {

// Fields in the order the binary RPC writes them; JSON-RPC sorts them.
template <>
struct Record<api::MintCertificateResult> {
  using R = api::MintCertificateResult;
  static constexpr std::string_view name = "MintCertificateResult";
  static constexpr auto fields =
      std::tuple{field<&R::certificate_id>("certificate_id"), field<&R::mint_hash>("mint_hash")};
};
template <>
struct Record<api::MintCertificateBatchResult> {
  using R = api::MintCertificateBatchResult;
  static constexpr std::string_view name = "MintCertificateBatchResult";
  static constexpr auto fields =
      std::tuple{field<&R::results>("results"), field<&R::count>("count")};
};
template <>
struct Record<api::TransferCertificateResult> {
  using R = api::TransferCertificateResult;
  static constexpr std::string_view name = "TransferCertificateResult";
  static constexpr auto fields =
      std::tuple{field<&R::success>("success"), field<&R::transfer_hash>("transfer_hash")};
};
template <>
struct Record<api::LoanCertificateResult> {
  using R = api::LoanCertificateResult;
  static constexpr std::string_view name = "LoanCertificateResult";
  static constexpr auto fields =
      std::tuple{field<&R::success>("success"), field<&R::loan_hash>("loan_hash")};
};
template <>
struct Record<api::ReturnCertificateResult> {
  using R = api::ReturnCertificateResult;
  static constexpr std::string_view name = "ReturnCertificateResult";
  static constexpr auto fields =
      std::tuple{field<&R::success>("success"), field<&R::return_hash>("return_hash")};
};
template <>
struct Record<api::GetCertificateResult> {
  using R = api::GetCertificateResult;
  static constexpr std::string_view name = "GetCertificateResult";
  static constexpr auto fields =
      std::tuple{field<&R::found>("found"), field<&R::certificate>("certificate")};
};
template <>
struct Record<api::VerifyCertificateResult> {
  using R = api::VerifyCertificateResult;
  static constexpr std::string_view name = "VerifyCertificateResult";
  static constexpr auto fields = std::tuple{field<&R::exists>("exists"), field<&R::valid>("valid"),
                                            field<&R::checks_passed>("checks_passed")};
};
template <>
struct Record<api::CertificateLifecycleResult> {
  using R = api::CertificateLifecycleResult;
  static constexpr std::string_view name = "CertificateLifecycleResult";
  static constexpr auto fields =
      std::tuple{field<&R::count>("count"), field<&R::entries>("entries", api::shared_entries)};
};

// Compiled once, in certificate_ops.cpp.
extern template struct ValueCodec<api::MintCertificateResult>;
extern template struct ValueCodec<api::MintCertificateBatchResult>;
extern template struct ValueCodec<api::TransferCertificateResult>;
extern template struct ValueCodec<api::LoanCertificateResult>;
extern template struct ValueCodec<api::ReturnCertificateResult>;
extern template struct ValueCodec<api::GetCertificateResult>;
extern template struct ValueCodec<api::VerifyCertificateResult>;
extern template struct ValueCodec<api::CertificateLifecycleResult>;

}  // namespace kelvarn::core::json
