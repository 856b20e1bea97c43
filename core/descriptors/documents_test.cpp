/*
 * Pins byte for byte the written form of the identity document and the layout rules of the
 * indented writer.
 */
#include <cstdint>

#include <gtest/gtest.h>

#include "core/descriptors/identity_document.hpp"
#include "core/json/writer.hpp"

namespace kelvarn::core {
namespace {

TEST(IdentityDocumentTest, WrittenFormIsExact) {
  EXPECT_EQ(json::dump(identity_document()),
            R"({"capability_domain":"ledger","domain":"permanence","edition":"2023",)"
            R"("license":"AGPL-3.0-or-later","orvale_grade":"A+","vantid":"kelvarn",)"
            R"("version":"0.9.16"})");
  // The document is built once, so both calls return the same object.
  EXPECT_EQ(&identity_document(), &identity_document());
}

TEST(IndentedTextTest, LaysOutNestingEmptyContainersAndNumberKinds) {
  // Keys are given as b, a, c so the expected text shows the writer emitting them sorted, and 20.0
  // beside 50 shows that floats keep their fraction.
  const nlohmann::json v = {
      {"b", nlohmann::json::array()},
      {"a", {{"x", nlohmann::json::object()}, {"y", {{{"z", nullptr}}}}}},
      {"c", {std::uint64_t{50}, 20.0, -3, "q\"\n\xE2\x80\x94", true}},
  };
  EXPECT_EQ(json::dump_indented(v),
            "{\n"
            "  \"a\": {\n"
            "    \"x\": {},\n"
            "    \"y\": [\n"
            "      {\n"
            "        \"z\": null\n"
            "      }\n"
            "    ]\n"
            "  },\n"
            "  \"b\": [],\n"
            "  \"c\": [\n"
            "    50,\n"
            "    20.0,\n"
            "    -3,\n"
            "    \"q\\\"\\n\xE2\x80\x94\",\n"
            "    true\n"
            "  ]\n"
            "}");
  // Empty containers and bare scalars stay on one line, with no trailing newline.
  EXPECT_EQ(json::dump_indented(nlohmann::json::array()), "[]");
  EXPECT_EQ(json::dump_indented(1.5), "1.5");
}

}  // namespace
}  // namespace kelvarn::core
