// FSMimic.cpp — answers from captured facts, and the mimic's archive.
#include "filesystem/FSMimic.h"

#include "filesystem/FSNodeSupport.h"

#include "Kelvane/KRDictionary.h"
#include "Kelvane/KRNumber.h"
#include "Kelvane/KRSet.h"
#include "Kelvane/KRString.h"
#include "Kelvane/KRURL.h"
#include "Ostrabase/RZPOSIXError.h"
#include "Quaybell/base/QBErrors.h"
#include "Quaybell/base/QBLogging.h"
#include "base/QBHookSlot.h"
#include "base/QBImmortal.h"
#include "base/QBSecureCoding.h"

#include <array>
#include <cstring>

using namespace Quaybell::fsnode;

RZ_REGISTER_CLASS(FSMimic, RZObject);

namespace {

// POSIX error 5 (EIO): what a mimic answers for a fact it does not hold.
constexpr int64_t kMissingFact = 5;

// One slot shared by encodeWithCoder, initWithCoder and resourceValueClassesWithNull. constinit
// has it initialized before any dynamic initializer runs, so a coding may be installed that early.
constinit Quaybell::HookSlot<Quaybell::URLPropertyCoding> gCoding;

// The operations' names as strings, made once.
KRStringRef selectorKey(FSNodeSelector selector) {
  // A function-local static, so the strings are made on the first call, by one thread, and later
  // calls only index the array. The index is the selector's own value, so count_ must stay last
  // and is not itself a valid argument.
  static const std::array<KRStringRef, size_t(FSNodeSelector::count_)> keys = [] {
    std::array<KRStringRef, size_t(FSNodeSelector::count_)> made{};
    for (size_t i = 0; i < made.size(); ++i)
      made[i] = kr::constantString(FSNodeSelectorName(FSNodeSelector(i)).data());  // the table's literals
    return made;
  }();
  return keys[size_t(selector)];
}

// A macro, not a function, so that __PRETTY_FUNCTION__ and __LINE__ name the method that lacked
// the fact and not a shared helper.
#define MIMIC_FAIL_MISSING(error, what) \
  failInDomain((error), RZPOSIXErrorDomain, kMissingFact, (what), __PRETTY_FUNCTION__, __LINE__)

// Both code and domain must match: a 5 from another domain is a different failure and does not
// count as a missing fact. A null error gives false.
QB_NODISCARD bool isMissingFact(const Ref<const RZError>& error) {
  return error && error->code() == kMissingFact && KREqual(error->domain(), RZPOSIXErrorDomain);
}

Ref<KRMutableDictionaryRef> emptyDictionary() {
  return kr::adopt(
      KRDictionaryCreateMutable(nullptr, 0, &kKRTypeDictionaryKeyCallBacks, &kKRTypeDictionaryValueCallBacks));
}

Ref<KRMutableSetRef> emptySet() { return kr::adopt(KRSetCreateMutable(nullptr, 0, &kKRTypeSetCallBacks)); }

// Returns an owned set, as URLPropertyCoding::copyClasses does, so that
// resourceValueClassesWithNull can adopt whichever of the two it gets.
KRSetRef defaultURLPropertyClasses() {
  Ref<KRMutableSetRef> classes = kr::adopt(KRSetCreateMutableCopy(nullptr, 0, ZRZGetPropertyListClasses()));
  for (const RZClass* cls : {RZClass::set(), RZClass::url(), RZClass::uuid()}) KRSetAddValue(classes.get(), cls);
  return KRSetCreateCopy(nullptr, classes.get());
}

}  // namespace

void Quaybell::setURLPropertyCoding(const URLPropertyCoding& coding) { gCoding.set(coding); }
Quaybell::URLPropertyCoding Quaybell::urlPropertyCoding() { return gCoding.get(); }

// ---- Making and capturing --------------------------------------------------------------

FSMimic::FSMimic() noexcept = default;
FSMimic::~FSMimic() = default;

// Gives the new mimic its three containers at once. The setters and answers use them without a
// null check, so whatever replaces one later must be non-null too; initWithCoder keeps to this.
Ref<FSMimic> FSMimic::initWithURL(KRURLRef url) {
  Ref<FSMimic> mimic = Ref<FSMimic>::adopt(new FSMimic());
  mimic->url_ = Ref<KRURLRef>(url);
  mimic->baseProperties_ = emptyDictionary();
  mimic->resourceValues_ = emptyDictionary();
  mimic->relativePathsThatExist_ = emptySet();
  return mimic;
}

