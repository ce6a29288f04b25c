// The container table in this process: staleness by an injected clock, state
// names, removability, checks through registration's answer, recording
// mounts, removal with the bundles and plug-ins of a container, the cleaning
// hooks, the dump hooks against golden files, and finding or registering the
// containers of real volumes (the root volume; as root, a loop-mounted image).
#include <gtest/gtest.h>

#include <vector>

#include "ContainerTestSupport.h"
#include "Quaybell/base/QBDefaults.h"
#include "Quaybell/database/QBContext.h"
#include "Quaybell/tables/QBBundleData.h"
#include "ScopedHooks.h"
#include "ScratchDatabase.h"
#include "Support/GoldenFile.h"
#include "database/QBDatabaseStore.h"
#include "tables/QBContainerCleanup.h"
#include "tables/QBContainerRegistration.h"
#include "tables/QBIconServices.h"
#include "tables/QBPluginServices.h"

namespace {

using namespace containertest;
using Quaybell::Containers::read;

constexpr QBContainerFlags kLocal = kQBContainerFlagLocal;
constexpr QBContainerFlags kTranslocation = kQBContainerFlagTranslocationMount;
constexpr QBContainerFlags kSnapshot = kQBContainerFlagBackupSnapshot;
constexpr QBContainerFlags kRoot = kQBContainerFlagRoot;

// Fills the record by position, so a change in the order of QBContainerData's fields must be
// followed here. The places left at zero include the disk-image alias, which a test sets
// afterwards when it needs one.
QBContainerData record(QBContainerFlags flags, QBContainerState state, int32_t lastChecked, uint64_t volume = 0) {
  return QBContainerData{flags, state, 0, lastChecked, volume, 0, 0};
}

std::string text(KRStringRef string) { return std::string(kr::utf8(string)); }

// An unknown state is stale whatever its age. Otherwise age counts for translocation mounts and
// backup snapshots but not for the plain volumes, whose state stands even after years or with no
// check at all.
TEST(ContainerState, StalenessFollowsStateFlagsAndTheClock) {
  // The fixed clock makes the one-day limit exact. A check at 913,601 is 86,399 seconds old and
  // still stands; one at 913,600 is 86,400 seconds old and is stale, so the limit itself counts as
  // expired.
  ScopedClock clock(1000000.0);
  struct Row {
    const char* what;
    QBContainerData data;
    bool needsUpdate;
  } rows[] = {
      {"undetermined, plain", record(kLocal, kQBContainerStateUnknown, 999999), true},
      {"undetermined, translocation", record(kTranslocation, kQBContainerStateUnknown, 999999), true},
      {"mounted plain volume, years old", record(kLocal, kQBContainerStateMounted, 1), false},
      {"unmounted plain volume, never checked", record(kLocal, kQBContainerStateNotMounted, 0), false},
      {"translocation never checked", record(kTranslocation, kQBContainerStateMounted, 0), true},
      {"translocation 86,399 s ago", record(kTranslocation, kQBContainerStateMounted, 1000000 - 86399), false},
      {"translocation 86,400 s ago", record(kTranslocation, kQBContainerStateMounted, 1000000 - 86400), true},
      {"snapshot 86,400 s ago", record(kSnapshot | kLocal, kQBContainerStateNotMounted, 1000000 - 86400), true},
      {"snapshot checked just now", record(kSnapshot | kLocal, kQBContainerStateNotMounted, 1000000), false},
  };
  for (const Row& row : rows) EXPECT_EQ(bool(_QBContainerDataNeedsUpdate(&row.data)), row.needsUpdate) << row.what;
  // Null data asks for no update, so a missing record does not look stale.
  EXPECT_FALSE(_QBContainerDataNeedsUpdate(nullptr));
}

TEST(ContainerState, NamesAndRemovability) {
  struct Name {
    QBContainerState state;
    // States run from -1 to 1. A value outside the known ones keeps its number in the text, as 5
    // becomes "? (5)".
    const char* name;
  } names[] = {{-1, "not mounted"}, {0, "mount unknown"}, {1, "mounted"}, {5, "? (5)"}};
  for (const Name& row : names) {
    kr::Ref<KRStringRef> name = kr::adopt(_QBContainerStateGetDescription(row.state));
    EXPECT_EQ(text(name.get()), row.name);
  }
  // A translocation or snapshot flag makes a record removable, but the root flag overrides both.
  // Local and disk-image flags do not make it removable by themselves.
  struct Removable {
    QBContainerFlags flags;
    bool removable;
  } rows[] = {{kTranslocation, true},        {kSnapshot | kLocal, true}, {kRoot | kTranslocation, false},
              {kRoot | kSnapshot, false},    {kLocal, false},            {kQBContainerFlagDiskImage | kLocal, false}};
  // The state is the same in each row, so the differing answers come from the flags.
  for (const Removable& row : rows) {
    QBContainerData data = record(row.flags, kQBContainerStateNotMounted, 0);
    EXPECT_EQ(bool(_QBContainerDataCanBeRemovedFromDatabase(&data)), row.removable) << "flags " << row.flags;
  }
}

TEST(ContainerUnits, AUnitOfAnotherSizeReadsAsMissingAndWritesAreChecked) {
  tablestest::ScratchDatabase db;
  // Stored in the container table itself, so the unit exists under a valid identifier and only its
  // length is wrong.
  const uint8_t shortRecord[20] = {};
  const VXStoreUnitID odd = db.addUnit(db.schema().containerTable, shortRecord, sizeof shortRecord);
  ASSERT_NE(odd, 0u);
  EXPECT_EQ(_QBContainerGet(db, odd), nullptr);
  QBContainerData data = record(kLocal, kQBContainerStateMounted, 5, 7);
  EXPECT_FALSE(_QBContainerSet(db, odd, &data)) << "a write that does not fit is refused";
  // 0x7ffc stands for a unit that the scratch database does not hold; later tests use it in the
  // same way.
  EXPECT_FALSE(_QBContainerSet(db, 0x7ffc, &data)) << "no such unit";
  // Bad arguments give -50 and leave nothing behind, while a good add returns 0 and hands back the
  // new unit's identifier.
  EXPECT_EQ(_QBContainerAdd(nullptr, nullptr, data), -50);
  QBContainerID unit = 0;
  ASSERT_EQ(_QBContainerAdd(db, &unit, data), 0);
  const QBContainerData* stored = _QBContainerGet(db, unit);
  ASSERT_NE(stored, nullptr);
  EXPECT_EQ(stored->volumeID, 7u);
  // A null database and unit 0 both read as null, the same answer as for a unit of the wrong size,
  // so one null check covers these cases.
  EXPECT_EQ(_QBContainerGet(nullptr, unit), nullptr);
  EXPECT_EQ(_QBContainerGet(db, 0), nullptr);
}

// Registration's answer, counted.
int gUpdates = 0;
OSStatus gUpdateStatus = 0;
// A set error returns before out is touched. On success the record goes to out but not into the
// database, so the stored unit stays stale and later calls ask again. Volume 99 is in no stored
// record, which marks the answer as coming from here.
OSStatus countingUpdate(_QBDatabase*, QBContainerID, QBContainerData* out) {
  ++gUpdates;
  if (gUpdateStatus) return gUpdateStatus;
  *out = record(kTranslocation, kQBContainerStateMounted, 1, 99);
  return 0;
}

// A check first settles which data to use, the record passed in or the stored unit. It asks
// registration if that data is stale and otherwise returns the state and volume as they are. The
// counter shows which way was taken.
TEST(ContainerUnits, ACheckAsksRegistrationOnlyForAStaleState) {
  tablestest::ScratchDatabase db;
  ScopedClock clock(1000000.0);
  Quaybell::RegistrationServices fakes;
  fakes._QBUpdateContainerState = &countingUpdate;
  qbtest::ScopedHooks<Quaybell::RegistrationServices> installed(fakes);
  // The counter and status are globals that outlive a test, so they are reset before use.
  gUpdates = 0;
  gUpdateStatus = 0;
  QBContainerState state = 0;
  uint64_t volume = 0;
  // With neither a unit nor data there is nothing to check, which counts as a bad argument like
  // the null database below. A unit number that is merely not found gives -35 instead.
  EXPECT_EQ(_QBContainerCheckState(db, 0, nullptr, &state, &volume), -50);
  EXPECT_EQ(_QBContainerCheckState(nullptr, 4, nullptr, &state, &volume), -50);
  EXPECT_EQ(_QBContainerCheckState(db, 0x7ffc, nullptr, &state, &volume), -35);

  QBContainerID fresh = 0, stale = 0;
  // The two records differ in age alone: ten seconds is within the day, 86,400 seconds is exactly
  // at the limit.
  ASSERT_EQ(_QBContainerAdd(db, &fresh, record(kTranslocation, kQBContainerStateNotMounted, 1000000 - 10, 0)), 0);
  ASSERT_EQ(_QBContainerAdd(db, &stale, record(kTranslocation, kQBContainerStateNotMounted, 1000000 - 86400, 0)), 0);
  ASSERT_EQ(_QBContainerCheckState(db, fresh, nullptr, &state, &volume), 0);
  EXPECT_EQ(state, kQBContainerStateNotMounted);
  EXPECT_EQ(gUpdates, 0);
  ASSERT_EQ(_QBContainerCheckState(db, stale, nullptr, &state, &volume), 0);
  EXPECT_EQ(state, kQBContainerStateMounted);
  EXPECT_EQ(volume, 99u);
  EXPECT_EQ(gUpdates, 1);
  // Given data is checked instead of the stored unit.
  QBContainerData given = record(kLocal, kQBContainerStateMounted, 3, 42);
  // The stored unit is still stale, but the given plain mounted record is not, so volume 42 comes
  // back and the count stays at 1.
  ASSERT_EQ(_QBContainerCheckState(db, stale, &given, &state, &volume), 0);
  EXPECT_EQ(volume, 42u);
  EXPECT_EQ(gUpdates, 1);
  // The fake stored nothing earlier, so this check reaches registration again and meets the error.
  gUpdateStatus = -36;
  EXPECT_EQ(_QBContainerCheckState(db, stale, nullptr, &state, &volume), -36) << "passed on unchanged";
  // Without registration's answer a stale state cannot be checked.
  qbtest::ScopedHooks<Quaybell::RegistrationServices> absent(Quaybell::RegistrationServices{});
  // The empty services replace the counting fake until the scope ends. The check then reports the
  // absent hook and does not fall back on the stale state.
  EXPECT_EQ(_QBContainerCheckState(db, stale, nullptr, &state, &volume), Quaybell::kHookAbsentStatus);
}

// Two records share "/mnt/disk", which can have one mounted volume at a time. Marking b as mounted
// must therefore clear a in the same step, or two records would claim the path.
TEST(ContainerUnits, RecordingAMountUnmountsTheOtherContainersOfItsPath) {
  tablestest::ScratchDatabase db;
  // The fraction is there on purpose: check times are kept in whole seconds, so 5000000.4 is
  // stored as 5000000.
  ScopedClock clock(5000000.4);
  const QBContainerID a = addContainer(db, record(kLocal, kQBContainerStateMounted, 100, 11), "/mnt/disk");
  // This path begins with the other one, so a match by prefix would wrongly unmount it.
  const QBContainerID elsewhere = addContainer(db, record(kLocal, kQBContainerStateMounted, 100, 12), "/mnt/disk2");
  const QBContainerID b = addContainer(db, record(kLocal, kQBContainerStateUnknown, 0, 0), "/mnt/disk");
  ASSERT_TRUE(a && b && elsewhere);
  _QBContainerSetMounted(db, b, 13);
  QBContainerData data;
  ASSERT_TRUE(read(db, b, &data));
  EXPECT_EQ(data.state, kQBContainerStateMounted);
  EXPECT_EQ(data.volumeID, 13u);
  EXPECT_EQ(data.lastChecked, 5000000);
  // The displaced record keeps no old volume number: it drops from 11 to 0 and gets the same check
  // time as b.
  ASSERT_TRUE(read(db, a, &data));
  EXPECT_EQ(data.state, kQBContainerStateNotMounted);
  EXPECT_EQ(data.volumeID, 0u);
  EXPECT_EQ(data.lastChecked, 5000000);
  ASSERT_TRUE(read(db, elsewhere, &data));
  EXPECT_EQ(data.state, kQBContainerStateMounted) << "\"/mnt/disk2\" is another path";
  EXPECT_EQ(data.volumeID, 12u);
  _QBContainerSetMounted(db, 0x7ffc, 1);  // a missing unit: nothing happens
}

std::vector<VXStoreUnitID> gUnregistered, gPluginsRemoved;
// Notes the unit and leaves it in the store, so the test sees which bundles removal hands over and
// in what order.
OSStatus recordUnregister(QBContext*, QBBundleID unit, uint32_t) {
  gUnregistered.push_back(unit);
  return 0;
}
void recordPluginRemove(_QBDatabase*, VXStoreUnitID unit) { gPluginsRemoved.push_back(unit); }
// The plug-in table reads its 208-byte units.
const void* pluginUnit(_QBDatabase* db, VXStoreUnitID unit) {
  uint32_t length = 0;
  const void* bytes = VXStoreGetUnit(db->store(), db->schema()->pluginTable, unit, &length);
  // A unit of another length reads as null, so its bytes are not taken for a plug-in record.
  return length == 208 ? bytes : nullptr;
}

// Bundles and plug-ins go through the registration and plug-in hooks, whereas the container's
// aliases and its own unit leave the store directly. The fakes record the first kind; the second
// is checked by counting units.
TEST(ContainerUnits, RemovalTakesTheContainersBundlesPluginsAndAliases) {
  tablestest::ScratchDatabase db;
  Quaybell::RegistrationServices registration;
  registration._QBUnregisterBundle = &recordUnregister;
  qbtest::ScopedHooks<Quaybell::RegistrationServices> r(registration);
  Quaybell::PluginServices plugins;
  plugins._QBPluginRemove = &recordPluginRemove;
  plugins._QBGetPlugin = &pluginUnit;
  qbtest::ScopedHooks<Quaybell::PluginServices> p(plugins);
  gUnregistered.clear();
  gPluginsRemoved.clear();

  QBContainerData data = record(kTranslocation, kQBContainerStateNotMounted, 0);
  // Added by hand, because the record holds just the alias's identifier. The path alias of
  // addContainer makes two aliases for this container.
  data.diskImageAlias = _QBAliasAdd(db, pathBookmark("/images/a.img").get(), nullptr);
  const QBContainerID gone = addContainer(db, data, "/private/var/folders/x/AppTranslocation/1");
  const QBContainerID other = addContainer(db, record(kLocal, kQBContainerStateMounted, 0), "/");
  ASSERT_TRUE(gone && other);
  auto bundleIn = [&](QBContainerID container) {
    QBBundleData bundle{};
    bundle.base.container = container;
    return db.addUnit(db.schema().bundleTable, bundle);
  };
  auto pluginIn = [&](QBContainerID container) {
    std::vector<uint8_t> plugin(208, 0);
    // The container's identifier sits at byte 4 of the 208-byte plug-in unit. It must be written
    // there for removal to match the plug-in to its container.
    std::memcpy(plugin.data() + 4, &container, 4);
    return db.addUnit(db.schema().pluginTable, plugin.data(), uint32_t(plugin.size()));
  };
  const VXStoreUnitID b1 = bundleIn(gone), b2 = bundleIn(gone);
  // Belongs to the other container, as does the second plug-in below. The exact list comparisons
  // fail if either is handed over too.
  bundleIn(other);
  const VXStoreUnitID p1 = pluginIn(gone);
  pluginIn(other);
  QBContext context{kr::Ref<_QBDatabase>(db.get())};
  // Counted after the setup, so the drop of 2 is due to removal alone.
  const uint32_t aliases = db.unitCount(db.schema().aliasTable);

  EXPECT_EQ(_QBContainerRemove(&context, gone), 0);
  EXPECT_EQ(gUnregistered, (std::vector<VXStoreUnitID>{b1, b2}));
  EXPECT_EQ(gPluginsRemoved, (std::vector<VXStoreUnitID>{p1}));
  EXPECT_EQ(db.unitCount(db.schema().aliasTable), aliases - 2) << "path and disk-image aliases";
  EXPECT_EQ(_QBContainerGet(db, gone), nullptr);
  EXPECT_NE(_QBContainerGet(db, other), nullptr);
  // The unit is gone by now. The alias count is compared again below to show that a repeated call
  // does not release aliases a second time.
  EXPECT_EQ(_QBContainerRemove(&context, gone), kQBStoreMissingErr) << "a missing unit changes nothing";
  EXPECT_EQ(_QBContainerRemove(&context, 0), kQBStoreMissingErr);
  EXPECT_EQ(db.unitCount(db.schema().aliasTable), aliases - 2);
}

// One record is mounted and the other is not, so both known states are seen to fall back to
// unknown. An unknown state counts as stale whatever its age, which is what makes the next check
// determine it again.
TEST(ContainerUnits, CleaningResetsEveryStateSoThatItIsDeterminedAnew) {
  tablestest::ScratchDatabase db;
  const QBContainerID a = addContainer(db, record(kLocal, kQBContainerStateMounted, 77, 5), "/");
  const QBContainerID b = addContainer(db, record(kTranslocation, kQBContainerStateNotMounted, 78, 0), "/t");
  // The hooks are fetched as the database side would get them, so this covers their installation
  // as well as the reset itself.
  const Quaybell::Database::CleaningHooks hooks = Quaybell::Database::cleaningHooks();
  ASSERT_TRUE(hooks.resetContainerStates) << "the container table installs its cleaning hooks";
  ASSERT_TRUE(hooks.removeOldContainers);
  hooks.resetContainerStates(db);
  for (QBContainerID unit : {a, b}) {
    QBContainerData data;
    ASSERT_TRUE(read(db, unit, &data));
    EXPECT_EQ(data.state, kQBContainerStateUnknown);
    EXPECT_EQ(data.lastChecked, 0);
    EXPECT_EQ(data.volumeID, 0u);
    EXPECT_NE(data.pathAlias, 0u) << "the record itself stays";
  }
}

// The last argument decides whether the state is determined anew or the recorded one is used while
// it is fresh. Removal then needs both a "not mounted" result and flags that allow it.
TEST(ContainerCleanup, OnlyTheDaemonsOwnFindingThatAVolumeIsGoneRemovesItsContainer) {
  tablestest::ScratchDatabase db;
  ScopedClock clock(900000000.0);
  Quaybell::RegistrationServices registration;
  registration._QBUpdateContainerState = &updateContainerState;
  qbtest::ScopedHooks<Quaybell::RegistrationServices> installed(registration);
  QBContext context{kr::Ref<_QBDatabase>(db.get())};
  // Each says "not mounted", checked ten seconds ago; "/proc" is mounted.
  auto add = [&](QBContainerFlags flags, const char* path) {
    return addContainer(db, record(flags, kQBContainerStateNotMounted, 900000000 - 10), path);
  };
  // Two equal records on a path that is really mounted, so the differing results below come from
  // the last argument alone.
  const QBContainerID mountedAnew = add(kTranslocation, "/proc");
  const QBContainerID mountedByRule = add(kTranslocation, "/proc");
  const QBContainerID gone = add(kSnapshot | kLocal, "/nonexistent-snapshot");
  // Carries the translocation flag too, so it is the root flag that keeps it.
  const QBContainerID root = add(kRoot | kTranslocation, "/nonexistent-root");
  const QBContainerID plain = add(kLocal, "/nonexistent-plain");
  using Quaybell::Containers::removeContainerIfGone;
  EXPECT_FALSE(removeContainerIfGone(&context, mountedAnew, true)) << "determined anew: mounted";
  QBContainerData data;
  // The fresh finding is also written back: the stored state changes from not mounted to mounted.
  ASSERT_TRUE(read(db, mountedAnew, &data));
  EXPECT_EQ(data.state, kQBContainerStateMounted);
  // Ten seconds is well within the day, so the recorded "not mounted" is used and the record goes
  // although "/proc" is mounted.
  EXPECT_TRUE(removeContainerIfGone(&context, mountedByRule, false)) << "a state younger than a day stands";
  EXPECT_TRUE(removeContainerIfGone(&context, gone, true));
  EXPECT_FALSE(removeContainerIfGone(&context, root, true));
  // The path does not exist, but a plain local volume may come back, and its flags do not permit
  // removal.
  EXPECT_FALSE(removeContainerIfGone(&context, plain, true));
  EXPECT_FALSE(removeContainerIfGone(&context, 0x7ffc, true));
  EXPECT_EQ(_QBContainerGet(db, gone), nullptr);
  EXPECT_NE(_QBContainerGet(db, root), nullptr);
  EXPECT_NE(_QBContainerGet(db, plain), nullptr);
  // Without registration's answer nothing is determined, and nothing removed.
  qbtest::ScopedHooks<Quaybell::RegistrationServices> absent(Quaybell::RegistrationServices{});
  // The state is unknown and so stale. Even without a forced check registration has to be asked,
  // and its absence leaves the record in place for both values of the argument.
  const QBContainerID unknown = addContainer(db, record(kTranslocation, kQBContainerStateUnknown, 0), "/nonexistent");
  EXPECT_FALSE(removeContainerIfGone(&context, unknown, false));
  EXPECT_FALSE(removeContainerIfGone(&context, unknown, true));
}

// ---- Dump hooks --------------------------------------------------------------------

KRTypeRef bindingOfBookmark(KRAllocatorRef, KRDataRef bookmark) {
  // Treats the bookmark's bytes as text, so the result names the bookmark it was made from. The
  // reference is leaked to the caller, which adopts it.
  return kr::makeString("binding of " + std::string(reinterpret_cast<const char*>(KRDataGetBytePtr(bookmark)),
                                                     size_t(KRDataGetLength(bookmark))))
      .leak();
}

// The three records cover different output: a mounted root with a check time, an unmounted one
// with a disk image, and one whose check time is 0.
TEST(ContainerDump, DisplaySummaryAndIconBinding) {
  tablestest::ScratchDatabase db;
  QBContainerData mounted = record(kLocal | kRoot | kQBContainerFlagSystemManaged, kQBContainerStateMounted, 700000000, 66306);
  const QBContainerID root = addContainer(db, mounted, "/");
  QBContainerData remote = record(kTranslocation | kQBContainerFlagDiskImage | kSnapshot, kQBContainerStateNotMounted, 5);
  remote.diskImageAlias = _QBAliasAdd(db, pathBookmark("/images/b.img").get(), nullptr);
  const QBContainerID translocated = addContainer(db, remote, "/Volumes/B");
  const QBContainerID never = addContainer(db, record(kLocal, kQBContainerStateMounted, 0, 9), "/Volumes/C");
  QBContext context{kr::Ref<_QBDatabase>(db.get())};

  // Starts zeroed, so the assertion below proves that the table filled in these three hooks.
  _QBDatabaseTableVisualizationFunctions hooks{};
  _QBContainerGetVisualizationFunctions(&hooks);
  ASSERT_TRUE(hooks.getSummary && hooks.display && hooks.copyBindingForVisualization);
  kr::Ref<RZMutableAttributedString> out = RZMutableAttributedString::create();
  Quaybell::DumpWriter writer(db.get(), out.get());
  const VXStoreTableID table = db.schema().containerTable;
  // The records share one writer, with each summary as the title of its separator, so a single
  // golden file covers summaries and details together.
  for (QBContainerID unit : {root, translocated, never}) {
    kr::Ref<KRStringRef> summary = kr::adopt(hooks.getSummary(&context, table, unit));
    writer.separator('-', summary.get());
    EXPECT_TRUE(hooks.display(&context, table, unit, writer));
  }
  // Made before the text is compared, so output written for the missing unit would show up as a
  // golden-file difference.
  EXPECT_FALSE(hooks.display(&context, table, 0x7ffc, writer));
  EXPECT_EQ(hooks.getSummary(&context, table, 0x7ffc), nullptr);
  kr::Ref<KRStringRef> runs = kr::adopt(out->copyDebugDescription());
  // The plain text and the attribute runs go into the same file, and a change in styling alone
  // also fails. Dates pass through the normaliser first.
  qbtest::expectMatchesGolden(qbtest::Normaliser().dates()(std::string(out->utf8()) + "---- runs ----\n" +
                                                          std::string(kr::utf8(runs.get()))),
                              "QBContainerData-display.txt");

  EXPECT_EQ(hooks.copyBindingForVisualization(&context, table, translocated), nullptr) << "no icons in this process";
  Quaybell::IconServices icons;
  icons._QBBindingCreateWithBookmarkData = &bindingOfBookmark;
  qbtest::ScopedHooks<Quaybell::IconServices> installed(icons);
  kr::Ref<KRTypeRef> binding = kr::adopt(hooks.copyBindingForVisualization(&context, table, translocated));
  ASSERT_TRUE(binding);
  // The record has two aliases, and the text shows that the binding comes from its path and not
  // from "/images/b.img".
  EXPECT_EQ(text(static_cast<KRStringRef>(binding.get())), "binding of /Volumes/B");
}

// ---- Real volumes --------------------------------------------------------------------

// A process without a daemon, with security's answer about translocation.
class ContainerVolumeTest : public ::testing::Test {
 protected:
  // The server setting and the translocated mount point are shared by the whole process. The
  // constructor sets them and the destructor puts them back, so one test's choice does not reach
  // the next.
  ContainerVolumeTest() : security_(securityFakes()) {
    defaults_->setHasServer(false);
    gTranslocatedMountPoint.clear();
  }
  ~ContainerVolumeTest() override {
    defaults_->setHasServer(hadServer_);
    gTranslocatedMountPoint.clear();
  }

