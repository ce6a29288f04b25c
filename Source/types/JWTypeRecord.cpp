// The type record cluster: the factories (by identifier, by tag, for
// imported types), the base answers, related-type enumeration, equality, and
// making a type record again from its persistent identifier.
#include "Quaybell/types/JWTypeRecord.h"

#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "Kelvane/KRArray.h"
#include "Kelvane/KRDictionary.h"
#include "Kelvane/KRSet.h"
#include "Kelvane/KRString.h"
#include "Kelvane/KRNumber.h"
#include "Kelvane/KRURL.h"
#include "Ostrabase/RZURLResourceKeys.h"
#include "Quaybell/base/QBErrors.h"
#include "Quaybell/base/QBLogging.h"
#include "Quaybell/database/QBContext.h"
#include "Quaybell/database/QBDatabase.h"
#include "Quaybell/database/QBDatabaseContext.h"
#include "Quaybell/database/QBSession.h"
#include "Quaybell/records/QBPersistentIdentifier.h"
#include "Quaybell/tables/QBBindingListData.h"
#include "Quaybell/tables/QBLazyPropertyList.h"
#include "Quaybell/types/JWDynamicTypeIdentifier.h"
#include "Quaybell/types/JWTypeConformance.h"
#include "Quaybell/types/JWTypeLookup.h"
#include "base/ZKRCaseInsensitiveString.h"
#include "database/QBDatabaseContext.h"
#include "filesystem/FSNode.h"
#include "records/QBRecordFactories.h"
#include "types/JWDeclaredTypeRecord.h"
#include "types/JWDynamicTypeRecord.h"
#include "types/JWTypeEnumerator.h"
#include "types/JWTypeData.h"
#include "types/QBBodies.h"

// Turns identifiers, tags, promised file values and persistent identifiers into type records, and
// holds the answers that the specific record classes build on. The factories find or open a
// database context, look for an active unit in the store, and make a declared record from it;
// failing that, some make a dynamic or undeclared record from text alone. A unit of 0 stands for
// "no type" throughout, and as a constraint for "no constraint". Related types are gathered as
// plain items while the record is attached and become records only afterwards, so the caller's
// block runs outside that access.
RZ_REGISTER_CLASS(JWTypeRecord, QBRecord);

using namespace Quaybell;
using Quaybell::Types::typeData;

