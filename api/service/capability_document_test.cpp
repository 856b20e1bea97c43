// The capability document as published, with the costs and dependencies that
// the operation table's rows declare.

#include "api/service/capability_document.hpp"

#include <string>

#include <gtest/gtest.h>

#include "core/json/writer.hpp"

namespace kelvarn::api {
namespace {

// The whole document as answered: keys in byte order at every level, arrays
// in published order, integers without a fraction part.
constexpr std::string_view kCapabilitiesText =
    R"j({"capabilities":["permanence","ledger","session.commit","spine.create","spine.get","spine.)j"
    R"j(list","spine.seal","entry.append","entry.get","entry.get_tip","entry.list","certificate.mi)j"
    R"j(nt","certificate.transfer","inclusion-proofs","braid.commit","slice.anchor","slice.checkou)j"
    R"j(t","proof.generate_inclusion","proof.verify_inclusion","anchor.publish","anchor.publish_ba)j"
    R"j(tch","anchor.verify","bonding.ledger.store","bonding.ledger.retrieve","bonding.ledger.list)j"
    R"j(","trust.anchor","trust.query","trust.event_count","klar.negotiate","klar.capabilities","v)j"
    R"j(antid.announce","health.check","lifecycle.status","capabilities.list","auth.check","auth.m)j"
    R"j(ode","auth.peer_info"],"consumed_capabilities":["klar","cryptographic-signing","content-st)j"
    R"j(orage","service-discovery","session-management","compute-orchestration","attestation","cha)j"
    R"j(in-anchor"],"cost_estimates":{"anchor.publish":{"cpu":"low","gpu_eligible":false,"latency_)j"
    R"j(ms":2,"memory_bytes":8192},"anchor.publish_batch":{"cpu":"medium","gpu_eligible":false,"la)j"
    R"j(tency_ms":10,"memory_bytes":65536},"anchor.verify":{"cpu":"low","gpu_eligible":false,"late)j"
    R"j(ncy_ms":2,"memory_bytes":8192},"auth.check":{"cpu":"low","gpu_eligible":false,"latency_ms")j"
    R"j(:1,"memory_bytes":512},"auth.mode":{"cpu":"low","gpu_eligible":false,"latency_ms":1,"memor)j"
    R"j(y_bytes":512},"auth.peer_info":{"cpu":"low","gpu_eligible":false,"latency_ms":1,"memory_by)j"
    R"j(tes":512},"bonding.ledger.list":{"cpu":"low","gpu_eligible":false,"latency_ms":1,"memory_b)j"
    R"j(ytes":4096},"bonding.ledger.retrieve":{"cpu":"low","gpu_eligible":false,"latency_ms":1,"me)j"
    R"j(mory_bytes":4096},"bonding.ledger.store":{"cpu":"low","gpu_eligible":false,"latency_ms":2,)j"
    R"j("memory_bytes":8192},"braid.commit":{"cpu":"medium","gpu_eligible":false,"latency_ms":5,"m)j"
    R"j(emory_bytes":16384},"capabilities.list":{"cpu":"low","gpu_eligible":false,"latency_ms":1,")j"
    R"j(memory_bytes":1024},"certificate.get":{"cpu":"low","gpu_eligible":false,"latency_ms":1,"me)j"
    R"j(mory_bytes":2048},"certificate.loan":{"cpu":"low","gpu_eligible":false,"latency_ms":2,"mem)j"
    R"j(ory_bytes":4096},"certificate.mint":{"cpu":"low","gpu_eligible":false,"latency_ms":2,"memo)j"
    R"j(ry_bytes":8192},"certificate.return":{"cpu":"low","gpu_eligible":false,"latency_ms":2,"mem)j"
    R"j(ory_bytes":4096},"certificate.transfer":{"cpu":"low","gpu_eligible":false,"latency_ms":2,")j"
    R"j(memory_bytes":4096},"entry.append":{"cpu":"low","gpu_eligible":false,"latency_ms":2,"memor)j"
    R"j(y_bytes":8192},"entry.get":{"cpu":"low","gpu_eligible":false,"latency_ms":1,"memory_bytes")j"
    R"j(:4096},"entry.get_tip":{"cpu":"low","gpu_eligible":false,"latency_ms":1,"memory_bytes":409)j"
    R"j(6},"entry.list":{"cpu":"low","gpu_eligible":false,"latency_ms":5,"memory_bytes":32768},"he)j"
    R"j(alth.check":{"cpu":"low","gpu_eligible":false,"latency_ms":1,"memory_bytes":1024},"identit)j"
    R"j(y.get":{"cpu":"low","gpu_eligible":false,"latency_ms":1,"memory_bytes":1024},"klar.capabil)j"
    R"j(ities":{"cpu":"low","gpu_eligible":false,"latency_ms":1,"memory_bytes":512},"klar.negotiat)j"
    R"j(e":{"cpu":"low","gpu_eligible":false,"latency_ms":2,"memory_bytes":4096},"lifecycle.status)j"
    R"j(":{"cpu":"low","gpu_eligible":false,"latency_ms":1,"memory_bytes":512},"proof.generate_inc)j"
    R"j(lusion":{"cpu":"medium","gpu_eligible":false,"latency_ms":10,"memory_bytes":32768},"proof.)j"
    R"j(verify_inclusion":{"cpu":"medium","gpu_eligible":false,"latency_ms":5,"memory_bytes":16384)j"
    R"j(},"session.commit":{"cpu":"medium","gpu_eligible":false,"latency_ms":5,"memory_bytes":1638)j"
    R"j(4},"session.dehydrate":{"cpu":"medium","gpu_eligible":false,"latency_ms":5,"memory_bytes":)j"
    R"j(32768},"spine.create":{"cpu":"low","gpu_eligible":false,"latency_ms":1,"memory_bytes":4096)j"
    R"j(},"spine.get":{"cpu":"low","gpu_eligible":false,"latency_ms":1,"memory_bytes":2048},"spine)j"
    R"j(.list":{"cpu":"low","gpu_eligible":false,"latency_ms":2,"memory_bytes":4096},"spine.seal":)j"
    R"j({"cpu":"low","gpu_eligible":false,"latency_ms":1,"memory_bytes":2048},"trust.anchor":{"cpu)j"
    R"j(":"low","gpu_eligible":false,"latency_ms":2,"memory_bytes":8192},"trust.event_count":{"cpu)j"
    R"j(":"low","gpu_eligible":false,"latency_ms":1,"memory_bytes":4096},"trust.query":{"cpu":"low)j"
    R"j(","gpu_eligible":false,"latency_ms":5,"memory_bytes":16384},"vantid.announce":{"cpu":"low")j"
    R"j(,"gpu_eligible":false,"latency_ms":1,"memory_bytes":1024}},"count":53,"methods":["spine.cr)j"
    R"j(eate","spine.get","spine.list","spine.status","spine.seal","entry.append","entry.append_ba)j"
    R"j(tch","entry.get","entry.get_tip","entry.list","certificate.mint","certificate.mint_batch",)j"
    R"j("certificate.transfer","certificate.loan","certificate.return","certificate.get","certific)j"
    R"j(ate.verify","certificate.lifecycle","certificate.history","slice.anchor","slice.checkout",)j"
    R"j("proof.generate_inclusion","proof.verify_inclusion","session.dehydrate","session.commit",")j"
    R"j(braid.commit","anchor.publish","anchor.publish_batch","anchor.verify","bonding.ledger.stor)j"
    R"j(e","bonding.ledger.retrieve","bonding.ledger.list","trust.anchor","trust.query","trust.eve)j"
    R"j(nt_count","klar.negotiate","klar.capabilities","vantid.announce","health.check","health.li)j"
    R"j(veness","health.readiness","lifecycle.status","capabilities.list","tools.list","tools.call)j"
    R"j(","identity.get","auth.check","auth.mode","auth.peer_info","permanence.commit_session","pe)j"
    R"j(rmanence.verify_commit","permanence.get_commit","permanence.health_check"],"operation_depe)j"
    R"j(ndencies":{"anchor.publish":["spine.create"],"anchor.publish_batch":["spine.create"],"anch)j"
    R"j(or.verify":["anchor.publish"],"bonding.ledger.list":["bonding.ledger.store"],"bonding.ledg)j"
    R"j(er.retrieve":["bonding.ledger.store"],"braid.commit":["spine.create"],"certificate.loan":[)j"
    R"j("certificate.mint"],"certificate.mint":["spine.create"],"certificate.return":["certificate)j"
    R"j(.loan"],"certificate.transfer":["certificate.mint"],"entry.append":["spine.create"],"proof)j"
    R"j(.generate_inclusion":["entry.append"],"session.commit":["spine.create"],"session.dehydrate)j"
    R"j(":["spine.create"],"slice.anchor":["spine.create"],"trust.event_count":["trust.anchor"],"t)j"
    R"j(rust.query":["trust.anchor"]},"provided_capabilities":[{"description":"Append-only spine l)j"
    R"j(ifecycle","methods":["create","get","list","seal"],"stability":"stable","type":"spine","ve)j"
    R"j(rsion":"0.9.16"},{"description":"Content-addressed entry management","methods":["append",")j"
    R"j(get","get_tip","list"],"stability":"stable","type":"entry","version":"0.9.16"},{"descripti)j"
    R"j(on":"Certificate lifecycle and provenance","methods":["mint","transfer","loan","return","g)j"
    R"j(et"],"stability":"stable","type":"certificate","version":"0.9.16"},{"description":"Merkle )j"
    R"j(inclusion proofs","methods":["generate_inclusion","verify_inclusion"],"stability":"stable")j"
    R"j(,"type":"proof","version":"0.9.16"},{"description":"Public chain anchoring (single + aggre)j"
    R"j(gate batch)","methods":["publish","publish_batch","verify"],"stability":"stable","type":"a)j"
    R"j(nchor","version":"0.9.16"},{"description":"Session dehydration and commit","methods":["deh)j"
    R"j(ydrate","commit"],"stability":"stable","type":"session","version":"0.9.16"},{"description")j"
    R"j(:"Provenance trio braid commit","methods":["commit"],"stability":"stable","type":"braid",")j"
    R"j(version":"0.9.16"},{"description":"Waypoint slice operations","methods":["anchor","checkou)j"
    R"j(t"],"stability":"evolving","type":"slice","version":"0.9.16"},{"description":"KLAR Phase 3)j"
    R"j( cipher negotiation","methods":["negotiate","capabilities"],"stability":"stable","type":"k)j"
    R"j(lar","version":"0.9.16"},{"description":"Service lifecycle status","methods":["status"],"s)j"
    R"j(tability":"stable","type":"lifecycle","version":"0.9.16"},{"description":"Ionic bond contr)j"
    R"j(act ledger persistence","methods":["ledger.store","ledger.retrieve","ledger.list"],"stabil)j"
    R"j(ity":"stable","type":"bonding","version":"0.9.16"},{"description":"Health probes","methods)j"
    R"j(":["check","liveness","readiness"],"stability":"stable","type":"health","version":"0.9.16")j"
    R"j(},{"description":"RV-0 method gate introspection","methods":["check","mode","peer_info"],")j"
    R"j(stability":"stable","type":"auth","version":"0.9.16"},{"description":"Self-registration / )j"
    R"j(announce","methods":["announce"],"stability":"stable","type":"vantid","version":"0.9.16"}])j"
    R"j(,"vantid":"kelvarn","version":"0.9.16"})j";

