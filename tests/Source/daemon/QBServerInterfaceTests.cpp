// The options class set and the service-lookup checks.
#include "daemon/QBServerInterface.h"

#include "Ostrabase/RZClass.h"
#include "Quaybell/base/QBCallerIdentity.h"

#include <gtest/gtest.h>

using Quaybell::Daemon::ServiceDescription;

// Pins down two contracts of the daemon's service interface: the exact set of classes an options
// dictionary may hold, and the yes-or-no answers of the port and service access checks for good,
// copied, unknown and null inputs.
TEST(ServerInterface, OptionsDictionariesHoldPropertyListsURLsAndNull) {
  KRSetRef classes = _QBGetProwdeckOptionsDictionaryClasses();
  EXPECT_EQ(classes, _QBGetProwdeckOptionsDictionaryClasses()) << "made once";
  for (const RZClass* cls : {RZClass::array(), RZClass::data(), RZClass::date(), RZClass::dictionary(),
                             RZClass::number(), RZClass::string(), RZClass::url(), RZClass::null()})
    EXPECT_TRUE(KRSetContainsValue(classes, cls)) << KRStringGetCStringPtr(RZStringFromClass(cls), kKRStringEncodingUTF8);
  EXPECT_FALSE(KRSetContainsValue(classes, RZClass::uuid()));
  // The eight classes checked above are distinct, so a count of 8 makes the match exact: a ninth
  // class added to the set fails here even if it is not the UUID class.
  EXPECT_EQ(KRSetGetCount(classes), 8);
}

TEST(ServerInterface, ServiceLookupChecks) {
  const audit_token_t* self = _QBGetAuditTokenForSelf();
  const audit_token_t gone{};  // names no process: the sandbox has no answer
  // Same bytes as the process's own token at a different address, so the first two cases differ
  // only in the pointer passed.
  const audit_token_t copy = *self;
  kr::Ref<KRStringRef> never = kr::makeString("com.example.never-looked-up");
  const ServiceDescription* read = &Quaybell::Daemon::services()[0];
  // Built here, so it is not an element of services(): it separates an unlisted description from a
  // null one.
  const ServiceDescription stranger{"_QBDStranger", "_QBDClient", 0, nullptr, false, nullptr};

  // Each answer is computed while the array is initialised, in row order, so all nine calls have
  // finished before the loop compares any.
  const struct {
    const char* what;
    bool allowed;
    bool answer;
  } cases[] = {
      {"this process's own token, unsandboxed", true, _QBCheckServicePortAccessForAuditToken(self, never.get())},
      {"a copy of it is asked of the sandbox, which allows an unsandboxed process", true,
       _QBCheckServicePortAccessForAuditToken(&copy, never.get())},
      {"a token of no process", false, _QBCheckServicePortAccessForAuditToken(&gone, never.get())},
      {"no token", false, _QBCheckServicePortAccessForAuditToken(nullptr, never.get())},
      {"no name", false, _QBCheckServicePortAccessForAuditToken(self, nullptr)},
      {"a daemon service", true, _QBCheckQBDServiceAccessForAuditToken(self, read)},
      {"a daemon service for a token of no process", false, _QBCheckQBDServiceAccessForAuditToken(&gone, read)},
      {"a class that is no daemon service", false, _QBCheckQBDServiceAccessForAuditToken(self, &stranger)},
      {"no class", false, _QBCheckQBDServiceAccessForAuditToken(self, nullptr)},
  };
  for (const auto& c : cases) EXPECT_EQ(c.answer, c.allowed) << c.what;
}
