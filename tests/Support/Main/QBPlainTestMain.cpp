// The main of the test programs that are not built on the library: runs the
// role QB_TEST_ROLE names (Support/RunSelf.h), else the tests.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "Support/RunSelf.h"

int main(int argc, char** argv) {
  qbtest::runChosenTestRole();
  ::testing::InitGoogleMock(&argc, argv);
  return RUN_ALL_TESTS();
}
