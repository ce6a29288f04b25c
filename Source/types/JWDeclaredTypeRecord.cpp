// Declared type records: the properties of one type unit, read once and
// cached; the flag answers; conformance attached and detached; the related
// units of the ancestors and descendants walks.
#include "types/JWDeclaredTypeRecord.h"

#include <mutex>
#include <string>

#include "Kelvane/KRArray.h"
#include "Kelvane/KRDictionary.h"
#include "Kelvane/KRNumber.h"
#include "Kelvane/KRSet.h"
#include "Quaybell/base/QBLogging.h"
#include "Quaybell/database/QBContext.h"
#include "Quaybell/database/QBDatabase.h"
#include "Kelvane/KRData.h"
#include "Quaybell/tables/QBAlias.h"
#include "Quaybell/tables/QBBindingListData.h"
#include "Quaybell/tables/QBLazyPropertyList.h"
#include "Quaybell/types/JWTypeConformance.h"
#include "Quaybell/types/JWTypeLookup.h"
#include "base/QBSecureCoding.h"
#include "filesystem/FSNode.h"
#include "records/QBRecordFactories.h"
#include "records/QBTypeRecordServices.h"
#include "types/JWNeighbourServices.h"
#include "types/JWTypeData.h"
#include "types/QBBodies.h"

// Answers questions about one type unit in the database. A getter passes a selector and a fetch
// function to cachedProperty, the fetch turns the unit's bytes into an object, and the getter
// tests that object's class before handing it out. The same selectors key the table of resolving
// methods, so every property can be filled without naming its getter. Conformance is asked of the
// database while the record is attached and of the cached pedigree afterwards. At the end, two
// services are installed through which other records make type records and set their weak
// declaring bundle.
RZ_REGISTER_CLASS(_JWDeclaredTypeRecord, JWTypeRecord);

using namespace Quaybell;
using Quaybell::Types::bundleData;
using Quaybell::Types::stringText;
using Quaybell::Types::typeData;

namespace {

const Log::Handle& log() { return *_QBRecordLog(); }

// Each selector serves twice: as the cache key in its getter and as the key of that getter's entry
// in _resolvingMethods. Both places must use the same constant, or resolving a property by name
// would fill a different slot from the one the getter reads.
const RZSelector kRawFlags = RZSelector::named("_rawFlags");
const RZSelector kIdentifier = RZSelector::named("identifier");
const RZSelector kVersion = RZSelector::named("version");
const RZSelector kDeclaringBundle = RZSelector::named("_declaringBundleRecord");
const RZSelector kDeclaration = RZSelector::named("declaration");
const RZSelector kTagSpecification = RZSelector::named("tagSpecification");
const RZSelector kReferenceURL = RZSelector::named("referenceURL");
const RZSelector kPedigree = RZSelector::named("pedigree");
const RZSelector kParents = RZSelector::named("parentTypeIdentifiers");
const RZSelector kChildren = RZSelector::named("childTypeIdentifiers");
const RZSelector kLocalizedDescription = RZSelector::named("_localizedDescription");
const RZSelector kDelegatePath = RZSelector::named("_delegatePath");
const RZSelector kIconDictionary = RZSelector::named("iconDictionary");
const RZSelector kIconURL = RZSelector::named("_iconURL");
const RZSelector kBookmark = RZSelector::named("_declaringBundleBookmark");

using Value = kr::Ref<const kr::Object>;

// Wraps a typed handle as the untyped object the property cache keeps. The Value takes a reference
// of its own, so a handle adopted in the argument can release its reference when the expression
// ends.
template <class Handle>
Value object(const kr::Ref<Handle>& value) {
  return Value(rz::object(value.get()));
}
// Turns a cached object back into a typed handle, and answers null when there is no object or its
// type ID is not exactly the one asked for. The cache is untyped, so this test is what makes the
// conversion valid.
template <class Handle>
kr::Ref<Handle> as(const Value& value, KRTypeID type) {
  if (!value || value->typeID() != type) return nullptr;
  return kr::Ref<Handle>(rz::handle<Handle>(value.get()));
}
// Null bytes stay null through the cast, which is why the fetch functions can test either bytes or
// the resulting data pointer for a missing unit.
const _JWTypeData* unitOf(const void* bytes) { return static_cast<const _JWTypeData*>(bytes); }

// The identifiers the one-step walk visits at depth 1, in visiting order.
template <class Walk, class Add>
void depthOneIdentifiers(QBContext* context, JWTypeID unit, Walk walk, Add add) {
  _QBDatabase* db = context->db.get();
  (void)walk(db, unit, 1, nullptr, [&](JWTypeID, const _JWTypeData* data, int64_t depth, bool*) {
    // The walk also visits the unit it starts from, at depth 0. Without this test a type would be
    // listed among its own parents or children.
    if (depth != 1) return;
    kr::Ref<KRStringRef> text = stringText(db, data->identifier);
    // The text is only borrowed by add, since the reference held here ends with the visit. A
    // callback that keeps it must retain it, as the callers' sets do. Missing and empty
    // identifiers are dropped.
    if (text && KRStringGetLength(text.get())) add(text.get());
  });
}

}  // namespace