namespace {

const Log::Handle& log() { return *_QBRecordLog(); }

const RZSelector kLocalizedDescription = RZSelector::named("_localizedDescription");

// Runs body with a context of the default service domain (the calling
// thread's current one when it has one); empty when the process may not map
// the database or no context opens.
template <class Result, class Body>
Result withDatabase(Body body, bool askFirst = true) {
  // Result() is the empty answer: a null reference for the record factories, false for a bool.
  if (askFirst && !_QBCurrentProcessMayMapDatabase()) return Result();
  Database::Context context(_QBDatabaseContextGetCurrentContext());
  // The pointer may belong to the local context object, which ends with this call, so a body must
  // return only things that own what they hold.
  QBContext* opened = context.current() ? context.current() : static_cast<QBContext*>(context);
  if (!opened || !opened->db) return Result();
  return body(opened);
}

kr::Ref<KRStringRef> emptyString() { return kr::makeString(""); }

// The status is dropped because the unit alone tells the outcome. It starts at 0, so a null
// identifier gives 0 without any lookup.
JWTypeID activeUnit(QBContext* context, KRStringRef identifier) {
  JWTypeID unit = 0;
  if (identifier) (void)_JWGetActiveTypeForKRStringIdentifier(context->db.get(), identifier, &unit);
  return unit;
}

// A type record from checked persistent-identifier bytes: a declared record
// while its unit exists (exactly 28 bytes), else a dynamic or undeclared one
// from the UTF-8 tail. Bytes of another table name no type record.
kr::Ref<QBRecord> typeRecordFromPersistentIdentifier(QBContext* context, const uint8_t* bytes, size_t length) {
  VXStoreTableID table = 0;
  VXStoreUnitID unit = 0;
  // This call fills in table and unit, so it has to come before the table check below.
  const bool exists = Record::persistentIdentifierNamesUnit(context, bytes, &table, &unit);
  // This copy of the bytes serves only the log messages.
  kr::Ref<KRDataRef> identifier = kr::adopt(KRDataCreate(nullptr, bytes, KRIndex(length)));
  if (!context || !context->db || table != context->db->schema()->utypeTable) {
    QB_LOG_DEBUG(log(), "Failed to initialize type record with persistent identifier %@ because it names table 0x%llx.",
                 identifier.get(), static_cast<unsigned long long>(table));
    return nullptr;
  }
  // With no bytes after the fixed 28 there is no text to fall back on, so a unit that is gone or
  // has no type data ends in null.
  if (length <= kQBPersistentIdentifierSize) {
    if (!exists || !typeData(context->db.get(), unit)) {
      QB_LOG_DEBUG(log(),
                   "Failed to initialize type record with persistent identifier %@ because the type could not be "
                   "found.",
                   identifier.get());
      return nullptr;
    }
    return kr::Ref<QBRecord>(_JWDeclaredTypeRecord::make(context, unit).get());
  }
  // The tail starts right after the fixed part: 40 bytes in all leave 12 bytes of text. From here
  // on the unit is not consulted, even when it exists.
  kr::Ref<KRStringRef> text =
      kr::adopt(KRStringCreateWithBytes(nullptr, bytes + kQBPersistentIdentifierSize,
                                        KRIndex(length - kQBPersistentIdentifierSize), kKRStringEncodingUTF8, false));
  if (!text) {
    QB_LOG_DEBUG(log(),
                 "Failed to initialize type record with persistent identifier %@ because the stored type was not "
                 "valid UTF-8.",
                 identifier.get());
    return nullptr;
  }
  // The form of the text alone decides between the two classes; the store is not searched for a
  // declaration.
  if (JWTypeIsDynamic(text.get())) return kr::Ref<QBRecord>(_JWDynamicTypeRecord::make(context, text.get()).get());
  return kr::Ref<QBRecord>(_JWUndeclaredTypeRecord::make(context, text.get()).get());
}

// The table is given as a member of the schema, not as a number, since its id is read from the
// schema of the database in use.
void installBodies() {
  Record::registerTableClass(&QBSchema::utypeTable, JWTypeRecord::staticClass(), typeRecordFromPersistentIdentifier);
}

// Takes an array or a set. Any other collection leaves the list empty, so body never runs, and
// elements that are null or not strings are passed over. An array is visited in order and a
// repeated string is visited again.
template <class Handle>
void forEachString(KRTypeRef collection, Handle body) {
  if (!collection) return;
  // These are borrowed pointers, so the collection must stay alive and unchanged until the last
  // body call returns.
  std::vector<const void*> values;
  const KRTypeID type = KRGetTypeID(collection);
  if (type == KRArrayGetTypeID()) {
    const auto array = static_cast<KRArrayRef>(collection);
    values.resize(size_t(KRArrayGetCount(array)));
    if (!values.empty()) KRArrayGetValues(array, KRRangeMake(0, KRIndex(values.size())), values.data());
  } else if (type == KRSetGetTypeID()) {
    const auto set = static_cast<KRSetRef>(collection);
    values.resize(size_t(KRSetGetCount(set)));
    if (!values.empty()) KRSetGetValues(set, values.data());
  }
  for (const void* value : values)
    if (value && KRGetTypeID(value) == KRStringGetTypeID()) body(static_cast<KRStringRef>(value));
}

}  // namespace

// ---- Factories -----------------------------------------------------------------------------------

kr::Ref<JWTypeRecord> JWTypeRecord::_declaredRecord(QBContext* context, uint32_t unit) {
  // The unit is checked against the store first, so one without type data gives null and not a
  // record with nothing behind it.
  if (!context || !typeData(context->db.get(), unit)) return nullptr;
  return kr::Ref<JWTypeRecord>(_JWDeclaredTypeRecord::make(context, unit).get());
}

