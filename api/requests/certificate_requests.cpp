/*
 * Explicitly instantiates ValueCodec for each of the ten certificate request records. It pairs
 * with the extern template declarations in the header, so other files use these instances rather
 * than instantiating their own.
 */
#include "api/requests/certificate_requests.hpp"

#include "core/json/record_impl.hpp"

namespace kelvarn::core::json {

template struct ValueCodec<api::MintCertificateRequest>;
template struct ValueCodec<api::BatchMintItem>;
template struct ValueCodec<api::MintCertificateBatchRequest>;
template struct ValueCodec<api::TransferCertificateRequest>;
template struct ValueCodec<api::LoanCertificateRequest>;
template struct ValueCodec<api::ReturnCertificateRequest>;
template struct ValueCodec<api::GetCertificateRequest>;
template struct ValueCodec<api::VerifyCertificateRequest>;
template struct ValueCodec<api::CertificateLifecycleRequest>;
template struct ValueCodec<api::CertificateHistoryRequest>;

}  // namespace kelvarn::core::json
