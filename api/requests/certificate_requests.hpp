/*
 * Declares the certificate request structs and, for each one, a Record specialisation that gives
 * the codec a name and an ordered field list. Read errors quote the name as "expected struct …".
 * The field order fixes each value's slot in the by-position array form, the element count that
 * form's length errors report, and the key order in which a read record is written back. Every
 * struct has a defaulted operator== so that a whole record can be compared after a read. The
 * codecs are only declared here and are instantiated in certificate_requests.cpp.
 */
#pragma once
// Request records of the certificate operations, shared by both front ends:
// the binary RPC reads them from JSON text, JSON-RPC from its params value
// (parse_params).

#include <optional>
#include <tuple>
#include <vector>

#include "core/json/codecs.hpp"
#include "core/types/certificate.hpp"
#include "core/types/certificate_type.hpp"
#include "core/values/shared_text.hpp"
#include "core/values/uuid.hpp"

namespace kelvarn::api {

// The four fields are read in Record order, so the array form is [spine_id, cert_type, owner,
// metadata] and must hold all four; three elements fail with a length error.
struct MintCertificateRequest {
  core::Uuid spine_id;
  core::CertificateType cert_type;
  core::Did owner;
  // Optional but not marked defaulted. An object may leave it out, and it then reads and writes
  // back as null, yet the array form still needs its slot. A non-object such as 5 fails as
  // "expected struct CertificateMetadata".
  std::optional<core::CertificateMetadata> metadata;
  friend bool operator==(const MintCertificateRequest&, const MintCertificateRequest&) = default;
};

// One certificate of a batch mint.
struct BatchMintItem {
  core::CertificateType cert_type;
  core::Did owner;
  // Same rule as the single mint. Left out of an object it reads as null, but an array item must
  // hold three elements, so [type, owner] fails and [type, owner, null] reads.
  std::optional<core::CertificateMetadata> metadata;
  friend bool operator==(const BatchMintItem&, const BatchMintItem&) = default;
};

struct MintCertificateBatchRequest {
  core::Uuid spine_id;
  // May be empty, but must be an array: an object or null fails. Each element reads in either the
  // object or the array form. A failing item's error is returned as the request's error, without
  // the item's index.
  std::vector<BatchMintItem> items;
  friend bool operator==(const MintCertificateBatchRequest&,
                         const MintCertificateBatchRequest&) = default;
};

// from and to are each read as any string, and null or a number fails. A wrong value is reported
// before a missing field.
struct TransferCertificateRequest {
  core::Uuid certificate_id;
  core::Did from;  // the current owner
  core::Did to;    // the new owner
  friend bool operator==(const TransferCertificateRequest&,
                         const TransferCertificateRequest&) = default;
};

// All four fields are required in both forms. terms must be a LoanTerms object; null is refused.
struct LoanCertificateRequest {
  core::Uuid certificate_id;
  core::Did lender;
  core::Did borrower;
  core::LoanTerms terms;
  friend bool operator==(const LoanCertificateRequest&, const LoanCertificateRequest&) = default;
};

struct ReturnCertificateRequest {
  core::Uuid certificate_id;
  core::Did returner;  // the borrower who gives it back
  friend bool operator==(const ReturnCertificateRequest&,
                         const ReturnCertificateRequest&) = default;
};

// The four queries name the certificate alone; each has its own record so
// that errors name the method's own record.
struct GetCertificateRequest {
  // Read by core::Uuid's reader, which refuses null and numbers as "expected a formatted UUID
  // string".
  core::Uuid certificate_id;
  friend bool operator==(const GetCertificateRequest&, const GetCertificateRequest&) = default;
};
struct VerifyCertificateRequest {
  core::Uuid certificate_id;
  friend bool operator==(const VerifyCertificateRequest&,
                         const VerifyCertificateRequest&) = default;
};
struct CertificateLifecycleRequest {
  core::Uuid certificate_id;
  friend bool operator==(const CertificateLifecycleRequest&,
                         const CertificateLifecycleRequest&) = default;
};
struct CertificateHistoryRequest {
  core::Uuid certificate_id;
  friend bool operator==(const CertificateHistoryRequest&,
                         const CertificateHistoryRequest&) = default;
};

}  // namespace kelvarn::api

