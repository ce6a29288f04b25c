// Claim records: the properties read from a claim unit, the claiming bundle
// (weak when the bundle handed the claim out), detaching and copying.
#include "Quaybell/records/QBClaimRecord.h"

#include "Kelvane/KRArray.h"
#include "Kelvane/KRDictionary.h"
#include "Quaybell/database/QBDatabase.h"
#include "Quaybell/records/QBApplicationRecord.h"
#include "Quaybell/records/QBBundleRecord.h"
#include "Quaybell/tables/QBBundleTable.h"
#include "Quaybell/tables/QBClaimData.h"
#include "Quaybell/tables/QBClaimedTypes.h"
#include "VXStore/VXString.h"
#include "records/QBRecordClassSupport.h"

// Reads one claim unit from the store and answers what it claims, its rank, roles, flags, name,
// icon and claiming bundle. Each stored property goes through cachedProperty with a selector and a
// lambda that looks the claim up by unit number and gives an empty value or zero when there is no
// claim. The resolving table pairs the same selectors with the getters, and detaching uses two of
// them to reach nested records. The claiming bundle has two sources, a weak reference set from
// outside and a record built from the unit, and the weak one is asked first.
QB_REGISTER_UNIT_RECORD_CLASS(QBClaimRecord, claimTable)

using namespace Quaybell;
using Record::cachedAs;
using Record::cachedRecord;
using Record::toCached;
using Record::storeString;

namespace {

// A getter and its row in _resolvingMethods must use the same constant, because the selector is
// what links them. _detachFromContext also looks up two of the values by these constants.
const RZSelector kTypeIdentifiers = RZSelector::named("typeIdentifiers");
const RZSelector kURLSchemes = RZSelector::named("URLSchemes");
const RZSelector kHandlerRank = RZSelector::named("handlerRank");
const RZSelector kRole = RZSelector::named("role");
const RZSelector kRawFlags = RZSelector::named("_rawFlags");
const RZSelector kLocalizedName = RZSelector::named("_localizedName");
const RZSelector kClaimingBundle = RZSelector::named("_claimingBundleRecord");
const RZSelector kIconDictionary = RZSelector::named("iconDictionary");
const RZSelector kIconResourceBundleURL = RZSelector::named("iconResourceBundleURL");

using Value = kr::Ref<const kr::Object>;

// The claim the record names, when the unit is there and is a claim unit.
const QBClaimData* claimOf(QBContext* context, VXStoreUnitID unit, const void* bytes) {
  // The bytes only tell whether the unit is there. The claim itself is fetched by unit number, so
  // callers must test the returned pointer before reading a field.
  return bytes ? _QBClaimGet(context->db.get(), unit) : nullptr;
}

// The strings an enumeration of the claim reports, in its order.
template <class Enumerate>
Value collectStrings(Enumerate&& enumerate) {
  // The array retains what is appended, so the strings outlive the enumeration callback. Null
  // strings are skipped, and an enumeration that reports nothing ends as an empty array, not as an
  // empty value.
  kr::Ref<KRMutableArrayRef> made = kr::adopt(KRArrayCreateMutable(nullptr, 0, &kKRTypeArrayCallBacks));
  enumerate([&](KRStringRef text) {
    if (text) KRArrayAppendValue(made.get(), text);
  });
  // The cache gets an immutable copy instead of the array that was being filled. The create call
  // returns an owned reference, which adopt takes over without a second retain.
  return toCached(kr::adopt(KRArrayCreateCopy(nullptr, made.get())));
}

// Lets the two list getters answer an array even when their lambda gave an empty value because the
// claim was not found.
kr::Ref<KRArrayRef> arrayOrEmpty(const Value& value) {
  kr::Ref<KRArrayRef> array = cachedAs<KRArrayRef>(value, KRArrayGetTypeID());
  return array ? array : kr::adopt(KRArrayCreate(nullptr, nullptr, 0, &kKRTypeArrayCallBacks));
}

}  // namespace

