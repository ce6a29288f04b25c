// The type of a file-system node: the base type of its kind, its tags under
// that base type, a dynamic identifier of its best tag, the fixed file names,
// the fallback, and content sniffing of plain data.
#include "types/JWTypeEvaluator.h"

#include <string>

#include "Kelvane/KRDictionary.h"
#include "Kelvane/KRNumber.h"
#include "Kelvane/KRSet.h"
#include "Ostrabase/RZURLResourceKeys.h"
#include "Quaybell/base/KRDictionaryBuilders.h"
#include "Quaybell/base/QBErrors.h"
#include "Quaybell/base/QBLogging.h"
#include "Quaybell/database/QBContext.h"
#include "Quaybell/database/QBDatabase.h"
#include "Quaybell/types/JWDynamicTypeIdentifier.h"
#include "Quaybell/types/JWTypeConformance.h"
#include "Quaybell/types/JWTypeConstants.h"
#include "Quaybell/types/JWTypeLookup.h"
#include "base/ZKRCaseInsensitiveString.h"
#include "database/QBDatabaseContext.h"
#include "types/JWDynamicTypeRecord.h"
#include "types/JWNeighbourServices.h"
#include "types/JWTypeData.h"

namespace Quaybell {

namespace {

using ErrorOut = TypeEvaluator::ErrorOut;
using Types::stringText;
using Types::typeData;

// Treated the same as 0 wherever a type code is read: neither value is looked up as a tag or
// turned into a dynamic identifier.
constexpr uint32_t kUnknownHFSType = 0x3F3F3F3F;  // "????"

// Does nothing when the caller passed no error slot, so callers need not test it first.
void fail(ErrorOut error, OSStatus code, const char* function, KRDictionaryRef info = nullptr) {
  if (error) *error = makeRZError(RZOSStatusErrorDomain, code, function, 0, info);
}

// The lookup's status is dropped; unit starts at 0, and callers read 0 as "no active declaration"
// and move on to their next choice.
JWTypeID activeType(_QBDatabase* db, KRStringRef identifier) {
  JWTypeID unit = 0;
  (void)_JWGetActiveTypeForKRStringIdentifier(db, identifier, &unit);
  return unit;
}

// The active unit for the tag of the class conforming to the base type.
JWTypeID typeForTag(_QBDatabase* db, KRStringRef tagClass, KRStringRef tag, JWTypeID base) {
  JWTypeID unit = 0;
  const _JWTypeData* data = _JWTypeGetActiveIdentifierForTag(db, tagClass, tag, base, &unit);
  // A unit whose identifier is 0 counts as no match, since a result is later turned into a type
  // identifier.
  return data && data->identifier ? unit : 0;
}

// File resource types of the POSIX kinds to their identifiers.
KRStringRef posixTypeIdentifier(const kr::Object* resourceType) {
  // Holds the addresses of the keys rather than their values, so the values are read only when the
  // dictionary is built on the first call.
  static const struct {
    const KRStringRef* value;
    const char* identifier;
  } table[] = {{&RZURLFileResourceTypeNamedPipe, "public.named-pipe"},
               {&RZURLFileResourceTypeCharacterSpecial, "public.character-special"},
               {&RZURLFileResourceTypeBlockSpecial, "public.block-special"},
               {&RZURLFileResourceTypeSocket, "public.socket"}};
  static const KRDictionaryRef identifiers = [] {
    // Built once and kept for the life of the process. The dictionary has to hold its own
    // reference to each value, because the string made in the loop is gone at the end of its
    // statement.
    KRMutableDictionaryRef d =
        KRDictionaryCreateMutable(nullptr, 0, &kKRTypeDictionaryKeyCallBacks, &kKRTypeDictionaryValueCallBacks);
    for (const auto& row : table) KRDictionarySetValue(d, *row.value, kr::makeString(row.identifier).get());
    return static_cast<KRDictionaryRef>(d);
  }();
  // Null both for a missing resource type and for one outside the table; resolveBaseType turns
  // either into kQBUnknownTypeErr.
  return resourceType ? static_cast<KRStringRef>(KRDictionaryGetValue(identifiers, resourceType)) : nullptr;
}

TypeEvaluator::Result declared(_QBDatabase* db, JWTypeID unit) {
  TypeEvaluator::Result result;
  result.unit = unit;
  // Points at the unit's bytes in the store, not at a copy, so it must not be used past the life
  // of the database. It is null when the unit can't be read.
  result.unitData = typeData(db, unit);
  return result;
}
TypeEvaluator::Result dynamic(kr::Ref<KRStringRef> identifier) {
  TypeEvaluator::Result result;
  // Sets the identifier alone. The Result getters test it before they look at the unit, so a
  // dynamic result needs no unit in the store.
  result.dynamicIdentifier = std::move(identifier);
  return result;
}

}  // namespace

// ---- The evaluator ------------------------------------------------------------------------------

void TypeEvaluator::setSniffIfNeeded(bool sniff) {
  // Passing false leaves an earlier true in place; this call can turn sniffing on but not off.
  if (!sniff) return;
  if (node_->canIssueIO()) {
    sniff_ = true;
  } else {
    QB_LOG_FAULT(*_QBDefaultLog(), "type evaluator can't sniff without doing IO");
  }
}

std::optional<TypeEvaluator::Result> TypeEvaluator::evaluateType(QBContext* context, ErrorOut error) const {
  return TypeEvaluation::runEvaluator(context, *this, error);
}

// Serves declared types only: a dynamic result has no unit and ends in kQBStoreMissingErr. When
// the evaluation itself fails, outUnit is left untouched.
const _JWTypeData* TypeEvaluator::getTypeUnit(QBContext* context, uint32_t* outUnit, ErrorOut error) const {
  std::optional<Result> result = evaluateType(context, error);
  if (!result) return nullptr;
  // Written before the check below, so a result without a unit still stores 0 for the caller.
  if (outUnit) *outUnit = result->unit;
  if (!result->unit) {
    fail(error, kQBStoreMissingErr, "getTypeUnit");
    return nullptr;
  }
  return result->unitData;
}

kr::Ref<KRStringRef> TypeEvaluator::getTypeIdentifier(QBContext* context, ErrorOut error) const {
  // Must live until the function returns, because opened may point into it. The returned string is
  // an owned reference and outlives it.
  Database::Context scoped(context);
  QBContext* opened = context ? context : static_cast<QBContext*>(scoped);
  if (!opened || !opened->db) {
    if (error) *error = kr::Ref<const RZError>(scoped.error());
    return nullptr;
  }
  std::optional<Result> result = evaluateType(opened, error);
  return result ? result->getTypeIdentifier(opened) : nullptr;
}

kr::Ref<KRStringRef> TypeEvaluator::Result::getTypeIdentifier(QBContext* context) const {
  if (dynamicIdentifier) return dynamicIdentifier;
  // A declared result needs a context to read its identifier; without one the answer is null,
  // while a dynamic result is answered above without it.
  const _JWTypeData* data = context ? typeData(context->db.get(), unit) : nullptr;
  return data ? stringText(context->db.get(), data->identifier) : nullptr;
}

kr::Ref<JWTypeRecord> TypeEvaluator::Result::getTypeRecord(QBContext* context) const {
  if (dynamicIdentifier)
    return kr::Ref<JWTypeRecord>(_JWDynamicTypeRecord::make(context, dynamicIdentifier.get()).get());
  return JWTypeRecord::_declaredRecord(context, unit);
}

bool TypeEvaluator::PrepareMimicForTypeEvaluation(FSMimicPopulator* populator, ErrorOut error) {
  const NeighbourServices& services = neighbourServices();
  if (!services._QBPrepareMimicForBundleClass(populator, error)) return false;
  // The node getters that resolveBaseType and runEvaluator call. A new question put to the node
  // there probably needs its getter here too. The first failure ends the preparation.
  for (const char* getter :
       {"isSymbolicLink", "isAliasFile", "isRegularFile", "nameWithError:", "isExecutable", "isDataContainer"})
    if (!services.FSMimicPopulator_populateSimpleSelector(populator, getter, error)) return false;
  // Read by the last branch of resolveBaseType, for nodes that are no volume, directory, link,
  // alias or regular file.
  return services.FSMimicPopulator_populateValueForKey(populator, RZURLFileResourceTypeKey, error);
}

// ---- One run ----------------------------------------------------------------------------------------

namespace TypeEvaluation {

KRStringRef State::getExtension() {
  if (!extension) {
    kr::Ref<KRStringRef> read = node->extensionWithError(nullptr);
    // Only a non-empty extension is kept, so callers can take non-null as usable. A node without
    // one is asked again on each call. The returned pointer is borrowed from the state.
    if (read && KRStringGetLength(read.get())) extension = read;
  }
  return extension.get();
}

uint32_t State::getHFSType() {
  // A separate flag is needed because 0 is a valid answer; a failed read is remembered as 0 and
  // not retried.
  if (!hfsTypeFetched) {
    uint32_t type = 0;
    if (!node->getHFSType(&type, nullptr, nullptr)) type = 0;
    hfsType = type;
    hfsTypeFetched = true;
  }
  return hfsType;
}

KRSetRef gnitsFileNames() {
  static const KRSetRef names = [] {
    const void* values[] = {KRSTR("INSTALL"), KRSTR("NEWS"),      KRSTR("README"), KRSTR("COPYING"),
                            KRSTR("AUTHORS"), KRSTR("ChangeLog"), KRSTR("THANKS"), KRSTR("LICENSE")};
    // The count must match the array above when a name is added or removed.
    return KRSetCreate(nullptr, values, 8, &kKRTypeSetCallBacks);
  }();
  return names;
}

// Picks the base type from the node's kind and records in the state whether tags may refine it and
// whether a dynamic identifier may be made. Returns 0 on failure.
uint32_t resolveBaseType(State& state, ErrorOut error) {
  _QBDatabase* db = state.context->db.get();
  const FSNodePropertyProviding& node = *state.node;
  uint32_t base = 0;
  // Keeps the general error at the end from replacing a more exact one set on the way.
  bool errorSet = false;
  state.checkTags = false;
  // Asked before isDirectory, so a node that answers yes to both is typed as a volume.
  if (node.isVolume()) {
    base = _JWTypeGetTypeVolume(db);
  } else if (node.isDirectory()) {
    Boolean avchd = false;
    if (node.isDataContainer()) {
      base = _JWTypeGetTypeDataContainer(db);
    } else if (neighbourServices()._QBNodeIsPackageIgnoringTypeDeclarations(state.context, &node, &avchd)) {
      if (avchd) {
        base = _JWTypeGetTypeAVCHDCollection(db);
      } else {
        base = _JWTypeGetTypePackage(db);
        state.checkTags = true;
        state.dynamicAllowed = true;
      }
    } else {
      base = _JWTypeGetTypeDirectory(db);
      // A plain directory is refined only when it has an extension, and only by a declared type:
      // with an undeclared extension it ends up as a folder, not as a dynamic type.
      state.checkTags = state.getExtension() != nullptr;
      state.dynamicAllowed = false;
    }
  } else if (node.isSymbolicLink()) {
    base = _JWTypeGetTypeSymbolicLink(db);
  } else if (node.isAliasFile()) {
    base = _JWTypeGetTypeAliasFile(db);
  } else if (node.isRegularFile()) {
    base = _JWTypeGetTypeData(db);
    state.checkTags = true;
    state.dynamicAllowed = true;
  } else {
    kr::Ref<const kr::Object> resourceType;
    if (!node.getResourceValue(&resourceType, RZURLFileResourceTypeKey, kFSNodeResourceValueAllowIO, error)) {
      errorSet = true;
    } else {
      KRStringRef identifier = posixTypeIdentifier(resourceType.get());
      // 0 both for a kind outside the table and for one whose identifier has no active
      // declaration.
      base = identifier ? activeType(db, identifier) : 0;
      if (!base) {
        kr::Ref<KRDictionaryRef> info = kr::adopt(KRDictionaryCreateWithItems(
            RZDebugDescriptionErrorKey, KRSTR("File system object has an unknown POSIX type."),
            RZURLFileResourceTypeKey, resourceType ? static_cast<const void*>(resourceType.get()) : kKRNull));
        fail(error, kQBUnknownTypeErr, "resolveBaseType", info.get());
        errorSet = true;
      }
    }
  }
  // Reached with no error set when the database has no unit for the chosen base type.
  if (!base && !errorSet) fail(error, kQBDataUnavailableErr, "resolveBaseType");
  state.baseType = base;
  return base;
}

// Makes an identifier from the extension or, failing that, the type code. A parent of 0 stands for
// the base type. Null when the node's kind rules it out or no usable tag exists.
kr::Ref<KRStringRef> getDynamicTypeIdentifierWithBestTag(State& state, uint32_t parent) {
  if (!state.baseType || !state.checkTags || !state.dynamicAllowed) return nullptr;
  KRStringRef tagClass = nullptr;
  kr::Ref<KRStringRef> tag;
  KRStringRef extension = state.getExtension();
  // An extension that looks like a random suffix is passed over, and the type code gets its chance
  // instead.
  if (extension && !_JWExtensionLooksLikeAppendedRandomness(state.context, extension)) {
    tagClass = kJWTagClassFilenameExtension;
    tag = kr::Ref<KRStringRef>(extension);
  } else {
    const uint32_t hfs = state.getHFSType();
    if (!hfs || hfs == kUnknownHFSType) return nullptr;
    tagClass = kJWTagClassOSType;
    tag = kr::adopt(JWCreateStringForOSType(hfs));
  }
  if (!tag) return nullptr;
  _QBDatabase* db = state.context->db.get();
  const _JWTypeData* parentData = typeData(db, parent ? parent : state.baseType);
  kr::Ref<KRStringRef> parentIdentifier = parentData ? stringText(db, parentData->identifier) : nullptr;
  return kr::adopt(_JWTypeCreateDynamicIdentifierForTag(state.context, tagClass, tag.get(), parentIdentifier.get()));
}

std::optional<TypeEvaluator::Result> runEvaluator(QBContext* context, const TypeEvaluator& evaluator, ErrorOut error) {
  if (!context || !context->db) {
    fail(error, kQBParamErr, "runEvaluator");
    return std::nullopt;
  }
  _QBDatabase* db = context->db.get();
  const FSNodePropertyProviding& node = evaluator.node();

  // A type the node has cached.
  kr::Ref<const kr::Object> cached;
  // A usable cached identifier ends the run here, before base type, tags and sniffing are
  // considered.
  if (node.getCachedResourceValueIfPresent(&cached, RZURLTypeIdentifierKey, nullptr) && cached &&
      cached->typeID() == KRStringGetTypeID()) {
    const auto identifier = rz::handle<KRStringRef>(cached.get());
    // Copied so that the result doesn't depend on the node's cached object.
    if (_JWTypeIdentifierIsDynamic(identifier)) return dynamic(kr::adopt(KRStringCreateCopy(nullptr, identifier)));
    // A cached identifier without an active declaration is ignored, and the full evaluation below
    // decides.
    if (const JWTypeID unit = activeType(db, identifier)) return declared(db, unit);
  }

  // The base type.
  State state;
  state.context = context;
  state.node = kr::Ref<const FSNodePropertyProviding>(&node);
  const uint32_t base = resolveBaseType(state, error);
  if (!base) return std::nullopt;

  std::optional<TypeEvaluator::Result> result;
  // Tags.
  if (state.checkTags) {
    KRStringRef extension = state.getExtension();
    // The match must conform to the base type, so an extension declared only for directories
    // doesn't type a regular file.
    const JWTypeID byExtension = extension ? typeForTag(db, kJWTagClassFilenameExtension, extension, base) : 0;
    // The type code is read only when the extension settled nothing.
    const uint32_t hfs = byExtension ? 0 : state.getHFSType();
    if (byExtension) {
      result = declared(db, byExtension);
    } else if (hfs && hfs != kUnknownHFSType) {
      kr::Ref<KRStringRef> code = kr::adopt(JWCreateStringForOSType(hfs));
      if (const JWTypeID byHFS = code ? typeForTag(db, kJWTagClassOSType, code.get(), base) : 0) {
        result = declared(db, byHFS);
        // The extension is known, yet has no type under this base. The type found by code then
        // becomes the parent of a dynamic identifier: if the code gives unit 40, the identifier
        // carries the extension and names unit 40's type as parent. If none can be made, unit 40
        // itself stands.
        if (extension && _QBIsKnownExtensionKRString(context, extension))
          if (kr::Ref<KRStringRef> identifier = getDynamicTypeIdentifierWithBestTag(state, byHFS))
            result = dynamic(identifier);
      }
    }
    // No declared type matched, so the best tag gets a dynamic identifier under the base type.
    if (!result)
      if (kr::Ref<KRStringRef> identifier = getDynamicTypeIdentifierWithBestTag(state, 0)) result = dynamic(identifier);
  }

  const JWTypeID dataType = _JWTypeGetTypeData(db);
  // File names.
  if (!result && base == dataType) {
    // Reached by data without a usable tag, such as a file named Makefile with no type code. A
    // file with an ordinary unknown extension normally has a dynamic result by now.
    if (kr::Ref<KRStringRef> name = node.nameWithError(nullptr)) {
      JWTypeID found = 0;
      if (_ZKRStringEqualCaseInsensitive(name.get(), KRSTR("makefile")) ||
          _ZKRStringEqualCaseInsensitive(name.get(), KRSTR("gnumakefile")))
        found = activeType(db, KRSTR("public.make-source"));
      // Looked up through the set, not with the case-insensitive comparison used for the makefile
      // names.
      if (KRSetContainsValue(gnitsFileNames(), name.get()))
        if (const JWTypeID text = activeType(db, kJWTypePlainText)) found = text;
      if (found) result = declared(db, found);
    }
  }
  // The fallback.
  if (!result) {
    JWTypeID fallback = 0;
    if (base == dataType && node.isExecutable())
      fallback = _JWTypeGetTypeUnixExecutable(db);
    else if (base == _JWTypeGetTypeDirectory(db))
      fallback = _JWTypeGetTypeFolder(db);
    // A fallback missing from the database leaves the base type, which is known to be non-zero
    // here.
    result = declared(db, fallback ? fallback : base);
  }
  // Nothing at all.
  if (!result || (!result->unit && !result->dynamicIdentifier)) {
    fail(error, kQBDataUnavailableErr, "runEvaluator");
    return std::nullopt;
  }
  // Sniffing plain data.
  if (evaluator.sniff() && result->unit && result->unit == dataType) {
    // Only a result that is still exactly plain data is sniffed; a dynamic or more specific one is
    // left alone.
    KRStringRef sniffedExtension = nullptr;
    KRStringRef sniffedIdentifier = nullptr;
    if (neighbourServices()._QBCopySniffedExtensionAndTypeIdentifierForURL(node.URL(), true, &sniffedExtension,
                                                                           &sniffedIdentifier)) {
      kr::Ref<KRStringRef> ownedExtension = kr::adopt(sniffedExtension);
      // Not used for the decision, but adopted so that the returned string is released.
      kr::Ref<KRStringRef> ownedIdentifier = kr::adopt(sniffedIdentifier);
      if (ownedExtension)
        if (const JWTypeID sniffed = typeForTag(db, kJWTagClassFilenameExtension, ownedExtension.get(), dataType)) {
          result = declared(db, sniffed);
          // Set after the assignment, which replaces the whole result. When sniffing finds no type
          // under plain data, the earlier result stays.
          result->sniffed = true;
        }
    }
  }
  return result;
}

}  // namespace TypeEvaluation

}  // namespace Quaybell