// The order matters. A dynamic identifier is recognised first and gets a record whatever
// allowUndeclared says; next comes the active declared type; only then does allowUndeclared choose
// between an undeclared record and null.
kr::Ref<JWTypeRecord> JWTypeRecord::_typeRecordWithContext(QBContext* context, KRStringRef identifier,
                                                           bool allowUndeclared) {
  if (!context || !context->db || !identifier || KRGetTypeID(identifier) != KRStringGetTypeID()) return nullptr;
  if (_JWTypeIdentifierIsDynamic(identifier))
    return kr::Ref<JWTypeRecord>(_JWDynamicTypeRecord::make(context, identifier).get());
  if (const JWTypeID unit = activeUnit(context, identifier)) return _declaredRecord(context, unit);
  if (allowUndeclared) return kr::Ref<JWTypeRecord>(_JWUndeclaredTypeRecord::make(context, identifier).get());
  return nullptr;
}

kr::Ref<JWTypeRecord> JWTypeRecord::typeRecordWithIdentifier(KRStringRef identifier) {
  // With false, an identifier that is neither dynamic nor declared by an active type gives null.
  return withDatabase<kr::Ref<JWTypeRecord>>(
      [&](QBContext* context) { return _typeRecordWithContext(context, identifier, false); });
}

kr::Ref<JWTypeRecord> JWTypeRecord::typeRecordWithPotentiallyUndeclaredIdentifier(KRStringRef identifier) {
  // Even with true the result can be null: without a database, or for a null identifier.
  return withDatabase<kr::Ref<JWTypeRecord>>(
      [&](QBContext* context) { return _typeRecordWithContext(context, identifier, true); });
}

// Keys are the identifiers as the caller passed them, not as the records spell them. Identifiers
// without a record are left out, and without a database the result is an empty dictionary, not
// null.
kr::Ref<KRDictionaryRef> JWTypeRecord::typeRecordsWithIdentifiers(KRTypeRef identifiers) {
  kr::Ref<KRMutableDictionaryRef> records = kr::adopt(
      KRDictionaryCreateMutable(nullptr, 0, &kKRTypeDictionaryKeyCallBacks, &kKRTypeDictionaryValueCallBacks));
  (void)withDatabase<bool>([&](QBContext* context) {
    forEachString(identifiers, [&](KRStringRef identifier) {
      if (kr::Ref<JWTypeRecord> record = _typeRecordWithContext(context, identifier, false))
        KRDictionarySetValue(records.get(), identifier, record.get());
    });
    // The value only satisfies the template and is discarded; the records travel through the
    // captured dictionary.
    return true;
  });
  return kr::adopt(KRDictionaryCreateCopy(nullptr, records.get()));
}

// The last resort once no declared type matches a tag. It normally encodes the tag, its class and
// the parent in a dynamic identifier, and gives null when none can be made.
kr::Ref<JWTypeRecord> JWTypeRecord::fallbackDynamicOrBaseTypeRecord(QBContext* context, KRStringRef tag,
                                                                    KRStringRef tagClass, KRStringRef conformingTo) {
  // An extension that looks like a random suffix says nothing about the type, so the parent itself
  // is the better answer. For example, such an extension with "public.data" gives the declared
  // public.data record and no dynamic one.
  if (conformingTo && tagClass && KREqual(tagClass, KRSTR("public.filename-extension")) &&
      _JWExtensionLooksLikeAppendedRandomness(context, tag)) {
    const std::string_view base = kr::utf8(conformingTo);
    // The comparison is exact, so only these three spellings qualify. If the parent has no record,
    // control falls through to the dynamic identifier.
    if (base == "public.data" || base == "public.folder" || base == "public.directory")
      if (kr::Ref<JWTypeRecord> record = _typeRecordWithContext(context, conformingTo, false)) return record;
  }
  kr::Ref<KRStringRef> dynamic = kr::adopt(_JWTypeCreateDynamicIdentifierForTag(context, tagClass, tag, conformingTo));
  if (!dynamic) return nullptr;
  return kr::Ref<JWTypeRecord>(_JWDynamicTypeRecord::make(context, dynamic.get()).get());
}

