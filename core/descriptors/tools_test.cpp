/*
 * Checks that tools_list_document() yields exactly the catalogue held in kCatalogue, and that
 * repeated calls hand back one shared object. The expected text is parsed with nlohmann::json, and
 * both sides are written with json::dump. Because object keys come out sorted, the order of
 * members inside each object of the literal is free. Array order must still match: the tools
 * themselves, each required list and each type list. The literal uses the raw-string delimiter j
 * because descriptions such as spine_seal's contain a closing parenthesis followed by a quote,
 * which would end a plain R"( literal early.
 */
#include <string>

#include <gtest/gtest.h>

#include "core/descriptors/tool_catalogue.hpp"
#include "core/json/writer.hpp"

namespace kelvarn::core {
namespace {

// The catalogue as published, in catalogue order (member order inside an
// object does not matter here: the value sorts its keys).
constexpr std::string_view kCatalogue = R"j(
{"tools": [
 {"name": "spine_create", "description": "Create a new sovereign spine (append-only ledger)", "inputSchema": {"type": "object", "required": ["name", "owner"], "properties": {
  "name": {"type": "string", "description": "Human-readable spine name"},
  "owner": {"type": "string", "description": "DID of the spine owner"}
 }}},
 {"name": "spine_get", "description": "Get a spine by ID", "inputSchema": {"type": "object", "required": ["spine_id"], "properties": {
  "spine_id": {"type": "string", "description": "Spine ID"}
 }}},
 {"name": "spine_list", "description": "List all spine IDs in the store", "inputSchema": {"type": "object", "properties": {}}},
 {"name": "spine_status", "description": "Get comprehensive spine status: entry count, tip, state, and associated sessions", "inputSchema": {"type": "object", "required": ["spine_id"], "properties": {
  "spine_id": {"type": "string", "description": "Spine ID to query"}
 }}},
 {"name": "spine_seal", "description": "Seal a spine (make permanently read-only)", "inputSchema": {"type": "object", "required": ["spine_id", "sealer"], "properties": {
  "spine_id": {"type": "string", "description": "Spine ID to seal"},
  "sealer": {"type": "string", "description": "DID of the sealer"}
 }}},
 {"name": "entry_append", "description": "Append an entry to a spine", "inputSchema": {"type": "object", "required": ["spine_id", "entry_type"], "properties": {
  "spine_id": {"type": "string", "description": "Target spine ID"},
  "entry_type": {"type": "object", "description": "Entry type to append: an object with one key naming the kind, whose value holds its fields"}
 }}},
 {"name": "entry_get", "description": "Get an entry by spine ID and index", "inputSchema": {"type": "object", "required": ["spine_id", "entry_hash"], "properties": {
  "spine_id": {"type": "string", "description": "Spine ID"},
  "entry_hash": {"type": "string", "description": "Entry hash (hex)"}
 }}},
 {"name": "entry_get_tip", "description": "Get the latest (tip) entry of a spine", "inputSchema": {"type": "object", "required": ["spine_id"], "properties": {
  "spine_id": {"type": "string", "description": "Spine ID"}
 }}},
 {"name": "entry_list", "description": "List entries in a spine (paginated)", "inputSchema": {"type": "object", "required": ["spine_id"], "properties": {
  "spine_id": {"type": "string", "description": "Spine UUID"},
  "start": {"type": "integer", "description": "Start index (0-based, default 0)", "default": 0},
  "limit": {"type": "integer", "description": "Max entries to return (default 100)", "default": 100}
 }}},
 {"name": "entry_append_batch", "description": "Append multiple entries to a spine in one batch (amortized I/O)", "inputSchema": {"type": "object", "required": ["spine_id", "entries"], "properties": {
  "spine_id": {"type": "string", "description": "Target spine ID"},
  "entries": {"type": "array", "description": "Array of entry types to append, each an object with one key naming the kind", "items": {"type": "object"}}
 }}},
 {"name": "certificate_mint", "description": "Mint a new certificate (memory-bound object)", "inputSchema": {"type": "object", "required": ["spine_id", "owner", "cert_type"], "properties": {
  "spine_id": {"type": "string", "description": "Spine to mint on"},
  "owner": {"type": "string", "description": "Owner DID"},
  "cert_type": {"type": "object", "description": "Certificate type: an object with one key naming the kind (DigitalGame, GameItem, DigitalCollectible, SoftwareLicense, DigitalMedia, AcademicCredential, ProfessionalLicense, ArtworkProvenance, DataProvenance or Custom) whose value holds its fields"},
  "name": {"type": "string", "description": "Certificate name"}
 }}},
 {"name": "certificate_mint_batch", "description": "Mint multiple certificates in one batch (amortized I/O)", "inputSchema": {"type": "object", "required": ["spine_id", "items"], "properties": {
  "spine_id": {"type": "string", "description": "Target spine ID"},
  "items": {"type": "array", "description": "Array of certificates to mint", "items": {"type": "object", "properties": {"cert_type": {"type": "object", "description": "Certificate type: an object with one key naming the kind (DigitalGame, GameItem, DigitalCollectible, SoftwareLicense, DigitalMedia, AcademicCredential, ProfessionalLicense, ArtworkProvenance, DataProvenance or Custom) whose value holds its fields"}, "owner": {"type": "string", "description": "Owner DID"}, "metadata": {"type": "object", "description": "Optional certificate metadata"}}, "required": ["cert_type", "owner"]}}
 }}},
 {"name": "certificate_get", "description": "Get certificate by ID", "inputSchema": {"type": "object", "required": ["certificate_id"], "properties": {
  "certificate_id": {"type": "string", "description": "Certificate ID"}
 }}},
 {"name": "certificate_transfer", "description": "Transfer certificate ownership", "inputSchema": {"type": "object", "required": ["certificate_id", "from", "to"], "properties": {
  "certificate_id": {"type": "string", "description": "Certificate ID"},
  "from": {"type": "string", "description": "Current owner DID"},
  "to": {"type": "string", "description": "New owner DID"}
 }}},
 {"name": "certificate_loan", "description": "Loan a certificate to another identity", "inputSchema": {"type": "object", "required": ["certificate_id", "lender", "borrower", "terms"], "properties": {
  "certificate_id": {"type": "string", "description": "Certificate ID"},
  "lender": {"type": "string", "description": "Lender DID"},
  "borrower": {"type": "string", "description": "Borrower DID"},
  "terms": {"type": "object", "description": "Loan terms", "properties": {"duration_secs": {"type": "integer", "description": "Loan duration in seconds"}, "grace_period_secs": {"type": "integer", "description": "Grace period after the loan ends, in seconds"}, "auto_return": {"type": "boolean", "description": "Whether the certificate returns by itself when the loan ends"}, "allowed_operations": {"type": "array", "description": "Operations the borrower may perform", "items": {"type": "string"}}, "forbidden_operations": {"type": "array", "description": "Operations the borrower may not perform", "items": {"type": "string"}}, "allow_sublend": {"type": "boolean", "description": "Whether the borrower may lend the certificate on"}, "max_sublend_depth": {"type": "integer", "description": "Deepest chain of sub-loans allowed"}}, "required": ["auto_return", "allowed_operations", "forbidden_operations", "allow_sublend"]}
 }}},
 {"name": "certificate_return", "description": "Return a loaned certificate", "inputSchema": {"type": "object", "required": ["certificate_id", "returner"], "properties": {
  "certificate_id": {"type": "string", "description": "Certificate ID"},
  "returner": {"type": "string", "description": "Borrower DID returning the certificate"}
 }}},
 {"name": "certificate_verify", "description": "Verify a certificate's integrity and provenance checks", "inputSchema": {"type": "object", "required": ["certificate_id"], "properties": {
  "certificate_id": {"type": "string", "description": "Certificate ID"}
 }}},
 {"name": "certificate_lifecycle", "description": "Get ordered lifecycle entries for a certificate", "inputSchema": {"type": "object", "required": ["certificate_id"], "properties": {
  "certificate_id": {"type": "string", "description": "Certificate ID"}
 }}},
 {"name": "certificate_history", "description": "Get structured certificate history with ownership and loan records", "inputSchema": {"type": "object", "required": ["certificate_id"], "properties": {
  "certificate_id": {"type": "string", "description": "Certificate ID"}
 }}},
 {"name": "slice_anchor", "description": "Anchor a slice on a waypoint spine", "inputSchema": {"type": "object", "required": ["waypoint_spine_id", "slice_id", "origin_spine_id", "committer"], "properties": {
  "waypoint_spine_id": {"type": "string", "description": "Waypoint spine ID"},
  "slice_id": {"type": "string", "description": "Slice ID"},
  "origin_spine_id": {"type": "string", "description": "Origin spine ID"},
  "committer": {"type": "string", "description": "Committer DID"}
 }}},
 {"name": "slice_checkout", "description": "Checkout a slice from a waypoint spine", "inputSchema": {"type": "object", "required": ["waypoint_spine_id", "slice_id", "requester"], "properties": {
  "waypoint_spine_id": {"type": "string", "description": "Waypoint spine ID"},
  "slice_id": {"type": "string", "description": "Slice ID"},
  "requester": {"type": "string", "description": "Requester DID"}
 }}},
 {"name": "proof_generate_inclusion", "description": "Generate an inclusion proof for an entry", "inputSchema": {"type": "object", "required": ["spine_id", "entry_hash"], "properties": {
  "spine_id": {"type": "string", "description": "Spine ID"},
  "entry_hash": {"type": "string", "description": "Entry hash to prove (hex)"}
 }}},
 {"name": "proof_verify_inclusion", "description": "Verify an inclusion proof", "inputSchema": {"type": "object", "required": ["spine_id", "entry_hash", "proof"], "properties": {
  "spine_id": {"type": "string", "description": "Spine ID"},
  "entry_hash": {"type": "string", "description": "Entry hash (hex)"},
  "proof": {"type": "object", "description": "Inclusion proof object"}
 }}},
 {"name": "session_dehydrate", "description": "Dehydrate a session — compute content-addressed summary without committing", "inputSchema": {"type": "object", "required": ["spine_id", "session_id", "committer"], "properties": {
  "spine_id": {"type": "string", "description": "Target spine ID"},
  "session_id": {"type": "string", "description": "Session UUID"},
  "committer": {"type": "string", "description": "Committer DID"},
  "session_type": {"type": "string", "description": "Session type label (default: session)"}
 }}},
 {"name": "session_commit", "description": "Commit an ephemeral session to permanent storage", "inputSchema": {"type": "object", "required": ["spine_id", "session_id", "session_hash", "vertex_count", "committer"], "properties": {
  "spine_id": {"type": "string", "description": "Target spine ID"},
  "session_id": {"type": "string", "description": "Session UUID"},
  "session_hash": {"type": "string", "description": "Session DAG root hash (hex)"},
  "vertex_count": {"type": "integer", "description": "Number of vertices"},
  "committer": {"type": "string", "description": "Committer DID"}
 }}},
 {"name": "braid_commit", "description": "Commit a semantic attribution braid", "inputSchema": {"type": "object", "required": ["spine_id", "braid_id", "braid_hash", "subjects", "committer"], "properties": {
  "spine_id": {"type": "string", "description": "Target spine ID"},
  "braid_id": {"type": "string", "description": "Braid UUID"},
  "braid_hash": {"type": "string", "description": "Braid hash (hex)"},
  "subjects": {"type": "array", "description": "Subject DIDs", "items": {"type": "string"}},
  "committer": {"type": "string", "description": "Committer DID"}
 }}},
 {"name": "anchor_publish", "description": "Record a public chain anchor on a spine (external provenance verification)", "inputSchema": {"type": "object", "required": ["spine_id", "anchor_target", "tx_ref", "anchor_timestamp"], "properties": {
  "spine_id": {"type": "string", "description": "Spine ID (UUID)"},
  "anchor_target": {"type": ["string", "object"], "description": "Target system: \"Bitcoin\" or \"Ethereum\", or an object {\"Rfc3161Tsa\": {\"tsa_url\"}}, {\"FederatedSpine\": {\"peer_id\"}}, {\"DataCommons\": {\"commons_id\"}} or {\"Other\": {\"name\"}}"},
  "tx_ref": {"type": "string", "description": "Transaction hash or proof reference on external system"},
  "block_height": {"type": "integer", "description": "Block height or sequence number (0 if N/A)"},
  "anchor_timestamp": {"type": "integer", "description": "Anchor confirmation timestamp (epoch ms)"}
 }}},
 {"name": "anchor_publish_batch", "description": "Record an aggregate batch anchor across multiple spines (Merkle aggregation)", "inputSchema": {"type": "object", "required": ["spine_ids", "anchor_target", "tx_ref", "anchor_timestamp"], "properties": {
  "spine_ids": {"type": "array", "description": "Spine IDs (UUIDs) to include in the batch", "items": {"type": "string"}},
  "anchor_target": {"type": ["string", "object"], "description": "Target system: \"Bitcoin\" or \"Ethereum\", or an object {\"Rfc3161Tsa\": {\"tsa_url\"}}, {\"FederatedSpine\": {\"peer_id\"}}, {\"DataCommons\": {\"commons_id\"}} or {\"Other\": {\"name\"}}"},
  "tx_ref": {"type": "string", "description": "Transaction hash or proof reference on external system"},
  "block_height": {"type": "integer", "description": "Block height or sequence number (0 if N/A)"},
  "anchor_timestamp": {"type": "integer", "description": "Anchor confirmation timestamp (epoch ms)"}
 }}},
 {"name": "anchor_verify", "description": "Verify a spine's state against a recorded public chain anchor", "inputSchema": {"type": "object", "required": ["spine_id"], "properties": {
  "spine_id": {"type": "string", "description": "Spine ID (UUID)"},
  "anchor_entry_hash": {"type": "array", "description": "Specific anchor entry hash (an array of 32 byte values); omit for latest", "items": {"type": "integer"}}
 }}},
 {"name": "bonding_ledger_store", "description": "Store an ionic bond record in the permanent ledger", "inputSchema": {"type": "object", "required": ["bond_id", "data"], "properties": {
  "bond_id": {"type": "string", "description": "Unique bond identifier"},
  "data": {"description": "Bond data to persist (opaque JSON)"}
 }}},
 {"name": "bonding_ledger_retrieve", "description": "Retrieve a bond record by ID", "inputSchema": {"type": "object", "required": ["bond_id"], "properties": {
  "bond_id": {"type": "string", "description": "Bond identifier to look up"}
 }}},
 {"name": "bonding_ledger_list", "description": "List all stored bond identifiers", "inputSchema": {"type": "object", "required": [], "properties": {}}},
 {"name": "trust_anchor", "description": "Anchor a cross-gate trust event as a permanent ledger entry", "inputSchema": {"type": "object", "required": ["entry_type"], "properties": {
  "entry_type": {"type": "object", "description": "Trust-domain EntryType variant (KeyExchange, TrustIssuerRegistration, or TokenVerificationCrossGate)"}
 }}},
 {"name": "trust_query", "description": "Query trust events involving a specific gate DID", "inputSchema": {"type": "object", "required": ["gate_did"], "properties": {
  "gate_did": {"type": "string", "description": "Gate DID to query trust events for"}
 }}},
 {"name": "trust_event_count", "description": "Return the number of trust events in the ledger", "inputSchema": {"type": "object", "required": [], "properties": {}}},
 {"name": "health_check", "description": "Check Kelvarn health status", "inputSchema": {"type": "object", "required": [], "properties": {}}},
 {"name": "capability_list", "description": "List all Kelvarn capabilities and methods", "inputSchema": {"type": "object", "required": [], "properties": {}}},
 {"name": "identity_get", "description": "Get Kelvarn vantid identity (name, version, domain, license)", "inputSchema": {"type": "object", "required": [], "properties": {}}}
]}
)j";

// Adding, removing or reordering a tool, or changing any description, schema type or default,
// changes the dump and fails the first expectation, so the literal must be edited in step with the
// catalogue. Some differences are easy to miss and must be kept exactly as shown. spine_list's
// schema has no required key at all, while bonding_ledger_list and the other argument-free tools
// carry an empty required array. bonding_ledger_store's data property has no type. Both
// anchor_target properties take a type array of string and object.
TEST(ToolCatalogueTest, MatchesPublishedCatalogue) {
  // Bound by reference so its address can be compared below. tools_list_document must return a
  // reference to an object that outlives the call; taking the address of a returned temporary
  // would not compile.
  const nlohmann::json& doc = tools_list_document();
  // Both sides pass through the same json::dump, so spacing and escaping affect them alike and
  // only the values decide. The backslash-quote sequences in the anchor_target descriptions are
  // JSON escapes that the parser turns into plain quotes, so the built description must hold bare
  // quote characters. The defaults 0 and 100 parse as numbers, so the built schema must store
  // numbers, not strings. A malformed literal makes parse throw, which gtest reports as a failure
  // of this test.
  EXPECT_EQ(json::dump(doc), json::dump(nlohmann::json::parse(kCatalogue)));
  // Compares addresses, not contents: a second call must yield the very object bound to doc. An
  // implementation that rebuilds or copies the document on each call fails here, even though its
  // content would match.
  EXPECT_EQ(&tools_list_document(), &doc);  // built once, then shared

  // The remaining checks search this text for substrings. They pin details of json::dump's output
  // that the comparison above cannot see, since that comparison puts both sides through the same
  // writer. Every pattern is written without spaces after colons or commas, so each assumes
  // compact output; a writer that indents or pads would make all four finds return npos.
  const std::string text = json::dump(doc);
  // Raw UTF-8, not an escape; properties sorted while `required` keeps its order.
  EXPECT_NE(text.find("Dehydrate a session \xE2\x80\x94 compute"), std::string::npos);
  // Sorted keys put properties before required and type in each inputSchema, and cert_type sorts
  // ahead of name, owner and spine_id. In certificate_mint the schema must therefore open with
  // cert_type. No other tool matches: certificate_mint_batch's properties open with items, and its
  // nested cert_type sits under an items object rather than directly under inputSchema. Emitting
  // keys in insertion order (type, required, properties) would fail this check.
  EXPECT_NE(text.find(R"("inputSchema":{"properties":{"cert_type":{)"), std::string::npos);
  // certificate_mint's required list is not in sorted order; sorted, it would read cert_type,
  // owner, spine_id. Finding it verbatim proves that arrays keep their given order while object
  // keys are sorted. Only certificate_mint lists these three names in this order.
  EXPECT_NE(text.find(R"("required":["spine_id","owner","cert_type"])"), std::string::npos);
  // Targets entry_list's start property. Sorted, default comes before description (f before s),
  // and both come before type, so the object must open with default. The value must print as the
  // integer 0, with no decimal point and no quotes. limit's object also opens with default, but it
  // holds 100 and a different description, so only start matches.
  EXPECT_NE(text.find(R"({"default":0,"description":"Start index)"), std::string::npos);
}

}  // namespace
}  // namespace kelvarn::core
