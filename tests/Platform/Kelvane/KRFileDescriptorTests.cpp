// The self-closing file descriptor.
#include "Kelvane/KRFileDescriptor.h"

#include <gtest/gtest.h>

#include <fcntl.h>

#include <cerrno>

namespace {

bool isOpen(int fd) { return ::fcntl(fd, F_GETFD) != -1; }

TEST(KRFileDescriptor, ClosesOnceWhateverWayItIsGivenUpAndKeepsErrno) {
  int a = ::open("/dev/null", O_RDONLY | O_CLOEXEC), b = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  ASSERT_GE(a, 0);
  ASSERT_GE(b, 0);
  {
    kr::FileDescriptor first(a);
    kr::FileDescriptor moved(std::move(first));
    EXPECT_EQ(first.get(), -1);
    EXPECT_EQ(moved.get(), a);
    moved.reset(moved.get());  // holding the same descriptor again keeps it open
    EXPECT_TRUE(isOpen(a));
    kr::FileDescriptor other(b);
    moved = std::move(other);  // a is closed, b is held
    EXPECT_FALSE(isOpen(a));
    EXPECT_TRUE(isOpen(b));
    errno = ENOSPC;
  }
  EXPECT_EQ(errno, ENOSPC);  // closing b did not change it
  EXPECT_FALSE(isOpen(b));

  int c = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  kr::FileDescriptor kept(c);
  EXPECT_EQ(kept.release(), c);
  kept.reset();
  EXPECT_TRUE(isOpen(c));
  ::close(c);
}

}  // namespace