TEST(CapabilityDocumentTest, WrittenFormIsExact) {
  // Held by reference because its address is compared with a second call below.
  const nlohmann::json& doc = capabilities_document();
  // The compact dump has no spaces, and byte-order keys put "cost_estimates" before "count", since
  // 's' sorts before 'u', and "methods" before "operation_dependencies" before
  // "provided_capabilities". Within each estimate the keys run cpu, gpu_eligible, latency_ms,
  // memory_bytes, and within each provided capability description, methods, stability, type. The
  // methods array stays in published order rather than sorted, and its 53 names match the
  // "count":53 in the same text.
  EXPECT_EQ(core::json::dump(doc), kCapabilitiesText);
  // The same address on a second call shows the function-local static is built once and then
  // handed out, not rebuilt.
  EXPECT_EQ(&capabilities_document(), &doc);  // built once, then shared
  // A fresh build walks the rows again and compares equal by value to the cached one, so building
  // is repeatable; the comparison is structural, not by text.
  EXPECT_EQ(build_capabilities_document(), doc);
}

// Checks the indented form only at its two edges and one nested spot, then proves by reparsing
// that indentation changes no content.
TEST(CapabilityDocumentTest, PrintedFormIsIndentedDocument) {
  // Two spaces per level: top-level keys at two, array items and an estimate's key at four, the
  // estimate's own fields at six.
  const std::string text = print_capabilities_json();
  // The capabilities array opens the document because "capabilities" is its byte-first key, and
  // each of its items sits on its own line at four spaces.
  EXPECT_TRUE(text.starts_with("{\n  \"capabilities\": [\n    \"permanence\",\n    \"ledger\",\n"))
      << text.substr(0, 80);
  // The text ends at the closing brace with no line feed; the last provided capability closes at
  // four spaces, its array at two, and the two top-level strings that sort last follow.
  EXPECT_TRUE(
      text.ends_with("      \"version\": \"0.9.16\"\n    }\n  ],\n"
                     "  \"vantid\": \"kelvarn\",\n  \"version\": \"0.9.16\"\n}"))
      << text.substr(text.size() - 80);
  // Finds one complete nested estimate: anchor.publish with latency_ms 2 and memory_bytes 8192,
  // written as integers, then the opening of anchor.publish_batch, which sorts right after it
  // because a key that is a prefix of another comes first.
  EXPECT_NE(text.find("    \"anchor.publish\": {\n      \"cpu\": \"low\",\n"
                      "      \"gpu_eligible\": false,\n      \"latency_ms\": 2,\n"
                      "      \"memory_bytes\": 8192\n    },\n    \"anchor.publish_batch\": {"),
            std::string::npos);
  // Reparsing the printed text yields a value equal to the cached document, so only whitespace
  // separates the indented and compact forms.
  EXPECT_EQ(nlohmann::json::parse(text), capabilities_document());
}

}  // namespace
}  // namespace kelvarn::api
