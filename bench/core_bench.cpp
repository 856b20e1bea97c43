// Ledger core benchmarks: entry hashing, appends and listing at growing
// heights, a spine's sessions as its status lists them, Merkle roots, the
// async read-write lock taken and given back (and handed to a waiter), a
// reader's wait behind the write path's hold, an entry written as JSON-RPC
// result text.

#include <benchmark/benchmark.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "bench/bench_support.hpp"
#include "core/canonical/canonical.hpp"
#include "core/json/record.hpp"
#include "core/proof/merkle.hpp"
#include "core/runtime/async_rw_lock.hpp"
#include "core/runtime/yield_to_loop.hpp"
#include "core/service/write_path.hpp"

namespace kelvarn::bench {
namespace {

core::Entry typical_entry() {
  core::Entry e;
  e.index = 42;
  e.previous = core::Hash32{};
  e.spine_id = core::Uuid::new_v7();
  e.timestamp = 1'700'000'000'000'000'000ull;
  e.committer = core::Did("did:vantid:alice");
  e.entry_type = core::EntryType::DataAnchor{core::Hash32{1, 2, 3}, "application/json", 4096};
  e.metadata = {{"spirex_signature", std::string(88, 'A')}, {"spirex_signature_alg", "ed25519"}};
  return e;
}

void BM_CanonicalBytesAndHash(benchmark::State& state) {
  const core::Entry e = typical_entry();
  for (auto _ : state) {
    auto h = e.compute_hash();
    benchmark::DoNotOptimize(h);
  }
}
BENCHMARK(BM_CanonicalBytesAndHash);

void BM_CanonicalBytes(benchmark::State& state) {
  const core::Entry e = typical_entry();
  for (auto _ : state) {
    auto bytes = core::to_canonical_bytes(e);
    benchmark::DoNotOptimize(bytes);
  }
}
BENCHMARK(BM_CanonicalBytes);

// An entry as JSON-RPC result text (keys sorted), through a JSON value and
// then its text, as against written straight to text. The buffer is reused,
// as a connection's response buffer is.
void BM_EntryResultViaValue(benchmark::State& state) {
  const core::Entry e = typical_entry();
  std::string out;
  for (auto _ : state) {
    out.clear();
    core::json::append_json_text(out, core::json::write_json_value(e));
    benchmark::DoNotOptimize(out.data());
  }
}
BENCHMARK(BM_EntryResultViaValue);

void BM_EntryResultSortedText(benchmark::State& state) {
  const core::Entry e = typical_entry();
  std::string out;
  for (auto _ : state) {
    out.clear();
    core::json::append_record_text_sorted(out, e);
    benchmark::DoNotOptimize(out.data());
  }
}
BENCHMARK(BM_EntryResultSortedText);

// Spines are grown once per height and shared by the benchmarks that read them.
struct Grown {
  std::unique_ptr<core::KelvarnService> svc;
  core::Uuid id;
  std::uint64_t next = 0;
};
Grown& grown(std::uint64_t height) {
  static std::map<std::uint64_t, std::unique_ptr<Grown>> cache;
  auto& slot = cache[height];
  if (!slot) {
    slot = std::make_unique<Grown>();
    auto [svc, id] = grown_spine(height);
    slot->svc = std::move(svc);
    slot->id = id;
    slot->next = height;
  }
  return *slot;
}

void BM_AppendAtHeight(benchmark::State& state) {
  auto& g = grown(static_cast<std::uint64_t>(state.range(0)));
  for (auto _ : state) append_one(*g.svc, g.id, g.next++);
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_AppendAtHeight)->Arg(1'000)->Arg(100'000)->Arg(1'000'000)->Unit(benchmark::kMicrosecond);

// The latency of every append from height 1,000 up to `range(0)`, one spine:
// the store's indexes grow on the way, and their largest single steps show in
// the tail (p99, p99.9 and the maximum, in microseconds).
void BM_AppendLatencyUpToHeight(benchmark::State& state) {
  using Clock = std::chrono::steady_clock;
  const auto top = static_cast<std::uint64_t>(state.range(0));
  constexpr std::uint64_t kFrom = 1'000;
  std::vector<float> micros;
  micros.reserve(top - kFrom);
  for (auto _ : state) {
    auto [svc, id] = grown_spine(kFrom);
    for (std::uint64_t i = kFrom; i < top; ++i) {
      const auto start = Clock::now();
      append_one(*svc, id, i);
      micros.push_back(std::chrono::duration<float, std::micro>(Clock::now() - start).count());
    }
  }
  std::sort(micros.begin(), micros.end());
  const auto at = [&](double q) {
    return micros[static_cast<std::size_t>(q * static_cast<double>(micros.size() - 1))];
  };
  state.counters["p50_us"] = at(0.5);
  state.counters["p99_us"] = at(0.99);
  state.counters["p999_us"] = at(0.999);
  state.counters["max_us"] = micros.back();
}
BENCHMARK(BM_AppendLatencyUpToHeight)->Arg(8'000'000)->Iterations(1)->Unit(benchmark::kSecond);

void BM_List100AtHeight(benchmark::State& state) {
  auto& g = grown(static_cast<std::uint64_t>(state.range(0)));
  const std::uint64_t start = g.next / 2;
  for (auto _ : state) {
    auto page = g.svc->store().list_entries(g.id, start, 100);
    benchmark::DoNotOptimize(page);
  }
}
BENCHMARK(BM_List100AtHeight)->Arg(1'000)->Arg(100'000)->Arg(1'000'000)->Unit(benchmark::kMicrosecond);

// Inclusion proofs of the entry `distance` entries below the tip of a spine of
// height 1,000,001: the path copies the stored hashes of the entries above it
// and rehashes nothing; verifying hashes the entry once and scans the path.
constexpr std::uint64_t kProofHeight = 1'000'001;

core::InclusionProof proof_below_tip(std::uint64_t distance) {
  auto& g = grown(kProofHeight);
  const auto entries = g.svc->store().list_entries(g.id, kProofHeight - 1 - distance, 1);
  auto proof = g.svc->store().read_spine(g.id, [&](const core::Spine& spine) {
    return core::generate_inclusion_proof(spine, *entries.front());
  });
  return std::move(**proof);
}

void BM_ProofGenerate(benchmark::State& state) {
  auto& g = grown(kProofHeight);
  const auto distance = static_cast<std::uint64_t>(state.range(0));
  const auto entry = g.svc->store().list_entries(g.id, kProofHeight - 1 - distance, 1).front();
  for (auto _ : state) {
    auto proof = g.svc->store().read_spine(g.id, [&](const core::Spine& spine) {
      return core::generate_inclusion_proof(spine, *entry);
    });
    benchmark::DoNotOptimize(proof);
  }
}
BENCHMARK(BM_ProofGenerate)->Arg(1'000)->Arg(1'000'000)->Unit(benchmark::kMillisecond);

void BM_ProofVerify(benchmark::State& state) {
  const core::InclusionProof proof = proof_below_tip(static_cast<std::uint64_t>(state.range(0)));
  for (auto _ : state) {
    auto valid = core::verify_inclusion_proof(proof);
    if (!valid || !*valid) state.SkipWithError("the proof does not verify");
    benchmark::DoNotOptimize(valid);
  }
}
BENCHMARK(BM_ProofVerify)->Arg(1'000)->Arg(1'000'000)->Unit(benchmark::kMillisecond);

// A spine of the given height holding the given number of session commits,
// spread over it, the other entries small ones. Its sessions are read in
// place from the store, as "spine.status" reads them: the cost follows the
// sessions, not the height.
void BM_StatusSessions(benchmark::State& state) {
  const auto height = static_cast<std::uint64_t>(state.range(0));
  const auto sessions = static_cast<std::uint64_t>(state.range(1));
  auto svc = std::make_unique<core::KelvarnService>();
  const core::Uuid id = *svc->create_spine(core::Did("did:bench:owner"), std::nullopt);
  for (std::uint64_t i = 1; i < height; ++i) {
    if (sessions == 0 || i * sessions % (height - 1) != 0) {
      append_one(*svc, id, i);
      continue;
    }
    const core::EntryType commit = core::EntryType::SessionCommit{
        core::Uuid::new_v7(), core::Hash32{}, i, core::Did("did:bench:committer")};
    auto entry = svc->build_entry(id, commit);
    if (!entry || !svc->append_entry(id, std::move(*entry))) {
      state.SkipWithError("append failed");
      return;
    }
  }
  for (auto _ : state) {
    auto listed =
        svc->store().read_spine(id, [](const core::Spine& s) { return s.sessions_newest_first(); });
    benchmark::DoNotOptimize(listed);
  }
}
BENCHMARK(BM_StatusSessions)
    ->ArgNames({"height", "sessions"})
    ->Args({1, 0})
    ->Args({100'001, 0})
    ->Args({5, 4})
    ->Args({100'001, 4});

void BM_MerkleRoot(benchmark::State& state) {
  std::vector<core::Hash32> leaves(static_cast<std::size_t>(state.range(0)));
  for (std::size_t i = 0; i < leaves.size(); ++i) {
    leaves[i] = core::blake3_hash(std::to_string(i));
  }
  for (auto _ : state) {
    auto root = core::merkle_root(leaves);
    benchmark::DoNotOptimize(root);
  }
  state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_MerkleRoot)->Arg(1'000)->Arg(1'000'000)->Unit(benchmark::kMicrosecond);

// Taking the lock when nobody holds it or waits for it, and giving it back:
// arg 0 reads, arg 1 writes.
void BM_RwLockUncontended(benchmark::State& state) {
  core::AsyncRwLock lock;
  asio::io_context ctx;
  const bool write = state.range(0) != 0;
  asio::co_spawn(
      ctx,
      [&]() -> asio::awaitable<void> {
        for (auto _ : state) {
          if (write) {
            auto g = co_await lock.write();
            benchmark::DoNotOptimize(g);
          } else {
            auto g = co_await lock.read();
            benchmark::DoNotOptimize(g);
          }
        }
      },
      asio::detached);
  ctx.run();
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_RwLockUncontended)->ArgName("write")->Arg(0)->Arg(1);

// The lock handed from one writer to another that waits for it, on one
// loop: each take queues, is granted as the other gives the lock back, and
// resumes through the loop.
void BM_RwLockHandOff(benchmark::State& state) {
  core::AsyncRwLock lock;
  asio::io_context ctx;
  bool done = false;
  auto take = [&]() -> asio::awaitable<void> {
    auto g = co_await lock.write();
    co_await core::yield_to_loop();  // the other queues meanwhile
  };
  asio::co_spawn(
      ctx,
      [&]() -> asio::awaitable<void> {
        for (auto _ : state) co_await take();
        done = true;
      },
      asio::detached);
  asio::co_spawn(
      ctx,
      [&]() -> asio::awaitable<void> {
        while (!done) co_await take();
      },
      asio::detached);
  ctx.run();
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_RwLockHandOff);

// A write whose caller then keeps its loop busy for `range(0)` ms (making a
// large answer, say) while writes from its loop are queued behind it, and a
// reader on another loop that comes meanwhile: how long the reader waits for
// the lock (reader_wait_us, the mean).
void BM_ReaderBehindBusyHolder(benchmark::State& state) {
  using Clock = std::chrono::steady_clock;
  const auto busy = std::chrono::milliseconds(state.range(0));
  asio::io_context other;
  auto work = asio::make_work_guard(other);
  std::thread other_thread([&] { other.run(); });
  struct Job final : core::WriteJob {
    asio::awaitable<void> run() override { co_await core::yield_to_loop(); }
  };
  double waited_us = 0;
  for (auto _ : state) {
    core::AsyncRwLock lock;
    core::WritePath path(lock);
    asio::io_context ctx;
    std::atomic<bool> read{false};
    Clock::time_point asked;
    Clock::time_point got;
    auto reader = [&]() -> asio::awaitable<void> {
      auto g = co_await lock.read();
      got = Clock::now();
      read = true;
    };
    auto holder = [&]() -> asio::awaitable<void> {
      Job job;
      co_await path.run(job);
      asked = Clock::now();
      asio::co_spawn(other, reader(), asio::detached);
      std::this_thread::sleep_for(busy);
    };
    auto queued = [&]() -> asio::awaitable<void> {
      Job job;
      co_await path.run(job);
    };
    asio::co_spawn(ctx, holder(), asio::detached);
    for (int k = 0; k < 3; ++k) asio::co_spawn(ctx, queued(), asio::detached);
    ctx.run();
    while (!read) std::this_thread::yield();
    waited_us += std::chrono::duration<double, std::micro>(got - asked).count();
  }
  work.reset();
  other_thread.join();
  state.counters["reader_wait_us"] = waited_us / static_cast<double>(state.iterations());
}
BENCHMARK(BM_ReaderBehindBusyHolder)->Arg(20)->Iterations(50)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace kelvarn::bench

BENCHMARK_MAIN();
