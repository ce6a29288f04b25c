#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "Kelvane/KRArray.h"
#include "Kelvane/KRString.h"
#include "Quaybell/base/QBDefaults.h"
#include "Source/base/BaseTestSupport.h"
#include "urlproperties/QBStringLocalizer.h"

extern char** environ;

namespace {

using kr::Ref;

std::string joined(KRArrayRef localizations) {
  if (!localizations) return "(null)";
  std::string text;
  for (KRIndex i = 0; i < KRArrayGetCount(localizations); ++i) {
    if (i) text += ",";
    text += kr::utf8(static_cast<KRStringRef>(KRArrayGetValueAtIndex(localizations, i)));
  }
  return text;
}

TEST(QBStringLocalizer, PrescribesNothingOutsideTheTestRunner) {
  qbtest::ScopedEnvironment env({{"QB_PREFERRED_LOCALIZATIONS", "ja||ko"}});
  EXPECT_FALSE(_QBStringLocalizer::preferredLocalizationsForVettrigs());
}

// Runs in a child started as the test runner (see below): writes what the
// shared defaults object answers, and what the localizer answers without
// the variable, to the file named by QB_LOCALIZER_CHILD_OUT.
TEST(QBStringLocalizerChild, InTheTestRunner) {
  const char* out = std::getenv("QB_LOCALIZER_CHILD_OUT");
  if (!out) GTEST_SKIP() << "runs only as a child of the localizer tests";
  const std::string prescribed = joined(__QBDefaultsGetSharedInstance()->preferredLocalizations());
  unsetenv("QB_PREFERRED_LOCALIZATIONS");
  const std::string unset = joined(_QBStringLocalizer::preferredLocalizationsForVettrigs());
  // The rig's writer: joined by "||", read back by the reader; none removes it.
  kr::Ref<KRStringRef> de = kr::makeString("de"), fr = kr::makeString("fr");
  const void* items[] = {de.get(), fr.get()};
  kr::Ref<KRArrayRef> list = kr::adopt(KRArrayCreate(nullptr, items, 2, &kKRTypeArrayCallBacks));
  _QBStringLocalizer::setPreferredLocalizationsForVettrigs(list.get());
  const std::string written = std::getenv("QB_PREFERRED_LOCALIZATIONS") ? std::getenv("QB_PREFERRED_LOCALIZATIONS") : "(unset)";
  const std::string readBack = joined(_QBStringLocalizer::preferredLocalizationsForVettrigs());
  _QBStringLocalizer::setPreferredLocalizationsForVettrigs(nullptr);
  const bool removed = std::getenv("QB_PREFERRED_LOCALIZATIONS") == nullptr;
  std::ofstream(out) << prescribed << "\n" << unset << "\n" << written << "\n" << readBack << "\n" << removed << "\n";
}

// The localizer installs itself as the defaults object's override when its
// subsystem is loaded: in the test runner the shared defaults answer the
// prescribed localizations, split at "||".
TEST(QBStringLocalizer, TheDefaultsObjectAnswersThePrescribedLocalizationsInTheTestRunner) {
  qbtest::TemporaryFolder folder;
  const std::string out = folder / "answers";
  qbtest::ScopedEnvironment env({{"QB_VARIANT_INTERNAL_DIAGNOSTICS", "1"},
                                 {"QB_PREFERRED_LOCALIZATIONS", "ja||ko-KR"},
                                 {"QB_LOCALIZER_CHILD_OUT", out}});
  std::string name = "vettrig", filter = "--gtest_filter=QBStringLocalizerChild.InTheTestRunner";
  char* argv[] = {name.data(), filter.data(), nullptr};
  pid_t pid = -1;
  ASSERT_EQ(posix_spawn(&pid, "/proc/self/exe", nullptr, nullptr, argv, environ), 0);
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  std::stringstream answers;
  answers << std::ifstream(out).rdbuf();
  EXPECT_EQ(answers.str(), "ja,ko-KR\n(null)\nde||fr\nde,fr\n1\n");
}

}  // namespace
