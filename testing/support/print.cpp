// GoogleTest's printers for the large records: their JSON text, written by the
// codecs already compiled in their own units, instead of a byte dump that
// every test would instantiate.

#include <ostream>

#include "core/types/certificate.hpp"
#include "core/types/entry.hpp"
#include "core/types/entry_type.hpp"
#include "core/types/spine.hpp"

namespace kelvarn::core {

void PrintTo(const Entry& e, std::ostream* os) { *os << json::write_json_text(e); }
void PrintTo(const EntryType& t, std::ostream* os) { *os << json::write_json_text(t); }
void PrintTo(const Spine& s, std::ostream* os) { *os << json::write_json_text(s); }
void PrintTo(const Certificate& c, std::ostream* os) { *os << json::write_json_text(c); }

}  // namespace kelvarn::core
