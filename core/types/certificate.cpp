/*
 * Defines the Certificate's defaulted special members and member-wise equality out of line, and
 * explicitly instantiates the JSON codecs for RevocationReason, CertificateState and Certificate,
 * matching the extern declarations in the header.
 */
#include "core/types/certificate.hpp"

#include "core/json/record_impl.hpp"

namespace kelvarn::core {

Certificate::Certificate() = default;
Certificate::Certificate(const Certificate&) = default;
Certificate::Certificate(Certificate&&) noexcept = default;
Certificate& Certificate::operator=(const Certificate&) = default;
Certificate& Certificate::operator=(Certificate&&) noexcept = default;
Certificate::~Certificate() = default;

// Being defaulted, this compares every field in declaration order, down through the defaulted
// operators of each nested record and variant.
bool operator==(const Certificate&, const Certificate&) = default;

}  // namespace kelvarn::core

namespace kelvarn::core::json {

// The forms of its parts are compiled in certificate_parts.cpp.
template struct ValueCodec<RevocationReason>;
template struct ValueCodec<CertificateState>;
template struct ValueCodec<Certificate>;

}  // namespace kelvarn::core::json
