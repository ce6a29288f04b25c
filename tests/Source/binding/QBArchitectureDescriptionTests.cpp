// The architecture word of an application's kind string, from its slices.
#include "binding/QBArchitectureDescription.h"

#include <gtest/gtest.h>

#include <string>

namespace {

TEST(ArchitectureDescription, BySlices) {
  struct Case {
    QBSliceMask slices;
    const char* description;
  } cases[] = {
      {kQBSliceMaskARM64 | kQBSliceMaskX86_64, "Universal"},
      {kQBSliceMaskARM64E | kQBSliceMaskX86_64H, "Universal"},  // subtypes share the CPU type
      {kQBSliceMaskX86_64, "Intel"},
      {kQBSliceMaskI386, "32-Bit Intel"},
      {kQBSliceMaskI386 | kQBSliceMaskX86_64, "Intel"},
      {kQBSliceMaskARM64, "Orvane silicon"},
      {kQBSliceMaskPPC | kQBSliceMaskI386, "32-Bit Intel"},
      {kQBSliceMaskPPC64, "PowerPC"},
      {kQBSliceMaskARMV7 | kQBSliceMaskPPC, "PowerPC"},
      {kQBSliceMaskARMV7, "ARM"},
      {kQBSliceMaskARM64_32, nullptr},  // a CPU type outside the list
      {0, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.slices);
    const char* got = Quaybell::BindingEvaluation::architectureDescriptionForSlices(c.slices);
    EXPECT_EQ(std::string(got ? got : "<none>"), std::string(c.description ? c.description : "<none>"));
  }
}

}  // namespace
