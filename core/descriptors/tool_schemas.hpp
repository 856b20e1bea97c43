/*
 * Holds the tool catalogue as constexpr data. Param rows each describe one argument and are
 * grouped into per-tool arrays, and the Tool rows in kCatalogue point at those arrays by span.
 * Nested arguments point at further Param arrays through fields, so a table must be defined before
 * any row that refers to it. tool_catalogue.cpp turns this data into JSON Schema.
 */
#pragma once
// The tool catalogue's data: the service's operations as tools, each with a
// name, a description and the arguments its JSON Schema describes, in the
// order "tools.list" publishes them. The rows of the operation table point
// at their tools here (tools::named).

#include <cstdint>
#include <span>
#include <string_view>

namespace kelvarn::core::tools {

// One argument of a tool, as its schema describes it.
struct Param {
  // Becomes the key under properties in the schema, and is listed under required when required is
  // set.
  std::string_view name;
  std::string_view type;  // "a|b" for a choice of types; empty for any JSON value
  std::string_view description;
  // Set by req and opt; when true, the name goes into the enclosing schema's required list.
  bool required = false;
  std::int64_t default_value = -1;     // written when not negative
  std::string_view item_type = {};     // the items of an array of scalars
  std::span<const Param> fields = {};  // the items of an array of objects, or an object's members

