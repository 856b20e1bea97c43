// The store: absent values, copies, repeated saves and paged listing.

#include "core/storage/memory_storage.hpp"

#include <gtest/gtest.h>

#include "core/service/run_sync.hpp"

namespace kelvarn::core {
namespace {

using testing::run_sync;

Spine new_spine(std::string owner = "did:o") {
  return *Spine::create(Did(owner), std::nullopt, default_spine_config());
}

TEST(MemoryStorage, AbsentValuesAreNotErrors) {
  MemoryStorage store;
  EXPECT_FALSE(run_sync(store.get_spine(Uuid::new_v7())));
  EXPECT_EQ(run_sync(store.get_entry(Hash32{})), nullptr);
  EXPECT_FALSE(run_sync(store.get_certificate(Uuid::new_v7())));
  EXPECT_TRUE(run_sync(store.list_entries(Uuid::new_v7(), 0, 10)).empty());
}

TEST(MemoryStorage, ReadsAreCopiesAndSavingReplaces) {
  MemoryStorage store;
  Spine s = new_spine();
  run_sync(store.save_spine(s));
  auto copy = run_sync(store.get_spine(s.id));
  ASSERT_TRUE(copy);
  ASSERT_TRUE(copy->append(copy->next_entry(EntryType::MetadataUpdate{"k", "v"})));
  EXPECT_EQ(run_sync(store.get_spine(s.id))->height, 1u);
  run_sync(store.save_spine(*copy));
  EXPECT_EQ(run_sync(store.get_spine(s.id))->height, 2u);
  EXPECT_EQ(run_sync(store.spine_count()), 1u);
  EXPECT_EQ(run_sync(store.list_spine_ids()), std::vector<Uuid>{s.id});
}

TEST(MemoryStorage, SavingAnEntryTwiceKeepsOneOfIt) {
  MemoryStorage store;
  Spine s = new_spine();
  Entry g = *s.entries[0];
  auto h1 = run_sync(store.save_entry(g));
  auto h2 = run_sync(store.save_entry(g));
  ASSERT_TRUE(h1 && h2);
  EXPECT_EQ(*h1, *h2);
  EXPECT_EQ(*h1, s.genesis);
  EXPECT_EQ(run_sync(store.entry_count()), 1u);
  EXPECT_EQ(run_sync(store.list_entries(s.id, 0, 10)).size(), 1u);
  auto got = run_sync(store.get_entry(*h1));
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, g);
}

TEST(MemoryStorage, ListingPagesThroughSaveOrder) {
  MemoryStorage store;
  Spine s = new_spine();
  ASSERT_TRUE(run_sync(store.save_entry(s.entries[0])));
  for (int i = 1; i < 5; ++i) {
    ASSERT_TRUE(s.append(s.next_entry(EntryType::MetadataUpdate{"n", std::to_string(i)})));
    ASSERT_TRUE(run_sync(store.save_entry(s.entries.back())));
  }
  auto index_of = [](const std::vector<EntryPtr>& v) {
    std::vector<std::uint64_t> out;
    for (const auto& e : v) out.push_back(e->index);
    return out;
  };
  const std::uint64_t max = UINT64_MAX;
  struct Page {
    std::uint64_t start, limit;
    std::vector<std::uint64_t> want;
  };
  for (const auto& p : std::vector<Page>{{2, 2, {2, 3}},
                                         {0, 0, {}},
                                         {5, 10, {}},
                                         {max, max, {}},
                                         {3, max, {3, 4}},
                                         {0, 100, {0, 1, 2, 3, 4}}}) {
    EXPECT_EQ(index_of(run_sync(store.list_entries(s.id, p.start, p.limit))), p.want)
        << p.start << "," << p.limit;
  }
  EXPECT_EQ(run_sync(store.entry_count()), 5u);
  // The store holds the spine's own entry objects, not copies of them.
  EXPECT_EQ(run_sync(store.get_entry(s.tip)).get(), s.entries.back().get());
}

TEST(MemoryStorage, CertificatesAreStoredWithTheirSpine) {
  MemoryStorage store;
  Certificate c;
  c.id = Uuid::new_v7();
  const Uuid spine = Uuid::new_v7();
  run_sync(store.save_certificate(c, spine));
  auto got = run_sync(store.get_certificate(c.id));
  ASSERT_TRUE(got);
  EXPECT_EQ(got->second, spine);
  EXPECT_EQ(got->first.id, c.id);
}

}  // namespace
}  // namespace kelvarn::core
