// Every field of every entry kind enters the entry hash.
//
// For one fully populated sample entry per kind (more where a kind nests an
// enumeration whose variants carry fields), the test walks the entry's JSON
// form and changes each part of it in turn: every number, string and boolean,
// every member (removed, set to null, renamed) and every list and map (an
// element added or removed). Each change that still reads as an entry and
// changes it must change the hash. Every scalar leaf must be changed at least
// once, so that a field added later is covered without editing the test, and
// a leaf the walk cannot change is reported rather than skipped.
//
// Fields written only when present (skip-if-none) must be present in the
// samples below; the walk cannot see a field its sample leaves out.

#include <gtest/gtest.h>

#include <charconv>
#include <cstdint>
#include <limits>
#include <set>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "core/json/record.hpp"
#include "core/json/writer.hpp"
#include "core/types/entry.hpp"

// The cases live in a namespace of their own: the canonical encoding tests
// beside them name their fixtures alike.
namespace kelvarn::core::canonical_mutation {
namespace {

using Json = nlohmann::json;
using ET = EntryType;
using MC = MomentContext;

// A hash whose 32 bytes are distinct, none of them 255.
Hash32 hash_from(std::uint8_t seed) {
  Hash32 h{};
  for (std::size_t i = 0; i < h.size(); ++i) h[i] = static_cast<std::uint8_t>((seed + i * 7) % 255);
  return h;
}

Uuid uuid(std::string_view text) {
  return Uuid::parse(text).value();
}

const Uuid kU1 = uuid("0190a1b2-c3d4-7e5f-8a6b-7c8d9e0f1a2b");
const Uuid kU2 = uuid("0190a1b2-c3d4-7e5f-8a6b-7c8d9e0f1a2c");
const Uuid kU3 = uuid("0190a1b2-c3d4-7e5f-8a6b-7c8d9e0f1a2d");
const Uuid kU4 = uuid("0190a1b2-c3d4-7e5f-8a6b-7c8d9e0f1a2e");

Entry sample_entry(EntryType type) {
  Entry e;
  e.index = 7;
  e.timestamp = 1700000000000000001ULL;
  e.spine_id = kU1;
  e.committer = Did("did:example:alice");
  e.entry_type = std::move(type);
  e.payload = PayloadRef{hash_from(1), 4096, "application/json"};
  e.metadata = {{"a", "1"}, {"b", "2"}};
  e.signature = {1, 2, 3, 4};
  e.previous = hash_from(2);
  return e;
}

WaypointConfig waypoint_config(PropagationPolicy policy, AttestationRequirement attestation) {
  WaypointConfig w;
  w.accept_anchors = true;
  w.max_anchored_slices = 10;
  w.max_anchor_depth = 4;
  w.allowed_origins = std::vector<Uuid>{kU3, kU4};
  w.forbidden_origins = {kU2};
  w.propagation_policy = std::move(policy);
  w.auto_return_expired = true;
  w.expiry_grace_secs = 60;
  w.operation_attestation = std::move(attestation);
  return w;
}

UsageSummary usage_summary() {
  UsageSummary s;
  s.duration_nanos = 5'000'000'000ULL;
  s.operation_count = 12;
  s.operation_types = {"read", "write"};
  s.waypoint_summary =
      WaypointSummary{kU2, 1000, 3, {"op-1", "op-2"}, 100, 200, hash_from(3), true, 2};
  s.custom = {{"k", Json{{"n", 2}, {"list", {"x", false}}}}, {"m", "text"}};
  return s;
}

Moment moment(MomentContext context, TemporalAnchor anchor) {
  Moment m;
  m.id = hash_from(4);
  m.timestamp = SystemTime{1700000000, 500};
  m.agent = "did:example:agent";
  m.state_hash = hash_from(5);
  m.signature = {9, 8};
  m.context = std::move(context);
  m.parents = {hash_from(6), hash_from(7)};
  m.anchor = std::move(anchor);
  m.ephemeral_provenance = EphemeralProvenance{"session-1",
                                               hash_from(8),
                                               {Attestation{"agent-1", {1, 2}, SystemTime{5, 6}}},
                                               SystemTime{7, 8}};
  return m;
}

ET::PublicChainAnchor chain_anchor(AnchorTarget target) {
  return ET::PublicChainAnchor{
      std::move(target),
      hash_from(9),
      "tx-ref",
      65536,
      1700000000000ULL,
      hash_from(10),
      AggregateInclusionProof{hash_from(11), 3, {{hash_from(12), true}, {hash_from(13), false}}}};
}

struct Sample {
  std::string name;
  Entry entry;
  Json value;  // the entry's JSON form
  Hash32 hash{};
};

// Samples of one shape share their values, so that two variants of the same
// shape differ only in their variant: their hashes must still differ.
std::vector<Sample> samples() {
  std::vector<std::pair<std::string, EntryType>> types;
  const auto add = [&](std::string name, EntryType t) {
    types.emplace_back(std::move(name), std::move(t));
  };

  add("Genesis, waypoint spine",
      ET::Genesis{kU2, Did("did:example:owner"),
                  SpineConfig{SpineType{SpineType::Waypoint{3}}, 1000, true,
                              waypoint_config({PropagationPolicy::Selective{{"read", "write"}}},
                                              {AttestationRequirement::Selective{{"checkout"}}})}});
  add("Genesis, community spine",
      ET::Genesis{kU2, Did("did:example:owner"),
                  SpineConfig{SpineType{SpineType::Community{"community-1"}}, 1000, true,
                              waypoint_config({PropagationPolicy::Full{true}},
                                              {AttestationRequirement::BoundaryOnly{}})}});
  add("Genesis, unit variants",
      ET::Genesis{kU2, Did("did:example:owner"),
                  SpineConfig{SpineType{SpineType::Personal{}}, 1000, true,
                              waypoint_config({PropagationPolicy::SummaryOnly{}},
                                              {AttestationRequirement::AllOperations{}})}});
  add("MetadataUpdate", ET::MetadataUpdate{"name", "value"});
  add("SpineSealed", ET::SpineSealed{"done"});
  add("SessionCommit", ET::SessionCommit{kU2, hash_from(20), 42, Did("did:example:c")});
  add("SliceCheckout", ET::SliceCheckout{kU2, hash_from(21), kU3, Did("did:example:h")});
  add("SliceReturn", ET::SliceReturn{kU2, hash_from(22), true, hash_from(23)});
  add("DataAnchor", ET::DataAnchor{hash_from(24), "image/png", 65536});
  add("BraidCommit", ET::BraidCommit{kU2, hash_from(25), hash_from(26)});
  add("CertificateMint", ET::CertificateMint{kU2, "Custom { type_uri: \"x\" }", Did("did:o")});
  add("CertificateTransfer", ET::CertificateTransfer{kU2, Did("did:a"), Did("did:b")});
  add("CertificateLoan", ET::CertificateLoan{kU2, Did("did:l"), Did("did:b"), 3600, true});
  add("CertificateReturn",
      ET::CertificateReturn{kU2, hash_from(27), Boxed<UsageSummary>(usage_summary())});
  add("SliceAnchor", ET::SliceAnchor{kU2, kU3, hash_from(28)});
  add("SliceOperation", ET::SliceOperation{kU2, "write"});
  add("SliceDeparture", ET::SliceDeparture{kU2, "expired"});

  const TemporalAnchor crypto{CryptoAnchor{"bitcoin", 800000, "00ab", "tx"}};
  const TemporalAnchor atomic{
      AtomicAnchor{SystemTime{1700000000, 5}, TimePrecision::Millisecond, "ntp"}};
  const TemporalAnchor causal{CausalAnchor{7, {"c1", "c2"}, 9}};
  const TemporalAnchor consensus{ConsensusAnchor{{"x", "y"}, SystemTime{1700000002, 3}, "raft"}};
  struct MomentSample {
    std::string name;
    MomentContext context;
    TemporalAnchor anchor;
  };
  const std::vector<MomentSample> moments = {
      {"CodeChange", {MC::CodeChange{"fix", hash_from(30)}}, crypto},
      {"ArtCreation", {MC::ArtCreation{"same-1", "same-2", hash_from(31)}}, atomic},
      {"Experiment", {MC::Experiment{"same-1", "same-2", hash_from(31)}}, atomic},
      {"LifeEvent", {MC::LifeEvent{"birth", {"p1", "p2"}, "text"}}, causal},
      {"Performance", {MC::Performance{"hall", 3600, hash_from(32)}}, consensus},
      {"Milestone", {MC::Milestone{"done", {{"score", 1.5}, {"pi", 3.25}}}}, crypto},
      {"Generic", {MC::Generic{"misc", {{"a", "1"}, {"b", "2"}}, hash_from(33)}}, causal},
  };
  for (const auto& m : moments) {
    add("TemporalMoment, " + m.name,
        ET::TemporalMoment{hash_from(34), Boxed<Moment>(moment(m.context, m.anchor))});
  }

  add("PublicChainAnchor, Bitcoin",
      Boxed<ET::PublicChainAnchor>(chain_anchor({AnchorTarget::Bitcoin{}})));
  add("PublicChainAnchor, Rfc3161Tsa",
      Boxed<ET::PublicChainAnchor>(chain_anchor({AnchorTarget::Rfc3161Tsa{"target"}})));
  add("PublicChainAnchor, FederatedSpine",
      Boxed<ET::PublicChainAnchor>(chain_anchor({AnchorTarget::FederatedSpine{"target"}})));
  add("PublicChainAnchor, DataCommons",
      Boxed<ET::PublicChainAnchor>(chain_anchor({AnchorTarget::DataCommons{"target"}})));
  add("PublicChainAnchor, Other",
      Boxed<ET::PublicChainAnchor>(chain_anchor({AnchorTarget::Other{"target"}})));

  add("BondLedgerRecord",
      ET::BondLedgerRecord{"bond-1", Json{{"b", 1}, {"a", {-1.5, "x", true}}, {"c", {{"d", -3}}}}});
  add("KeyExchange", Boxed<ET::KeyExchange>(ET::KeyExchange{Did("did:l"), Did("did:r"),
                                                            hash_from(40), "outbound", "family"}));
  add("TrustIssuerRegistration",
      Boxed<ET::TrustIssuerRegistration>(ET::TrustIssuerRegistration{
          Did("did:issuer"), Did("did:gate"), "scope", {"cap-1", "cap-2"}, 1800000000}));
  add("TokenVerificationCrossGate",
      Boxed<ET::TokenVerificationCrossGate>(ET::TokenVerificationCrossGate{
          Did("did:issuer"), Did("did:verifier"), hash_from(41), true, "expired"}));
  add("Custom", ET::Custom{"urn:example:kind", json::SharedBytes(json::Bytes{1, 2, 3})});

  std::vector<Sample> out;
  for (auto& [name, type] : types) {
    Sample s{name, sample_entry(std::move(type)), {}, {}};
    s.value = json::write_json_value(s.entry);
    s.hash = s.entry.compute_hash().value();
    out.push_back(std::move(s));
  }
  return out;
}

// ------------------------------------------------------------------ the walk

using Path = std::vector<std::string>;

std::string show(const Path& path) {
  std::string out;
  for (const auto& token : path) out += "/" + token;
  return out;
}

Json* locate(Json& root, const Path& path) {
  Json* at = &root;
  for (const auto& token : path) {
    if (at->is_object()) {
      auto it = at->find(token);
      if (it == at->end()) return nullptr;
      at = &*it;
    } else if (at->is_array()) {
      std::size_t k = 0;
      auto [end, ec] = std::from_chars(token.data(), token.data() + token.size(), k);
      if (ec != std::errc{} || end != token.data() + token.size() || k >= at->size())
        return nullptr;
      at = &(*at)[k];
    } else {
      return nullptr;
    }
  }
  return at;
}

const Json* locate(const Json& root, const Path& path) {
  return locate(const_cast<Json&>(root), path);
}

struct Node {
  Path path;
  bool scalar;
};

// Every value in the tree, parents before children.
void collect(const Json& v, Path& path, std::vector<Node>& out) {
  out.push_back({path, v.is_primitive()});
  if (v.is_object()) {
    for (auto it = v.begin(); it != v.end(); ++it) {
      path.push_back(it.key());
      collect(it.value(), path, out);
      path.pop_back();
    }
  } else if (v.is_array()) {
    for (std::size_t k = 0; k < v.size(); ++k) {
      path.push_back(std::to_string(k));
      collect(v[k], path, out);
      path.pop_back();
    }
  }
}

// The names quoted in a read error ("unknown variant `X`, expected one of `A`, `B`").
std::vector<std::string> quoted_names(const std::string& message) {
  std::vector<std::string> out;
  for (std::size_t at = message.find('`'); at != std::string::npos;) {
    const std::size_t end = message.find('`', at + 1);
    if (end == std::string::npos) break;
    out.push_back(message.substr(at + 1, end - at - 1));
    at = message.find('`', end + 1);
  }
  return out;
}

enum class Outcome { Refused, Unchanged, Changed, SameHash };

// Changes are made to one working copy of the sample's form and undone after
// each check, so that no change copies the whole form.
struct Checker {
  const Sample& sample;
  std::vector<std::string>& failures;
  Json work = sample.value;
  std::string last_error;

