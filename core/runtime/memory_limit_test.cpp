/*
 * Checks cgroup_memory_limit against small file trees built in a temporary directory, one per
 * case, covering version 1 and 2 layouts, the top-of-hierarchy fallback, the smaller of two
 * limits, "unlimited" values, a missing file and unparsable text.
 */
#include "core/runtime/memory_limit.hpp"

#include <stdlib.h>

#include <fstream>
#include <map>
#include <string>

#include <gtest/gtest.h>

namespace kelvarn::core {
namespace {

namespace fs = std::filesystem;

// A file tree standing for "/": the files a case names, under a fresh
// directory removed at the end.
class FakeRoot {
 public:
  explicit FakeRoot(const std::map<std::string, std::string>& files) {
    std::string pattern = (fs::temp_directory_path() / "kvcgroup-XXXXXX").string();
    // mkdtemp replaces the trailing XXXXXX in the buffer in place, so pattern then holds the
    // created directory's name.
    if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp");
    root_ = pattern;
    for (const auto& [name, text] : files) {
      // Creates every parent directory first, since a nested name like
      // "sys/fs/cgroup/svc/memory.max" would otherwise fail to open.
      fs::create_directories((root_ / name).parent_path());
      std::ofstream(root_ / name) << text;
    }
  }
  // Removes the whole tree, so no case sees files left behind by another.
  ~FakeRoot() { fs::remove_all(root_); }
  const fs::path& path() const { return root_; }

 private:
  fs::path root_;
};

TEST(CgroupMemoryLimit, ReadsVersionOneAndTwoAndTakesTheSmaller) {
  struct Case {
    const char* name;
    std::map<std::string, std::string> files;
    std::optional<std::size_t> limit;
  };
  const Case cases[] = {
      {"version 2, limited",
       {{"proc/self/cgroup", "0::/svc\n"}, {"sys/fs/cgroup/svc/memory.max", "536870912\n"}},
       536870912},
      {"version 2, unlimited",
       {{"proc/self/cgroup", "0::/svc\n"}, {"sys/fs/cgroup/svc/memory.max", "max\n"}},
       std::nullopt},
      {"version 2, inside a container: the top file",
       {{"proc/self/cgroup", "0::/elsewhere\n"}, {"sys/fs/cgroup/memory.max", "1048576\n"}},
       1048576},
      {"version 1, memory among other controllers",
       {{"proc/self/cgroup", "5:cpu,memory:/job\n4:pids:/\n"},
        {"sys/fs/cgroup/memory/job/memory.limit_in_bytes", "268435456\n"}},
       268435456},
      {"version 1, unlimited",
       {{"proc/self/cgroup", "4:memory:/\n"},
        {"sys/fs/cgroup/memory/memory.limit_in_bytes", "9223372036854771712\n"}},
       std::nullopt},
      {"both versions: the smaller",
       {{"proc/self/cgroup", "4:memory:/a\n0::/b\n"},
        {"sys/fs/cgroup/memory/a/memory.limit_in_bytes", "300\n"},
        {"sys/fs/cgroup/b/memory.max", "200\n"}},
       200},
      {"no control group file", {}, std::nullopt},
      {"unreadable values",
       {{"proc/self/cgroup", "0::/svc\nbroken line\n"}, {"sys/fs/cgroup/svc/memory.max", "12k\n"}},
       std::nullopt},
  };
  // SCOPED_TRACE attaches the case name to any failure; each root is built fresh and deleted at
  // the end of its iteration.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeRoot root(c.files);
    EXPECT_EQ(cgroup_memory_limit(root.path()), c.limit);
  }
}

}  // namespace
}  // namespace kelvarn::core
