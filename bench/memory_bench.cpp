// Memory per stored entry: peak resident memory over one million small
// entries (no payload, empty metadata) appended through the service steps,
// divided by the count.

#include <sys/resource.h>

#include <cstdio>
#include <cstdlib>

#include "bench/bench_support.hpp"

namespace {
long peak_rss_kib() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return u.ru_maxrss;
}
}  // namespace

int main(int argc, char** argv) {
  const std::uint64_t count = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 1'000'000;
  const long before = peak_rss_kib();
  auto [svc, id] = kelvarn::bench::grown_spine(count);
  const long after = peak_rss_kib();
  const double per_entry = static_cast<double>(after - before) * 1024.0 / static_cast<double>(count);
  std::printf("entries: %llu\npeak RSS growth: %.1f MiB\nbytes per entry: %.0f\n",
              static_cast<unsigned long long>(count), static_cast<double>(after - before) / 1024.0,
              per_entry);
  return 0;
}
