#include "core/types/entry_type.hpp"

namespace kelvarn::core {

EntryType::EntryType() = default;
EntryType::EntryType(const EntryType&) = default;
EntryType::EntryType(EntryType&&) noexcept = default;
EntryType& EntryType::operator=(const EntryType&) = default;
EntryType& EntryType::operator=(EntryType&&) noexcept = default;
EntryType::~EntryType() = default;

bool operator==(const EntryType&, const EntryType&) = default;

std::string_view EntryType::name() const { return json::variant_name(*this); }

void serialize_entry_type(json::TextWriter& w, const EntryType& v) {
  json::ValueCodec<EntryType>::write(w, v);
}

nlohmann::json ser_entry_type(const EntryType& v) { return json::write_json_value(v); }

bool deserialize_entry_type(json::TextSource& s, EntryType& out) {
  return json::ValueCodec<EntryType>::read(s, out);
}

std::expected<EntryType, json::ReadError> de_entry_type(const nlohmann::json& v) {
  return json::read_json_value<EntryType>(v);
}

}  // namespace kelvarn::core

namespace kelvarn::core::json {

bool ValueCodec<EntryType>::read(TextSource& s, EntryType& v) { return read_enum(s, v); }
bool ValueCodec<EntryType>::read(ValueSource& s, EntryType& v) { return read_enum(s, v); }
void ValueCodec<EntryType>::write(TextWriter& w, const EntryType& v) { write_enum(w, v); }
void ValueCodec<EntryType>::write(ValueWriter& w, const EntryType& v) { write_enum(w, v); }

}  // namespace kelvarn::core::json
