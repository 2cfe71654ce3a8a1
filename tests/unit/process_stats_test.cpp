// The process's own figures: the open descriptors counted as /proc lists them, and both figures
// still read when the process has no descriptor left to open anything with.
#include "process_stats.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <string>
#include <vector>

namespace {

// The descriptors /proc/self/fd lists, less the one this listing opens to read it.
std::vector<int> Listed() {
  std::vector<int> fds;
  DIR* dir = ::opendir("/proc/self/fd");
  if (dir == nullptr) return fds;
  while (const dirent* entry = ::readdir(dir)) {
    if (entry->d_name[0] == '.') continue;
    const int fd = std::stoi(entry->d_name);
    if (fd != ::dirfd(dir)) fds.push_back(fd);
  }
  ::closedir(dir);
  return fds;
}

}  // namespace

TEST(ProcessStats, CountsTheListedDescriptorsAlsoWhenNoneIsLeft) {
  ProcessStats stats;
  const std::vector<int> listed = Listed();
  ASSERT_FALSE(listed.empty());
  EXPECT_EQ(stats.OpenDescriptors(), static_cast<double>(listed.size()));

  // Every descriptor number under a lowered limit taken.
  rlimit saved{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &saved), 0);
  rlimit low = saved;
  low.rlim_cur = static_cast<rlim_t>(*std::max_element(listed.begin(), listed.end()) + 8);
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &low), 0);
  std::vector<int> taken;
  for (int fd; (fd = ::dup(0)) >= 0;) taken.push_back(fd);
  const int error = errno;
  EXPECT_EQ(error, EMFILE);
  EXPECT_EQ(::opendir("/proc/self/fd"), nullptr);  // what a scrape used to do, failing now

  EXPECT_EQ(stats.OpenDescriptors(), static_cast<double>(listed.size() + taken.size()));
  const std::optional<double> resident = stats.ResidentBytes();
  ASSERT_TRUE(resident.has_value());
  EXPECT_GT(*resident, 1e6);

  for (int fd : taken) ::close(fd);
  ::setrlimit(RLIMIT_NOFILE, &saved);
  EXPECT_EQ(stats.OpenDescriptors(), static_cast<double>(listed.size()));
}