// Without a context or a database there is no schema to ask, so the table is 0. The record is
// still made, and adopt takes over the reference that new created.
kr::Ref<_JWDeclaredTypeRecord> _JWDeclaredTypeRecord::make(QBContext* context, uint32_t unit) {
  return kr::Ref<_JWDeclaredTypeRecord>::adopt(
      new _JWDeclaredTypeRecord(context, context && context->db ? context->db->schema()->utypeTable : 0, unit));
}

// The Decoded constructor gives a blank record for decodeRecordBase to fill. If decoding fails the
// answer is null, and the half-filled record goes away with the local reference.
kr::Ref<const _JWDeclaredTypeRecord> _JWDeclaredTypeRecord::initWithCoder(RZCoder& coder) {
  kr::Ref<_JWDeclaredTypeRecord> record = kr::Ref<_JWDeclaredTypeRecord>::adopt(new _JWDeclaredTypeRecord(Decoded{}));
  return decodeRecordBase(coder, *record) ? kr::Ref<const _JWDeclaredTypeRecord>(record.get()) : nullptr;
}

// The copy names the same table and unit but works over the context given here. No cached value is
// carried across in this method; only the weak bundle is, and it is read under the property lock
// because setWeakDeclaringBundleRecord may be replacing it on another thread.
kr::Ref<QBRecord> _JWDeclaredTypeRecord::makeCopy(QBContext* context) const {
  kr::Ref<_JWDeclaredTypeRecord> made =
      kr::Ref<_JWDeclaredTypeRecord>::adopt(new _JWDeclaredTypeRecord(context, tableID(), unitID()));
  std::lock_guard<dispatch::RecursiveLock> guard(Record::propertyLock());
  made->weakDeclaringBundleRecord_ = weakDeclaringBundleRecord_;
  return kr::Ref<QBRecord>(made.get());
}

// ---- Unit-backed properties ------------------------------------------------------------------

uint32_t _JWDeclaredTypeRecord::_rawFlags() const {
  return cachedProperty<uint32_t>(kRawFlags, [](QBContext*, VXStoreTableID, VXStoreUnitID, const void* bytes) {
    return bytes ? unitOf(bytes)->flags : 0u;
  });
}

kr::Ref<KRStringRef> _JWDeclaredTypeRecord::identifier() const {
  Value value =
      cachedProperty<Value>(kIdentifier, [](QBContext* context, VXStoreTableID, VXStoreUnitID, const void* bytes) {
        return bytes ? object(stringText(context->db.get(), unitOf(bytes)->identifier)) : Value();
      });
  // A missing text, or a cached object that is not a string, falls back to the base class's
  // answer.
  kr::Ref<KRStringRef> text = as<KRStringRef>(value, KRStringGetTypeID());
  return text ? text : JWTypeRecord::identifier();
}

kr::Ref<const kr::Object> _JWDeclaredTypeRecord::version() const {
  return cachedProperty<Value>(kVersion, [](QBContext*, VXStoreTableID, VXStoreUnitID, const void* bytes) {
    const _JWTypeData* data = unitOf(bytes);
    // The flag, not the number, says whether a version exists: a flagged version of 0 comes back
    // as the number 0, while an unflagged unit has none whatever its version field holds.
    if (!data || !(data->flags & kJWTypeFlagHasVersion)) return Value();
    const int32_t version = data->version;
    // KRNumberCreate returns a reference the caller owns, so it is adopted directly. Going through
    // object() without adopting first would retain it once more and leak it.
    return Value::adopt(rz::object(KRNumberCreate(nullptr, kKRNumberSInt32Type, &version)));
  });
}

bool _JWDeclaredTypeRecord::isActive() const { return _rawFlags() & kJWTypeFlagActive; }
bool _JWDeclaredTypeRecord::isInPublicDomain() const { return _rawFlags() & kJWTypeFlagPublic; }
bool _JWDeclaredTypeRecord::isExported() const { return _rawFlags() & kJWTypeFlagExported; }
bool _JWDeclaredTypeRecord::isImported() const { return !(_rawFlags() & kJWTypeFlagExported); }
bool _JWDeclaredTypeRecord::isCoreType() const { return _rawFlags() & kJWTypeFlagCore; }
bool _JWDeclaredTypeRecord::isWildcard() const { return _rawFlags() & kJWTypeFlagWildcard; }

