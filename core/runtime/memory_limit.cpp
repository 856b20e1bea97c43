/*
 * Works out how much memory the process may use. cgroup_memory_limit reads proc/self/cgroup under
 * a given root and follows the version 2 line and any version 1 line naming the memory controller
 * to that group's limit file, falling back to the file at the top of the hierarchy, and keeps the
 * smallest limit found. usable_memory takes the smaller of that and the physical memory that
 * sysconf reports.
 */
#include "core/runtime/memory_limit.hpp"

#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <fstream>
#include <string>
#include <string_view>

namespace kelvarn::core {

namespace {

// Version 1 writes a number near 2^63 for "no limit", version 2 "max".
constexpr std::size_t kNoLimitAbove = std::size_t{1} << 62;

std::optional<std::size_t> read_limit(const std::filesystem::path& file) {
  std::ifstream in(file);
  std::string text;
  // Reads only the first whitespace-delimited token, so a trailing newline is ignored; a missing
  // or empty file gives nothing.
  if (!(in >> text)) return std::nullopt;
  std::size_t value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  // The whole token must parse: "12k" stops at 'k' and "max" fails outright, and a version 1 "no
  // limit" value such as 9223372036854771712 lies above 2^62, so each counts as no limit.
  if (ec != std::errc() || end != text.data() + text.size() || value >= kNoLimitAbove) {
    return std::nullopt;
  }
  return value;
}

// The group's own file, or else the one at the top of the hierarchy as seen
// from inside a container.
std::optional<std::size_t> read_group_limit(const std::filesystem::path& hierarchy,
                                            std::string_view group, const char* file) {
  // Strips the group's leading "/", because joining an absolute path with / would replace the
  // hierarchy instead of descending into it.
  const std::filesystem::path relative = std::filesystem::path(group).relative_path();
  if (auto limit = read_limit(hierarchy / relative / file)) return limit;
  return read_limit(hierarchy / file);
}

// An empty optional means unknown, not zero, so it never wins the comparison.
std::optional<std::size_t> smaller(std::optional<std::size_t> a, std::optional<std::size_t> b) {
  if (!a) return b;
  if (!b) return a;
  return std::min(*a, *b);
}

}  // namespace

std::optional<std::size_t> cgroup_memory_limit(const std::filesystem::path& root) {
  // If the file cannot be opened, getline fails at once and the result stays empty.
  std::ifstream groups(root / "proc/self/cgroup");
  const std::filesystem::path fs = root / "sys/fs/cgroup";
  std::optional<std::size_t> limit;
  std::string line;
  // Lines read "id:controllers:path"; version 2 has id 0 and no controllers.
  while (std::getline(groups, line)) {
    const auto first = line.find(':');
    const auto second = first == std::string::npos ? first : line.find(':', first + 1);
    // Lines with fewer than two colons, such as "broken line", are skipped.
    if (second == std::string::npos) continue;
    const std::string_view id = std::string_view(line).substr(0, first);
    const std::string_view controllers = std::string_view(line).substr(first + 1, second - first - 1);
    const std::string_view group = std::string_view(line).substr(second + 1);
    if (id == "0" && controllers.empty()) {
      limit = smaller(limit, read_group_limit(fs, group, "memory.max"));
      continue;
    }
    // Walks the comma-separated controllers: for "cpu,memory", "cpu" is dropped with its comma and
    // "memory" then matches.
    for (std::string_view rest = controllers; !rest.empty();) {
      const auto comma = rest.find(',');
      if (rest.substr(0, comma) == "memory") {
        limit = smaller(limit, read_group_limit(fs / "memory", group, "memory.limit_in_bytes"));
        break;
      }
      if (comma == std::string_view::npos) break;
      rest.remove_prefix(comma + 1);
    }
  }
  return limit;
}

std::optional<std::size_t> usable_memory() {
  std::optional<std::size_t> physical;
  const long pages = ::sysconf(_SC_PHYS_PAGES);
  const long page_size = ::sysconf(_SC_PAGE_SIZE);
  // sysconf returns -1 when a value is unknown, so only positive results yield a physical size.
  if (pages > 0 && page_size > 0) {
    physical = static_cast<std::size_t>(pages) * static_cast<std::size_t>(page_size);
  }
  return smaller(physical, cgroup_memory_limit());
}

}  // namespace kelvarn::core
