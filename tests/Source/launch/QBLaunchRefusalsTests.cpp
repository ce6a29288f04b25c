// The engine's ordered refusals: each refusal's status and "LAUNCH:" line,
// the order between refusals that could both apply, and what passes.
#include "Kelvane/KRString.h"
#include "Log/Sink.h"
#include "Platform/TestSupport.h"
#include "Quaybell/base/QBSliceInfo.h"
#include "Quaybell/base/QBVersionNumber.h"
#include "Support/LogCapture.h"
#include "filesystem/FSNode.h"
#include "launch/QBLaunchRefusals.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

using namespace Quaybell::Launch;
namespace fs = std::filesystem;

namespace {

// The two CPU types serve both as the host's type and as the type half of a requested slice, so a
// case can set one against the other.
constexpr int32_t kX86_64Host = 0x1000007;
constexpr int32_t kARM64Host = 0x100000C;

kr::Ref<KRStringRef> str(const std::string& text) { return kr::makeString(text); }

// Builds the requested-slice list from (type, subtype) pairs; an empty vector gives an empty
// array, not null. Each slice object is a temporary that ends with its statement, so the array has
// to hold its own reference to it.
kr::Ref<KRArrayRef> slices(std::vector<std::pair<int32_t, int32_t>> pairs) {
  kr::Ref<KRMutableArrayRef> list = kr::adopt(KRArrayCreateMutable(nullptr, 0, &kKRTypeArrayCallBacks));
  for (auto [type, subtype] : pairs) KRArrayAppendValue(list.get(), QBSliceInfo::initWithTypeSubtype(type, subtype).get());
  // The result takes a reference of its own before list gives up the one it adopted.
  return kr::Ref<KRArrayRef>(list.get());
}

// What one case changes from a launchable application on an x86-64 host.
struct World {
  // Starts zeroed, so a flag, version or platform that neither the baseline nor the case sets is
  // 0. The subject points at this member and the service lambdas capture the World by reference,
  // so a World must stay where it was built while its case runs.
  QBBundleData data{};
  AdmissionSubject subject;
  AdmissionServices services;
  kr::Ref<KRArrayRef> requested;
  // Names of the recording services in the order they were called. The whole list is compared, so
  // an extra, absent or reordered call fails the case.
  std::vector<std::string> calls;
};

// One row of a table: a change to the baseline World and what must come out of it. Status 0 means
// that no refusal applied.
struct Case {
  const char* name;
  std::function<void(World&)> change;
  OSStatus status;
  // Null does not always mean a pass: a lacking slice (-10661) and an executable outside the
  // bundle (-10827) refuse without a line, and the case then checks that none was logged.
  const char* line;  // a part of the refusal's line; null: none
  // Left out, it demands that no recording service ran. For most refusals this shows that they
  // come before the preflight.
  std::vector<std::string> calls = {};
};

class Refusals : public ::testing::Test {
 protected:
  // The trash and containment cases work on real paths, so the tree exists on disk: a bundle with
  // its executable, a bundle under .Trash, and an executable of the same name outside the bundle.
  void SetUp() override {
    fs::create_directories(dir_.path() / "Tool.app/Contents");
    std::ofstream(dir_.path() / "Tool.app/Contents/Tool") << "x";
    fs::create_directories(dir_.path() / ".Trash/Old.app");
    fs::create_directories(dir_.path() / "Other");
    std::ofstream(dir_.path() / "Other/Tool") << "x";
  }
  // The services are global and their lambdas refer to a World that is gone once its case ends, so
  // they must not stay installed for the next test.
  void TearDown() override { setAdmissionServicesForTesting({}); }

  std::string at(const char* relative) const { return (dir_.path() / relative).string(); }

  // Installs the services only here, after the case has had its chance to replace some of them.
  OSStatus run(World& w, kr::Ref<const RZError>* error) {
    setAdmissionServicesForTesting(w.services);
    return applyAdmissionRefusals(w.subject, error);
  }

