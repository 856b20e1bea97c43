// The ledger service's core steps, alone and under concurrent load.

#include "core/service/kelvarn_service.hpp"

#include <gtest/gtest.h>

#include "core/json/nlohmann.hpp"
#include "testing/support/recording_publisher.hpp"

#include <mutex>
#include <thread>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>

#include "core/runtime/async_rw_lock.hpp"

namespace kelvarn::core {
namespace {

using kelvarn::testing::RecordingPublisher;

// A second create_spine for the same owner returns the first spine's id instead of making a new
// spine, and its name "second" is ignored. The new spine holds only its genesis entry at index 0,
// and that entry's hash is the one the spine records as its genesis.
TEST(KelvarnService, OneSpinePerOwner) {
  KelvarnService svc;
  auto a = svc.create_spine("did:alice", std::string("first"));
  auto b = svc.create_spine("did:alice", std::string("second"));
  ASSERT_TRUE(a && b);
  EXPECT_EQ(*a, *b);
  EXPECT_EQ(svc.spine_count(), 1u);
  auto spine = svc.store().get_spine(*a);
  ASSERT_TRUE(spine);
  EXPECT_EQ(spine->name, "first");
  EXPECT_EQ(spine->config, default_spine_config());
  auto listed = svc.store().list_entries(*a, 0, 10);
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_EQ(*listed[0]->hash_cache, spine->genesis);
  EXPECT_EQ(svc.get_tip(*a)->index, 0u);
}

TEST(KelvarnService, BuildAppendAndAnnounce) {
  KelvarnService svc;
  auto publisher = std::make_shared<RecordingPublisher>();
  svc.set_gossip_publisher(publisher);
  // With std::nullopt as the name, a spine is still created, and its id is taken without a check.
  const Uuid id = *svc.create_spine("did:bob", std::nullopt);
  auto entry = svc.build_entry(id, EntryType::MetadataUpdate{"k", "v"});
  ASSERT_TRUE(entry);
  // This copy is built against the tip as it stood before the append. Once the append moves the
  // tip, appending the copy again is refused with ChainValidation, and the height stays at 2.
  Entry stale = *entry;
  auto hash = svc.append_entry(id, std::move(*entry));
  ASSERT_TRUE(hash);
  auto spine = svc.store().get_spine(id);
  // Height counts the genesis entry too: 1 + one appended entry = 2.
  EXPECT_EQ(spine->height, 2u);
  EXPECT_EQ(spine->tip, *hash);
  EXPECT_EQ(*svc.store().list_entries(id, 0, 10).back()->hash_cache, *hash);
  ASSERT_EQ(publisher->events.size(), 1u);
  EXPECT_EQ(publisher->events[0].spine_id, id);
  EXPECT_EQ(publisher->events[0].entry_hash, *hash);
  // For an ordinary append the event carries 1, the new entry's index, while the spine's height is
  // already 2.
  EXPECT_EQ(publisher->events[0].height, 1u);

  auto refused = svc.append_entry(id, stale);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind(), KelvarnError::Kind::ChainValidation);
  EXPECT_EQ(svc.store().get_spine(id)->height, 2u);

  // A hash that the entry carries is not trusted: the append computes it.
  auto forged = svc.build_entry(id, EntryType::MetadataUpdate{"k", "w"});
  ASSERT_TRUE(forged);
  // The real hash is taken before the cache is overwritten, so the test can compare it with what
  // the append returns.
  const Hash32 true_hash = *forged->compute_hash();
  forged->hash_cache = Hash32{1};
  EXPECT_EQ(svc.append_entry(id, std::move(*forged)), true_hash);
  // The forged value indexes nothing. The entry is stored under its computed hash as index 2, the
  // third entry after genesis and the first append.
  EXPECT_EQ(svc.store().get_entry(Hash32{1}), nullptr);
  EXPECT_EQ(svc.store().get_entry(true_hash)->index, 2u);

  // A fresh v7 id names no spine, so build_entry fails with not-found, naming the id, and get_tip
  // returns null.
  const Uuid missing = Uuid::new_v7();
  EXPECT_EQ(svc.build_entry(missing, EntryType::SpineSealed{}).error().to_string(),
            "spine not found: " + missing.to_string());
  EXPECT_EQ(svc.get_tip(missing), nullptr);

