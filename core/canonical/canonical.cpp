#include "core/canonical/canonical.hpp"

#include <array>
#include <bit>
#include <cstring>
#include <new>
#include <stdexcept>
#include <string>
#include <string_view>
#include <variant>

#include <fmt/format.h>

#include "core/types/aggregate_proof.hpp"
#include "core/types/anchor.hpp"
#include "core/types/moment.hpp"

namespace kelvarn::core {
namespace {

constexpr std::string_view kCannotGrow =
    "invalid value write: error while writing multi-byte MessagePack value";
constexpr std::string_view kTooLong = "invalid value write: length does not fit in 32 bits";
constexpr std::string_view kJsonBinary = "a binary JSON value has no canonical form";
constexpr std::string_view kJsonDiscarded = "a discarded JSON value has no canonical form";

KelvarnError failure(std::string_view why) {
  return KelvarnError::serialization(fmt::format("canonical serialization failed: {}", why));
}

template <class... F>
struct Overloaded : F... {
  using F::operator()...;
};

// The MessagePack writer. Bytes are gathered in a fixed staging buffer and
// handed to the sink when it fills and at the end, so that hashing an entry
// allocates nothing; long strings and byte strings go to the sink directly.
class Writer {
 public:
  explicit Writer(CanonicalSink& sink) : sink_(sink) {}

  // Hands over what is staged; returns the first failure's text, empty when none.
  std::string_view finish() {
    flush();
    return error_;
  }

  // ---------------------------------------------------------------- scalars

  void nil() { *room(1) = 0xc0; }
  void put(bool b) { *room(1) = b ? 0xc3 : 0xc2; }

  void put(std::uint64_t v) {
    if (v < 0x80) {
      *room(1) = static_cast<std::uint8_t>(v);
    } else if (v <= 0xff) {
      std::uint8_t* p = room(2);
      p[0] = 0xcc;
      p[1] = static_cast<std::uint8_t>(v);
    } else if (v <= 0xffff) {
      be(room(3), 0xcd, v, 2);
    } else if (v <= 0xffffffff) {
      be(room(5), 0xce, v, 4);
    } else {
      be(room(9), 0xcf, v, 8);
    }
  }
  void put(std::uint32_t v) { put(std::uint64_t{v}); }

  // Negative integers occur only inside JSON values.
  void put_signed(std::int64_t v) {
    if (v >= 0) {
      put(static_cast<std::uint64_t>(v));
    } else if (v >= -32) {
      *room(1) = static_cast<std::uint8_t>(v);
    } else if (v >= -128) {
      be(room(2), 0xd0, static_cast<std::uint64_t>(v), 1);
    } else if (v >= -32768) {
      be(room(3), 0xd1, static_cast<std::uint64_t>(v), 2);
    } else if (v >= -2147483648LL) {
      be(room(5), 0xd2, static_cast<std::uint64_t>(v), 4);
    } else {
      be(room(9), 0xd3, static_cast<std::uint64_t>(v), 8);
    }
  }

  void put(double d) { be(room(9), 0xcb, std::bit_cast<std::uint64_t>(d), 8); }

  void put(std::string_view s) {
    const std::size_t n = s.size();
    if (n < 32) {
      *room(1) = static_cast<std::uint8_t>(0xa0 | n);
    } else if (!length_header(n, 0xd9)) {
      return;
    }
    raw(reinterpret_cast<const std::uint8_t*>(s.data()), n);
  }
  void put(const std::string& s) { put(std::string_view(s)); }
  void put(const Did& s) { put(s.view()); }

  void bin(std::span<const std::uint8_t> b) {
    if (!length_header(b.size(), 0xc4)) return;
    raw(b.data(), b.size());
  }
  // Byte strings are written with bin(); a plain put would make them a list.
  void put(const json::Bytes&) = delete;

