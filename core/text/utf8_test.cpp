/*
 * Checks utf8_lossy against a table of input and expected output pairs: valid text, a socket path
 * among it, passes through unchanged, and invalid stretches are replaced by maximal subparts, as
 * the test name says.
 */
#include "core/text/utf8.hpp"

#include <gtest/gtest.h>

namespace kelvarn::core {
namespace {

TEST(Utf8Test, LossyReplacesMaximalSubparts) {
  const struct {
    std::string_view in, out;
  } cases[] = {
      {"/run/user/1000/x.sock", "/run/user/1000/x.sock"},
      {"caf\xC3\xA9", "caf\xC3\xA9"},
      {"a\xFF"
       "b",
       "a\xEF\xBF\xBD"
       "b"},
      {"\xE1\x80"
       "A",
       "\xEF\xBF\xBD"
       "A"},                                                     // truncated sequence: one mark
      {"\xE0\x80", "\xEF\xBF\xBD\xEF\xBF\xBD"},                  // overlong: each byte
      {"\xED\xA0\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},  // surrogate
      {"\xF0\x9F\x98\x80", "\xF0\x9F\x98\x80"},
      {"\xF4\x90\x80\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},
      {"\xF0\x9F\x98", "\xEF\xBF\xBD"},
  };
  // Each pair is checked on its own, so one failing case does not hide the others.
  for (const auto& c : cases) EXPECT_EQ(utf8_lossy(c.in), c.out);
}

}  // namespace
}  // namespace kelvarn::core
