// The main of every test program built on the static test library: it
// installs every subsystem's bodies as the shared library does when it is
// loaded, then runs the role QB_TEST_ROLE names (Support/RunSelf.h) or the
// tests. Tests that fake a contract swap their fakes in
// for a scope (tests/Source/tables/ScopedHooks.h).
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "Quaybell/library/QBLibrary.h"
#include "Support/RunSelf.h"
#include "Support/ScratchFolder.h"

int main(int argc, char** argv) {
  const qbtest::ProgramScratchFolder scratch;
  Quaybell::Installation::installAllBodies();
  qbtest::runChosenTestRole();
  ::testing::InitGoogleMock(&argc, argv);
  const int status = RUN_ALL_TESTS();
  return status;
}
