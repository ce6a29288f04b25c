// The registrants of install-machinery results over a fake strategy and
// database context: what they register and with which dictionary, the
// errors of bad results, the save token, and when the completion runs.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "Dispatch/Queue.h"
#include "Ostrabase/Ostrabase.h"
#include "Kelvane/KRNumber.h"
#include "Kelvane/KRString.h"
#include "Kelvane/KRUUID.h"
#include "Platform/TestSupport.h"
#include "Quaybell/base/QBErrors.h"
#include "Quaybell/records/QBExtensionPointRecord.h"
#include "registration/QBBundleRegistrationStatePrecondition.h"
#include "registration/QBRegistrants.h"

#include "../tables/ScratchDatabase.h"

namespace {

using namespace Quaybell;
namespace fs = std::filesystem;

std::string debugText(const RZError* error) {
  const kr::Object* text = error ? error->userInfoValue(RZDebugDescriptionErrorKey) : nullptr;
  return text ? std::string(kr::utf8(static_cast<KRStringRef>(static_cast<KRTypeRef>(text)))) : "<none>";
}

// Compares by identity with the shared true object. A missing key, a null dictionary, false, or a
// number 1 all count as not true.
bool isTrue(KRDictionaryRef d, const char* key) {
  return d && KRDictionaryGetValue(d, kr::constantString(key)) == static_cast<KRTypeRef>(kKRBooleanTrue);
}
std::string text(KRDictionaryRef d, const char* key) {
  KRTypeRef v = d ? KRDictionaryGetValue(d, kr::constantString(key)) : nullptr;
  return v && KRGetTypeID(v) == KRStringGetTypeID() ? std::string(kr::utf8(static_cast<KRStringRef>(v))) : "<none>";
}

// What the fake database context is asked and answers.
struct World {
  // Switches a test sets before a run. The first two are answers to existence queries; the last
  // two make bundle and extension point registrations fail with an error.
  bool fullExists = false, containerized = false, registrationFails = false, pointFails = false;
  std::vector<kr::Ref<KRDictionaryRef>> registered;  // install dictionaries, in order
  std::vector<bool> inContainer;
  std::vector<std::string> pointsRegistered, pointsRemoved;
  std::vector<std::string> existingPoints;  // parentless, in the database
  // Save blocks are kept here and not run, so a test can count them and later call one with the
  // outcome it wants.
  std::vector<QBRegistrantDatabaseContextProviding::SaveBlock> saves;
  // inWrite is true only while the strategy is running a write block. The completion copies it
  // into completionInWrite, which shows afterwards whether it ran inside the write.
  bool inWrite = false, completionInWrite = false;
  int flushes = 0;
  tablestest::ScratchDatabase db;
  // Must stay declared after db: members are initialized in declaration order, and this one takes
  // its database from it.
  QBContext context{kr::Ref<_QBDatabase>(db.get())};
};

class FakeContext final : public QBRegistrantDatabaseContext {
 public:
  // Holds nothing but a reference to the World. The provider makes a new context for each request,
  // so whatever must last between them has to live there.
  explicit FakeContext(World& w) : w_(w) {}
  QBContext* contextPointer() override { return &w_.context; }
  bool fullBundleExistsForIdentifier(KRStringRef, const FSNode*) override { return w_.fullExists; }
  bool containerizedBundleExistsForIdentifier(KRStringRef) override { return w_.containerized; }
  QBBundleID registerBundleNode(FSNode*, bool inContainer, KRDictionaryRef install, KRArrayRef,
                                kr::Ref<const RZError>* error) override {
    // A failing call returns before anything is recorded, so the list holds successful
    // registrations only.
    if (w_.registrationFails) {
      *error = _QBMakeRZError(RZOSStatusErrorDomain, -10811, nullptr);
      return 0;
    }
    // Takes a copy, so the test sees the dictionary as it was at this call even if the registrant
    // changes it for the next one.
    w_.registered.push_back(kr::adopt(KRDictionaryCreateCopy(nullptr, install)));
    w_.inContainer.push_back(inContainer);
    // The size is read after the push, so the first registration gets unit 0x41 and the second
    // 0x42. Neither is 0, the value that means failure.
    return 0x40 + QBBundleID(w_.registered.size());
  }
  // Plug-ins share the list with bundles but add nothing to inContainer, so indexes into the two
  // vectors match only when no plug-in was registered.
  bool registerPluginNode(FSNode*, KRDictionaryRef install, VXStoreUnitID, kr::Ref<const RZError>*) override {
    w_.registered.push_back(kr::adopt(KRDictionaryCreateCopy(nullptr, install)));
    return true;
  }
  QBBundleID findApplicationBundleAtNode(const FSNode*, kr::Ref<const RZError>*) override { return 0; }
  VXStoreUnitID findPluginAtNode(const FSNode*, kr::Ref<const RZError>*) override { return 0; }
  const QBPluginData* pluginDataForPlugin(VXStoreUnitID) override { return nullptr; }
  // Ignores the unit asked for and makes an extension point record over unit 1. The kind of record
  // does not matter here, because the test's completion ignores the promise it is handed.
  kr::Ref<const RZObject> findContainerizedRecordForBundleUnit(QBBundleID, kr::Ref<const RZError>*) override {
    return kr::Ref<const RZObject>(QBExtensionPointRecord::make(&w_.context, 1).get());
  }
  // The returned action does nothing but is not empty, and an empty one would mean failure. The
  // unregistration test depends on this for its successful case.
  PostUnregistrationAction unregisterApplicationWithBundleIdentifier(KRStringRef, uint32_t,
                                                                     kr::Ref<const RZError>*) override {
    return [](const kr::Object*) {};
  }
  PostUnregistrationAction unregisterApplicationBundleByUnit(QBBundleID, kr::Ref<const RZError>*) override {
    return nullptr;
  }
  bool unregisterPluginBundleByUnit(VXStoreUnitID, kr::Ref<const RZError>*) override { return false; }
  void enumerateExtensionPointRecords(const std::function<void(const RZObject*, bool*)>&) override {}
  bool registerNonBundledExtensionPointWithIdentifier(KRStringRef identifier, uint32_t, KRDictionaryRef, KRURLRef,
                                                      kr::Ref<const RZError>* error) override {
    // Like a failed bundle registration, this sets the error and leaves the list of registered
    // points alone.
    if (w_.pointFails) {
      *error = _QBMakeRZError(RZOSStatusErrorDomain, -10819, nullptr);
      return false;
    }
    w_.pointsRegistered.emplace_back(kr::utf8(identifier));
    return true;
  }
  bool unregisterNonBundledExtensionPointWithIdentifier(KRStringRef identifier, kr::Ref<const RZError>*) override {
    w_.pointsRemoved.emplace_back(kr::utf8(identifier));
    return true;
  }

