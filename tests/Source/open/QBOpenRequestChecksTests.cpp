// What a requesting process may pass on through an open: the flags it is
// carried out with, the environment names never passed on (with the
// dynamic loader's names for sandboxed launchers), and the arguments its
// rights allow.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "Kelvane/KRArray.h"
#include "Kelvane/KRDictionary.h"
#include "Kelvane/KRNumber.h"
#include "Kelvane/KRString.h"
#include "open/QBOpenRoutingCalls.h"
#include "open/QBOpenState.h"

namespace {

using namespace Quaybell::Open;

// The result owns its string. Used as str(x).get() inside a call, it lives until that full
// expression ends.
kr::Ref<KRStringRef> str(const std::string& s) {
  return kr::adopt(KRStringCreateWithCString(nullptr, s.c_str(), kKRStringEncodingUTF8));
}

// Each string is a temporary that dies right after it is appended, so this relies on the array
// holding references of its own.
kr::Ref<KRArrayRef> strings(const std::vector<std::string>& values) {
  const kr::Ref<KRMutableArrayRef> array = kr::adopt(KRArrayCreateMutable(nullptr, 0, &kKRTypeArrayCallBacks));
  for (const std::string& v : values) KRArrayAppendValue(array.get(), str(v).get());
  return array;
}

// A null array gives an empty list, just as an empty array does. Tests that care about the
// difference must look at the pointer too.
std::vector<std::string> toStrings(KRArrayRef array) {
  std::vector<std::string> out;
  for (KRIndex i = 0; array && i < KRArrayGetCount(array); ++i)
    out.emplace_back(kr::utf8(static_cast<KRStringRef>(KRArrayGetValueAtIndex(array, i))));
  return out;
}

TEST(OpenRequestFlags, NormalisedOnEntry) {
  struct Case {
    QBLaunchFlags in, out;
  };
  // The order of the steps shows in 0x40000001: 0x1 is replaced by 0x00010000, 0x40000000 then
  // adds 0x08000000, and that in turn clears 0x00010000, which leaves 0x48000000. Clearing before
  // the first step would leave the asynchronous bit set.
  const Case cases[] = {
      {0x00000000, 0x00000000},
      {0x00000001, 0x00010000},  // default behaviour becomes asynchronous
      {0x40000000, 0x48000000},  // conflict resolution implies synchronous
      {0x40010000, 0x48000000},  // ... which clears asynchronous
      {0x40000001, 0x48000000},  // even the asynchronous made from 0x1
      {0x08000001, 0x08000000},
      {0x00010202, 0x00010202},  // other bits pass through
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << std::hex << c.in);
    EXPECT_EQ(normalizedOpenFlags(c.in), c.out);
  }
}