kr::Ref<JWTypeRecord> JWTypeRecord::typeRecordWithTag(KRStringRef tag, KRStringRef tagClass, KRStringRef conformingTo) {
  return withDatabase<kr::Ref<JWTypeRecord>>([&](QBContext* context) -> kr::Ref<JWTypeRecord> {
    JWTypeID constraint = 0;
    if (conformingTo) constraint = activeUnit(context, conformingTo);
    // A conformingTo that names no active type leaves constraint at 0, which the lookup would read
    // as "any type". The lookup is therefore skipped, and the fallback gets the text as the
    // parent.
    if (!conformingTo || constraint) {
      JWTypeID unit = 0;
      if (_JWTypeGetActiveIdentifierForTag(context->db.get(), tagClass, tag, constraint, &unit))
        return _declaredRecord(context, unit);
    }
    return fallbackDynamicOrBaseTypeRecord(context, tag, tagClass, conformingTo);
  });
}

kr::Ref<JWTypeRecord> JWTypeRecord::typeRecordWithTag(KRStringRef tag, KRStringRef tagClass,
                                                      const JWTypeRecord* conformingTo) {
  // The temporary identifier lives until the end of the full expression, so the borrowed pointer
  // stays valid for the whole call. A null record means no constraint.
  return typeRecordWithTag(tag, tagClass, conformingTo ? conformingTo->identifier().get() : nullptr);
}

kr::Ref<KRArrayRef> JWTypeRecord::typeRecordsWithTag(KRStringRef tag, KRStringRef tagClass, KRStringRef conformingTo) {
  return withDatabase<kr::Ref<KRArrayRef>>([&](QBContext* context) -> kr::Ref<KRArrayRef> {
    _QBDatabase* db = context->db.get();
    JWTypeID constraint = 0;
    // Here an unknown conformingTo gives null at once, whereas typeRecordWithTag goes on to its
    // fallback.
    if (conformingTo && !(constraint = activeUnit(context, conformingTo))) return nullptr;
    kr::Ref<KRMutableArrayRef> records = kr::adopt(KRArrayCreateMutable(nullptr, 0, &kKRTypeArrayCallBacks));
    // Units are gathered first and records made afterwards, which keeps record making out of the
    // walk over the bindings.
    std::vector<JWTypeID> units;
    _JWEnumerateTypesForTag(db, tagClass, tag, [&](JWTypeID unit, const _JWTypeData* data, bool*) {
      // Inactive types are skipped, and a constraint of 0 lets every active one through.
      if (data->isActive() && (!constraint || _JWTypeConformsTo(db, unit, constraint))) units.push_back(unit);
    });
    for (JWTypeID unit : units)
      if (kr::Ref<JWTypeRecord> record = _declaredRecord(context, unit))
        KRArrayAppendValue(records.get(), record.get());
    // The fallback is added only when no declared type matched, so declared and fallback records
    // never mix. If the fallback fails too, the array is empty.
    if (!KRArrayGetCount(records.get()))
      if (kr::Ref<JWTypeRecord> fallback = fallbackDynamicOrBaseTypeRecord(context, tag, tagClass, conformingTo))
        KRArrayAppendValue(records.get(), fallback.get());
    return kr::adopt(KRArrayCreateCopy(nullptr, records.get()));
  });
}

kr::Ref<JWTypeRecord> JWTypeRecord::typeRecordForImportedTypeWithIdentifier(KRStringRef identifier,
                                                                            KRStringRef conformingTo) {
  return withDatabase<kr::Ref<JWTypeRecord>>([&](QBContext* context) -> kr::Ref<JWTypeRecord> {
    _QBDatabase* db = context->db.get();
    JWTypeID unit = activeUnit(context, identifier);
    const _JWTypeData* data = typeData(db, unit);
    if (!data) return nullptr;
    // The store string of the extension class comes from the schema's binding map, so the type's
    // tags are compared by id and not by text.
    const VXStringID extensionClass = db->schema()->bindingMaps[kQBBindingMapExtension].bindingClass;
    VXStringID firstExtension = 0;
    // Only the first extension in the type's tag list counts, so the walk stops there.
    _QBBindingListEnumerateEntryWithClass(db, data->tags, extensionClass, [&](VXStringID, VXStringID tag, bool* stop) {
      firstExtension = tag;
      *stop = true;
    });
    kr::Ref<KRStringRef> extension = firstExtension ? Types::stringText(db, firstExtension) : nullptr;
    if (extension && KRStringGetLength(extension.get())) {
      // Without conformingTo the constraint follows the type's own nature: data is tried first,
      // then package, and 0 is left when it conforms to neither. This keeps a package type from
      // being swapped for a plain data type that claims the same extension.
      JWTypeID constraint = 0;
      if (conformingTo)
        constraint = activeUnit(context, conformingTo);
      else if (_JWTypeConformsTo(db, unit, _JWTypeGetTypeData(db)))
        constraint = _JWTypeGetTypeData(db);
      else if (_JWTypeConformsTo(db, unit, _JWTypeGetTypePackage(db)))
        constraint = _JWTypeGetTypePackage(db);
      JWTypeID replacement = 0;
      // If "abc" is the first extension of the imported type and another type is the active one
      // for "abc" under the constraint, that other type is returned. When nothing is found, unit
      // still holds the imported type.
      if (_JWTypeGetActiveIdentifierForTag(db, KRSTR("public.filename-extension"), extension.get(), constraint,
                                           &replacement))
        unit = replacement;
    }
    return _declaredRecord(context, unit);
  });
}

