#include "core/descriptors/tool_catalogue.hpp"

#include <cstdint>
#include <span>

namespace kelvarn::core {
namespace {

// One argument of a tool, as its schema describes it.
struct Param {
  std::string_view name;
  std::string_view type;  // "a|b" for a choice of types; empty for any JSON value
  std::string_view description;
  bool required = false;
  std::int64_t default_value = -1;     // written when not negative
  std::string_view item_type = {};     // the items of an array of scalars
  std::span<const Param> fields = {};  // the items of an array of objects, or an object's members

  constexpr Param defaults_to(std::int64_t v) const {
    Param p = *this;
    p.default_value = v;
    return p;
  }
  constexpr Param of(std::string_view t) const {
    Param p = *this;
    p.item_type = t;
    return p;
  }
  constexpr Param with(std::span<const Param> f) const {
    Param p = *this;
    p.fields = f;
    return p;
  }
};

constexpr Param req(std::string_view name, std::string_view type, std::string_view description) {
  return Param{name, type, description, true};
}
constexpr Param opt(std::string_view name, std::string_view type, std::string_view description) {
  return Param{name, type, description, false};
}

struct Tool {
  std::string_view name;
  std::string_view description;
  std::span<const Param> params;
  bool lists_required = true;  // false: the schema has no `required` member
};

constexpr std::string_view kCertTypeDescription =
    "Certificate type: an object with one key naming the kind (DigitalGame, GameItem, "
    "DigitalCollectible, SoftwareLicense, DigitalMedia, AcademicCredential, "
    "ProfessionalLicense, ArtworkProvenance, DataProvenance or Custom) whose value holds its "
    "fields";
constexpr std::string_view kAnchorTargetDescription =
    "Target system: \"Bitcoin\" or \"Ethereum\", or an object {\"Rfc3161Tsa\": {\"tsa_url\"}}, "
    "{\"FederatedSpine\": {\"peer_id\"}}, {\"DataCommons\": {\"commons_id\"}} or "
    "{\"Other\": {\"name\"}}";
constexpr std::string_view kTxRefDescription =
    "Transaction hash or proof reference on external system";
constexpr std::string_view kBlockHeightDescription = "Block height or sequence number (0 if N/A)";
constexpr std::string_view kAnchorTimestampDescription = "Anchor confirmation timestamp (epoch ms)";

constexpr Param kSpineCreate[] = {
    req("name", "string", "Human-readable spine name"),
    req("owner", "string", "DID of the spine owner"),
};
constexpr Param kSpineGet[] = {req("spine_id", "string", "Spine ID")};
constexpr Param kSpineStatus[] = {req("spine_id", "string", "Spine ID to query")};
constexpr Param kSpineSeal[] = {
    req("spine_id", "string", "Spine ID to seal"),
    req("sealer", "string", "DID of the sealer"),
};
constexpr Param kEntryAppend[] = {
    req("spine_id", "string", "Target spine ID"),
    req("entry_type", "object",
        "Entry type to append: an object with one key naming the kind, whose value holds its "
        "fields"),
};
constexpr Param kEntryGet[] = {
    req("spine_id", "string", "Spine ID"),
    req("entry_hash", "string", "Entry hash (hex)"),
};
constexpr Param kEntryGetTip[] = {req("spine_id", "string", "Spine ID")};
constexpr Param kEntryList[] = {
    req("spine_id", "string", "Spine UUID"),
    opt("start", "integer", "Start index (0-based, default 0)").defaults_to(0),
    opt("limit", "integer", "Max entries to return (default 100)").defaults_to(100),
};
constexpr Param kEntryAppendBatch[] = {
    req("spine_id", "string", "Target spine ID"),
    req("entries", "array",
        "Array of entry types to append, each an object with one key naming the kind")
        .of("object"),
};
constexpr Param kCertificateMint[] = {
    req("spine_id", "string", "Spine to mint on"),
    req("owner", "string", "Owner DID"),
    req("cert_type", "object", kCertTypeDescription),
    opt("name", "string", "Certificate name"),
};
constexpr Param kMintItem[] = {
    req("cert_type", "object", kCertTypeDescription),
    req("owner", "string", "Owner DID"),
    opt("metadata", "object", "Optional certificate metadata"),
};
constexpr Param kCertificateMintBatch[] = {
    req("spine_id", "string", "Target spine ID"),
    req("items", "array", "Array of certificates to mint").with(kMintItem),
};
constexpr Param kCertificateId[] = {req("certificate_id", "string", "Certificate ID")};
constexpr Param kCertificateTransfer[] = {
    req("certificate_id", "string", "Certificate ID"),
    req("from", "string", "Current owner DID"),
    req("to", "string", "New owner DID"),
};
constexpr Param kLoanTerms[] = {
    opt("duration_secs", "integer", "Loan duration in seconds"),
    opt("grace_period_secs", "integer", "Grace period after the loan ends, in seconds"),
    req("auto_return", "boolean", "Whether the certificate returns by itself when the loan ends"),
    req("allowed_operations", "array", "Operations the borrower may perform").of("string"),
    req("forbidden_operations", "array", "Operations the borrower may not perform").of("string"),
    req("allow_sublend", "boolean", "Whether the borrower may lend the certificate on"),
    opt("max_sublend_depth", "integer", "Deepest chain of sub-loans allowed"),
};
constexpr Param kCertificateLoan[] = {
    req("certificate_id", "string", "Certificate ID"),
    req("lender", "string", "Lender DID"),
    req("borrower", "string", "Borrower DID"),
    req("terms", "object", "Loan terms").with(kLoanTerms),
};
constexpr Param kCertificateReturn[] = {
    req("certificate_id", "string", "Certificate ID"),
    req("returner", "string", "Borrower DID returning the certificate"),
};
constexpr Param kSliceAnchor[] = {
    req("waypoint_spine_id", "string", "Waypoint spine ID"),
    req("slice_id", "string", "Slice ID"),
    req("origin_spine_id", "string", "Origin spine ID"),
    req("committer", "string", "Committer DID"),
};
constexpr Param kSliceCheckout[] = {
    req("waypoint_spine_id", "string", "Waypoint spine ID"),
    req("slice_id", "string", "Slice ID"),
    req("requester", "string", "Requester DID"),
};
constexpr Param kProofGenerate[] = {
    req("spine_id", "string", "Spine ID"),
    req("entry_hash", "string", "Entry hash to prove (hex)"),
};
constexpr Param kProofVerify[] = {
    req("spine_id", "string", "Spine ID"),
    req("entry_hash", "string", "Entry hash (hex)"),
    req("proof", "object", "Inclusion proof object"),
};
constexpr Param kSessionDehydrate[] = {
    req("spine_id", "string", "Target spine ID"),
    req("session_id", "string", "Session UUID"),
    req("committer", "string", "Committer DID"),
    opt("session_type", "string", "Session type label (default: session)"),
};
constexpr Param kSessionCommit[] = {
    req("spine_id", "string", "Target spine ID"),
    req("session_id", "string", "Session UUID"),
    req("session_hash", "string", "Session DAG root hash (hex)"),
    req("vertex_count", "integer", "Number of vertices"),
    req("committer", "string", "Committer DID"),
};
constexpr Param kBraidCommit[] = {
    req("spine_id", "string", "Target spine ID"),
    req("braid_id", "string", "Braid UUID"),
    req("braid_hash", "string", "Braid hash (hex)"),
    req("subjects", "array", "Subject DIDs").of("string"),
    req("committer", "string", "Committer DID"),
};
constexpr Param kAnchorPublish[] = {
    req("spine_id", "string", "Spine ID (UUID)"),
    req("anchor_target", "string|object", kAnchorTargetDescription),
    req("tx_ref", "string", kTxRefDescription),
    opt("block_height", "integer", kBlockHeightDescription),
    req("anchor_timestamp", "integer", kAnchorTimestampDescription),
};
constexpr Param kAnchorPublishBatch[] = {
    req("spine_ids", "array", "Spine IDs (UUIDs) to include in the batch").of("string"),
    req("anchor_target", "string|object", kAnchorTargetDescription),
    req("tx_ref", "string", kTxRefDescription),
    opt("block_height", "integer", kBlockHeightDescription),
    req("anchor_timestamp", "integer", kAnchorTimestampDescription),
};
constexpr Param kAnchorVerify[] = {
    req("spine_id", "string", "Spine ID (UUID)"),
    opt("anchor_entry_hash", "array",
        "Specific anchor entry hash (an array of 32 byte values); omit for latest")
        .of("integer"),
};
constexpr Param kBondStore[] = {
    req("bond_id", "string", "Unique bond identifier"),
    req("data", "", "Bond data to persist (opaque JSON)"),
};
constexpr Param kBondRetrieve[] = {req("bond_id", "string", "Bond identifier to look up")};
constexpr Param kTrustAnchor[] = {
    req("entry_type", "object",
        "Trust-domain EntryType variant (KeyExchange, TrustIssuerRegistration, or "
        "TokenVerificationCrossGate)"),
};
constexpr Param kTrustQuery[] = {req("gate_did", "string", "Gate DID to query trust events for")};

constexpr Tool kTools[] = {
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

nlohmann::json object_schema(std::span<const Param> params, bool lists_required);

nlohmann::json type_value(std::string_view type) {
  const std::size_t bar = type.find('|');
  if (bar == std::string_view::npos) return type;
  nlohmann::json choice = nlohmann::json::array();
  for (std::size_t from = 0;;) {
    const std::size_t end = type.find('|', from);
    choice.emplace_back(type.substr(from, end - from));
    if (end == std::string_view::npos) return choice;
    from = end + 1;
  }
}

nlohmann::json param_schema(const Param& p) {
  nlohmann::json schema = nlohmann::json::object();
  if (!p.type.empty()) schema["type"] = type_value(p.type);
  schema["description"] = p.description;
  if (p.default_value >= 0) schema["default"] = static_cast<std::uint64_t>(p.default_value);
  if (p.type == "array") {
    if (p.fields.empty()) {
      schema["items"] = nlohmann::json::object();
      schema["items"]["type"] = p.item_type;
    } else {
      schema["items"] = object_schema(p.fields, true);
    }
  } else if (!p.fields.empty()) {
    nlohmann::json members = object_schema(p.fields, true);
    schema["properties"] = std::move(members["properties"]);
    schema["required"] = std::move(members["required"]);
  }
  return schema;
}

nlohmann::json object_schema(std::span<const Param> params, bool lists_required) {
  nlohmann::json properties = nlohmann::json::object();
  nlohmann::json required = nlohmann::json::array();
  for (const Param& p : params) {
    properties[std::string(p.name)] = param_schema(p);
    if (p.required) required.emplace_back(p.name);
  }
  nlohmann::json schema = nlohmann::json::object();
  schema["type"] = "object";
  schema["properties"] = std::move(properties);
  if (lists_required) schema["required"] = std::move(required);
  return schema;
}

}  // namespace

nlohmann::json make_tool_descriptor(std::string_view name, std::string_view description,
                                    const nlohmann::json& input_schema) {
  nlohmann::json tool = nlohmann::json::object();
  tool["name"] = name;
  tool["description"] = description;
  tool["inputSchema"] = input_schema;
  return tool;
}

nlohmann::json build_tools_list() {
  nlohmann::json tools = nlohmann::json::array();
  tools.get_ref<nlohmann::json::array_t&>().reserve(std::size(kTools));
  for (const Tool& t : kTools) {
    tools.push_back(
        make_tool_descriptor(t.name, t.description, object_schema(t.params, t.lists_required)));
  }
  nlohmann::json doc = nlohmann::json::object();
  doc["tools"] = std::move(tools);
  return doc;
}

const nlohmann::json& tools_list_document() {
  static const nlohmann::json doc = build_tools_list();
  return doc;
}

}  // namespace kelvarn::core
