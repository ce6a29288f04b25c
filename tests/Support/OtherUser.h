// OtherUser.h — whether a child running as another user can do its part.
//
// Tests that run a child as another (unprivileged) user need root, and the
// child must reach what it uses: a child that executes this test program
// needs to enter every folder on the way to the program and to each shared
// object it loads, and to execute or read them. A build tree under a private
// home folder (mode 0700) fails that, and such a test is then skipped with
// the reason instead of failing:
//
//   QB_SKIP_UNLESS_USER_CAN_RUN_THIS_PROGRAM(65534);
//   QB_SKIP_UNLESS_USER_CAN_REACH(65534, folder);
//
// The answer is found by trying: a forked child switches to the user the
// way the tests' children do (group ID equal to the user ID, no
// supplementary groups) and asks the kernel about each folder and file in
// turn, so ACLs, mount options and security modules count as they will for
// the real child.
#pragma once

#include <optional>
#include <string>
#include <sys/types.h>

#include <gtest/gtest.h>

namespace qbtest {

// Why a process of user uid cannot execute this test program (the program
// and every shared object this process has mapped); nothing when it can.
[[nodiscard]] std::optional<std::string> whyUserCannotRunThisProgram(uid_t uid);

// Why a process of user uid cannot enter every folder on the way to path
// and then read path (enter it, when it is a folder); nothing when it can.
[[nodiscard]] std::optional<std::string> whyUserCannotReach(uid_t uid, const std::string& path);

}  // namespace qbtest

#define QB_SKIP_UNLESS_USER_CAN_RUN_THIS_PROGRAM(uid)                                     \
  do {                                                                                    \
    if (std::optional<std::string> qbWhyNot = ::qbtest::whyUserCannotRunThisProgram(uid)) \
      GTEST_SKIP() << *qbWhyNot;                                                          \
  } while (0)

#define QB_SKIP_UNLESS_USER_CAN_REACH(uid, path)                                             \
  do {                                                                                       \
    if (std::optional<std::string> qbWhyNot = ::qbtest::whyUserCannotReach((uid), (path))) \
      GTEST_SKIP() << *qbWhyNot;                                                             \
  } while (0)
