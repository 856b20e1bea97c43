#include "core/types/proof.hpp"

namespace kelvarn::core::json {

bool ValueCodec<InclusionProof>::read(TextSource& s, InclusionProof& v) {
  return read_record(s, v, Shape{Record<InclusionProof>::name, {}});
}
bool ValueCodec<InclusionProof>::read(ValueSource& s, InclusionProof& v) {
  return read_record(s, v, Shape{Record<InclusionProof>::name, {}});
}
void ValueCodec<InclusionProof>::write(TextWriter& w, const InclusionProof& v) {
  write_fields(w, v);
}
void ValueCodec<InclusionProof>::write(ValueWriter& w, const InclusionProof& v) {
  write_fields(w, v);
}

}  // namespace kelvarn::core::json

namespace kelvarn::core {

void serialize_inclusion_proof(json::TextWriter& w, const InclusionProof& p) {
  json::ValueCodec<InclusionProof>::write(w, p);
}

nlohmann::json ser_inclusion_proof(const InclusionProof& p) {
  return json::write_json_value(p);
}

}  // namespace kelvarn::core