  // Runs each case on a World of its own: set the baseline, apply the change, run the refusals,
  // then compare status, log and calls. A change made by one case therefore cannot reach the next.
  void expectCases(const std::vector<Case>& cases) {
    // The subject takes raw pointers to the node, path and identifier, so their owners are
    // declared outside the loop and outlive each World.
    const kr::Ref<FSNode> app = FSNode::nodeWithPath(str(at("Tool.app")), 0, nullptr);
    const kr::Ref<KRStringRef> appPath = str(at("Tool.app"));
    const kr::Ref<KRStringRef> identifier = str("com.example.Tool");
    for (const Case& c : cases) {
      SCOPED_TRACE(c.name);
      World w;
      w.data._itemFlags = kQBBundleItemIsApplication;
      // Any inode but 0 would do; 0 is what the refusal -10827 looks for.
      w.data._inoExec = 42;
      // Matches the x86-64 host set below, so the baseline needs no translation. Changing only the
      // host to ARM is then enough to get -10669.
      w.data.base._sliceMask = kQBSliceMaskX86_64;
      w.subject.node = app.get();
      w.subject.nodePath = appPath.get();
      // With a unit the bundle data is checked and the preflight is reached. A case that sets this
      // to false skips both.
      w.subject.hasUnit = true;
      w.subject.unit = 7;
      w.subject.bundleData = &w.data;
      w.subject.bundleIdentifier = identifier.get();
      w.services.hostCPUType = [] { return kX86_64Host; };
      w.services.translationAvailable = [] { return false; };
      w.services.canLaunchManagedApplications = [] { return true; };
      w.services.canLaunchContainerizedApplications = [] { return true; };
      w.services.meetsMinimumVersion = [](_QBDatabase*, QBBundleID, const QBBundleData*) { return true; };
      // False means that nobody is writing to the bundle. A case that wants the update refusal
      // returns true and fills in the writer's identifier.
      w.services.writerBundleIdentifier = [](const FSNode*, kr::Ref<KRStringRef>*) { return false; };
      w.services.notifyStoreAgent = [&w](const FSNode*) { w.calls.push_back("store agent"); };
      w.services.loadJavaFramework = [&w] {
        w.calls.push_back("load java");
        return true;
      };
      w.services.javaInstalled = [] { return true; };
      w.services.requestJavaInstall = [&w](const FSNode*) { w.calls.push_back("install java"); };
      // In the passing cases with a unit this is the last call recorded, so its name in the list
      // shows that the refusals before it let the launch through.
      w.services.preflight = [&w](const QBBundleData*, const std::string&) {
        w.calls.push_back("preflight");
        return OSStatus(0);
      };
      // Has to follow the whole baseline, which would otherwise overwrite what the case sets.
      c.change(w);
      // Created just before the run, so the lines it holds come from this case alone.
      Log::CaptureSink sink;
      kr::Ref<const RZError> error;
      EXPECT_EQ(run(w, &error), c.status);
      if (c.line) {
        EXPECT_TRUE(qbtest::logged(sink, c.line)) << c.line;
      }
      // A pass may still log something, as the managed-persona case in WhatPasses does, but it
      // must not log a line with "status=", the mark of a refusal. The same holds for a refusal
      // expected to be silent.
      if (c.status == 0 || !c.line) {
        EXPECT_FALSE(qbtest::logged(sink, "status=")) << "no refusal line";
      }
      EXPECT_EQ(w.calls, c.calls);
    }
  }