TEST(OpenRequestEnvironment, NamesNeverPassedOn) {
  struct Case {
    const char* name;
    bool refusedSandboxed, refusedUnsandboxed;
  };
  // The container name is the only one refused to both kinds of launcher; the other refused names
  // concern sandboxed launchers alone. The bare "LD_" shows that the prefix needs nothing after
  // it.
  const Case cases[] = {
      {"APP_SANDBOX_CONTAINER_ID", true, true},
      {"DWQ_FLAGS", true, false},
      {"DWQ_SERVICE_NAME", true, false},
      {"KRFIXED_USER_HOME", true, false},
      {"LD_PRELOAD", true, false},
      {"LD_LIBRARY_PATH", true, false},
      {"LD_AUDIT", true, false},
      {"LD_", true, false},
      {"GLIBC_TUNABLES", true, false},
      {"OLD_PRELOAD", false, false},  // the prefix only at the start
      {"ld_preload", false, false},   // names are case-sensitive
      {"LANG", false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(isNeverPermittedEnvironmentVariable(str(c.name).get(), true), c.refusedSandboxed);
    EXPECT_EQ(isNeverPermittedEnvironmentVariable(str(c.name).get(), false), c.refusedUnsandboxed);
  }
  // Made once per process.
  EXPECT_EQ(getNeverPermittedEnvironmentVariablesSet(true), getNeverPermittedEnvironmentVariablesSet(true));
}

// Installs a filter that lets every entry but "FILTERED" through, so the
// tests see what the never-permitted check leaves.
class PermissiveFilter {
 public:
  // Sets just the one entry and leaves the rest of the calls empty. The installed calls are shared
  // by the whole process, so a test keeps this object alive for as long as it needs the filter.
  PermissiveFilter() {
    RoutingCalls calls;
    // The cast does not check the type, so this relies on entries whose name is no string being
    // dropped before the filter is asked.
    calls.environmentEntryPermitted = [](KRTypeRef name, KRTypeRef, const _QBLauncherOptions*, KRSetRef) {
      return std::string(kr::utf8(static_cast<KRStringRef>(name))) != "FILTERED";
    };
    setRoutingCalls(calls);
  }
  // Puts back an empty set of calls, so that the filter does not leak into the next test.
  ~PermissiveFilter() { setRoutingCalls({}); }
};

// Takes untyped references, so that a test can put in names and values that are not strings.
kr::Ref<KRDictionaryRef> environment(const std::vector<std::pair<KRTypeRef, KRTypeRef>>& entries) {
  const kr::Ref<KRMutableDictionaryRef> d = kr::adopt(
      KRDictionaryCreateMutable(nullptr, 0, &kKRTypeDictionaryKeyCallBacks, &kKRTypeDictionaryValueCallBacks));
  for (const auto& [k, v] : entries) KRDictionarySetValue(d.get(), k, v);
  return d;
}

TEST(OpenRequestEnvironment, SanitisedForTheLauncher) {
  PermissiveFilter filter;
  const int64_t seven = 7;
  const kr::Ref<KRNumberRef> number = kr::adopt(KRNumberCreate(nullptr, kKRNumberSInt64Type, &seven));
  const kr::Ref<KRDictionaryRef> env =
      environment({{KRSTR("LANG"), KRSTR("C")},
                   {KRSTR("LD_PRELOAD"), KRSTR("/tmp/x.so")},
                   {KRSTR("GLIBC_TUNABLES"), KRSTR("glibc.malloc.check=3")},
                   {KRSTR("APP_SANDBOX_CONTAINER_ID"), KRSTR("c")},
                   {KRSTR("FILTERED"), KRSTR("1")},
                   {KRSTR("COUNT"), number.get()},      // a value that is no string
                   {number.get(), KRSTR("v")}});        // a name that is no string

  struct Case {
    const char* name;
    bool sandboxed;
    std::vector<std::string> kept;
  };
  // COUNT and the entry named by a number are missing from both lists, since an entry needs
  // strings on both sides whoever the launcher is. The names stand in sorted order to match the
  // sort below.
  const Case cases[] = {
      {"sandboxed launcher", true, {"LANG"}},
      {"unsandboxed launcher", false, {"GLIBC_TUNABLES", "LANG", "LD_PRELOAD"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const kr::Ref<_QBLauncherOptions> launcher = _QBLauncherOptions::initWithSelf();
    launcher->setLauncherShouldBeTreatedAsIfInSandbox(c.sandboxed);
    if (c.sandboxed) {  // a token of another process: the sandbox question is asked afresh
      // A copy is changed and then set, so that the launcher gets a token different from this
      // process's own.
      audit_token_t token = *launcher->launcherAuditToken();
      token.val[7] += 1;
      launcher->setAuditToken(token);
    }
    // Makes sure the set-up took effect. Otherwise a wrong sandbox answer would show up only as a
    // confusing difference in the kept names.
    ASSERT_EQ(launcher->launcherInSandbox(), c.sandboxed);
    const kr::Ref<KRDictionaryRef> out = kr::adopt(copySanitizedEnvironment(env.get(), launcher.get()));
    ASSERT_TRUE(out);
    std::vector<std::string> kept;
    KRDictionaryApplyBlock(out.get(), [&](const void* k, const void*) {
      kept.emplace_back(kr::utf8(static_cast<KRStringRef>(k)));
      return true;
    });
    // A dictionary promises no order, so the names are sorted before they are compared.
    std::sort(kept.begin(), kept.end());
    EXPECT_EQ(kept, c.kept);
  }
  // Without an environment there is none; without a filter nothing passes.
  EXPECT_FALSE(kr::adopt(copySanitizedEnvironment(nullptr, nullptr)));
  // Removes the filter while its object is still in scope; the destructor then merely does the
  // same again.
  setRoutingCalls({});
  const kr::Ref<KRDictionaryRef> none =
      kr::adopt(copySanitizedEnvironment(env.get(), _QBLauncherOptions::initWithSelf().get()));
  // An environment from which nothing passes gives an empty dictionary, whereas a missing
  // environment gives null.
  ASSERT_TRUE(none);
  EXPECT_EQ(KRDictionaryGetCount(none.get()), 0);
}

TEST(OpenRequestArguments, FilteredByTheLaunchersRights) {
  struct Case {
    const char* name;
    std::vector<std::string> args;
    bool allowed, entitled;
    std::vector<std::string> out;
  };
  const std::vector<std::string> persistence = {"-OrvanePersistence", "YES", "--other"};
  // With only the entitlement, the name is kept when YES or NO follows directly, and both go out
  // together. In the row with the name twice, the first is followed by the name again, which is
  // neither YES nor NO, so it is dropped; the scan moves on by one, finds the second followed by
  // YES and keeps that pair.
  const Case cases[] = {
      {"allowed: all of them", persistence, true, false, persistence},
      {"entitled: only the pair", persistence, false, true, {"-OrvanePersistence", "YES"}},
      {"neither: dropped", persistence, false, false, {}},
      {"entitled, two pairs among others",
       {"a", "-OrvanePersistence", "NO", "b", "-OrvanePersistence", "YES"},
       false,
       true,
       {"-OrvanePersistence", "NO", "-OrvanePersistence", "YES"}},
      {"entitled, a value other than YES or NO", {"-OrvanePersistence", "yes"}, false, true, {}},
      {"entitled, the name last without a value", {"x", "-OrvanePersistence"}, false, true, {}},
      {"entitled, the name as a value is not rescanned",
       {"-OrvanePersistence", "-OrvanePersistence", "YES"},
       false,
       true,
       {"-OrvanePersistence", "YES"}},
      {"allowed, but empty", {}, true, false, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const kr::Ref<KRArrayRef> in = strings(c.args);
    const kr::Ref<KRArrayRef> out = kr::adopt(copyFilteredArguments(in.get(), c.allowed, c.entitled, 42));
    EXPECT_EQ(toStrings(out.get()), c.out);
    EXPECT_EQ(out.get() != nullptr, !c.out.empty());  // none rather than an empty array
  }
  // Null stays null even with both rights given.
  EXPECT_FALSE(kr::adopt(copyFilteredArguments(nullptr, true, true, 42)));
  // The unsandboxed test program may pass its arguments whole.
  const kr::Ref<KRArrayRef> in = strings(persistence);
  // This overload works out the rights from the launcher options instead of taking them as two
  // flags.
  EXPECT_EQ(toStrings(kr::adopt(copyFilteredArguments(in.get(), _QBLauncherOptions::initWithSelf().get())).get()),
            persistence);
}

}  // namespace
