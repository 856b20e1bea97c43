// The ledger service's core steps, alone and under concurrent load.

#include "core/service/kelvarn_service.hpp"

#include <gtest/gtest.h>

#include <mutex>
#include <thread>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>

#include "core/service/run_sync.hpp"

namespace kelvarn::core {
namespace {

using testing::run_sync;

class RecordingPublisher : public GossipPublisher {
 public:
  void publish(const GossipEvent& e) override {
    std::lock_guard g(m);
    events.push_back(e);
  }
  std::mutex m;
  std::vector<GossipEvent> events;
};

TEST(KelvarnService, OneSpinePerOwner) {
  KelvarnService svc;
  auto a = run_sync(svc.create_spine("did:alice", std::string("first")));
  auto b = run_sync(svc.create_spine("did:alice", std::string("second")));
  ASSERT_TRUE(a && b);
  EXPECT_EQ(*a, *b);
  EXPECT_EQ(run_sync(svc.spine_count()), 1u);
  auto spine = run_sync(svc.store().get_spine(*a));
  ASSERT_TRUE(spine);
  EXPECT_EQ(spine->name, "first");
  EXPECT_EQ(spine->config, default_spine_config());
  auto listed = run_sync(svc.store().list_entries(*a, 0, 10));
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_EQ(*listed[0]->hash_cache, spine->genesis);
  EXPECT_EQ(run_sync(svc.get_tip(*a))->index, 0u);
}

TEST(KelvarnService, BuildAppendAndAnnounce) {
  KelvarnService svc;
  auto publisher = std::make_shared<RecordingPublisher>();
  svc.set_gossip_publisher(publisher);
  const Uuid id = *run_sync(svc.create_spine("did:bob", std::nullopt));
  auto entry = run_sync(svc.build_entry(id, EntryType::MetadataUpdate{"k", "v"}));
  ASSERT_TRUE(entry);
  Entry stale = *entry;
  auto hash = run_sync(svc.append_entry(id, std::move(*entry)));
  ASSERT_TRUE(hash);
  auto spine = run_sync(svc.store().get_spine(id));
  EXPECT_EQ(spine->height, 2u);
  EXPECT_EQ(spine->tip, *hash);
  EXPECT_EQ(*run_sync(svc.store().list_entries(id, 0, 10)).back()->hash_cache, *hash);
  ASSERT_EQ(publisher->events.size(), 1u);
  EXPECT_EQ(publisher->events[0].spine_id, id);
  EXPECT_EQ(publisher->events[0].entry_hash, *hash);
  EXPECT_EQ(publisher->events[0].height, 1u);

  auto refused = run_sync(svc.append_entry(id, stale));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind(), KelvarnError::Kind::ChainValidation);
  EXPECT_EQ(run_sync(svc.store().get_spine(id))->height, 2u);

  const Uuid missing = Uuid::new_v7();
  EXPECT_EQ(run_sync(svc.build_entry(missing, EntryType::SpineSealed{})).error().to_string(),
            "spine not found: " + missing.to_string());
  EXPECT_EQ(run_sync(svc.get_tip(missing)), nullptr);

  Spine sealed = *spine;
  ASSERT_TRUE(sealed.seal(std::nullopt));
  ASSERT_TRUE(run_sync(svc.store_appended(sealed)));
  EXPECT_EQ(run_sync(svc.build_entry(id, EntryType::SpineSealed{})).error().kind(),
            KelvarnError::Kind::SpineSealed);
}

// Many tasks on several threads append to one spine and to many spines at
// once, each append under the service lock for writing as the ledger
// operations hold it; heights, tips and entry lists stay consistent.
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
    ids.push_back(*run_sync(svc.create_spine(Did("did:owner" + std::to_string(s)), std::nullopt)));
  }
  std::atomic<int> failures{0};
  for (int s = 0; s < kSpines; ++s) {
    for (int t = 0; t < kTasksPerSpine; ++t) {
      asio::co_spawn(ctx, [&, id = ids[static_cast<std::size_t>(s)], t]() -> asio::awaitable<void> {
        for (int i = 0; i < kAppendsPerTask; ++i) {
          auto guard = co_await service_lock.write();
          // Named, not a temporary inside the co_await: g++ 12 destroys such
          // temporaries twice.
          EntryType type = EntryType::SliceOperation{id, std::to_string(t)};
          auto e = co_await svc.build_entry(id, std::move(type));
          if (!e || !(co_await svc.append_entry(id, std::move(*e)))) ++failures;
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
          auto tip = co_await svc.get_tip(id);
          if (!tip) ++failures;
        }
      }
    }, asio::detached);
  }
  std::vector<std::thread> threads;
  for (int k = 0; k < kThreads; ++k) threads.emplace_back([&] { ctx.run(); });
  for (auto& th : threads) th.join();
  EXPECT_EQ(failures.load(), 0);

  const std::uint64_t height = 1 + kTasksPerSpine * kAppendsPerTask;
  for (const auto& id : ids) {
    auto spine = run_sync(svc.store().get_spine(id));
    ASSERT_TRUE(spine);
    EXPECT_EQ(spine->height, height);
    EXPECT_EQ(spine->entries.size(), height);
    EXPECT_EQ(spine->tip, *spine->entries.back()->hash_cache);
    auto listed = run_sync(svc.store().list_entries(id, 0, UINT64_MAX));
    ASSERT_EQ(listed.size(), height);
    for (std::uint64_t i = 0; i < height; ++i) {
      ASSERT_EQ(listed[i]->index, i);
      if (i > 0) {
        ASSERT_EQ(*listed[i]->previous, *listed[i - 1]->hash_cache);
      }
    }
  }
  EXPECT_EQ(run_sync(svc.entry_count()), kSpines * height);
}

}  // namespace
}  // namespace kelvarn::core