// Prefers the bundle record that was handed in over one built from the database. The lock is held
// only for the weak load, in its own block, and is released before the fallback, which may read
// the database and call the record factories.
kr::Ref<QBRecord> _JWDeclaredTypeRecord::declaringBundleRecord() const {
  {
    std::lock_guard<dispatch::RecursiveLock> guard(Record::propertyLock());
    if (kr::Ref<QBRecord> weak = weakDeclaringBundleRecord_.load()) return weak;
  }
  return _declaringBundleRecord();
}

// The bundle is held weakly, so this record does not keep it alive. The const_cast is needed
// because the weak holder takes a mutable record; nothing here changes the bundle.
void _JWDeclaredTypeRecord::setWeakDeclaringBundleRecord(const QBRecord* record) const {
  std::lock_guard<dispatch::RecursiveLock> guard(Record::propertyLock());
  weakDeclaringBundleRecord_ = RZWeak<QBRecord>(const_cast<QBRecord*>(record));
}

kr::Ref<QBRecord> _JWDeclaredTypeRecord::_declaringBundleRecord() const {
  Value value = cachedProperty<Value>(
      kDeclaringBundle, [this](QBContext* context, VXStoreTableID, VXStoreUnitID, const void* bytes) -> Value {
        const _JWTypeData* data = unitOf(bytes);
        // Once a weak bundle has been set, this property answers none instead of building a second
        // record for the same bundle, which this record would then own strongly through its cache.
        if (!data || !weakDeclaringBundleRecord_.isEmpty()) return Value();
        const RecordFactories& factories = Hooks<RecordFactories>::get();
        _QBDatabase* db = context->db.get();
        // This flag decides which table declaringUnit points into: plugins when it is set, bundles
        // when it is clear. It has to be tested before the unit is looked up, since the same
        // number can name a different unit in each table.
        if (data->flags & kJWTypeFlagDeclaredByExtension) {
          const void* plugin = neighbourServices()._QBGetPlugin(db, data->declaringUnit);
          return plugin ? Value(factories.applicationExtensionRecord(context, data->declaringUnit, plugin).get())
                        : Value();
        }
        const QBBundleData* bundle = bundleData(db, data->declaringUnit);
        if (!bundle) return Value();
        // The bundle's class picks the factory. The Pellmark factory takes no context or unit,
        // while the other two build their record from the unit and the data already read. A class
        // outside these three is logged with the type's identifier and gives no record.
        switch (bundle->_clas) {
          case kQBBundleClassPellmark:
            return Value(factories.pellmarkBundleRecord().get());
          case kQBBundleClassSystemLibrary:
            return Value(factories.bundleRecord(context, data->declaringUnit, bundle).get());
          case kQBBundleClassApplication:
            return Value(factories.applicationRecord(context, data->declaringUnit, bundle).get());
          default: {
            kr::Ref<KRStringRef> identifier = stringText(db, data->identifier);
            QB_LOG_ERROR(log(), "Unexpected bundle class %lu declaring type %{public}@",
                         static_cast<unsigned long>(bundle->_clas), identifier.get());
            return Value();
          }
        }
      });
  if (!value || !rz::isKindOf(value.get(), QBRecord::staticClass())) return nullptr;
  return kr::Ref<QBRecord>(const_cast<QBRecord*>(static_cast<const QBRecord*>(value.get())));
}

// Groups the unit's flat list of class and tag pairs into a dictionary of arrays. The pairs (A,
// x), (B, y), (A, z) become A: [x, z] and B: [y]. Tags keep the list's order and repeats are not
// removed. A unit without tags, or one that cannot be read, gives the shared empty list.
kr::Ref<const QBPropertyList> _JWDeclaredTypeRecord::tagSpecification() const {
  Value value = cachedProperty<Value>(
      kTagSpecification, [](QBContext* context, VXStoreTableID, VXStoreUnitID, const void* bytes) -> Value {
        const _JWTypeData* data = unitOf(bytes);
        if (!data || !data->tags) return Value(_QBLazyPropertyListGetSharedEmptyPropertyList());
        _QBDatabase* db = context->db.get();
        kr::Ref<KRMutableDictionaryRef> tags = kr::adopt(
            KRDictionaryCreateMutable(nullptr, 0, &kKRTypeDictionaryKeyCallBacks, &kKRTypeDictionaryValueCallBacks));
        _QBBindingListEnumerate(db, data->tags, [&](VXStringID classString, VXStringID tagString, bool*) {
          kr::Ref<KRStringRef> tagClass = stringText(db, classString);
          kr::Ref<KRStringRef> tag = stringText(db, tagString);
          // A pair with either text missing is skipped alone; returning here ends this visit and
          // not the enumeration.
          if (!tagClass || !tag) return;
          auto list =
              static_cast<KRMutableArrayRef>(const_cast<void*>(KRDictionaryGetValue(tags.get(), tagClass.get())));
          if (!list) {
            kr::Ref<KRMutableArrayRef> made = kr::adopt(KRArrayCreateMutable(nullptr, 0, &kKRTypeArrayCallBacks));
            KRDictionarySetValue(tags.get(), tagClass.get(), made.get());
            // The local reference ends with this block, but the pointer stays good because the
            // dictionary now holds the array. The array must therefore be stored before this line.
            list = made.get();
          }
          KRArrayAppendValue(list, tag.get());
        });
        return Value(_QBLazyPropertyList::lazyPropertyListWithPropertyList(tags.get()).get());
      });
  if (!value || !rz::isKindOf(value.get(), QBPropertyList::staticClass())) return JWTypeRecord::tagSpecification();
  return kr::Ref<const QBPropertyList>(static_cast<const QBPropertyList*>(value.get()));
}

