/*
 * Checks that UniqueFd closes a descriptor exactly once, when its last holder goes after two
 * moves. A descriptor given away by Release stays open, while one taken by Reset is closed with
 * its holder.
 */
#include "kel/core/fd/unique_fd.h"

#include <fcntl.h>
#include <gtest/gtest.h>

#include <utility>

namespace {

// F_GETFD fails on a closed descriptor, so success means the number is open.
bool IsOpen(int fd) { return ::fcntl(fd, F_GETFD) != -1; }

TEST(UniqueFd, ClosesWhatItHoldsOnceAndNothingItGaveAway) {
  int raw = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  ASSERT_GE(raw, 0);
  {
    kel::UniqueFd a(raw);
    kel::UniqueFd b(std::move(a));
    EXPECT_FALSE(a);
    EXPECT_EQ(b.get(), raw);
    kel::UniqueFd c;
    c = std::move(b);
    EXPECT_TRUE(IsOpen(raw));
  }
  EXPECT_FALSE(IsOpen(raw));

  const int kept = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  const int next = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  ASSERT_GE(kept, 0);
  ASSERT_GE(next, 0);
  {
    kel::UniqueFd held(kept);
    EXPECT_EQ(held.Release(), kept);
    held.Reset(next);  // holds `next` now; `kept` was given away
  }
  EXPECT_TRUE(IsOpen(kept));
  EXPECT_FALSE(IsOpen(next));
  ::close(kept);
}

}  // namespace
