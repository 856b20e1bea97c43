#include "core/types/certificate.hpp"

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