// The answer is null when the unit has no URL text, and also when the text cannot be made into a
// URL.
kr::Ref<KRURLRef> _JWDeclaredTypeRecord::referenceURL() const {
  Value value = cachedProperty<Value>(
      kReferenceURL, [](QBContext* context, VXStoreTableID, VXStoreUnitID, const void* bytes) -> Value {
        const _JWTypeData* data = unitOf(bytes);
        kr::Ref<KRStringRef> text =
            data && data->referenceURL ? stringText(context->db.get(), data->referenceURL) : nullptr;
        if (!text) return Value();
        return object(kr::adopt(KRURLCreateWithString(nullptr, text.get(), nullptr)));
      });
  return as<KRURLRef>(value, KRURLGetTypeID());
}

// Rebuilds a declaration dictionary from the unit's fields and from this record's other getters,
// so calling it also fills the properties it asks for. The fetch captures this for that reason. A
// unit that cannot be read gives the base class's declaration.
kr::Ref<const QBPropertyList> _JWDeclaredTypeRecord::declaration() const {
  Value value = cachedProperty<Value>(
      kDeclaration, [this](QBContext* context, VXStoreTableID, VXStoreUnitID, const void* bytes) -> Value {
        const _JWTypeData* data = unitOf(bytes);
        if (!data) return Value(JWTypeRecord::declaration().get());
        _QBDatabase* db = context->db.get();
        kr::Ref<KRMutableDictionaryRef> d = kr::adopt(
            KRDictionaryCreateMutable(nullptr, 0, &kKRTypeDictionaryKeyCallBacks, &kKRTypeDictionaryValueCallBacks));
        // Leaves a key out when its value is null, so a reader sees an absent key and never an
        // empty placeholder. The dictionary retains what it is given, so the temporaries passed in
        // may end with their statement.
        auto put = [&](KRStringRef key, const void* value) {
          if (value) KRDictionarySetValue(d.get(), key, value);
        };
        put(KRSTR("JWTypeIdentifier"), identifier().get());
        put(KRSTR("JWTypeVersion"), version().get());
        if (kr::Ref<QBRecord> description = _localizedDescription())
          put(KRSTR("JWTypeDescription"),
              Hooks<RecordFactories>::get().localizedStringDefaultValue(description.get()).get());
        put(KRSTR("JWKEXTIdentifier"), stringText(db, data->kextIdentifier).get());
        kr::Ref<KRDictionaryRef> tags = tagSpecification()->_expensiveDictionaryRepresentation();
        if (tags && KRDictionaryGetCount(tags.get())) put(KRSTR("JWTypeTagSpecification"), tags.get());
        if (data->conformsTo) {
          kr::Ref<KRMutableArrayRef> parents = kr::adopt(KRArrayCreateMutable(nullptr, 0, &kKRTypeArrayCallBacks));
          // Takes the parent names straight from the unit's own list, whereas
          // parentTypeIdentifiers goes through the conformance walk and takes names from the type
          // units it visits. The two can therefore differ, for instance when a named parent has no
          // unit for the walk to visit.
          _QBBindingListEnumerate(db, data->conformsTo, [&](VXStringID, VXStringID parent, bool*) {
            kr::Ref<KRStringRef> text = stringText(db, parent);
            if (text && KRStringGetLength(text.get())) KRArrayAppendValue(parents.get(), text.get());
          });
          if (KRArrayGetCount(parents.get())) put(KRSTR("JWTypeConformsTo"), parents.get());
        }
        if (kr::Ref<KRURLRef> url = referenceURL()) {
          // The URL is made absolute first so that its string stands alone, without a base. The
          // string belongs to the absolute URL, which must live until put has stored it.
          kr::Ref<KRURLRef> absolute = kr::adopt(KRURLCopyAbsoluteURL(url.get()));
          put(KRSTR("JWTypeReferenceURL"), absolute ? KRURLGetString(absolute.get()) : nullptr);
        }
        // The key appears only for wildcard types; for others it is left out and not set to false.
        if (data->flags & kJWTypeFlagWildcard) put(KRSTR("JWTypeIsWildcard"), kKRBooleanTrue);
        return Value(_QBLazyPropertyList::lazyPropertyListWithPropertyList(d.get()).get());
      });
  if (!value || !rz::isKindOf(value.get(), QBPropertyList::staticClass())) return JWTypeRecord::declaration();
  return kr::Ref<const QBPropertyList>(static_cast<const QBPropertyList*>(value.get()));
}

