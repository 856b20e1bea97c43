#include "core/types/entry.hpp"

namespace kelvarn::core::json {

bool ValueCodec<Entry>::read(TextSource& s, Entry& v) {
  return read_record(s, v, Shape{Record<Entry>::name, {}});
}
bool ValueCodec<Entry>::read(ValueSource& s, Entry& v) {
  return read_record(s, v, Shape{Record<Entry>::name, {}});
}
void ValueCodec<Entry>::write(TextWriter& w, const Entry& v) { write_fields(w, v); }
void ValueCodec<Entry>::write(ValueWriter& w, const Entry& v) { write_fields(w, v); }

}  // namespace kelvarn::core::json

namespace kelvarn::core {

Entry::Entry() = default;
Entry::Entry(const Entry&) = default;
Entry::Entry(Entry&&) noexcept = default;
Entry& Entry::operator=(const Entry&) = default;
Entry& Entry::operator=(Entry&&) noexcept = default;
Entry::~Entry() = default;

bool operator==(const Entry& a, const Entry& b) {
  return a.index == b.index && a.previous == b.previous && a.spine_id == b.spine_id &&
         a.timestamp == b.timestamp && a.committer == b.committer &&
         a.entry_type == b.entry_type && a.payload == b.payload && a.metadata == b.metadata &&
         a.signature == b.signature;
}

void serialize_entry(json::TextWriter& w, const Entry& e) { json::ValueCodec<Entry>::write(w, e); }

nlohmann::json ser_entry(const Entry& e) { return json::write_json_value(e); }

bool deserialize_entry(json::TextSource& s, Entry& out) {
  return json::ValueCodec<Entry>::read(s, out);
}

std::expected<Entry, json::ReadError> de_entry(const nlohmann::json& v) {
  return json::read_json_value<Entry>(v);
}

void serialize_entries(json::TextWriter& w, std::span<const Entry> entries) {
  w.key("entries");
  w.begin_array();
  for (const auto& e : entries) serialize_entry(w, e);
  w.end_array();
}

void ser_field_entries(nlohmann::json& object, std::span<const Entry> entries) {
  auto list = nlohmann::json::array();
  for (const auto& e : entries) list.push_back(ser_entry(e));
  object["entries"] = std::move(list);
}

void ser_field_entry(nlohmann::json& object, const Entry& e) { object["entry"] = ser_entry(e); }

void serialize_payload_ref(json::TextWriter& w, std::string_view key,
                           const std::optional<PayloadRef>& p) {
  w.key(key);
  if (p) {
    json::ValueCodec<PayloadRef>::write(w, *p);
  } else {
    w.null();
  }
}

void ser_field_payload_ref(nlohmann::json& object, std::string_view key,
                           const std::optional<PayloadRef>& p) {
  object[std::string(key)] = p ? json::write_json_value(*p) : nlohmann::json(nullptr);
}

}  // namespace kelvarn::core
