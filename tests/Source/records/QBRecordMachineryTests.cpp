// The record base's machinery over a fixture store: the getter of every
// value type, resolvers and their crash annotation, guarded operations,
// the three forms of detaching, discardable content, reused units, the
// table-to-class map, and archives read here and in another process.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "Dispatch/Semaphore.h"
#include "Kelvane/KRArray.h"
#include "Kelvane/KRRunLoop.h"
#include "Log/CrashReport.h"
#include "Ostrabase/RZKeyedArchiver.h"
#include "Ostrabase/RZKeyedUnarchiver.h"
#include "Ostrabase/RZPredicate.h"
#include "Quaybell/base/QBDefaults.h"
#include "Quaybell/database/QBContext.h"
#include "Quaybell/records/QBApplicationExtensionRecord.h"
#include "Quaybell/records/QBApplicationRecord.h"
#include "Quaybell/records/QBBundleRecord.h"
#include "Quaybell/records/QBLocalizedStringRecord.h"
#include "Quaybell/records/QBClaimRecord.h"
#include "Quaybell/records/QBExtensionPointRecord.h"
#include "Quaybell/records/QBRecord.h"
#include "Quaybell/records/QBServiceRecord.h"
#include "Quaybell/tables/QBBundleData.h"
#include "Quaybell/tables/QBPluginData.h"
#include "Source/tables/ScopedHooks.h"
#include "Support/RunSelf.h"
#include "Source/tables/ScratchDatabase.h"
#include "UnitNodeFixture.h"
#include "tables/QBRecordServices.h"
#include "tables/QBVisualizerServices.h"
#include "Support/ScratchFolder.h"

namespace {

// How often each reader ran, and the crash annotation a reader saw.
std::atomic<int> gReads{0};
// Written by the identifier reader during a read, so it keeps the last message that reader saw.
// The test that checks it clears it first, because fixture setup resets gReads but not this
// string.
std::string gAnnotationSeen;

// Defines a function such as clas8Getter() whose selector carries the property's spelled name,
// "clas8". The function-local static is built on first use and lives until exit, so the returned
// reference may be kept, as the Form table in the first test does.
#define SELECTOR(name)                                            \
  const RZSelector& name##Getter() {                              \
    static const RZSelector getter = RZSelector::named(#name);    \
    return getter;                                                \
  }
SELECTOR(clas8)
SELECTOR(clas32)
SELECTOR(sequenceLong)
SELECTOR(sequenceLongLong)
SELECTOR(half)
SELECTOR(version)
SELECTOR(baseFlags)
SELECTOR(moreFlags)
SELECTOR(identifier)
#undef SELECTOR

const QBBundleData* bundle(const void* bytes) { return static_cast<const QBBundleData*>(bytes); }

// A record of a bundle unit with one property of each value type the getter
// serves; readers answer the empty value for null bytes.
class TypedRecord : public QBRecord {
  RZ_DECLARE_CLASS(TypedRecord);

  // The context must already have its database set, because the bundle table's number is read from
  // that database's schema.
  static kr::Ref<TypedRecord> make(QBContext* context, VXStoreUnitID unit) {
    return kr::Ref<TypedRecord>::adopt(new TypedRecord(context, context->db->schema()->bundleTable, unit));
  }
  // The Invalid tag makes a record that stands for no unit. Its getters answer empty values
  // without running their readers.
  static kr::Ref<TypedRecord> invalid() { return kr::Ref<TypedRecord>::adopt(new TypedRecord(Invalid{})); }
  // The Decoded tag gives an empty record for decodeRecordBase to fill. When that fails the null
  // result makes the unarchiver report an error instead of handing out a half-filled record.
  static kr::Ref<const TypedRecord> initWithCoder(RZCoder& coder) {
    kr::Ref<TypedRecord> record = kr::Ref<TypedRecord>::adopt(new TypedRecord(Decoded{}));
    return decodeRecordBase(coder, *record) ? kr::Ref<const TypedRecord>(record.get()) : nullptr;
  }

  // clas8 and clas32 read the same field at two widths, so the 8-bit and 32-bit paths of
  // cachedProperty can be compared on one known value.
  uint8_t clas8() const {
    // The readers capture nothing and get the unit's bytes as an argument. The bytes are null when
    // the unit no longer belongs to this record, so they must be tested before any field is
    // touched. For invalid or detached records the reader does not run at all, which the gReads
    // checks below rely on.
    return cachedProperty<uint8_t>(clas8Getter(), [](QBContext*, VXStoreTableID, VXStoreUnitID, const void* b) {
      ++gReads;
      return b ? uint8_t(bundle(b)->_clas) : uint8_t(0);
    });
  }
  uint32_t clas32() const {
    return cachedProperty<uint32_t>(clas32Getter(), [](QBContext*, VXStoreTableID, VXStoreUnitID, const void* b) {
      ++gReads;
      return b ? uint32_t(bundle(b)->_clas) : 0u;
    });
  }
  // unsigned long and unsigned long long are distinct types even where they have the same width,
  // so each needs a getter of its own to exercise its form of cachedProperty.
  unsigned long sequenceLong() const {
    return cachedProperty<unsigned long>(sequenceLongGetter(),
                                         [](QBContext*, VXStoreTableID, VXStoreUnitID, const void* b) {
                                           ++gReads;
                                           return b ? (unsigned long)bundle(b)->sequenceNumber : 0ul;
                                         });
  }
  unsigned long long sequenceLongLong() const {
    return cachedProperty<unsigned long long>(sequenceLongLongGetter(),
                                              [](QBContext*, VXStoreTableID, VXStoreUnitID, const void* b) {
                                                ++gReads;
                                                return b ? (unsigned long long)bundle(b)->sequenceNumber : 0ull;
                                              });
  }
  // Dividing by 2 after the conversion to double keeps the fraction: 4886718345 gives
  // 2443359172.5, which %g prints as 2.44336e+09.
  double half() const {
    return cachedProperty<double>(halfGetter(), [](QBContext*, VXStoreTableID, VXStoreUnitID, const void* b) {
      ++gReads;
      return b ? double(bundle(b)->sequenceNumber) / 2 : 0.0;
    });
  }
  // A struct has no number form, so the cache holds its bytes as data: 32 of them, as the first
  // test checks.
  QBVersionNumber version() const {
    return cachedProperty<QBVersionNumber>(versionGetter(),
                                           [](QBContext*, VXStoreTableID, VXStoreUnitID, const void* b) {
                                             ++gReads;
                                             return b ? bundle(b)->base.version : QBVersionNumber{};
                                           });
  }
  QBBundleBaseFlags baseFlags() const {
    // The flag words are integers and would otherwise be open to caching as numbers.
    // CachedAs::Bytes asks for data of their bytes instead, one byte here and two for moreFlags.
    return cachedProperty<QBBundleBaseFlags, CachedAs::Bytes>(
        baseFlagsGetter(), [](QBContext*, VXStoreTableID, VXStoreUnitID, const void* b) {
          ++gReads;
          return b ? bundle(b)->base.flags : QBBundleBaseFlags(0);
        });
  }
  QBBundleMoreFlags moreFlags() const {
    return cachedProperty<QBBundleMoreFlags, CachedAs::Bytes>(
        moreFlagsGetter(), [](QBContext*, VXStoreTableID, VXStoreUnitID, const void* b) {
          ++gReads;
          return b ? bundle(b)->moreFlags : QBBundleMoreFlags(0);
        });
  }
  kr::Ref<const kr::Object> identifier() const {
    return cachedProperty<kr::Ref<const kr::Object>>(
        identifierGetter(), [](QBContext* context, VXStoreTableID, VXStoreUnitID, const void* b) {
          ++gReads;
          // Taken before the null check, so the annotation is recorded even for a unit that has no
          // identifier.
          if (const char* message = Log::crashReportMessage()) gAnnotationSeen = message;
          // A string id of zero means the bundle has no identifier. The null returned here is a
          // result like any other and is cached, so the reader does not run again for it.
          if (!b || !bundle(b)->identifier) return kr::Ref<const kr::Object>();
          kr::Ref<KRStringRef> text = kr::adopt(_VXStringCopyKRString(context->db->store(), bundle(b)->identifier));
          // The adopted text gives up its reference when the lambda ends; the Ref built here takes
          // one of its own, which keeps the string alive for the cache.
          return kr::Ref<const kr::Object>(rz::object(text.get()));
        });
  }