  // An array of 32 unsigned integers: dc 00 20, then each byte as a fixint or cc xx.
  void put(const Hash32& h) {
    std::uint8_t* p = room(3 + 2 * h.size());
    std::size_t k = 0;
    p[k++] = 0xdc;
    p[k++] = 0x00;
    p[k++] = 0x20;
    for (const std::uint8_t b : h) {
      if (b >= 0x80) p[k++] = 0xcc;
      p[k++] = b;
    }
    pos_ -= 3 + 2 * h.size() - k;  // give back what the small bytes did not use
  }

  void put(const Uuid& u) {
    std::uint8_t* p = room(2 + u.bytes.size());
    p[0] = 0xc4;
    p[1] = 0x10;
    std::memcpy(p + 2, u.bytes.data(), u.bytes.size());
  }

  // Whole seconds and the nanoseconds within them. The seconds are unsigned,
  // so a time before the Unix epoch cannot be held and needs no failure path.
  void put(const SystemTime& t) {
    *room(1) = 0x92;
    put(t.secs_since_epoch);
    put(t.nanos_since_epoch);
  }

  template <class T>
  void put(const std::optional<T>& v) {
    if (v) {
      put(*v);
    } else {
      nil();
    }
  }

  template <class T>
  void put(const std::vector<T>& list) {
    array(list.size());
    for (const T& x : list) put(x);
  }

  // Key-ordered maps: the pairs come out in ascending byte order of the keys.
  template <class V>
  void put(const json::SortedMap<V>& m) {
    put_map(m);
  }
  template <class V>
  void put(const FlatMap<V>& m) {
    put_map(m);
  }
  template <class M>
  void put_map(const M& m) {
    map(m.size());
    for (const auto& [k, v] : m) {
      put(std::string_view(k));
      if constexpr (std::is_same_v<std::remove_cvref_t<decltype(v)>, nlohmann::json>) {
        json_value(v);
      } else {
        put(v);
      }
    }
  }

  template <class T>
  void put(const Boxed<T>& b) {
    put(*b);
  }

  // A JSON value keeps its number kinds: integers of 0 or more unsigned,
  // negative integers signed, every other number (fractions, exponents,
  // "-0") a 64-bit float. Object keys come out in byte order (the object
  // type is a key-ordered map).
  void json_value(const nlohmann::json& v) {
    using T = nlohmann::json::value_t;
    switch (v.type()) {
      case T::null:
        nil();
        return;
      case T::boolean:
        put(v.get<bool>());
        return;
      case T::number_integer:
        put_signed(v.get<std::int64_t>());
        return;
      case T::number_unsigned:
        put(v.get<std::uint64_t>());
        return;
      case T::number_float:
        put(v.get<double>());
        return;
      case T::string:
        put(std::string_view(v.get_ref<const std::string&>()));
        return;
      case T::array:
        array(v.size());
        for (const auto& x : v.get_ref<const nlohmann::json::array_t&>()) json_value(x);
        return;
      case T::object:
        map(v.size());
        for (const auto& [k, x] : v.get_ref<const nlohmann::json::object_t&>()) {
          put(std::string_view(k));
          json_value(x);
        }
        return;
      // Neither arises from JSON text; refuse rather than invent a form.
      case T::binary:
        fail(kJsonBinary);
        return;
      case T::discarded:
        fail(kJsonDiscarded);
        return;
    }
    fail(kJsonDiscarded);
  }

  // ---------------------------------------------------------------- records

  void put(const PayloadRef& p) {
    array(3);
    put(p.hash);
    put(p.size);
    put(p.mime_type);
  }

  void put(const SpineType& t) {
    std::visit(Overloaded{
                   [&](const SpineType::Community& v) {
                     variant_head(t, 1);
                     put(v.community_id);
                   },
                   [&](const SpineType::Waypoint& v) {
                     variant_head(t, 1);
                     put(v.max_anchor_depth);
                   },
                   [&](const auto&) { unit_variant(t); },
               },
               t.value);
  }