 private:
  World& w_;
};

class FakeProvider final : public QBRegistrantDatabaseContextProviding {
 public:
  explicit FakeProvider(World& w) : w_(w) {}
  std::unique_ptr<QBRegistrantDatabaseContext> databaseContextWithError(kr::Ref<const RZError>*) override {
    return std::make_unique<FakeContext>(w_);
  }
  // Only stores the block. A registrant under test therefore finishes with its save still pending,
  // and the token stays undecided until the test plays the save.
  void armSaveTimerIfNecessary(SaveBlock block) override { w_.saves.push_back(std::move(block)); }

 private:
  World& w_;
};

class FakeStrategy final : public QBRegistrantStrategy {
 public:
  explicit FakeStrategy(World& w) : w_(w) {}
  kr::Ref<const kr::Object> preUnregistrationContextForBundleIdentifier(KRStringRef) override { return nullptr; }
  kr::Ref<const kr::Object> preUnregistrationContextForBundleUnit(QBBundleID, QBRegistrantDatabaseContext&) override {
    return nullptr;
  }
  kr::Ref<const kr::Object> notificationJournallerForBundleIdentifier(KRStringRef, bool) override { return nullptr; }
  // Runs the block before returning, with a provider that lives on this stack frame. A registrant
  // must not keep the provider reference past the block.
  void runSyncBlockInWriteContext(const std::function<void(QBRegistrantDatabaseContextProviding&)>& block) override {
    FakeProvider provider(w_);
    w_.inWrite = true;
    block(provider);
    w_.inWrite = false;
  }
  void beginModificationOperation() override {}
  void endModificationOperation() override {}
  void flushModificationState() override { ++w_.flushes; }
  // Fills in just the identifier of each definition. With an empty list the block is never called,
  // which is how the refresh test presents a system that reports no points.
  void enumerateSystemUQExtensionPoints(
      const std::function<void(const ExtensionPointDefinition&, bool*)>& block) override {
    for (const std::string& name : definitions) {
      ExtensionPointDefinition definition;
      definition.identifier = kr::makeString(name);
      bool stop = false;
      block(definition, &stop);
    }
  }
  std::vector<std::string> definitions;