// A null value is ignored, so the selector stays missing and a later question about it logs a
// fault.
void FSMimic::setObjectValue(const kr::Object* value, FSNodeSelector selector) {
  if (value) KRDictionarySetValue(baseProperties_.get(), selectorKey(selector), value);
}

// Tells only that something was stored, not that its class suits the question: a string stored for
// a Boolean selector gives true here, yet boolean() still treats the fact as missing.
bool FSMimic::hasObjectValueForSelector(FSNodeSelector selector) const {
  return KRDictionaryContainsKey(baseProperties_.get(), selectorKey(selector));
}

void FSMimic::setResourceValue(const kr::Object* value, KRStringRef key) {
  if (value && key) KRDictionarySetValue(resourceValues_.get(), key, value);
}

bool FSMimic::hasResourceValueForKey(KRStringRef key) const {
  return key && KRDictionaryContainsKey(resourceValues_.get(), key);
}

void FSMimic::noteExtantChildNodeWithRelativePath(KRStringRef relativePath) {
  if (relativePath) KRSetAddValue(relativePathsThatExist_.get(), relativePath);
}

// The two flags are never both true: this method and setHFSTypesUnavailable each clear the
// other's, and the later call wins. Both false is the third state, nothing captured. initWithCoder
// refuses an archive that has both.
void FSMimic::setHFSType(uint32_t type, uint32_t creator) {
  hfsType_ = type;
  creator_ = creator;
  hfsTypesSet_ = true;
  hfsTypesUnavailable_ = false;
}

// The codes of an earlier setHFSType stay in their fields, but getHFSType does not read them while
// hfsTypesSet_ is false.
void FSMimic::setHFSTypesUnavailable() {
  hfsTypesUnavailable_ = true;
  hfsTypesSet_ = false;
}

void FSMimic::askedForMissingSelector(FSNodeSelector selector) const {
  const std::string name(FSNodeSelectorName(selector));
  QB_LOG_FAULT(_QBDefaultLog(), "asked for missing selector %s", name.c_str());
}

void FSMimic::askedForMissingResourceKey(KRStringRef key) const {
  QB_LOG_FAULT(_QBDefaultLog(), "asked for missing resource key %@", key);
}

// ---- Answers ----------------------------------------------------------------------------------

bool FSMimic::boolean(FSNodeSelector selector) const {
  const kr::Object* value =
      static_cast<const kr::Object*>(KRDictionaryGetValue(baseProperties_.get(), selectorKey(selector)));
  // Numbers are taken as well as Booleans, so a fact stored as the number 1 also answers. Any
  // other class counts as missing.
  if (!value || (value->typeID() != KRNumberGetTypeID() && value->typeID() != KRBooleanGetTypeID())) {
    askedForMissingSelector(selector);
    // The same answer as a captured false. A caller that must tell them apart asks
    // hasObjectValueForSelector first, which logs nothing.
    return false;
  }
  return boolValue(value);
}

Ref<const kr::Object> FSMimic::object(FSNodeSelector selector, KRTypeID typeID, const char* what,
                                      ErrorOut error) const {
  const kr::Object* value =
      static_cast<const kr::Object*>(KRDictionaryGetValue(baseProperties_.get(), selectorKey(selector)));
  // The type must match exactly, because string() and sideFaultResourceValuesWithError cast the
  // result without looking at it again. Base properties can come from a decoded archive, where any
  // of the allowed value classes may stand under any selector.
  if (!value || value->typeID() != typeID) {
    askedForMissingSelector(selector);
    MIMIC_FAIL_MISSING(error, what);
    return nullptr;
  }
  return Ref<const kr::Object>(value);
}

Ref<KRStringRef> FSMimic::string(FSNodeSelector selector, const char* what, ErrorOut error) const {
  // On a missing fact object() has already logged the fault and set the error; the null passes
  // through the cast as a null string.
  Ref<const kr::Object> value = object(selector, KRStringGetTypeID(), what, error);
  return Ref<KRStringRef>(rz::handle<KRStringRef>(value.get()));
}

