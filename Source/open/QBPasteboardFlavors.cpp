// Pasteboard flavors and whether an application could take any of a
// pasteboard's contents.
#include "open/QBPasteboardFlavors.h"

#include "Kelvane/KRArray.h"
#include "Kelvane/KRPropertyList.h"
#include "Kelvane/KRString.h"
#include "Quaybell/database/QBDatabase.h"
#include "Quaybell/registration/QBFindOrRegister.h"
#include "Quaybell/tables/QBBindingListData.h"
#include "Quaybell/tables/QBClaimData.h"
#include "Quaybell/types/JWTypeConformance.h"
#include "Quaybell/types/JWTypeConstants.h"
#include "Quaybell/types/JWTypeData.h"
#include "Quaybell/types/JWTypeFunctions.h"
#include "Quaybell/types/JWTypeLookup.h"
#include "VXStore/VXString.h"
#include "base/ZKRCaseInsensitiveString.h"
#include "binding/BindingLookupFunctions.h"
#include "filesystem/FSNode.h"
#include "filesystem/FSNodeSupport.h"
#include "tables/QBService.h"

#include <mutex>
#include <string_view>

KRStringRef kJWX_RZFilenamesPboardType = nullptr;
KRStringRef kJWX_RZURLPboardType = nullptr;
KRStringRef kJWX_RZFilesPromisePboardType = nullptr;
KRStringRef kJWX_RZPromiseContentsPboardType = nullptr;
KRStringRef kJWX_PromisedFileURL = nullptr;
KRStringRef kJWX_PromisedFileContentType = nullptr;

namespace {

// Every role bit is set, so any claim with at least one role passes the mask test. A claim whose
// roles are 0 still fails it.
constexpr uint32_t kAllRoles = 0xFFFFFFFF;
// Tested by Capability::wildcard(). When the bundle has this bit, the file tests answer yes before
// they read any pasteboard data.
constexpr uint64_t kWildcardFlag = 0x10000000;
// Both limits are compared with the byte length of the raw data, before decoding. For UTF-16, 2048
// bytes is therefore at most 1024 code units.
constexpr KRIndex kUnicodeTextLimit = 2048;
constexpr KRIndex kSystemTextLimit = 1024;

// Returns an owned string on both paths: the fallback gives up its Ref with leak(), because the
// globals hold plain pointers. For "RZFilenamesPboardType" the fallback is
// "com.orvane.rzpboard-type.RZFilenamesPboardType".
KRStringRef preferredForPasteboardType(const char* tag) {
  KRStringRef made = JWTypeCreatePreferredIdentifierForTag(kJWTagClassRZPboardType, kr::makeString(tag).get(),
                                                           KRSTR("public.data"));
  // Without a type database the identifier is still the pasteboard type's.
  return made ? made : kr::makeString(std::string("com.orvane.rzpboard-type.") + tag).leak();
}

// The callbacks chosen here fix how every later lookup in the set compares strings, so the flag
// has to suit the kind of string stored. Extensions, schemes and type codes follow their binding
// map's own setting.
kr::Ref<KRMutableSetRef> makeSet(bool caseInsensitive) {
  return kr::adopt(
      KRSetCreateMutable(nullptr, 0, caseInsensitive ? &_kZKRCaseInsensitiveStringSetCallBacks : &kKRTypeSetCallBacks));
}

kr::Ref<KRStringRef> copyString(VXStoreRef store, VXStringID id) {
  return id ? kr::adopt(_VXStringCopyKRString(store, id)) : nullptr;
}

// Adds to a set that may already hold entries, so several lists can be merged by repeated calls. A
// zero list or class adds nothing, and a binding whose string cannot be copied is skipped.
void addEntriesOfClass(_QBDatabase* db, VXStoreUnitID list, VXStringID classString, KRMutableSetRef set) {
  if (!list || !classString) return;
  VXStoreRef store = db->store();
  _QBBindingListEnumerateEntryWithClass(db, list, classString, [&](VXStringID, VXStringID binding, bool*) {
    if (kr::Ref<KRStringRef> s = copyString(store, binding)) KRSetAddValue(set, s.get());
  });
}

// The values of a are looked up in b, so b's callbacks decide whether two strings are equal.
// Swapping the arguments can change the answer when one set ignores case and the other does not. A
// null set meets nothing.
bool setsMeet(KRSetRef a, KRSetRef b) {
  if (!a || !b) return false;
  const KRIndex count = KRSetGetCount(a);
  std::vector<const void*> values(static_cast<size_t>(count));
  KRSetGetValues(a, values.data());
  for (const void* v : values)
    if (KRSetContainsValue(b, v)) return true;
  return false;
}

// A null value counts as absent. Callers rely on this to pass on the result of a path without an
// extension or a URL without a scheme unchecked.
bool contains(KRSetRef set, KRTypeRef value) { return set && value && KRSetContainsValue(set, value); }
bool nonEmpty(KRSetRef set) { return set && KRSetGetCount(set) > 0; }

// The result can be any kind of property list object, or null, so callers test it with isArray
// before they cast.
kr::Ref<KRTypeRef> propertyList(KRDataRef data) {
  return data ? kr::adopt(KRPropertyListCreateWithData(nullptr, data, 0, nullptr, nullptr)) : nullptr;
}

bool isArray(KRTypeRef object) { return object && KRGetTypeID(object) == KRArrayGetTypeID(); }
bool isString(const void* object) {
  return object && KRGetTypeID(static_cast<KRTypeRef>(object)) == KRStringGetTypeID();
}

// The order matters twice. The capability test reads the first of these types that the pasteboard
// has, and servicesTake and the decoding rows pick entries by index: 0 is UTF-8, 1 is UTF-16, 2 is
// external UTF-16, 3 is the 8-bit text.
const char* const kTextTypes[] = {"public.utf8-plain-text", "public.utf16-plain-text",
                                  "public.utf16-external-plain-text", "com.orvane.traditional-halden-plain-text"};

// Removes every leading and trailing occurrence of the character.
void trimCharacter(KRMutableStringRef text, UniChar c) {
  KRIndex length = KRStringGetLength(text);
  KRIndex start = 0;
  while (start < length && KRStringGetCharacterAtIndex(text, start) == c) ++start;
  if (start) KRStringDelete(text, KRRange{0, start});
  // The length is read again because the deletion at the front may have shortened the text. If the
  // text was nothing but c, it is empty by now and the tail loop does not run.
  length = KRStringGetLength(text);
  KRIndex end = length;
  while (end > 0 && KRStringGetCharacterAtIndex(text, end - 1) == c) --end;
  if (end < length) KRStringDelete(text, KRRange{end, length - end});
}

}  // namespace

