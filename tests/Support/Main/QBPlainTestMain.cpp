// The main of the test programs that are not built on the library: runs the
// role QB_TEST_ROLE names (Support/RunSelf.h), else the tests.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "Support/RunSelf.h"
#include "Support/ScratchFolder.h"

int main(int argc, char** argv) {
  const qbtest::ProgramScratchFolder scratch;
  qbtest::runChosenTestRole();
  ::testing::InitGoogleMock(&argc, argv);
  const int status = RUN_ALL_TESTS();
  return status;
}