// The copy names the same table and unit but reads through the context passed in. The weak
// claiming bundle is carried over explicitly because it was set from outside and cannot be read
// back from the unit.
kr::Ref<QBRecord> QBClaimRecord::makeCopy(QBContext* context) const {
  kr::Ref<QBClaimRecord> made = kr::Ref<QBClaimRecord>::adopt(new QBClaimRecord(context, tableID(), unitID()));
  weakClaimingBundleRecord_.copyTo(made->weakClaimingBundleRecord_);
  return kr::Ref<QBRecord>(made.get());
}

// ---- Read from the unit ---------------------------------------------------------------------------

kr::Ref<KRArrayRef> QBClaimRecord::typeIdentifiers() const {
  return arrayOrEmpty(cachedProperty<Value>(
      kTypeIdentifiers, [](QBContext* context, VXStoreTableID, VXStoreUnitID unit, const void* bytes) -> Value {
        const QBClaimData* claim = claimOf(context, unit, bytes);
        if (!claim) return Value();
        return collectStrings([&](auto&& add) { _QBEnumerateClaimedTypes(context, claim, add); });
      }));
}

// Works as typeIdentifiers does, with the scheme enumeration in place of the type one. A claim
// without schemes and a missing claim both reach the caller as an empty array.
kr::Ref<KRArrayRef> QBClaimRecord::URLSchemes() const {
  return arrayOrEmpty(cachedProperty<Value>(
      kURLSchemes, [](QBContext* context, VXStoreTableID, VXStoreUnitID unit, const void* bytes) -> Value {
        const QBClaimData* claim = claimOf(context, unit, bytes);
        if (!claim) return Value();
        return collectStrings([&](auto&& add) { _QBEnumerateClaimedSchemes(context, claim, add); });
      }));
}

kr::Ref<KRStringRef> QBClaimRecord::handlerRank() const {
  return cachedAs<KRStringRef>(
      cachedProperty<Value>(kHandlerRank,
                            [](QBContext* context, VXStoreTableID, VXStoreUnitID unit, const void* bytes) -> Value {
                              const QBClaimData* claim = claimOf(context, unit, bytes);
                              if (!claim) return Value();
                              // The unit stores the rank as a number, and the string is made from
                              // it here. The copy function hands over ownership, so the result is
                              // adopted and not retained again.
                              return toCached(kr::adopt(_QBCopyHandlerRankStringFromNumericHandlerRank(claim->rank)));
                            }),
      KRStringGetTypeID());
}

// Zero stands both for a claim without roles and for a missing claim, so callers cannot tell the
// two apart from this value.
uint32_t QBClaimRecord::role() const {
  return cachedProperty<uint32_t>(kRole, [](QBContext* context, VXStoreTableID, VXStoreUnitID unit, const void* bytes) {
    const QBClaimData* claim = claimOf(context, unit, bytes);
    return claim ? uint32_t(claim->roles) : 0u;
  });
}

// The flag word is returned unmasked. With no claim it is 0, so a test of any single bit, such as
// the one in defaultShareModeCollaboration, comes out false.
uint32_t QBClaimRecord::_rawFlags() const {
  return cachedProperty<uint32_t>(kRawFlags,
                                  [](QBContext* context, VXStoreTableID, VXStoreUnitID unit, const void* bytes) {
                                    const QBClaimData* claim = claimOf(context, unit, bytes);
                                    return claim ? claim->flags : 0u;
                                  });
}

kr::Ref<_QBLocalizedStringRecord> QBClaimRecord::_localizedName() const {
  return cachedRecord<_QBLocalizedStringRecord>(cachedProperty<Value>(
      kLocalizedName, [](QBContext* context, VXStoreTableID, VXStoreUnitID unit, const void* bytes) -> Value {
        const QBClaimData* claim = claimOf(context, unit, bytes);
        // A zero localizedNames means that the claim has no name table, so no record is built and
        // the getter answers null.
        if (!claim || !claim->localizedNames) return Value();
        return Value(_QBLocalizedStringRecord::_initWithContext(context, claim->localizedNames).get());
      }));
}

