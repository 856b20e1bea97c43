/*
 * Tests Uuid parsing, text output and version-7 generation. Every accepted spelling must parse to
 * the same 16 bytes and print back as one lower-case hyphenated string. Every refused spelling
 * must give exactly the expected reason, with positions counted from 1 over the whole text,
 * including any prefix or brace. The generation tests read the 48-bit millisecond timestamp back
 * out of the first six bytes, check the version and variant bits, and require ids to rise strictly
 * within a burst and within each thread, with no id repeated across threads.
 */
#include "core/values/uuid.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace kelvarn::core {
namespace {

// Each accepted form must print back as exactly this text.
constexpr std::string_view kCanonical = "67e55044-10b1-426f-9247-bb680e5fe0c8";

TEST(UuidParse, AcceptedForms) {
  for (std::string_view text : {
           "67e55044-10b1-426f-9247-bb680e5fe0c8",
           "67E55044-10B1-426F-9247-BB680E5FE0C8",
           "67e55044-10B1-426f-9247-Bb680e5fE0c8",
           "67e5504410b1426f9247bb680e5fe0c8",
           "67E5504410B1426F9247BB680E5FE0C8",
           "{67e55044-10b1-426f-9247-bb680e5fe0c8}",
           "{67E55044-10B1-426F-9247-BB680E5FE0C8}",
           "urn:uuid:67e55044-10b1-426f-9247-bb680e5fe0c8",
           "urn:uuid:67E55044-10B1-426F-9247-BB680E5FE0C8",
       }) {
    SCOPED_TRACE(text);
    auto u = Uuid::parse(text);
    ASSERT_TRUE(u.has_value()) << u.error();
    EXPECT_EQ(u->to_string(), kCanonical);
    // The first two digits must land in byte 0 and the last two in byte 15, which fixes the byte
    // order of the nibble packing.
    EXPECT_EQ(u->bytes[0], 0x67);
    EXPECT_EQ(u->bytes[15], 0xc8);
  }
  EXPECT_TRUE(Uuid::parse("00000000-0000-0000-0000-000000000000")->is_nil());
  EXPECT_FALSE(Uuid::parse(kCanonical)->is_nil());
}

TEST(UuidParse, RefusedFormsNameTheFault) {
  struct Case {
    std::string text;
    std::string reason;
  };
  // Worked cases: in "67e55044--10b1-..." the four hyphens make five groups, so the count passes
  // and group 2 is reported as empty. A braced or "urn:uuid:" body must be hyphenated, so 32 bare
  // digits there fail on the group count, not the length. With the prefix, the offset is 9, so a
  // fault at body index 0 is reported at 10 and one at index 35 at 45. A well-formed two-byte
  // sequence is quoted whole, while a lone 0xff byte is written as an escape.
  const std::vector<Case> cases = {
      {"", "invalid length: expected length 32 for simple format, found 0"},
      {"67e5504410b1426f9247bb680e5fe0c",
       "invalid length: expected length 32 for simple format, found 31"},
      {"67e5504410b1426f9247bb680e5fe0c8a",
       "invalid length: expected length 32 for simple format, found 33"},
      {"67e55044-10b1-426f-9247", "invalid group count: expected 5, found 4"},
      {"67e55044-10b1-426f-9247-bb68-0e5fe0c8", "invalid group count: expected 5, found 6"},
      {"67e55044--10b1-426f-9247bb680e5fe0c8",
       "invalid group length in group 2: expected 4, found 0"},
      {"67e5504-410b1-426f-9247-bb680e5fe0c8",
       "invalid group length in group 1: expected 8, found 7"},
      {"67e55044-10b1-426f-9247-bb680e5fe0c",
       "invalid group length in group 5: expected 12, found 11"},
      {"67e55044-10b1-426f-9247-bb680e5fe0c80",
       "invalid group length in group 5: expected 12, found 13"},
      {"67e55044-10b1-426f-92470-b680e5fe0c8",
       "invalid group length in group 4: expected 4, found 5"},
      {"g7e55044-10b1-426f-9247-bb680e5fe0c8", "invalid character: found `g` at 1"},
      {"67e55044-10b1-426f-9247-bb680e5fe0cZ", "invalid character: found `Z` at 36"},
      {" 67e55044-10b1-426f-9247-bb680e5fe0c8", "invalid character: found ` ` at 1"},
      {"67e55044_10b1_426f_9247_bb680e5fe0c8", "invalid character: found `_` at 9"},
      {"+7e5504410b1426f9247bb680e5fe0c8", "invalid character: found `+` at 1"},
      {"67e\xc3\xa9"
       "5044-10b1-426f-9247-bb680e5fe0c8",
       "invalid character: found `\xc3\xa9` at 4"},
      {"67e\xff"
       "5044-10b1-426f-9247-bb680e5fe0c8",
       "invalid character: found `\\xff` at 4"},
      // Braces must enclose the hyphenated form.
      {"{67e55044-10b1-426f-9247-bb680e5fe0c8",
       "invalid braces: found `{` at 1 without a closing `}`"},
      {"{", "invalid braces: found `{` at 1 without a closing `}`"},
      {"67e55044-10b1-426f-9247-bb680e5fe0c8}", "invalid character: found `}` at 37"},
      {"{67e5504410b1426f9247bb680e5fe0c8}", "invalid group count: expected 5, found 1"},
      {"{g7e55044-10b1-426f-9247-bb680e5fe0c8}", "invalid character: found `g` at 2"},
      // The URN prefix is lower case and takes the hyphenated form only.
      {"URN:UUID:67e55044-10b1-426f-9247-bb680e5fe0c8", "invalid character: found `U` at 1"},
      {"urn:uuid:67e5504410b1426f9247bb680e5fe0c8", "invalid group count: expected 5, found 1"},
      {"urn:uuid:{67e55044-10b1-426f-9247-bb680e5fe0c8}", "invalid character: found `{` at 10"},
      {"urn:uuid:67e55044-10b1-426f-9247-bb680e5fe0cx", "invalid character: found `x` at 45"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto u = Uuid::parse(c.text);
    // The streamed text is only evaluated when the assertion fails, which is when parse returned a
    // value.
    ASSERT_FALSE(u.has_value()) << u->to_string();
    EXPECT_EQ(u.error(), c.reason);
  }
}

// Rebuilds the timestamp big-endian from bytes 0 to 5, the same way new_v7 writes it.
std::uint64_t v7_millis(const Uuid& u) {
  std::uint64_t ms = 0;
  for (int i = 0; i < 6; ++i) ms = (ms << 8) | u.bytes[i];
  return ms;
}

// Wall-clock milliseconds since the Unix epoch, used as bounds around each generation.
std::uint64_t unix_millis() {
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                        std::chrono::system_clock::now().time_since_epoch())
                                        .count());
}