kr::Ref<JWTypeRecord> JWTypeRecord::_typeRecordWithContext(QBContext* context, KRDictionaryRef values,
                                                           kr::Ref<const RZError>* outError) {
  // Every failure leaves through here, so the caller gets null together with the same
  // data-unavailable error. The error is written only when the caller asked for one.
  auto fail = [&]() -> kr::Ref<JWTypeRecord> {
    if (outError)
      *outError = makeRZError(RZOSStatusErrorDomain, kQBDataUnavailableErr,
                              "+[JWTypeRecord _typeRecordWithContext:forPromiseResourceValues:error:]", 0);
    return nullptr;
  };
  if (!context || !context->db || !values) return fail();
  _QBDatabase* db = context->db.get();
  // A missing key and a value that is not a boolean both count as false.
  auto flag = [&](KRStringRef key) {
    const void* value = KRDictionaryGetValue(values, key);
    return value && KRGetTypeID(value) == KRBooleanGetTypeID() && KRBooleanGetValue(static_cast<KRBooleanRef>(value));
  };
  const void* resourceType = KRDictionaryGetValue(values, RZURLFileResourceTypeKey);
  JWTypeID base = 0;
  // Set only for regular files that are not aliases and for packages. A plain folder named
  // "photos.abc" is therefore just a folder, whatever its extension.
  bool consultExtension = false;
  if (resourceType && KREqual(resourceType, RZURLFileResourceTypeRegular)) {
    if (flag(RZURLIsAliasFileKey)) {
      base = activeUnit(context, KRSTR("com.orvane.alias-file"));
    } else {
      base = _JWTypeGetTypeData(db);
      consultExtension = true;
    }
  } else if (resourceType && KREqual(resourceType, RZURLFileResourceTypeDirectory)) {
    // The package flag is tested before the volume flag, so a directory with both is typed as a
    // package.
    if (flag(RZURLIsPackageKey)) {
      base = _JWTypeGetTypePackage(db);
      consultExtension = true;
    } else if (flag(RZURLIsVolumeKey)) {
      base = _JWTypeGetTypeVolume(db);
    } else {
      base = _JWTypeGetTypeFolder(db);
    }
  } else if (resourceType && KREqual(resourceType, RZURLFileResourceTypeSymbolicLink)) {
    base = activeUnit(context, KRSTR("public.symlink"));
  }
  // Reached with 0 for a missing or unlisted resource type, and also when the store has no active
  // type for the base.
  if (!base) return fail();
  const void* name = KRDictionaryGetValue(values, RZURLNameKey);
  kr::Ref<KRStringRef> extension;
  if (consultExtension && name && KRGetTypeID(name) == KRStringGetTypeID()) {
    KRRange primary{kKRNotFound, 0};
    _KRGetPathExtensionRangesFromPathComponent(static_cast<KRStringRef>(name), &primary, nullptr);
    // In "report.txt" the extension is the range at 7 with length 3. An empty range counts as no
    // extension, and the base type then answers below.
    if (primary.location != kKRNotFound && primary.length > 0)
      extension = kr::adopt(KRStringCreateWithSubstring(nullptr, static_cast<KRStringRef>(name), primary));
  }
  kr::Ref<JWTypeRecord> record;
  if (extension) {
    JWTypeID unit = 0;
    // The base acts as the constraint, so an extension on a package can only pick a type that
    // conforms to package.
    if (_JWTypeGetActiveIdentifierForTag(db, KRSTR("public.filename-extension"), extension.get(), base, &unit)) {
      record = _declaredRecord(context, unit);
    } else if (const _JWTypeData* baseData = typeData(db, base)) {
      // With no declared match, the base's own identifier becomes the parent of the dynamic type,
      // so the record still tells a file from a package.
      kr::Ref<KRStringRef> parent = Types::stringText(db, baseData->identifier);
      kr::Ref<KRStringRef> dynamic = kr::adopt(_JWTypeCreateDynamicIdentifierForTag(
          context, KRSTR("public.filename-extension"), extension.get(), parent.get()));
      if (dynamic) record = kr::Ref<JWTypeRecord>(_JWDynamicTypeRecord::make(context, dynamic.get()).get());
    }
  } else {
    record = _declaredRecord(context, base);
  }
  return record ? record : fail();
}