// Never answers null: a unit that cannot be read, a failed lookup and a cached object of the wrong
// type all give an empty set. conformsToTypeIdentifier reads this property from the cache once the
// record is detached.
kr::Ref<KRSetRef> _JWDeclaredTypeRecord::pedigree() const {
  Value value = cachedProperty<Value>(
      kPedigree, [](QBContext* context, VXStoreTableID, VXStoreUnitID unit, const void* bytes) -> Value {
        kr::Ref<KRSetRef> set = bytes ? kr::adopt(_JWTypeGetPedigreeInternal(context, unit, unitOf(bytes))) : nullptr;
        if (!set) set = kr::adopt(KRSetCreate(nullptr, nullptr, 0, &kKRTypeSetCallBacks));
        return object(set);
      });
  kr::Ref<KRSetRef> set = as<KRSetRef>(value, KRSetGetTypeID());
  return set ? set : kr::adopt(KRSetCreate(nullptr, nullptr, 0, &kKRTypeSetCallBacks));
}

// Collects the identifiers one step up the conformance walk, in visiting order and without
// duplicates.
kr::Ref<KROrderedSetRef> _JWDeclaredTypeRecord::parentTypeIdentifiers() const {
  Value value = cachedProperty<Value>(
      kParents, [](QBContext* context, VXStoreTableID, VXStoreUnitID unit, const void* bytes) -> Value {
        kr::Ref<KRMutableOrderedSetRef> parents =
            kr::adopt(KROrderedSetCreateMutable(nullptr, 0, &kKRTypeSetCallBacks));
        if (bytes)
          depthOneIdentifiers(context, unit, _JWTypeSearchConformsToTypesWithBlock,
                              [&](KRStringRef text) { KROrderedSetAddValue(parents.get(), text); });
        // An immutable copy goes into the cache, so the set handed to callers is not the one that
        // was built up here.
        return object(kr::adopt(KROrderedSetCreateCopy(nullptr, parents.get())));
      });
  kr::Ref<KROrderedSetRef> set = as<KROrderedSetRef>(value, KROrderedSetGetTypeID());
  return set ? set : JWTypeRecord::parentTypeIdentifiers();
}

// The downward counterpart of parentTypeIdentifiers: the same one-step collection over the
// conforming types, kept in a plain set, so no order is promised.
kr::Ref<KRSetRef> _JWDeclaredTypeRecord::childTypeIdentifiers() const {
  Value value = cachedProperty<Value>(
      kChildren, [](QBContext* context, VXStoreTableID, VXStoreUnitID unit, const void* bytes) -> Value {
        kr::Ref<KRMutableSetRef> children = kr::adopt(KRSetCreateMutable(nullptr, 0, &kKRTypeSetCallBacks));
        if (bytes)
          depthOneIdentifiers(context, unit, _JWTypeSearchConformingTypesWithBlock,
                              [&](KRStringRef text) { KRSetAddValue(children.get(), text); });
        return object(kr::adopt(KRSetCreateCopy(nullptr, children.get())));
      });
  kr::Ref<KRSetRef> set = as<KRSetRef>(value, KRSetGetTypeID());
  return set ? set : JWTypeRecord::childTypeIdentifiers();
}

kr::Ref<QBRecord> _JWDeclaredTypeRecord::_localizedDescription() const {
  Value value = cachedProperty<Value>(
      kLocalizedDescription, [](QBContext* context, VXStoreTableID, VXStoreUnitID unit, const void* bytes) -> Value {
        if (!bytes) return Value();
        // An ID of 0 means that no description was found, and no record is made for it.
        const _QBLocalizedStringID description = _JWGetLocalizedDescription(context->db.get(), unit);
        return description ? Value(Hooks<RecordFactories>::get().localizedStringRecord(context, description).get())
                           : Value();
      });
  if (!value || !rz::isKindOf(value.get(), QBRecord::staticClass())) return nullptr;
  return kr::Ref<QBRecord>(const_cast<QBRecord*>(static_cast<const QBRecord*>(value.get())));
}

