/*
 * Tests the canonical byte form of ledger entries and the hash taken over it. A large table of
 * cases pairs each Entry with a JSON description of the same value. One test hands all
 * descriptions to an external Python MessagePack encoder and compares its hex output, line by
 * line, with to_canonical_bytes. Another checks compute_hash against the b3sum tool run on the
 * same bytes. Hand-written hex literals pin a worked example and several entry types, and further
 * tests cover the hash cache, whether every field reaches the hash, and the refusal of binary JSON
 * values. Results from the external tools are matched to cases only by position, so the case list
 * must be built in the same order every time.
 */
#include "core/canonical/canonical.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <limits>
#include <string>
#include <utility>
#include <vector>

#include "core/json/source.hpp"
#include "core/types/aggregate_proof.hpp"
#include "core/types/anchor.hpp"
#include "core/types/moment.hpp"
#include "testing/support/environment.hpp"

namespace kelvarn::core {
namespace {

namespace fs = std::filesystem;
using Bytes = std::vector<std::uint8_t>;
// A description of a value for the independent encoder (testdata/msgpack_oracle.py).
using D = nlohmann::json;

// Lowercase hex, two digits per byte: the high nibble picks the first digit and the low nibble the
// second, so 0xa5 gives "a5". The result is always twice the input length, which first_difference
// relies on when it halves character positions to get byte offsets.
std::string to_hex(std::span<const std::uint8_t> bytes) {
  std::string out;
  out.reserve(bytes.size() * 2);
  constexpr char kDigits[] = "0123456789abcdef";
  for (std::uint8_t b : bytes) {
    out.push_back(kDigits[b >> 4]);
    out.push_back(kDigits[b & 0x0f]);
  }
  return out;
}

// Hex with spaces and line breaks ignored.
std::string compact(std::string_view spaced) {
  std::string out;
  for (char c : spaced) {
    if (c != ' ' && c != '\n') out.push_back(c);
  }
  return out;
}

// Where two hex texts first differ, with some context: long forms stay readable.
std::string first_difference(const std::string& got, const std::string& want) {
  // Stops at the first unequal character. If both strings end there, they are equal and the empty
  // string is returned, which is what the tests compare against; a common prefix with different
  // lengths still counts as a difference.
  std::size_t i = 0;
  while (i < got.size() && i < want.size() && got[i] == want[i]) ++i;
  if (i == got.size() && i == want.size()) return "";
  // Context starts up to 16 hex digits (8 bytes) before the difference, rounded down to an even
  // offset so it lines up with a byte. A difference at character 37 starts the context at 20, and
  // up to 64 digits (32 bytes) are shown from there; substr stops at the end of a shorter string.
  const std::size_t from = i < 16 ? 0 : (i - 16) & ~std::size_t{1};
  return "sizes " + std::to_string(got.size() / 2) + " vs " + std::to_string(want.size() / 2) +
         " bytes; first difference at byte " + std::to_string(i / 2) + ":\n got  ..." +
         got.substr(from, 64) + "\n want ..." + want.substr(from, 64);
}

// Sets every byte of the hash to b, giving the all-0x00, all-0x7f, all-0x80 and all-0xff constants
// below, which sit on either side of the 0x80 split between the one-byte and cc-prefixed integer
// forms.
Hash32 filled(std::uint8_t b) {
  Hash32 h{};
  h.fill(b);
  return h;
}

// Bytes 0, 8, ..., 248: both the fixint and the cc forms.
Hash32 ramp() {
  Hash32 h{};
  // i runs from 0 to 31, so the bytes run from 0 to 248: the first 16 (0 to 120) stay below 0x80
  // and the last 16 (128 to 248) need the prefix.
  for (std::size_t i = 0; i < h.size(); ++i) h[i] = static_cast<std::uint8_t>(i * 8);
  return h;
}

Uuid uuid(std::string_view text) {
  return Uuid::parse(text).value();
}

const Hash32 kH1 = ramp();
const Hash32 kH2 = filled(0xff);
const Hash32 kH3 = filled(0x00);
const Hash32 kH4 = filled(0x7f);
const Hash32 kH5 = filled(0x80);
// kU1 is the spine id of every base entry and also the template whose last byte is varied for the
// sixteen forbidden origins in config_cases.
const Uuid kU1 = uuid("0190a1b2-c3d4-7e5f-8a6b-7c8d9e0f1a2b");
const Uuid kU2 = uuid("00000000-0000-0000-0000-000000000000");
const Uuid kU3 = uuid("ffffffff-ffff-4fff-bfff-ffffffffffff");

Bytes repeat_bytes(std::uint8_t b, std::size_t n) {
  return Bytes(n, b);
}

// ------------------------------------------------------------ descriptions

D tag(const char* name, D v) {
  // Wraps a value as a one-key object {name: value}. The key tells the independent encoder which
  // kind the value stands for, such as a hash given as hex text.
  D o = D::object();
  o[name] = std::move(v);
  return o;
}
D d_hash(const Hash32& h) {
  return tag("hash", hash_hex_full(h));
}
D d_uuid(const Uuid& u) {
  return tag("uuid", u.to_string());
}
D d_bin(std::span<const std::uint8_t> b) {
  return tag("bin", to_hex(b));
}
D d_f64(double x) {
  // Tagged so the encoder treats the number as a 64-bit float even when it is whole, as 1.0 is in
  // the Milestone case.
  return tag("f64", x);
}
D d_json(const nlohmann::json& v) {
  return tag("json", v);
}
D d_pairs(const char* kind, std::vector<std::pair<std::string, D>> pairs) {
  // Pairs travel as a list of [key, value] arrays rather than as a JSON object, so their given
  // order survives the dump. The kind tells the encoder whether to keep that order ("map") or sort
  // the keys itself ("sorted_map").
  D list = D::array();
  for (auto& [k, v] : pairs) list.push_back(D::array({k, std::move(v)}));
  return tag(kind, std::move(list));
}
// A map whose pairs the encoder puts in byte order of the keys itself.
D d_sorted(std::vector<std::pair<std::string, D>> pairs) {
  return d_pairs("sorted_map", std::move(pairs));
}
// An enumeration variant with fields: {name: [fields]}.
D d_variant(const std::string& name, D fields) {
  // Variants with fields use this one-pair map; variants without fields are described elsewhere by
  // their bare name, such as "Personal" or "Never".
  return d_pairs("map", {{name, std::move(fields)}});
}
D d_time(std::uint64_t secs, std::uint32_t nanos) {
  // A SystemTime is described as a plain, untagged [seconds, nanoseconds] array.
  return D::array({secs, nanos});
}

nlohmann::json parse(std::string_view text) {
  // Reads text with the ledger's own JSON reader, so integer, unsigned and float kinds come out as
  // the ledger keeps them. A parse failure is recorded as a test failure naming the text and
  // yields null, so case building can go on.
  json::ReadError error;
  auto v = json::parse_json(text, error);
  EXPECT_TRUE(v.has_value()) << text;
  return v.value_or(nullptr);
}

// ------------------------------------------------------------------ entries

struct Case {
  // name labels failures; entry is what the code under test encodes; description is what the
  // independent encoder gets for the same value.
  std::string name;
  Entry entry;
  D description;
};

// The entry of the worked example, with another entry type.
Entry base_entry(EntryType type) {
  // previous is kH2, so in the worked example all 32 bytes of the previous hash take the
  // cc-prefixed form; each case changes only what its name says.
  Entry e;
  e.index = 2;
  e.previous = kH2;
  e.spine_id = kU1;
  e.timestamp = 1700000000000000000ULL;
  e.committer = Did("did:example:alice");
  e.entry_type = std::move(type);
  return e;
}

// The description of an entry's nine fields around the given entry type.
D describe(const Entry& e, D type) {
  // Metadata goes over unsorted as sorted_map pairs, leaving the ordering to the encoder, which
  // checks the sort done by the code under test.
  std::vector<std::pair<std::string, D>> metadata;
  for (const auto& [k, v] : e.metadata) metadata.emplace_back(k, v);
  D payload = nullptr;
  // A missing payload is described as nil; a present one as [hash, size, mime type or nil].
  if (e.payload) {
    const PayloadRef& p = **e.payload;
    payload = D::array({d_hash(p.hash), p.size, p.mime_type ? D(*p.mime_type) : D(nullptr)});
  }
  // The nine fields in the order the form writes them: index, previous (nil when absent), spine
  // id, timestamp, committer, entry type, payload, metadata, signature. If this order drifts from
  // the encoder's, every case fails.
  return D::array({e.index, e.previous ? d_hash(*e.previous) : D(nullptr), d_uuid(e.spine_id),
                   e.timestamp, e.committer.str(), std::move(type), std::move(payload),
                   d_sorted(std::move(metadata)), d_bin(e.signature)});
}

// Every case built here shares base_entry's fields and differs from the others only in its entry
// type and name.
void add(std::vector<Case>& cases, std::string name, EntryType type, D type_description) {
  Entry e = base_entry(std::move(type));
  D d = describe(e, std::move(type_description));
  cases.push_back({std::move(name), std::move(e), std::move(d)});
}

// Variations of the entry's own fields, around a SpineSealed entry type.
void add_entry_field_cases(std::vector<Case>& cases) {
  // sealed is a lambda so that each case gets its own EntryType to move into its entry.
  const auto sealed = [] { return EntryType(EntryType::SpineSealed{"done"}); };
  const D sealed_d = d_variant("SpineSealed", D::array({"done"}));
  const auto add_entry = [&](std::string name, Entry e) {
    D d = describe(e, sealed_d);
    cases.push_back({std::move(name), std::move(e), std::move(d)});
  };

  // The values straddle each MessagePack integer width (127/128, 255/256, 65535/65536,
  // 4294967295/4294967296), plus zero and the uint64 maximum; each value goes into both index and
  // timestamp.
  const std::uint64_t boundaries[] = {
      0,     127,   128,        255,        256,
      65535, 65536, 4294967295, 4294967296, std::numeric_limits<std::uint64_t>::max()};
  for (const std::uint64_t n : boundaries) {
    Entry e = base_entry(sealed());
    e.index = n;
    e.timestamp = n;
    add_entry("index and timestamp " + std::to_string(n), std::move(e));
  }
  {
    Entry e = base_entry(EntryType::SpineSealed{std::nullopt});
    e.index = 0;
    e.previous.reset();
    add_entry("genesis position, no previous, no reason", std::move(e));
    // add_entry described the entry with sealed_d, whose reason is "done", so the entry-type slot
    // (element 5 of the nine) is replaced to describe the absent reason as nil.
    cases.back().description[5] = d_variant("SpineSealed", D::array({nullptr}));
  }
  // Lengths straddle the string prefix widths at 31/32, 255/256 and 65535/65536, and include an
  // empty committer.
  for (std::size_t len : {0, 31, 32, 255, 256, 65535, 65536}) {
    Entry e = base_entry(sealed());
    e.committer = Did(std::string(len, 'c'));
    add_entry("committer of " + std::to_string(len) + " bytes", std::move(e));
  }
  // Lengths straddle the binary prefix widths; the empty signature is already covered by every
  // other case.
  for (std::size_t len : {1, 255, 256, 65535, 65536}) {
    Entry e = base_entry(sealed());
    e.signature = repeat_bytes(0xa5, len);
    add_entry("signature of " + std::to_string(len) + " bytes", std::move(e));
  }
  {
    Entry e = base_entry(sealed());
    // A size of 65536 is the first that needs more than 16 bits, and kH1 mixes the short and
    // prefixed byte forms.
    e.payload = PayloadRef{kH1, 65536, "application/octet-stream"};
    add_entry("payload with mime type", std::move(e));
  }
  {
    Entry e = base_entry(sealed());
    e.payload = PayloadRef{kH3, 0, std::nullopt};
    add_entry("payload without mime type", std::move(e));
  }
  {
    Entry e = base_entry(sealed());
    // Keys are inserted out of order and include an upper-case key, an empty key and a two-byte
    // UTF-8 key, which checks sorting by raw bytes: the empty key comes first, "B" before the
    // lower-case keys, and the multi-byte key after all of them.
    e.metadata = {{"b", "2"},
                  {"a", "1"},
                  {"B", "x"},
                  {"", "empty key"},
                  {"\xc3\xa9", "e acute"},
                  {"spirex_signature", "c2lnbmF0dXJl"},
                  {"spirex_signature_alg", "ed25519"}};
    add_entry("metadata in byte order", std::move(e));
  }
  // 15 and 16 pairs straddle the small-map limit. The keys are inserted in descending number, from
  // k100 down to k86 or k85.
  for (int pairs : {15, 16}) {
    Entry e = base_entry(sealed());
    for (int i = 0; i < pairs; ++i) e.metadata.emplace("k" + std::to_string(100 - i), "v");
    add_entry("metadata of " + std::to_string(pairs) + " pairs", std::move(e));
  }
}

// A spine configuration with its description.
struct ConfigCase {
  SpineConfig config;
  D description;
};

// The first four configs cover the non-waypoint spine types, with the optional second field
// absent, present and zero. Unit variants are described by name alone, and Community by a variant
// map.
std::vector<ConfigCase> config_cases() {
  std::vector<ConfigCase> out;
  out.push_back({SpineConfig{}, D::array({"Personal", nullptr, false, nullptr})});
  out.push_back({SpineConfig{SpineType{SpineType::Professional{}}, 300, true, std::nullopt},
                 D::array({"Professional", 300, true, nullptr})});
  out.push_back(
      {SpineConfig{SpineType{SpineType::Community{"community-7"}}, 0, false, std::nullopt},
       D::array({d_variant("Community", D::array({"community-7"})), 0, false, nullptr})});
  out.push_back({SpineConfig{SpineType{SpineType::Public{}}, std::nullopt, false, std::nullopt},
                 D::array({"Public", nullptr, false, nullptr})});

  // Waypoint spines: each propagation policy and attestation requirement once.
  std::vector<Uuid> forbidden;
  D forbidden_d = D::array();
  // Sixteen origins that differ only in their last byte. Full configs take either all sixteen or
  // the first fifteen, straddling the small-array limit.
  for (int i = 0; i < 16; ++i) {
    Uuid u = kU1;
    u.bytes[15] = static_cast<std::uint8_t>(i);
    forbidden.push_back(u);
    forbidden_d.push_back(d_uuid(u));
  }
  struct Policy {
    PropagationPolicy p;
    D d;
  };
  struct Attest {
    AttestationRequirement a;
    D d;
  };
  const std::vector<Policy> policies = {
      {{PropagationPolicy::Never{}}, "Never"},
      {{PropagationPolicy::SummaryOnly{}}, "SummaryOnly"},
      {{PropagationPolicy::Selective{{"transfer", "loan"}}},
       d_variant("Selective", D::array({D::array({"transfer", "loan"})}))},
      {{PropagationPolicy::Full{true}}, d_variant("Full", D::array({true}))},
  };
  const std::vector<Attest> attestations = {
      {{AttestationRequirement::None{}}, "None"},
      {{AttestationRequirement::BoundaryOnly{}}, "BoundaryOnly"},
      {{AttestationRequirement::AllOperations{}}, "AllOperations"},
      {{AttestationRequirement::Selective{{"checkout"}}},
       d_variant("Selective", D::array({D::array({"checkout"})}))},
  };
  // Policies and attestations are paired by index, so four waypoint configs cover each entry of
  // both lists once. Odd indexes fill every optional field; even ones leave them absent or at
  // zero.
  for (std::size_t i = 0; i < policies.size(); ++i) {
    const bool full = i % 2 == 1;
    WaypointConfig w;
    w.accept_anchors = full;
    if (full) {
      w.max_anchored_slices = 4294967296ULL;
      w.max_anchor_depth = 255;
      w.allowed_origins = std::vector<Uuid>{kU2, kU3};
      // Only i == 1 gets sixteen origins; i == 3 gets fifteen.
      w.forbidden_origins =
          i == 1 ? forbidden : std::vector<Uuid>(forbidden.begin(), forbidden.begin() + 15);
    }
    w.propagation_policy = policies[i].p;
    w.auto_return_expired = !full;
    w.expiry_grace_secs = full ? 86400 : 0;
    w.operation_attestation = attestations[i].a;
    // Configs that are not full still describe forbidden origins as an empty array, not as nil,
    // while their other optional fields become nil.
    D forbidden_case = D::array();
    if (full) {
      for (std::size_t k = 0; k < w.forbidden_origins.size(); ++k) {
        forbidden_case.push_back(forbidden_d[k]);
      }
    }
    D wd = D::array({full, full ? D(4294967296ULL) : D(nullptr), full ? D(255) : D(nullptr),
                     full ? D::array({d_uuid(kU2), d_uuid(kU3)}) : D(nullptr), forbidden_case,
                     policies[i].d, !full, full ? 86400 : 0, attestations[i].d});
    // The depth of 65536 needs more than 16 bits; configs that are not full have no depth.
    const std::optional<std::uint32_t> depth =
        full ? std::optional<std::uint32_t>(65536) : std::nullopt;
    out.push_back({SpineConfig{SpineType{SpineType::Waypoint{depth}}, std::nullopt, false, w},
                   D::array({d_variant("Waypoint", D::array({full ? D(65536) : D(nullptr)})),
                             nullptr, false, wd})});
  }
  return out;
}

// JSON values read from text as the ledger reads them, with their kinds.
const char* const kJsonText = R"({
  "neg": [-1, -32, -33, -128, -129, -32768, -32769, -2147483648, -2147483649,
          -9223372036854775808],
  "pos": [0, 127, 128, 255, 256, 65535, 65536, 4294967295, 4294967296,
          18446744073709551615],
  "float": [1.0, -0.0, -0, 0.5, 1e300, -1.5e-7, 2.5E3, 18446744073709551616],
  "str": ["", "0123456789012345678901234567890", "01234567890123456789012345678901"],
  "fifteen": [1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15],
  "sixteen": [1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16],
  "nested": {"z": {"y": [null, true, false]}, "B": 1, "a": 2, "\u00e9": 3, "": 4},
  "null": null
})";