kr::Ref<JWTypeRecord> JWTypeRecord::typeRecordForPromiseAtURL(KRURLRef url, kr::Ref<const RZError>* outError) {
  kr::Ref<FSNode> node = FSNode::nodeWithURL(url, 0, outError);
  if (!node) return nullptr;
  // The context is opened here and not through withDatabase, because its error has to reach the
  // caller.
  Database::Context context(_QBDatabaseContextGetCurrentContext());
  QBContext* opened = context.current() ? context.current() : static_cast<QBContext*>(context);
  if (!opened || !opened->db) {
    if (outError) *outError = kr::Ref<const RZError>(context.error());
    return nullptr;
  }
  kr::Ref<KRDictionaryRef> values;
  // The values are assigned through the captured reference, and on failure the node has already
  // been given outError to fill.
  __QBRECORD_IS_PERFORMING_IO_FOR_A_CALLER__([&] { values = node->sideFaultResourceValuesWithError(outError); });
  if (!values) return nullptr;
  return _typeRecordWithContext(opened, values.get(), outError);
}

kr::Ref<QBEnumerator> JWTypeRecord::enumerator() { return kr::Ref<QBEnumerator>(_QBTypeEnumerator::make().get()); }

bool JWTypeRecord::_typeIdentifierConformsToTypeIdentifier(KRStringRef a, KRStringRef b) {
  if (!_QBCurrentProcessMayMapDatabase()) return false;
  // Only a dynamic or declared first identifier can conform to anything here; an undeclared one
  // has no record and gives false.
  kr::Ref<JWTypeRecord> record = typeRecordWithIdentifier(a);
  return record && record->conformsToTypeIdentifier(b);
}

// ---- Base answers ------------------------------------------------------------------------------------

kr::Ref<KRStringRef> JWTypeRecord::identifier() const { return emptyString(); }

kr::Ref<const kr::Object> JWTypeRecord::version() const { return nullptr; }

kr::Ref<const QBPropertyList> JWTypeRecord::declaration() const {
  return kr::Ref<const QBPropertyList>(_QBLazyPropertyList::lazyPropertyListWithPropertyList(nullptr).get());
}

// An empty list, not null, since preferredTagOfClass uses the result without checking it.
// Overrides must keep to that.
kr::Ref<const QBPropertyList> JWTypeRecord::tagSpecification() const {
  return kr::Ref<const QBPropertyList>(_QBLazyPropertyListGetSharedEmptyPropertyList());
}

// The preferred tag is simply the first one listed for the class, so the order in the tag
// specification matters. A missing class or an empty list gives null.
kr::Ref<KRStringRef> JWTypeRecord::preferredTagOfClass(KRStringRef tagClass) const {
  if (!tagClass) return nullptr;
  kr::Ref<const kr::Object> tags = tagSpecification()->objectForKey(tagClass, RZClass::array(), RZClass::string());
  if (!tags || tags->typeID() != KRArrayGetTypeID()) return nullptr;
  const auto array = rz::handle<KRArrayRef>(tags.get());
  if (!KRArrayGetCount(array)) return nullptr;
  // Not adopted, because the array owns the element; the new reference keeps the string alive
  // after tags is released.
  return kr::Ref<KRStringRef>(static_cast<KRStringRef>(KRArrayGetValueAtIndex(array, 0)));
}