 private:
  World& w_;
};

// Shared setup for the registrant tests: bundle folders under a temporary platform root, the fake
// strategy over one World, and an observer that collects post-processing facts. A test that runs
// several cases shares one World among them, so it must clear the lists it counts.
class Registrants : public ::testing::Test {
 protected:
  Registrants() {
    fs::create_directories(dir_.path() / "Apps/A.app");
    fs::create_directories(dir_.path() / "Apps/A-placeholder.app");
    fs::create_directories(dir_.path() / "PlugIns/P.appex");
    // The observer is called from the post-processing queue, hence the lock around post_. The one
    // it replaces is kept for the destructor.
    previous_ = setRegistrantPostProcessingObserver([this](const RegistrantPostProcessing& facts) {
      std::lock_guard<std::mutex> guard(lock_);
      post_.push_back(facts);
    });
  }
  // The observer captures this fixture, so it has to be replaced before the members it writes to
  // are destroyed.
  ~Registrants() override { setRegistrantPostProcessingObserver(std::move(previous_)); }

  std::string path(const char* relative) const { return (dir_.path() / relative).string(); }
  // Builds an install result from key and value pairs. A null value leaves its key out, which lets
  // a table of cases drop an entry by passing nullptr.
  kr::Ref<KRDictionaryRef> result(std::initializer_list<std::pair<const char*, KRTypeRef>> entries) {
    kr::Ref<KRMutableDictionaryRef> d = kr::adopt(
        KRDictionaryCreateMutable(nullptr, 0, &kKRTypeDictionaryKeyCallBacks, &kKRTypeDictionaryValueCallBacks));
    for (const auto& [key, value] : entries)
      if (value) KRDictionarySetValue(d.get(), kr::constantString(key), value);
    return kr::Ref<KRDictionaryRef>(d.get());
  }
  // A reference is also kept in held_, so a pointer taken with get() stays valid after the
  // returned reference is gone.
  kr::Ref<KRStringRef> string(const std::string& s) {
    held_.push_back(kr::makeString(s));
    return held_.back();
  }
  // Runs the install-result registrant; its error's status and description.
  std::pair<OSStatus, std::string> registerResult(KRDictionaryRef item, TokenRef* token = nullptr) {
    QBYNResultRegistrant registrant(strategy_, uuid_.get(), item, nullptr);
    // Starts at 1, which is neither success nor a status the tests expect, so a completion that
    // never runs cannot look like a good result.
    OSStatus status = 1;
    std::string description;
    int calls = 0;
    registrant.run([&](kr::Ref<const QBRecordPromise>, TokenRef made, const RZError* error) {
      ++calls;
      world_.completionInWrite = world_.inWrite;
      status = error ? _QBGetOSStatusFromRZError(error) : 0;
      description = debugText(error);
      if (token) *token = made;
    });
    // Exactly one call is required on success and on failure alike; a second completion would
    // overwrite the first one's status unnoticed.
    EXPECT_EQ(calls, 1);
    // An empty synchronous block waits for the post-processing queued ahead of it, so post_ is
    // filled before the caller reads it.
    registrantPostProcessingQueue().sync([] {});
    return {status, description};
  }

  testsupport::TempDir dir_;
  // Declared after dir_, whose path it needs. QB_ROOT points at the temporary folder, so paths
  // made with path() lie inside the platform root.
  testsupport::ScopedEnv root_{"QB_ROOT", dir_.path().c_str()};
  World world_;
  FakeStrategy strategy_{world_};
  kr::Ref<KRUUIDRef> uuid_ = kr::adopt(KRUUIDCreate(nullptr));
  std::vector<kr::Ref<KRStringRef>> held_;
  std::mutex lock_;
  std::vector<RegistrantPostProcessing> post_;
  PostProcessingObserver previous_;
};

TEST_F(Registrants, AnInstallResultWithoutIdentifierOrPathFailsWithParamErr) {
  // The texts for the two missing values are joined into one description. That is why the one for
  // the identifier keeps its trailing space when it stands alone.
  const struct {
    bool identifier, path;
    const char* description;
  } cases[] = {{false, false, "No bundle identifier provided. No path provided."},
               {false, true, "No bundle identifier provided. "},
               {true, false, "No path provided."}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.description);
    kr::Ref<KRDictionaryRef> item = result({{"KRBundleIdentifier", c.identifier ? KRSTR("com.example.a") : nullptr},
                                            {"Path", c.path ? string(path("Apps/A.app")).get() : nullptr}});
    EXPECT_EQ(registerResult(item.get()), std::make_pair(OSStatus(kQBParamErr), std::string(c.description)));
  }
  EXPECT_TRUE(world_.registered.empty());
  // The dots climb past the top of the file system, so the path resolves to /A.app, which is not
  // under the temporary root.
  kr::Ref<KRDictionaryRef> outside =
      result({{"KRBundleIdentifier", KRSTR("com.example.a")}, {"Path", KRSTR("/etc/../../A.app")}});
  EXPECT_EQ(registerResult(outside.get()).first, kQBParamErr) << "a path outside the platform root";
  EXPECT_TRUE(world_.registered.empty());
}