  // Returns a changed copy and leaves the original as it is, so a row can be written as one
  // constexpr expression, e.g. opt("limit", ...).defaults_to(100).
  constexpr Param defaults_to(std::int64_t v) const {
    Param p = *this;
    p.default_value = v;
    return p;
  }
  // Read only when type is "array" and fields is empty, so .of("string") on subjects gives items
  // {"type": "string"}.
  constexpr Param of(std::string_view t) const {
    Param p = *this;
    p.item_type = t;
    return p;
  }
  // Under an array, the fields describe each item; under any other type, they become the members.
  // The span must refer to a table with static storage, as the k tables here do.
  constexpr Param with(std::span<const Param> f) const {
    Param p = *this;
    p.fields = f;
    return p;
  }
};

// A required parameter with no default and no nested fields; aggregate initialization leaves the
// later members at their defaults.
constexpr Param req(std::string_view name, std::string_view type, std::string_view description) {
  return Param{name, type, description, true};
}
// The same as req, but the name is left out of the required list.
constexpr Param opt(std::string_view name, std::string_view type, std::string_view description) {
  return Param{name, type, description, false};
}

// One row of the catalogue; the builder makes one tools.list entry per row.
struct Tool {
  std::string_view name;
  std::string_view description;
  // Empty for a tool that takes no arguments, whose schema then has an empty properties object.
  std::span<const Param> params;
  bool lists_required = true;  // false: the schema has no `required` member
};

// Shared by certificate_mint and by each item of certificate_mint_batch, so the two schemas
// describe cert_type alike.
inline constexpr std::string_view kCertTypeDescription =
    "Certificate type: an object with one key naming the kind (DigitalGame, GameItem, "
    "DigitalCollectible, SoftwareLicense, DigitalMedia, AcademicCredential, "
    "ProfessionalLicense, ArtworkProvenance, DataProvenance or Custom) whose value holds its "
    "fields";
// Shared by the single and batch anchor tools. The argument's type is "string|object" to admit
// both the bare names and the object forms.
inline constexpr std::string_view kAnchorTargetDescription =
    "Target system: \"Bitcoin\" or \"Ethereum\", or an object {\"Rfc3161Tsa\": {\"tsa_url\"}}, "
    "{\"FederatedSpine\": {\"peer_id\"}}, {\"DataCommons\": {\"commons_id\"}} or "
    "{\"Other\": {\"name\"}}";
// This and the next descriptions are shared by kAnchorPublish and kAnchorPublishBatch so the two
// schemas read alike.
inline constexpr std::string_view kTxRefDescription =
    "Transaction hash or proof reference on external system";
inline constexpr std::string_view kBlockHeightDescription =
    "Block height or sequence number (0 if N/A)";
inline constexpr std::string_view kAnchorTimestampDescription =
    "Anchor confirmation timestamp (epoch ms)";

inline constexpr Param kSpineCreate[] = {
    req("name", "string", "Human-readable spine name"),
    req("owner", "string", "DID of the spine owner"),
};
inline constexpr Param kSpineGet[] = {req("spine_id", "string", "Spine ID")};
inline constexpr Param kSpineStatus[] = {req("spine_id", "string", "Spine ID to query")};
inline constexpr Param kSpineSeal[] = {
    req("spine_id", "string", "Spine ID to seal"),
    req("sealer", "string", "DID of the sealer"),
};
inline constexpr Param kEntryAppend[] = {
    req("spine_id", "string", "Target spine ID"),
    req("entry_type", "object",
        "Entry type to append: an object with one key naming the kind, whose value holds its "
        "fields"),
};
inline constexpr Param kEntryGet[] = {
    req("spine_id", "string", "Spine ID"),
    req("entry_hash", "string", "Entry hash (hex)"),
};
inline constexpr Param kEntryGetTip[] = {req("spine_id", "string", "Spine ID")};
// start and limit are optional, yet their schemas still show default 0 and default 100.
inline constexpr Param kEntryList[] = {
    req("spine_id", "string", "Spine UUID"),
    opt("start", "integer", "Start index (0-based, default 0)").defaults_to(0),
    opt("limit", "integer", "Max entries to return (default 100)").defaults_to(100),
};
// entries uses of("object") rather than with, so each item's schema is just {"type": "object"},
// with no members.
inline constexpr Param kEntryAppendBatch[] = {
    req("spine_id", "string", "Target spine ID"),
    req("entries", "array",
        "Array of entry types to append, each an object with one key naming the kind")
        .of("object"),
};
inline constexpr Param kCertificateMint[] = {
    req("spine_id", "string", "Spine to mint on"),
    req("owner", "string", "Owner DID"),
    req("cert_type", "object", kCertTypeDescription),
    opt("name", "string", "Certificate name"),
};
// The schema of each element of items in certificate_mint_batch; it comes before
// kCertificateMintBatch because that table points at it.
inline constexpr Param kMintItem[] = {
    req("cert_type", "object", kCertTypeDescription),
    req("owner", "string", "Owner DID"),
    opt("metadata", "object", "Optional certificate metadata"),
};
inline constexpr Param kCertificateMintBatch[] = {
    req("spine_id", "string", "Target spine ID"),
    req("items", "array", "Array of certificates to mint").with(kMintItem),
};
// Shared by get, verify, lifecycle and history, which all take only the certificate ID.
inline constexpr Param kCertificateId[] = {req("certificate_id", "string", "Certificate ID")};
inline constexpr Param kCertificateTransfer[] = {
    req("certificate_id", "string", "Certificate ID"),
    req("from", "string", "Current owner DID"),
    req("to", "string", "New owner DID"),
};
// The members of the terms object. Duration, grace period and sub-loan depth are optional; the
// other four are required.
inline constexpr Param kLoanTerms[] = {
    opt("duration_secs", "integer", "Loan duration in seconds"),
    opt("grace_period_secs", "integer", "Grace period after the loan ends, in seconds"),
    req("auto_return", "boolean", "Whether the certificate returns by itself when the loan ends"),
    req("allowed_operations", "array", "Operations the borrower may perform").of("string"),
    req("forbidden_operations", "array", "Operations the borrower may not perform").of("string"),
    req("allow_sublend", "boolean", "Whether the borrower may lend the certificate on"),
    opt("max_sublend_depth", "integer", "Deepest chain of sub-loans allowed"),
};
// terms has fields and is not an array, so its schema inlines kLoanTerms as properties and
// required.
inline constexpr Param kCertificateLoan[] = {
    req("certificate_id", "string", "Certificate ID"),
    req("lender", "string", "Lender DID"),
    req("borrower", "string", "Borrower DID"),
    req("terms", "object", "Loan terms").with(kLoanTerms),
};
inline constexpr Param kCertificateReturn[] = {
    req("certificate_id", "string", "Certificate ID"),
    req("returner", "string", "Borrower DID returning the certificate"),
};
inline constexpr Param kSliceAnchor[] = {
    req("waypoint_spine_id", "string", "Waypoint spine ID"),
    req("slice_id", "string", "Slice ID"),
    req("origin_spine_id", "string", "Origin spine ID"),
    req("committer", "string", "Committer DID"),
};
inline constexpr Param kSliceCheckout[] = {
    req("waypoint_spine_id", "string", "Waypoint spine ID"),
    req("slice_id", "string", "Slice ID"),
    req("requester", "string", "Requester DID"),
};
inline constexpr Param kProofGenerate[] = {
    req("spine_id", "string", "Spine ID"),
    req("entry_hash", "string", "Entry hash to prove (hex)"),
};
inline constexpr Param kProofVerify[] = {
    req("spine_id", "string", "Spine ID"),
    req("entry_hash", "string", "Entry hash (hex)"),
    req("proof", "object", "Inclusion proof object"),
};
// session_type has no numeric default; default_value holds only integers, so a string default
// appears in the description alone.
inline constexpr Param kSessionDehydrate[] = {
    req("spine_id", "string", "Target spine ID"),
    req("session_id", "string", "Session UUID"),
    req("committer", "string", "Committer DID"),
    opt("session_type", "string", "Session type label (default: session)"),
};
inline constexpr Param kSessionCommit[] = {
    req("spine_id", "string", "Target spine ID"),
    req("session_id", "string", "Session UUID"),
    req("session_hash", "string", "Session DAG root hash (hex)"),
    req("vertex_count", "integer", "Number of vertices"),
    req("committer", "string", "Committer DID"),
};
// subjects is an array of strings, so its items schema is {"type": "string"}.
inline constexpr Param kBraidCommit[] = {
    req("spine_id", "string", "Target spine ID"),
    req("braid_id", "string", "Braid UUID"),
    req("braid_hash", "string", "Braid hash (hex)"),
    req("subjects", "array", "Subject DIDs").of("string"),
    req("committer", "string", "Committer DID"),
};
// anchor_target is written as a two-type choice; block_height alone is optional.
inline constexpr Param kAnchorPublish[] = {
    req("spine_id", "string", "Spine ID (UUID)"),
    req("anchor_target", "string|object", kAnchorTargetDescription),
    req("tx_ref", "string", kTxRefDescription),
    opt("block_height", "integer", kBlockHeightDescription),
    req("anchor_timestamp", "integer", kAnchorTimestampDescription),
};
// Matches kAnchorPublish except that spine_ids, an array of strings, takes the place of spine_id.
inline constexpr Param kAnchorPublishBatch[] = {
    req("spine_ids", "array", "Spine IDs (UUIDs) to include in the batch").of("string"),
    req("anchor_target", "string|object", kAnchorTargetDescription),
    req("tx_ref", "string", kTxRefDescription),
    opt("block_height", "integer", kBlockHeightDescription),
    req("anchor_timestamp", "integer", kAnchorTimestampDescription),
};
inline constexpr Param kAnchorVerify[] = {
    req("spine_id", "string", "Spine ID (UUID)"),
    opt("anchor_entry_hash", "array",
        "Specific anchor entry hash (an array of 32 byte values); omit for latest")
        .of("integer"),
};
inline constexpr Param kBondStore[] = {
    req("bond_id", "string", "Unique bond identifier"),
    req("data", "", "Bond data to persist (opaque JSON)"),
};
inline constexpr Param kBondRetrieve[] = {req("bond_id", "string", "Bond identifier to look up")};
// A single required object whose variants are named only in the description.
inline constexpr Param kTrustAnchor[] = {
    req("entry_type", "object",
        "Trust-domain EntryType variant (KeyExchange, TrustIssuerRegistration, or "
        "TokenVerificationCrossGate)"),
};
inline constexpr Param kTrustQuery[] = {
    req("gate_did", "string", "Gate DID to query trust events for")};

// Listed in the order tools.list publishes. Tools without arguments pass {}. Only spine_list also
// sets lists_required to false, so its schema has no required key, while the other no-argument
// tools publish an empty required array.
inline constexpr Tool kCatalogue[] = {
    {"spine_create", "Create a new sovereign spine (append-only ledger)", kSpineCreate},
    {"spine_get", "Get a spine by ID", kSpineGet},
    {"spine_list", "List all spine IDs in the store", {}, false},
    {"spine_status",
     "Get comprehensive spine status: entry count, tip, state, and associated sessions",
     kSpineStatus},
    {"spine_seal", "Seal a spine (make permanently read-only)", kSpineSeal},
    {"entry_append", "Append an entry to a spine", kEntryAppend},
    {"entry_get", "Get an entry by spine ID and index", kEntryGet},
    {"entry_get_tip", "Get the latest (tip) entry of a spine", kEntryGetTip},
    {"entry_list", "List entries in a spine (paginated)", kEntryList},
    {"entry_append_batch", "Append multiple entries to a spine in one batch (amortized I/O)",
     kEntryAppendBatch},
    {"certificate_mint", "Mint a new certificate (memory-bound object)", kCertificateMint},
    {"certificate_mint_batch", "Mint multiple certificates in one batch (amortized I/O)",
     kCertificateMintBatch},
    {"certificate_get", "Get certificate by ID", kCertificateId},
    {"certificate_transfer", "Transfer certificate ownership", kCertificateTransfer},
    {"certificate_loan", "Loan a certificate to another identity", kCertificateLoan},
    {"certificate_return", "Return a loaned certificate", kCertificateReturn},
    {"certificate_verify", "Verify a certificate's integrity and provenance checks",
     kCertificateId},
    {"certificate_lifecycle", "Get ordered lifecycle entries for a certificate", kCertificateId},
    {"certificate_history", "Get structured certificate history with ownership and loan records",
     kCertificateId},
    {"slice_anchor", "Anchor a slice on a waypoint spine", kSliceAnchor},
    {"slice_checkout", "Checkout a slice from a waypoint spine", kSliceCheckout},
    {"proof_generate_inclusion", "Generate an inclusion proof for an entry", kProofGenerate},
    {"proof_verify_inclusion", "Verify an inclusion proof", kProofVerify},
    {"session_dehydrate",
     "Dehydrate a session \u2014 compute content-addressed summary without committing",
     kSessionDehydrate},
    {"session_commit", "Commit an ephemeral session to permanent storage", kSessionCommit},
    {"braid_commit", "Commit a semantic attribution braid", kBraidCommit},
    {"anchor_publish", "Record a public chain anchor on a spine (external provenance verification)",
     kAnchorPublish},
    {"anchor_publish_batch",
     "Record an aggregate batch anchor across multiple spines (Merkle aggregation)",
     kAnchorPublishBatch},
    {"anchor_verify", "Verify a spine's state against a recorded public chain anchor",
     kAnchorVerify},
    {"bonding_ledger_store", "Store an ionic bond record in the permanent ledger", kBondStore},
    {"bonding_ledger_retrieve", "Retrieve a bond record by ID", kBondRetrieve},
    {"bonding_ledger_list", "List all stored bond identifiers", {}},
    {"trust_anchor", "Anchor a cross-gate trust event as a permanent ledger entry", kTrustAnchor},
    {"trust_query", "Query trust events involving a specific gate DID", kTrustQuery},
    {"trust_event_count", "Return the number of trust events in the ledger", {}},
    {"health_check", "Check Kelvarn health status", {}},
    {"capability_list", "List all Kelvarn capabilities and methods", {}},
    {"identity_get", "Get Kelvarn vantid identity (name, version, domain, license)", {}},
};

// The catalogue's tool of that name; a name of no tool does not compile.
consteval const Tool* named(std::string_view name) {
  // A linear search, run during compilation, comparing names exactly.
  for (const Tool& tool : kCatalogue) {
    if (tool.name == name) return &tool;
  }
  // Reaching a throw in a consteval call is not a constant expression, so an unknown name fails
  // the build instead of throwing at run time.
  throw "no tool of that name in the catalogue";
}

}  // namespace kelvarn::core::tools
