// The workspace's installer entry points against a real qbd: the operations
// this platform does not carry out (-4, told to the save observer),
// registration from an application dictionary (its "_QB…" keys dropped;
// refused by qbd to a caller without the installation right) and from a URL, plug-in unregistration, metadata updates refused to an
// unentitled caller, and uninstall and placeholder updates without the
// install machinery.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "Kelvane/KRNumber.h"
#include "ProxyWorld.h"
#include "Quaybell/base/QBErrors.h"
#include "Quaybell/database/QBContext.h"
#include "Quaybell/proxies/QBApplicationWorkspace+Registration.h"
#include "Quaybell/records/QBApplicationRecord.h"
#include "Quaybell/registration/QBWorkspaceRegistration.h"

namespace {

using proxytest::AppSpec;
using proxytest::describe;
using proxytest::fileURL;
using proxytest::ProxyWorld;
using proxytest::text;
using Reg = QBApplicationWorkspaceRegistration;

// Gives the debug description of an error, or an empty string when there is no error or it carries
// none, so a test comparing it with an expected message fails normally instead of dereferencing
// null. The value is read as a string, so use it only for errors whose debug description is text.
std::string debugText(const kr::Ref<const RZError>& error) {
  const kr::Object* value = error ? error->userInfoValue(RZDebugDescriptionErrorKey) : nullptr;
  return value ? text(static_cast<KRStringRef>(static_cast<const void*>(value))) : "";
}

// Keeps text copies of each report, so that a test can compare them after the operation and error
// passed in are gone. One entry is added per call, which lets the tests check the number of
// reports as well as their content.
struct RecordingObserver final : QBInstallSaveObserver {
  std::vector<std::pair<std::string, std::string>> heard;  // (operation, error)
  void operationWithUUIDDidFailToSaveWithError(KRUUIDRef operation, const RZError* error) override {
    // A null operation is kept away from KRUUIDCreateString and becomes a null string reference.
    // The created string is adopted, so it is released when the method returns.
    kr::Ref<KRStringRef> id = operation ? kr::adopt(KRUUIDCreateString(nullptr, operation)) : kr::Ref<KRStringRef>();
    heard.emplace_back(text(id.get()), describe(error));
  }
};

// Builds a dictionary whose keys and values are all strings, which is enough for the registration
// keys used here.
kr::Ref<KRDictionaryRef> dictionary(const std::vector<std::pair<std::string, std::string>>& entries) {
  kr::Ref<KRMutableDictionaryRef> d =
      kr::adopt(KRDictionaryCreateMutable(nullptr, 0, &kKRTypeDictionaryKeyCallBacks, &kKRTypeDictionaryValueCallBacks));
  // The strings are temporaries that end with this statement; the type callbacks given at creation
  // make the dictionary hold its own references to them.
  for (const auto& [key, value] : entries)
    KRDictionarySetValue(d.get(), kr::makeString(key).get(), kr::makeString(value).get());
  // The result takes its own reference, since d gives up the created one on return.
  return kr::Ref<KRDictionaryRef>(d.get());
}

// Tells whether a record can be made for the identifier. Any failure counts as not registered,
// because the error is discarded.
bool isRegistered(const std::string& identifier) {
  // Must come before the lookup: it discards the database context this process holds, so that the
  // answer reflects a registration made or refused just before.
  _QBContextInvalidate();
  kr::Ref<const RZError> error;
  return bool(QBApplicationRecord::initWithBundleIdentifier(kr::makeString(identifier).get(), false, &error));
}

class WorkspaceRegistration : public ::testing::Test {
 protected:
  // A fatal failure here keeps the test body from running, so no test reports misleading errors
  // for want of a daemon.
  void SetUp() override { ASSERT_TRUE(world_.serving()) << "qbd did not start"; }
  // One world, and so one registration database, serves all these tests. Each test therefore uses
  // an application name of its own (RegDict, RegURL, RegKept, RegMeta), and isRegistered cannot
  // see what another test left behind.
  ProxyWorld& world_ = ProxyWorld::shared();
  Reg ws_;
};

TEST_F(WorkspaceRegistration, UnsupportedOperationsAnswerMinusFourAndTellTheSaveObserver) {
  kr::Ref<KRUUIDRef> operation = kr::adopt(KRUUIDCreate(nullptr));
  // The text form of the same UUID, to compare with what the observer writes down.
  kr::Ref<KRStringRef> operationText = kr::adopt(KRUUIDCreateString(nullptr, operation.get()));
  KRStringRef id = KRSTR("com.example.Nothing");
  kr::Ref<KRURLRef> url = fileURL("/nonexistent/Nothing.app");
  // One entry point with its arguments bound, reduced to whether it succeeded. The lambdas capture
  // the locals above by reference, so the table must not outlive this test. Entry points that
  // return an object are compared with nullptr to fit the bool result.
  struct Case {
    const char* name;
    std::function<bool(QBInstallSaveObserver*, kr::Ref<const RZError>*)> call;
    bool tellsObserver;
  };
  // The flag is not the same as taking an observer. Both containerized registrations and the
  // built-in unregistration are handed one and still must leave it silent; the other cases marked
  // false have no observer parameter, so for them the silence check is trivially met.
  const Case cases[] = {
      {"unregister containerized",
       [&](auto* o, auto* e) {
         return ws_.unregisterContainerizedApplicationWithBundleIdentifier(id, operation.get(), 0, nullptr, nullptr, o, e);
       },
       true},
      {"personas of one", [&](auto* o, auto* e) { return ws_.setPersonaUniqueStrings(nullptr, id, operation.get(), nullptr, o, e); },
       true},
      {"placeholder metadata by identifier",
       [&](auto* o, auto* e) {
         return ws_.updatePlaceholderMetadataForApplicationWithIdentifier(id, operation.get(), nullptr, 1, 0, o, e);
       },
       true},
      {"store metadata by identifier",
       [&](auto* o, auto* e) {
         return ws_.updateMelodeckMetadataForApplicationWithIdentifier(id, operation.get(), nullptr, nullptr, o, e);
       },
       true},
      {"register containerized",
       [&](auto* o, auto* e) {
         return ws_.registerContainerizedApplicationWithInfoDictionaries(nullptr, operation.get(), nullptr, o, e) != nullptr;
       },
       false},
      {"register containerized from installation records",
       [&](auto* o, auto* e) {
         return ws_.registerContainerizedApplicationWithInstallationRecord(nullptr, nullptr, nullptr, operation.get(),
                                                                          nullptr, o, e) != nullptr;
       },
       false},
      {"register for rebuild from info dictionaries",
       [&](auto*, auto* e) { return ws_.registerApplicationForRebuildWithInfoDictionaries(nullptr, nullptr, e); },
       false},
      {"register for rebuild from installation records",
       [&](auto*, auto* e) {
         return ws_.registerApplicationForRebuildWithInstallationRecord(nullptr, nullptr, nullptr, nullptr, e);
       },
       false},
      {"install", [&](auto*, auto* e) { return ws_.installApplication(url.get(), nullptr, e); }, false},
      {"install artifact",
       [&](auto*, auto* e) {
         return ws_.installContainerizedApplicationArtifactAtURL(url.get(), nullptr, nullptr, e, nullptr);
       },
       false},
      {"uninstall", [&](auto*, auto* e) { return ws_.uninstallApplication(id, nullptr, e); }, false},
      {"downgrade", [&](auto*, auto* e) { return ws_.downgradeApplicationToPlaceholder(id, nullptr, e); }, false},
      {"unregister builtin",
       [&](auto* o, auto* e) { return ws_.unregisterBuiltinApplicationAtURL(url.get(), operation.get(), nullptr, o, e); },
       false},
      {"revert", [&](auto*, auto* e) { return ws_.revertContainerizedApplicationWithIdentifier(id, nullptr, nullptr, e, nullptr); },
       false},
      {"store metadata with data", [&](auto*, auto* e) { return ws_.updateMelodeckMetadataWithData(nullptr, nullptr, nullptr, e); },
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The observer and the error are new for each case, so a report left by one call cannot
    // satisfy the checks of the next.
    RecordingObserver observer;
    kr::Ref<const RZError> error;
    EXPECT_FALSE(c.call(&observer, &error));
    EXPECT_EQ(describe(error), "RZOSStatusErrorDomain -4");
    if (c.tellsObserver) {
      // Stops the test unless there is exactly one report, because the next lines index the first
      // entry. A second report for the same operation would fail here too.
      ASSERT_EQ(observer.heard.size(), 1u);
      EXPECT_EQ(observer.heard[0].first, text(operationText.get()));
      EXPECT_EQ(observer.heard[0].second, "RZOSStatusErrorDomain -4");
    } else {
      EXPECT_TRUE(observer.heard.empty());
    }
    // No error pointer and no observer: the same answer, nothing breaks.
    EXPECT_FALSE(c.call(nullptr, nullptr));
  }
  // These four stay out of the table because only their empty or false result is checked, not an
  // error code.
  EXPECT_FALSE(ws_.unregisterApplicationsAtMountPoint(url.get(), operation.get(), nullptr, nullptr));
  EXPECT_FALSE(ws_.unregisterApplication(url.get()));
  EXPECT_FALSE(ws_.installProgressForBundleID(id, true));
  EXPECT_FALSE(ws_.installPhaseFinishedForProgress(nullptr));
}

TEST_F(WorkspaceRegistration, ASaveObserverWithoutAnErrorHearsTheUnknownError) {
  RecordingObserver observer;
  kr::Ref<KRUUIDRef> operation = kr::adopt(KRUUIDCreate(nullptr));
  // With a null error the observer is still told, and receives a substitute error with code -10810
  // in place of nothing.
  Reg::handleSaveObserverBehavior(&observer, operation.get(), nullptr);
  ASSERT_EQ(observer.heard.size(), 1u);
  EXPECT_EQ(observer.heard[0].second, "RZOSStatusErrorDomain -10810");
  Reg::handleSaveObserverBehavior(nullptr, operation.get(), nullptr);  // nothing to tell
}

// The reserved prefix is matched at the start of the key, with case, and includes the underscore.
// Of the six keys, "_QBBundlePlugins" and the bare "_QB" go, while "_qbLower" (other case),
// "QBInstallType" (no underscore) and "X_QB" (prefix not at the start) stay, leaving four.
TEST_F(WorkspaceRegistration, TheAuthorsReservedKeysAreDropped) {
  kr::Ref<KRDictionaryRef> given = dictionary({{"Path", "/x"},
                                               {"_QBBundlePlugins", "forged"},
                                               {"_QB", "bare prefix"},
                                               {"_qbLower", "kept"},
                                               {"QBInstallType", "kept"},
                                               {"X_QB", "kept"}});
  kr::Ref<KRDictionaryRef> kept = Reg::withoutReservedKeys(given.get());
  ASSERT_TRUE(kept);
  EXPECT_EQ(KRDictionaryGetCount(kept.get()), 4);
  for (const char* key : {"_QBBundlePlugins", "_QB"})
    EXPECT_FALSE(KRDictionaryGetValue(kept.get(), kr::makeString(key).get())) << key;
  for (const char* key : {"Path", "_qbLower", "QBInstallType", "X_QB"})
    EXPECT_TRUE(KRDictionaryGetValue(kept.get(), kr::makeString(key).get())) << key;
  EXPECT_EQ(KRDictionaryGetCount(given.get()), 6);  // the caller's is untouched
  // A null dictionary gives null back, not an empty dictionary.
  EXPECT_FALSE(Reg::withoutReservedKeys(nullptr));
}

TEST_F(WorkspaceRegistration, ApplicationDictionariesNeedPathAndIdentifier) {
  // The bundle is really made on disk, so the first refusal below comes from the missing
  // identifier and not from a path that leads nowhere.
  const std::string path = world_.application(AppSpec{.name = "RegDict"}).string();
  EXPECT_FALSE(ws_.registerApplicationDictionary(dictionary({{"Path", path}}).get()));
  EXPECT_FALSE(ws_.registerApplicationDictionary(dictionary({{"KRBundleIdentifier", "com.example.RegDict"}}).get()));
  EXPECT_FALSE(ws_.registerApplicationDictionary(nullptr));
  EXPECT_FALSE(isRegistered("com.example.RegDict"));
  // The function form reports the missing path as a status code, where the method above only
  // answers false.
  EXPECT_EQ(registerApplicationWithDictionary(dictionary({{"KRBundleIdentifier", "com.example.RegDict"}}).get(), 1),
            kQBParamErr);
  // A complete dictionary is an installation: qbd takes it only from a peer
  // with the installation right, which this process lacks, so nothing is
  // registered.
  EXPECT_FALSE(ws_.registerApplicationDictionary(dictionary({{"Path", path},
                                                             {"KRBundleIdentifier", "com.example.RegDict"},
                                                             {"_QBBundlePlugins", "forged"}})
                                                     .get()));
  // Asks the database as well, since a false result alone would not show that nothing was stored.
  EXPECT_FALSE(isRegistered("com.example.RegDict"));
}

TEST_F(WorkspaceRegistration, ApplicationsRegisterByURL) {
  kr::Ref<KRURLRef> url = fileURL(world_.application(AppSpec{.name = "RegURL"}));
  // Unlike the complete dictionary in the previous test, a URL is accepted from this same process
  // without the installation right.
  EXPECT_TRUE(ws_.registerApplication(url.get()));
  EXPECT_TRUE(isRegistered("com.example.RegURL"));
  EXPECT_FALSE(ws_.registerApplication(fileURL("/nonexistent/Gone.app").get()));
}

TEST_F(WorkspaceRegistration, PluginUnregistrationReportsWhatItFound) {
  kr::Ref<const RZError> error;
  EXPECT_FALSE(Reg::_QBUnregisterPluginsAtURL(nullptr, &error));
  EXPECT_EQ(describe(error), "RZOSStatusErrorDomain -50");
  EXPECT_EQ(debugText(error), "invalid plugin URL");
  // The test creates nothing at this path, so there are no plug-ins to find. A null URL is
  // answered with -50, a URL without plug-ins with -10814.
  kr::Ref<KRURLRef> empty = fileURL(world_.place().bundles() / "NoPlugins");
  // Cleared so that the next check cannot pass or fail on the error left by the null URL.
  error = nullptr;
  EXPECT_FALSE(Reg::_QBUnregisterPluginsAtURL(empty.get(), &error));
  EXPECT_EQ(describe(error), "RZOSStatusErrorDomain -10814");
  EXPECT_FALSE(ws_.unregisterPlugin(empty.get()));
  // Nothing to register there: it still tries, and fails.
  EXPECT_FALSE(ws_.registerPlugin(empty.get()));
  EXPECT_FALSE(ws_.registerPlugin(nullptr));
}

TEST_F(WorkspaceRegistration, WithoutTheInstallMachineryUninstallAndPlaceholderUpdatesFail) {
  // Registered first, so that the failures below cannot come from an unknown identifier, and so
  // that the checks for its survival mean something.
  world_.registerApplication(AppSpec{.name = "RegKept"});
  int progressCalls = 0;
  kr::Ref<const RZError> error;
  EXPECT_FALSE(ws_.uninstallContainerizedApplicationWithIdentifier(KRSTR("com.example.RegKept"), nullptr, &error,
                                                                    [&](KRDictionaryRef) { ++progressCalls; }));
  EXPECT_EQ(describe(error), "RZOSStatusErrorDomain -4");
  // The code -4 is also the answer of the unsupported operations, so the debug text is what shows
  // that the call got as far as looking for this function.
  EXPECT_EQ(debugText(error), "DeployraUninstallForQuaybellWithError is not available");
  // The progress block must not run when the uninstall never starts.
  EXPECT_EQ(progressCalls, 0);
  EXPECT_TRUE(isRegistered("com.example.RegKept"));

  error = nullptr;
  EXPECT_FALSE(ws_.updatePlaceholderMetadataForApp(KRSTR("com.example.RegKept"), 8, 0, nullptr, 0, &error));
  EXPECT_EQ(describe(error), "RZOSStatusErrorDomain -4");
  EXPECT_EQ(debugText(error), "DeployraUpdatePlaceholderMetadata is not available");
  error = nullptr;
  // Type 3 takes the path through the machinery and ends with -4, while type 0 below ends with
  // -54. The two codes show which path was taken.
  EXPECT_FALSE(ws_.updatePlaceholderWithBundleIdentifier(KRSTR("com.example.RegKept"), 3, &error));
  EXPECT_EQ(describe(error), "RZOSStatusErrorDomain -4");
  // Install type 0 skips the machinery and asks the daemon, which refuses a
  // caller without the install entitlements.
  error = nullptr;
  EXPECT_FALSE(ws_.updatePlaceholderWithBundleIdentifier(KRSTR("com.example.RegKept"), 0, &error));
  EXPECT_EQ(describe(error), "RZOSStatusErrorDomain -54");
  // None of the failed calls may have removed or replaced the registration.
  EXPECT_TRUE(isRegistered("com.example.RegKept"));
}

TEST_F(WorkspaceRegistration, RecordUpdatesNeedTheInstallEntitlements) {
  // The application exists, so the refusal with -54 concerns the caller and not a missing record.
  world_.registerApplication(AppSpec{.name = "RegMeta"});
  kr::Ref<const RZDWQRemoteObjectProxy> token;
  kr::Ref<const RZError> error;
  kr::Ref<KRUUIDRef> operation = kr::adopt(KRUUIDCreate(nullptr));
  EXPECT_FALSE(ws_.updateRecordForApp(KRSTR("com.example.RegMeta"), nullptr, dictionary({{"QBInstallType", "x"}}).get(),
                                      0, operation.get(), &token, &error));
  EXPECT_EQ(describe(error), "RZOSStatusErrorDomain -54");
  // A refused update must leave the token unset, so a caller cannot take it for a sign of success.
  EXPECT_FALSE(token);
}

}  // namespace
