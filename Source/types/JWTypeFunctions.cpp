// The exported type functions: thin questions to the type record of an
// identifier, and the few answered from the identifier's text or the
// database directly; the exported constant strings.
#include "Quaybell/types/JWTypeFunctions.h"

#include <cstdio>
#include <string>
#include <vector>

#include "Kelvane/KROrderedSet.h"
#include "Quaybell/base/QBDefaults.h"
#include "Quaybell/base/QBLogging.h"
#include "Quaybell/database/QBContext.h"
#include "Quaybell/database/QBDatabase.h"
#include "Quaybell/database/QBDatabaseContext.h"
#include "Quaybell/database/QBSession.h"
#include "Quaybell/types/JWDynamicTypeIdentifier.h"
#include "Quaybell/types/JWTypeData.h"
#include "Quaybell/types/JWTypeLookup.h"
#include "Quaybell/types/JWTypeRecord.h"
#include "base/ZKRCaseInsensitiveString.h"
#include "database/QBDatabaseContext.h"
#include "database/QBQueryContext.h"
#include "filesystem/FSNode.h"
#include "filesystem/FSNodeBookmark.h"
#include "records/QBRecordFactories.h"
#include "tables/QBHooks.h"
#include "types/JWThreadTypeMemo.h"
#include "types/JWTypeData.h"

// Each list below calls this macro once per entry, so a constant added to a list is defined here
// without another edit. A const object has internal linkage in C++ unless an extern declaration
// came first, so the included headers must declare each name for other files to link to it.
#define QB_JW_DEFINE_CONSTANT(name, value) const KRStringRef name = KRSTR(value);
QB_JW_DECLARATION_KEYS(QB_JW_DEFINE_CONSTANT)
QB_JW_TAG_CLASSES(QB_JW_DEFINE_CONSTANT)
QB_JW_TYPE_IDENTIFIERS(QB_JW_DEFINE_CONSTANT)
#undef QB_JW_DEFINE_CONSTANT

using namespace Quaybell;

namespace {

// Null in gives null out, and an identifier without a record gives null too, so the callers below
// test the result before using it.
kr::Ref<JWTypeRecord> recordOf(KRStringRef identifier) {
  return identifier ? JWTypeRecord::typeRecordWithIdentifier(identifier) : nullptr;
}
// The gate for questions that only a declaration can answer: a malformed or dynamic identifier is
// turned away before any record is looked up.
bool validNonDynamic(KRStringRef identifier) {
  return _JWTypeIdentifierIsValid(identifier) && !_JWTypeIdentifierIsDynamic(identifier);
}
template <class Handle>
Handle leak(kr::Ref<Handle> value) {
  // Gives the reference up to the caller, as the Copy and Create functions promise; a plain get()
  // would leave the caller with an object released when value dies.
  return value.leak();
}

// The result is in the set's own order, which callers must not rely on; a null or empty set gives
// an empty array, not null.
KRArrayRef arrayOfSet(KRSetRef set) {
  std::vector<const void*> values(size_t(set ? KRSetGetCount(set) : 0));
  if (!values.empty()) KRSetGetValues(set, values.data());
  return KRArrayCreate(nullptr, values.data(), KRIndex(values.size()), &kKRTypeArrayCallBacks);
}

// The tags of the class in the record's tags dictionary (tagSpecification),
// when that entry is an array of strings.
kr::Ref<KRArrayRef> tagsOfClass(const JWTypeRecord& record, KRStringRef tagClass) {
  // The two classes ask for an array whose members are strings, so a class whose tags are held in
  // another form gives nothing here.
  kr::Ref<const kr::Object> tags =
      record.tagSpecification()->objectForKey(tagClass, RZClass::array(), RZClass::string());
  // The type is tested once more before the handle is reinterpreted, since the cast itself checks
  // nothing.
  if (!tags || tags->typeID() != KRArrayGetTypeID()) return nullptr;
  return kr::Ref<KRArrayRef>(rz::handle<KRArrayRef>(tags.get()));
}

}  // namespace

