// The per-application preferences store in one process, over a source of the
// test's own: pairs per copy of an application, the "" bucket, the rules of
// matching (first pair wins, odd arrays, bookmarks that are no data or do not
// decode), freshness through the notification state, and a client's changes.
#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <vector>

#include "Kelvane/KRNumber.h"
#include "Log/Sink.h"
#include "Quaybell/base/QBErrors.h"
#include "Quaybell/tables/QBAlias.h"
#include "SettingsTestSupport.h"
#include "Source/tables/ScratchDatabase.h"
#include "filesystem/FSNode.h"
#include "filesystem/FSNodeBookmark.h"
#include "settings/QBPrefsStorage.h"
#include "settings/QBSettingsSupport.h"

namespace {

using namespace settingstest;
using Quaybell::PrefsStorage;
using kr::Ref;

// Exercises a preferences store whose surroundings are all supplied by the test: the fixture's
// source answers fetches from a tree the test chooses and records what the store writes or sends.
// Values go in and out through file nodes made from real bundles on disk, because a value is tied
// to a bookmark of the application's location. A notification state, private to each test, tells
// the store when its contents are old. The tree must be set before the store is made, since making
// the store already fetches once; later fetches happen only when a test calls for an update.
Ref<FSNode> node(const fs::path& path) {
  return FSNode::nodeWithPath(kr::makeString(path.string()).get(), 0, nullptr);
}
Ref<KRDataRef> bookmarkOf(const fs::path& path) {
  return FSNodeBookmarks::bookmarkDataRelativeToNode(*node(path), nullptr, nullptr);
}
// No error becomes 0, so a comparison with a real status also fails when the call forgot to fill
// in its error.
OSStatus statusOf(const Ref<const RZError>& error) { return error ? _QBGetOSStatusFromRZError(error.get()) : 0; }
std::string text(KRTypeRef value) { return value ? describe(value) : "(none)"; }

// What the store asked of its source.
struct Recorded {
  // A test may replace this while a store is alive; the store goes on answering from what it
  // fetched earlier until it is updated.
  Ref<KRDictionaryRef> tree;  // what fetchTree answers (null: a failure)
  int fetches = 0;
  std::vector<std::string> stored;  // "<key>: <per-key dictionary>"
  std::vector<std::string> sent;    // "<key> <value> <path>"
  bool sendSucceeds = true;
};

class PrefsStorageTest : public ::testing::Test {
 protected:
  PrefsStorageTest() {
    static std::atomic<int> serial{0};
    notification_ = "com.orvane.test.prefs." + std::to_string(::getpid()) + "." + std::to_string(serial++);
    first_ = makeApp(dir_.path() / "One", "Viewer", "com.example.viewer");
    second_ = makeApp(dir_.path() / "Two", "Viewer", "com.example.viewer");
    anonymous_ = makeApp(dir_.path(), "Nameless", "");
    other_ = makeApp(dir_.path(), "Other", "com.example.other");
  }

  // With `deferred`, the store asks it whether the file's saves are deferred;
  // with `scheduled`, a store it schedules waits there until the test runs it.
  std::unique_ptr<PrefsStorage> make(bool client = false, const bool* deferred = nullptr,
                                     std::vector<std::function<void()>>* scheduled = nullptr) {
    PrefsStorage::Source source;
    Recorded* r = &recorded_;
    source.clientWithDaemon = [client] { return client; };
    if (deferred) source.storesDeferred = [deferred] { return *deferred; };
    if (scheduled) source.scheduleStore = [scheduled](std::function<void()> store) { scheduled->push_back(std::move(store)); };
    source.fetchTree = [r](PrefsStorage::ErrorOut error) {
      ++r->fetches;
      if (!r->tree && error) *error = QB_SETTINGS_ERROR(-10822, "no daemon");
      return r->tree;
    };
    source.storeKey = [r](KRStringRef key, KRDictionaryRef perKey) {
      r->stored.push_back(std::string(kr::utf8(key)) + ": " + describe(perKey));
    };
    source.sendChange = [r](KRTypeRef value, KRStringRef key, KRURLRef url, PrefsStorage::ErrorOut error) {
      Ref<KRStringRef> path = kr::adopt(KRURLCopyFileSystemPath(url, kKRURLPOSIXPathStyle));
      r->sent.push_back(std::string(kr::utf8(key)) + " " + text(value) + " " + std::string(kr::utf8(path.get())));
      if (!r->sendSucceeds && error) *error = QB_SETTINGS_ERROR(-54, "refused");
      return r->sendSucceeds;
    };
    const std::string name = notification_;
    source.updateNotificationName = [name] { return kr::makeString(name); };
    return std::make_unique<PrefsStorage>(std::move(source));
  }