  void put(const PropagationPolicy& p) {
    std::visit(Overloaded{
                   [&](const PropagationPolicy::Selective& v) {
                     variant_head(p, 1);
                     put(v.allowed_types);
                   },
                   [&](const PropagationPolicy::Full& v) {
                     variant_head(p, 1);
                     put(v.require_owner_signature);
                   },
                   [&](const auto&) { unit_variant(p); },
               },
               p.value);
  }

  void put(const AttestationRequirement& a) {
    std::visit(Overloaded{
                   [&](const AttestationRequirement::Selective& v) {
                     variant_head(a, 1);
                     put(v.operation_types);
                   },
                   [&](const auto&) { unit_variant(a); },
               },
               a.value);
  }

  void put(const WaypointConfig& c) {
    array(9);
    put(c.accept_anchors);
    put(c.max_anchored_slices);
    put(c.max_anchor_depth);
    put(c.allowed_origins);
    put(c.forbidden_origins);
    put(c.propagation_policy);
    put(c.auto_return_expired);
    put(c.expiry_grace_secs);
    put(c.operation_attestation);
  }

  void put(const SpineConfig& c) {
    array(4);
    put(c.spine_type);
    put(c.auto_rollup_threshold);
    put(c.replication_enabled);
    put(c.waypoint_config);
  }

  void put(const WaypointSummary& s) {
    array(9);
    put(s.slice_id);
    put(s.duration_nanos);
    put(s.operation_count);
    put(s.operation_types);
    put(s.first_operation);
    put(s.last_operation);
    put(s.operations_hash);
    put(s.was_relent);
    put(s.max_relend_depth);
  }

  void put(const UsageSummary& s) {
    array(s.custom.empty() ? 4 : 5);
    put(s.duration_nanos);
    put(s.operation_count);
    put(s.operation_types);
    put(s.waypoint_summary);
    if (!s.custom.empty()) put(s.custom);
  }

  void put(const Attestation& a) {
    array(3);
    put(a.agent);
    bin(a.signature);
    put(a.timestamp);
  }

  void put(const AggregateInclusionProof& p) {
    array(3);
    put(p.leaf);
    put(p.leaf_index);
    array(p.siblings.size());
    for (const auto& [hash, is_right] : p.siblings) {
      array(2);
      put(hash);
      put(is_right);
    }
  }

  void put(const AnchorTarget& t) {
    std::visit(Overloaded{
                   [&](const AnchorTarget::Rfc3161Tsa& v) {
                     variant_head(t, 1);
                     put(v.tsa_url);
                   },
                   [&](const AnchorTarget::FederatedSpine& v) {
                     variant_head(t, 1);
                     put(v.peer_id);
                   },
                   [&](const AnchorTarget::DataCommons& v) {
                     variant_head(t, 1);
                     put(v.commons_id);
                   },
                   [&](const AnchorTarget::Other& v) {
                     variant_head(t, 1);
                     put(v.name);
                   },
                   [&](const auto&) { unit_variant(t); },
               },
               t.value);
  }

  void put(TimePrecision p) { put(json::variant_name(p)); }

  void put(const CryptoAnchor& a) {
    array(4);
    put(a.chain);
    put(a.block_height);
    put(a.block_hash);
    put(a.tx_hash);
  }
  void put(const AtomicAnchor& a) {
    array(3);
    put(a.timestamp);
    put(a.precision);
    put(a.source);
  }
  void put(const CausalAnchor& a) {
    array(3);
    put(a.sequence);
    put(a.causal_parents);
    put(a.lamport_clock);
  }
  void put(const ConsensusAnchor& a) {
    array(3);
    put(a.agreed_by);
    put(a.consensus_timestamp);
    put(a.mechanism);
  }