// ---- Identifier tests --------------------------------------------------------------------------

int32_t _JWTypeGetStatus(KRStringRef identifier) {
  // The order of the tests matters: malformed text gives -1 and a dynamic identifier 2 before any
  // record is read, so 0 is left to mean a well-formed identifier that nothing declares.
  if (!_JWTypeIdentifierIsValid(identifier)) return -1;
  if (_JWTypeIdentifierIsDynamic(identifier)) return 2;
  kr::Ref<JWTypeRecord> record = recordOf(identifier);
  return record && record->isDeclared() ? 1 : 0;
}

// Only status 1 counts; the statuses -1 and 2 are non-zero, so testing the status for truth would
// be wrong.
Boolean JWTypeIsDeclared(KRStringRef identifier) { return _JWTypeGetStatus(identifier) == 1; }

Boolean JWTypeEqual(KRStringRef a, KRStringRef b) {
  // Null equals nothing, not even another null.
  if (!a || !b) return false;
  return a == b || _ZKRStringEqualCaseInsensitive(a, b);
}

// Ignores case because JWTypeEqual does: "public.JPEG" and "public.jpeg" are equal and so must
// share a hash, or tables keyed with this pair of functions would miss entries.
KRHashCode _JWTypeHash(KRStringRef identifier) { return identifier ? _ZKRStringHashCaseInsensitive(identifier) : 0; }

// An identifier with no record, null included, is not a wildcard.
Boolean _JWTypeIsWildcard(KRStringRef identifier) {
  kr::Ref<JWTypeRecord> record = recordOf(identifier);
  return record && record->isWildcard();
}

void JWTypeShow(KRStringRef identifier) {
  kr::Ref<KRStringRef> description = rz::description(rz::object(identifier));
  // Goes to stderr; the std::string temporary keeps the characters alive until fprintf returns.
  std::fprintf(stderr, "%s\n", description ? std::string(kr::utf8(description.get())).c_str() : "(null)");
}

// ---- Tags -------------------------------------------------------------------------------------------

// The type record's answer without the record where the tag names a
// declared type: the unit's identifier string, as the thread keeps it (and
// the tag's unit too, when no constraint is given).
KRStringRef JWTypeCreatePreferredIdentifierForTag(KRStringRef tagClass, KRStringRef tag, KRStringRef conformingTo) {
  // The mapping test comes before the query context is made, so a process that may not map the
  // database gets null without trying to open it.
  if (!tag || !tagClass || !_QBCurrentProcessMayMapDatabase()) return nullptr;
  Database::QueryContext query;
  // The context is borrowed from query, which has to stay in scope for as long as context and db
  // are used.
  QBContext* context = query;
  if (!context || !context->db) return nullptr;
  _QBDatabase* db = context->db.get();
  // Must start at 0: the lookup below can return without writing it when the text is not a string
  // or is not in the store.
  JWTypeID constraint = 0;
  if (conformingTo) (void)_JWGetActiveTypeForKRStringIdentifier(db, conformingTo, &constraint);
  // A constraint that names no active type must not go on as 0, because activeTypeForTag reads 0
  // as "no constraint" and would return a type the caller ruled out. Such a call skips to the
  // fallback, which receives the constraint as text.
  if (!conformingTo || constraint) {
    JWTypeID unit = 0;
    // Without a constraint the thread remembers the answer for the strings.
    const bool found = conformingTo ? _JWTypeGetActiveIdentifierForTag(db, tagClass, tag, constraint, &unit) != nullptr
                                    : Types::threadActiveUnitForTag(db, tagClass, tag, &unit);
    if (found) {
      // The kept string is the quick answer; when the thread has none for this unit, the declared
      // record supplies the identifier instead.
      if (KRStringRef identifier = Types::threadCopyIdentifierString(db, unit)) return identifier;
      kr::Ref<JWTypeRecord> record = JWTypeRecord::_declaredRecord(context, unit);
      return record ? leak(record->identifier()) : nullptr;
    }
  }
  // Reached when no active type has the tag under the constraint, or when the constraint itself is
  // unknown.
  kr::Ref<JWTypeRecord> record = JWTypeRecord::fallbackDynamicOrBaseTypeRecord(context, tag, tagClass, conformingTo);
  return record ? leak(record->identifier()) : nullptr;
}

