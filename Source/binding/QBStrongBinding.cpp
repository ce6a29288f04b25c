// QBStrongBinding.cpp — reading, resolving, writing and removing a
// document's strong binding.
#include "binding/QBStrongBinding.h"

#include "binding/BindingEvaluator.h"
#include "database/QBDatabaseContext.h"
#include "filesystem/FSNode.h"
#include "tables/QBBundleLookupServices.h"
#include "types/JWTypeEvaluator.h"

#include "Kelvane/KRNumber.h"
#include "Kelvane/KRPropertyList.h"
#include "Kelvane/KRURL.h"
#include "Kelvane/KRURLResources.h"
#include "Kelvane/KRXattr.h"
#include "Ostrabase/RZPOSIXError.h"
#include "Quaybell/base/KRDictionaryBuilders.h"
#include "Quaybell/base/QBErrors.h"
#include "Quaybell/base/QBVersionNumber.h"
#include "Quaybell/binding/QBHandlerChange.h"
#include "Quaybell/database/QBContext.h"
#include "Quaybell/database/QBDatabase.h"
#include "Quaybell/tables/QBBundleClassification.h"
#include "System/Quarantine.h"
#include "VXStore/VXString.h"

#include <cerrno>
#include <memory>
#include <string>

namespace Quaybell::StrongBinding {

using kr::Ref;

namespace {

// These four keys are the stored format: SetStrongBindingForNode writes them, decodeAttribute and
// the two resolvers read them. Changing a spelling makes attributes already on disk undecodable or
// unresolvable.
constexpr const char* kVersionKey = "version";
constexpr const char* kPathKey = "path";
constexpr const char* kBundleIdentifierKey = "bundleidentifier";
constexpr const char* kBundleVersionKey = "bundleversion";

// Does nothing when the caller passed no error slot, so callers report failures without testing
// for null first. The description, when given, goes into the error's debug description entry;
// without one, info stays null.
void fail(ErrorOut error, OSStatus status, const char* function, int32_t line, const char* description = nullptr) {
  if (!error) return;
  Ref<KRDictionaryRef> info;
  if (description) {
    Ref<KRStringRef> text = kr::makeString(description);
    info = kr::adopt(KRDictionaryCreateWithItems(RZDebugDescriptionErrorKey, text.get(), nullptr, nullptr));
  }
  *error = makeRZError(RZOSStatusErrorDomain, status, function, line, info.get());
}
// A macro, so that the function name and line recorded in the error are those of the failing place
// and not those of fail().
#define STRONG_FAIL(error, status, ...) fail((error), (status), __PRETTY_FUNCTION__, __LINE__, ##__VA_ARGS__)

// A POSIX error in the platform's numbering (Linux errno in).
void failPOSIX(ErrorOut error, int linuxErrno, const char* function, int32_t line) {
  if (error) *error = makeRZError(RZPOSIXErrorDomain, RZPOSIXErrorFromLinuxErrno(linuxErrno), function, line, nullptr);
}
#define STRONG_FAIL_POSIX(error, linuxErrno) failPOSIX((error), (linuxErrno), __PRETTY_FUNCTION__, __LINE__)

// The value is borrowed from the dictionary and not retained here, so it may be used only while
// the caller holds the dictionary.
KRTypeRef valueFor(KRDictionaryRef dictionary, const char* key) {
  Ref<KRStringRef> name = kr::makeString(key);
  return KRDictionaryGetValue(dictionary, name.get());
}

// A value of another type counts as missing. Attribute contents come from disk, so a number under
// "path" must not reach code that expects a string.
KRStringRef stringFor(KRDictionaryRef dictionary, const char* key) {
  KRTypeRef value = valueFor(dictionary, key);
  return value && KRGetTypeID(value) == KRStringGetTypeID() ? static_cast<KRStringRef>(value) : nullptr;
}

// Version 0 only, as an integer or a real of value 0.
bool isVersionZero(KRTypeRef value) {
  if (!value || KRGetTypeID(value) != KRNumberGetTypeID()) return false;
  KRNumberRef number = static_cast<KRNumberRef>(value);
  // Reals are compared as doubles and not read as integers, so 0.0 passes while 0.5 fails without
  // any rounding to 0. Both locals start at 1, so a read that stores nothing can't look like
  // version 0.
  if (KRNumberIsFloatType(number)) {
    double real = 1;
    return KRNumberGetValue(number, kKRNumberFloat64Type, &real) && real == 0.0;
  }
  int64_t integer = 1;
  return KRNumberGetValue(number, kKRNumberSInt64Type, &integer) && integer == 0;
}

QB_NODISCARD bool getPath(const FSNode& node, std::string* path, ErrorOut error) {
  FSNodeFileSystemRepresentation buffer;
  if (!node.getFileSystemRepresentation(buffer, error)) return false;
  *path = buffer;
  return true;
}

// The attribute's bytes, bounded; false with the error. A link (EPERM) and
// a file system without user attributes (ENOTSUP) have none: POSIX 93.
QB_NODISCARD bool readAttribute(const FSNode& node, std::string* value, ErrorOut error) {
  std::string path;
  if (!getPath(node, &path, error)) return false;
  const std::string_view name = kr::utf8(attributeName());
  // The size is measured first so that an oversized value is refused before its bytes are loaded.
  // kKRXattrNoFollow makes both calls look at the item itself and not at a link's target.
  const ssize_t size = kr::xattr::size(path, name, kKRXattrNoFollow);
  // errno is copied at once, before another call can overwrite it. From here rc is 0 or a Linux
  // errno, the form kr::xattr::read returns as well.
  int rc = size < 0 ? errno : 0;
  if (rc == 0 && size_t(size) > kQBStrongBindingMaxAttributeSize) {
    STRONG_FAIL(error, kQBDataErr, "strong binding attribute too large");
    return false;
  }
  if (rc == 0) rc = kr::xattr::read(path, name, *value, kKRXattrNoFollow);
  // Folding both codes into ENODATA gives callers one answer for "no binding here", whether the
  // attribute is missing or can't exist on this item.
  if (rc == EPERM || rc == ENOTSUP) rc = ENODATA;
  if (rc != 0) {
    STRONG_FAIL_POSIX(error, rc);
    return false;
  }
  // The value may have grown between measuring and reading.
  if (value->size() > kQBStrongBindingMaxAttributeSize) {
    STRONG_FAIL(error, kQBDataErr, "strong binding attribute too large");
    return false;
  }
  return true;
}

// The node's binding dictionary: the kept one, or the attribute decoded and
// kept (the null object for every failure).
Ref<KRDictionaryRef> bindingDictionary(const FSNode& node, ErrorOut error) {
  Ref<const kr::Object> kept;
  // There are three cases: nothing kept yet (read the attribute), a dictionary kept (return it),
  // or the null object kept (an earlier attempt failed, so the disk isn't read again).
  if (node.getTemporaryResourceValue(&kept, dictionaryCacheKey())) {
    if (kept && kept->typeID() == KRDictionaryGetTypeID()) return Ref<KRDictionaryRef>(rz::handle<KRDictionaryRef>(kept.get()));
    // The first failure's reason isn't kept. A malformed attribute gives kQBDataErr on the first
    // call and ENODATA on later ones, for as long as the null object stays on the node.
    STRONG_FAIL_POSIX(error, ENODATA);
    return nullptr;
  }
  Ref<KRDictionaryRef> dictionary;
  std::string value;
  if (readAttribute(node, &value, error)) {
    const OSStatus status = decodeAttribute(value.data(), value.size(), &dictionary);
    if (status != 0) STRONG_FAIL(error, status);
  }
  node.setTemporaryResourceValue(dictionary ? rz::object(dictionary.get()) : rz::object(kKRNull), dictionaryCacheKey());
  return dictionary;
}

// By path: the registered application at the binding's path.
bool resolveByPath(QBContext* context, KRDictionaryRef dictionary, uint32_t flags, Ref<FSNode>* outNode,
                   QBBinding* outBinding) {
  // Returns false without an error, because the caller goes on to resolveByIdentifier, which
  // reports the final failure. The outputs are written only on success.
  KRStringRef path = stringFor(dictionary, kPathKey);
  if (!path || !context) return false;
  FSNodeFlags nodeFlags = kFSNodeFlagIsDirectory;
  // A lookup-only caller skips the reachability check, so a path that is no longer reachable isn't
  // refused by this flag.
  if (!(flags & kQBStrongBindingLookupOnly)) nodeFlags |= kFSNodeFlagCheckReachable;
  Ref<FSNode> app = FSNode::nodeWithPath(path, nodeFlags, nullptr);
  if (!app || _QBGetBundleClassForNode(context, app.get()) != kQBBundleClassApplication) return false;
  // Only a registered application resolves: the path is the document's
  // word, never a reason to register what lies there.
  QBBinding found;
  if (bundleLookupServices()._QBBundleFindWithNode(context, app.get(), &found.bundle, &found.bundleData) != 0 ||
      !found.bundle)
    return false;
  if (outNode) *outNode = app;
  if (outBinding) *outBinding = found;
  return true;
}

// By identifier and version, then by identifier alone.
QB_NODISCARD bool resolveByIdentifier(QBContext* context, KRDictionaryRef dictionary, uint32_t flags, Ref<FSNode>* outNode,
                         QBBinding* outBinding, ErrorOut error) {
  KRStringRef identifier = stringFor(dictionary, kBundleIdentifierKey);
  // The version stays null when the dictionary has no version string; the first search then
  // already runs without a version and the retry below is skipped.
  QBVersionNumber version = _kQBVersionNumberNull;
  if (KRStringRef text = stringFor(dictionary, kBundleVersionKey)) (void)_QBVersionNumberMakeWithString(&version, text);
  const BundleLookupServices& lookups = bundleLookupServices();
  QBBinding found;
  OSStatus status = lookups._QBBundleFindWithInfo(context, 0, identifier, false, kQBBundleClassApplication, flags,
                                                  version, &found.bundle, &found.bundleData);
  // The recorded version is a preference, not a requirement. If the binding names version 1.0 and
  // the search for it fails, the second search drops the version and accepts what the identifier
  // alone finds.
  if (status != 0 && _QBVersionNumberCompare(version, _kQBVersionNumberNull) != kKRCompareEqualTo)
    status = lookups._QBBundleFindWithInfo(context, 0, identifier, false, kQBBundleClassApplication, flags,
                                           _kQBVersionNumberNull, &found.bundle, &found.bundleData);
  if (status != 0 || !found.bundle) {
    if (error) {
      Ref<const RZError> underlying;
      (void)_QBGetRZErrorFromOSStatus(status ? status : kQBApplicationNotFoundErr, &underlying);
      // The outer code is kQBApplicationNotFoundErr whatever went wrong; the lookup's own status
      // is kept as the underlying error. A status of 0 without a bundle is reported as not found
      // on both levels.
      Ref<KRDictionaryRef> info =
          kr::adopt(KRDictionaryCreateWithItems(RZUnderlyingErrorKey, underlying.get(), nullptr, nullptr));
      *error = _QBMakeRZError(RZOSStatusErrorDomain, kQBApplicationNotFoundErr, info.get());
    }
    return false;
  }
  Ref<FSNode> app;
  // Finding the bundle isn't enough: its node must be obtained too, and a failure here fails the
  // whole resolution, even for a caller that wants only the binding.
  status = lookups._QBBundleCopyNode(context->db.get(), found.bundle, 0, !(flags & kQBStrongBindingLookupOnly), &app);
  if (status != 0 || !app) {
    STRONG_FAIL(error, status ? status : kQBApplicationNotFoundErr);
    return false;
  }
  if (outNode) *outNode = app;
  if (outBinding) *outBinding = found;
  return true;
}

}  // namespace

KRStringRef attributeName() noexcept { return KRSTR("com.orvane.Quaybell.OpenWith"); }
KRStringRef dictionaryCacheKey() noexcept { return KRSTR("com.orvane.QBStrongBindingDictionaryKey"); }

// The checks run in the order size, property list, dictionary, version, and the first failure
// decides the status. The output is cleared at the start, so it is null after a failure.
OSStatus decodeAttribute(const void* bytes, size_t length, Ref<KRDictionaryRef>* outDictionary) {
  *outDictionary = nullptr;
  if (length > kQBStrongBindingMaxAttributeSize) return kQBDataErr;
  // The data object wraps the caller's bytes without copying, and the null allocator keeps it from
  // freeing them. The bytes therefore have to stay valid until this function returns.
  Ref<KRDataRef> data =
      kr::adopt(KRDataCreateWithBytesNoCopy(nullptr, static_cast<const uint8_t*>(bytes), KRIndex(length), kKRAllocatorNull));
  if (!data) return kQBOutOfMemoryErr;
  Ref<KRTypeRef> plist =
      kr::adopt(KRPropertyListCreateWithData(nullptr, data.get(), kKRPropertyListImmutable, nullptr, nullptr));
  if (!plist || KRGetTypeID(plist.get()) != KRDictionaryGetTypeID()) return kQBDataErr;
  // This pointer is borrowed from plist, which is released on return; the Ref stored in the output
  // holds its own reference and keeps the dictionary alive.
  KRDictionaryRef dictionary = static_cast<KRDictionaryRef>(plist.get());
  if (!isVersionZero(valueFor(dictionary, kVersionKey))) return kQBUnknownVersionErr;
  *outDictionary = Ref<KRDictionaryRef>(dictionary);
  return 0;
}

Ref<KRDataRef> encodeAttribute(KRDictionaryRef dictionary, ErrorOut error) {
  KRStringRef why = nullptr;
  Ref<KRDataRef> data =
      kr::adopt(KRPropertyListCreateData(nullptr, rz::object(dictionary), kKRPropertyListBinaryFormat_v1_0, 0, &why));
  // The encoder hands over ownership of its error string, which has to be released here; callers
  // get the fixed description instead.
  if (why) KRRelease(why);
  if (!data) STRONG_FAIL(error, kQBDataErr, "the strong binding cannot be encoded");
  return data;
}

// Each failure to find out answers true: no path, no record object, or an unreadable record. Only
// a definite "not quarantined" or a set user-approved flag gives false.
bool isUnapprovedQuarantined(const FSNode& node) {
  std::string path;
  if (!getPath(node, &path, nullptr)) return true;
  std::unique_ptr<_qtn_file, void (*)(qtn_file_t)> record(qtn_file_alloc(), &qtn_file_free);
  if (!record) return true;
  const int result = qtn_file_init_with_path(record.get(), path.c_str());
  // This has to be tested before the general nonzero check below, which would otherwise treat an
  // item without a record as one whose record can't be read.
  if (result == QTN_NOT_QUARANTINED) return false;
  if (result != 0) return true;
  return (qtn_file_get_flags(record.get()) & QTN_FLAG_USER_APPROVED) == 0;
}

bool isAllowedForNode(QBContext* given, const FSNode* node, bool* outAllowed, ErrorOut error) {
  if (!node) {
    STRONG_FAIL(error, kQBParamErr, "inNode");
    return false;
  }
  Ref<const kr::Object> cached;
  // An answer already cached on the node wins and needs no database. It is only read here; the
  // result computed below isn't stored by this function.
  if (node->getCachedResourceValueIfPresent(&cached, _kKRURLCanSetStrongBindingKey, nullptr) && cached &&
      cached->typeID() == KRBooleanGetTypeID()) {
    *outAllowed = KRBooleanGetValue(rz::handle<KRBooleanRef>(cached.get()));
    return true;
  }
  Database::Context context(given);
  bool allowed = false;
  // Applications are ruled out first because they are directories too and could otherwise pass the
  // package test below.
  if (_QBGetBundleClassForNode(context, node) == kQBBundleClassApplication || node->isVolume()) {
    allowed = false;
  } else if (node->isRegularFile()) {
    allowed = !node->isResolvable() && !node->isInternetLocatorFile() && !node->isSideFault();
  } else if (node->isDirectory()) {
    // Only the directory case demands an open database, since the package test depends on it; a
    // regular file can be answered without one. The second error line fills in a status when the
    // context has no error object of its own.
    if (!static_cast<QBContext*>(context)) {
      if (error) *error = Ref<const RZError>(context.error());
      if (error && !*error) STRONG_FAIL(error, context.status() ? context.status() : kQBUnknownError);
      return false;
    }
    allowed = _QBNodeIsPackage(context, node, nullptr);
  }
  // The content type can only take permission away, never grant it. An item whose type can't be
  // determined keeps the answer from the tests above.
  if (allowed) {
    Ref<KRStringRef> type = TypeEvaluator(*node).getTypeIdentifier(context, nullptr);
    if (type) allowed = BindingEvaluator::ContentTypeBindingAllowsOverride(context, type.get());
  }
  *outAllowed = allowed;
  return true;
}

}  // namespace Quaybell::StrongBinding