  // Every property through its getter, as text.
  std::string all() const {
    // Calls all nine getters, so on an attached record that has read nothing it adds 9 to gReads.
    // The layout must match kAllValues and kEmptyValues, and the identifier must stay last because
    // one test cuts it off at the last space.
    const QBVersionNumber v = version();
    kr::Ref<const kr::Object> id = identifier();
    char text[256];
    // The two flag words are printed in hexadecimal, the other integers in decimal. The temporary
    // std::string behind c_str() lives until the end of this statement, which is long enough for
    // snprintf to copy from it.
    std::snprintf(text, sizeof text, "%u %u %lu %llu %g %llu.%llu.%llu %x %x %s", clas8(), clas32(), sequenceLong(),
                  sequenceLongLong(), half(), (unsigned long long)v.major, (unsigned long long)v.minor,
                  (unsigned long long)v.bugFix, baseFlags(), moreFlags(),
                  id ? std::string(kr::utf8(rz::handle<KRStringRef>(id.get()))).c_str() : "<nil>");
    return text;
  }

 protected:
  // Resolving a whole record walks this table, and every entry calls a getter for its side effect
  // of filling the cache. A property left out would stay unread and answer its empty value after
  // detaching. Adding one therefore means a selector, a getter, an entry here, a field in all()
  // and new totals where the tests count 9 reads.
  const RZPropertyTable& _resolvingMethods() const override {
    // The first argument links to the base class's table, so inherited properties such as
    // persistentIdentifier are resolved together with the ones listed here.
    static const RZPropertyTable table(
        &QBRecord::_resolvingMethods(),
        {{clas8Getter(), [](const RZObject& o) { (void)static_cast<const TypedRecord&>(o).clas8(); }},
         {clas32Getter(), [](const RZObject& o) { (void)static_cast<const TypedRecord&>(o).clas32(); }},
         {sequenceLongGetter(), [](const RZObject& o) { (void)static_cast<const TypedRecord&>(o).sequenceLong(); }},
         {sequenceLongLongGetter(),
          [](const RZObject& o) { (void)static_cast<const TypedRecord&>(o).sequenceLongLong(); }},
         {halfGetter(), [](const RZObject& o) { (void)static_cast<const TypedRecord&>(o).half(); }},
         {versionGetter(), [](const RZObject& o) { (void)static_cast<const TypedRecord&>(o).version(); }},
         {baseFlagsGetter(), [](const RZObject& o) { (void)static_cast<const TypedRecord&>(o).baseFlags(); }},
         {moreFlagsGetter(), [](const RZObject& o) { (void)static_cast<const TypedRecord&>(o).moreFlags(); }},
         {identifierGetter(), [](const RZObject& o) { (void)static_cast<const TypedRecord&>(o).identifier(); }}});
    return table;
  }
  // The copy is made for the same table and unit as its source. What happens when that unit has
  // changed hands in between is checked in CopiesKeepTheirState.
  kr::Ref<QBRecord> makeCopy(QBContext* context) const override {
    return kr::Ref<QBRecord>::adopt(new TypedRecord(context, tableID(), unitID()));
  }
  kr::Ref<const kr::Object> _compatibilityObjectWithContext(QBContext*, VXStoreTableID, VXStoreUnitID,
                                                            const void*) const override {
    // A mutable string is a new object on every call, which lets the guarded-operations test tell
    // two proxies apart by address.
    return kr::Ref<const kr::Object>::adopt(rz::object(KRStringCreateMutable(nullptr, 0)));
  }

 private:
  using QBRecord::QBRecord;
};

}  // namespace

RZ_REGISTER_CLASS(TypedRecord, QBRecord);

namespace {

// Wider than 32 bits on purpose: 0x123456789 is 4886718345, while its low 32 bits alone are
// 591751049. A getter that narrowed the value would show up in the printed text.
constexpr uint64_t kSequence = 0x123456789ull;
// What all() prints for a unit from addBundle("com.example.typed"). The two leading 2s are the
// application class read at both widths, and 21 and 102 are the flag words 0x21 and 0x102 in
// hexadecimal.
constexpr const char* kAllValues = "2 2 4886718345 4886718345 2.44336e+09 1.2.3 21 102 com.example.typed";
constexpr const char* kEmptyValues = "0 0 0 0 0 0.0.0 0 0 <nil>";

// The context keeps its own reference to the scratch database. Members are destroyed in reverse
// order, so context_ lets go of it before db_ is torn down.
class RecordMachineryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The counter is global and would otherwise carry reads over from an earlier test in the same
    // process.
    gReads = 0;
    context_.db = kr::Ref<_QBDatabase>(db_.get());
  }
  // Adds a new unit on every call, even for the same identifier and sequence number, so records
  // made from separate calls do not share a unit. A null identifier leaves the string id at zero.
  VXStoreUnitID addBundle(const char* identifier, uint64_t sequence = kSequence) {
    QBBundleData data{};
    data._clas = kQBBundleClassApplication;
    data.sequenceNumber = sequence;
    data.base.version = QBVersionNumber{1, 2, 3, 0};
    data.base.flags = 0x21;
    // Needs more than one byte, so a cached form that kept just the low byte would print 2 instead
    // of 102.
    data.moreFlags = 0x102;
    if (identifier) data.identifier = db_.string(identifier);
    return db_.addUnit(db_.schema().bundleTable, data);
  }
  kr::Ref<TypedRecord> record(VXStoreUnitID unit) { return TypedRecord::make(&context_, unit); }

  tablestest::ScratchDatabase db_;
  QBContext context_;
};

