#include "core/types/moment.hpp"

namespace kelvarn::core::json {

bool ValueCodec<Moment>::read(TextSource& s, Moment& v) {
  return read_record(s, v, Shape{Record<Moment>::name, {}});
}
bool ValueCodec<Moment>::read(ValueSource& s, Moment& v) {
  return read_record(s, v, Shape{Record<Moment>::name, {}});
}
void ValueCodec<Moment>::write(TextWriter& w, const Moment& v) {
  write_fields(w, v);
}
void ValueCodec<Moment>::write(ValueWriter& w, const Moment& v) {
  write_fields(w, v);
}

}  // namespace kelvarn::core::json