KRArrayRef JWTypeCreateAllIdentifiersForTag(KRStringRef tagClass, KRStringRef tag, KRStringRef conformingTo) {
  if (!tag || !tagClass) return nullptr;
  // The constraint is passed on as text; null records give null here, while an empty list of
  // records gives an empty array.
  kr::Ref<KRArrayRef> records = JWTypeRecord::typeRecordsWithTag(tag, tagClass, conformingTo);
  if (!records) return nullptr;
  KRMutableArrayRef identifiers = KRArrayCreateMutable(nullptr, 0, &kKRTypeArrayCallBacks);
  for (KRIndex i = 0, n = KRArrayGetCount(records.get()); i < n; ++i) {
    const auto* record = static_cast<const JWTypeRecord*>(KRArrayGetValueAtIndex(records.get(), i));
    // identifier() returns a temporary reference that ends with this statement, so the array needs
    // the hold that its KRType callbacks take.
    KRArrayAppendValue(identifiers, record->identifier().get());
  }
  return identifiers;
}

// Null covers several cases alike: a null argument, no record for the identifier, and no array of
// strings under the class.
KRArrayRef JWTypeCopyAllTagsWithClass(KRStringRef identifier, KRStringRef tagClass) {
  if (!identifier || !tagClass) return nullptr;
  kr::Ref<JWTypeRecord> record = recordOf(identifier);
  return record ? leak(tagsOfClass(*record, tagClass)) : nullptr;
}

// The preferred tag is simply the first in the list, so the order of tags in the declaration
// decides it.
KRStringRef JWTypeCopyPreferredTagWithClass(KRStringRef identifier, KRStringRef tagClass) {
  kr::Ref<KRArrayRef> tags = kr::adopt(JWTypeCopyAllTagsWithClass(identifier, tagClass));
  if (!tags || !KRArrayGetCount(tags.get())) return nullptr;
  // The array is released on return, so the caller gets a copy of its own and not a string
  // borrowed from it.
  return KRStringCreateCopy(nullptr, static_cast<KRStringRef>(KRArrayGetValueAtIndex(tags.get(), 0)));
}

// Makes one dynamic identifier for each string tag of the type, whatever its class, all under the
// same parent.
KRArrayRef _JWTypeCopyDynamicIdentifiersForTags(KRStringRef identifier) {
  if (!identifier) return nullptr;
  // An identifier that is already dynamic is its own answer and comes back as the single member.
  if (JWTypeIsDynamic(identifier)) {
    const void* values[] = {identifier};
    return KRArrayCreate(nullptr, values, 1, &kKRTypeArrayCallBacks);
  }
  kr::Ref<JWTypeRecord> record = recordOf(identifier);
  if (!record) return nullptr;
  // The first match in the order data, package, folder wins: a type that conforms to both package
  // and folder but not to data gets the package. It stays null when none fits, and the identifiers
  // are then made without a parent.
  KRStringRef parent = nullptr;
  for (KRStringRef candidate : {kJWTypeData, kJWTypePackage, kJWTypeFolder})
    if (!parent && record->conformsToTypeIdentifier(candidate)) parent = candidate;
  kr::Ref<KRDictionaryRef> tags = record->tagSpecification()->_expensiveDictionaryRepresentation();
  // A set, so that tags leading to the same dynamic identifier are listed once.
  kr::Ref<KRMutableSetRef> made = kr::adopt(KRSetCreateMutable(nullptr, 0, &kKRTypeSetCallBacks));
  const KRIndex classes = tags ? KRDictionaryGetCount(tags.get()) : 0;
  std::vector<const void*> keys(static_cast<size_t>(classes));
  std::vector<const void*> values(static_cast<size_t>(classes));
  if (classes) KRDictionaryGetKeysAndValues(tags.get(), keys.data(), values.data());
  for (KRIndex c = 0; c < classes; ++c) {
    // The dictionary is untyped, so both sides are checked before the casts below; an entry whose
    // value is not an array is passed over, not treated as a single tag.
    if (KRGetTypeID(keys[size_t(c)]) != KRStringGetTypeID() || KRGetTypeID(values[size_t(c)]) != KRArrayGetTypeID())
      continue;
    const auto list = static_cast<KRArrayRef>(values[size_t(c)]);
    for (KRIndex t = 0, n = KRArrayGetCount(list); t < n; ++t) {
      const void* tag = KRArrayGetValueAtIndex(list, t);
      if (KRGetTypeID(tag) != KRStringGetTypeID()) continue;
      kr::Ref<KRStringRef> dynamic = kr::adopt(_JWTypeCreateDynamicIdentifierForTag(
          nullptr, static_cast<KRStringRef>(keys[size_t(c)]), static_cast<KRStringRef>(tag), parent));
      // A tag for which no identifier can be made is dropped without failing the rest.
      if (dynamic) KRSetAddValue(made.get(), dynamic.get());
    }
  }
  // Nothing made gives null, not an empty array.
  return KRSetGetCount(made.get()) ? arrayOfSet(made.get()) : nullptr;
}