TEST_F(RecordMachineryTest, EveryValueTypeIsReadOnceAndCachedInItsForm) {
  const VXStoreUnitID unit = addBundle("com.example.typed");
  kr::Ref<TypedRecord> r = record(unit);
  EXPECT_EQ(r->all(), kAllValues);
  EXPECT_EQ(r->all(), kAllValues);
  // Nine properties read once each: the second all() was answered from the cache, or the count
  // would be 18.
  EXPECT_EQ(gReads, 9);

  // Numbers for the integers and the double; data of their bytes for the
  // version and the two flag words; the object itself for references.
  struct Form {
    const RZSelector& getter;
    KRTypeID type;
    KRIndex dataLength;  // for data
  };
  const Form forms[] = {
      {clas8Getter(), KRNumberGetTypeID(), 0},         {clas32Getter(), KRNumberGetTypeID(), 0},
      {sequenceLongGetter(), KRNumberGetTypeID(), 0},  {sequenceLongLongGetter(), KRNumberGetTypeID(), 0},
      {halfGetter(), KRNumberGetTypeID(), 0},          {versionGetter(), KRDataGetTypeID(), 32},
      {baseFlagsGetter(), KRDataGetTypeID(), 1},       {moreFlagsGetter(), KRDataGetTypeID(), 2},
      {identifierGetter(), KRStringGetTypeID(), 0},
  };
  for (const Form& form : forms) {
    SCOPED_TRACE(form.getter.name());
    // Looks in the cache without running a reader, so this shows the form in which the getters
    // above stored their values.
    kr::Ref<const kr::Object> cached = r->_resolvedPropertyValueForGetter(form.getter);
    ASSERT_TRUE(cached);
    EXPECT_EQ(cached->typeID(), form.type);
    if (form.dataLength) {
      EXPECT_EQ(KRDataGetLength(static_cast<KRDataRef>(static_cast<const void*>(cached.get()))), form.dataLength);
    }
  }
}

TEST_F(RecordMachineryTest, EmptyValuesAreCachedAndStoredValuesKeepTheFirst) {
  // A unit without identifier: the null is cached, and answers the given
  // placeholder while an unread property answers null.
  kr::Ref<TypedRecord> r = record(addBundle(nullptr));
  // With the placeholder three states can be told apart: not read yet gives null, a cached null
  // gives the placeholder, and a cached value gives the value itself.
  const kr::Object* placeholder = Quaybell::Record::getNullPlaceholder();
  EXPECT_FALSE(r->_resolvedPropertyValueForGetter(identifierGetter(), placeholder));
  EXPECT_FALSE(r->identifier());
  EXPECT_FALSE(r->identifier());
  // Two calls and one read: a null result counts as cached, so a bundle without identifier is not
  // looked up again on each call.
  EXPECT_EQ(gReads, 1);
  EXPECT_EQ(r->_resolvedPropertyValueForGetter(identifierGetter(), placeholder).get(), placeholder);
  EXPECT_FALSE(r->_resolvedPropertyValueForGetter(identifierGetter()));

  // Insert-if-absent: a stored value does not replace a cached one, and is
  // what a getter answers when it came first, in any form.
  r->_setResolvedPropertyValue(rz::object(KRSTR("later")), identifierGetter());
  // The null cached by the earlier read holds its place, and "later" is dropped.
  EXPECT_FALSE(r->identifier());
  const uint32_t seven = 7;
  // A signed 32-bit number, though clas32 is unsigned: the getter takes the value out of whatever
  // number it finds in the cache.
  kr::Ref<KRNumberRef> number = kr::adopt(KRNumberCreate(nullptr, kKRNumberSInt32Type, &seven));
  r->_setResolvedPropertyValue(rz::object(number.get()), clas32Getter());
  r->_setResolvedPropertyValue(rz::object(KRSTR("not a number")), clas8Getter());
  EXPECT_EQ(r->clas32(), 7u);
  EXPECT_EQ(r->clas8(), 0u);  // a value of another kind reads as empty
  // Still the one read of identifier. clas32 and clas8 found values in the cache, and even the
  // string of the wrong kind did not make the reader run.
  EXPECT_EQ(gReads, 1);
}

TEST_F(RecordMachineryTest, InvalidDetachedAndGoneRecordsAnswerEmptyValues) {
  // Intentionally invalid: empty values, cached, no database touched.
  kr::Ref<TypedRecord> invalid = TypedRecord::invalid();
  EXPECT_EQ(invalid->all(), kEmptyValues);
  EXPECT_EQ(gReads, 0);
  // An invalid record caches its empty values. The detached record below does not, so its archive
  // can still show which properties were never read.
  EXPECT_TRUE(invalid->_hasResolvedPropertyValueForGetter(versionGetter()));

  // Detached before reading: the caller's error, empty values, nothing cached.
  kr::Ref<TypedRecord> detached = record(addBundle("com.example.typed"));
  detached->detach();
  EXPECT_EQ(detached->all(), kEmptyValues);
  EXPECT_EQ(gReads, 0);
  EXPECT_FALSE(detached->_hasResolvedPropertyValueForGetter(versionGetter()));
  // The persistent identifier stays available after detaching, even though no property was read
  // before.
  EXPECT_TRUE(detached->persistentIdentifier());

  // The unit removed, or taken over by another bundle (its sequence number
  // differs): readers get null bytes.
  const VXStoreUnitID unit = addBundle("com.example.typed");
  // Must be made before the unit is overwritten, since the record is tied to the sequence number
  // the unit had at this point.
  kr::Ref<TypedRecord> reused = record(unit);
  QBBundleData other{};
  other._clas = kQBBundleClassFramework;
  other.sequenceNumber = kSequence + 1;
  // Rewrites the whole unit in place, so table and unit number stay the same and the sequence
  // number is what gives the new bundle away: 0x12345678A where the record expects 0x123456789.
  ASSERT_EQ(_VXStoreWriteToUnit(db_.store(), db_.schema().bundleTable, unit, 0, sizeof other, &other), 0);
  EXPECT_EQ(reused->all(), kEmptyValues);
  // A record made for the new unit reads it.
  EXPECT_EQ(record(unit)->clas32(), uint32_t(kQBBundleClassFramework));
}

