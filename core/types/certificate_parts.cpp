/*
 * Explicitly instantiates the JSON codecs of the certificate's nested records, which the header
 * declares extern. The remaining three codecs are instantiated in certificate.cpp.
 */
#include "core/json/record_impl.hpp"
#include "core/types/certificate.hpp"

namespace kelvarn::core::json {

template struct ValueCodec<LoanTerms>;
template struct ValueCodec<CertificateMetadata>;
template struct ValueCodec<RelendingLink>;
template struct ValueCodec<RelendingChain>;
template struct ValueCodec<ActiveLoan>;
template struct ValueCodec<MintAuthority>;
template struct ValueCodec<MintInfo>;
template struct ValueCodec<CertificateLocation>;

}  // namespace kelvarn::core::json