  Ref<KRTypeRef> get(PrefsStorage& store, const char* key, const fs::path& app, const RZClass* cls = nullptr,
                     Ref<const RZError>* error = nullptr) {
    return store.getValueForNode(kr::makeString(key).get(), node(app).get(), cls, error);
  }
  bool set(PrefsStorage& store, const char* key, const fs::path& app, KRTypeRef value, Ref<const RZError>* error = nullptr,
           PrefsStorage::Write write = PrefsStorage::Write::now) {
    return store.setValueForNode(kr::makeString(key).get(), node(app).get(), value, error, std::nullopt, write);
  }
  // The state of the update notification, as another process sets it.
  void moveState(uint64_t state) {
    Quaybell::notifyd::NotifyToken other = Quaybell::notifyd::NotifyToken::RegisterCheck(kr::makeString(notification_).get());
    ASSERT_EQ(other.setState(state), 0u);
  }
  std::optional<uint64_t> state() {
    return Quaybell::notifyd::NotifyToken::RegisterCheck(kr::makeString(notification_).get()).getState();
  }

  InfoPlistBundles bundles_;
  testsupport::TempDir dir_;
  fs::path first_, second_, anonymous_, other_;
  Recorded recorded_;
  std::string notification_;
};

TEST_F(PrefsStorageTest, CopiesOfOneApplicationKeepTheirOwnValues) {
  recorded_.tree = dictionary("{}");
  auto store = make();
  const Ref<KRNumberRef> one = Quaybell::settings::makeNumber(1), two = Quaybell::settings::makeNumber(2);
  ASSERT_TRUE(set(*store, "QBTestKey", first_, one.get()));
  ASSERT_TRUE(set(*store, "QBTestKey", second_, two.get()));
  EXPECT_EQ(text(get(*store, "QBTestKey", first_)), "1");
  EXPECT_EQ(text(get(*store, "QBTestKey", second_)), "2");

  // The owner writes the key's dictionary: one bucket, two (bookmark, value)
  // pairs in the order they were added.
  Ref<KRDictionaryRef> all = store->getAllPreferences();
  // The array is borrowed from the tree held by all and is valid only as long as that reference is
  // kept.
  KRArrayRef pairs = Quaybell::settings::asArray(KRDictionaryGetValue(
      static_cast<KRDictionaryRef>(KRDictionaryGetValue(all, KRSTR("QBTestKey"))), KRSTR("com.example.viewer")));
  ASSERT_TRUE(pairs);
  // Two pairs make four elements: bookmarks at the even positions 0 and 2, and their values at 1
  // and 3.
  ASSERT_EQ(KRArrayGetCount(pairs), 4);
  EXPECT_TRUE(Quaybell::settings::asData(KRArrayGetValueAtIndex(pairs, 0)));
  EXPECT_EQ(text(KRArrayGetValueAtIndex(pairs, 1)), "1");
  EXPECT_EQ(text(KRArrayGetValueAtIndex(pairs, 3)), "2");
  // One write per change: the two sets above produced two records, with nothing batched or
  // repeated.
  ASSERT_EQ(recorded_.stored.size(), 2u);
  EXPECT_EQ(recorded_.stored.back().rfind("QBTestKey: ", 0), 0u);

  // Replacing keeps the first pair in its place; removing takes the pair out
  // and leaves the other copy's.
  const Ref<KRNumberRef> three = Quaybell::settings::makeNumber(3);
  ASSERT_TRUE(set(*store, "QBTestKey", first_, three.get()));
  all = store->getAllPreferences();
  // Assigning all released the earlier tree, so the array has to be looked up again before it is
  // used; the old pointer must not be read.
  pairs = Quaybell::settings::asArray(KRDictionaryGetValue(
      static_cast<KRDictionaryRef>(KRDictionaryGetValue(all, KRSTR("QBTestKey"))), KRSTR("com.example.viewer")));
  // Position 1 still belongs to first_. Had the replacement been removed and appended, position 1
  // would now hold 2 and the 3 would be at the end.
  EXPECT_EQ(text(KRArrayGetValueAtIndex(pairs, 1)), "3");
  ASSERT_TRUE(set(*store, "QBTestKey", first_, nullptr));
  Ref<const RZError> error;
  EXPECT_FALSE(get(*store, "QBTestKey", first_, nullptr, &error));
  EXPECT_EQ(statusOf(error), -10813);
  EXPECT_EQ(text(get(*store, "QBTestKey", second_)), "2");
}

TEST_F(PrefsStorageTest, RemovingWhatWasNeverStoredStillMakesTheBucketAndAdvancesTheState) {
  recorded_.tree = dictionary("{}");
  auto store = make();
  // The state is moved after the store is made, so the expected 41 shows that the store adds one
  // to the current state, 40, and not to the value it knew when it was created.
  moveState(40);
  ASSERT_TRUE(set(*store, "QBNewKey", other_, nullptr));
  // Even with nothing to remove, the key gets a dictionary whose bucket is an empty array, and
  // that is written out like any other change.
  EXPECT_EQ(recorded_.stored, std::vector<std::string>{"QBNewKey: " + describe(dictionary("{\"com.example.other\" = ();}").get())});
  EXPECT_EQ(state(), std::optional<uint64_t>(41));
}

TEST_F(PrefsStorageTest, AnApplicationWithoutIdentifierIsFoundByItsBookmark) {
  recorded_.tree = dictionary("{}");
  auto store = make();
  const Ref<KRNumberRef> seven = Quaybell::settings::makeNumber(7);
  ASSERT_TRUE(set(*store, "QBTestKey", anonymous_, seven.get()));
  EXPECT_EQ(text(get(*store, "QBTestKey", anonymous_)), "7");
  Ref<KRDictionaryRef> all = store->getAllPreferences();
  EXPECT_TRUE(KRDictionaryGetValue(static_cast<KRDictionaryRef>(KRDictionaryGetValue(all, KRSTR("QBTestKey"))), KRSTR("")));
  // Another application without an identifier shares the bucket, not the value.
  const fs::path second = makeApp(dir_.path() / "Elsewhere", "Nameless", "");
  // The second bundle has the same name and also lacks an identifier, so the bookmark is all that
  // separates it from the one holding 7.
  EXPECT_FALSE(get(*store, "QBTestKey", second));
}

TEST_F(PrefsStorageTest, AValueOfAnotherClassIsAbsentAndLogged) {
  recorded_.tree = dictionary("{}");
  auto store = make();
  ASSERT_TRUE(set(*store, "Architectures for x86_64", first_, KRSTR("x86_64")));
  // The sink takes everything from the debug level up, so the test does not depend on how severe
  // the message is. It is installed after the set, so it holds only what the reads log.
  Log::CaptureSink sink(Log::Level::Debug);
  Ref<const RZError> error;
  EXPECT_FALSE(get(*store, "Architectures for x86_64", first_, RZClass::number(), &error));
  EXPECT_EQ(statusOf(error), -10813);
  bool logged = false;
  for (const std::string& line : sink.texts())
    logged = logged || line.find("should have been of class RZNumber, but was of class RZString. Discarding.") !=
                           std::string::npos;
  EXPECT_TRUE(logged);
  // Discarding concerns that one answer only; the stored string is untouched and is still returned
  // to a caller that asks for the right class.
  EXPECT_EQ(text(get(*store, "Architectures for x86_64", first_, RZClass::string())), "x86_64");
}

TEST_F(PrefsStorageTest, ADamagedTreeNeverMatches) {
  // A tree as a damaged file or a peer might send it: per-key values and
  // buckets of the wrong class, an odd array whose last element is the
  // bookmark, bookmarks that are no data or do not decode, and one good pair
  // after them, which alone is found.
  const Ref<KRDataRef> good = bookmarkOf(first_);
  // These bytes have the right class, data, and fail only when they are decoded, which is a
  // different path from the string used as a bookmark below.
  const Ref<KRDataRef> garbage = plisttest::dataOf("book\x01 not a bookmark");
  const Ref<KRNumberRef> five = Quaybell::settings::makeNumber(5);
  // The values are copied into a vector because the array is created from a plain block of
  // pointers. The callbacks make the array hold its own references to the elements.
  auto array = [](std::initializer_list<KRTypeRef> values) {
    std::vector<const void*> v(values);
    return kr::adopt(KRArrayCreate(nullptr, v.data(), KRIndex(v.size()), &kKRTypeArrayCallBacks));
  };
  auto dict = [](std::initializer_list<std::pair<KRTypeRef, KRTypeRef>> pairs) {
    Ref<KRMutableDictionaryRef> d =
        kr::adopt(KRDictionaryCreateMutable(nullptr, 0, &kKRTypeDictionaryKeyCallBacks, &kKRTypeDictionaryValueCallBacks));
    for (auto& [k, v] : pairs) KRDictionarySetValue(d, k, v);
    return Ref<KRDictionaryRef>(d.get());
  };
  // Three elements: the pair (x, 5) and then a bookmark that does match but has no value after it.
  // A search that steps by two must check that position 3 exists before it takes a value from
  // there.
  const Ref<KRArrayRef> odd = array({KRSTR("x"), five.get(), good.get()});
  // Read in pairs this is (a string, 5), (garbage, 5), (good, found). The first two must be passed
  // over without ending the search, or the last would not be reached.
  const Ref<KRArrayRef> badBookmarks = array({KRSTR("a string"), five.get(), garbage.get(), five.get(), good.get(), KRSTR("found")});
  const Ref<KRDictionaryRef> oddBucket = dict({{KRSTR("com.example.viewer"), odd.get()}});
  const Ref<KRDictionaryRef> wrongBucket = dict({{KRSTR("com.example.viewer"), KRSTR("not an array")}});
  const Ref<KRDictionaryRef> goodBucket = dict({{KRSTR("com.example.viewer"), badBookmarks.get()}});
  recorded_.tree = dict({{KRSTR("Odd"), oddBucket.get()},
                         {KRSTR("WrongBucket"), wrongBucket.get()},
                         {KRSTR("WrongKey"), KRSTR("not a dictionary")},
                         {KRSTR("Good"), goodBucket.get()}});
  auto store = make();
  // Missing is not in the tree at all. It is listed with the damaged keys because a caller must
  // get the same status for both.
  for (const char* key : {"Odd", "WrongBucket", "WrongKey", "Missing"}) {
    SCOPED_TRACE(key);
    Ref<const RZError> error;
    EXPECT_FALSE(get(*store, key, first_, nullptr, &error));
    EXPECT_EQ(statusOf(error), -10813);
  }
  EXPECT_EQ(text(get(*store, "Good", first_)), "found");
  EXPECT_FALSE(get(*store, "Good", second_)) << "the other copy's bookmark is not this one";

  // The same arrays read by a bundle unit's stored bookmark.
  tablestest::ScratchDatabase db;
  QBBundleData bundle{};
  bundle.base.exactIdentifier = db.string("com.example.viewer");
  // The bookmark is stored in the scratch database and the unit keeps only the number it is given.
  // Zero would mean the unit has no bookmark, so that is ruled out before the lookup.
  bundle.base.bookmark = _QBAliasAdd(db, good.get(), nullptr);
  ASSERT_NE(bundle.base.bookmark, 0u);
  EXPECT_EQ(text(store->getValueForBundle(db, KRSTR("Good"), &bundle, nullptr, nullptr)), "found");
  Ref<const RZError> error;
  EXPECT_FALSE(store->getValueForBundle(db, KRSTR("Odd"), &bundle, nullptr, &error));
  EXPECT_EQ(statusOf(error), -10813);
  QBBundleData anonymous = bundle;
  anonymous.base.exactIdentifier = 0;
  // The lookup before this one left an error here. Without clearing it, the check that no error is
  // reported would see the old one.
  error = nullptr;
  EXPECT_FALSE(store->getValueForBundle(db, KRSTR("Good"), &anonymous, nullptr, &error));
  EXPECT_FALSE(error) << "no identifier answers nothing without an error";

  // A value set into the odd array reads back; its stray element stays last.
  ASSERT_TRUE(store->setValueForNode(KRSTR("Odd"), node(first_).get(), KRSTR("set"), nullptr));
  EXPECT_EQ(text(get(*store, "Odd", first_)), "set");
  const Ref<KRDictionaryRef> all = store->getAllPreferences();
  KRArrayRef stored = Quaybell::settings::asArray(KRDictionaryGetValue(
      Quaybell::settings::asDictionary(KRDictionaryGetValue(all.get(), KRSTR("Odd"))), KRSTR("com.example.viewer")));
  ASSERT_TRUE(stored);
  // The three old elements plus the new pair make five. With the unpaired bookmark at position 4,
  // the new pair must lie in front of it; appended behind it, the bookmark and value would be out
  // of step and could not be read as a pair.
  EXPECT_EQ(KRArrayGetCount(stored), 5);
  EXPECT_TRUE(KREqual(KRArrayGetValueAtIndex(stored, 4), good.get()));

  // A unit's answer does not outlive its array: once the pair is removed the
  // unit finds nothing, and once another is set it finds that one.
  ASSERT_TRUE(store->setValueForNode(KRSTR("Good"), node(first_).get(), nullptr, nullptr));
  EXPECT_FALSE(store->getValueForBundle(db, KRSTR("Good"), &bundle, nullptr, nullptr));
  ASSERT_TRUE(store->setValueForNode(KRSTR("Good"), node(first_).get(), KRSTR("again"), nullptr));
  EXPECT_EQ(text(store->getValueForBundle(db, KRSTR("Good"), &bundle, nullptr, nullptr)), "again");
}

TEST_F(PrefsStorageTest, MissingInputsAreRefused) {
  recorded_.tree = dictionary("{}");
  auto store = make();
  tablestest::ScratchDatabase db;
  QBBundleData bundle{};
  // Each call gets a slot of its own, so an error left by one refusal cannot hide that another
  // reported nothing.
  Ref<const RZError> errors[5];
  EXPECT_FALSE(store->getValueForNode(nullptr, node(first_).get(), nullptr, &errors[0]));
  EXPECT_FALSE(store->getValueForNode(KRSTR("k"), nullptr, nullptr, &errors[1]));
  EXPECT_FALSE(store->setValueForNode(KRSTR("k"), nullptr, KRSTR("v"), &errors[2]));
  EXPECT_FALSE(store->getValueForBundle(nullptr, KRSTR("k"), &bundle, nullptr, &errors[3]));
  EXPECT_FALSE(store->getValueForBundle(db, KRSTR("k"), nullptr, nullptr, &errors[4]));
  for (const Ref<const RZError>& error : errors) {
    EXPECT_EQ(statusOf(error), -50);
    EXPECT_EQ(text(error->userInfoValue(RZDebugDescriptionErrorKey)), "invalid input parameters");
  }
}

TEST_F(PrefsStorageTest, TheTreeIsFetchedAgainWhenTheStateMoves) {
  const Ref<KRDataRef> bookmark = bookmarkOf(first_);
  // Builds the smallest tree that answers for first_: one key, one bucket and one pair whose value
  // is the given text. The bookmark is the same each time, so two trees differ only in that value.
  auto treeWith = [&](const char* value) {
    const void* pair[] = {bookmark.get(), kr::makeString(value).leak()};
    Ref<KRArrayRef> pairs = kr::adopt(KRArrayCreate(nullptr, pair, 2, &kKRTypeArrayCallBacks));
    // The string was leaked out of its reference so that it could sit in the plain array. The new
    // array holds it by now, so this gives back the reference that leak left behind.
    KRRelease(pair[1]);
    const void* bk[] = {KRSTR("com.example.viewer")};
    const void* bv[] = {pairs.get()};
    Ref<KRDictionaryRef> bucket = kr::adopt(
        KRDictionaryCreate(nullptr, bk, bv, 1, &kKRTypeDictionaryKeyCallBacks, &kKRTypeDictionaryValueCallBacks));
    const void* tk[] = {KRSTR("QBTestKey")};
    const void* tv[] = {bucket.get()};
    return kr::adopt(KRDictionaryCreate(nullptr, tk, tv, 1, &kKRTypeDictionaryKeyCallBacks, &kKRTypeDictionaryValueCallBacks));
  };
  // The state is set before the store is made, so 10 is the state its first contents belong to and
  // the first check finds nothing to do.
  moveState(10);
  recorded_.tree = treeWith("before");
  auto store = make();
  EXPECT_EQ(recorded_.fetches, 1);
  EXPECT_FALSE(store->_needsUpdate()) << "made with the state of its contents";

  // Only the source changes here, not the state, which stands for a change the store has not been
  // told about.
  recorded_.tree = treeWith("after");
  EXPECT_EQ(text(get(*store, "QBTestKey", first_)), "before") << "no fetch while the state stands";
  moveState(11);
  // Asking has an effect: a true answer also records the state as seen. A caller that gets true
  // must go on to update, because the next question answers false whether or not the tree was
  // fetched.
  EXPECT_TRUE(store->_needsUpdate());
  EXPECT_FALSE(store->_needsUpdate()) << "the new state is taken once";
  store->_update();
  EXPECT_EQ(text(get(*store, "QBTestKey", first_)), "after");

  // A fetch that fails keeps the contents and says why.
  recorded_.tree = nullptr;
  Log::CaptureSink sink(Log::Level::Error);
  store->_update();
  EXPECT_EQ(text(get(*store, "QBTestKey", first_)), "after");
  ASSERT_FALSE(sink.texts().empty());
  // A search that may match only at position 0 tests the start of the line, so the error text that
  // follows the sentence is left open.
  EXPECT_EQ(sink.texts().front().rfind("Failed to read preferences from qbd. They will be unavailable. ", 0), 0u);

  // A client that sent a change reloads on its next look whatever the state.
  store->_setNeedsUpdate();
  // The state is still 11, which the store has already taken, so this true comes from the request
  // alone.
  EXPECT_TRUE(store->_needsUpdate());
}

// The owner's contents hold its own change, so the state it advances to
// fetches nothing; a change another process made before it still does.
TEST_F(PrefsStorageTest, TheOwnerReadsBackOnlyOtherProcessesChanges) {
  recorded_.tree = dictionary("{}");
  moveState(10);
  auto store = make();
  const Ref<KRNumberRef> one = Quaybell::settings::makeNumber(1), two = Quaybell::settings::makeNumber(2);
  // The state goes from 10 to 11 with this change. The store takes 11 as its own, which is why the
  // check below answers false and the fetch count stays at the one made on creation.
  ASSERT_TRUE(set(*store, "QBTestKey", first_, one.get()));
  EXPECT_EQ(state(), std::optional<uint64_t>(11));
  EXPECT_FALSE(store->_needsUpdate()) << "its own change";
  EXPECT_EQ(text(get(*store, "QBTestKey", first_)), "1");
  EXPECT_EQ(recorded_.fetches, 1);

  // The store last knew 11, so finding 20 when it makes its own change means someone else wrote in
  // between. It still advances the state to 21, but must not treat 21 as covered by its contents,
  // or the other process's change would never be fetched.
  moveState(20);
  ASSERT_TRUE(set(*store, "QBTestKey", second_, two.get()));
  EXPECT_EQ(state(), std::optional<uint64_t>(21));
  EXPECT_TRUE(store->_needsUpdate()) << "another process changed the tree first";
}

// While the file's saves are deferred (a seeding), a changed key's dictionary
// is handed to the file once, with every change made to it, not copied at
// every change; nothing kept back is lost when the deferral ends or the tree
// is fetched again.
TEST_F(PrefsStorageTest, WhileSavesAreDeferredEachChangedKeyIsStoredOnce) {
  recorded_.tree = dictionary("{}");
  bool deferred = true;
  auto store = make(false, &deferred);
  const Ref<KRNumberRef> one = Quaybell::settings::makeNumber(1), two = Quaybell::settings::makeNumber(2),
                         three = Quaybell::settings::makeNumber(3);
  ASSERT_TRUE(set(*store, "QBTestKey", first_, one.get()));
  ASSERT_TRUE(set(*store, "QBTestKey", other_, two.get()));
  ASSERT_TRUE(set(*store, "QBOtherKey", first_, three.get()));
  EXPECT_TRUE(recorded_.stored.empty()) << "nothing is copied while saves are deferred";
  EXPECT_EQ(text(get(*store, "QBTestKey", other_)), "2") << "the store itself answers at once";

  store->storeDeferredKeys();
  ASSERT_EQ(recorded_.stored.size(), 2u) << "each key once";
  EXPECT_EQ(recorded_.stored[0].rfind("QBTestKey: ", 0), 0u);
  EXPECT_NE(recorded_.stored[0].find("com.example.viewer"), std::string::npos);
  EXPECT_NE(recorded_.stored[0].find("com.example.other"), std::string::npos);
  EXPECT_EQ(recorded_.stored[1].rfind("QBOtherKey: ", 0), 0u);
  store->storeDeferredKeys();
  EXPECT_EQ(recorded_.stored.size(), 2u) << "nothing waits any more";

  // A key kept back goes with the first change after the deferral ended.
  ASSERT_TRUE(set(*store, "QBTestKey", second_, three.get()));
  deferred = false;
  ASSERT_TRUE(set(*store, "QBOtherKey", other_, one.get()));
  ASSERT_EQ(recorded_.stored.size(), 4u);
  EXPECT_EQ(recorded_.stored[2].rfind("QBTestKey: ", 0), 0u);
  EXPECT_EQ(recorded_.stored[3].rfind("QBOtherKey: ", 0), 0u);

  // A fetch of the tree (the file's cache, for the owner) stores first.
  deferred = true;
  ASSERT_TRUE(set(*store, "QBTestKey", first_, two.get()));
  const size_t before = recorded_.stored.size();
  store->_update();
  ASSERT_EQ(recorded_.stored.size(), before + 1);
  EXPECT_EQ(recorded_.stored.back().rfind("QBTestKey: ", 0), 0u);
}

// Outside a deferral, changes made to be written soon go by one scheduled
// store per burst, each key once, and until it runs a fetch of the tree
// stores first; a change made to be written now is stored before it
// returns, with whatever was kept back.
TEST_F(PrefsStorageTest, AScheduledStoreWritesABurstOfChangesOnce) {
  recorded_.tree = dictionary("{}");
  bool deferred = false;
  std::vector<std::function<void()>> scheduled;
  auto store = make(false, &deferred, &scheduled);
  const Ref<KRNumberRef> one = Quaybell::settings::makeNumber(1), two = Quaybell::settings::makeNumber(2);
  const auto soon = PrefsStorage::Write::soon;
  ASSERT_TRUE(set(*store, "QBTestKey", first_, one.get(), nullptr, soon));
  ASSERT_TRUE(set(*store, "QBTestKey", other_, two.get(), nullptr, soon));
  EXPECT_TRUE(recorded_.stored.empty());
  ASSERT_EQ(scheduled.size(), 1u) << "one store for the burst";
  scheduled[0]();
  ASSERT_EQ(recorded_.stored.size(), 1u);
  EXPECT_NE(recorded_.stored[0].find("com.example.other"), std::string::npos);

  // The next change schedules again; a fetch that comes first stores it and
  // leaves the scheduled store nothing to do.
  ASSERT_TRUE(set(*store, "QBTestKey", second_, one.get(), nullptr, soon));
  ASSERT_EQ(scheduled.size(), 2u);
  store->_update();
  EXPECT_EQ(recorded_.stored.size(), 2u);
  scheduled[1]();
  EXPECT_EQ(recorded_.stored.size(), 2u);

  ASSERT_TRUE(set(*store, "QBOtherKey", first_, two.get(), nullptr, soon));
  ASSERT_TRUE(set(*store, "QBTestKey", first_, two.get()));
  ASSERT_EQ(recorded_.stored.size(), 4u) << "the kept key, then the one written now";
  EXPECT_EQ(recorded_.stored[2].rfind("QBOtherKey: ", 0), 0u);
  EXPECT_EQ(recorded_.stored[3].rfind("QBTestKey: ", 0), 0u);
}

TEST_F(PrefsStorageTest, AClientSendsItsChangesAndReloadsAfterwards) {
  recorded_.tree = dictionary("{}");
  auto store = make(true);
  const Ref<KRNumberRef> one = Quaybell::settings::makeNumber(1);
  ASSERT_TRUE(set(*store, "QBTestKey", first_, one.get()));
  ASSERT_EQ(recorded_.sent.size(), 1u);
  // The first twelve characters are the key, the value and the space after each; the rest is the
  // application's path, which depends on the temporary folder.
  EXPECT_EQ(recorded_.sent[0].substr(0, 12), "QBTestKey 1 ");
  EXPECT_TRUE(recorded_.stored.empty()) << "a client keeps nothing itself";
  // A read does not update the store by itself. It answers from the old contents until somebody
  // asks whether an update is needed and then performs it.
  EXPECT_FALSE(get(*store, "QBTestKey", first_)) << "nothing changed locally";
  EXPECT_TRUE(store->_needsUpdate()) << "the next look fetches the daemon's tree";

  recorded_.sendSucceeds = false;
  Ref<const RZError> error;
  EXPECT_FALSE(set(*store, "QBTestKey", first_, one.get(), &error));
  EXPECT_EQ(statusOf(error), -54);
  // The check after the successful change already used up the reload it had asked for, so a true
  // answer here could come only from the refused one.
  EXPECT_FALSE(store->_needsUpdate()) << "a refused change forces no reload";
}

}  // namespace