  // Reads the changed form; when it reads as another entry, its hash must differ.
  Outcome check(const Path& path, std::string_view what) {
    auto read = json::read_json_value<Entry>(work);
    if (!read) {
      last_error = read.error().message;
      return Outcome::Refused;
    }
    if (*read == sample.entry) return Outcome::Unchanged;
    auto h = read->compute_hash();
    if (!h) {
      failures.push_back(sample.name + " " + show(path) + " (" + std::string(what) +
                         "): hashing failed: " + h.error().to_string());
      return Outcome::Refused;
    }
    if (*h == sample.hash) {
      failures.push_back(sample.name + " " + show(path) + " (" + std::string(what) +
                         "): the entry changed but its hash did not");
      return Outcome::SameHash;
    }
    return Outcome::Changed;
  }

  Outcome replace(const Path& path, Json value, std::string_view what) {
    Json& at = *locate(work, path);
    std::swap(at, value);
    const Outcome o = check(path, what);
    std::swap(at, value);
    return o;
  }
};

// Changes one scalar in place; reports whether some change read as another entry.
bool mutate_scalar(Checker& c, const Path& path, const Json& v) {
  std::vector<Json> candidates;
  if (v.is_boolean()) {
    candidates = {!v.get<bool>()};
  } else if (v.is_number_unsigned()) {
    const auto n = v.get<std::uint64_t>();
    if (n < std::numeric_limits<std::uint64_t>::max()) candidates.push_back(n + 1);
    if (n > 0) candidates.push_back(n - 1);
  } else if (v.is_number_integer()) {
    candidates = {v.get<std::int64_t>() + 1, v.get<std::int64_t>() - 1};
  } else if (v.is_number_float()) {
    candidates = {v.get<double>() + 1, v.get<double>() - 1};
  } else if (v.is_string()) {
    // The last character swapped keeps UUIDs and hex readable.
    std::string s = v.get<std::string>();
    if (s.empty()) {
      s = "0";
    } else {
      s.back() = s.back() == '0' ? '1' : '0';
    }
    candidates = {s};
  } else if (v.is_null()) {
    candidates = {0};
  }
  bool named = false;
  for (std::size_t k = 0; k < candidates.size(); ++k) {
    const Outcome o = c.replace(path, candidates[k], "changed to " + json::dump(candidates[k]));
    if (o == Outcome::Changed || o == Outcome::SameHash) return true;
    // A variant name the reader refused: try the names it lists instead.
    if (o == Outcome::Refused && v.is_string() && !named) {
      named = true;
      for (const auto& name : quoted_names(c.last_error)) {
        if (name != v.get<std::string>() && name != candidates[k].get<std::string>()) {
          candidates.push_back(name);
        }
      }
    }
  }
  return false;
}

// A leaf that no change of its own reads (the tag of a variant whose fields
// differ from every other's) changes with its enclosing object, taken from
// another sample where that leaf differs.
bool swap_enclosing(Checker& c, const Path& path, const std::vector<Sample>& all) {
  if (path.empty()) return false;
  const Path parent(path.begin(), path.end() - 1);
  const Json& mine = *locate(c.sample.value, path);
  for (const Sample& other : all) {
    if (&other == &c.sample) continue;
    const Json* theirs = locate(other.value, path);
    const Json* their_parent = locate(other.value, parent);
    if (theirs == nullptr || *theirs == mine) continue;
    const Outcome o = c.replace(parent, *their_parent, "enclosing object of " + other.name);
    if (o == Outcome::Changed || o == Outcome::SameHash) return true;
  }
  return false;
}

// Members removed, set to null or renamed; elements added or removed.
void mutate_container(Checker& c, const Path& path) {
  Json& v = *locate(c.work, path);
  if (v.is_array()) {
    Json last = std::move(v.back());
    v.erase(v.size() - 1);
    c.check(path, "last element removed");
    v.push_back(last);
    v.push_back(std::move(last));
    c.check(path, "element added");
    v.erase(v.size() - 1);
    return;
  }
  const std::string first = v.begin().key();
  v[first + "+"] = v[first];
  c.check(path, "member added");
  v.erase(first + "+");
  std::vector<std::string> keys;
  for (auto it = v.begin(); it != v.end(); ++it) keys.push_back(it.key());
  for (const std::string& key : keys) {
    Path member = path;
    member.push_back(key);
    c.replace(member, nullptr, "set to null");
    Json value = std::move(v[key]);
    v.erase(key);
    c.check(member, "removed");
    v[key + "+"] = std::move(value);
    c.check(member, "renamed");
    v[key] = std::move(v[key + "+"]);
    v.erase(key + "+");
  }
}

TEST(EntryHashMutation, EveryFieldOfEveryKindEntersTheHash) {
  const std::vector<Sample> all = samples();

  std::set<std::size_t> kinds;
  for (const auto& s : all) kinds.insert(s.entry.entry_type.index());
  EXPECT_EQ(kinds.size(), std::variant_size_v<EntryType::Variant>) << "an entry kind has no sample";

  for (std::size_t i = 0; i < all.size(); ++i) {
    for (std::size_t j = i + 1; j < all.size(); ++j) {
      EXPECT_NE(hash_hex_full(all[i].hash), hash_hex_full(all[j].hash))
          << all[i].name << " and " << all[j].name;
    }
  }

  std::vector<std::string> failures;
  for (const Sample& s : all) {
    SCOPED_TRACE(s.name);
    auto again = json::read_json_value<Entry>(s.value);
    ASSERT_TRUE(again.has_value()) << again.error().message;
    ASSERT_EQ(*again, s.entry);

    std::vector<Node> nodes;
    Path root;
    collect(s.value, root, nodes);
    Checker c{s, failures};
    for (const Node& n : nodes) {
      // The entry's own fields are the same for every kind: the first sample checks them.
      if (&s != &all.front() && (n.path.empty() || n.path[0] != "entry_type")) continue;
      const Json& v = *locate(s.value, n.path);
      // A null is an absent optional, an empty list or map has no element to
      // change: the sample would leave part of its kind unchecked.
      if (v.is_null() || (v.is_structured() && v.empty())) {
        failures.push_back(s.name + " " + show(n.path) + ": not populated in the sample");
        continue;
      }
      if (!n.scalar) {
        mutate_container(c, n.path);
      } else if (!mutate_scalar(c, n.path, v) && !swap_enclosing(c, n.path, all)) {
        failures.push_back(s.name + " " + show(n.path) + " = " + json::dump(v) +
                           ": no change of it read as a different entry");
      }
    }
  }
  std::string report;
  for (const auto& f : failures) report += "\n  " + f;
  EXPECT_TRUE(failures.empty()) << failures.size() << " failures:" << report;
}

}  // namespace
}  // namespace kelvarn::core::canonical_mutation
