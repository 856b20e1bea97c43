#include "core/types/certificate.hpp"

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

bool ValueCodec<Certificate>::read(TextSource& s, Certificate& v) {
  return read_record(s, v, Shape{Record<Certificate>::name, {}});
}
bool ValueCodec<Certificate>::read(ValueSource& s, Certificate& v) {
  return read_record(s, v, Shape{Record<Certificate>::name, {}});
}
void ValueCodec<Certificate>::write(TextWriter& w, const Certificate& v) {
  write_fields(w, v);
}
void ValueCodec<Certificate>::write(ValueWriter& w, const Certificate& v) {
  write_fields(w, v);
}

}  // namespace kelvarn::core::json