Ref<KRStringRef> FSMimic::pathWithError(ErrorOut error) const { return string(FSNodeSelector::pathWithError, "path", error); }
Ref<KRStringRef> FSMimic::canonicalPathWithError(ErrorOut error) const {
  return string(FSNodeSelector::canonicalPathWithError, "canonicalPath", error);
}
Ref<KRStringRef> FSMimic::nameWithError(ErrorOut error) const { return string(FSNodeSelector::nameWithError, "name", error); }
Ref<KRStringRef> FSMimic::extensionWithError(ErrorOut error) const {
  return string(FSNodeSelector::extensionWithError, "extension", error);
}

Ref<KRDictionaryRef> FSMimic::sideFaultResourceValuesWithError(ErrorOut error) const {
  Ref<const kr::Object> value =
      object(FSNodeSelector::sideFaultResourceValuesWithError, KRDictionaryGetTypeID(), "sideFaultResourceValues", error);
  return Ref<KRDictionaryRef>(rz::handle<KRDictionaryRef>(value.get()));
}

// T is deduced from the caller's out pointer, and it picks the conversion: double for dates,
// int32_t for the device number, unsigned types for the rest. Changing an out type in a getter
// therefore changes how the stored number is read.
template <class T>
bool FSMimic::number(FSNodeSelector selector, T* out, ErrorOut error) const {
  const kr::Object* value =
      static_cast<const kr::Object*>(KRDictionaryGetValue(baseProperties_.get(), selectorKey(selector)));
  const std::string name(FSNodeSelectorName(selector));
  // Stricter than boolean(): a stored Boolean is not accepted as a number here.
  if (!value || value->typeID() != KRNumberGetTypeID()) {
    askedForMissingSelector(selector);
    MIMIC_FAIL_MISSING(error, name.c_str());
    return false;
  }
  KRNumberRef n = rz::handle<KRNumberRef>(value);
  T result{};
  if constexpr (std::is_same_v<T, double>) {
    KRNumberGetValue(n, kKRNumberFloat64Type, &result);
  } else if constexpr (std::is_same_v<T, int32_t>) {
    KRNumberGetValue(n, kKRNumberSInt32Type, &result);
  } else {
    uint64_t wide = 0;
    (void)uint64Value(value, &wide);  // a number always gives one
    // For getOwnerUID the cast narrows to 32 bits; for the uint64_t getters it changes nothing.
    result = static_cast<T>(wide);
  }
  // out may be null when the caller only wants to know whether the number was captured. On failure
  // *out is left as it was.
  if (out) *out = result;
  return true;
}

bool FSMimic::getVolumeIdentifier(uint64_t* out, ErrorOut error) const {
  return number(FSNodeSelector::getVolumeIdentifier, out, error);
}
bool FSMimic::getCreationDate(double* out, ErrorOut error) const {
  return number(FSNodeSelector::getCreationDate, out, error);
}
bool FSMimic::getContentModificationDate(double* out, ErrorOut error) const {
  return number(FSNodeSelector::getContentModificationDate, out, error);
}
bool FSMimic::getLength(uint64_t* out, ErrorOut error) const { return number(FSNodeSelector::getLength, out, error); }
bool FSMimic::getDeviceNumber(int32_t* out, ErrorOut error) const {
  return number(FSNodeSelector::getDeviceNumber, out, error);
}
bool FSMimic::getDeviceRefNum(uint64_t* out, ErrorOut error) const {
  return number(FSNodeSelector::getDeviceRefNum, out, error);
}
bool FSMimic::getInodeNumber(uint64_t* out, ErrorOut error) const {
  return number(FSNodeSelector::getInodeNumber, out, error);
}
bool FSMimic::getFileIdentifier(uint64_t* out, ErrorOut error) const {
  return number(FSNodeSelector::getFileIdentifier, out, error);
}
bool FSMimic::getOwnerUID(uint32_t* out, ErrorOut error) const { return number(FSNodeSelector::getOwnerUID, out, error); }

bool FSMimic::getFileSystemRepresentation(FSNodeFileSystemRepresentation& buffer, ErrorOut error) const {
  // The path is the captured one, not derived from url_: a mimic with a URL but no captured path
  // fails here, with the fault and error that pathWithError gives.
  Ref<KRStringRef> path = pathWithError(error);
  return path && copyFileSystemRepresentation(path.get(), buffer, error);
}