TEST_F(RecordMachineryTest, APluginUnitOfAnotherUUIDReadsAsGone) {
  QBPluginData plugin{};
  plugin.uuid = db_.string("6F1A0000-0000-4000-8000-000000000001");
  recordstest::giveNode(db_, plugin.base);
  const VXStoreUnitID unit = db_.addUnit(db_.schema().pluginTable, plugin);
  // Used twice on the same unit, before and after its UUID changes, so the old and the new record
  // differ just in when they were made.
  auto make = [&] { return QBApplicationExtensionRecord::_initWithContext(&context_, unit, nullptr, nullptr); };
  kr::Ref<QBApplicationExtensionRecord> r = make();
  ASSERT_TRUE(r);
  auto seesBytes = [&](const QBRecord& record) {
    bool seen = false;
    // The pointer converts to bool: seen becomes true when the block gets bytes. It would also
    // stay false if the block did not run.
    record._performBlockWithContext([&](QBContext*, VXStoreTableID, VXStoreUnitID, const void* b) { seen = b; });
    return seen;
  };
  EXPECT_TRUE(seesBytes(*r));
  // Everything else in plugin is written back unchanged, so the UUID alone decides that the first
  // record's unit is gone.
  plugin.uuid = db_.string("6F1A0000-0000-4000-8000-000000000002");
  ASSERT_EQ(_VXStoreWriteToUnit(db_.store(), db_.schema().pluginTable, unit, 0, sizeof plugin, &plugin), 0);
  EXPECT_FALSE(seesBytes(*r));
  EXPECT_TRUE(seesBytes(*make()));
}

TEST_F(RecordMachineryTest, ResolvingReadsEverythingUnderItsAnnotation) {
  kr::Ref<TypedRecord> r = record(addBundle("com.example.typed"));
  gAnnotationSeen.clear();
  r->_resolveAllProperties();
  EXPECT_EQ(gReads, 9);
  // The annotation names the property being resolved, so a crash inside a reader can be traced to
  // it. The reader saw this text while it ran, and the next check finds it removed again.
  EXPECT_EQ(gAnnotationSeen, "QBRecord: resolving identifier");
  EXPECT_EQ(Log::crashReportMessage(), nullptr);
  // This property is not in TypedRecord's own table; finding it cached shows that resolving
  // followed the link to the base class.
  EXPECT_TRUE(r->_hasResolvedPropertyValueForGetter(RZSelector::named("persistentIdentifier")));
  r->detach();
  EXPECT_EQ(r->all(), kAllValues);
  // All values came from the cache after detaching: the count stays at the 9 reads made by
  // resolving.
  EXPECT_EQ(gReads, 9);
}

TEST_F(RecordMachineryTest, GuardedOperations) {
  kr::Ref<TypedRecord> attached = record(addBundle("com.example.typed"));
  kr::Ref<TypedRecord> detached = record(addBundle("com.example.typed"));
  detached->detach();
  kr::Ref<TypedRecord> invalid = TypedRecord::invalid();
  struct Case {
    const char* what;
    const TypedRecord* record;
    bool runs;
  };
  const Case cases[] = {{"attached", attached.get(), true},
                        {"detached", detached.get(), false},
                        {"invalid", invalid.get(), false}};
  // Has to run before the fake visualiser is installed below, because it expects every
  // visualizerURL() to be null.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    bool ran = false;
    c.record->_performBlockWithContext([&](QBContext*, VXStoreTableID, VXStoreUnitID, const void*) { ran = true; });
    EXPECT_EQ(ran, c.runs);
    // A new legacy proxy on every call, only when attached.
    kr::Ref<const kr::Object> a = c.record->compatibilityObject();
    kr::Ref<const kr::Object> b = c.record->compatibilityObject();
    EXPECT_EQ(bool(a), c.runs);
    if (a) {
      EXPECT_NE(a.get(), b.get());
    }
    // The store library has no viewer; the description is the database
    // visualiser's, of an attached record only.
    EXPECT_FALSE(c.record->visualizerURL());
    EXPECT_EQ(bool(c.record->_attributedDescription()), c.runs);
  }

  // The visualiser's answers, once it is installed.
  Quaybell::VisualizerServices fakes;
  // Puts the unit number into the URL in hexadecimal. The string is released when the lambda
  // returns, and the adopted URL passes to the caller.
  fakes.urlForUnit = [](VXStoreTableID, VXStoreUnitID unit) -> kr::Ref<KRURLRef> {
    char text[64];
    std::snprintf(text, sizeof text, "vxview://unit/%x", unit);
    kr::Ref<KRStringRef> s = kr::adopt(KRStringCreateWithCString(nullptr, text, kKRStringEncodingUTF8));
    return kr::adopt(KRURLCreateWithString(nullptr, s.get(), nullptr));
  };
  qbtest::ScopedHooks<Quaybell::VisualizerServices> installed(fakes);
  EXPECT_TRUE(attached->visualizerURL());
  EXPECT_FALSE(detached->visualizerURL());
}

TEST_F(RecordMachineryTest, TheTablesReachTheRecordBaseThroughTheirContract) {
  const VXStoreUnitID unit = addBundle("com.example.typed");
  kr::Ref<TypedRecord> r = record(unit);
  const Quaybell::RecordServices& services = Quaybell::recordServices();
  // The service hands back a reference the caller owns, hence the adopt.
  kr::Ref<KRDataRef> identifier = kr::adopt(services.QBRecord_persistentIdentifier(r.get()));
  EXPECT_TRUE(KREqual(identifier.get(), r->persistentIdentifier().get()));
  // A predicate is an object but not a record, and the service answers null for it instead of
  // treating it as one.
  EXPECT_FALSE(services.QBRecord_persistentIdentifier(RZPredicate::predicateWithValue(true)));
  VXStoreUnitID seen = 0;
  services.QBRecord_performBlockWithContext(r.get(), [&](QBContext* context, VXStoreUnitID u, const void* bytes) {
    EXPECT_EQ(context->db.get(), db_.get());
    EXPECT_TRUE(bytes);
    // Copied out so that the check after the call also proves the block ran: seen would still be 0
    // otherwise.
    seen = u;
  });
  EXPECT_EQ(seen, unit);
}

TEST_F(RecordMachineryTest, DetachingOneRecord) {
  kr::Ref<TypedRecord> r = record(addBundle("com.example.typed"));
  EXPECT_EQ(r->clas32(), uint32_t(kQBBundleClassApplication));
  r->detach();
  r->detach();  // already detached: nothing
  EXPECT_FALSE(r->isAttached());
  EXPECT_EQ(r->clas32(), uint32_t(kQBBundleClassApplication));
  // detach() does not resolve anything first. clas32 was read beforehand and keeps its value,
  // while version was not and answers 0 instead of 1.
  EXPECT_EQ(r->version().major, 0u);  // not read before

  kr::Ref<TypedRecord> shared = record(addBundle("com.example.typed"));
  // A shared record may have other users, so detach() leaves it attached.
  shared->_setShared(true);
  shared->detach();
  const QBRecord* one = shared.get();
  QBRecord::resolveAllPropertiesOfRecords(&one, 1, nullptr);
  EXPECT_TRUE(shared->isAttached());
}