// Returns the summary and fills d with its description through the reference. Custom data is
// appended as a fifth element only when present, so a summary without it is described by four
// elements.
UsageSummary usage_summary(bool with_waypoint, bool with_custom, D& d) {
  UsageSummary s;
  s.duration_nanos = 5'000'000'000ULL;
  s.operation_count = 128;
  s.operation_types = {"read", "write"};
  D wd = nullptr;
  if (with_waypoint) {
    s.waypoint_summary =
        WaypointSummary{kU2, 65535, 65536, {"op"}, 1, std::nullopt, kH4, true, 4294967295U};
    wd = D::array(
        {d_uuid(kU2), 65535, 65536, D::array({"op"}), 1, nullptr, d_hash(kH4), true, 4294967295U});
  }
  d = D::array({5'000'000'000ULL, 128, D::array({"read", "write"}), wd});
  if (with_custom) {
    nlohmann::json positive_int = std::int64_t{5};  // a signed kind holding a non-negative value
    // zeta holds the whole kJsonText document, so every number kind in it also passes through the
    // custom map; sorting puts "Alpha" first.
    s.custom = {{"zeta", parse(kJsonText)}, {"Alpha", positive_int}, {"mid", "text"}};
    d.push_back(d_sorted({{"zeta", d_json(parse(kJsonText))},
                          {"Alpha", d_json(positive_int)},
                          {"mid", d_json("text")}}));
  }
  return s;
}

struct MomentCase {
  Moment moment;
  D description;
};

// contexts and anchors are walked by the same index, so anchors must have at least as many entries
// as contexts (seven each). Each context kind appears once; the Crypto and Atomic anchors appear
// twice, the second time with empty or zero values.
std::vector<MomentCase> moment_cases() {
  using MC = MomentContext;
  struct Ctx {
    MomentContext c;
    D d;
  };
  const std::vector<Ctx> contexts = {
      {{MC::CodeChange{"fix", kH1}}, D::array({"CodeChange", "fix", d_hash(kH1)})},
      {{MC::ArtCreation{"title", "oil", kH2}},
       D::array({"ArtCreation", "title", "oil", d_hash(kH2)})},
      {{MC::LifeEvent{"birth", {"a", "b"}, "desc"}},
       D::array({"LifeEvent", "birth", D::array({"a", "b"}), "desc"})},
      {{MC::Performance{"hall", 3600, std::nullopt}},
       D::array({"Performance", "hall", 3600, nullptr})},
      {{MC::Experiment{"h", "r", kH3}}, D::array({"Experiment", "h", "r", d_hash(kH3)})},
      {{MC::Milestone{"done", {{"score", 1.0}, {"Bonus", -0.5}, {"pi", 3.141592653589793}}}},
       D::array({"Milestone", "done",
                 d_sorted({{"score", d_f64(1.0)},
                           {"Bonus", d_f64(-0.5)},
                           {"pi", d_f64(3.141592653589793)}})})},
      {{MC::Generic{"misc", {{"b", "2"}, {"a", "1"}}, kH5}},
       D::array({"Generic", "misc", d_sorted({{"b", "2"}, {"a", "1"}}), d_hash(kH5)})},
  };
  struct Anchor {
    std::optional<TemporalAnchor> a;
    D d;
  };
  const std::vector<Anchor> anchors = {
      {std::nullopt, nullptr},
      {TemporalAnchor{CryptoAnchor{"bitcoin", 800000, "00ab", "tx"}},
       d_pairs("map", {{"Crypto", D::array({"bitcoin", 800000, "00ab", "tx"})}})},
      {TemporalAnchor{AtomicAnchor{SystemTime{1700000000, 5}, TimePrecision::Millisecond, "ntp"}},
       d_pairs("map", {{"Atomic", D::array({d_time(1700000000, 5), "Millisecond", "ntp"})}})},
      {TemporalAnchor{CausalAnchor{7, {"p1", "p2"}, std::nullopt}},
       d_pairs("map", {{"Causal", D::array({7, D::array({"p1", "p2"}), nullptr})}})},
      {TemporalAnchor{ConsensusAnchor{{"x", "y"}, SystemTime{4294967296ULL, 999999999}, "raft"}},
       d_pairs("map", {{"Consensus", D::array({D::array({"x", "y"}),
                                               d_time(4294967296ULL, 999999999), "raft"})}})},
      {TemporalAnchor{CryptoAnchor{"eth", 0, "", std::nullopt}},
       d_pairs("map", {{"Crypto", D::array({"eth", 0, "", nullptr})}})},
      {TemporalAnchor{AtomicAnchor{SystemTime{0, 0}, TimePrecision::Minute, ""}},
       d_pairs("map", {{"Atomic", D::array({d_time(0, 0), "Minute", ""})}})},
  };
  const std::vector<TimePrecision> precisions = {TimePrecision::Nanosecond,
                                                 TimePrecision::Microsecond, TimePrecision::Second};
  const std::vector<const char*> precision_names = {"Nanosecond", "Microsecond", "Second"};

  std::vector<MomentCase> out;
  for (std::size_t i = 0; i < contexts.size(); ++i) {
    Moment m;
    m.id = kH1;
    // Seconds and nanoseconds grow with i, so each moment has its own timestamp; i * 1000 stays
    // far below one second.
    m.timestamp = SystemTime{1700000000 + i, static_cast<std::uint32_t>(i * 1000)};
    m.agent = "did:example:agent";
    m.state_hash = kH5;
    // Odd moments carry a 64-byte signature and even ones an empty signature.
    m.signature = i % 2 == 0 ? Bytes{} : repeat_bytes(0x5a, 64);
    m.context = contexts[i].c;
    D parents = D::array();
    const std::size_t n_parents = i == 0 ? 200 : i;  // 200 hashes cross the staging buffer
    for (std::size_t k = 0; k < n_parents; ++k) {
      // Parent k is the hash with every byte set to k, so moment 0's 200 parents also run across
      // the 0x80 split.
      Hash32 h = filled(static_cast<std::uint8_t>(k));
      m.parents.push_back(h);
      parents.push_back(d_hash(h));
    }
    m.anchor = anchors[i].a;
    D provenance = nullptr;
    // Provenance appears only on moments 2 and 5, and only moment 5 fills its attestations: three
    // of them, with 0, 1 and 2 signature bytes.
    if (i == 2 || i == 5) {
      EphemeralProvenance p;
      p.session_id = "session-text";
      p.merkle_root = kH4;
      D atts = D::array();
      for (std::size_t k = 0; k < precisions.size() && i == 5; ++k) {
        p.attestations.push_back(Attestation{"agent-" + std::to_string(k),
                                             repeat_bytes(static_cast<std::uint8_t>(k), k),
                                             SystemTime{k, static_cast<std::uint32_t>(k)}});
        atts.push_back(D::array({"agent-" + std::to_string(k),
                                 d_bin(repeat_bytes(static_cast<std::uint8_t>(k), k)),
                                 d_time(k, static_cast<std::uint32_t>(k))}));
      }
      p.dehydration_timestamp = SystemTime{1700000001, 2};
      provenance = D::array({"session-text", d_hash(kH4), atts, d_time(1700000001, 2)});
      m.ephemeral_provenance = p;
    }
    D d = D::array({d_hash(kH1), d_time(1700000000 + i, static_cast<std::uint32_t>(i * 1000)),
                    "did:example:agent", d_hash(kH5), d_bin(m.signature), contexts[i].d, parents,
                    anchors[i].d, provenance});
    out.push_back({std::move(m), std::move(d)});
  }
  // The remaining time precisions, in atomic anchors.
  for (std::size_t k = 0; k < precisions.size(); ++k) {
    // Every other field stays at its default. The description reads the hashes back through d_hash
    // and spells out time [0, 0], an empty agent, an empty signature and no parents.
    Moment m;
    m.context = MomentContext{MC::Performance{"v", 0, kH2}};
    m.anchor = TemporalAnchor{AtomicAnchor{SystemTime{1, 2}, precisions[k], "src"}};
    D d =
        D::array({d_hash(m.id), d_time(0, 0), "", d_hash(m.state_hash), d_bin(Bytes{}),
                  D::array({"Performance", "v", 0, d_hash(kH2)}), D::array(),
                  d_pairs("map", {{"Atomic", D::array({d_time(1, 2), precision_names[k], "src"})}}),
                  nullptr});
    out.push_back({std::move(m), std::move(d)});
  }
  return out;
}

// Builds every case in a fixed, repeatable order; both external-tool tests call this afresh and
// match tool output to cases by position.
std::vector<Case> all_cases() {
  using ET = EntryType;
  std::vector<Case> cases;
  add_entry_field_cases(cases);

  int n = 0;
  // Each spine config becomes its own Genesis case, numbered in config_cases order.
  for (auto& c : config_cases()) {
    add(cases, "Genesis config " + std::to_string(n++),
        ET::Genesis{kU1, Did("did:example:owner"), c.config},
        d_variant("Genesis", D::array({d_uuid(kU1), "did:example:owner", c.description})));
  }
  add(cases, "MetadataUpdate", ET::MetadataUpdate{"name", "new value"},
      d_variant("MetadataUpdate", D::array({"name", "new value"})));
  add(cases, "SessionCommit", ET::SessionCommit{kU2, kH1, 4294967296ULL, Did("did:c")},
      d_variant("SessionCommit", D::array({d_uuid(kU2), d_hash(kH1), 4294967296ULL, "did:c"})));
  add(cases, "SliceCheckout", ET::SliceCheckout{kU1, kH2, kU3, Did("did:holder")},
      d_variant("SliceCheckout", D::array({d_uuid(kU1), d_hash(kH2), d_uuid(kU3), "did:holder"})));
  add(cases, "SliceReturn without summary", ET::SliceReturn{kU1, kH1, true, std::nullopt},
      d_variant("SliceReturn", D::array({d_uuid(kU1), d_hash(kH1), true, nullptr})));
  add(cases, "SliceReturn with summary", ET::SliceReturn{kU1, kH1, false, kH5},
      d_variant("SliceReturn", D::array({d_uuid(kU1), d_hash(kH1), false, d_hash(kH5)})));
  add(cases, "DataAnchor without mime type", ET::DataAnchor{kH3, std::nullopt, 0},
      d_variant("DataAnchor", D::array({d_hash(kH3), nullptr, 0})));
  add(cases, "DataAnchor with mime type", ET::DataAnchor{kH4, "image/png", 65535},
      d_variant("DataAnchor", D::array({d_hash(kH4), "image/png", 65535})));
  add(cases, "BraidCommit", ET::BraidCommit{kU3, kH1, kH2},
      d_variant("BraidCommit", D::array({d_uuid(kU3), d_hash(kH1), d_hash(kH2)})));
  add(cases, "CertificateMint",
      ET::CertificateMint{kU1, "Custom { type_uri: \"x\" }", Did("did:o")},
      d_variant("CertificateMint", D::array({d_uuid(kU1), "Custom { type_uri: \"x\" }", "did:o"})));
  add(cases, "CertificateTransfer", ET::CertificateTransfer{kU1, Did("did:a"), Did("did:b")},
      d_variant("CertificateTransfer", D::array({d_uuid(kU1), "did:a", "did:b"})));
  add(cases, "CertificateLoan without duration",
      ET::CertificateLoan{kU1, Did("did:l"), Did("did:b"), std::nullopt, false},
      d_variant("CertificateLoan", D::array({d_uuid(kU1), "did:l", "did:b", nullptr, false})));
  add(cases, "CertificateLoan with duration",
      ET::CertificateLoan{kU1, Did("did:l"), Did("did:b"), 3600, true},
      d_variant("CertificateLoan", D::array({d_uuid(kU1), "did:l", "did:b", 3600, true})));
  // Without a summary the description stops after the hash: the absent trailing field is left out
  // rather than written as nil, unlike SliceReturn's absent summary.
  add(cases, "CertificateReturn without summary", ET::CertificateReturn{kU1, kH1, std::nullopt},
      d_variant("CertificateReturn", D::array({d_uuid(kU1), d_hash(kH1)})));
  // Four summaries: with and without a waypoint summary, each with and without custom data.
  for (const bool waypoint : {false, true}) {
    for (const bool custom : {false, true}) {
      D sd;
      UsageSummary s = usage_summary(waypoint, custom, sd);
      add(cases,
          std::string("CertificateReturn with summary") + (waypoint ? ", waypoint" : "") +
              (custom ? ", custom" : ""),
          ET::CertificateReturn{kU1, kH2, Boxed<UsageSummary>(s)},
          d_variant("CertificateReturn", D::array({d_uuid(kU1), d_hash(kH2), sd})));
    }
  }
  add(cases, "SliceAnchor", ET::SliceAnchor{kU1, kU2, kH1},
      d_variant("SliceAnchor", D::array({d_uuid(kU1), d_uuid(kU2), d_hash(kH1)})));
  // Long committers move the end of the writer's 4096-byte staging buffer
  // across every position of the fields that follow them.
  for (std::size_t len = 3890; len < 4000; ++len) {
    Entry e = base_entry(ET::SliceAnchor{kU1, kU2, kH1});
    e.committer = Did(std::string(len, 'x'));
    // 110 cases, from 3890 to 3999 committer bytes; the single metadata pair gives the fields
    // after the committer some content to fall across the boundary.
    e.metadata = {{"k", "v"}};
    D d = describe(e, d_variant("SliceAnchor", D::array({d_uuid(kU1), d_uuid(kU2), d_hash(kH1)})));
    cases.push_back({"staging boundary, committer of " + std::to_string(len) + " bytes",
                     std::move(e), std::move(d)});
  }
  add(cases, "SliceOperation", ET::SliceOperation{kU1, "write"},
      d_variant("SliceOperation", D::array({d_uuid(kU1), "write"})));
  add(cases, "SliceDeparture", ET::SliceDeparture{kU1, "expired"},
      d_variant("SliceDeparture", D::array({d_uuid(kU1), "expired"})));
  n = 0;
  for (auto& m : moment_cases()) {
    add(cases, "TemporalMoment " + std::to_string(n++),
        ET::TemporalMoment{kH2, Boxed<Moment>(m.moment)},
        d_variant("TemporalMoment", D::array({d_hash(kH2), m.description})));
  }

  // PublicChainAnchor: every target, and each of the two trailing fields present or absent.
  struct Target {
    AnchorTarget t;
    D d;
  };
  const std::vector<Target> targets = {
      {{AnchorTarget::Bitcoin{}}, "Bitcoin"},
      {{AnchorTarget::Ethereum{}}, "Ethereum"},
      {{AnchorTarget::Rfc3161Tsa{"https://tsa.example"}},
       d_variant("Rfc3161Tsa", D::array({"https://tsa.example"}))},
      {{AnchorTarget::FederatedSpine{"peer-1"}}, d_variant("FederatedSpine", D::array({"peer-1"}))},
      {{AnchorTarget::DataCommons{"commons-1"}}, d_variant("DataCommons", D::array({"commons-1"}))},
      {{AnchorTarget::Other{""}}, d_variant("Other", D::array({""}))},
  };
  const AggregateInclusionProof proof{kH1, 3, {{kH2, true}, {kH3, false}, {kH5, true}}};
  const D proof_d =
      D::array({d_hash(kH1), 3,
                D::array({D::array({d_hash(kH2), true}), D::array({d_hash(kH3), false}),
                          D::array({d_hash(kH5), true})})});
  // aggregate_root is set on odd i and inclusion_proof on i = 2, 4 and 5. The six targets
  // therefore cover both fields absent (0), root only (1, 3), proof only (2, 4) and both (5);
  // absent fields are simply left off the description.
  for (std::size_t i = 0; i < targets.size(); ++i) {
    ET::PublicChainAnchor a{targets[i].t,     kH4,          "tx-ref",    65536,
                            1700000000000ULL, std::nullopt, std::nullopt};
    D fields = D::array({targets[i].d, d_hash(kH4), "tx-ref", 65536, 1700000000000ULL});
    if (i % 2 == 1) {
      a.aggregate_root = kH5;
      fields.push_back(d_hash(kH5));
    }
    if (i >= 2 && i != 3) {
      a.inclusion_proof =
          Boxed<AggregateInclusionProof>(i == 5 ? AggregateInclusionProof{} : proof);
      // The default proof at i == 5 is described as a hash read back from Hash32{}, a zero and an
      // empty step list.
      fields.push_back(i == 5 ? D::array({d_hash(Hash32{}), 0, D::array()}) : proof_d);
    }
    add(cases, "PublicChainAnchor " + std::to_string(i), Boxed<ET::PublicChainAnchor>(a),
        d_variant("PublicChainAnchor", fields));
  }

  // Parsing through the ledger reader gives the 1 an integer kind and the -1.5 a float kind, as
  // the ledger would store them.
  add(cases, "BondLedgerRecord, example object",
      ET::BondLedgerRecord{"bond-1", parse(R"({"b":1,"a":-1.5})")},
      d_variant("BondLedgerRecord", D::array({"bond-1", d_json(parse(R"({"b":1,"a":-1.5})"))})));
  add(cases, "BondLedgerRecord, null", ET::BondLedgerRecord{"", nullptr},
      d_variant("BondLedgerRecord", D::array({"", nullptr})));
  add(cases, "BondLedgerRecord, all kinds", ET::BondLedgerRecord{"bond-2", parse(kJsonText)},
      d_variant("BondLedgerRecord", D::array({"bond-2", d_json(parse(kJsonText))})));
  {
    // Sixteen keys plus "long" make seventeen, past the small-map limit; 300-byte values need the
    // wider string prefix and the 65536-byte string the widest.
    nlohmann::json big = nlohmann::json::object();
    for (int i = 0; i < 16; ++i) big["key" + std::to_string(i)] = std::string(300, 'v');
    big["long"] = std::string(65536, 'L');
    add(cases, "BondLedgerRecord, 17 keys and a long string", ET::BondLedgerRecord{"bond-3", big},
        d_variant("BondLedgerRecord", D::array({"bond-3", d_json(big)})));
  }

  // The family given as {} is absent and drops out of the description entirely as a trailing
  // field.
  add(cases, "KeyExchange without family",
      Boxed<ET::KeyExchange>(ET::KeyExchange{Did("did:l"), Did("did:r"), kH1, "outbound", {}}),
      d_variant("KeyExchange", D::array({"did:l", "did:r", d_hash(kH1), "outbound"})));
  add(cases, "KeyExchange with family",
      Boxed<ET::KeyExchange>(ET::KeyExchange{Did("did:l"), Did("did:r"), kH1, "in", "fam"}),
      d_variant("KeyExchange", D::array({"did:l", "did:r", d_hash(kH1), "in", "fam"})));

  for (std::size_t count : {0, 15, 16}) {
    for (const bool expires : {false, true}) {
      ET::TrustIssuerRegistration t{Did("did:issuer"), Did("did:gate"), "scope", {}, std::nullopt};
      D caps = D::array();
      for (std::size_t k = 0; k < count; ++k) {
        // Strings of 300 bytes: 16 of them cross the staging buffer mid-string.
        std::string cap = std::to_string(k) + std::string(count == 16 ? 300 : 3, 'x');
        t.capabilities.push_back(cap);
        caps.push_back(cap);
      }
      D fields = D::array({"did:issuer", "did:gate", "scope", caps});
      // An expiry is appended only when set, so non-expiring registrations have four described
      // fields.
      if (expires) {
        t.expires_at = 4294967295ULL;
        fields.push_back(4294967295ULL);
      }
      add(cases,
          "TrustIssuerRegistration, " + std::to_string(count) + " capabilities" +
              (expires ? ", expiring" : ""),
          Boxed<ET::TrustIssuerRegistration>(t), d_variant("TrustIssuerRegistration", fields));
    }
  }

  add(cases, "TokenVerificationCrossGate without reason",
      Boxed<ET::TokenVerificationCrossGate>(
          ET::TokenVerificationCrossGate{Did("did:i"), Did("did:v"), kH2, true, std::nullopt}),
      d_variant("TokenVerificationCrossGate", D::array({"did:i", "did:v", d_hash(kH2), true})));
  add(cases, "TokenVerificationCrossGate with reason",
      Boxed<ET::TokenVerificationCrossGate>(
          ET::TokenVerificationCrossGate{Did("did:i"), Did("did:v"), kH2, false, "expired"}),
      d_variant("TokenVerificationCrossGate",
                D::array({"did:i", "did:v", d_hash(kH2), false, "expired"})));

  // Lengths straddle the binary prefix widths. The 65536-byte payload also yields an oracle output
  // line of more than 131072 hex digits, longer than run_lines reads at once.
  for (std::size_t len : {0, 255, 256, 65536}) {
    const Bytes payload = repeat_bytes(0xc1, len);
    add(cases, "Custom with " + std::to_string(len) + " payload bytes",
        ET::Custom{"urn:x", json::SharedBytes(payload)},
        d_variant("Custom", D::array({"urn:x", d_bin(payload)})));
  }
  return cases;
}

// ------------------------------------------------------------------ oracles

// A scratch directory removed at the end of the test.
class ScratchDir {
 public:
  // mkdtemp replaces the XXXXXX in place with a unique suffix and creates the directory. On
  // failure path_ stays empty, which the tests assert before use.
  ScratchDir() {
    std::string pattern = (fs::temp_directory_path() / "kelvarn_canonical_XXXXXX").string();
    if (mkdtemp(pattern.data()) != nullptr) path_ = pattern;
  }
  ~ScratchDir() {
    // Removal errors go into ec and are dropped, so the destructor does not throw.
    std::error_code ec;
    if (!path_.empty()) fs::remove_all(path_, ec);
  }
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

void write_file(const fs::path& path, std::span<const std::uint8_t> bytes) {
  std::ofstream f(path, std::ios::binary);
  f.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

// Runs a command and returns its output lines, or nothing when it fails.
std::optional<std::vector<std::string>> run_lines(const std::string& command) {
  // The command runs through the shell, with its standard output read as text.
  FILE* p = popen(command.c_str(), "r");
  if (p == nullptr) return std::nullopt;
  std::vector<std::string> lines;
  std::string line;
  char buf[65536];
  // fgets returns at most 65535 characters per call, so a longer line arrives in pieces that are
  // joined until its newline is seen.
  while (fgets(buf, sizeof buf, p) != nullptr) {
    line += buf;
    if (!line.empty() && line.back() == '\n') {
      line.pop_back();
      lines.push_back(std::move(line));
      line.clear();
    }
  }
  // Keeps a last line that has no trailing newline.
  if (!line.empty()) lines.push_back(std::move(line));
  // Any nonzero status from pclose, including a failing exit code of the command, discards all the
  // output read so far.
  if (pclose(p) != 0) return std::nullopt;
  return lines;
}

fs::path oracle_script() {
  // A non-empty KELVARN_SOURCE_DIR takes priority; otherwise the script is looked up next to the
  // path this source file was compiled from.
  const auto root = kelvarn::testing::environment_value("KELVARN_SOURCE_DIR");
  if (root && !root->empty()) {
    return fs::path(*root) / "core/canonical/testdata/msgpack_oracle.py";
  }
  return fs::path(__FILE__).parent_path() / "testdata/msgpack_oracle.py";
}

// -------------------------------------------------------------------- tests

TEST(CanonicalForm, WorkedExampleByteForByte) {
  // base_entry with two metadata pairs; want is the hand-written form of this entry, one line per
  // field.
  Entry e = base_entry(EntryType::SpineSealed{"done"});
  e.metadata = {{"b", "2"}, {"a", "1"}};
  std::string previous;
  // kH2 is all 0xff, and each byte of 0x80 or more takes the cc prefix, so the previous hash is 32
  // repetitions of ccff after its dc0020 header.
  for (int i = 0; i < 32; ++i) previous += "ccff";
  const std::string want = compact("99 02 dc0020" + previous +
                                   " c4 10 01 90 a1 b2 c3 d4 7e 5f 8a 6b 7c 8d 9e 0f 1a 2b"
                                   " cf 17 97 9c fe 36 2a 00 00"
                                   " b1 64 69 64 3a 65 78 61 6d 70 6c 65 3a 61 6c 69 63 65"
                                   " 81 ab 53 70 69 6e 65 53 65 61 6c 65 64 91 a4 64 6f 6e 65"
                                   " c0"
                                   " 82 a1 61 a1 31 a1 62 a1 32"
                                   " c4 00");
  // Checks the literal itself, so a slip in the hand-written hex shows up here, before the
  // comparison.
  ASSERT_EQ(want.size(), 145u * 2);

  const auto bytes = to_canonical_bytes(e);
  ASSERT_TRUE(bytes.has_value()) << bytes.error().to_string();
  EXPECT_EQ(to_hex(*bytes), want);

  // The expected hash is fixed text, so a change to the form or to the hash function shows up here
  // even if the independent encoder changed the same way.
  const auto hash = e.compute_hash();
  ASSERT_TRUE(hash.has_value());
  EXPECT_EQ(hash_hex_full(*hash),
            "ba404615a9f359bdd423fc0843bbbb446e17896b7b6e36b58ba727b241268480");
}

// Entry types written alone, checked against the literal bytes the form prescribes.
TEST(CanonicalForm, EntryTypeLiterals) {
  using ET = EntryType;
  // Builds kH1's hash form by the rule the ramp comment names: bytes below 0x80 as one hex byte,
  // the rest after a cc prefix.
  std::string h1;
  for (std::uint8_t b : kH1)
    h1 += b < 0x80 ? to_hex(std::span(&b, 1)) : "cc" + to_hex(std::span(&b, 1));
  const std::string hash1 = "dc0020" + h1;
  // Every byte of kH3 is zero, and each zero byte takes one hex byte, so its form is the header
  // followed by 64 zero digits.
  const std::string zeros = "dc0020" + std::string(64, '0');
  const std::string u1 =
      "c410"
      "0190a1b2c3d47e5f8a6b7c8d9e0f1a2b";
  struct Row {
    const char* name;
    EntryType type;
    std::string want;
  };
  const std::vector<Row> rows = {
      {"bond data object", ET::BondLedgerRecord{"b", parse(R"({"b":1,"a":-1.5})")},
       compact("81 b0 426f6e644c65646765725265636f7264 92 a1 62"
               " 82 a1 61 cb bf f8 00 00 00 00 00 00 a1 62 01")},
      {"certificate return without summary", ET::CertificateReturn{kU1, kH1, std::nullopt},
       compact("81 b1 436572746966696361746552657475726e 92") + u1 + hash1},
      {"slice return without summary keeps a nil", ET::SliceReturn{kU1, kH3, true, std::nullopt},
       compact("81 ab 536c69636552657475726e 94") + u1 + zeros + "c3c0"},
      {"public chain anchor with a proof and no root",
       Boxed<ET::PublicChainAnchor>(ET::PublicChainAnchor{
           AnchorTarget{AnchorTarget::Bitcoin{}}, kH3, "", 1, 2, std::nullopt,
           Boxed<AggregateInclusionProof>(AggregateInclusionProof{kH3, 0, {}})}),
       compact("81 b1 5075626c6963436861696e416e63686f72 96 a7 426974636f696e") + zeros +
           "a0"
           "01"
           "02"
           "93" +
           zeros +
           "00"
           "90"},
      {"waypoint spine type without depth",
       ET::Genesis{kU1, Did(""), SpineConfig{SpineType{SpineType::Waypoint{}}, {}, false, {}}},
       compact("81 a7 47656e65736973 93") + u1 +
           compact("a0 94 81 a8 576179706f696e74 91 c0 c0 c2 c0")},
      {"code change context",
       ET::TemporalMoment{kH3, Boxed<Moment>(Moment{
                                   .context = MomentContext{MomentContext::CodeChange{"m", kH3}}})},
       compact("81 ae 54656d706f72616c4d6f6d656e74 92") + zeros + "99" + zeros +
           "920000"
           "a0" +
           zeros + "c400" + compact("93 aa 436f64654368616e6765 a1 6d") + zeros + "90c0c0"},
  };
  for (const auto& row : rows) {
    Bytes out = {0xee};  // appended after what the buffer holds
    // Writes only the entry type, not a whole entry, so each row's literal starts at the variant
    // map.
    ASSERT_TRUE(write_canonical_entry_type(row.type, out).has_value()) << row.name;
    EXPECT_EQ(to_hex(out), "ee" + row.want) << row.name;
  }
}

TEST(CanonicalForm, MatchesIndependentEncoder) {
  const std::vector<Case> cases = all_cases();
  ScratchDir dir;
  ASSERT_FALSE(dir.path().empty());

  D descriptions = D::array();
  std::vector<std::string> mine;
  for (const auto& c : cases) {
    const auto bytes = to_canonical_bytes(c.entry);
    ASSERT_TRUE(bytes.has_value()) << c.name << ": " << bytes.error().to_string();
    mine.push_back(to_hex(*bytes));
    descriptions.push_back(c.description);
  }
  // All descriptions go into one JSON array in case order. The script must print one hex line per
  // case in the same order, which the size check and the index loop both rely on.
  const std::string text = descriptions.dump();
  write_file(dir.path() / "descriptions.json",
             std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));

  // Both paths are single-quoted so that spaces in the scratch or source path reach the script as
  // single arguments.
  const auto oracle = run_lines("/usr/bin/python3 '" + oracle_script().string() + "' '" +
                                (dir.path() / "descriptions.json").string() + "'");
  ASSERT_TRUE(oracle.has_value())
      << "the encoder script failed (needs Debian's /usr/bin/python3 with python3-msgpack)";
  ASSERT_EQ(oracle->size(), cases.size());
  for (std::size_t i = 0; i < cases.size(); ++i) {
    // first_difference returns the empty string on a match, so a failure shows the sizes and the
    // first differing bytes instead of two long hex texts.
    EXPECT_EQ(first_difference(mine[i], (*oracle)[i]), "") << cases[i].name;
  }
}

TEST(EntryHash, MatchesB3sumOfCanonicalBytes) {
  const std::vector<Case> cases = all_cases();
  ScratchDir dir;
  ASSERT_FALSE(dir.path().empty());
  // --no-names makes b3sum print only the hash, one line per file in argument order, so line i
  // belongs to the file named i.
  std::string command = "b3sum --no-names";
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const auto bytes = to_canonical_bytes(cases[i].entry);
    ASSERT_TRUE(bytes.has_value()) << cases[i].name;
    const fs::path file = dir.path() / std::to_string(i);
    write_file(file, *bytes);
    command += " '" + file.string() + "'";
  }
  const auto sums = run_lines(command);
  ASSERT_TRUE(sums.has_value()) << "b3sum failed (installed by scripts/install-deps)";
  ASSERT_EQ(sums->size(), cases.size());
  for (std::size_t i = 0; i < cases.size(); ++i) {
    // compute_hash must equal the BLAKE3 digest of the canonical bytes written for the same case.
    const auto hash = cases[i].entry.compute_hash();
    ASSERT_TRUE(hash.has_value()) << cases[i].name;
    EXPECT_EQ(hash_hex_full(*hash), (*sums)[i]) << cases[i].name;
  }
}

TEST(EntryHash, CacheIsUsedAndFilledOnlyByHash) {
  Entry e = base_entry(EntryType::SpineSealed{"done"});
  const Hash32 fresh = e.compute_hash().value();
  EXPECT_FALSE(e.hash_cache.has_value()) << "compute_hash leaves the cache alone";

  // On a miss, hash() computes the hash and stores the result in hash_cache.
  EXPECT_EQ(e.hash().value(), fresh);
  EXPECT_EQ(e.hash_cache, fresh);

  // Once cached, hash() answers from the cache; compute_hash never reads it.
  e.hash_cache = kH3;
  EXPECT_EQ(e.hash().value(), kH3);
  EXPECT_EQ(e.compute_hash().value(), fresh);

  // A copy keeps the cache; the cache is no part of the form.
  Entry copy = e;
  EXPECT_EQ(copy.hash_cache, kH3);
  // Encoding the copy, which carries a wrong cached hash, gives the same bytes as a fresh entry
  // without one.
  EXPECT_EQ(to_canonical_bytes(copy).value(),
            to_canonical_bytes(base_entry(EntryType::SpineSealed{"done"})).value());
}

TEST(EntryHash, ChangingAnyFieldChangesTheHash) {
  const Entry base = base_entry(EntryType::SpineSealed{"done"});
  const Hash32 h = base.compute_hash().value();
  std::vector<std::pair<const char*, Entry>> variants;
  // Each variant copies base and changes exactly one of the nine fields, so a field missing from
  // the form would show up as an equal hash.
  const auto vary = [&](const char* what, auto change) {
    Entry e = base;
    change(e);
    variants.emplace_back(what, std::move(e));
  };
  vary("index", [](Entry& e) { e.index = 3; });
  vary("previous", [](Entry& e) { e.previous.reset(); });
  vary("spine id", [](Entry& e) { e.spine_id = kU2; });
  vary("timestamp", [](Entry& e) { e.timestamp += 1; });
  vary("committer", [](Entry& e) { e.committer = Did("did:example:bob"); });
  vary("entry type", [](Entry& e) { e.entry_type = EntryType::SpineSealed{std::nullopt}; });
  // A default payload replaces the absent one, so the payload's presence alone must change the
  // hash.
  vary("payload", [](Entry& e) { e.payload = PayloadRef{}; });
  vary("metadata", [](Entry& e) { e.metadata.emplace("k", "v"); });
  // A one-byte signature, against the empty signature in base.
  vary("signature", [](Entry& e) { e.signature = {0}; });
  for (const auto& [what, e] : variants) EXPECT_NE(e.compute_hash().value(), h) << what;
}

// A JSON value kind that JSON text never yields has no form: the write fails
// with a Serialization error, the caller's buffer and the cache stay as they were.
TEST(CanonicalForm, BinaryJsonValueIsRefused) {
  Entry e = base_entry(EntryType::BondLedgerRecord{
      "bond", nlohmann::json::object({{"x", nlohmann::json::binary({1, 2, 3})}})});
  const std::string text =
      "serialization error: canonical serialization failed: a binary JSON value has no "
      "canonical form";

  const auto bytes = to_canonical_bytes(e);
  ASSERT_FALSE(bytes.has_value());
  EXPECT_EQ(bytes.error().kind(), KelvarnError::Kind::Serialization);
  EXPECT_EQ(bytes.error().to_string(), text);

  Bytes out = {1, 2, 3};
  EXPECT_FALSE(write_canonical_entry(e, out).has_value());
  EXPECT_EQ(out, (Bytes{1, 2, 3}));

  const auto hash = e.hash();
  ASSERT_FALSE(hash.has_value());
  EXPECT_EQ(hash.error().to_string(), text);
  EXPECT_FALSE(e.hash_cache.has_value());
}

}  // namespace
}  // namespace kelvarn::core