// Merges the icon names held in the unit's fields with the icon dictionary the type declares. With
// a glyph name g in the fields and a declared dictionary that also has JWTypeGlyphName, the
// declared one is kept; without it, g fills the gap.
kr::Ref<KRDictionaryRef> _JWDeclaredTypeRecord::iconDictionary() const {
  Value value = cachedProperty<Value>(
      kIconDictionary, [](QBContext* context, VXStoreTableID, VXStoreUnitID, const void* bytes) -> Value {
        const _JWTypeData* data = unitOf(bytes);
        if (!data) return Value();
        _QBDatabase* db = context->db.get();
        kr::Ref<KRDictionaryRef> declared = data->icons
                                                ? _QBLazyPropertyList::lazyPropertyListWithContext(context, data->icons)
                                                      ->_expensiveDictionaryRepresentation()
                                                : nullptr;
        kr::Ref<KRMutableDictionaryRef> icons = kr::adopt(
            KRDictionaryCreateMutable(nullptr, 0, &kKRTypeDictionaryKeyCallBacks, &kKRTypeDictionaryValueCallBacks));
        if (kr::Ref<KRStringRef> name = kr::adopt(_JWTypeGetIconName(db, data)))
          KRDictionarySetValue(icons.get(), KRSTR("JWTypeIconName"), name.get());
        kr::Ref<KRMutableArrayRef> files = kr::adopt(_JWTypeGetIconNames(db, data));
        // Only the first of the unit's icon names is published under this key, and the count test
        // keeps index 0 in range.
        if (files && KRArrayGetCount(files.get()))
          KRDictionarySetValue(icons.get(), KRSTR("JWTypeIconFile"), KRArrayGetValueAtIndex(files.get(), 0));
        if (kr::Ref<KRStringRef> glyph = kr::adopt(_JWTypeGetGlyphName(db, data)))
          KRDictionarySetValue(icons.get(), KRSTR("JWTypeGlyphName"), glyph.get());
        // With nothing from the unit's fields there is nothing to merge, so the declared
        // dictionary is returned as it is, or none if the type declares none.
        if (!KRDictionaryGetCount(icons.get())) return object(declared);
        // The declared dictionary's entries win over the unit's fields.
        if (declared)
          KRDictionaryApplyFunction(
              declared.get(),
              [](const void* key, const void* entry, void* target) {
                KRDictionarySetValue(static_cast<KRMutableDictionaryRef>(target), key, entry);
              },
              const_cast<void*>(static_cast<const void*>(icons.get())));
        return object(kr::adopt(KRDictionaryCreateCopy(nullptr, icons.get())));
      });
  return as<KRDictionaryRef>(value, KRDictionaryGetTypeID());
}

// Looks for an icon file on the type itself and then on the types it conforms to, at any depth,
// and stops at the first that yields a URL. A type without a usable icon file thus takes one from
// an ancestor.
kr::Ref<KRURLRef> _JWDeclaredTypeRecord::_iconURL() const {
  Value value = cachedProperty<Value>(
      kIconURL, [](QBContext* context, VXStoreTableID, VXStoreUnitID unit, const void* bytes) -> Value {
        if (!bytes) return Value();
        _QBDatabase* db = context->db.get();
        const NeighbourServices& services = neighbourServices();
        kr::Ref<KRURLRef> found;
        (void)_JWTypeSearchConformsToTypesWithBlock(
            db, unit, INT64_MAX, nullptr, [&](JWTypeID, const _JWTypeData* data, int64_t, bool* stop) {
              if (!data->iconFile || (data->flags & kJWTypeFlagKEXTIcon)) return;
              kr::Ref<KRStringRef> iconFile = stringText(db, data->iconFile);
              // Each early return only passes over the type being visited, and the walk goes on to
              // the next one. Only icon files flagged as relative paths are taken, because the URL
              // below is built against the declaring bundle's node.
              if (!iconFile || !(data->flags & kJWTypeFlagRelativeIconPath)) return;
              kr::Ref<FSNode> node;
              // Finding the node may touch the file system, so it is wrapped in the marker for I/O
              // done on a caller's behalf.
              __QBRECORD_IS_PERFORMING_IO_FOR_A_CALLER__([&] {
                if (data->flags & kJWTypeFlagDeclaredByExtension) {
                  node = kr::adopt(services._QBPluginCopyNode(db, data->declaringUnit, nullptr));
                } else {
                  FSNode* made = nullptr;
                  // A result of zero means success here, and made is then adopted as an owned
                  // reference. On any other result the node stays null and the type is passed
                  // over.
                  if (!services._QBBundleCopyNode(db, data->declaringUnit, data->libraryDelegate, 0, &made))
                    node = kr::adopt(made);
                }
              });
              if (!node) return;
              const std::string_view path = kr::utf8(iconFile.get());
              found = kr::adopt(KRURLCreateFromFileSystemRepresentationRelativeToBase(
                  nullptr, reinterpret_cast<const uint8_t*>(path.data()), KRIndex(path.size()), false, node->URL()));
              if (found) *stop = true;
            });
        return object(found);
      });
  return as<KRURLRef>(value, KRURLGetTypeID());
}