TEST_F(Registrants, APlaceholderIsADowngradeByItsFullAppOrItsInstallType) {
  // An existing full app makes the placeholder a downgrade, here with type 1. Without one the type
  // decides: 7, 8 and 10 are downgrades, while 6, 11 and -1 are not. Types 6 and 11 probe just
  // outside that range.
  const struct {
    bool fullExists;
    int64_t installType;
    bool downgrade;
  } cases[] = {{true, 1, true}, {false, 8, true}, {false, 7, true}, {false, 10, true},
               {false, 6, false}, {false, 11, false}, {false, -1, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE("install type " + std::to_string(c.installType) + (c.fullExists ? " with full app" : ""));
    world_.fullExists = c.fullExists;
    // The World is shared by the rows, so the list must be emptied for the count of one below to
    // concern this row only.
    world_.registered.clear();
    kr::Ref<KRNumberRef> type = kr::adopt(KRNumberCreate(nullptr, kKRNumberSInt64Type, &c.installType));
    kr::Ref<KRDictionaryRef> item = result({{"KRBundleIdentifier", KRSTR("com.example.a")},
                                            {"Path", string(path("Apps/A.app")).get()},
                                            {"IsPlaceholder", kKRBooleanTrue},
                                            {"QBInstallType", type.get()}});
    EXPECT_EQ(registerResult(item.get()).first, 0);
    ASSERT_EQ(world_.registered.size(), 1u);
    EXPECT_TRUE(isTrue(world_.registered[0].get(), "IsPlaceholder"));
    // A missing key also reads as not true, so the rows without a downgrade accept either an
    // absent entry or a false one.
    EXPECT_EQ(isTrue(world_.registered[0].get(), "QBAppDowngrade"), c.downgrade);
    EXPECT_FALSE(world_.completionInWrite) << "the completion runs after the write";
  }
}

// The item names two paths while the World reports no full app, so one result must lead to two
// registrations. The order matters: the placeholder is parallel to a full app that has to be
// registered already.
TEST_F(Registrants, AParallelPlaceholderRegistersTheMissingFullAppFirst) {
  kr::Ref<KRDictionaryRef> item = result({{"KRBundleIdentifier", KRSTR("com.example.a")},
                                          {"ApplicationType", KRSTR("System")},
                                          {"Path", string(path("Apps/A.app")).get()},
                                          {"ParallelPlaceholderPath", string(path("Apps/A-placeholder.app")).get()}});
  EXPECT_EQ(registerResult(item.get()).first, 0);
  ASSERT_EQ(world_.registered.size(), 2u);
  EXPECT_EQ(text(world_.registered[0].get(), "Path"), path("Apps/A.app"));
  EXPECT_FALSE(isTrue(world_.registered[0].get(), "IsPlaceholder")) << "the full app with the result as it came";
  EXPECT_EQ(text(world_.registered[1].get(), "Path"), path("Apps/A-placeholder.app"));
  EXPECT_TRUE(isTrue(world_.registered[1].get(), "IsPlaceholder"));
  EXPECT_TRUE(isTrue(world_.registered[1].get(), "IsParallelPlaceholder"));
  EXPECT_EQ(world_.inContainer, (std::vector<bool>{true, true}));
  std::lock_guard<std::mutex> guard(lock_);
  // Two registrations still give a single post-processing run. It describes the placeholder and
  // tells of the full app through the last flag; isSystemApp comes from the ApplicationType entry.
  ASSERT_EQ(post_.size(), 1u);
  EXPECT_TRUE(post_[0].success);
  EXPECT_TRUE(post_[0].isSystemApp);
  EXPECT_TRUE(post_[0].isPlaceholder);
  EXPECT_TRUE(post_[0].registeredBothFullAppAndPlaceholder);
}

TEST_F(Registrants, TheTokenLearnsTheSaveAndASaveNotAttemptedIsPOSIX89) {
  kr::Ref<KRDictionaryRef> item =
      result({{"KRBundleIdentifier", KRSTR("com.example.a")}, {"Path", string(path("Apps/A.app")).get()}});
  for (bool attempted : {true, false}) {
    SCOPED_TRACE(attempted ? "attempted" : "not attempted");
    world_.saves.clear();
    TokenRef token;
    ASSERT_EQ(registerResult(item.get(), &token).first, 0);
    ASSERT_TRUE(token);
    ASSERT_EQ(world_.saves.size(), 1u);
    // Plays the save by hand, before the wait, so the token already has its result. With attempted
    // false and no error given, the token itself must supply code 89.
    world_.saves[0](attempted, nullptr, nullptr);
    // Starts as the opposite of the expected answer, and the code at -1, so the checks fail if the
    // callback is never called.
    bool saved = !attempted;
    int64_t code = -1;
    token->waitForResult([&](bool ok, const RZError* error) {
      saved = ok;
      code = error ? error->code() : 0;
    });
    EXPECT_EQ(saved, attempted);
    EXPECT_EQ(code, attempted ? 0 : 89);
  }
  // When the registration itself fails, its status reaches the completion unchanged. There is
  // nothing to save, so no token is made and no save is armed.
  world_.registrationFails = true;
  world_.saves.clear();
  TokenRef token;
  EXPECT_EQ(registerResult(item.get(), &token).first, -10811);
  EXPECT_FALSE(token);
  EXPECT_TRUE(world_.saves.empty());
  std::lock_guard<std::mutex> guard(lock_);
  EXPECT_FALSE(post_.back().success) << "post-processing runs on failure too";
}

TEST_F(Registrants, BuiltInApplicationsAndPlugInsAreRefusedWhereTheyDoNotBelong) {
  // Generic because the application and plug-in registrants are different classes. Their
  // completion takes a token and an error, without the record promise that the install-result
  // registrant passes first.
  const auto run = [&](auto& registrant) {
    std::pair<OSStatus, std::string> out{1, ""};
    registrant.run([&](TokenRef, const RZError* error) {
      // Reads the error's own code without converting it to an OSStatus, so 119 can be compared
      // directly.
      out = {error ? OSStatus(error->code()) : 0, debugText(error)};
    });
    return out;
  };
  // Stays true for the rest of the test. The placeholder below is still refused with kQBParamErr
  // and not 119, so that refusal takes precedence, and the standalone plug-in is not affected by
  // the flag.
  world_.containerized = true;
  kr::Ref<KRDictionaryRef> app =
      result({{"KRBundleIdentifier", KRSTR("com.example.a")}, {"Path", string(path("Apps/A.app")).get()}});
  QBBuiltinApplicationRegistrant containerized(strategy_, uuid_.get(), app.get(), nullptr);
  EXPECT_EQ(run(containerized).first, 119);
  kr::Ref<KRDictionaryRef> placeholder = result({{"KRBundleIdentifier", KRSTR("com.example.a")},
                                                 {"Path", string(path("Apps/A.app")).get()},
                                                 {"IsPlaceholder", kKRBooleanTrue}});
  QBBuiltinApplicationRegistrant notHere(strategy_, uuid_.get(), placeholder.get(), nullptr);
  EXPECT_EQ(run(notHere), std::make_pair(OSStatus(kQBParamErr), std::string("Cannot register parallel placeholders or "
                                                                   "standalone placeholders with this interface.")));
  EXPECT_TRUE(world_.registered.empty());

  // Nothing exists on disk at this path. The refusal follows from the path alone, which runs
  // through A.app.
  kr::Ref<KRDictionaryRef> inApp = result({{"KRBundleIdentifier", KRSTR("com.example.p")},
                                           {"Path", string(path("Apps/A.app/Contents/PlugIns/P.appex")).get()}});
  QBBuiltinPluginRegistrant plugin(strategy_, uuid_.get(), inApp.get());
  EXPECT_EQ(run(plugin), std::make_pair(OSStatus(kQBParamErr), std::string("plugin is in an app")));
  kr::Ref<KRDictionaryRef> noPath = result({{"KRBundleIdentifier", KRSTR("com.example.p")}});
  QBBuiltinPluginRegistrant missing(strategy_, uuid_.get(), noPath.get());
  EXPECT_EQ(run(missing), std::make_pair(OSStatus(kQBParamErr), std::string("Missing path")));
  kr::Ref<KRDictionaryRef> alone = result(
      {{"KRBundleIdentifier", KRSTR("com.example.p")}, {"Path", string(path("PlugIns/P.appex")).get()}});
  QBBuiltinPluginRegistrant standalone(strategy_, uuid_.get(), alone.get());
  EXPECT_EQ(run(standalone).first, 0);
  // The earlier refusals recorded nothing, so the one entry belongs to the standalone plug-in.
  ASSERT_EQ(world_.registered.size(), 1u);
  KRTypeRef wrapped = KRDictionaryGetValue(world_.registered[0].get(), KRSTR("com.example.p"));
  ASSERT_TRUE(wrapped) << "the plug-in's install data maps its identifier to the item";
  EXPECT_EQ(text(static_cast<KRDictionaryRef>(wrapped), "Path"), path("PlugIns/P.appex"));
}

TEST_F(Registrants, TheExtensionPointRefreshRemovesObsoletePointsOnlyAfterAWholeList) {
  // Each call makes a new registrant and returns its token; an empty token means that nothing was
  // queued for saving. The error is ignored, so the cases are told apart by the token and the
  // World's lists.
  const auto refresh = [&] {
    QBSystemExtensionPointRefreshRegistrant registrant(strategy_, uuid_.get());
    TokenRef token;
    registrant.run([&](TokenRef made, const RZError*) { token = made; });
    return token;
  };
  strategy_.definitions = {"com.example.one", "com.example.two"};
  // Both definitions are offered and both registrations fail, so the run has changed nothing worth
  // saving.
  world_.pointFails = true;
  EXPECT_FALSE(refresh()) << "every registration failed: no token";
  EXPECT_TRUE(world_.saves.empty()) << "and no save";
  EXPECT_TRUE(world_.pointsRemoved.empty());

  world_.pointFails = false;
  // One successful run registers the points in the order they were listed and arms a single save
  // for both.
  EXPECT_TRUE(refresh());
  EXPECT_EQ(world_.pointsRegistered, (std::vector<std::string>{"com.example.one", "com.example.two"}));
  EXPECT_EQ(world_.saves.size(), 1u);

  strategy_.definitions.clear();
  // Cleared so that the final check sees only saves armed by the refresh over the empty list.
  world_.saves.clear();
  EXPECT_FALSE(refresh()) << "an empty list changes nothing";
  EXPECT_TRUE(world_.pointsRemoved.empty());
  EXPECT_TRUE(world_.saves.empty());
}

}  // namespace

