// The request records of the JSON-RPC front end, the entry type and the entry,
// read from JSON text and from a JSON value. The input's first byte, modulo
// the number of records, picks the record; the rest is the JSON text. A record
// read must read again, equal, from its own rendering.

#include <cstddef>
#include <cstdint>
#include <string_view>
#include <tuple>

#include "api/requests/certificate_requests.hpp"
#include "api/requests/entry_requests.hpp"
#include "api/requests/health_requests.hpp"
#include "api/requests/ledger_requests.hpp"
#include "api/requests/proof_requests.hpp"
#include "api/requests/session_requests.hpp"
#include "api/requests/slice_requests.hpp"
#include "api/requests/spine_requests.hpp"
#include "core/json/source.hpp"
#include "core/types/entry.hpp"
#include "core/types/entry_type.hpp"
#include "fuzz/fuzz_input.hpp"

using namespace kelvarn;

namespace {

// In the order of the selector byte. A seed's first byte is the position of
// the type it feeds, so new types go at the end without moving older seeds.
using Records = std::tuple<
    api::CreateSpineRequest, api::GetSpineRequest, api::ListSpinesRequest, api::SpineStatusRequest,
    api::SealSpineRequest, api::AppendEntryRequest, api::AppendEntryBatchRequest,
    api::GetEntryRequest, api::GetTipRequest, api::ListEntriesRequest, core::EntryType, core::Entry,
    api::MintCertificateRequest, api::MintCertificateBatchRequest, api::TransferCertificateRequest,
    api::LoanCertificateRequest, api::ReturnCertificateRequest, api::GetCertificateRequest,
    api::VerifyCertificateRequest, api::CertificateLifecycleRequest, api::CertificateHistoryRequest,
    api::AnchorSliceRequest, api::CheckoutSliceRequest, api::GenerateInclusionProofRequest,
    api::VerifyInclusionProofRequest, api::AnchorPublishRequest, api::AnchorPublishBatchRequest,
    api::AnchorVerifyRequest, api::DehydrateSessionRequest, api::CommitSessionRequest,
    api::CommitBraidRequest, api::PermanentStorageDehydrationSummary,
    api::PermanentStorageCommitRequest, api::PermanentStorageVerifyRequest,
    api::PermanentStorageGetCommitRequest, api::BondLedgerStoreRequest,
    api::BondLedgerRetrieveRequest, api::BondLedgerListRequest, api::TrustAnchorRequest,
    api::TrustQueryRequest, api::TrustEventCountRequest, api::HealthCheckRequest,
    api::KlarNegotiateRequest>;

template <class T>
void read_record(std::string_view text) {
  namespace json = core::json;
  if (const auto from_text = json::read_json_text<T>(text)) {
    const auto again = json::read_json_text<T>(json::write_json_text(*from_text));
    if (!again || !(*again == *from_text)) __builtin_trap();
  }
  json::ReadError error;
  const auto value = json::parse_json(text, error);
  if (!value) return;
  if (const auto from_value = json::read_json_value<T>(*value)) {
    const auto again = json::read_json_value<T>(json::write_json_value(*from_value));
    if (!again || !(*again == *from_value)) __builtin_trap();
  }
}

template <std::size_t... I>
void read_selected(std::size_t selector, std::string_view text, std::index_sequence<I...>) {
  ((selector == I ? read_record<std::tuple_element_t<I, Records>>(text) : void()), ...);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  constexpr std::size_t kCount = std::tuple_size_v<Records>;
  read_selected(data[0] % kCount, fuzz::as_text(data + 1, size - 1),
                std::make_index_sequence<kCount>{});
  return 0;
}