// ---- Hierarchy ------------------------------------------------------------------------------------------

KRArrayRef JWTypeCopyParentIdentifiers(KRStringRef identifier) {
  kr::Ref<JWTypeRecord> record = recordOf(identifier);
  if (!record) return nullptr;
  kr::Ref<KROrderedSetRef> parents = record->parentTypeIdentifiers();
  if (!parents) return nullptr;
  // An ordered set is copied out in its own order, so the parents keep the sequence the record
  // gave them, unlike the results of arrayOfSet.
  std::vector<const void*> values(size_t(KROrderedSetGetCount(parents.get())));
  if (!values.empty()) KROrderedSetGetValues(parents.get(), values.data());
  return KRArrayCreate(nullptr, values.data(), KRIndex(values.size()), &kKRTypeArrayCallBacks);
}

KRArrayRef JWTypeCopyChildIdentifiers(KRStringRef identifier) {
  // Malformed and dynamic identifiers get null before any record is asked for its children.
  if (!validNonDynamic(identifier)) return nullptr;
  kr::Ref<JWTypeRecord> record = recordOf(identifier);
  kr::Ref<KRSetRef> children = record ? record->childTypeIdentifiers() : nullptr;
  return children ? arrayOfSet(children.get()) : nullptr;
}

KRSetRef _JWTypeCopyPedigreeSet(KRStringRef identifier) {
  kr::Ref<JWTypeRecord> record = recordOf(identifier);
  return record ? leak(record->pedigree()) : nullptr;
}

// The array form of the pedigree set; unlike that set it has an answer even where there is no
// record.
KRArrayRef _JWTypeCopyPedigree(KRStringRef identifier) {
  kr::Ref<KRSetRef> set = kr::adopt(_JWTypeCopyPedigreeSet(identifier));
  // A dynamic identifier whose pedigree has a single member is treated as having none, and ends as
  // an empty array below.
  if (set && KRSetGetCount(set.get()) == 1 && JWTypeIsDynamic(identifier)) set = nullptr;
  // Malformed text without a pedigree is returned as its own sole member; well-formed text without
  // one falls through to the empty array.
  if (!set && identifier && !_JWTypeIdentifierIsValid(identifier)) {
    const void* values[] = {identifier};
    return KRArrayCreate(nullptr, values, 1, &kKRTypeArrayCallBacks);
  }
  return set ? arrayOfSet(set.get()) : KRArrayCreate(nullptr, nullptr, 0, &kKRTypeArrayCallBacks);
}