// Null at any step, whether no unit, no base data or no alias, gives no bookmark.
kr::Ref<KRDataRef> _JWDeclaredTypeRecord::_declaringBundleBookmark() const {
  Value value = cachedProperty<Value>(
      kBookmark, [](QBContext* context, VXStoreTableID, VXStoreUnitID, const void* bytes) -> Value {
        const _JWTypeData* data = unitOf(bytes);
        const QBBundleBaseData* base = data ? _JWTypeGetBundleBaseData(context->db.get(), data) : nullptr;
        kr::Ref<KRDataRef> bookmark = base ? kr::adopt(_QBAliasGet(context->db.get(), base->bookmark)) : nullptr;
        // The alias bytes lie in the store: the record keeps a copy.
        return bookmark ? object(kr::adopt(KRDataCreateCopy(nullptr, bookmark.get()))) : Value();
      });
  return as<KRDataRef>(value, KRDataGetTypeID());
}

// Joins the declaring bundle's library path and the type's delegate. A library path of /a/lib and
// a delegate of x give /a/lib/x, and a trailing slash on the library path is not doubled. If the
// library path is missing, the delegate is returned alone. Types declared by an extension have no
// delegate path, because their declaringUnit does not name a bundle.
kr::Ref<KRStringRef> _JWDeclaredTypeRecord::_delegatePath() const {
  Value value = cachedProperty<Value>(
      kDelegatePath, [](QBContext* context, VXStoreTableID, VXStoreUnitID, const void* bytes) -> Value {
        const _JWTypeData* data = unitOf(bytes);
        if (!data || (data->flags & kJWTypeFlagDeclaredByExtension) || !data->libraryDelegate) return Value();
        _QBDatabase* db = context->db.get();
        kr::Ref<KRStringRef> delegate = stringText(db, data->libraryDelegate);
        if (!delegate) return Value();
        const QBBundleData* bundle = bundleData(db, data->declaringUnit);
        kr::Ref<KRStringRef> library = bundle && bundle->libraryPath ? stringText(db, bundle->libraryPath) : nullptr;
        if (!library) return object(delegate);
        std::string path(kr::utf8(library.get()));
        if (path.empty() || path.back() != '/') path += '/';
        path += kr::utf8(delegate.get());
        return object(kr::makeString(path));
      });
  return as<KRStringRef>(value, KRStringGetTypeID());
}

// ---- Conformance and related units ----------------------------------------------------------------

bool _JWDeclaredTypeRecord::conformsToTypeIdentifier(KRStringRef other) const {
  if (!other) return false;
  bool conforms = false;
  _ifAttached(
      [&](QBContext* context, VXStoreTableID, VXStoreUnitID unit, const void*) {
        JWTypeID target = 0;
        if (_JWGetActiveTypeForKRStringIdentifier(context->db.get(), other, &target))
          conforms = _JWTypeConformsTo(context->db.get(), unit, target);
      },
      [&] {
        Value cached = _resolvedPropertyValueForGetter(kPedigree);
        kr::Ref<KRSetRef> set = as<KRSetRef>(cached, KRSetGetTypeID());
        if (!set) return;
        // The set compares exact text, so the identifier is lowercased to match the form in which
        // the pedigree is searched.
        conforms = KRSetContainsValue(set.get(), Types::lowerCasedText(other).get());
      });
  return conforms;
}

// The sign of maximumDegree picks the direction: positive walks to ancestors, negative to
// descendants, and 0 visits nothing. With -2 the walk goes down at most 2 steps, and a type found
// at depth 1 is reported with degree -1. The block can end the walk through stop.
void _JWDeclaredTypeRecord::_enumerateRelatedTypeUnitsOrDynamicIds(QBContext* context, uint32_t unit,
                                                                   int64_t maximumDegree,
                                                                   const RelatedItemBlock& block) const {
  if (!context || !maximumDegree) return;
  _QBDatabase* db = context->db.get();
  const bool ancestors = maximumDegree > 0;
  // INT64_MIN has no positive counterpart, and negating it would overflow, so it is mapped to
  // INT64_MAX, in effect no limit.
  const int64_t limit = ancestors ? maximumDegree : (maximumDegree == INT64_MIN ? INT64_MAX : -maximumDegree);
  auto visit = [&](JWTypeID visited, const _JWTypeData*, int64_t depth, bool* stop) {
    if (!depth) return;  // the start
    RelatedItem item;
    item.degreeOfSeparation = ancestors ? depth : -depth;
    item.unit = visited;
    block(item, stop);
  };
  if (ancestors)
    (void)_JWTypeSearchConformsToTypesWithBlock(db, unit, limit, nullptr, visit);
  else
    (void)_JWTypeSearchConformingTypesWithBlock(db, unit, limit, nullptr, visit);
}

// ---- Resolving, coding and detaching --------------------------------------------------------------