bool FSMimic::getCachedResourceValueIfPresent(Ref<const kr::Object>* value, KRStringRef key, ErrorOut error) const {
  const void* stored = nullptr;
  // Logs no fault, unlike getResourceValue: asking for a cached value that may be absent is
  // legitimate. *value is not touched on this path.
  if (!key || !KRDictionaryGetValueIfPresent(resourceValues_.get(), key, &stored)) {
    const std::string name = key ? std::string(kr::utf8(key)) : std::string();
    MIMIC_FAIL_MISSING(error, key ? name.c_str() : nullptr);
    return false;
  }
  const kr::Object* object = static_cast<const kr::Object*>(stored);
  // A stored RZNull means the sender asked and got nil, so the caller receives true with a null
  // value. That differs from a key never captured, which returns false with POSIX error 5.
  if (value) *value = object && object->typeID() == KRNullGetTypeID() ? nullptr : Ref<const kr::Object>(object);
  return true;
}

bool FSMimic::getResourceValue(Ref<const kr::Object>* value, KRStringRef key, FSNodeResourceValueOptions,
                               ErrorOut error) const {
  // The lookup reports into a local error, so the check below works even when the caller passed no
  // error pointer. The options are ignored, since there is no file system to consult.
  Ref<const RZError> missing;
  if (getCachedResourceValueIfPresent(value, key, &missing)) return true;
  if (isMissingFact(missing)) askedForMissingResourceKey(key);
  if (error) *error = std::move(missing);
  return false;
}

bool FSMimic::childNodeWithRelativePathExists(KRStringRef relativePath) const {
  return relativePath && KRSetContainsValue(relativePathsThatExist_.get(), relativePath);
}

bool FSMimic::getHFSType(uint32_t* type, uint32_t* creator, ErrorOut error) const {
  // The flag decides, not the codes: after setHFSType(0, 0) this succeeds with two zeros, while a
  // new mimic, whose fields are also zero, fails with POSIX error 5.
  if (hfsTypesSet_) {
    if (type) *type = hfsType_;
    if (creator) *creator = creator_;
    return true;
  }
  if (hfsTypesUnavailable_)
    FSNODE_FAIL(error, kQBDataUnavailableErr, nullptr);
  else
    MIMIC_FAIL_MISSING(error, nullptr);
  return false;
}

// ---- Coding ---------------------------------------------------------------------------------------

KRSetRef FSMimic::resourceValueClassesWithNull() {
  // Built on the first call and then kept. A coding installed after that still changes encode and
  // decode, which are read from the slot on each use, but no longer this set.
  static constinit Quaybell::Immortal<Ref<KRSetRef>> classes{[] {
    Quaybell::URLPropertyCoding coding = gCoding.get();
    Ref<KRSetRef> allowed = kr::adopt(coding.copyClasses ? coding.copyClasses() : defaultURLPropertyClasses());
    Ref<KRMutableSetRef> withNull = kr::adopt(KRSetCreateMutableCopy(nullptr, 0, allowed.get()));
    // RZNull is how a captured nil is stored, so its class has to be allowed or an archive holding
    // one could not be decoded.
    KRSetAddValue(withNull.get(), RZClass::null());
    return kr::adopt(KRSetCreateCopy(nullptr, withNull.get()));
  }};
  return classes->get();
}

namespace {

// The names passed here are the archive's format: encodeWithCoder and initWithCoder must use the
// same spelling and type for each, or the two processes no longer understand each other.
KRStringRef key(const char* text) { return kr::constantString(text); }

// A decoded dictionary as the mimic's own mutable copy (an absent key: empty).
Ref<KRMutableDictionaryRef> mutableDictionary(const kr::Object* decoded) {
  if (!decoded) return emptyDictionary();
  // A copy, because the setters write into the mimic's dictionaries and the decoded one need not
  // be mutable.
  return kr::adopt(KRDictionaryCreateMutableCopy(nullptr, 0, rz::handle<KRDictionaryRef>(decoded)));
}

}  // namespace