// A type belongs to its own pedigree, so the base answer has one member and is not empty.
kr::Ref<KRSetRef> JWTypeRecord::pedigree() const {
  kr::Ref<KRStringRef> own = identifier();
  const void* values[] = {own.get()};
  return kr::adopt(KRSetCreate(nullptr, values, 1, &kKRTypeSetCallBacks));
}

kr::Ref<KROrderedSetRef> JWTypeRecord::parentTypeIdentifiers() const {
  return kr::adopt(KROrderedSetCreate(nullptr, nullptr, 0, &kKRTypeSetCallBacks));
}

kr::Ref<KRSetRef> JWTypeRecord::childTypeIdentifiers() const {
  return kr::adopt(KRSetCreate(nullptr, nullptr, 0, &kKRTypeSetCallBacks));
}

bool JWTypeRecord::conformsToTypeIdentifier(KRStringRef) const { return false; }

bool JWTypeRecord::conformsToTypeRecord(const JWTypeRecord* other) const {
  return other && conformsToTypeIdentifier(other->identifier().get());
}

// Looks only at direct parents. The argument is lower-cased first, so "Public.Data" is looked up
// as "public.data", and overrides of parentTypeIdentifiers must return lower-case identifiers to
// be found.
bool JWTypeRecord::isChildOfTypeIdentifier(KRStringRef other) const {
  if (!other) return false;
  kr::Ref<KROrderedSetRef> parents = parentTypeIdentifiers();
  return parents && KROrderedSetContainsValue(parents.get(), Types::lowerCasedText(other).get());
}

kr::Ref<KRStringRef> JWTypeRecord::localizedDescription() const {
  kr::Ref<QBRecord> description = _localizedDescription();
  return description ? Hooks<RecordFactories>::get().localizedStringValue(description.get()) : nullptr;
}

// ---- Related types -------------------------------------------------------------------------------------

void JWTypeRecord::enumeratePedigree(const RelatedTypeBlock& block) const { _enumerateRelatedTypes(INT64_MAX, block); }
// The sign of the degree gives the direction, positive towards ancestors and negative towards
// descendants, and its size gives the limit. The two extremes mean no limit, while 1 and -1 stop
// at direct parents and children.
void JWTypeRecord::enumerateDescendants(const RelatedTypeBlock& block) const {
  _enumerateRelatedTypes(INT64_MIN, block);
}
void JWTypeRecord::enumerateParentTypes(const RelatedTypeBlock& block) const { _enumerateRelatedTypes(1, block); }
void JWTypeRecord::enumerateChildTypes(const RelatedTypeBlock& block) const { _enumerateRelatedTypes(-1, block); }

// Does nothing, so a record class without its own version reports no related types.
void JWTypeRecord::_enumerateRelatedTypeUnitsOrDynamicIds(QBContext*, uint32_t, int64_t,
                                                          const RelatedItemBlock&) const {}

