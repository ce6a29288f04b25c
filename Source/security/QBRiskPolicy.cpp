// The download risk policy: its tables, the level rule and the loader.
#include "security/QBRiskPolicy.h"

#include <unistd.h>

#include <atomic>
#include <mutex>

#include "Kelvane/KRArray.h"
#include "Kelvane/KRData.h"
#include "Kelvane/KRFileRead.h"
#include "Kelvane/KRNumber.h"
#include "Kelvane/KRPlaces.h"
#include "Kelvane/KRPropertyList.h"
#include "Kelvane/KRSet.h"
#include "Log/Log.h"
#include "Quaybell/types/JWTypeConformance.h"
#include "Quaybell/types/JWTypeConstants.h"
#include "Quaybell/types/JWTypeFunctions.h"
#include "database/QBDatabaseContext.h"
#include "security/QBSecuritySupport.h"
#include "tables/QBSecurityServices.h"
#include "security/QBBodies.h"

// Decides how risky a content type, file extension or OS type is, from tables that are loaded once
// per process. Loading adds the user's policy, then the system's, then the map from extensions to
// MIME types, and finally passes levels from listed types to the types that conform to them.
// Lookups either take the highest level found for a file type, or challenge a running level entry
// by entry. Callers run initializePolicyOnce before they read the shared policy; if loading
// failed, file types get the highest level.
const KRStringRef kQBRiskCategorySafe = KRSTR("QBRiskCategorySafe");
const KRStringRef kQBRiskCategoryNeutral = KRSTR("QBRiskCategoryNeutral");
const KRStringRef kQBRiskCategoryUnknown = KRSTR("QBRiskCategoryUnknown");
const KRStringRef kQBRiskCategoryMayContainUnsafeExecutable = KRSTR("QBRiskCategoryMayContainUnsafeExecutable");
const KRStringRef kQBRiskCategoryHasRedirectedBinding = KRSTR("QBRiskCategoryHasRedirectedBinding");
const KRStringRef kQBRiskCategoryContainsUnsafeExecutable = KRSTR("QBRiskCategoryContainsUnsafeExecutable");
const KRStringRef kQBRiskCategoryUnsafeExecutable = KRSTR("QBRiskCategoryUnsafeExecutable");

// The level is the index, so the names must stay in level order. Out-of-range values still give a
// name: -1 gives the unknown category, and a level above the top gives the unsafe executable one.
KRStringRef _QBGetRiskCategoryForLevel(QBRiskLevel level) {
  static const KRStringRef names[] = {kQBRiskCategorySafe,
                                      kQBRiskCategoryNeutral,
                                      kQBRiskCategoryUnknown,
                                      kQBRiskCategoryMayContainUnsafeExecutable,
                                      kQBRiskCategoryHasRedirectedBinding,
                                      kQBRiskCategoryContainsUnsafeExecutable,
                                      kQBRiskCategoryUnsafeExecutable};
  if (level < 0) return names[kQBRiskLevelUnknown];
  if (level > kQBRiskLevelUnsafeExecutable) return names[kQBRiskLevelUnsafeExecutable];
  return names[level];
}