void FSMimic::encodeWithCoder(RZCoder& coder) const {
  coder.encodeObject(rz::object(url_.get()), key("url"));
  coder.encodeObject(rz::object(baseProperties_.get()), key("baseProperties"));
  Quaybell::URLPropertyCoding coding = gCoding.get();
  // Without an installed encode hook the mimic's own dictionary is encoded, held by one more
  // reference. With one, the hook returns an owned dictionary, hence the adopt.
  Ref<KRDictionaryRef> encoded =
      coding.encode ? kr::adopt(coding.encode(resourceValues_.get())) : Ref<KRDictionaryRef>(resourceValues_.get());
  coder.encodeObject(rz::object(encoded.get()), key("resourceValues"));
  coder.encodeObject(rz::object(relativePathsThatExist_.get()), key("relativePathsThatExist"));
  // The coder takes signed integers. A code with the top bit set travels as a negative number and
  // is cast back on decoding: 0xFFFFFFFF goes out as -1 and returns as 0xFFFFFFFF.
  coder.encodeInt32(static_cast<int32_t>(hfsType_), key("hfsType"));
  coder.encodeInt32(static_cast<int32_t>(creator_), key("creator"));
  // Both flags are sent, since the receiver must also be able to tell "known to be absent" from
  // "not captured".
  coder.encodeBool(hfsTypesSet_, key("HFSTypesSet"));
  coder.encodeBool(hfsTypesUnavailable_, key("HFSTypesUnavailable"));
}

Ref<const FSMimic> FSMimic::initWithCoder(RZCoder& coder) {
  auto refuse = [&]() -> Ref<const FSMimic> {
    // An error the coder already holds is kept, as it says more about the cause than the general
    // corrupt-archive error.
    if (!coder.error()) coder.failWithError(_QBMakeRZError(RZMochrelErrorDomain, RZCoderReadCorruptError, nullptr).get());
    return nullptr;
  };
  Ref<const kr::Object> url = qb_decodeObjectOfClass(coder, RZClass::url(), key("url"));
  Ref<const kr::Object> base =
      qb_decodeDictionaryWithKeysOfClass(coder, RZClass::string(), resourceValueClassesWithNull(), key("baseProperties"));
  Ref<const kr::Object> values =
      qb_decodeDictionaryWithKeysOfClass(coder, RZClass::string(), resourceValueClassesWithNull(), key("resourceValues"));
  Ref<const kr::Object> paths = qb_decodeSetWithValuesOfClass(coder, RZClass::string(), key("relativePathsThatExist"));
  const int32_t type = coder.decodeInt32ForKey(key("hfsType"));
  const int32_t creator = coder.decodeInt32ForKey(key("creator"));
  const bool set = coder.decodeBoolForKey(key("HFSTypesSet"));
  const bool unavailable = coder.decodeBoolForKey(key("HFSTypesUnavailable"));
  // One check covers all the reads above. It comes before any decoded value is used, and the
  // coder's own error is left to tell the caller why.
  if (coder.error()) return nullptr;
  // A mimic stands for a file-system item, and its codes are either there or
  // known to be absent.
  if (!url || !isFileURL(rz::handle<KRURLRef>(url.get())) || (set && unavailable)) return refuse();

  // Starts from empty containers, so an archive without the relative paths keeps the empty set
  // made here. Only the URL is required.
  Ref<FSMimic> mimic = initWithURL(rz::handle<KRURLRef>(url.get()));
  mimic->baseProperties_ = mutableDictionary(base.get());
  Quaybell::URLPropertyCoding coding = gCoding.get();
  // The decode hook runs only when there are values to give it. Otherwise the values, or null, go
  // on unchanged, and mutableDictionary turns null into an empty dictionary.
  Ref<KRDictionaryRef> decoded = values && coding.decode
                                     ? kr::adopt(coding.decode(rz::handle<KRDictionaryRef>(values.get())))
                                     : Ref<KRDictionaryRef>(rz::handle<KRDictionaryRef>(values.get()));
  mimic->resourceValues_ = mutableDictionary(rz::object(decoded.get()));
  if (paths) mimic->relativePathsThatExist_ = kr::adopt(KRSetCreateMutableCopy(nullptr, 0, rz::handle<KRSetRef>(paths.get())));
  mimic->hfsType_ = static_cast<uint32_t>(type);
  mimic->creator_ = static_cast<uint32_t>(creator);
  // The flags are set directly and not through setHFSType, which would mark the codes as captured
  // even when the sender had captured none.
  mimic->hfsTypesSet_ = set;
  mimic->hfsTypesUnavailable_ = unavailable;
  return mimic;
}