bool _QBFlavorIs(KRStringRef flavor, KRStringRef type) {
  // Two nulls do not match. Until _QBInitFlavorGlobals has run, a comparison with one of the
  // globals is therefore false.
  return flavor && type && _ZKRTextEqualCaseInsensitive(kr::utf8(flavor), kr::utf8(type));
}

void _QBInitFlavorGlobals() {
  static std::once_flag once;
  // Concurrent first callers wait here until all six globals are set. The first four are derived
  // from pasteboard type names through the type database; the last two are fixed type identifiers
  // and need no lookup.
  std::call_once(once, [] {
    kJWX_RZFilenamesPboardType = preferredForPasteboardType("RZFilenamesPboardType");
    kJWX_RZURLPboardType = preferredForPasteboardType("Orvane URL pasteboard type");
    kJWX_RZFilesPromisePboardType = preferredForPasteboardType("Orvane files promise pasteboard type");
    kJWX_RZPromiseContentsPboardType = preferredForPasteboardType("RZPromiseContentsPboardType");
    kJWX_PromisedFileURL = KRSTR("com.orvane.pasteboard.promised-file-url");
    kJWX_PromisedFileContentType = KRSTR("com.orvane.pasteboard.promised-file-content-type");
  });
}

KRMutableSetRef _QBCreateServiceBindingsSet(QBContext* context, VXArrayID services, QBBindingMapID map) {
  // The map number is checked before it indexes bindingMaps. A null result means bad arguments or
  // a failed allocation, whereas an application without matching services gives an empty set.
  if (!context || !context->db || map >= kQBBindingMapCount) return nullptr;
  _QBDatabase* db = context->db.get();
  const VXStringBindingStore& binding = db->schema()->bindingMaps[map];
  kr::Ref<KRMutableSetRef> set = makeSet(binding.isCaseInsensitive);
  if (!set) return nullptr;
  VXStoreRef store = db->store();
  const uint32_t count = services ? _VXArrayGetCount(store, services) : 0;
  for (uint32_t i = 0; i < count; ++i) {
    const Quaybell::Service* service = Quaybell::Service::Get(db, _VXArrayGetValueAtIndex(store, services, i));
    // A service that also has return types is passed over even if it sends a matching type, since
    // handing it a pasteboard is a one-way transfer.
    if (!service || !service->sendTypes || service->returnTypes) continue;
    addEntriesOfClass(db, service->sendTypes, binding.bindingClass, set.get());
  }
  return set.leak();
}