namespace Quaybell::security {

namespace {

// A policy or Info file larger than this is not read.
constexpr size_t kMaxPolicyFileSize = 8u << 20;

constexpr const char* kUserPolicyFile = "/Library/Preferences/com.orvane.DownloadAssessment.plist";
constexpr const char* kSystemPolicyFile = "/System/Library/Stratabase/Pellmark.bundle/Contents/Resources/System";
constexpr const char* kTypesInfoFile = "/System/Library/Stratabase/Pellmark.bundle/Contents/Info.plist";

// Which policy categories are read, in the order they are added.
struct PolicyCategory {
  const char* name;
  QBRiskLevel level;
};
// The tables keep the first level they get for a key, so this order makes the stricter category
// win within one dictionary: an extension listed as both unsafe and safe is unsafe. The other
// categories have no lists here.
constexpr PolicyCategory kPolicyCategories[] = {
    {"QBRiskCategoryUnsafeExecutable", kQBRiskLevelUnsafeExecutable},
    {"QBRiskCategoryMayContainUnsafeExecutable", kQBRiskLevelMayContainUnsafeExecutable},
    {"QBRiskCategoryNeutral", kQBRiskLevelNeutral},
    {"QBRiskCategorySafe", kQBRiskLevelSafe},
};

void addStrings(RiskLevelTable& table, KRTypeRef list, QBRiskLevel level) {
  // A missing list or one of another kind adds nothing, and elements that are no strings are
  // passed over.
  KRArrayRef array = asArray(list);
  if (!array) return;
  for (KRIndex i = 0, n = KRArrayGetCount(array); i < n; ++i)
    if (KRStringRef key = asString(KRArrayGetValueAtIndex(array, i))) table.addIfAbsent(kr::utf8(key), level);
}

// The MIME type of a tag specification: a string, or the first element of an
// array when that is a string.
KRStringRef firstString(KRTypeRef value) {
  if (KRStringRef s = asString(value)) return s;
  if (KRArrayRef a = asArray(value); a && KRArrayGetCount(a) > 0)
    return asString(KRArrayGetValueAtIndex(a, 0));
  return nullptr;
}

// extension → MIME type of an array of type declarations, later declarations
// overriding earlier ones.
void addDeclarationMaps(MIMETypeTable& into, KRTypeRef declarations) {
  KRArrayRef array = asArray(declarations);
  if (!array) return;
  for (KRIndex i = 0, n = KRArrayGetCount(array); i < n; ++i) {
    KRDictionaryRef declaration = asDictionary(KRArrayGetValueAtIndex(array, i));
    KRDictionaryRef tags =
        declaration ? asDictionary(KRDictionaryGetValue(declaration, KRSTR("JWTypeTagSpecification")))
                    : nullptr;
    if (!tags) continue;
    KRStringRef mime = firstString(KRDictionaryGetValue(tags, kJWTagClassMIMEType));
    KRTypeRef extensions = KRDictionaryGetValue(tags, kJWTagClassFilenameExtension);
    // Both halves are needed; a declaration with only one of them says nothing about the mapping.
    if (!mime || !extensions) continue;
    if (KRStringRef one = asString(extensions)) {
      // Uses set and not addIfAbsent, which is what lets a later declaration win.
      into.set(kr::utf8(one), kr::Ref<KRStringRef>(mime));
    } else if (KRArrayRef many = asArray(extensions)) {
      for (KRIndex j = 0, m = KRArrayGetCount(many); j < m; ++j)
        if (KRStringRef e = asString(KRArrayGetValueAtIndex(many, j)))
          into.set(kr::utf8(e), kr::Ref<KRStringRef>(mime));
    }
  }
}

const Log::Handle& log() { return securityLog(); }

}  // namespace

// Lets one table entry challenge the running level; a key that is not in the table counts as
// unknown (2). An unknown level gives way to any other. Neutral (1) gives way to safe (0) or to 3
// and above, safe only to 3 and above, and a level above 2 only to a higher one. So 1 challenged
// by 2 stays 1, 2 challenged by 0 becomes 0, and 3 challenged by 0 stays 3. Returns the entry's
// own level, which may differ from the running one.
QBRiskLevel challengeRiskLevel(QBRiskLevel* level, kr::Ref<KRStringRef>* riskType, const RiskLevelTable& table,
                               KRStringRef key) {
  const QBRiskLevel* found = table.find(key);
  const QBRiskLevel l = found ? *found : kQBRiskLevelUnknown;
  const QBRiskLevel c = *level;
  if (l != c) {
    const bool replace = c == kQBRiskLevelUnknown || (c == kQBRiskLevelNeutral && (l == 0 || l >= 3)) ||
                         (c == kQBRiskLevelSafe && l >= 3) || (c > kQBRiskLevelUnknown && l > c);
    if (replace) *level = l;
  }
  // Compares with c, the level before this call, because *level may already equal l by now. The
  // first key is kept whatever its level.
  if (riskType && (!*riskType || l > c)) *riskType = kr::Ref<KRStringRef>(key);
  return l;
}

// Can be called for several dictionaries; keys from an earlier call keep their level, so the call
// order sets the precedence. A null dictionary changes nothing.
void addPolicyDictionary(RiskPolicy& policy, KRDictionaryRef policyDictionary) {
  if (!asDictionary(policyDictionary)) return;
  for (const PolicyCategory& category : kPolicyCategories) {
    KRDictionaryRef lists =
        asDictionary(KRDictionaryGetValue(policyDictionary, kr::constantString(category.name)));
    if (!lists) continue;
    addStrings(policy.contentTypeRiskLevels, KRDictionaryGetValue(lists, KRSTR("QBRiskCategoryContentTypes")),
               category.level);
    addStrings(policy.extensionRiskLevels, KRDictionaryGetValue(lists, KRSTR("QBRiskCategoryExtensions")),
               category.level);
    addStrings(policy.osTypeRiskLevels, KRDictionaryGetValue(lists, KRSTR("QBRiskCategoryOSTypes")), category.level);
  }
}

void addExtensionToMIMETypeMaps(RiskPolicy& policy, KRDictionaryRef infoDictionary) {
  if (!asDictionary(infoDictionary)) return;
  // Three separate tables, because each source settles its own duplicates first: within the
  // declarations the last one wins, within the inverted map the first one met.
  MIMETypeTable imported(true), exported(true), inverted(true);
  addDeclarationMaps(imported, KRDictionaryGetValue(infoDictionary, KRSTR("JWImportedTypeDeclarations")));
  addDeclarationMaps(exported, KRDictionaryGetValue(infoDictionary, KRSTR("JWExportedTypeDeclarations")));
  if (KRDictionaryRef map = asDictionary(KRDictionaryGetValue(infoDictionary, KRSTR("MIMETypeToExtensionMap")))) {
    const KRIndex count = KRDictionaryGetCount(map);
    std::vector<const void*> keys(static_cast<size_t>(count)), values(static_cast<size_t>(count));
    KRDictionaryGetKeysAndValues(map, keys.data(), values.data());
    for (KRIndex i = 0; i < count; ++i) {
      KRStringRef mime = asString(keys[size_t(i)]);
      KRArrayRef extensions = asArray(values[size_t(i)]);
      if (!mime || !extensions) continue;
      for (KRIndex j = 0, m = KRArrayGetCount(extensions); j < m; ++j)
        if (KRStringRef e = asString(KRArrayGetValueAtIndex(extensions, j)))
          inverted.addIfAbsent(kr::utf8(e), kr::Ref<KRStringRef>(mime));
    }
  }
  // Later tables override earlier ones: an extension with one MIME type in the imported
  // declarations and another in MIMETypeToExtensionMap ends with the latter. The find cannot miss,
  // as the keys come from the same table.
  for (const MIMETypeTable* table : {&imported, &exported, &inverted})
    for (const std::string& extension : table->keys()) policy.extensionToMIMETypeMap.set(extension, *table->find(extension));
}

void inheritRiskLevels(RiskPolicy& policy, QBContext* context) {
  // Without a database there is no way to ask which types conform, and the listed types keep their
  // levels alone.
  if (!context || !context->db) return;
  // The listed types as they were before inheritance: inherited entries pass
  // nothing on.
  const std::vector<std::string> listed = policy.contentTypeRiskLevels.keys();
  for (const std::string& parent : listed) {
    const QBRiskLevel level = *policy.contentTypeRiskLevels.find(parent);
    // Safe is not passed on: a type conforming to a safe one needs its own entry, or it counts as
    // unknown. Levels above safe, neutral included, are inherited.
    if (level <= kQBRiskLevelSafe) continue;
    kr::Ref<KRStringRef> identifier = kr::makeString(parent);
    const void* values[] = {identifier.get()};
    kr::Ref<KRSetRef> one = kr::adopt(KRSetCreate(nullptr, values, 1, &kKRTypeSetCallBacks));
    kr::Ref<KRMutableSetRef> conforming = kr::adopt(_JWTypeSetCopyConformingTypeSet(context->db.get(), one.get(), false));
    if (!conforming) continue;
    const KRIndex count = KRSetGetCount(conforming.get());
    // The additions below use addIfAbsent, so a type with a level of its own keeps it, and one
    // with several listed parents takes the level of the first parent handled.
    std::vector<const void*> members(static_cast<size_t>(count));
    KRSetGetValues(conforming.get(), members.data());
    for (const void* member : members)
      if (KRStringRef child = asString(member)) policy.contentTypeRiskLevels.addIfAbsent(kr::utf8(child), level);
  }
}

RiskPolicyFiles defaultRiskPolicyFiles() {
  RiskPolicyFiles files;
  if (std::optional<std::string> home = kr::places::homeDirectory(::geteuid()); home && !home->empty()) {
    std::string path = *home + kUserPolicyFile;
    // A path of 1024 bytes or more, or no home folder, leaves the user policy empty, and
    // loadRiskPolicy then skips it.
    if (path.size() < 1024) files.userPolicy = std::move(path);
  }
  files.systemPolicy = kr::places::rooted(kSystemPolicyFile);
  files.typesInfo = kr::places::rooted(kTypesInfoFile);
  return files;
}

// The order matters: the user's entries go in first and so win over the system's, and inheritance
// comes last because it extends what both have listed. Each file's dictionary lives until its add
// call returns. A file that cannot be read adds nothing and does not stop the load.
void loadRiskPolicy(RiskPolicy& policy, QBContext* context, const RiskPolicyFiles& files) {
  if (!files.userPolicy.empty()) addPolicyDictionary(policy, readDictionaryFile(files.userPolicy, kMaxPolicyFileSize).get());
  addPolicyDictionary(policy, readDictionaryFile(files.systemPolicy, kMaxPolicyFileSize).get());
  addExtensionToMIMETypeMaps(policy, readDictionaryFile(files.typesInfo, kMaxPolicyFileSize).get());
  inheritRiskLevels(policy, context);
  policy.loaded = true;
}

namespace {

RiskPolicy& processPolicyStorage() {
  static RiskPolicy* policy = new RiskPolicy;  // lives for the process: readers hold no reference
  return *policy;
}

void initializePolicy() {
  RiskPolicy& policy = processPolicyStorage();
  Database::Context context;
  QBContext* opened = context;
  // Returns with loaded still false, which is the only sign of failure that initializePolicyOnce
  // and fileTypeRiskLevel get.
  if (!opened) {
    const RZError* error = context.error();
    QB_LOG_FAULT(log(), "Could not initialize download risk policies: could not initialize QBContext: %@",
                 error);
    return;
  }
  loadRiskPolicy(policy, opened, defaultRiskPolicyFiles());
}

std::once_flag gPolicyOnce;

}  // namespace

bool initializePolicyOnce() {
  // A failed load also counts as done, so it is not tried again in this process. call_once makes
  // later callers wait for the load to finish, which is why loaded and the tables can then be read
  // without a lock.
  std::call_once(gPolicyOnce, initializePolicy);
  const bool loaded = processPolicyStorage().loaded;
  if (!loaded) QB_LOG_ERROR(log(), "Risk policies could not be initialized, policy decisions will be paranoid");
  return loaded;
}

// Does not load anything: call initializePolicyOnce first, or the tables may be empty or still
// being filled.
const RiskPolicy& processRiskPolicy() noexcept { return processPolicyStorage(); }

// The result starts at unknown and can only rise, so a safe or neutral entry never lowers it. The
// types of the extension are looked up only when no type identifier is given, but the extension's
// own entry counts in both cases: a neutral type with an extension listed as unsafe executable
// gives unsafe executable.
QBRiskLevel fileTypeRiskLevel(const RiskPolicy& policy, KRStringRef typeIdentifier, KRStringRef extension) {
  // Without a policy nothing can be ruled out, so the highest level is given.
  if (!policy.loaded) return kQBRiskLevelUnsafeExecutable;
  QBRiskLevel result = kQBRiskLevelUnknown;
  auto consider = [&](const RiskLevelTable& table, KRStringRef key) {
    if (const QBRiskLevel* level = table.find(key); level && *level > result) result = *level;
  };
  if (typeIdentifier) {
    consider(policy.contentTypeRiskLevels, typeIdentifier);
  } else if (extension) {
    kr::Ref<KRArrayRef> candidates =
        kr::adopt(JWTypeCreateAllIdentifiersForTag(kJWTagClassFilenameExtension, extension, nullptr));
    if (candidates)
      for (KRIndex i = 0, n = KRArrayGetCount(candidates.get()); i < n; ++i)
        consider(policy.contentTypeRiskLevels, asString(KRArrayGetValueAtIndex(candidates.get(), i)));
  }
  if (extension) consider(policy.extensionRiskLevels, extension);
  return result;
}

}  // namespace Quaybell::security

QBRiskLevel _QBGetFileTypeRiskLevel(KRStringRef typeIdentifier, KRStringRef extension) {
  using namespace Quaybell::security;
  if (!initializePolicyOnce()) return kQBRiskLevelUnsafeExecutable;
  return fileTypeRiskLevel(processRiskPolicy(), typeIdentifier, extension);
}

namespace {

// The tables' file-type risk question, answered by this policy.
void installRiskLevelHook() {
  using Quaybell::Hooks;
  using Quaybell::SecurityServices;
  SecurityServices bodies = Hooks<SecurityServices>::get();
  bodies._QBGetFileTypeRiskLevel = [](KRStringRef type, KRStringRef extension) {
    return int32_t(_QBGetFileTypeRiskLevel(type, extension));
  };
  Hooks<SecurityServices>::install(bodies);
}

}  // namespace

void Quaybell::Installation::installRiskPolicy() {
  ::installRiskLevelHook();
}