  // Each variant wraps one record: 81, the name, the record's array.
  void put(const TemporalAnchor& a) {
    *room(1) = 0x81;
    put(json::variant_name(a));
    std::visit([&](const auto& v) { put(v); }, a.value);
  }

  void put(const EphemeralProvenance& p) {
    array(4);
    put(p.session_id);
    put(p.merkle_root);
    put(p.attestations);
    put(p.dehydration_timestamp);
  }

  // One flat array: the variant name first, then the variant's fields.
  void put(const MomentContext& c) {
    const std::string_view name = json::Tagged<MomentContext>::variants[c.value.index()];
    std::visit(Overloaded{
                   [&](const MomentContext::CodeChange& v) {
                     array(3);
                     put(name);
                     put(v.message);
                     put(v.tree_hash);
                   },
                   [&](const MomentContext::ArtCreation& v) {
                     array(4);
                     put(name);
                     put(v.title);
                     put(v.medium);
                     put(v.content_hash);
                   },
                   [&](const MomentContext::LifeEvent& v) {
                     array(4);
                     put(name);
                     put(v.event_type);
                     put(v.participants);
                     put(v.description);
                   },
                   [&](const MomentContext::Performance& v) {
                     array(4);
                     put(name);
                     put(v.venue);
                     put(v.duration_seconds);
                     put(v.recording_hash);
                   },
                   [&](const MomentContext::Experiment& v) {
                     array(4);
                     put(name);
                     put(v.hypothesis);
                     put(v.result);
                     put(v.data_hash);
                   },
                   [&](const MomentContext::Milestone& v) {
                     array(3);
                     put(name);
                     put(v.achievement);
                     put(v.metrics);
                   },
                   [&](const MomentContext::Generic& v) {
                     array(4);
                     put(name);
                     put(v.category);
                     put(v.metadata);
                     put(v.content_hash);
                   },
               },
               c.value);
  }

  void put(const Moment& m) {
    array(9);
    put(m.id);
    put(m.timestamp);
    put(m.agent);
    put(m.state_hash);
    bin(m.signature);
    put(m.context);
    put(m.parents);
    put(m.anchor);
    put(m.ephemeral_provenance);
  }

  // ------------------------------------------------------------ entry types

  void put(const EntryType& t) {
    *room(1) = 0x81;
    put(t.name());
    std::visit(
        [&](const auto& alt) {
          using Alt = std::remove_cvref_t<decltype(alt)>;
          fields(json::Stored<Alt>::get(alt));
        },
        t.value);
  }