// Collects strings in two ways: those the claim binds directly in the map's class, and those
// declared by the types it binds. With the extension map, a claim that names only a type
// identifier still contributes the filename extensions of that type.
KRMutableSetRef _QBCreateClaimBindingsSet(QBContext* context, uint32_t roles, VXArrayID claims, QBBindingMapID map) {
  if (!context || !context->db || map >= kQBBindingMapCount) return nullptr;
  _QBDatabase* db = context->db.get();
  const QBSchema* schema = db->schema();
  const VXStringBindingStore& binding = schema->bindingMaps[map];
  const VXStringID typeClass = schema->bindingMaps[kQBBindingMapJWX].bindingClass;
  kr::Ref<KRMutableSetRef> set = makeSet(binding.isCaseInsensitive);
  if (!set) return nullptr;
  VXStoreRef store = db->store();
  const uint32_t count = claims ? _VXArrayGetCount(store, claims) : 0;
  for (uint32_t i = 0; i < count; ++i) {
    const QBClaimData* claim = _QBClaimGet(db, _VXArrayGetValueAtIndex(store, claims, i));
    // One shared role bit is enough: roles 0x6 against a mask of 0x2 gives 0x2 and the claim
    // counts, while roles 0x4 gives 0 and it is skipped.
    if (!claim || !(claim->roles & roles) || !claim->bindingList) continue;
    addEntriesOfClass(db, claim->bindingList, binding.bindingClass, set.get());
    if (!typeClass) continue;
    _QBBindingListEnumerateEntryWithClass(db, claim->bindingList, typeClass, [&](VXStringID, VXStringID type, bool*) {
      JWTypeID unit = 0;
      // A type identifier with no active type in the database, or whose type has no tags, adds
      // nothing here. The claim's direct strings are already in the set.
      const _JWTypeData* data = _JWGetActiveTypeForIdentifier(db, type, &unit);
      if (data && data->tags) addEntriesOfClass(db, data->tags, binding.bindingClass, set.get());
    });
  }
  return set.leak();
}

KRIndex _QBGetFirstIndexOfJWX(const std::vector<kr::Ref<KRStringRef>>& flavors, KRIndex start, KRIndex length,
                              KRStringRef type) {
  if (length < 1 || start < 0) return -1;
  // The range is cut to the vector's size. With 4 flavors, start 2 and length 5, indexes 2 and 3
  // are searched; a start at or past the size searches nothing and gives -1.
  const KRIndex end = std::min<KRIndex>(start + length, KRIndex(flavors.size()));
  for (KRIndex i = start; i < end; ++i)
    if (_QBFlavorIs(flavors[size_t(i)].get(), type)) return i;
  return -1;
}

KRStringRef _QBCopyPathExtension(KRStringRef name) {
  if (!name) return nullptr;
  // The extension of the last component.
  const std::string_view text = kr::utf8(name);
  // Directories are cut off first so that a dot in one of them is not taken for an extension.
  // "/tmp/a.b/c.txt" becomes "c.txt" and gives "txt", while "/tmp/a.b/c" becomes "c" and gives
  // null.
  const size_t slash = text.find_last_of('/');
  const kr::Ref<KRStringRef> component =
      slash == std::string_view::npos ? kr::Ref<KRStringRef>(name) : kr::makeString(text.substr(slash + 1));
  // Location -1 marks a range that was not found, so if the call leaves the primary range
  // untouched the result is null. The secondary range is requested but not used.
  KRRange primary{-1, 0}, secondary{-1, 0};
  _KRGetPathExtensionRangesFromPathComponent(component.get(), &primary, &secondary);
  if (primary.location < 0 || primary.length <= 0) return nullptr;
  return KRStringCreateWithSubstring(nullptr, component.get(), primary);
}

// The list holds the URL string first and, optionally, its base second; further strings are
// ignored. One element that is not a string rejects the whole list, even past the second place,
// and this check is what makes the later casts valid.
KRURLRef _QBCreateURLFromMochrelURLFlavorData(KRDataRef data) {
  const kr::Ref<KRTypeRef> list = propertyList(data);
  if (!isArray(list.get())) return nullptr;
  auto array = static_cast<KRArrayRef>(list.get());
  const KRIndex count = KRArrayGetCount(array);
  if (count < 1) return nullptr;
  for (KRIndex i = 0; i < count; ++i)
    if (!isString(KRArrayGetValueAtIndex(array, i))) return nullptr;
  auto first = static_cast<KRStringRef>(KRArrayGetValueAtIndex(array, 0));
  if (count == 1) return KRURLCreateWithString(nullptr, first, nullptr);
  // If the base does not parse, it is null and the first string is parsed on its own, as in the
  // one-element form.
  const kr::Ref<KRURLRef> base =
      kr::adopt(KRURLCreateWithString(nullptr, static_cast<KRStringRef>(KRArrayGetValueAtIndex(array, 1)), nullptr));
  return KRURLCreateWithString(nullptr, first, base.get());
}