// ---- Declarations -------------------------------------------------------------------------------------------

KRStringRef JWTypeCopyDescription(KRStringRef identifier) {
  if (!validNonDynamic(identifier)) return nullptr;
  kr::Ref<JWTypeRecord> record = recordOf(identifier);
  return record ? leak(record->localizedDescription()) : nullptr;
}

KRDictionaryRef _JWTypeCopyDescriptionLocalizationDictionary(KRStringRef identifier) {
  // No validNonDynamic gate here, unlike JWTypeCopyDescription, so the record alone decides what a
  // dynamic identifier gives.
  kr::Ref<JWTypeRecord> record = recordOf(identifier);
  kr::Ref<QBRecord> description = record ? record->_localizedDescription() : nullptr;
  return description ? leak(Hooks<RecordFactories>::get().localizedStringAllValues(description.get())) : nullptr;
}

KRDictionaryRef JWTypeCopyDeclaration(KRStringRef identifier) {
  if (!validNonDynamic(identifier)) return nullptr;
  kr::Ref<JWTypeRecord> record = recordOf(identifier);
  return record ? leak(record->declaration()->_expensiveDictionaryRepresentation()) : nullptr;
}

KRURLRef JWTypeCopyDeclaringBundleURL(KRStringRef identifier) {
  if (!validNonDynamic(identifier)) return nullptr;
  kr::Ref<JWTypeRecord> record = recordOf(identifier);
  if (!record) return nullptr;
  // Only a declaring bundle the record has already read gives the URL; the
  // record reads nothing new for it (the bookmark below names the bundle).
  kr::Ref<const kr::Object> resolved =
      record->_resolvedPropertyValueForGetter(RZSelector::named("_declaringBundleRecord"));
  if (const auto* bundle = rz::cast<QBRecord>(resolved.get()))
    if (kr::Ref<KRURLRef> url = Hooks<RecordFactories>::get().bundleRecordURL(bundle)) return url.leak();
  // The second way, used when the bundle record is not yet resolved or has no URL: the stored
  // bookmark is resolved to a node.
  kr::Ref<KRDataRef> bookmark = record->_declaringBundleBookmark();
  if (!bookmark) return nullptr;
  kr::Ref<FSNode> node = FSNodeBookmarks::nodeByResolvingBookmarkData(bookmark.get(), nullptr, nullptr, nullptr);
  if (node)
    if (kr::Ref<KRStringRef> delegate = record->_delegatePath())
      node = node->childNodeWithRelativePath(delegate.get(), kFSNodeFlagIsDirectory, nullptr);
  // The node is null when the bookmark did not resolve, or when the delegate path led to no child;
  // either way there is no URL.
  return node ? KRURLCopyAbsoluteURL(node->URL()) : nullptr;
}

KRURLRef _JWTypeCopyIconFileURL(KRStringRef identifier) {
  kr::Ref<JWTypeRecord> record = recordOf(identifier);
  return record ? leak(record->_iconURL()) : nullptr;
}

namespace {

// Shared by the icon and glyph names, which differ only in the key. The value is checked to be a
// string and then copied, because the dictionary is released on return.
KRStringRef iconValue(KRStringRef identifier, KRStringRef key) {
  kr::Ref<JWTypeRecord> record = recordOf(identifier);
  kr::Ref<KRDictionaryRef> icons = record ? record->iconDictionary() : nullptr;
  const void* value = icons ? KRDictionaryGetValue(icons.get(), key) : nullptr;
  return value && KRGetTypeID(value) == KRStringGetTypeID()
             ? KRStringCreateCopy(nullptr, static_cast<KRStringRef>(value))
             : nullptr;
}

}  // namespace

KRStringRef _JWTypeCopyIconName(KRStringRef identifier) { return iconValue(identifier, _kJWTypeIconNameKey); }
KRStringRef _JWTypeCopyGlyphName(KRStringRef identifier) { return iconValue(identifier, _kJWTypeGlyphNameKey); }