  void fields(const EntryType::Genesis& v) {
    array(3);
    put(v.spine_id);
    put(v.owner);
    put(v.config);
  }
  void fields(const EntryType::MetadataUpdate& v) {
    array(2);
    put(v.field);
    put(v.value);
  }
  void fields(const EntryType::SpineSealed& v) {
    array(1);
    put(v.reason);
  }
  void fields(const EntryType::SessionCommit& v) {
    array(4);
    put(v.session_id);
    put(v.merkle_root);
    put(v.vertex_count);
    put(v.committer);
  }
  void fields(const EntryType::SliceCheckout& v) {
    array(4);
    put(v.slice_id);
    put(v.source_entry);
    put(v.session_id);
    put(v.holder);
  }
  void fields(const EntryType::SliceReturn& v) {
    array(4);
    put(v.slice_id);
    put(v.checkout_entry);
    put(v.success);
    put(v.summary);
  }
  void fields(const EntryType::DataAnchor& v) {
    array(3);
    put(v.data_hash);
    put(v.mime_type);
    put(v.size);
  }
  void fields(const EntryType::BraidCommit& v) {
    array(3);
    put(v.braid_id);
    put(v.braid_hash);
    put(v.subject_hash);
  }
  void fields(const EntryType::CertificateMint& v) {
    array(3);
    put(v.cert_id);
    put(v.cert_type);
    put(v.initial_owner);
  }
  void fields(const EntryType::CertificateTransfer& v) {
    array(3);
    put(v.cert_id);
    put(v.from);
    put(v.to);
  }
  void fields(const EntryType::CertificateLoan& v) {
    array(5);
    put(v.cert_id);
    put(v.lender);
    put(v.borrower);
    put(v.duration_secs);
    put(v.auto_return);
  }
  void fields(const EntryType::CertificateReturn& v) {
    array(v.usage_summary ? 3 : 2);
    put(v.cert_id);
    put(v.loan_entry);
    if (v.usage_summary) put(*v.usage_summary);
  }
  void fields(const EntryType::SliceAnchor& v) {
    array(3);
    put(v.slice_id);
    put(v.origin_spine);
    put(v.origin_entry);
  }
  void fields(const EntryType::SliceOperation& v) {
    array(2);
    put(v.slice_id);
    put(v.operation);
  }
  void fields(const EntryType::SliceDeparture& v) {
    array(2);
    put(v.slice_id);
    put(v.reason);
  }
  void fields(const EntryType::TemporalMoment& v) {
    array(2);
    put(v.moment_id);
    put(v.moment);
  }
  void fields(const EntryType::PublicChainAnchor& v) {
    array(5 + (v.aggregate_root ? 1 : 0) + (v.inclusion_proof ? 1 : 0));
    put(v.anchor_target);
    put(v.state_hash);
    put(v.tx_ref);
    put(v.block_height);
    put(v.anchor_timestamp);
    if (v.aggregate_root) put(*v.aggregate_root);
    if (v.inclusion_proof) put(*v.inclusion_proof);
  }
  void fields(const EntryType::BondLedgerRecord& v) {
    array(2);
    put(v.bond_id);
    json_value(v.data);
  }
  void fields(const EntryType::KeyExchange& v) {
    array(v.family_id ? 5 : 4);
    put(v.local_gate);
    put(v.remote_gate);
    put(v.public_key_hash);
    put(v.direction);
    if (v.family_id) put(*v.family_id);
  }
  void fields(const EntryType::TrustIssuerRegistration& v) {
    array(v.expires_at ? 5 : 4);
    put(v.issuer_did);
    put(v.registering_gate);
    put(v.trust_scope);
    put(v.capabilities);
    if (v.expires_at) put(*v.expires_at);
  }
  void fields(const EntryType::TokenVerificationCrossGate& v) {
    array(v.failure_reason ? 5 : 4);
    put(v.issuer_gate);
    put(v.verifier_gate);
    put(v.token_hash);
    put(v.verified);
    if (v.failure_reason) put(*v.failure_reason);
  }
  void fields(const EntryType::Custom& v) {
    array(2);
    put(v.type_uri);
    bin(v.payload.span());
  }

  // ------------------------------------------------------------------ entry

  void put(const Entry& e) {
    *room(1) = 0x99;
    put(e.index);
    put(e.previous);
    put(e.spine_id);
    put(e.timestamp);
    put(e.committer);
    put(e.entry_type);
    put(e.payload);
    put(e.metadata);
    bin(e.signature);
  }

 private:
  static constexpr std::size_t kStage = 4096;

  // Reserves n staged bytes (n is at most a hash's 67) and returns where they go.
  std::uint8_t* room(std::size_t n) {
    if (kStage - pos_ < n) flush();
    std::uint8_t* p = stage_.data() + pos_;
    pos_ += n;
    return p;
  }

  void raw(const std::uint8_t* p, std::size_t n) {
    if (n > kStage - pos_) {
      flush();
      if (n >= kStage / 2) {
        sink_.write({p, n});
        return;
      }
    }
    if (n != 0) std::memcpy(stage_.data() + pos_, p, n);
    pos_ += n;
  }

  void flush() {
    if (pos_ == 0) return;
    sink_.write({stage_.data(), pos_});
    pos_ = 0;
  }