namespace {

TEST_F(Registrants, AnUnregistrationWhosePreconditionFailsChangesNothing) {
  // Requires a registration state for an identifier that was never added to the scratch database,
  // so the requirement cannot hold.
  kr::Ref<const QBBundleRegistrationStatePrecondition> installed =
      QBPrecondition::registrationStatePreconditionForBundleWithIdentifier(KRSTR("com.example.a"), rz::object(kKRBooleanTrue),
                                                                           nullptr);
  // A null precondition means there is nothing to check, and the removal goes ahead. The other row
  // must stop with code 117 before any save is armed.
  const struct {
    const char* what;
    const QBPrecondition* precondition;
    int64_t code;
  } cases[] = {{"no precondition", nullptr, 0}, {"a state that does not hold", installed.get(), 117}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    world_.saves.clear();
    QBYNResultUnregistrant unregistrant(strategy_, uuid_.get(), KRSTR("com.example.a"), c.precondition, 2);
    TokenRef token;
    int64_t code = -1;
    std::string description;
    unregistrant.run([&](TokenRef made, const RZError* error) {
      token = made;
      code = error ? error->code() : 0;
      description = debugText(error);
    });
    EXPECT_EQ(code, c.code);
    // Token and save go together: success gives one of each, and a failed precondition gives
    // neither.
    EXPECT_EQ(bool(token), c.code == 0);
    EXPECT_EQ(world_.saves.size(), c.code == 0 ? 1u : 0u);
    if (c.code) {
      // Searching backwards from position 0 can match only at the start, so this tests for a
      // prefix; the rest of the text is free to vary.
      EXPECT_EQ(description.rfind("Precondition not met: ", 0), 0u) << description;
    }
  }
}

}  // namespace