  testsupport::TempDir dir_;
};

// Each case gives the baseline one reason to be refused, so the status and line can be put down to
// that reason. The last four share the wrapped flag and differ in what selects the status.
TEST_F(Refusals, EachRefusalHasItsStatusAndLine) {
  // The returned lambda runs long after this call, so it captures the flag by value. It adds the
  // flag to those already set.
  const auto flags = [](QBLaunchFlags f) { return [f](World& w) { w.subject.flags |= f; }; };
  const auto bundleFlags = [](QBBundleFlags f) { return [f](World& w) { w.data._bundleFlags |= f; }; };
  const kr::Ref<KRArrayRef> arm64 = slices({{kARM64Host, 0}});
  expectCases({
      {"a launchable application", [](World&) {}, 0, nullptr, {"preflight"}},
      {"the compatibility environment", flags(kQBLaunchInClassic), -10828,
       "LAUNCH:kQBLaunchInClassic is not supported, node="},
      {"being updated by another process",
       [](World& w) {
         // The service answers in two parts: true, and the writer's identifier through the
         // pointer. This writer is not the store, so the refusal comes with an empty call list.
         w.services.writerBundleIdentifier = [](const FSNode*, kr::Ref<KRStringRef>* id) {
           *id = kr::makeString("com.example.Updater");
           return true;
         };
       },
       -10699, "LAUNCH:Refusing to launch application because it is being updated by the Wickmart, com.example.Tool"},
      {"being updated by the store, whose agent is told",
       [](World& w) {
         // This identifier counts as the store's, so the store agent is notified as well. Status
         // and line are the same as for the other updater; only the recorded call differs.
         w.services.writerBundleIdentifier = [](const FSNode*, kr::Ref<KRStringRef>* id) {
           *id = kr::makeString("COM.ORVANE.WICKMART");
           return true;
         };
       },
       -10699, "being updated by the Wickmart", {"store agent"}},
      {"in the trash, before its record is read",
       [this](World& w) {
         // The subject keeps a raw pointer, and a local reference would end with this lambda,
         // before the refusals run. The static keeps the node alive, and it is assigned anew each
         // time because the path depends on the fixture's directory.
         static kr::Ref<FSNode> trashed;
         trashed = FSNode::nodeWithPath(str(at(".Trash/Old.app")), 0, nullptr);
         w.subject.node = trashed.get();
         // Null data alone gives -10814. Getting -10660 instead shows that the trash is checked
         // first.
         w.subject.bundleData = nullptr;
       },
       -10660, "LAUNCH:Refusing to launch application .inTrash = YES, com.example.Tool node="},
      {"no bundle data for the unit", [](World& w) { w.subject.bundleData = nullptr; }, -10814,
       "LAUNCH:Unable to launch application because it there was no bundleData for node="},
      {"a version the launch overrides refuse",
       [](World& w) { w.services.meetsMinimumVersion = [](_QBDatabase*, QBBundleID, const QBBundleData*) { return false; }; },
       -10664, "LAUNCH: Application being launched requires a later version of the operating system to execute"},
      {"a minimum system version above this one",
       [](World& w) {
         // 999 stands above any real system, so the case does not depend on the machine running
         // it. The line prints the version as 999.0 and takes the platform number from the field
         // below.
         w.data._minSystemVersion = _QBMakeVersionNumber(999, 0, 0);
         w.data.minSystemVersionPlatform = 1;
       },
       -10825, "LAUNCH: Application being launched requires 999.0 on platform 1, but is being run on an earlier version"},
      {"an executable minimum version above this one",
       [](World& w) { w.data._execMinOSVersion = _QBMakeVersionNumber(999, 0, 0); }, -10825,
       "LAUNCH: Application being launched requires conditional 999.0"},
      {"managed personas from a process that may not launch them",
       [](World& w) {
         // Personas alone do not refuse: with the right to launch them, the same data passes in
         // WhatPasses. It takes both lines here to get -10668.
         w.data.bundlePersonas = 1;
         w.services.canLaunchManagedApplications = [] { return false; };
       },
       -10668, "LAUNCH: Application being launched has managed personas, so returning kQBLaunchNeedsToGoThruHelperErr"},
      {"a handheld application from a process without the containers right",
       [](World& w) {
         // Platform 2 asks for the containers right where personas ask for the managed one. Both
         // refusals return -10668, so the line has to tell them apart.
         w.data.base.platform = 2;
         w.services.canLaunchContainerizedApplications = [] { return false; };
       },
       -10668, "LAUNCH: Application being launched is PLATFORM_WENOS, so returning kQBLaunchNeedsToGoThruHelperErr"},
      {"an old compatibility-environment application",
       [](World& w) { w.data._itemFlags |= kQBBundleItemIsClassicApplication; }, -10828,
       "LAUNCH:Unable to launch kQBItemInfoIsClassicApp for com.example.Tool"},
      {"in a backup snapshot", bundleFlags(kQBBundleFlagInBackupSnapshot), -10657,
       "LAUNCH:Unable to launch application in snapshots directory"},
      {"in generational storage", bundleFlags(kQBBundleFlagInGenerationalStorage), -10657,
       "LAUNCH:Unable to launch application in generational storage"},
      {"a maximum system version below this one",
       [](World& w) { w.data._maxSystemVersion = _QBMakeVersionNumber(1, 0, 0); }, -10825,
       "LAUNCH:Returning kQBIncompatibleSystemVersionErr because system version is too old"},
      {"no executable inode", [](World& w) { w.data._inoExec = 0; }, -10827,
       "LAUNCH:Returning kQBNoExecutableErr because bundle has no inode"},
      {"a requested slice the bundle lacks", [arm64](World& w) { w.subject.requestedSlices = arm64.get(); }, -10661,
       nullptr},
      {"the Java runtime missing",
       [](World& w) {
         // The expected calls give the order: the framework is loaded, Java is found absent, and
         // its installation is requested before the launch fails. The preflight is not reached.
         w.data._bundleFlags |= kQBBundleFlagRequiresJava;
         w.services.javaInstalled = [] { return false; };
       },
       -10658, "LAUNCH:Application requires Java, which is not installed, so failing", {"load java", "install java"}},
      {"only an x86-64 slice on an ARM host without translation",
       [](World& w) { w.services.hostCPUType = [] { return kARM64Host; }; }, -10669,
       "LAUNCH: Application cannot be launched because Quintrel is not installed."},
      {"refused by the execution policy",
       [](World& w) {
         // This replaces the recording baseline service, so it has to add "preflight" itself. Its
         // status comes back unchanged as the refusal.
         w.services.preflight = [&w](const QBBundleData*, const std::string&) {
           w.calls.push_back("preflight");
           return OSStatus(-10673);
         };
       },
       -10673, "LAUNCH: failed launch-imminent WardLock preflight com.example.Tool", {"preflight"}},
      {"in a read-only-system-protected folder",
       [](World& w) { w.data.base.containingDirectoryClass = kQBDirectoryClassTemplates; }, -10667,
       "LAUNCH:Application in a ROSP-controlled folder should not be launched"},
      {"an unsupported bundle with PowerPC slices only",
       [](World& w) {
         // The wrapped flag makes the bundle unsupported, and the slices and flags then choose the
         // more exact status. PowerPC slices with no others give -10665.
         w.data.moreFlags |= kQBBundleMoreFlagIsWrapped;
         w.data.base._sliceMask = kQBSliceMaskPPC | kQBSliceMaskPPC64;
       },
       -10665, "LAUNCH:Application requires PowerPC Quintrel and cannot be launched"},
      {"an unsupported bundle that needs garbage collection",
       [](World& w) {
         w.data.moreFlags |= kQBBundleMoreFlagIsWrapped;
         // With an empty mask neither PowerPC nor i386 can explain the refusal, which leaves the
         // garbage collection flag to give -10666.
         w.data.base._sliceMask = 0;
         w.data.base.flags |= kQBBundleBaseFlagRequiresObjCGarbageCollection;
       },
       -10666, "LAUNCH:Application requires garbage collection and cannot be launched"},
      {"an unsupported bundle with a 32-bit Intel slice",
       [](World& w) {
         w.data.moreFlags |= kQBBundleMoreFlagIsWrapped;
         // The host's own x86-64 slice is present too and does not hide the i386 one: the status
         // is still -10386.
         w.data.base._sliceMask = kQBSliceMaskI386 | kQBSliceMaskX86_64;
       },
       -10386, "LAUNCH:Application requires i386 and cannot be launched"},
      {"an unsupported bundle for no other reason", [](World& w) { w.data.moreFlags |= kQBBundleMoreFlagIsWrapped; },
       -10661, "LAUNCH:Application cannot be launched because its unsupported bit is set"},
  });
}

// The cases combine conditions that compete, so the status or the line shows which check ran
// first. Reordering the checks in the engine should break one of these.
TEST_F(Refusals, TheFirstThatAppliesWins) {
  expectCases({
      {"the compatibility environment before the trash and the data",
       [this](World& w) {
         static kr::Ref<FSNode> trashed;
         trashed = FSNode::nodeWithPath(str(at(".Trash/Old.app")), 0, nullptr);
         w.subject.node = trashed.get();
         w.subject.flags |= kQBLaunchInClassic;
         // Three refusals are set up: the flag (-10828), the trash (-10660) and the absent inode
         // (-10827). The flag must win.
         w.data._inoExec = 0;
       },
       -10828, "kQBLaunchInClassic is not supported"},
      {"PowerPC before garbage collection",
       [](World& w) {
         w.data.moreFlags |= kQBBundleMoreFlagIsWrapped;
         w.data.base._sliceMask = kQBSliceMaskPPC;
         // Without the PowerPC slice this flag would give -10666.
         w.data.base.flags |= kQBBundleBaseFlagRequiresObjCGarbageCollection;
       },
       -10665, "requires PowerPC Quintrel"},
      {"the launch overrides before the system versions",
       [](World& w) {
         // Alone, this gives -10664 and the 999 minimum gives -10825, so the status is enough to
         // show the order.
         w.services.meetsMinimumVersion = [](_QBDatabase*, QBBundleID, const QBBundleData*) { return false; };
         w.data._minSystemVersion = _QBMakeVersionNumber(999, 0, 0);
       },
       -10664, "requires a later version of the operating system"},
      {"a handheld system requirement skips the minimum version, then is unsupported here",
       [](World& w) {
         // The 999 minimum would give -10825 if it were compared. This flag skips that comparison,
         // and the bundle is then refused as unsupported with -10661.
         w.data._bundleFlags |= kQBBundleFlagRequiresWenOS;
         w.data._minSystemVersion = _QBMakeVersionNumber(999, 0, 0);
       },
       -10661, "its unsupported bit is set"},
      {"the minimum system version before the executable's",
       [](World& w) {
         // Both minimums return -10825, so only the text decides: "on platform" belongs to the
         // bundle's line, while the executable's line says "conditional".
         w.data._minSystemVersion = _QBMakeVersionNumber(999, 0, 0);
         w.data._execMinOSVersion = _QBMakeVersionNumber(999, 0, 0);
       },
       -10825, "on platform"},
  });
}

// Each case stands close to a refusal yet must return 0. The call list shows how far it got, as a
// pass without a unit ends before the preflight.
TEST_F(Refusals, WhatPasses) {
  // The pair -1, -1 asks for any slice, and the x86-64 bundle satisfies it. The empty list below
  // makes no demand either.
  const kr::Ref<KRArrayRef> any = slices({{-1, -1}});
  const kr::Ref<KRArrayRef> x86 = slices({{kX86_64Host, 3}});
  const kr::Ref<KRArrayRef> none = slices({});
  expectCases({
      {"no context or unit: no bundle-data check",
       [](World& w) {
         // The two changes after this one would each refuse with a unit, by -10827 and -10657.
         // Without one they are not looked at, and the preflight is not called.
         w.subject.hasUnit = false;
         w.data._inoExec = 0;
         w.data._bundleFlags |= kQBBundleFlagInBackupSnapshot;
       },
       0, nullptr},
      {"a substituted executable needs no inode",
       [](World& w) {
         // This flag lifts the inode requirement: inode 0 passes here, even with the item flags
         // cleared.
         w.data._plistContentFlags |= kQBPlistContentHasSubstitutedExecutable;
         w.data._inoExec = 0;
         w.data._itemFlags = 0;
       },
       0, nullptr, {"preflight"}},
      {"the any slice", [any](World& w) { w.subject.requestedSlices = any.get(); }, 0, nullptr, {"preflight"}},
      {"a requested slice the bundle has", [x86](World& w) { w.subject.requestedSlices = x86.get(); }, 0, nullptr,
       {"preflight"}},
      {"an empty list of requested slices", [none](World& w) { w.subject.requestedSlices = none.get(); }, 0, nullptr,
       {"preflight"}},
      {"a shell script ignores requested slices",
       [arm64 = slices({{kARM64Host, 0}})](World& w) {
         // The same ARM slice list gives -10661 for an ordinary bundle that lacks it. For a shell
         // script the list is not compared.
         w.data._bundleFlags |= kQBBundleFlagExecutableIsShellScript;
         w.subject.requestedSlices = arm64.get();
       },
       0, nullptr, {"preflight"}},
      {"a native-only bundle on ARM goes on to the preflight",
       [](World& w) {
         w.services.hostCPUType = [] { return kARM64Host; };
         // An x86-64 bundle on this ARM host would be refused with -10669, as translation is
         // unavailable. With this flag that refusal does not apply and the preflight decides.
         w.data.moreFlags |= kQBBundleMoreFlagRequiresNativeExecution;
       },
       0, nullptr, {"preflight"}},
      {"Java installed", [](World& w) { w.data._bundleFlags |= kQBBundleFlagRequiresJava; }, 0, nullptr,
       {"load java", "preflight"}},
      {"managed personas from a process that may launch them", [](World& w) { w.data.bundlePersonas = 1; }, 0,
       "LAUNCH: This process can directly launch managed applications.", {"preflight"}},
  });
}

// The executable path is compared with the bundle only when the flag asks for it. The cases may
// capture the two paths by reference because they run before this function returns.
TEST_F(Refusals, TheExecutableMustLieInTheBundleWhenAsked) {
  const kr::Ref<KRStringRef> inside = str(at("Tool.app/Contents/Tool"));
  const kr::Ref<KRStringRef> outside = str(at("Other/Tool"));
  expectCases({
      {"inside", [&](World& w) {
         w.subject.flags |= kQBLaunchRequireExecutableInBundle;
         w.subject.executablePath = inside.get();
       }, 0, nullptr, {"preflight"}},
      {"outside", [&](World& w) {
         w.subject.flags |= kQBLaunchRequireExecutableInBundle;
         // This file has the same name as the bundle's executable, so only its location can cause
         // the refusal.
         w.subject.executablePath = outside.get();
       }, -10827, nullptr},
      {"outside, not asked", [&](World& w) { w.subject.executablePath = outside.get(); }, 0, nullptr, {"preflight"}},
  });
}

// Builds its World by hand because expectCases compares only the status and drops the error. With
// no unit, the bundle data plays no part.
TEST_F(Refusals, TheUpdateRefusalHandsOutItsError) {
  World w;
  w.data._inoExec = 1;
  w.subject.hasUnit = false;
  const kr::Ref<FSNode> app = FSNode::nodeWithPath(str(at("Tool.app")), 0, nullptr);
  w.subject.node = app.get();
  w.services.writerBundleIdentifier = [](const FSNode*, kr::Ref<KRStringRef>* id) {
    *id = kr::makeString("com.example.Updater");
    return true;
  };
  // The updater here is not the store, so any call to this service is a failure.
  w.services.notifyStoreAgent = [](const FSNode*) { ADD_FAILURE() << "only the store's agent is told"; };
  kr::Ref<const RZError> error;
  // Stops the test on another status, and the next line on a null error, since the checks after
  // them read through the error.
  ASSERT_EQ(run(w, &error), -10699);
  ASSERT_TRUE(error);
  EXPECT_EQ(error->code(), -10699);
  EXPECT_TRUE(KREqual(error->domain(), RZOSStatusErrorDomain));
  // The update refusal names the writer in the error's user info. A caller can read from it who
  // holds the bundle.
  KRTypeRef updater = KRDictionaryGetValue(error->userInfo(), KRSTR("QBUpdaterBundleID"));
  EXPECT_TRUE(updater && KREqual(updater, KRSTR("com.example.Updater")));
}

}  // namespace