KRStringRef _QBCreateScrubbedStringFromFlavorData(KRDataRef data, KRStringRef type) {
  if (!data || !type) return nullptr;
  struct Row {
    const char* type;
    KRStringEncoding encoding;
    bool external;
    KRIndex limit;
  };
  static const Row rows[] = {
      {kTextTypes[0], kKRStringEncodingUTF8, false, kUnicodeTextLimit},
      {kTextTypes[1], kKRStringEncodingUTF16, false, kUnicodeTextLimit},
      {kTextTypes[2], kKRStringEncodingUTF16, true, kUnicodeTextLimit},
      // The system's 8-bit encoding.
      {kTextTypes[3], kKRStringEncodingMacRoman, false, kSystemTextLimit},
  };
  const Row* row = nullptr;
  // The first row that equals the type or that the type conforms to wins, and it sets the encoding
  // and the limit together. A more specific text type is thus decoded like the flavor it conforms
  // to.
  for (const Row& r : rows) {
    const kr::Ref<KRStringRef> rowType = kr::makeString(r.type);
    if (_QBFlavorIs(type, rowType.get()) || JWTypeConformsTo(type, rowType.get())) {
      row = &r;
      break;
    }
  }
  const KRIndex length = KRDataGetLength(data);
  // Exactly 2048 bytes of Unicode text, or 1024 of the 8-bit text, still pass; one byte more gives
  // null. Empty data gives null too.
  if (!row || length <= 0 || length > row->limit) return nullptr;
  const kr::Ref<KRStringRef> decoded =
      kr::adopt(KRStringCreateWithBytes(nullptr, KRDataGetBytePtr(data), length, row->encoding, row->external));
  if (!decoded) return nullptr;
  kr::Ref<KRMutableStringRef> text = kr::adopt(KRStringCreateMutableCopy(nullptr, 0, decoded.get()));
  if (!text) return nullptr;
  KRStringTrimWhitespace(text.get());
  // Each character gets one pass, in this order. "<a.txt>." loses the final dot, then "<", then
  // ">", and gives "a.txt". In "<a.>" the dot is shielded by ">" during its pass, so "a." remains.
  // The result may be an empty string, which is not null.
  for (UniChar c : {UniChar('.'), UniChar('<'), UniChar('>')}) trimCharacter(text.get(), c);
  return text.leak();
}

namespace {

// One capability test: the pasteboard's entries read at one generation.
struct Capability {
  QBContext context{};
  QBBundleID bundle = 0;
  // Filled in by the bundle lookup. wildcard(), claimSet() and servicesTake() use it without a
  // null check, so they may run only after the capability test has confirmed it.
  const QBBundleData* data = nullptr;
  KRTypeRef pasteboard = nullptr;
  KRPasteboardItemsAndFlavorsResult entries{};
  // Built by ensureExtensions() on first use and then shared by the file tests and the text tests,
  // so the claims are walked for extensions once.
  kr::Ref<KRMutableSetRef> extensions;  // E
  bool failed = false;                  // a read failed: the answer is false

  // The context is destroyed only if it got a database, which lets the capability test return at
  // any point, including after a failed initialization.
  ~Capability() {
    if (context.db) _QBContextDestroy(&context);
  }

  _QBDatabase* db() { return context.db.get(); }
  bool wildcard() const { return (uint64_t(data->_bundleFlags) & kWildcardFlag) != 0; }