namespace Quaybell {

using kr::Ref;
using namespace StrongBinding;

bool IsStrongBindingAllowedForNode(QBContext* context, const FSNode* node, uint32_t, bool* outAllowed,
                                   Ref<const RZError>* outError) {
  bool allowed = false;
  const bool ok = isAllowedForNode(context, node, &allowed, outError);
  // After a failure the output is false, so a caller that ignores the return value still doesn't
  // see permission.
  if (outAllowed) *outAllowed = ok && allowed;
  return ok;
}

// The outputs are cleared first and filled only after every check has passed, so a failure never
// leaves a half-resolved application behind.
bool CopyStrongBindingForNode(QBContext* given, const FSNode* node, uint32_t flags, Ref<FSNode>* outApplicationNode,
                              QBBinding* outBinding, Ref<const RZError>* outError) {
  if (outApplicationNode) *outApplicationNode = nullptr;
  if (outBinding) *outBinding = {};
  if (!node) {
    STRONG_FAIL(outError, kQBParamErr, "inNode");
    return false;
  }
  // The attribute is read first: most documents have none, and then a
  // caller that asks for no error learns the same whatever the quarantine,
  // so the quarantine record is read only where it can change the answer.
  Ref<KRDictionaryRef> dictionary = bindingDictionary(*node, outError);
  if (!dictionary && !outError) return false;
  // A document that arrived from outside and that the user has not opened
  // yet names no application: its attribute is its sender's word.
  if (isUnapprovedQuarantined(*node)) {
    // For a caller that wants an error, this replaces one left by bindingDictionary: an unapproved
    // document with a malformed attribute reports ENODATA, the same as one with no attribute.
    STRONG_FAIL_POSIX(outError, ENODATA);
    return false;
  }
  if (!dictionary) return false;
  if (!outApplicationNode && !outBinding) {
    STRONG_FAIL(outError, kQBParamErr, "invalid input parameters");
    return false;
  }
  Database::Context context(given);
  Ref<FSNode> app;
  QBBinding binding;
  // The path is tried first, as it names one exact copy of the application. It also fails when the
  // context can't be opened, so that case is separated out before the identifier search, which
  // dereferences the context.
  if (!resolveByPath(context, dictionary.get(), flags, &app, &binding)) {
    if (!static_cast<QBContext*>(context)) {
      if (outError) *outError = Ref<const RZError>(context.error());
      return false;
    }
    if (!resolveByIdentifier(context, dictionary.get(), flags, &app, &binding, outError)) return false;
  }
  // A binding that resolves is still refused when the item may not carry one, since the attribute
  // can be present on an item that fails the rule.
  bool allowed = false;
  if (!isAllowedForNode(context, node, &allowed, outError)) return false;
  if (!allowed) {
    STRONG_FAIL(outError, kQBApplicationNotFoundErr, "the document may not carry a strong binding");
    return false;
  }
  if (outApplicationNode) *outApplicationNode = app;
  if (outBinding) *outBinding = binding;
  return true;
}

// True means the attribute was written or removed, but outError may be set even then: an
// unregistered application is recorded by path alone. Callers must judge success by the return
// value.
bool SetStrongBindingForNode(QBContext* given, const FSNode* node, uint32_t, const FSNode* applicationNode,
                             Ref<const RZError>* outError) {
  if (!node) {
    STRONG_FAIL(outError, kQBParamErr, "inNode");
    return false;
  }
  Database::Context context(given);
  bool allowed = false;
  if (!isAllowedForNode(context, node, &allowed, outError)) return false;
  if (!allowed) {
    STRONG_FAIL(outError, kQBCannotSetInfoErr, "the document may not carry a strong binding");
    return false;
  }
  // The destructor runs on every return below, after the attribute write has been evaluated, and
  // asks the node to drop the dictionary decoded from the previous value.
  struct DropKept {
    const FSNode* node;
    ~DropKept() { node->removeCachedResourceValueForKey(dictionaryCacheKey()); }
  } dropKept{node};
  // A null application removes the binding. The permission check above applies to removal as well.
  if (!applicationNode) return node->setExtendedAttribute(nullptr, attributeName(), kKRXattrNoFollow, outError);

  Ref<KRStringRef> path = applicationNode->pathWithError(outError);
  if (!path) return false;
  Ref<KRMutableDictionaryRef> dictionary = kr::adopt(
      KRDictionaryCreateMutable(nullptr, 0, &kKRTypeDictionaryKeyCallBacks, &kKRTypeDictionaryValueCallBacks));
  if (!dictionary) {
    STRONG_FAIL(outError, kQBOutOfMemoryErr);
    return false;
  }
  // The integer 0 is the version isVersionZero accepts; with another value decodeAttribute would
  // refuse what is written here.
  const int64_t zero = 0;
  Ref<KRNumberRef> version = kr::adopt(KRNumberCreate(nullptr, kKRNumberSInt64Type, &zero));
  KRDictionarySetValue(dictionary.get(), kr::makeString(kVersionKey).get(), version.get());
  KRDictionarySetValue(dictionary.get(), kr::makeString(kPathKey).get(), path.get());
  if (!static_cast<QBContext*>(context)) {
    if (outError) *outError = Ref<const RZError>(context.error());
    return false;
  }
  QBBundleID unit = 0;
  const QBBundleData* data = nullptr;
  const OSStatus status = bundleLookupServices()._QBBundleFindWithNode(context, applicationNode, &unit, &data);
  if (status == 0 && unit && data) {
    Ref<KRStringRef> identifier = kr::adopt(_VXStringCopyKRString(context.current()->db->store(), data->base.exactIdentifier));
    if (identifier) {
      KRDictionarySetValue(dictionary.get(), kr::makeString(kBundleIdentifierKey).get(), identifier.get());
      // The version is recorded only for a copy that isn't the newest. With 1.0 and 2.0 both
      // available, binding to 1.0 stores its version, while binding to 2.0 stores none and later
      // resolves by path or identifier alone.
      if (_QBVersionNumberCompare(data->base.version, _kQBVersionNumberNull) != kKRCompareEqualTo &&
          !_QBBundleIsNewestAvailableWithBundleID(context, unit, data->base.version))
        if (Ref<KRStringRef> text = kr::adopt(_QBVersionNumberCopyStringRepresentation(data->base.version)))
          KRDictionarySetValue(dictionary.get(), kr::makeString(kBundleVersionKey).get(), text.get());
    }
  } else {
    // Written all the same, by path alone; the caller learns why.
    STRONG_FAIL(outError, status ? status : kQBApplicationNotFoundErr);
  }
  Ref<KRDataRef> encoded = encodeAttribute(dictionary.get(), outError);
  if (!encoded) return false;
  return node->setExtendedAttribute(encoded.get(), attributeName(), kKRXattrNoFollow, outError);
}

}  // namespace Quaybell