// Runs the main run loop until done() or 10 seconds.
template <class Done>
void runMainLoopUntil(Done done) {
  // Blocks on the main queue run while the run loop turns, so waiting by sleeping would never let
  // them start. Each turn lasts 0.02 seconds, then done() is asked again. Running out of time is
  // not reported here, so callers check the outcome themselves.
  const auto start = std::chrono::steady_clock::now();
  while (!done() && std::chrono::steady_clock::now() - start < std::chrono::seconds(10))
    KRRunLoopRunInMode(kKRRunLoopDefaultMode, 0.02, FALSE);
}

TEST_F(RecordMachineryTest, DetachingOnTheMainThreadIsPooledIntoOneBlock) {
  // On Linux the thread id equals the process id on the main thread alone. Requests without a
  // queue are pooled there, whereas another thread would detach at once.
  ASSERT_EQ(gettid(), getpid());
  std::vector<kr::Ref<TypedRecord>> first, second;
  for (int i = 0; i < 3; ++i) first.push_back(record(addBundle("com.example.typed")));
  for (int i = 0; i < 2; ++i) second.push_back(record(addBundle("com.example.typed")));
  // These arrays borrow the records; the vectors hold the references and decide how long the
  // records live.
  const QBRecord* a[] = {first[0].get(), first[1].get(), first[2].get()};
  const QBRecord* b[] = {second[0].get(), second[1].get()};
  QBRecord::resolveAllPropertiesOfRecords(nullptr, 0, nullptr);  // nothing
  QBRecord::resolveAllPropertiesOfRecords(a, 3, nullptr);
  // A block queued between the two requests runs after the pooled block:
  // the second request joined the first's block instead of queueing its own.
  std::vector<bool> secondDetachedAtMarker;
  // The main queue runs its blocks in order, so this marker sees what was done by blocks queued
  // before it. Had the second request queued its own block, that would come after the marker and
  // both entries would be false. The captured locals stay valid because the test waits for the
  // marker below.
  dispatch::mainQueue().async([&] {
    for (const auto& r : second) secondDetachedAtMarker.push_back(!r->isAttached());
  });
  // A record released before the block runs is skipped.
  first.erase(first.begin() + 1);
  QBRecord::resolveAllPropertiesOfRecords(b, 2, nullptr);
  for (const auto& r : first) EXPECT_TRUE(r->isAttached());
  // Nothing has been read or detached yet, since the block waits for the run loop to turn.
  EXPECT_EQ(gReads, 0);

  runMainLoopUntil([&] { return secondDetachedAtMarker.size() == 2; });
  EXPECT_EQ(secondDetachedAtMarker, (std::vector<bool>{true, true}));
  for (const auto& r : first) EXPECT_FALSE(r->isAttached());
  // Four records were resolved: two left of the first three, plus the second two, giving 36 reads.
  // The released one would have made it 45.
  EXPECT_EQ(gReads, 9 * 4);
  for (const auto& r : second) EXPECT_EQ(r->all(), kAllValues);
  EXPECT_EQ(gReads, 9 * 4);

  // The pool starts over afterwards.
  kr::Ref<TypedRecord> later = record(addBundle("com.example.typed"));
  const QBRecord* c[] = {later.get()};
  QBRecord::resolveAllPropertiesOfRecords(c, 1, nullptr);
  // The earlier block has already run, so this request must queue a new one; a pool that still
  // believed a block was pending would leave the record attached.
  runMainLoopUntil([&] { return !later->isAttached(); });
  EXPECT_FALSE(later->isAttached());
}

TEST_F(RecordMachineryTest, DetachingOnAQueueOrAnotherThread) {
  kr::Ref<TypedRecord> kept = record(addBundle("com.example.typed"));
  kr::Ref<TypedRecord> dropped = record(addBundle("com.example.typed"));
  // The array retains its records, so dropping the local Ref is not enough to release one: the
  // array has to go as well.
  kr::Ref<KRMutableArrayRef> records = kr::adopt(KRArrayCreateMutable(nullptr, 0, &kKRTypeArrayCallBacks));
  KRArrayAppendValue(records.get(), kept.get());
  KRArrayAppendValue(records.get(), dropped.get());

  // On a queue: the block holds the records weakly.
  dispatch::Queue queue = dispatch::Queue::serial("records.test.detach");
  dispatch::Semaphore hold = dispatch::Semaphore::create(0), done = dispatch::Semaphore::create(0);
  // Blocks the serial queue until hold is signalled. Without it the detaching block could run
  // before the references below are dropped, and the dropped record might still be resolved.
  queue.async([&] { hold.wait(); });
  QBRecord::resolveAllPropertiesOfRecords(records.get(), &queue);
  records = nullptr;
  dropped = nullptr;
  hold.signal();
  // Queued after the detaching block on a serial queue, so by the time done is signalled that
  // block has finished and its results can be checked.
  queue.async([&] { done.signal(); });
  done.wait();
  EXPECT_FALSE(kept->isAttached());
  // One record's worth of reads: the dropped one was gone when the block ran.
  EXPECT_EQ(gReads, 9);

  // Another thread: at once.
  kr::Ref<TypedRecord> other = record(addBundle("com.example.typed"));
  // With no queue and off the main thread, resolving and detaching happen inside the call, so the
  // result can be checked right after the join without running the main loop.
  std::thread([&] { other->resolveAllPropertiesAndDetachOnQueue(nullptr); }).join();
  EXPECT_FALSE(other->isAttached());
  EXPECT_EQ(other->all(), kAllValues);
}

TEST_F(RecordMachineryTest, DiscardableContent) {
  kr::Ref<TypedRecord> attached = record(addBundle("com.example.typed"));
  // A record that has cached nothing yet reports its content as discarded.
  EXPECT_TRUE(attached->isContentDiscarded());
  (void)attached->clas32();
  EXPECT_FALSE(attached->isContentDiscarded());
  // The access count starts at 1 for a new record, so this begin brings it to 2 and it takes two
  // ends to reach 0.
  EXPECT_TRUE(attached->beginContentAccess());  // 2
  attached->endContentAccess();                 // 1: kept
  EXPECT_FALSE(attached->isContentDiscarded());
  attached->endContentAccess();  // 0: dropped, read again on demand
  EXPECT_TRUE(attached->isContentDiscarded());
  EXPECT_EQ(attached->clas32(), uint32_t(kQBBundleClassApplication));
  // One read before the cache was dropped and one after it.
  EXPECT_EQ(gReads, 2);

  // A detached record never drops its cache.
  kr::Ref<TypedRecord> detached = record(addBundle("com.example.typed"));
  (void)detached->clas32();
  detached->detach();
  // Brings the count from 1 to 0, which would empty the cache of an attached record. A detached
  // one could not read its values again, so it keeps them.
  detached->endContentAccess();
  EXPECT_FALSE(detached->isContentDiscarded());
  EXPECT_EQ(detached->clas32(), uint32_t(kQBBundleClassApplication));
}