KRArrayRef _JWCopyDeclaredTypeIdentifiers(void) {
  if (!_QBCurrentProcessMayMapDatabase()) return nullptr;
  Database::Context context(_QBDatabaseContextGetCurrentContext());
  // A context that is already current is used as it is; the conversion is asked for only when
  // there is none.
  QBContext* opened = context.current() ? context.current() : static_cast<QBContext*>(context);
  if (!opened || !opened->db) return nullptr;
  _QBDatabase* db = opened->db.get();
  KRMutableArrayRef identifiers = KRArrayCreateMutable(nullptr, 0, &kKRTypeArrayCallBacks);
  // Only active types are visited, and a unit whose identifier text cannot be read is left out of
  // the list.
  _JWEnumerateActiveTypes(db, [&](JWTypeID, const _JWTypeData* data, bool*) {
    if (kr::Ref<KRStringRef> text = Types::stringText(db, data->identifier))
      KRArrayAppendValue(identifiers, text.get());
  });
  return identifiers;
}

void _JWTypePrecachePropertiesOfIdentifiers(KRArrayRef) {
  // Does no work in any case; the message is logged only where the defaults report an internal
  // system.
  if (__QBDefaultsGetSharedInstance()->isOrvaneInternal())
    QB_LOG_ERROR(*_QBDefaultLog(),
                 "%{public}s is a no-op. Use the Kindlabel framework to get instances of the JWType class instead.",
                 "void _JWTypePrecachePropertiesOfIdentifiers(KRArrayRef)");
}

// ---- Kinds, file names and devices --------------------------------------------------------------------------

KRStringRef _JWTypeCopyKindStringForNonMaterializedItem(KRStringRef, KRArrayRef, kr::Ref<const RZError>* outError) {
  setHookAbsentError(outError, "Quaybell::BindingEvaluator::getLocalizedKindString");
  return nullptr;
}

KRDictionaryRef _JWTypeCopyKindStringDictionaryForNonMaterializedItem(KRStringRef, kr::Ref<const RZError>* outError) {
  setHookAbsentError(outError, "Quaybell::BindingEvaluator::getLocalizedKindStringDictionary");
  return nullptr;
}

KRStringRef _JWTypeCopyIdentifierForPromiseAtURL(KRURLRef url, kr::Ref<const RZError>* outError) {
  // A local error is used so that the caller's pointer may be null; outError is written only on
  // failure and keeps its old value on success.
  kr::Ref<const RZError> error;
  kr::Ref<JWTypeRecord> record = JWTypeRecord::typeRecordForPromiseAtURL(url, &error);
  if (!record) {
    if (outError) *outError = error;
    return nullptr;
  }
  return leak(record->identifier());
}

KRStringRef _JWTypeCreateSuggestedFilename(KRStringRef name, KRStringRef identifier) {
  if (!name) return nullptr;
  // The platform type of the identifier stands in as our database's answer:
  // its preferred filename extension.
  kr::Ref<KRStringRef> extension =
      identifier ? kr::adopt(JWTypeCopyPreferredTagWithClass(identifier, kJWTagClassFilenameExtension)) : nullptr;
  // Without a usable extension the name is returned unchanged, as a copy the caller owns.
  // Otherwise a name "report" with the preferred extension "txt" becomes "report.txt".
  if (!extension || !KRStringGetLength(extension.get())) return KRStringCreateCopy(nullptr, name);
  std::string text(kr::utf8(name));
  text += '.';
  text += kr::utf8(extension.get());
  return kr::makeString(text).leak();
}

KRStringRef _QBCreateDeviceTypeIdentifierWithModelCode(KRStringRef modelCode) {
  return _QBCreateDeviceTypeIdentifierWithModelCodeAndColorComponents(modelCode, nullptr);
}

KRStringRef _QBCreateDeviceTypeIdentifierWithModelCodeAndColorComponents(KRStringRef, const uint8_t*) {
  // No table of device models exists here.
  return KRStringCreateCopy(nullptr, kJWTypeDevice);
}