  // The data of entry i, or null (and failed) when the read fails.
  kr::Ref<KRDataRef> read(size_t i) {
    KRPasteboardDataResult result{};
    // items and flavors run in parallel, so index i must be the same in both. Passing the recorded
    // generation ties the read to the listing the entries came from.
    KRPasteboardCopyData(&result, pasteboard, entries.generation, entries.items[i], entries.flavors[i].get());
    // Success without data counts as a failure as well. Callers check failed right after each read
    // and end the whole test with no, so a successful read also guarantees data that is not null.
    if (result.status != 0 || !result.data) {
      failed = true;
      return nullptr;
    }
    return result.data;
  }
  // The indexes of the entries of the type.
  std::vector<size_t> indexesOf(KRStringRef type) const {
    std::vector<size_t> out;
    for (size_t i = 0; i < entries.flavors.size(); ++i)
      if (_QBFlavorIs(entries.flavors[i].get(), type)) out.push_back(i);
    return out;
  }
  KRMutableSetRef claimSet(uint32_t roles, QBBindingMapID map) {
    return _QBCreateClaimBindingsSet(&context, roles, data->claims, map);
  }
  KRSetRef ensureExtensions() {
    if (!extensions) extensions = kr::adopt(claimSet(_kQBOpenRoleMask, kQBBindingMapExtension));
    return extensions.get();
  }
  bool handlesNode(FSNode* node) {
    return node && _QBCanBundleHandleNodeOrSchemeOrJWX(&context, bundle, node, nullptr, nullptr, _kQBOpenRoleMask);
  }
  bool extensionIn(KRSetRef set, KRStringRef path) {
    const kr::Ref<KRStringRef> extension = kr::adopt(_QBCopyPathExtension(path));
    return contains(set, extension.get());
  }
};

kr::Ref<KRURLRef> urlFromBytes(KRDataRef data) {
  if (!data) return nullptr;
  return kr::adopt(KRURLCreateWithBytes(nullptr, KRDataGetBytePtr(data), KRDataGetLength(data),
                                        kKRStringEncodingUTF8, nullptr));
}

kr::Ref<KRStringRef> schemeOf(KRURLRef url) { return url ? kr::adopt(KRURLCopyScheme(url)) : nullptr; }
kr::Ref<KRStringRef> pathOf(KRURLRef url) { return url ? kr::adopt(KRURLCopyPath(url)) : nullptr; }

// Whether the services' send types meet the flavor types (with the Unicode
// equivalence).
bool servicesTake(Capability& c, KRSetRef flavorTypes) {
  // The Unicode additions go into a copy. The caller later uses flavorTypes to decide which
  // entries to read, and an added type would have no entry behind it.
  kr::Ref<KRMutableSetRef> types = kr::adopt(KRSetCreateMutableCopy(nullptr, 0, flavorTypes));
  if (!types) return false;
  const kr::Ref<KRStringRef> utf8 = kr::makeString(kTextTypes[0]), utf16 = kr::makeString(kTextTypes[1]),
                             external = kr::makeString(kTextTypes[2]);
  const bool has8 = contains(flavorTypes, utf8.get()), has16 = contains(flavorTypes, utf16.get()),
             hasExternal = contains(flavorTypes, external.get());
  // Treats the Unicode text forms as convertible. A pasteboard with UTF-8 alone also counts as
  // having both UTF-16 forms; one with either UTF-16 form alone also counts as having UTF-8. The
  // flags come from the original set, so one addition does not trigger the other.
  if (has8 && !(has16 && hasExternal)) {
    KRSetAddValue(types.get(), utf16.get());
    KRSetAddValue(types.get(), external.get());
  }
  if ((has16 || hasExternal) && !has8) KRSetAddValue(types.get(), utf8.get());

  const kr::Ref<KRMutableSetRef> sendTypes =
      kr::adopt(_QBCreateServiceBindingsSet(&c.context, c.data->services, kQBBindingMapJWX));
  if (nonEmpty(sendTypes.get())) {
    if (setsMeet(sendTypes.get(), types.get())) return true;
    // Widens the match to the types that the flavors conform to: a service that sends
    // "public.text" can take a pasteboard that offers "public.utf8-plain-text".
    const kr::Ref<KRMutableSetRef> ancestors = kr::adopt(_JWTypeSetCopyConformsToTypeSet(c.db(), types.get(), false));
    if (setsMeet(sendTypes.get(), ancestors.get())) return true;
  }
  const kr::Ref<KRMutableSetRef> sendPasteboardTypes =
      kr::adopt(_QBCreateServiceBindingsSet(&c.context, c.data->services, kQBBindingMapRZPasteboard));
  if (nonEmpty(sendPasteboardTypes.get())) {
    // Some services declare pasteboard type names instead of type identifiers, so the flavors are
    // translated into such names before the comparison.
    const kr::Ref<KRMutableSetRef> tags = kr::adopt(_JWTypeSetCopyTagSet(c.db(), types.get(), kJWTagClassRZPboardType));
    if (setsMeet(sendPasteboardTypes.get(), tags.get())) return true;
  }
  return false;
}

// In filesTake, kFalse comes only from a failed read. Files that match no claim give kGoOn, so a
// URL on the same pasteboard can still earn a yes.
enum class Answer { kTrue, kFalse, kGoOn };

// Whether the application takes the files the pasteboard offers: kTrue or
// kFalse when the files decide, kGoOn when the URLs and texts decide.
Answer filesTake(Capability& c, KRSetRef flavorTypes) {
  if (c.wildcard()) return Answer::kTrue;
  KRSetRef extensions = c.ensureExtensions();
  const kr::Ref<KRMutableSetRef> osTypes = kr::adopt(c.claimSet(_kQBOpenRoleMask, kQBBindingMapOSType));
  const kr::Ref<KRMutableSetRef> claimedTypes = kr::adopt(c.claimSet(_kQBOpenRoleMask, kQBBindingMapJWX));
  // These flags say which tests later steps still have to make. They start from what the claims
  // offer, and a step that has judged the files by one criterion clears its flag so that the same
  // files are not judged by it again.
  bool useExtensions = nonEmpty(extensions), useOSTypes = nonEmpty(osTypes.get()), useNodes = nonEmpty(claimedTypes.get());
  // Null when no types are claimed, so each insertion below is guarded by useNodes. That flag can
  // be raised again at the file URLs, but by then this set is no longer used.
  kr::Ref<KRMutableSetRef> promisedTypes = useNodes ? makeSet(true) : nullptr;

  // Files-promise lists: their type codes, extensions and types.
  if ((useExtensions || useOSTypes) && contains(flavorTypes, kJWX_RZFilesPromisePboardType)) {
    for (size_t i : c.indexesOf(kJWX_RZFilesPromisePboardType)) {
      const kr::Ref<KRDataRef> bytes = c.read(i);
      if (c.failed) return Answer::kFalse;
      const kr::Ref<KRTypeRef> list = propertyList(bytes.get());
      if (!isArray(list.get())) continue;
      auto array = static_cast<KRArrayRef>(list.get());
      bool answer = false;
      for (KRIndex k = 0, n = KRArrayGetCount(array); k < n; ++k) {
        const void* value = KRArrayGetValueAtIndex(array, k);
        if (!isString(value)) continue;
        auto s = static_cast<KRStringRef>(value);
        if (KRStringGetLength(s) == 6 && KRStringGetCharacterAtIndex(s, 0) == '\'' &&
            KRStringGetCharacterAtIndex(s, 5) == '\'') {
          // A type code is written in single quotes: 'TEXT' has length 6, and the range {1, 4}
          // takes TEXT out of it.
          const kr::Ref<KRStringRef> code = kr::adopt(KRStringCreateWithSubstring(nullptr, s, KRRange{1, 4}));
          // Tests the set and not useOSTypes, because the first code in the list clears that flag
          // and the remaining codes must still be compared.
          if (nonEmpty(osTypes.get()) && contains(osTypes.get(), code.get())) answer = true;
          useOSTypes = false;
        } else if (const int32_t status = _JWTypeGetStatus(s); status == 1 || status == 2) {
          if (useNodes) KRSetAddValue(promisedTypes.get(), s);
        } else {
          if (contains(extensions, s)) answer = true;
          if (useNodes) {
            // A promised extension is also turned into a type, so a claim that names a broader
            // type can match in the promised-types step below.
            const kr::Ref<KRStringRef> type = kr::adopt(
                JWTypeCreatePreferredIdentifierForTag(kJWTagClassFilenameExtension, s, nullptr));
            if (type && _JWTypeGetStatus(type.get()) == 1) KRSetAddValue(promisedTypes.get(), type.get());
          }
          useExtensions = false;
        }
      }
      if (answer) return Answer::kTrue;
    }
  }
  // Promised types.
  if (useNodes) {
    for (size_t i : c.indexesOf(kJWX_PromisedFileContentType)) {
      const kr::Ref<KRDataRef> bytes = c.read(i);
      if (c.failed) return Answer::kFalse;
      const kr::Ref<KRStringRef> type = kr::adopt(
          KRStringCreateWithBytes(nullptr, KRDataGetBytePtr(bytes.get()), KRDataGetLength(bytes.get()),
                                  kKRStringEncodingUTF8, false));
      if (type) KRSetAddValue(promisedTypes.get(), type.get());
    }
    if (nonEmpty(promisedTypes.get())) {
      // Claims are compared with what the promised types conform to: a claim on "public.image"
      // takes a promised "public.jpeg".
      const kr::Ref<KRMutableSetRef> ancestors = kr::adopt(_JWTypeSetCopyConformsToTypeSet(c.db(), promisedTypes.get(), false));
      if (setsMeet(claimedTypes.get(), ancestors.get())) return Answer::kTrue;
    }
  }
  // The first file-names list.
  if ((useExtensions || useOSTypes) && contains(flavorTypes, kJWX_RZFilenamesPboardType)) {
    const std::vector<size_t> lists = c.indexesOf(kJWX_RZFilenamesPboardType);
    // front() is valid because flavorTypes and indexesOf both ignore case: a type found in the set
    // has at least one entry.
    const kr::Ref<KRDataRef> bytes = c.read(lists.front());
    if (c.failed) return Answer::kFalse;
    const kr::Ref<KRTypeRef> list = propertyList(bytes.get());
    if (isArray(list.get()) && KRArrayGetCount(static_cast<KRArrayRef>(list.get())) > 0) {
      auto array = static_cast<KRArrayRef>(list.get());
      const KRIndex n = KRArrayGetCount(array);
      // All names are tried by extension first, which needs nothing but the string. Only if none
      // matches, and types or type codes are claimed, are nodes made from the paths and checked
      // against the bundle.
      if (useExtensions)
        for (KRIndex k = 0; k < n; ++k) {
          const void* value = KRArrayGetValueAtIndex(array, k);
          if (isString(value) && c.extensionIn(extensions, static_cast<KRStringRef>(value))) return Answer::kTrue;
        }
      if (useNodes || useOSTypes)
        for (KRIndex k = 0; k < n; ++k) {
          const void* value = KRArrayGetValueAtIndex(array, k);
          if (!isString(value)) continue;
          kr::Ref<FSNode> node = FSNode::nodeWithPath(static_cast<KRStringRef>(value), 0, nullptr);
          if (c.handlesNode(node.get())) return Answer::kTrue;
        }
    }
    // Cleared even when the list was empty or not an array. File URLs on the same pasteboard are
    // then tested only if the application claims types.
    useExtensions = useOSTypes = false;
  }
  // File URLs.
  const kr::Ref<KRStringRef> fileURLType = kr::makeString("public.file-url");
  if (contains(flavorTypes, fileURLType.get())) {
    // A type code cannot be read from a URL string, so claims on type codes also call for the full
    // check of the URL against the bundle.
    useNodes = useNodes || useOSTypes;
    for (size_t i : c.indexesOf(fileURLType.get())) {
      const kr::Ref<KRDataRef> bytes = c.read(i);
      if (c.failed) return Answer::kFalse;
      const kr::Ref<KRURLRef> url = urlFromBytes(bytes.get());
      if (!url) continue;
      bool answer = false;
      if (useExtensions) {
        const kr::Ref<KRStringRef> path = pathOf(url.get());
        answer = c.extensionIn(extensions, path.get());
      }
      if (!answer && useNodes) answer = _QBCanBundleHandleURL(&c.context, c.bundle, url.get(), _kQBOpenRoleMask);
      if (answer) return Answer::kTrue;
    }
  }
  return Answer::kGoOn;
}

bool fileURLTakenAsFile(Capability& c, KRURLRef url) {
  if (c.wildcard()) return true;
  const kr::Ref<KRStringRef> path = pathOf(url);
  if (c.extensionIn(c.ensureExtensions(), path.get())) return true;
  return _QBCanBundleHandleURL(&c.context, c.bundle, url, _kQBOpenRoleMask);
}

}  // namespace