TEST_F(RecordMachineryTest, DiscardableContentCountsAreBounded) {
  // This style starts the test program afresh for each death check instead of just forking, which
  // matters when other threads may be running.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // From a starting count of 1 the first end reaches 0, and the second would go below it and ends
  // the process instead.
  EXPECT_DEATH(
      {
        kr::Ref<TypedRecord> r = TypedRecord::invalid();
        r->endContentAccess();
        r->endContentAccess();
      },
      "endContentAccess\\] counter saturated");
  // The upper bound is met somewhere within these 16384 calls on top of the initial count of 1;
  // the exact call is left open.
  EXPECT_DEATH(
      {
        kr::Ref<TypedRecord> r = TypedRecord::invalid();
        for (int i = 0; i < 0x4000; ++i) (void)r->beginContentAccess();
      },
      "beginContentAccess\\] counter saturated");
}

TEST_F(RecordMachineryTest, TablesNameTheirClasses) {
  // The table numbers come from the database's own schema, so each database must be asked for
  // them. A table without a record class, such as the header table, and a number that names no
  // table both answer null.
  const QBSchema& schema = db_.schema();
  struct Case {
    VXStoreTableID table;
    const RZClass* cls;
  };
  const Case cases[] = {
      {schema.bundleTable, QBBundleRecord::staticClass()},
      {schema.localizedStringTable, _QBLocalizedStringRecord::staticClass()},
      {schema.pluginTable, QBApplicationExtensionRecord::staticClass()},
      {schema.claimTable, QBClaimRecord::staticClass()},
      {schema.extensionPointTable, QBExtensionPointRecord::staticClass()},
      {schema.serviceTable, QBServiceRecord::staticClass()},
      {schema.headerTable, nullptr},
      {0xFFFF, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.table);
    EXPECT_EQ(Quaybell::Record::findSubclassForTable(&context_, c.table), c.cls);
  }
  // Even a table number that is known cannot be resolved without a context.
  EXPECT_EQ(Quaybell::Record::findSubclassForTable(nullptr, schema.claimTable), nullptr);
}

// ---- Archives --------------------------------------------------------------------------

kr::Ref<KRDataRef> archive(const QBRecord& record) {
  // A failure is reported through EXPECT, which does not stop the test, so the result may be null.
  // The error is described just when the check fails, because the streamed text is not evaluated
  // otherwise.
  kr::Ref<const RZError> error;
  kr::Ref<KRDataRef> data = RZKeyedArchiver::archivedDataWithRootObject(&record, true, &error);
  EXPECT_TRUE(data) << kr::utf8(rz::description(error.get()).get());
  return data;
}

kr::Ref<const TypedRecord> unarchive(KRDataRef data, kr::Ref<const RZError>* error) {
  // A failed decode gives a null object, which stays null through the cast, so callers test the
  // returned Ref and then look at the error.
  kr::Ref<const kr::Object> object = RZKeyedUnarchiver::unarchivedObjectOfClass(TypedRecord::staticClass(), data, error);
  return kr::Ref<const TypedRecord>(static_cast<const TypedRecord*>(object.get()));
}

// A record whose archive lacks the cached values, as no record writes now.
class LegacyArchiveRecord : public TypedRecord {
  RZ_DECLARE_CLASS(LegacyArchiveRecord);
  static kr::Ref<LegacyArchiveRecord> make() {
    return kr::Ref<LegacyArchiveRecord>::adopt(new LegacyArchiveRecord(Invalid{}));
  }
  // Writes the table and unit but not the dictionary of cached values, so decodeRecordBase has
  // nothing to fill the record from and refuses.
  void encodeWithCoder(RZCoder& coder) const override {
    coder.encodeInt64(tableID(), KRSTR("tableID"));
    coder.encodeInt64(unitID(), KRSTR("unitID"));
  }
  static kr::Ref<const LegacyArchiveRecord> initWithCoder(RZCoder& coder) {
    kr::Ref<LegacyArchiveRecord> record = kr::Ref<LegacyArchiveRecord>::adopt(new LegacyArchiveRecord(Decoded{}));
    return decodeRecordBase(coder, *record) ? kr::Ref<const LegacyArchiveRecord>(record.get()) : nullptr;
  }

 private:
  using TypedRecord::TypedRecord;
};

// A record with a flag and a kind cached by their bytes, as values of types
// that cannot hold every byte pattern.
enum class FixtureKind : uint8_t { None, Application, Plugin };

class FlagRecord : public TypedRecord {
  RZ_DECLARE_CLASS(FlagRecord);
  // Built the way a decoded record is, without a context, so its getters answer from values the
  // test stores and otherwise give the empty value.
  static kr::Ref<FlagRecord> detached() { return kr::Ref<FlagRecord>::adopt(new FlagRecord(Decoded{})); }
  static kr::Ref<const FlagRecord> initWithCoder(RZCoder& coder) {
    kr::Ref<FlagRecord> record = kr::Ref<FlagRecord>::adopt(new FlagRecord(Decoded{}));
    return decodeRecordBase(coder, *record) ? kr::Ref<const FlagRecord>(record.get()) : nullptr;
  }
  // bool and FixtureKind are cached as data of their bytes without asking for CachedAs::Bytes. The
  // selector is made from the same name the test stores under, which is how getter and stored
  // value meet.
  bool flag() const {
    return cachedProperty<bool>(RZSelector::named("flag"),
                                [](QBContext*, VXStoreTableID, VXStoreUnitID, const void*) { return false; });
  }
  FixtureKind kind() const {
    return cachedProperty<FixtureKind>(RZSelector::named("kind"), [](QBContext*, VXStoreTableID, VXStoreUnitID,
                                                                     const void*) { return FixtureKind::None; });
  }

 private:
  using TypedRecord::TypedRecord;
};

}  // namespace

RZ_REGISTER_CLASS(LegacyArchiveRecord, TypedRecord);
RZ_REGISTER_CLASS(FlagRecord, TypedRecord);