namespace kelvarn::core::json {

// No field here is .defaulted(), so the array form must fill all four slots. Only metadata, being
// optional, may be missing from an object.
template <>
struct Record<api::MintCertificateRequest> {
  using R = api::MintCertificateRequest;
  // Quoted by this record's type and length errors, e.g. "invalid length 3, expected struct
  // MintCertificateRequest with 4 elements"; renaming it changes those messages.
  static constexpr std::string_view name = "MintCertificateRequest";
  static constexpr auto fields = std::tuple{
      field<&R::spine_id>("spine_id"),
      field<&R::cert_type>("cert_type"),
      field<&R::owner>("owner"),
      field<&R::metadata>("metadata"),
  };
};

template <>
struct Record<api::BatchMintItem> {
  using R = api::BatchMintItem;
  static constexpr std::string_view name = "BatchMintItem";
  static constexpr auto fields = std::tuple{
      field<&R::cert_type>("cert_type"),
      field<&R::owner>("owner"),
      field<&R::metadata>("metadata"),
  };
};

template <>
struct Record<api::MintCertificateBatchRequest> {
  using R = api::MintCertificateBatchRequest;
  static constexpr std::string_view name = "MintCertificateBatchRequest";
  static constexpr auto fields = std::tuple{
      field<&R::spine_id>("spine_id"),
      field<&R::items>("items"),
  };
};

template <>
struct Record<api::TransferCertificateRequest> {
  using R = api::TransferCertificateRequest;
  static constexpr std::string_view name = "TransferCertificateRequest";
  static constexpr auto fields = std::tuple{
      field<&R::certificate_id>("certificate_id"),
      field<&R::from>("from"),
      field<&R::to>("to"),
  };
};

template <>
struct Record<api::LoanCertificateRequest> {
  using R = api::LoanCertificateRequest;
  static constexpr std::string_view name = "LoanCertificateRequest";
  static constexpr auto fields = std::tuple{
      field<&R::certificate_id>("certificate_id"),
      field<&R::lender>("lender"),
      field<&R::borrower>("borrower"),
      field<&R::terms>("terms"),
  };
};

template <>
struct Record<api::ReturnCertificateRequest> {
  using R = api::ReturnCertificateRequest;
  static constexpr std::string_view name = "ReturnCertificateRequest";
  static constexpr auto fields = std::tuple{
      field<&R::certificate_id>("certificate_id"),
      field<&R::returner>("returner"),
  };
};

// The array form is exactly [certificate_id]: [] fails with a one-element length error, and a
// second element fails as too many.
template <>
struct Record<api::GetCertificateRequest> {
  static constexpr std::string_view name = "GetCertificateRequest";
  static constexpr auto fields =
      std::tuple{field<&api::GetCertificateRequest::certificate_id>("certificate_id")};
};
template <>
struct Record<api::VerifyCertificateRequest> {
  static constexpr std::string_view name = "VerifyCertificateRequest";
  static constexpr auto fields =
      std::tuple{field<&api::VerifyCertificateRequest::certificate_id>("certificate_id")};
};
template <>
struct Record<api::CertificateLifecycleRequest> {
  static constexpr std::string_view name = "CertificateLifecycleRequest";
  static constexpr auto fields =
      std::tuple{field<&api::CertificateLifecycleRequest::certificate_id>("certificate_id")};
};
template <>
struct Record<api::CertificateHistoryRequest> {
  static constexpr std::string_view name = "CertificateHistoryRequest";
  static constexpr auto fields =
      std::tuple{field<&api::CertificateHistoryRequest::certificate_id>("certificate_id")};
};

// Compiled once, in certificate_requests.cpp.
extern template struct ValueCodec<api::MintCertificateRequest>;
extern template struct ValueCodec<api::BatchMintItem>;
extern template struct ValueCodec<api::MintCertificateBatchRequest>;
extern template struct ValueCodec<api::TransferCertificateRequest>;
extern template struct ValueCodec<api::LoanCertificateRequest>;
extern template struct ValueCodec<api::ReturnCertificateRequest>;
extern template struct ValueCodec<api::GetCertificateRequest>;
extern template struct ValueCodec<api::VerifyCertificateRequest>;
extern template struct ValueCodec<api::CertificateLifecycleRequest>;
extern template struct ValueCodec<api::CertificateHistoryRequest>;

}  // namespace kelvarn::core::json
