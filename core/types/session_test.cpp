// The session-commit list of the spine-status reply, in both renderings.

#include "core/types/session.hpp"

#include <gtest/gtest.h>

#include <vector>

#include "testing/support/record_forms_extras.hpp"

namespace kelvarn::core {
namespace {

using kelvarn::testing::text_keys;

// Tests that wrap a list of session summaries in a "sessions" object in two ways: through the text
// writer, and through the value writer followed by dump. They check the empty list, and a
// two-element list whose first committer holds a quote and a control byte. The text form must
// start with the escaped first element. Both forms must parse to equal JSON, in list order, and
// differ only in key order: declaration order in text, sorted in the value form.
std::string sessions_text(const std::vector<SessionCommitInfo>& list) {
  return R"({"sessions":)" + json::write_json_text(list) + "}";
}

std::string sessions_value(const std::vector<SessionCommitInfo>& list) {
  nlohmann::json object = nlohmann::json::object();
  object["sessions"] = json::write_json_value(list);
  return json::dump(object);
}

SessionCommitInfo info(std::uint64_t index, std::string committer) {
  Hash32 root{};
  // Only byte 0 of the root is set, to the index, so info(7, ...) gives [7,0,...,0].
  root[0] = static_cast<std::uint8_t>(index);
  return {*Uuid::parse("0192d4e8-1234-7abc-8def-0123456789ab"),
          root,
          5,
          Did(std::move(committer)),
          1000 + index,
          index};
}

TEST(SessionCommitListForm, EmptyList) {
  EXPECT_EQ(sessions_text({}), R"({"sessions":[]})");
  EXPECT_EQ(sessions_value({}), R"({"sessions":[]})");
}

TEST(SessionCommitListForm, ElementsInListOrderWithEscapedCommitter) {
  const std::vector<SessionCommitInfo> list = {info(7, "did:\"q\"\x01"), info(3, "did:b")};
  std::string zeros;
  // The 31 ",0" pieces complete the 32-byte merkle_root after its leading 7.
  for (int k = 0; k < 31; ++k) zeros += ",0";
  const std::string first_text =
      R"({"session_id":"0192d4e8-1234-7abc-8def-0123456789ab","merkle_root":[7)" + zeros +
      R"(],"vertex_count":5,"committer":"did:\"q\"\u0001","committed_at":1007,"entry_index":7})";
  const std::string text = sessions_text(list);
  // 13 is the length of {"sessions":[, so the substring is that prefix plus exactly the first
  // element.
  EXPECT_EQ(text.substr(0, 13 + first_text.size()), R"({"sessions":[)" + first_text);

  // Both renderings hold the same elements, in list order; only key order differs.
  const auto text_list = nlohmann::json::parse(text)["sessions"];
  const auto value_list = nlohmann::json::parse(sessions_value(list))["sessions"];
  EXPECT_EQ(text_list, value_list);
  ASSERT_EQ(value_list.size(), 2u);
  EXPECT_EQ(value_list[0]["entry_index"], 7);
  EXPECT_EQ(value_list[1]["entry_index"], 3);
  EXPECT_EQ(value_list[0]["committer"], "did:\"q\"\x01");

  // The first element's keys: it starts right after {"sessions":[
  const auto first_keys = [](const std::string& s) { return text_keys(s.substr(13)); };
  EXPECT_EQ(first_keys(text),
            (std::vector<std::string>{"session_id", "merkle_root", "vertex_count", "committer",
                                      "committed_at", "entry_index"}));
  EXPECT_EQ(first_keys(sessions_value(list)),
            (std::vector<std::string>{"committed_at", "committer", "entry_index", "merkle_root",
                                      "session_id", "vertex_count"}));
}

}  // namespace
}  // namespace kelvarn::core