// Tries services first, then files, URLs and texts; the first match answers yes. A failed read in
// any of the claim steps answers no at once, while data that merely does not parse is passed over.
Boolean _QBCanApplicationHandlePasteboardItems(KRTypeRef pasteboard, KRURLRef applicationURL) {
  // The application, registered, with claims or services.
  kr::Ref<FSNode> node = FSNode::nodeWithURL(applicationURL, kFSNodeFlagResolve, nullptr);
  if (!node) return false;
  Capability c;
  c.pasteboard = pasteboard;
  if (_QBContextInit(&c.context) != 0) return false;
  if (_QBFindOrRegisterBundleNode(&c.context, node.get(), nullptr, 0x0A000000, nullptr, &c.bundle, &c.data) != 0 ||
      !c.data)
    return false;
  VXStoreRef store = c.db()->store();
  const bool hasClaims = c.data->claims && _VXArrayGetCount(store, c.data->claims) > 0;
  const bool hasServices = c.data->services && _VXArrayGetCount(store, c.data->services) > 0;
  if (!hasClaims && !hasServices) return false;

  // The pasteboard's entries and the set of their types.
  KRPasteboardCopyItemsAndFlavors(&c.entries, pasteboard, -1);
  if (c.entries.status != 0 || c.entries.flavors.empty()) return false;
  // Ignores case, as _QBFlavorIs does, so that a type found in this set is also found by
  // indexesOf.
  const kr::Ref<KRMutableSetRef> flavorTypes = makeSet(true);
  for (const auto& flavor : c.entries.flavors) KRSetAddValue(flavorTypes.get(), flavor.get());

  // Services.
  if (hasServices && servicesTake(c, flavorTypes.get())) return true;

  // Claims: files first,
  if (!hasClaims) return false;
  // Must come before the tests below. With the globals still null, contains() would be false for
  // each of them and those flavors would go unnoticed.
  _QBInitFlavorGlobals();
  const kr::Ref<KRStringRef> fileURLType = kr::makeString("public.file-url");
  // Stays true only while the pasteboard offers no files of its own. Once offered files have been
  // turned down, a text that names a path or a file URL cannot bring a yes.
  bool textsAreFiles = true;
  if (contains(flavorTypes.get(), kJWX_RZFilenamesPboardType) || contains(flavorTypes.get(), fileURLType.get()) ||
      contains(flavorTypes.get(), kJWX_RZFilesPromisePboardType) || contains(flavorTypes.get(), kJWX_PromisedFileURL)) {
    const Answer files = filesTake(c, flavorTypes.get());
    if (files != Answer::kGoOn) return files == Answer::kTrue;
    textsAreFiles = false;
  }

  // then URLs,
  kr::Ref<KRMutableSetRef> claimedSchemes;
  auto schemes = [&]() -> KRSetRef {
    // Schemes are gathered from claims of any role, unlike the file tests, which use the open role
    // mask. The set is made on first use and shared by the URL and text steps.
    if (!claimedSchemes) claimedSchemes = kr::adopt(c.claimSet(kAllRoles, kQBBindingMapURLScheme));
    return claimedSchemes.get();
  };
  bool textsAreURLs = false;
  const kr::Ref<KRStringRef> urlType = kr::makeString("public.url");
  const bool hasURL = contains(flavorTypes.get(), urlType.get());
  if (hasURL || contains(flavorTypes.get(), kJWX_RZURLPboardType)) {
    if (nonEmpty(schemes()))
      for (size_t i : c.indexesOf(hasURL ? urlType.get() : kJWX_RZURLPboardType)) {
        const kr::Ref<KRDataRef> bytes = c.read(i);
        if (c.failed) return false;
        const kr::Ref<KRURLRef> url =
            hasURL ? urlFromBytes(bytes.get()) : kr::adopt(_QBCreateURLFromMochrelURLFlavorData(bytes.get()));
        const kr::Ref<KRStringRef> scheme = schemeOf(url.get());
        if (contains(schemes(), scheme.get())) return true;
      }
    // With both files and URLs turned down, a text could count as neither, so it is not read.
    // Without file flavors the texts are still tried, but only as paths or file URLs.
    if (!textsAreFiles) return false;
  } else {
    textsAreURLs = true;
  }

  // then texts, as paths or as URLs.
  kr::Ref<KRStringRef> textType;
  for (const char* candidate : kTextTypes) {
    kr::Ref<KRStringRef> type = kr::makeString(candidate);
    // One text flavor is chosen for the whole pasteboard. Items that offer text only in another of
    // the four flavors are not examined.
    if (contains(flavorTypes.get(), type.get())) {
      textType = type;
      break;
    }
  }
  if (!textType) return false;
  for (size_t i : c.indexesOf(textType.get())) {
    const kr::Ref<KRDataRef> bytes = c.read(i);
    if (c.failed) return false;
    const kr::Ref<KRStringRef> text = kr::adopt(_QBCreateScrubbedStringFromFlavorData(bytes.get(), textType.get()));
    if (!text) continue;
    // An empty scrubbed text gives 0, which is not a path start, and goes on to the URL parse.
    const UniChar first = KRStringGetLength(text.get()) > 0 ? KRStringGetCharacterAtIndex(text.get(), 0) : 0;
    if (first == '~' || first == '/') {
      if (!textsAreFiles) continue;
      if (c.wildcard() || c.extensionIn(c.ensureExtensions(), text.get())) return true;
      kr::Ref<FSNode> path = FSNode::nodeWithPath(text.get(), 0, nullptr);
      if (c.handlesNode(path.get())) return true;
      // A text that starts like a path is not tried as a URL as well.
      continue;
    }
    const kr::Ref<KRURLRef> url = kr::adopt(KRURLCreateWithString(nullptr, text.get(), nullptr));
    if (!url) continue;
    if (textsAreURLs) {
      const kr::Ref<KRStringRef> scheme = schemeOf(url.get());
      if (contains(schemes(), scheme.get())) return true;
    }
    // Reached also by a file URL whose scheme was just tested without a match: it gets a second
    // chance as a file, by its extension or by the full check against the bundle.
    if (textsAreFiles && Quaybell::fsnode::isFileURL(url.get()) && fileURLTakenAsFile(c, url.get())) return true;
  }
  return false;
}

Boolean _QBCanOpenContentsOfPasteboard(KRTypeRef pasteboard, KRURLRef applicationURL) {
  if (!pasteboard || !applicationURL) return false;
  return _QBCanApplicationHandlePasteboardItems(pasteboard, applicationURL);
}
