#pragma once
// The memory the process may use, as the system tells it: the physical
// memory, or less when a control group limits the process.

#include <cstddef>
#include <filesystem>
#include <optional>

namespace kelvarn::core {

// The memory limit of the process's control group (version 1 or 2), read
// under `root` ("/" but in tests); nothing when there is none or it cannot be
// read.
std::optional<std::size_t> cgroup_memory_limit(const std::filesystem::path& root = "/");

// The physical memory, or the control group's limit when that is less;
// nothing when neither is known.
std::optional<std::size_t> usable_memory();

}  // namespace kelvarn::core
