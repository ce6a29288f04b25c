// The rule of who may change default handlers, in the process: the match of
// an entitlement value, the rule with and without default-application
// categories, the caller facts an unentitled change needs, the gate's
// statuses and the roles that count as all roles. The daemon's side with
// real peers is in QBHandlerDaemonTests.cpp.
#include <gtest/gtest.h>

#include <unistd.h>

#include <optional>
#include <string>
#include <vector>

#include "Kelvane/KRArray.h"
#include "Kelvane/KRNumber.h"
#include "Platform/TestSupport.h"
#include "Quaybell/base/QBCallerIdentity.h"
#include "Quaybell/base/QBErrors.h"
#include "Quaybell/binding/QBDefaultHandlerPermission.h"
#include "binding/QBDefaultHandlerPermission.h"

namespace {

using kr::Ref;
using namespace Quaybell::DefaultHandlerPermission;

// An entitlement value: "" none, "#" a number, a text with "," an array of
// its parts, else the text.
Ref<const kr::Object> value(const std::string& text) {
  if (text.empty()) return nullptr;
  if (text == "#") {
    const int64_t one = 1;
    return Ref<const kr::Object>::adopt(rz::object(KRNumberCreate(nullptr, kKRNumberSInt64Type, &one)));
  }
  if (text.find(',') == std::string::npos) return Ref<const kr::Object>(rz::object(kr::makeString(text).get()));
  Ref<KRMutableArrayRef> array = kr::adopt(KRArrayCreateMutable(nullptr, 0, &kKRTypeArrayCallBacks));
  size_t start = 0;
  for (size_t comma; (comma = text.find(',', start)) != std::string::npos; start = comma + 1)
    if (comma > start) KRArrayAppendValue(array.get(), kr::makeString(text.substr(start, comma - start)).get());
  if (start < text.size()) KRArrayAppendValue(array.get(), kr::makeString(text.substr(start)).get());
  return Ref<const kr::Object>(rz::object(array.get()));
}

Ref<KRStringRef> text(const char* s) { return s ? kr::makeString(s) : nullptr; }

TEST(DefaultHandlerPermission, AValueMatchesEveryTargetGiven) {
  struct Case {
    const char* value;
    const char* scheme;
    const char* type;
    bool matches;
  } cases[] = {
      {"*", "mailto", nullptr, true},
      {"*", nullptr, "public.html", true},
      {"*", "https", "public.html", true},
      {"MAILTO", "mailto", nullptr, true},          // schemes compare without case
      {"mailto", "MailTo", nullptr, true},
      {"public.html", nullptr, "public.html", true},  // types by type equality
      {"PUBLIC.HTML", nullptr, "public.html", true},
      {"public.html", nullptr, "public.plain-text", false},
      {"mailto", nullptr, "public.html", false},    // a scheme never stands for a type
      {"mailto,public.html", "mailto", "public.html", true},
      {"mailto,", "mailto", "public.html", false},  // both must be matched
      {"ftp,*", "mailto", "public.html", true},     // "*" in an array matches all
      {"#", "mailto", nullptr, false},              // another kind matches nothing
      {"", "mailto", nullptr, false},
      {"*", nullptr, nullptr, false},               // nothing given
  };
  for (const Case& c : cases) {
    Ref<const kr::Object> v = value(c.value);
    EXPECT_EQ(valueMatches(v.get(), text(c.scheme).get(), text(c.type).get()), c.matches)
        << c.value << " / " << (c.scheme ? c.scheme : "-") << " / " << (c.type ? c.type : "-");
  }
}

TEST(DefaultHandlerPermission, TheRuleWithAndWithoutCategories) {
  struct Case {
    const char* flags;  // QB_FEATURE_FLAGS
    const char* value;
    const char* scheme;
    const char* type;
    bool unentitledMay;  // the caller facts' answer
    bool allowed;
    bool asksFacts;
  } cases[] = {
      // Without categories: a match decides, protected targets are refused,
      // the rest hangs on the caller.
      {"", "", "mailto", nullptr, true, true, true},
      {"", "", "mailto", nullptr, false, false, true},
      {"", "", "HTTPS", nullptr, true, false, false},
      {"", "", "http", nullptr, true, false, false},
      {"", "", "File", nullptr, true, false, false},
      {"", "", nullptr, "public.html", true, false, false},
      {"", "", nullptr, "public.plain-text", true, true, true},
      {"", "https", "https", nullptr, false, true, false},
      {"", "", nullptr, nullptr, true, false, false},
      // Every handler at once needs "*" itself, never the caller's facts.
      {"", "", "*", "*", true, false, false},
      {"", "mailto,public.plain-text", "*", "*", true, false, false},
      {"", "*", "*", "*", false, true, false},
      // With categories, the web browser's claims decide together.
      {"Quaybell/newDefaultApps2024", "https", "https", nullptr, true, false, false},
      {"Quaybell/newDefaultApps2024", "com.orvane.default-app.web-browser", "https", nullptr, false, true, false},
      {"Quaybell/newDefaultApps2024", "https,http,public.html", nullptr, "public.html", false, true, false},
      {"Quaybell/newDefaultApps2024", "", "mailto", nullptr, true, true, true},  // its one claim is open
      {"Quaybell/newDefaultApps2024", "", "mailto", nullptr, false, false, true},
      {"Quaybell/newDefaultApps2024=0", "https", "https", nullptr, true, true, false},
      {"Quaybell/newDefaultApps2024", "", "ftp", nullptr, true, true, true},  // no category claims it
  };
  for (const Case& c : cases) {
    testsupport::ScopedEnv flags("QB_FEATURE_FLAGS", c.flags);
    Ref<const kr::Object> v = value(c.value);
    bool asked = false;
    const bool allowed = ruleAllows(v.get(), text(c.scheme).get(), text(c.type).get(), true, [&] {
      asked = true;
      return c.unentitledMay;
    });
    const std::string name = std::string(c.flags) + " " + c.value + " / " + (c.scheme ? c.scheme : "-") + " / " +
                             (c.type ? c.type : "-");
    EXPECT_EQ(allowed, c.allowed) << name;
    EXPECT_EQ(asked, c.asksFacts) << name;
  }
}

TEST(DefaultHandlerPermission, WithoutTheCategoryStepACategoryClaimIsAnOrdinaryTarget) {
  testsupport::ScopedEnv flags("QB_FEATURE_FLAGS", "Quaybell/newDefaultApps2024");
  Ref<const kr::Object> https = value("https");
  EXPECT_TRUE(ruleAllows(https.get(), KRSTR("https"), nullptr, false, [] { return false; }));
  EXPECT_FALSE(ruleAllows(https.get(), KRSTR("https"), nullptr, true, [] { return false; }));
}

TEST(DefaultHandlerPermission, AnUnentitledChangeNeedsATokenOfThisUserOrRoot) {
  EXPECT_FALSE(tokenMayChangeUnentitled(nullptr));
  const audit_token_t* self = _QBGetAuditTokenForSelf();
  ASSERT_NE(self, nullptr);
  EXPECT_TRUE(tokenMayChangeUnentitled(self)) << "this unsigned process is not sandboxed";
  audit_token_t null{};
  EXPECT_FALSE(tokenMayChangeUnentitled(&null));
  audit_token_t other = *self;
  other.val[1] = ::geteuid() + 1;  // another effective user, neither this one nor root
  EXPECT_FALSE(tokenMayChangeUnentitled(&other));
}

TEST(DefaultHandlerPermission, ThisProcessAsksAboutItself) {
  // Unsigned: no entitlement, not sandboxed, this process's user.
  const audit_token_t* self = _QBGetAuditTokenForSelf();
  EXPECT_TRUE(_QBCheckEntitlementForChangingDefaultHandler(self, KRSTR("mailto"), nullptr));
  EXPECT_FALSE(_QBCheckEntitlementForChangingDefaultHandler(self, KRSTR("http"), nullptr));
  EXPECT_FALSE(_QBCheckEntitlementForChangingDefaultHandler(self, KRSTR("*"), KRSTR("*")));
  EXPECT_FALSE(_QBCheckEntitlementForChangingDefaultHandler(nullptr, KRSTR("mailto"), nullptr));
  EXPECT_FALSE(_QBCheckDWQConnectionEntitlementForChangingDefaultHandler(nullptr, KRSTR("mailto"), nullptr));
}

TEST(DefaultHandlerPermission, TheGateRefusesFileAndUnentitledCallersWithTheirStatuses) {
  // Without a connection nobody is entitled; "file" is refused first.
  struct Case {
    const char* scheme;
    const char* type;
    OSStatus status;
    const char* description;
  } cases[] = {
      {"FILE", nullptr, kQBParamErr, "inScheme"},
      {"file", "public.html", kQBParamErr, "inScheme"},
      {"mailto", nullptr, kQBPermissionErr, "com.orvane.private.quaybell.changedefaulthandlers"},
      {nullptr, "public.plain-text", kQBPermissionErr, "com.orvane.private.quaybell.changedefaulthandlers"},
  };
  for (const Case& c : cases) {
    Ref<const RZError> error;
    EXPECT_FALSE(_QBCanModifyDefaultHandler(text(c.scheme).get(), text(c.type).get(), nullptr, &error));
    ASSERT_TRUE(error) << c.scheme;
    EXPECT_EQ(error->code(), c.status) << c.scheme;
    const kr::Object* description = error->userInfoValue(RZDebugDescriptionErrorKey);
    ASSERT_TRUE(description && description->typeID() == KRStringGetTypeID());
    EXPECT_EQ(kr::utf8(rz::handle<KRStringRef>(description)), c.description);
    bool ran = false;
    OSStatus status = 1;
    _QBIfCanModifyDefaultHandler(text(c.scheme).get(), text(c.type).get(), &status, nullptr, [&] {
      ran = true;
      return OSStatus(0);
    });
    EXPECT_FALSE(ran) << "a refusal runs nothing";
    EXPECT_EQ(status, c.status);
  }
  EXPECT_FALSE(_QBCanModifyDefaultHandler(KRSTR("mailto"), nullptr, nullptr, nullptr)) << "no error asked for";
}

TEST(DefaultHandlerPermission, RolesHoldingTheOpenRolesCountAsAllRoles) {
  struct Case {
    uint32_t asked, effective;
  } cases[] = {{0xFFFFFFFF, 0xFFFFFFFF}, {0xE, 0xFFFFFFFF}, {0x1E, 0xFFFFFFFF}, {0xF, 0xFFFFFFFF},
               {0x6, 0x6},               {0xC, 0xC},         {0x2, 0x2},         {0x1, 0x1},
               {0x10, 0x10},             {0, 0}};
  for (const Case& c : cases) EXPECT_EQ(_QBEffectivePreferenceRolesMaskForMask(c.asked), c.effective) << c.asked;
}

}  // namespace
