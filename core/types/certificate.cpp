#include "core/types/certificate.hpp"

#include "core/json/record_impl.hpp"

namespace kelvarn::core {

Certificate::Certificate() = default;
Certificate::Certificate(const Certificate&) = default;
Certificate::Certificate(Certificate&&) noexcept = default;
Certificate& Certificate::operator=(const Certificate&) = default;
Certificate& Certificate::operator=(Certificate&&) noexcept = default;
Certificate::~Certificate() = default;

bool operator==(const Certificate&, const Certificate&) = default;

}  // namespace kelvarn::core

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
