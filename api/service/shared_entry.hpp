#pragma once
// Writing entries that the store hands out shared, without copying them.

#include "core/json/record.hpp"
#include "core/types/entry.hpp"

namespace kelvarn::api {

// An entry held by a shared pointer, in the entry's JSON form; an empty
// pointer is written as null. Results are only written, never read.
struct SharedEntryCodec {
  void write(core::json::Writer& w, const core::EntryPtr& e) const {
    if (!e) {
      w.null();
      return;
    }
    core::json::ValueCodec<core::Entry>::write(w, *e);
  }
};
inline constexpr SharedEntryCodec shared_entry{};
inline constexpr core::json::ListCodec<core::EntryPtr, SharedEntryCodec> shared_entries{};

}  // namespace kelvarn::api