kr::Ref<QBBundleRecord> QBClaimRecord::_claimingBundleRecord() const {
  return cachedRecord<QBBundleRecord>(cachedProperty<Value>(
      kClaimingBundle, [this](QBContext* context, VXStoreTableID, VXStoreUnitID unit, const void* bytes) -> Value {
        const QBClaimData* claim = claimOf(context, unit, bytes);
        // With a weak bundle set, no record is built here, which keeps the claim from holding a
        // strong reference to a bundle next to the weak one. The test runs when the value is
        // worked out, so the weak bundle has to be set before this property is first read.
        if (!claim || weakClaimingBundleRecord_.isSet()) return Value();
        const QBBundleData* bundle = _QBBundleGet(context->db.get(), claim->bundle);
        if (!bundle) return Value();
        const VXStoreTableID bundleTable = context->db->schema()->bundleTable;
        // The class stored in the bundle unit picks the record type: applications get a
        // QBApplicationRecord and other classes a plain QBBundleRecord. Both are built from the
        // same table, unit and base data, so only the type differs.
        if (bundle->_clas == kQBBundleClassApplication)
          return Value(QBApplicationRecord::_initWithNode(nullptr, nullptr, context, bundleTable, claim->bundle,
                                                          &bundle->base, nullptr)
                           .get());
        return Value(
            QBBundleRecord::_initWithNode(nullptr, nullptr, context, bundleTable, claim->bundle, &bundle->base, nullptr)
                .get());
      }));
}

// Builds a dictionary with up to two entries from the claim's icon fields. A claim with an icon
// name but no icon file, for example, gives one entry, under KRBundleIconName.
kr::Ref<KRDictionaryRef> QBClaimRecord::iconDictionary() const {
  kr::Ref<KRDictionaryRef> icons = cachedAs<KRDictionaryRef>(
      cachedProperty<Value>(
          kIconDictionary,
          [](QBContext* context, VXStoreTableID, VXStoreUnitID unit, const void* bytes) -> Value {
            const QBClaimData* claim = claimOf(context, unit, bytes);
            kr::Ref<KRMutableDictionaryRef> made = kr::adopt(KRDictionaryCreateMutable(
                nullptr, 0, &kKRTypeDictionaryKeyCallBacks, &kKRTypeDictionaryValueCallBacks));
            if (claim) {
              // A key is added only when its string could be read, so the dictionary never
              // receives a null value.
              if (kr::Ref<KRStringRef> name = storeString(context, claim->iconName))
                KRDictionarySetValue(made.get(), KRSTR("KRBundleIconName"), name.get());
              if (kr::Ref<KRStringRef> file = storeString(context, claim->iconFiles))
                KRDictionarySetValue(made.get(), KRSTR("KRBundleIconFile"), file.get());
            }
            return toCached(kr::adopt(KRDictionaryCreateCopy(nullptr, made.get())));
          }),
      KRDictionaryGetTypeID());
  // The lambda already gives an empty dictionary for a missing claim. This fallback covers a
  // cached value that does not come back as a dictionary, so the caller still gets a non-null
  // result.
  return icons ? icons
               : kr::adopt(KRDictionaryCreate(nullptr, nullptr, nullptr, 0, &kKRTypeDictionaryKeyCallBacks,
                                              &kKRTypeDictionaryValueCallBacks));
}

kr::Ref<KRURLRef> QBClaimRecord::iconResourceBundleURL() const {
  return cachedAs<KRURLRef>(
      cachedProperty<Value>(
          kIconResourceBundleURL,
          [this](QBContext* context, VXStoreTableID, VXStoreUnitID unit, const void* bytes) -> Value {
            const QBClaimData* claim = claimOf(context, unit, bytes);
            // Asks claimingBundleRecord and not _claimingBundleRecord, because the latter gives
            // nothing when the bundle is held weakly. This is why the lambda captures this.
            kr::Ref<QBBundleRecord> bundle = claimingBundleRecord();
            kr::Ref<KRURLRef> bundleURL = bundle ? bundle->URL() : nullptr;
            if (!claim || !bundleURL) return toCached(bundleURL);
            kr::Ref<KRStringRef> delegate = storeString(context, claim->delegate);
            // The delegate path matters only when the claim names an icon of its own. With a
            // bundle at Host.app, the delegate Inner and an icon name, the answer is
            // Host.app/Inner; without an icon name or file it stays Host.app. If the path cannot
            // be appended, the bundle's own URL is used as well.
            if ((claim->iconName || claim->iconFiles) && delegate)
              if (kr::Ref<KRURLRef> inside =
                      kr::adopt(KRURLCreateCopyAppendingPathComponent(nullptr, bundleURL.get(), delegate.get(), true)))
                return toCached(inside);
            return toCached(bundleURL);
          }),
      KRURLGetTypeID());
}