  // A marker byte, then the low `width` bytes of v, most significant first.
  static void be(std::uint8_t* p, std::uint8_t marker, std::uint64_t v, int width) {
    p[0] = marker;
    for (int k = width; k >= 1; --k) {
      p[k] = static_cast<std::uint8_t>(v);
      v >>= 8;
    }
  }

  // The 8-, 16- or 32-bit length header of a str (d9) or bin (c4) family.
  bool length_header(std::size_t n, std::uint8_t marker8) {
    if (n <= 0xff) {
      be(room(2), marker8, n, 1);
    } else if (n <= 0xffff) {
      be(room(3), static_cast<std::uint8_t>(marker8 + 1), n, 2);
    } else if (n <= 0xffffffff) {
      be(room(5), static_cast<std::uint8_t>(marker8 + 2), n, 4);
    } else {
      fail(kTooLong);
      return false;
    }
    return true;
  }

  void array(std::size_t n) { count_header(n, 0x90, 0xdc); }
  void map(std::size_t n) { count_header(n, 0x80, 0xde); }
  void count_header(std::size_t n, std::uint8_t fix, std::uint8_t marker16) {
    if (n < 16) {
      *room(1) = static_cast<std::uint8_t>(fix | n);
    } else if (n <= 0xffff) {
      be(room(3), marker16, n, 2);
    } else if (n <= 0xffffffff) {
      be(room(5), static_cast<std::uint8_t>(marker16 + 1), n, 4);
    } else {
      fail(kTooLong);
    }
  }

  template <class E>
  void unit_variant(const E& e) {
    put(json::variant_name(e));
  }
  // A variant with fields: a map of one pair, the name, then the fields' array.
  template <class E>
  void variant_head(const E& e, std::size_t count) {
    *room(1) = 0x81;
    put(json::variant_name(e));
    array(count);
  }

  void fail(std::string_view why) {
    if (error_.empty()) error_ = why;
  }

  CanonicalSink& sink_;
  std::size_t pos_ = 0;
  std::string_view error_;  // the first failure; empty while all is well
  std::array<std::uint8_t, kStage> stage_;
};

class VectorSink final : public CanonicalSink {
 public:
  explicit VectorSink(std::vector<std::uint8_t>& out) : out_(out) {}
  void write(std::span<const std::uint8_t> bytes) override {
    out_.insert(out_.end(), bytes.begin(), bytes.end());
  }

 private:
  std::vector<std::uint8_t>& out_;
};

template <class T>
Result<void> write_value(const T& value, CanonicalSink& sink) {
  try {
    Writer w(sink);
    w.put(value);
    if (const std::string_view why = w.finish(); !why.empty()) {
      return std::unexpected(failure(why));
    }
    return {};
  } catch (const std::bad_alloc&) {
    return std::unexpected(failure(kCannotGrow));
  } catch (const std::length_error&) {
    return std::unexpected(failure(kCannotGrow));
  }
}

template <class T>
Result<void> append_value(const T& value, std::vector<std::uint8_t>& out) {
  const std::size_t before = out.size();
  VectorSink sink(out);
  auto r = write_value(value, sink);
  if (!r) out.resize(before);
  return r;
}

}  // namespace

Result<void> write_canonical_entry(const Entry& entry, CanonicalSink& sink) {
  return write_value(entry, sink);
}

Result<void> write_canonical_entry(const Entry& entry, std::vector<std::uint8_t>& out) {
  return append_value(entry, out);
}

Result<void> write_canonical_entry_type(const EntryType& type, std::vector<std::uint8_t>& out) {
  return append_value(type, out);
}

Result<std::vector<std::uint8_t>> to_canonical_bytes(const Entry& entry) {
  std::vector<std::uint8_t> out;
  if (auto r = write_canonical_entry(entry, out); !r) return std::unexpected(std::move(r.error()));
  return out;
}

}  // namespace kelvarn::core