  auto seal = svc.seal_spine(id, "done");
  ASSERT_TRUE(seal);
  EXPECT_EQ(svc.store().get_spine(id)->tip, *seal);
  EXPECT_EQ(svc.store().get_entry(*seal)->index, 3u);
  // The seal is announced as such, with the height after it, not as an entry.
  ASSERT_EQ(publisher->events.size(), 3u);
  EXPECT_EQ(publisher->events[2].kind, GossipEventKind::SpineSealed);
  EXPECT_EQ(publisher->events[2].entry_hash, *seal);
  EXPECT_EQ(publisher->events[2].height, 4u);
  // Once the spine is sealed, another seal, a build and a batch each fail with SpineSealed.
  EXPECT_EQ(svc.seal_spine(id, std::nullopt).error().kind(), KelvarnError::Kind::SpineSealed);
  EXPECT_EQ(svc.build_entry(id, EntryType::SpineSealed{}).error().kind(),
            KelvarnError::Kind::SpineSealed);
  EXPECT_EQ(svc.append_entry_types(id, {EntryType::SpineSealed{}}).error().kind(),
            KelvarnError::Kind::SpineSealed);
  EXPECT_EQ(svc.seal_spine(missing, std::nullopt).error().to_string(),
            "spine not found: " + missing.to_string());
  // The refused writes leave the height at 4 and publish nothing.
  EXPECT_EQ(svc.store().get_spine(id)->height, 4u);
  EXPECT_EQ(publisher->events.size(), 3u);
}

// A batch is appended to one copy and stored whole, or not at all when one of
// its entries is refused (here: one that has no canonical form). Batches
// announce nothing.
TEST(KelvarnService, BatchAppendIsAllOrNothing) {
  KelvarnService svc;
  auto publisher = std::make_shared<RecordingPublisher>();
  svc.set_gossip_publisher(publisher);
  const Uuid id = *svc.create_spine("did:carol", std::nullopt);
  // The JSON binary value has no canonical form, so hashing the second entry fails. The valid
  // first entry is not kept either: height and entry count stay at 1.
  const EntryType unhashable = EntryType::BondLedgerRecord{
      "bond", nlohmann::json::object({{"x", nlohmann::json::binary({1})}})};
  auto refused = svc.append_entry_types(
      id, {EntryType::MetadataUpdate{"k", "a"}, unhashable, EntryType::MetadataUpdate{"k", "b"}});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind(), KelvarnError::Kind::Serialization);
  EXPECT_EQ(svc.store().get_spine(id)->height, 1u);
  EXPECT_EQ(svc.entry_count(), 1u);
  EXPECT_EQ(svc.store().list_entries(id, 0, 10).size(), 1u);

  auto batch = svc.append_entry_types(
      id, {EntryType::MetadataUpdate{"k", "a"}, EntryType::MetadataUpdate{"k", "b"}});
  ASSERT_TRUE(batch);
  // The refused batch left the height at 1, so this batch starts at index 1 and fills indexes 1
  // and 2.
  EXPECT_EQ(batch->first_index, 1u);
  const auto spine = svc.store().get_spine(id);
  const auto listed = svc.store().list_entries(id, 0, 10);
  ASSERT_EQ(batch->hashes.size(), 2u);
  ASSERT_EQ(listed.size(), 3u);
  for (std::size_t i = 0; i < 2; ++i) {
    EXPECT_EQ(listed[i + 1]->index, i + 1);
    EXPECT_EQ(*listed[i + 1]->hash_cache, batch->hashes[i]);
    // The spine's list, list_entries and the hash index hand out the very same object, not copies.
    EXPECT_EQ(listed[i + 1].get(), spine->entries[i + 1].get());
    EXPECT_EQ(svc.store().get_entry(batch->hashes[i]).get(), listed[i + 1].get());
  }
  EXPECT_EQ(spine->tip, batch->hashes[1]);
  EXPECT_TRUE(publisher->events.empty());