namespace {

TEST_F(RecordMachineryTest, ArchivesCarryNullsAndRefuseWhatIsNotACodingClass) {
  // An invalid record that never read anything archives an empty
  // dictionary and decodes invalid.
  kr::Ref<const RZError> error;
  kr::Ref<const TypedRecord> invalid = unarchive(archive(*TypedRecord::invalid()).get(), &error);
  ASSERT_TRUE(invalid) << kr::utf8(rz::description(error.get()).get());
  EXPECT_TRUE(invalid->isIntentionallyInvalid());
  EXPECT_EQ(invalid->all(), kEmptyValues);

  // An archive without the dictionary makes no record.
  kr::Ref<const kr::Object> none = RZKeyedUnarchiver::unarchivedObjectOfClass(
      LegacyArchiveRecord::staticClass(), archive(*LegacyArchiveRecord::make()).get(), &error);
  EXPECT_FALSE(none);
  ASSERT_TRUE(error);
  // Differs from the 4864 expected further down, where an archived value is of a class that is not
  // accepted.
  EXPECT_EQ(error->code(), 4865);

  // An application record inside another record archives as null; a value
  // of another class (a URL) makes the archive refused.
  QBBundleData app{};
  app._clas = kQBBundleClassApplication;
  recordstest::giveNode(db_, app.base);
  const VXStoreUnitID appUnit = db_.addUnit(db_.schema().bundleTable, app);
  kr::Ref<TypedRecord> holder = record(addBundle(nullptr));
  // Caches the missing identifier as null before detaching, so the checks below can show that a
  // cached null survives the archive.
  holder->_resolveAllProperties();
  holder->detach();
  // TypedRecord has no getter called owner; the cache takes a value under any selector, which is
  // enough to carry it into the archive.
  const RZSelector owner = RZSelector::named("owner");
  holder->_setResolvedPropertyValue(QBApplicationRecord::_initWithContext(&context_, appUnit, nullptr, nullptr).get(),
                                    owner);
  kr::Ref<const TypedRecord> decoded = unarchive(archive(*holder).get(), &error);
  ASSERT_TRUE(decoded);
  // The entry is still there but its value is null, which is different from a property that was
  // never cached.
  EXPECT_TRUE(decoded->_hasResolvedPropertyValueForGetter(owner));
  EXPECT_FALSE(decoded->_resolvedPropertyValueForGetter(owner));
  EXPECT_TRUE(decoded->_hasResolvedPropertyValueForGetter(identifierGetter()));
  EXPECT_FALSE(decoded->identifier());

  kr::Ref<TypedRecord> withURL = record(addBundle(nullptr));
  withURL->detach();
  kr::Ref<KRURLRef> url = kr::adopt(KRURLCreateWithString(nullptr, KRSTR("file:///tmp/"), nullptr));
  withURL->_setResolvedPropertyValue(rz::object(url.get()), owner);
  // Cleared so that the next check cannot pass on the error left over from the archive without a
  // dictionary.
  error = nullptr;
  EXPECT_FALSE(unarchive(archive(*withURL).get(), &error));
  ASSERT_TRUE(error);
  EXPECT_EQ(error->code(), 4864);
}

TEST_F(RecordMachineryTest, ForgedBytesOfFlagsAndKindsConvertToValidValues) {
  struct Case {
    const char* what;
    std::vector<uint8_t> flagBytes, kindBytes;
    bool flag;
    uint8_t kind;
  };
  // Both types take one byte. In the last case the flag has two bytes and the kind none, so
  // neither length fits and the getters answer false and 0. A kind outside the named ones is kept
  // as it came: 0xC7 stays 0xC7.
  const Case cases[] = {
      {"true and a known kind", {1}, {2}, true, 2},
      {"a byte that is no bool, a kind no name holds", {0x02}, {0xC7}, true, 0xC7},
      {"every bit set", {0xFF}, {0xFF}, true, 0xFF},
      {"zero", {0}, {0}, false, 0},
      {"of another length: the empty value", {1, 1}, {}, false, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    kr::Ref<FlagRecord> sender = FlagRecord::detached();
    auto dataOf = [](const std::vector<uint8_t>& bytes) {
      return kr::adopt(KRDataCreate(nullptr, bytes.data(), static_cast<KRIndex>(bytes.size())));
    };
    sender->_setResolvedPropertyValue(rz::object(dataOf(c.flagBytes).get()), RZSelector::named("flag"));
    sender->_setResolvedPropertyValue(rz::object(dataOf(c.kindBytes).get()), RZSelector::named("kind"));
    kr::Ref<const RZError> error;
    kr::Ref<const kr::Object> object =
        RZKeyedUnarchiver::unarchivedObjectOfClass(FlagRecord::staticClass(), archive(*sender).get(), &error);
    // Null when the decoded object is of another class. The pointer is borrowed, so object has to
    // stay alive while decoded is used.
    const auto* decoded = rz::cast<FlagRecord>(object.get());
    ASSERT_TRUE(decoded) << kr::utf8(rz::description(error.get()).get());
    const bool flag = decoded->flag();
    // A bool holds 0 or 1 only: whatever byte travelled, its value is one of them.
    EXPECT_EQ(static_cast<int>(flag), c.flag ? 1 : 0);
    EXPECT_EQ(flag, c.flag);
    EXPECT_EQ(static_cast<uint8_t>(decoded->kind()), c.kind);
  }
}

TEST_F(RecordMachineryTest, CopiesKeepTheirState) {
  kr::Ref<TypedRecord> invalid = TypedRecord::invalid();
  kr::Ref<const RZObject> invalidCopy = invalid->copy();
  // The copy must be invalid too. A copy made through the ordinary path would pass for a record of
  // some unit.
  EXPECT_TRUE(static_cast<const TypedRecord&>(*invalidCopy).isIntentionallyInvalid());
  EXPECT_EQ(static_cast<const TypedRecord&>(*invalidCopy).all(), kEmptyValues);

  // A copy names the unit its source was made for, also after the unit was
  // taken over.
  const VXStoreUnitID unit = addBundle("com.example.typed");
  kr::Ref<TypedRecord> source = record(unit);
  const uint64_t next = kSequence + 1;
  // Overwrites just the 8 bytes of the sequence number. The class in the unit is still 2, so a
  // copy that took its identity from the unit as it is now would answer 2 instead of 0.
  ASSERT_EQ(_VXStoreWriteToUnit(db_.store(), db_.schema().bundleTable, unit, offsetof(QBBundleData, sequenceNumber), 8,
                                &next),
            0);
  kr::Ref<const RZObject> copy = source->copy();
  EXPECT_EQ(static_cast<const TypedRecord&>(*copy).clas32(), 0u);
}

TEST_F(RecordMachineryTest, AReceivedRecordIsLookedUpAgain) {
  const VXStoreUnitID unit = addBundle("com.example.typed");
  // Detached before anything is read, so the cache is empty and the claimed identifier stored next
  // is not turned away by an earlier value.
  kr::Ref<TypedRecord> sent = record(unit);
  sent->detach();
  // The sender claims a value the unit does not hold.
  sent->_setResolvedPropertyValue(rz::object(KRSTR("com.example.claimed")), identifierGetter());
  kr::Ref<const RZError> error;
  kr::Ref<const TypedRecord> received = unarchive(archive(*sent).get(), &error);
  ASSERT_TRUE(received);
  // Takes the text after the last space, which is the identifier. It shows that the decoded record
  // repeats whatever its sender stored.
  EXPECT_EQ(received->all().substr(received->all().rfind(' ') + 1), "com.example.claimed");

  // Teaches the lookup how to build a TypedRecord from a persistent identifier. The bytes are
  // first checked against the context's database, and an identifier that names no unit there
  // yields no record.
  Quaybell::Record::registerPersistentIdentifierInitializer(
      TypedRecord::staticClass(), [](QBContext* context, const uint8_t* bytes, size_t) -> kr::Ref<QBRecord> {
        VXStoreTableID table = 0;
        VXStoreUnitID found = 0;
        if (!Quaybell::Record::persistentIdentifierNamesUnit(context, bytes, &table, &found)) return nullptr;
        return TypedRecord::make(context, found);
      });
  // Builds a new attached record from the identifier alone. The claimed value is not carried over,
  // so the new record answers what the store holds.
  kr::Ref<QBRecord> again = QBRecord::_recordForReceivedRecord(&context_, received.get());
  ASSERT_TRUE(again);
  EXPECT_TRUE(again->isAttached());
  EXPECT_EQ(static_cast<const TypedRecord&>(*again).all(), kAllValues);
  // An invalid record names no unit, so there is nothing to look up.
  EXPECT_FALSE(QBRecord::_recordForReceivedRecord(&context_, TypedRecord::invalid().get()));
}

// Decodes the archive at QB_RECORD_ARCHIVE and says what the record answers.
QB_TEST_ROLE_MAIN(recordReader) {
  // Runs in a child process and reports through its exit status: 2 when the file cannot be opened,
  // which includes an unset variable, and 3 when no record could be decoded.
  const char* path = std::getenv("QB_RECORD_ARCHIVE");
  FILE* file = std::fopen(path ? path : "", "rb");
  if (!file) return 2;
  // Reads at most 65536 bytes, then shrinks the buffer to what was actually read so that the
  // decoder sees no trailing zeros.
  std::vector<uint8_t> bytes(1 << 16);
  bytes.resize(std::fread(bytes.data(), 1, bytes.size(), file));
  std::fclose(file);
  kr::Ref<KRDataRef> data = kr::adopt(KRDataCreate(nullptr, bytes.data(), KRIndex(bytes.size())));
  (void)TypedRecord::staticClass();  // this role runs before the classes are certain to be registered
  kr::Ref<const RZError> error;
  kr::Ref<const kr::Object> object = RZKeyedUnarchiver::unarchivedObjectOfClass(TypedRecord::staticClass(), data.get(), &error);
  if (!object) return 3;
  const auto& r = static_cast<const TypedRecord&>(*object);
  const std::string description(kr::utf8(kr::adopt(r.copyDebugDescription()).get()));
  std::string out = r.all() + "\n";
  // all() ran just before, but a detached record caches nothing on reading. "null cached"
  // therefore says that the null came in the archive.
  out += std::string(r._hasResolvedPropertyValueForGetter(identifierGetter()) ? "null cached" : "not cached") + "\n";
  // Keeps the description from "attached:" to its end, leaving out the part before it, so the
  // parent can compare the output exactly.
  out += description.substr(description.find("attached:")) + "\n";
  qbtest::say(out);
  return 0;
}

TEST_F(RecordMachineryTest, ARecordArchivedHereReadsAsDetachedInAClient) {
  // Nothing is read from this record before it is archived, yet the child prints its values:
  // archiving an attached record resolves its properties first.
  kr::Ref<TypedRecord> unnamed = record(addBundle(nullptr));
  kr::Ref<KRDataRef> data = archive(*unnamed);
  std::string pathText = qbtest::scratchPattern("qb-record-archive-XXXXXX");
  // mkstemp replaces the X characters in this buffer, so path points into pathText, which has to
  // stay unchanged until the file is removed.
  char* path = pathText.data();
  const int fd = mkstemp(path);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(write(fd, KRDataGetBytePtr(data.get()), size_t(KRDataGetLength(data.get()))),
            ssize_t(KRDataGetLength(data.get())));
  close(fd);
  qbtest::RoleOutcome outcome =
      qbtest::runSelf({"QB_TEST_ROLE=recordReader", std::string("QB_RECORD_ARCHIVE=") + path, "QB_LOG_LEVEL=off"});
  std::remove(path);
  EXPECT_EQ(outcome.exitStatus, 0) << outcome.output;
  EXPECT_EQ(outcome.output, std::string("2 2 4886718345 4886718345 2.44336e+09 1.2.3 21 102 <nil>\n") +
                                "null cached\n"
                                "attached: no }\n");
}

// Two threads of a process without a daemon read records while one of them
// holds contexts open (and with them the no-server lock).
QB_TEST_ROLE_MAIN(noDaemonReaders) {
  // Has to come before the lock is asked for, since the lock exists for a process without a
  // server. It changes the shared defaults instance, which is why this runs in a child process.
  __QBDefaultsGetSharedInstance()->setHasServer(false);
  if (!_QBDatabaseGetNoServerLock()) return 2;
  tablestest::ScratchDatabase db;
  QBContext context;
  context.db = kr::Ref<_QBDatabase>(db.get());
  std::vector<kr::Ref<TypedRecord>> records;
  for (int i = 0; i < 64; ++i) {
    QBBundleData data{};
    data._clas = kQBBundleClassApplication;
    data.sequenceNumber = kSequence;
    records.push_back(TypedRecord::make(&context, db.addUnit(db.schema().bundleTable, data)));
  }
  dispatch::RecursiveLock* noServer = _QBDatabaseGetNoServerLock();
  auto holder = [&] {
    for (int round = 0; round < 200; ++round) {
      // The lock is recursive, so the reads below may take it again on this thread. The order here
      // is this lock first and then whatever the records lock. If the other thread held a record's
      // lock while waiting for this one, both would wait forever.
      noServer->lock();  // as an open context holds it
      for (const auto& r : records) (void)r->clas32();
      // Resolves a different record each round, starting over after the 64th, so that long
      // resolves under the lock overlap with the copying in the other thread.
      records[size_t(round) % records.size()]->_resolveAllProperties();
      noServer->unlock();
    }
  };
  auto reader = [&] {
    for (int round = 0; round < 200; ++round) {
      for (const auto& r : records) {
        // Copies come from the same records the other thread is reading, so both threads meet on a
        // record's own state as well as on the database. In all 12800 copies are made and
        // resolved.
        kr::Ref<const RZObject> copy = r->copy();
        static_cast<const TypedRecord&>(*copy)._resolveAllProperties();
        (void)static_cast<const TypedRecord&>(*copy).version();
      }
    }
  };
  std::thread a(holder), b(reader);
  // Both threads use the locals by reference, so they must end before db, context and records are
  // destroyed. Reaching the end is the result: a deadlock would hang in one of these joins.
  a.join();
  b.join();
  return 0;
}

TEST(RecordLocking, ANoDaemonProcessReadingOnTwoThreadsDoesNotDeadlock) {
  qbtest::RoleOutcome outcome = qbtest::runSelf({"QB_TEST_ROLE=noDaemonReaders", "QB_LOG_LEVEL=off"});
  EXPECT_EQ(outcome.exitStatus, 0) << outcome.output;
}

}  // namespace
