#include "core/types/certificate.hpp"

#include "core/json/record_impl.hpp"

namespace kelvarn::core::json {

template struct ValueCodec<LoanTerms>;
template struct ValueCodec<CertificateMetadata>;
template struct ValueCodec<RelendingLink>;
template struct ValueCodec<RelendingChain>;
template struct ValueCodec<ActiveLoan>;
template struct ValueCodec<MintAuthority>;
template struct ValueCodec<MintInfo>;
template struct ValueCodec<CertificateLocation>;
template struct ValueCodec<RevocationReason>;
template struct ValueCodec<CertificateState>;
template struct ValueCodec<Certificate>;

}  // namespace kelvarn::core::json