// The no-server lock exists only in a process without a daemon; the lock
// analysis cannot follow a lock taken on a condition.
void JWTypeRecord::_enumerateRelatedTypes(int64_t maximumDegree,
                                          const RelatedTypeBlock& block) const QB_NO_THREAD_SAFETY_ANALYSIS {
  if (!block) return;
  std::vector<RelatedItem> items;
  kr::Ref<_QBDatabase> db;
  _ifAttached(
      [&](QBContext* context, VXStoreTableID, VXStoreUnitID unit, const void*) {
        // This reference keeps the database alive after the attached access ends. It also marks
        // the path taken: db stays null when the record is detached.
        db = context->db;
        _enumerateRelatedTypeUnitsOrDynamicIds(context, unit, maximumDegree,
                                               [&](const RelatedItem& item, bool*) { items.push_back(item); });
      },
      [&] {
        // Detached: the record as this process's database has it.
        if (!_QBCurrentProcessMayMapDatabase()) return;
        // The persistent identifier is tried first and the plain identifier second, which finds
        // only dynamic and declared types.
        kr::Ref<QBRecord> again;
        if (kr::Ref<KRDataRef> identifier = persistentIdentifier())
          again = QBRecord::initWithPersistentIdentifier(identifier.get(), JWTypeRecord::staticClass());
        if (!again) again = kr::Ref<QBRecord>(typeRecordWithIdentifier(this->identifier().get()).get());
        // Requiring an attached record keeps this from recursing without end. The nested call runs
        // the block itself, and the null db then ends this outer call.
        if (again && again->isAttached())
          static_cast<const JWTypeRecord&>(*again)._enumerateRelatedTypes(maximumDegree, block);
      });
  if (!db || items.empty()) return;
  dispatch::RecursiveLock* noServer = _QBDatabaseGetNoServerLock();
  if (noServer) noServer->lock();
  // The records are made in a context of their own over the retained database, not in the one seen
  // while gathering.
  QBContext context{db};
  bool stop = false;
  for (const RelatedItem& item : items) {
    kr::Ref<JWTypeRecord> record =
        item.dynamicIdentifier
            ? kr::Ref<JWTypeRecord>(_JWDynamicTypeRecord::make(&context, item.dynamicIdentifier.get()).get())
            : _declaredRecord(&context, item.unit);
    // An item that no longer yields a record is skipped and the others still reach the block.
    if (!record) continue;
    block(record.get(), item.degreeOfSeparation, &stop);
    // Leaves the loop and not the function, so the unlock below still runs.
    if (stop) break;
  }
  if (noServer) noServer->unlock();
}

// ---- Identity and detaching ------------------------------------------------------------------------------

bool JWTypeRecord::equals(const kr::Object& other) const noexcept {
  if (this == &other) return true;
  // Any two type records can be equal, whatever their classes: a declared and an undeclared one
  // match when their identifiers differ only in case.
  if (!rz::isKindOf(&other, JWTypeRecord::staticClass())) return false;
  kr::Ref<KRStringRef> mine = identifier();
  kr::Ref<KRStringRef> theirs = static_cast<const JWTypeRecord&>(other).identifier();
  return _ZKRStringEqualCaseInsensitive(mine.get(), theirs.get());
}

KRHashCode JWTypeRecord::hash() const noexcept {
  // Equal records (identifiers equal ignoring case) hash equal.
  return _ZKRStringHashCaseInsensitive(identifier().get());
}

// The caller owns the returned string and must release it.
KRStringRef JWTypeRecord::copyDebugDescription() const {
  kr::Ref<KRStringRef> own = identifier();
  return KRStringCreateWithFormat(nullptr, nullptr, KRSTR("<%@ %p> { identifier: %@ }"), rzClass()->nameString(),
                                  static_cast<const void*>(this), own.get());
}

// Runs while the context is still at hand. The identifier's value is dropped, as only the call
// matters, and the description is resolved now because it could not be read through this context
// later.
void JWTypeRecord::_detachFromContext(QBContext*, VXStoreTableID, VXStoreUnitID, const void*) const {
  (void)identifier();
  kr::Ref<const kr::Object> description = _resolvedPropertyValueForGetter(kLocalizedDescription);
  // The description can be a record of its own with its own attachment, so it is detached too; a
  // value of another kind needs nothing.
  if (description && rz::isKindOf(description.get(), QBRecord::staticClass()))
    static_cast<const QBRecord*>(description.get())->detach();
}

KRSetRef _JWTypeRecordGetClasses(void) {
  // Built once on first use, with initialisation that C++ makes thread-safe, and kept for the life
  // of the process. Callers borrow the set and must not release it. The count passed to
  // KRSetCreate has to match the array when a class is added.
  static KRSetRef classes = [] {
    const void* values[] = {JWTypeRecord::staticClass(), _JWDeclaredTypeRecord::staticClass(),
                            _JWDynamicTypeRecord::staticClass(), _JWUndeclaredTypeRecord::staticClass()};
    return KRSetCreate(nullptr, values, 4, &kKRTypeSetCallBacks);
  }();
  return classes;
}

// Connects the type table to typeRecordFromPersistentIdentifier, so it must run before type
// records are made again from stored bytes. The leading :: selects the function in the unnamed
// namespace above.
void Quaybell::Installation::installJWTypeRecord() {
  ::installBodies();
}