  // An empty batch appends nothing, but the spine must exist.
  auto empty = svc.append_entry_types(id, {});
  ASSERT_TRUE(empty);
  // An empty batch reports the current height, 3, as its first index.
  EXPECT_EQ(empty->first_index, 3u);
  EXPECT_TRUE(empty->hashes.empty());
  const Uuid missing = Uuid::new_v7();
  EXPECT_EQ(svc.append_entry_types(missing, {}).error().to_string(),
            "spine not found: " + missing.to_string());
  EXPECT_EQ(svc.append_entry_types(missing, {EntryType::SpineSealed{}}).error().to_string(),
            "spine not found: " + missing.to_string());
}

// Many tasks on several threads append to one spine and to many spines at
// once, by single and batch appends, each under the service lock for writing
// as the ledger operations hold it; heights, tips, entry lists and the index
// stay consistent.
TEST(KelvarnService, ConcurrentAppendsStayConsistent) {
  KelvarnService svc;
  AsyncRwLock service_lock;
  asio::io_context ctx(4);
  constexpr int kThreads = 4;
  constexpr int kSpines = 8;
  constexpr int kTasksPerSpine = 6;
  constexpr int kAppendsPerTask = 25;
  std::vector<Uuid> ids;
  for (int s = 0; s < kSpines; ++s) {
    ids.push_back(*svc.create_spine(Did("did:owner" + std::to_string(s)), std::nullopt));
  }
  std::atomic<int> failures{0};
  for (int s = 0; s < kSpines; ++s) {
    for (int t = 0; t < kTasksPerSpine; ++t) {
      // id and t are captured by value because the loop variables change before the coroutine
      // runs. Everything else is shared by reference and outlives ctx.run().
      asio::co_spawn(ctx, [&, id = ids[static_cast<std::size_t>(s)], t]() -> asio::awaitable<void> {
        for (int i = 0; i < kAppendsPerTask; ++i) {
          // The write guard covers build and append together, so no other task moves the tip
          // between the two.
          auto guard = co_await service_lock.write();
          EntryType type = EntryType::SliceOperation{id, std::to_string(t)};
          // Even tasks build, then append. Odd tasks append a batch of one. Both paths run against
          // each spine.
          if (t % 2 == 0) {
            auto e = svc.build_entry(id, std::move(type));
            if (!e || !svc.append_entry(id, std::move(*e))) ++failures;
          } else if (!svc.append_entry_types(id, {std::move(type)})) {
            ++failures;
          }
        }
      }, asio::detached);
    }
  }
  // Readers run meanwhile under the read lock.
  for (int r = 0; r < 8; ++r) {
    asio::co_spawn(ctx, [&]() -> asio::awaitable<void> {
      for (int i = 0; i < 50; ++i) {
        auto guard = co_await service_lock.read();
        for (const auto& id : ids) {
          auto tip = svc.get_tip(id);
          if (!tip) ++failures;
        }
      }
    }, asio::detached);
  }
  std::vector<std::thread> threads;
  // Four threads run the one context. Each run() returns once every spawned coroutine has
  // finished.
  for (int k = 0; k < kThreads; ++k) threads.emplace_back([&] { ctx.run(); });
  for (auto& th : threads) th.join();
  EXPECT_EQ(failures.load(), 0);

  // Each spine ends with its genesis plus 6 tasks × 25 appends = 151 entries.
  const std::uint64_t height = 1 + kTasksPerSpine * kAppendsPerTask;
  for (const auto& id : ids) {
    auto spine = svc.store().get_spine(id);
    ASSERT_TRUE(spine);
    EXPECT_EQ(spine->height, height);
    EXPECT_EQ(spine->entries.size(), height);
    EXPECT_EQ(spine->tip, *spine->entries.back()->hash_cache);
    auto listed = svc.store().list_entries(id, 0, UINT64_MAX);
    ASSERT_EQ(listed.size(), height);
    for (std::uint64_t i = 0; i < height; ++i) {
      ASSERT_EQ(listed[i]->index, i);
      ASSERT_EQ(svc.store().get_entry(*listed[i]->hash_cache).get(), listed[i].get());
      if (i > 0) {
        // Each entry's previous hash is the hash of the entry before it, so the chain has no break
        // or reordering.
        ASSERT_EQ(*listed[i]->previous, *listed[i - 1]->hash_cache);
      }
    }
  }
  // The count includes the genesis entries: 8 × 151 = 1208.
  EXPECT_EQ(svc.entry_count(), kSpines * height);
}

}  // namespace
}  // namespace kelvarn::core