TEST(UuidV7, LayoutAndTimestamp) {
  const std::uint64_t before = unix_millis();
  const Uuid u = Uuid::new_v7();
  const std::uint64_t after = unix_millis();
  // The top nibble of byte 6 holds the version and the top two bits of byte 8 hold the variant.
  EXPECT_EQ(u.bytes[6] >> 4, 7);     // version
  EXPECT_EQ(u.bytes[8] >> 6, 0b10);  // variant
  EXPECT_GE(v7_millis(u), before);
  EXPECT_LE(v7_millis(u), after);
  // A generated id must survive a round trip through its text form.
  EXPECT_EQ(Uuid::parse(u.to_string()).value(), u);
}

// Within one millisecond the shared counter rises by one per id, and a new millisecond raises the
// leading timestamp bytes. Either way the defaulted byte-wise comparison must see each id as
// greater than the one before.
TEST(UuidV7, BurstIsStrictlyIncreasing) {
  const std::uint64_t before = unix_millis();
  std::vector<Uuid> ids;
  ids.reserve(10000);
  for (int i = 0; i < 10000; ++i) ids.push_back(Uuid::new_v7());
  const std::uint64_t after = unix_millis();
  for (std::size_t i = 1; i < ids.size(); ++i) {
    ASSERT_LT(ids[i - 1], ids[i]) << "at " << i;
  }
  for (const Uuid& u : ids) {
    ASSERT_EQ(u.bytes[6] >> 4, 7);
    ASSERT_EQ(u.bytes[8] >> 6, 0b10);
  }
  // The counter never pushes the timestamp past the clock in an ordinary burst.
  EXPECT_GE(v7_millis(ids.front()), before);
  EXPECT_LE(v7_millis(ids.back()), after);
}

TEST(UuidV7, ConcurrentThreadsGetUniqueIncreasingIds) {
  constexpr int kThreads = 4;
  constexpr int kPerThread = 2500;
  std::vector<std::vector<Uuid>> per_thread(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    // Each thread appends only to its own vector. That vector was sized before any thread started,
    // so the reference stays valid and needs no lock.
    threads.emplace_back([&out = per_thread[t]] {
      for (int i = 0; i < kPerThread; ++i) out.push_back(Uuid::new_v7());
    });
  }
  for (auto& th : threads) th.join();
  std::set<Uuid> all;
  for (const auto& ids : per_thread) {
    for (std::size_t i = 1; i < ids.size(); ++i) ASSERT_LT(ids[i - 1], ids[i]);
    all.insert(ids.begin(), ids.end());
  }
  // The set drops duplicates, so a full count of 10000 means no two threads were handed the same
  // id.
  EXPECT_EQ(all.size(), static_cast<std::size_t>(kThreads * kPerThread));
}

}  // namespace
}  // namespace kelvarn::core