const RZPropertyTable& _JWDeclaredTypeRecord::_resolvingMethods() const {
  using R = const _JWDeclaredTypeRecord&;
  static const RZPropertyTable table(
      &JWTypeRecord::_resolvingMethods(),
      {{kRawFlags, [](const RZObject& o) { (void)static_cast<R>(o)._rawFlags(); }},
       {kIdentifier, [](const RZObject& o) { (void)static_cast<R>(o).identifier(); }},
       {kVersion, [](const RZObject& o) { (void)static_cast<R>(o).version(); }},
       {kDeclaringBundle, [](const RZObject& o) { (void)static_cast<R>(o)._declaringBundleRecord(); }},
       {kTagSpecification, [](const RZObject& o) { (void)static_cast<R>(o).tagSpecification(); }},
       {kReferenceURL, [](const RZObject& o) { (void)static_cast<R>(o).referenceURL(); }},
       {kDeclaration, [](const RZObject& o) { (void)static_cast<R>(o).declaration(); }},
       {kPedigree, [](const RZObject& o) { (void)static_cast<R>(o).pedigree(); }},
       {kParents, [](const RZObject& o) { (void)static_cast<R>(o).parentTypeIdentifiers(); }},
       {kChildren, [](const RZObject& o) { (void)static_cast<R>(o).childTypeIdentifiers(); }},
       {kLocalizedDescription, [](const RZObject& o) { (void)static_cast<R>(o)._localizedDescription(); }},
       {kDelegatePath, [](const RZObject& o) { (void)static_cast<R>(o)._delegatePath(); }},
       {kIconDictionary, [](const RZObject& o) { (void)static_cast<R>(o).iconDictionary(); }},
       {kIconURL, [](const RZObject& o) { (void)static_cast<R>(o)._iconURL(); }},
       {kBookmark, [](const RZObject& o) { (void)static_cast<R>(o)._declaringBundleBookmark(); }}});
  return table;
}

// Adds the classes that this record's property values can have to those the caller has already
// gathered. A property that stores a new kind of object needs its class listed here as well. The
// last three are looked up by name, so their headers are not needed.
void _JWDeclaredTypeRecord::addPropertyClasses(std::vector<const RZClass*>& classes) const {
  classes.insert(classes.end(), {RZClass::url(), QBPropertyList::staticClass(), _QBLazyPropertyList::staticClass(),
                                 JWTypeRecord::staticClass(), _JWDeclaredTypeRecord::staticClass(), RZClass::set(),
                                 RZClass::orderedSet(), RZClass::named("QBBundleRecord"),
                                 RZClass::named("QBApplicationRecord"), RZClass::named("_QBLocalizedStringRecord")});
}

// The base class detaches first, and then the bundle record this record holds strongly in its
// cache is detached too. A weakly held bundle is left alone, since it belongs to someone else.
void _JWDeclaredTypeRecord::_detachFromContext(QBContext* context, VXStoreTableID table, VXStoreUnitID unit,
                                               const void* bytes) const {
  JWTypeRecord::_detachFromContext(context, table, unit, bytes);
  Value bundle = _resolvedPropertyValueForGetter(kDeclaringBundle);
  if (bundle && rz::isKindOf(bundle.get(), QBRecord::staticClass()))
    static_cast<const QBRecord*>(bundle.get())->detach();
}

// ---- What bundle records ask of type records -----------------------------------------------------

namespace {

void installTypeRecordServices() {
  TypeRecordServices services;
  services.declaredTypeRecord = [](QBContext* context, VXStoreUnitID unit, bool exported,
                                   const QBRecord* declaringBundle) -> kr::Ref<QBRecord> {
    const _JWTypeData* data = context && context->db ? _JWTypeGet(context->db.get(), unit) : nullptr;
    // The caller says which kind it wants, and a unit of the other kind gives null: asking for
    // exported types skips a unit without the exported flag, and asking for imported ones skips a
    // unit that has it.
    if (!data || ((data->flags & kJWTypeFlagExported) != 0) != exported) return nullptr;
    kr::Ref<_JWDeclaredTypeRecord> record = _JWDeclaredTypeRecord::make(context, unit);
    // Set before the record is handed out, so its first question about the declaring bundle
    // already finds the caller's record.
    record->setWeakDeclaringBundleRecord(declaringBundle);
    return kr::Ref<QBRecord>(record.get());
  };
  // Answers whether the object was a declared type record. Any other object is left untouched and
  // gives false, so a caller can pass mixed records.
  services.setDeclaringBundleRecord = [](const kr::Object* typeRecord, const QBRecord* bundle) {
    const auto* declared = rz::cast<_JWDeclaredTypeRecord>(typeRecord);
    if (declared) declared->setWeakDeclaringBundleRecord(bundle);
    return declared != nullptr;
  };
  Hooks<TypeRecordServices>::install(services);
}

}  // namespace

// Until this has run, the two services above are not in place for the records that ask for them.
// The leading :: names the function in this file's unnamed namespace at global scope.
void Quaybell::Installation::installJWDeclaredTypeRecord() {
  ::installTypeRecordServices();
}
