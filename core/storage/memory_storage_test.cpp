// The store: absent values, copies, repeated saves, saving an appended spine,
// paged listing and the life of a handed-out entry.

#include "core/storage/memory_storage.hpp"

#include <gtest/gtest.h>

namespace kelvarn::core {
namespace {

Spine new_spine(std::string owner = "did:o") {
  return *Spine::create(Did(owner), std::nullopt, default_spine_config());
}

TEST(MemoryStorage, AbsentValuesAreNotErrors) {
  MemoryStorage store;
  EXPECT_FALSE(store.get_spine(Uuid::new_v7()));
  EXPECT_EQ(store.get_entry(Hash32{}), nullptr);
  EXPECT_FALSE(store.get_certificate(Uuid::new_v7()));
  EXPECT_TRUE(store.list_entries(Uuid::new_v7(), 0, 10).empty());
}

TEST(MemoryStorage, ReadsAreCopiesAndSavingReplaces) {
  MemoryStorage store;
  Spine s = new_spine();
  store.save_spine(s);
  auto copy = store.get_spine(s.id);
  ASSERT_TRUE(copy);
  ASSERT_TRUE(copy->append(copy->next_entry(EntryType::MetadataUpdate{"k", "v"})));
  EXPECT_EQ(store.get_spine(s.id)->height, 1u);
  store.save_spine(*copy);
  EXPECT_EQ(store.get_spine(s.id)->height, 2u);
  EXPECT_EQ(store.spine_count(), 1u);
  EXPECT_EQ(store.list_spine_ids(), std::vector<Uuid>{s.id});
}

TEST(MemoryStorage, SavingAnEntryTwiceKeepsOneOfIt) {
  MemoryStorage store;
  Spine s = new_spine();
  Entry g = *s.entries[0];
  auto h1 = store.save_entry(g);
  auto h2 = store.save_entry(g);
  ASSERT_TRUE(h1 && h2);
  EXPECT_EQ(*h1, *h2);
  EXPECT_EQ(*h1, s.genesis);
  EXPECT_EQ(store.entry_count(), 1u);
  EXPECT_EQ(store.list_entries(s.id, 0, 10).size(), 1u);
  auto got = store.get_entry(*h1);
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, g);
}

// An appended spine is stored with its new entries under the hashes the
// append cached; an entry stored already is not listed again, and one without
// a cached hash stores nothing at all.
TEST(MemoryStorage, SavingAnAppendedSpine) {
  MemoryStorage store;
  Spine s = new_spine();
  ASSERT_TRUE(store.save_appended(s, 0));
  Spine copy = *store.get_spine(s.id);
  for (const char* v : {"a", "b"}) {
    ASSERT_TRUE(copy.append(copy.next_entry(EntryType::MetadataUpdate{"k", v})));
  }
  // From position 0: the genesis entry is stored already and stays listed once.
  ASSERT_TRUE(store.save_appended(copy, 0));
  EXPECT_EQ(store.get_spine(s.id)->height, 3u);
  EXPECT_EQ(store.entry_count(), 3u);
  const auto listed = store.list_entries(s.id, 0, 10);
  ASSERT_EQ(listed.size(), 3u);
  for (std::size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(listed[i].get(), copy.entries[i].get());
    EXPECT_EQ(store.get_entry(*copy.entries[i]->hash_cache).get(), copy.entries[i].get());
  }

  // The cached hash is the key, trusted as it is.
  Spine trusted = copy;
  Entry e = trusted.next_entry(EntryType::MetadataUpdate{"k", "c"});
  e.hash_cache = Hash32{7};
  trusted.entries.push_back(std::make_shared<const Entry>(e));
  trusted.height = 4;
  ASSERT_TRUE(store.save_appended(trusted, 3));
  EXPECT_EQ(store.get_entry(Hash32{7})->index, 3u);

  Spine unhashed = trusted;
  unhashed.entries.push_back(
      std::make_shared<const Entry>(unhashed.next_entry(EntryType::MetadataUpdate{"k", "d"})));
  unhashed.height = 5;
  auto refused = store.save_appended(unhashed, 4);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().to_string(), "internal error: appended entry without its hash");
  EXPECT_EQ(store.get_spine(s.id)->height, 4u);
  EXPECT_EQ(store.entry_count(), 4u);
  EXPECT_EQ(store.list_entries(s.id, 0, 10).size(), 4u);
}

TEST(MemoryStorage, ListingPagesThroughSaveOrder) {
  MemoryStorage store;
  Spine s = new_spine();
  ASSERT_TRUE(store.save_entry(s.entries[0]));
  for (int i = 1; i < 5; ++i) {
    ASSERT_TRUE(s.append(s.next_entry(EntryType::MetadataUpdate{"n", std::to_string(i)})));
    ASSERT_TRUE(store.save_entry(s.entries.back()));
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
    EXPECT_EQ(index_of(store.list_entries(s.id, p.start, p.limit)), p.want)
        << p.start << "," << p.limit;
  }
  EXPECT_EQ(store.entry_count(), 5u);
  // The store holds the spine's own entry objects, not copies of them.
  EXPECT_EQ(store.get_entry(s.tip).get(), s.entries.back().get());
}

// A handed-out entry keeps what it points at alive, even past the store.
TEST(MemoryStorage, AnEntryHandedOutOutlivesTheStore) {
  EntryPtr kept;
  const Uuid spine = Uuid::new_v7();
  {
    MemoryStorage store;
    Entry e;
    e.spine_id = spine;
    e.entry_type = EntryType::MetadataUpdate{"k", "v"};
    auto hash = store.save_entry(e);  // the store alone holds the entry
    ASSERT_TRUE(hash);
    kept = store.get_entry(*hash);
    ASSERT_TRUE(kept);
  }
  EXPECT_EQ(kept->spine_id, spine);
  EXPECT_EQ(kept->entry_type, EntryType(EntryType::MetadataUpdate{"k", "v"}));
}

TEST(MemoryStorage, CertificatesAreStoredWithTheirSpine) {
  MemoryStorage store;
  Certificate c;
  c.id = Uuid::new_v7();
  const Uuid spine = Uuid::new_v7();
  store.save_certificate(c, spine);
  auto got = store.get_certificate(c.id);
  ASSERT_TRUE(got);
  EXPECT_EQ(got->second, spine);
  EXPECT_EQ(got->first.id, c.id);
}

}  // namespace
}  // namespace kelvarn::core