  struct Found {
    bool ok = false;
    QBContainerID unit = 0;
    QBContainerData data{};
    std::string volume;
    kr::Ref<const RZError> error;
  };
  // Collects the results of one lookup. The volume comes back as a node of its own, which may lie
  // above the given path, as for a file on a mounted image.
  Found find(const std::string& path) {
    Found f;
    kr::Ref<FSNode> node = FSNode::nodeWithFileSystemRepresentation(path.c_str(), 0, nullptr);
    kr::Ref<FSNode> volume;
    f.ok = _QBContainerFindOrRegisterWithNode(&context_, node.get(), 0, &f.unit, &f.data, &volume, &f.error);
    f.volume = pathOf(volume.get());
    return f;
  }
  uint64_t volumeIdentifierOf(const std::string& path) {
    uint64_t id = 0;
    kr::Ref<FSNode> node = FSNode::nodeWithFileSystemRepresentation(path.c_str(), 0, nullptr);
    // EXPECT is used because ASSERT returns without a value and cannot stand in a function that
    // returns one.
    EXPECT_TRUE(node && node->getVolumeIdentifier(&id, nullptr));
    return id;
  }

  // Members are initialised in this order and before the constructor's body. The old server
  // setting is thus saved before it is changed, and the database exists before the context refers
  // to it.
  _QBDefaults* defaults_ = _QBDefaults::sharedInstance();
  const bool hadServer_ = defaults_->hasServer();
  qbtest::ScopedHooks<Quaybell::SecurityServices> security_;
  tablestest::ScratchDatabase db_;
  QBContext context_{kr::Ref<_QBDatabase>(db_.get())};
};

TEST_F(ContainerVolumeTest, TheRootVolumeIsRegisteredOnceAndFoundAgain) {
  Found first = find("/");
  ASSERT_TRUE(first.ok) << (first.error ? first.error->code() : 0);
  EXPECT_EQ(first.volume, "/");
  EXPECT_EQ(first.data.flags & (kRoot | kQBContainerFlagSystemManaged), kRoot | kQBContainerFlagSystemManaged);
  EXPECT_FALSE(first.data.flags & (kTranslocation | kSnapshot | kQBContainerFlagDiskImage));
  EXPECT_EQ(first.data.state, kQBContainerStateMounted);
  EXPECT_EQ(first.data.volumeID, volumeIdentifierOf("/"));
  EXPECT_NE(first.data.lastChecked, 0);
  EXPECT_EQ(first.data.diskImageAlias, 0u);
  kr::Ref<KRStringRef> path = kr::adopt(_QBAliasGetPath(db_, first.data.pathAlias));
  EXPECT_EQ(text(path.get()), "/");

  // Counted after the first registration, to show that finding the container again does not leave
  // extra aliases.
  const uint32_t aliases = db_.unitCount(db_.schema().aliasTable);
  for (const char* again : {"/", "/etc", "/usr/bin"}) {
    // A path on a volume of its own rightly gets another container, which would upset both the
    // comparison and the counts below.
    if (volumeIdentifierOf(again) != first.data.volumeID) continue;  // another volume in this machine
    Found f = find(again);
    ASSERT_TRUE(f.ok) << again;
    EXPECT_EQ(f.unit, first.unit) << again;
  }
  EXPECT_EQ(db_.unitCount(db_.schema().containerTable), 1u);
  EXPECT_EQ(db_.unitCount(db_.schema().aliasTable), aliases);
}

TEST_F(ContainerVolumeTest, AFailedTranslocationAnswerRegistersNoContainer) {
  Quaybell::SecurityServices failing;
  // Reports failure through the return value and the error while still setting translocated to
  // false. A caller that looked at that flag alone would go on to register "/" as an ordinary
  // volume.
  failing._QBIsNodeTranslocatedMountPoint = [](const FSNode*, Boolean* translocated,
                                               kr::Ref<const RZError>* error) -> Boolean {
    if (translocated) *translocated = false;
    Quaybell::setHookAbsentError(error, "_QBIsNodeTranslocatedMountPoint");
    return false;
  };
  qbtest::ScopedHooks<Quaybell::SecurityServices> scoped(failing);
  Found f = find("/");
  EXPECT_FALSE(f.ok);
  EXPECT_EQ(f.error ? f.error->code() : 0, Quaybell::kHookAbsentStatus);
  EXPECT_EQ(db_.unitCount(db_.schema().containerTable), 0u);
  // Aliases are counted too, because one stored before the failed question would be left with no
  // container to own it.
  EXPECT_EQ(db_.unitCount(db_.schema().aliasTable), 0u) << "a failed registration stores no alias";
  Found none;
  // Null context and node are refused with -50, and the error is still delivered although the data
  // and volume outputs are null.
  EXPECT_FALSE(_QBContainerFindOrRegisterWithNode(nullptr, nullptr, 0, &none.unit, nullptr, nullptr, &none.error));
  EXPECT_EQ(none.error ? none.error->code() : 0, -50);
}

// With no hook installed the volume counts as not translocated and registration goes on. A hook
// that is present but fails stops it, as in the test before.
TEST_F(ContainerVolumeTest, WithoutTranslocationTheRootVolumeIsRegistered) {
  qbtest::ScopedHooks<Quaybell::SecurityServices> absent(Quaybell::SecurityServices{});
  Found f = find("/");
  ASSERT_TRUE(f.ok) << (f.error ? f.error->code() : 0);
  EXPECT_FALSE(f.data.flags & kTranslocation);
  EXPECT_EQ(db_.unitCount(db_.schema().containerTable), 1u);
}

TEST_F(ContainerVolumeTest, ALoopMountedImageIsADiskImageContainerWithItsImagesAlias) {
  LoopVolume volume;
  // A non-empty reason means that no image could be mounted here, so the test is skipped and not
  // failed.
  if (!volume.whyNot().empty()) GTEST_SKIP() << volume.whyNot();
  const std::string file = volume.file("Hello.txt");
  Found f = find(file);
  ASSERT_TRUE(f.ok) << (f.error ? f.error->code() : 0);
  // The lookup started from a file, so this shows that it climbed to the mount point.
  EXPECT_EQ(f.volume, volume.mountPoint());
  EXPECT_TRUE(f.data.flags & kQBContainerFlagDiskImage);
  EXPECT_TRUE(f.data.flags & kLocal);
  EXPECT_FALSE(f.data.flags & (kRoot | kTranslocation));
  EXPECT_EQ(f.data.state, kQBContainerStateMounted);
  EXPECT_EQ(f.data.volumeID, volumeIdentifierOf(volume.mountPoint()));
  ASSERT_NE(f.data.diskImageAlias, 0u);
  // The alias leads to the image file behind the mount, not to the mount point, which has the path
  // alias.
  kr::Ref<KRStringRef> image = kr::adopt(_QBAliasGetPath(db_, f.data.diskImageAlias));
  EXPECT_EQ(text(image.get()), volume.image());
  EXPECT_EQ(find(volume.mountPoint()).unit, f.unit) << "the mount point and a file on it share a container";
  Found root = find("/");
  ASSERT_TRUE(root.ok);
  EXPECT_NE(root.unit, f.unit);
}

// Follows one record over the one-day limit with a real unmount in between. Until the limit the
// stored state is returned although the volume is gone.
TEST_F(ContainerVolumeTest, AnUnmountedTranslocationIsRecheckedOnlyOnceItsStateIsADayOld) {
  LoopVolume volume;
  if (!volume.whyNot().empty()) GTEST_SKIP() << volume.whyNot();
  ScopedClock clock(800000000.0);
  Quaybell::RegistrationServices registration;
  registration._QBUpdateContainerState = &updateContainerState;
  qbtest::ScopedHooks<Quaybell::RegistrationServices> installed(registration);
  // Must be set before the lookup, since the translocation flag is determined when the container
  // is registered.
  gTranslocatedMountPoint = volume.mountPoint();
  Found f = find(volume.file("App"));
  ASSERT_TRUE(f.ok);
  EXPECT_TRUE(f.data.flags & kTranslocation);
  EXPECT_EQ(f.data.lastChecked, 800000000);

  volume.unmount();
  QBContainerState state = 0;
  uint64_t id = 0;
  // Now 800086399, which makes the record 86,399 seconds old, one short of the limit.
  gNow += 86399;
  ASSERT_EQ(_QBContainerCheckState(db_, f.unit, nullptr, &state, &id), 0);
  EXPECT_EQ(state, kQBContainerStateMounted) << "a state younger than a day stands";
  // This pass must leave the young record alone. Had it checked the volume, the stored time would
  // be 800086399 and not the 800086400 expected at the end.
  EXPECT_EQ(_QBCheckAllContainerStates(&context_), 0);
  // The one added second brings the age to 86,400, so the next check looks at the volume and finds
  // it gone.
  gNow += 1;
  ASSERT_EQ(_QBContainerCheckState(db_, f.unit, nullptr, &state, &id), 0);
  EXPECT_EQ(state, kQBContainerStateNotMounted);
  EXPECT_EQ(id, 0u);
  QBContainerData stored;
  ASSERT_TRUE(read(db_, f.unit, &stored));
  EXPECT_EQ(stored.lastChecked, 800086400);
}

}  // namespace