// ---- Computed -------------------------------------------------------------------------------------

kr::Ref<QBBundleRecord> QBClaimRecord::claimingBundleRecord() const {
  // The weak reference is loaded into a strong one before it is returned, so the bundle stays
  // alive while the caller uses it. The record built from the unit is asked for only when that
  // load gives nothing.
  if (kr::Ref<QBBundleRecord> weak = weakClaimingBundleRecord_.loadAs<QBBundleRecord>()) return weak;
  return _claimingBundleRecord();
}

// Callable on a const record, since it changes only the weak reference and no value read from the
// unit.
void QBClaimRecord::setWeakClaimingBundleRecord(const QBBundleRecord* bundle) const {
  weakClaimingBundleRecord_.set(bundle);
}

kr::Ref<KRStringRef> QBClaimRecord::localizedNameWithPreferredLocalizations(KRArrayRef preferredLocalizations) const {
  kr::Ref<_QBLocalizedStringRecord> name = _localizedName();
  return name ? name->stringValueWithPreferredLocalizations(preferredLocalizations) : nullptr;
}

bool QBClaimRecord::defaultShareModeCollaboration() const {
  return (_rawFlags() & kQBClaimFlagSupportsCollaboration) != 0;
}

// ---- Resolving and detaching ----------------------------------------------------------------------

const RZPropertyTable& QBClaimRecord::_resolvingMethods() const {
  using R = const QBClaimRecord&;
  // Built once, on the first call, and linked to the base class's table. Each row runs a getter
  // for its effect on the cache and drops the result. The casts rely on the object being a
  // QBClaimRecord, and a new stored property needs a row of its own here.
  static const RZPropertyTable table(
      &QBRecord::_resolvingMethods(),
      {{kTypeIdentifiers, [](const RZObject& o) { (void)static_cast<R>(o).typeIdentifiers(); }},
       {kURLSchemes, [](const RZObject& o) { (void)static_cast<R>(o).URLSchemes(); }},
       {kHandlerRank, [](const RZObject& o) { (void)static_cast<R>(o).handlerRank(); }},
       {kRole, [](const RZObject& o) { (void)static_cast<R>(o).role(); }},
       {kRawFlags, [](const RZObject& o) { (void)static_cast<R>(o)._rawFlags(); }},
       {kLocalizedName, [](const RZObject& o) { (void)static_cast<R>(o)._localizedName(); }},
       {kClaimingBundle, [](const RZObject& o) { (void)static_cast<R>(o)._claimingBundleRecord(); }},
       {kIconDictionary, [](const RZObject& o) { (void)static_cast<R>(o).iconDictionary(); }},
       {kIconResourceBundleURL, [](const RZObject& o) { (void)static_cast<R>(o).iconResourceBundleURL(); }}});
  return table;
}

// Adds the classes that the values above can have beyond those the list already holds. Both bundle
// classes are named because _claimingBundleRecord may build either one.
void QBClaimRecord::addPropertyClasses(std::vector<const RZClass*>& classes) const {
  classes.insert(classes.end(), {QBBundleRecord::staticClass(), QBApplicationRecord::staticClass(),
                                 _QBLocalizedStringRecord::staticClass(), RZClass::url(), RZClass::dictionary()});
}

void QBClaimRecord::_detachFromContext(QBContext* context, VXStoreTableID table, VXStoreUnitID unit,
                                       const void* bytes) const {
  // Nested records hold a context of their own, so they are detached along with this one. A
  // property without a value, or with one that is not a record, is passed over. The weakly held
  // bundle is not touched here.
  for (const RZSelector& getter : {kClaimingBundle, kLocalizedName})
    if (Value value = _resolvedPropertyValueForGetter(getter))
      if (const auto* record = rz::cast<QBRecord>(value.get())) record->detach();
  // The base class goes last, after the nested records have been detached.
  QBRecord::_detachFromContext(context, table, unit, bytes);
}
