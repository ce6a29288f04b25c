// Open-error reporting through the UI agent (see Quaybell/open/QBOpenErrors.h).
#include "Quaybell/open/QBOpenErrors.h"

#include "DWQ/DWQCollections.h"
#include "DWQ/DWQConnection.h"
#include "Kelvane/KRArray.h"
#include "Kelvane/KRData.h"
#include "Kelvane/KRNumber.h"
#include "Kelvane/KRPropertyList.h"
#include "Kelvane/KRString.h"
#include "Ostrabase/RZURLResourceKeys.h"
#include "Quaybell/base/QBErrors.h"
#include "Quaybell/base/QBVersionNumber.h"
#include "Quaybell/database/QBContext.h"
#include "Quaybell/session/QBAgentConnection.h"
#include "Quaybell/tables/QBBundleData.h"
#include "Quaybell/tables/QBBundleTable.h"
#include "filesystem/FSNode.h"

#include <strings.h>

#include <string>

namespace {

// Turns a failed open into a property-list dictionary and sends it to the agent that reports
// errors. Callers either fill a dictionary step by step with the create and add functions and post
// it, or hand over an error with its URLs and let one be built. An error that already carries a
// dictionary has that one sent unchanged. The add functions make their arrays when first needed,
// and missing details are mostly left out rather than stopping the report. The presentable variant
// first drops statuses that are not for the user.
constexpr uint32_t kHandheldPlatform = 2;
constexpr uint32_t kHandheldOnDesktopPlatform = 6;

kr::Ref<KRStringRef> fourCharacters(OVEventID code) {
  // The highest byte comes first: 0x6F646F63 gives "odoc". The array has no terminating NUL, which
  // is why the length 4 is passed on.
  const char text[4] = {char(code >> 24), char(code >> 16), char(code >> 8), char(code)};
  return kr::makeString(std::string_view(text, 4));
}

bool isString(KRTypeRef value) { return value && KRGetTypeID(value) == KRStringGetTypeID(); }

void setStatus(KRMutableDictionaryRef dictionary, OSStatus status) {
  // The number is read through a pointer as 32 bits, so the variable must have exactly that width.
  const int32_t code = status;
  if (kr::Ref<KRNumberRef> number = kr::adopt(KRNumberCreate(nullptr, kKRNumberSInt32Type, &code)))
    KRDictionarySetValue(dictionary, KRSTR("ErrorCode"), number.get());
}

// The array under the key, made when missing or of another class.
KRMutableArrayRef arrayUnder(KRMutableDictionaryRef dictionary, KRStringRef key) {
  KRTypeRef existing = KRDictionaryGetValue(dictionary, key);
  if (existing && KRGetTypeID(existing) == KRArrayGetTypeID())
    return static_cast<KRMutableArrayRef>(const_cast<void*>(existing));
  kr::Ref<KRMutableArrayRef> made = kr::adopt(KRArrayCreateMutable(nullptr, 0, &kKRTypeArrayCallBacks));
  if (!made) return nullptr;
  KRDictionarySetValue(dictionary, key, made.get());
  // The array is borrowed: the dictionary keeps it alive after the local reference is gone.
  return made.get();
}

void appendUnder(KRMutableDictionaryRef dictionary, KRStringRef key, KRTypeRef value) {
  if (KRMutableArrayRef array = arrayUnder(dictionary, key)) KRArrayAppendValue(array, value);
}

kr::Ref<KRStringRef> localizedName(const FSNode* node) {
  kr::Ref<const kr::Object> name;
  if (!node || !node->getResourceValue(&name, RZURLLocalizedNameKey, 0, nullptr) || !name) return nullptr;
  // A resource value can be of any class, so it is checked before being used as a string.
  if (name->typeID() != KRStringGetTypeID()) return nullptr;
  return kr::Ref<KRStringRef>(rz::handle<KRStringRef>(name.get()));
}

void setVersion(KRMutableDictionaryRef dictionary, KRStringRef key, QBVersionNumber version) {
  if (kr::Ref<KRStringRef> text = kr::adopt(_QBVersionNumberCopyStringRepresentation(version)))
    KRDictionarySetValue(dictionary, key, text.get());
}

kr::Ref<KRStringRef> filePathOf(KRURLRef url) {
  kr::Ref<KRURLRef> absolute = kr::adopt(KRURLCopyAbsoluteURL(url));
  if (!absolute) return nullptr;
  // The URL was made absolute first, so a relative one yields its full path and not just its own
  // part.
  kr::Ref<KRStringRef> path = kr::adopt(KRURLCopyFileSystemPath(absolute.get(), kKRURLPOSIXPathStyle));
  if (path) return path;
  // Another scheme's URL: its path part, decoded as a file URL's would be.
  kr::Ref<KRStringRef> encoded = kr::adopt(KRURLCopyPath(absolute.get()));
  if (!encoded) return nullptr;
  const std::string_view text = kr::utf8(encoded.get());
  if (text.empty() || text.front() != '/') return encoded;
  kr::Ref<KRStringRef> asFile = kr::makeString("file://" + std::string(text));
  kr::Ref<KRURLRef> fileForm = asFile ? kr::adopt(KRURLCreateWithString(nullptr, asFile.get(), nullptr)) : nullptr;
  // The file form is used only to undo the percent escapes: "/a%20b" becomes "/a b". If that
  // fails, the encoded path is still better than none.
  kr::Ref<KRStringRef> decoded =
      fileForm ? kr::adopt(KRURLCopyFileSystemPath(fileForm.get(), kKRURLPOSIXPathStyle)) : nullptr;
  return decoded ? decoded : encoded;
}

bool isFileURL(KRURLRef url) {
  kr::Ref<KRStringRef> scheme = kr::adopt(KRURLCopyScheme(url));
  // Schemes are compared without regard to case, so "FILE" counts as a file URL too.
  return scheme && strcasecmp(std::string(kr::utf8(scheme.get())).c_str(), "file") == 0;
}

}  // namespace

bool _QBErrorStatusIsDisplayedToUser(OSStatus status, const RZError* error) {
  if (status == kQBBeingUpdatedErr && error) {
    KRDictionaryRef info = error->userInfo();
    KRTypeRef updater = info ? KRDictionaryGetValue(info, KRSTR("QBUpdaterBundleID")) : nullptr;
    if (!isString(updater)) return false;
    return KRStringCompare(static_cast<KRStringRef>(updater), KRSTR("com.orvane.tillagent"),
                           kKRCompareCaseInsensitive) != kKRCompareEqualTo;
  }
  switch (status) {
    case 0:
    case kQBUserCanceledErr:
    case kQBJavaRuntimeMissingErr:
    case kQBLaunchNeedsToGoThruHelperErr:
    case kQBRefusedByPolicyErr:
    case kQBBeingUpdatedErr:
      return false;
    default:
      return true;
  }
}

KRMutableDictionaryRef _QBCreateErrorDict(QBContext* context, OSStatus status, OVEventID action,
                                          const FSNode* node, QBBundleID unit) {
  // The dictionary is filled in stages, and each early return hands back what is known so far.
  // Null means only that the dictionary itself could not be made. The caller owns the result.
  KRMutableDictionaryRef dictionary =
      KRDictionaryCreateMutable(nullptr, 0, &kKRTypeDictionaryKeyCallBacks, &kKRTypeDictionaryValueCallBacks);
  if (!dictionary) return nullptr;
  kr::Ref<KRStringRef> actionText = fourCharacters(action);
  if (!actionText) return dictionary;
  KRDictionarySetValue(dictionary, KRSTR("Action"), actionText.get());
  setStatus(dictionary, status);
  if (!node) return dictionary;
  if (kr::Ref<KRStringRef> path = node->pathWithError(nullptr))
    KRDictionarySetValue(dictionary, KRSTR("AppPath"), path.get());
  if (unit == 0) return dictionary;
  // Without an open database there is no record, and the versions come from the bundle's own info
  // dictionary further down.
  const QBBundleData* data = context && context->db ? _QBBundleGet(context->db.get(), unit) : nullptr;
  if (data) {
    // For this platform no system versions are reported.
    if (data->base.platform == kHandheldPlatform) return dictionary;
    QBVersionNumber minimum = data->_minSystemVersion;
    // The stricter of the two minimums is reported: 10.15 declared by the bundle and 11.0 by the
    // executable give 11.0. For the excluded platform the executable's version is not considered,
    // and the declared one stands.
    if (data->base.platform != kHandheldOnDesktopPlatform &&
        _QBVersionNumberCompare(data->_execMinOSVersion, minimum) == kKRCompareGreaterThan)
      minimum = data->_execMinOSVersion;
    setVersion(dictionary, KRSTR("AppMimimumSystemVersion"), minimum);
    setVersion(dictionary, KRSTR("AppMaximumSystemVersion"), data->_maxSystemVersion);
    return dictionary;
  }
  kr::Ref<KRDictionaryRef> info = node->bundleInfoDictionaryWithError(nullptr);
  if (!info) return dictionary;
  KRTypeRef minimum = KRDictionaryGetValue(info.get(), KRSTR("QBMinimumSystemVersion"));
  KRTypeRef maximum = KRDictionaryGetValue(info.get(), KRSTR("QBMaximumSystemVersion"));
  // The values come from a file of the bundle and may be of any class, so only strings are taken
  // over.
  if (isString(minimum)) KRDictionarySetValue(dictionary, KRSTR("AppMimimumSystemVersion"), minimum);
  if (isString(maximum)) KRDictionarySetValue(dictionary, KRSTR("AppMaximumSystemVersion"), maximum);
  return dictionary;
}

void _QBErrorDictAddDocument(KRMutableDictionaryRef dictionary, const FSNode* node) {
  if (!dictionary || !node) return;
  KRMutableArrayRef documents = arrayUnder(dictionary, KRSTR("Documents"));
  // A document without a localized name adds nothing here but may still add its path below. The
  // two arrays can therefore differ in length and must not be matched by index.
  if (kr::Ref<KRStringRef> name = localizedName(node); name && documents) KRArrayAppendValue(documents, name.get());
  if (KRURLRef url = node->URL()) (void)_QBErrorDictAddFullPath(dictionary, url);
}

void _QBErrorDictAddURL(KRMutableDictionaryRef dictionary, KRURLRef url) {
  if (!dictionary || !url) return;
  kr::Ref<KRURLRef> absolute = kr::adopt(KRURLCopyAbsoluteURL(url));
  KRStringRef text = absolute ? KRURLGetString(absolute.get()) : nullptr;
  if (!text) return;
  // The text is borrowed from the absolute URL, which stays alive until the function ends.
  appendUnder(dictionary, KRSTR("URLs"), text);
  (void)_QBErrorDictAddFullPath(dictionary, url);
}

bool _QBErrorDictAddFullPath(KRMutableDictionaryRef dictionary, KRURLRef url) {
  if (!dictionary) return false;
  // The array is made before the URL is looked at, so a false result can leave an empty
  // "FullPaths" behind.
  KRMutableArrayRef paths = arrayUnder(dictionary, KRSTR("FullPaths"));
  if (!paths || !url) return false;
  kr::Ref<KRStringRef> path = filePathOf(url);
  if (!path) return false;
  KRArrayAppendValue(paths, path.get());
  return true;
}

void _QBErrorDictPost(const audit_token_t* auditToken, KRDictionaryRef dictionary) {
  if (!dictionary) return;
  dwq_connection_t agent = _QBAgentGetConnection();
  if (!agent) return;
  // Serializing works only if the dictionary holds nothing but property-list types; any other
  // value gives no data, and the report is silently dropped.
  kr::Ref<KRDataRef> data = kr::adopt(KRPropertyListCreateData(nullptr, static_cast<KRPropertyListRef>(static_cast<KRTypeRef>(dictionary)),
                                                               kKRPropertyListBinaryFormat_v1_0, 0, nullptr));
  if (!data) return;
  dwq_object_t message = dwq_dictionary_create(nullptr, nullptr, 0);
  // The exits before this point have no message to release; a return added further down would have
  // to release it.
  if (!message) return;
  dwq_dictionary_set_int64(message, "cmd", kQBAgentCommandReportError);
  // The token identifies the process that asked for the open; without one the key is left out.
  if (auditToken) _QBAgentSetAuditToken(message, "callingAuditToken", auditToken);
  dwq_dictionary_set_data(message, "data", KRDataGetBytePtr(data.get()), size_t(KRDataGetLength(data.get())));
  dwq_connection_send_message(agent, message);
  dwq_release(message);
}

void _QBPostOpenError(const audit_token_t* auditToken, KRURLRef applicationURL, KRURLRef itemURL,
                      const RZError* error) {
  KRDictionaryRef info = error ? error->userInfo() : nullptr;
  KRTypeRef own = info ? KRDictionaryGetValue(info, KRSTR("QBErrorDict")) : nullptr;
  // The error's own dictionary is complete in itself, so the status and both URLs passed in are
  // ignored.
  if (own && KRGetTypeID(own) == KRDictionaryGetTypeID()) {
    _QBErrorDictPost(auditToken, static_cast<KRDictionaryRef>(own));
    return;
  }
  kr::Ref<KRMutableDictionaryRef> dictionary = kr::adopt(
      KRDictionaryCreateMutable(nullptr, 0, &kKRTypeDictionaryKeyCallBacks, &kKRTypeDictionaryValueCallBacks));
  if (!dictionary) return;
  setStatus(dictionary.get(), _QBGetOSStatusFromRZError(error));
  if (applicationURL)
    if (kr::Ref<KRStringRef> path = filePathOf(applicationURL))
      KRDictionarySetValue(dictionary.get(), KRSTR("AppPath"), path.get());
  if (itemURL) {
    // A file URL whose path cannot be made, or is empty, is reported as a plain URL in the other
    // branch instead of being left out.
    kr::Ref<KRStringRef> path = isFileURL(itemURL) ? filePathOf(itemURL) : nullptr;
    if (path && KRStringGetLength(path.get()) > 0) {
      KRDictionarySetValue(dictionary.get(), KRSTR("Action"), KRSTR("odoc"));
      appendUnder(dictionary.get(), KRSTR("FullPaths"), path.get());
      // The node is needed only for the display name. If it cannot be made, localizedName returns
      // none and the path alone is reported.
      kr::Ref<FSNode> node = FSNode::alloc()->initWithURL(itemURL, 0, nullptr);
      if (kr::Ref<KRStringRef> name = localizedName(node.get()))
        appendUnder(dictionary.get(), KRSTR("Documents"), name.get());
    } else {
      KRDictionarySetValue(dictionary.get(), KRSTR("Action"), KRSTR("GURL"));
      kr::Ref<KRURLRef> absolute = kr::adopt(KRURLCopyAbsoluteURL(itemURL));
      if (KRStringRef text = absolute ? KRURLGetString(absolute.get()) : nullptr)
        appendUnder(dictionary.get(), KRSTR("URLs"), text);
    }
  }
  _QBErrorDictPost(auditToken, dictionary.get());
}

void _QBPostOpenErrorIfPresentable(const audit_token_t* auditToken, KRURLRef applicationURL, KRURLRef itemURL,
                                   const RZError* error) {
  const OSStatus status = _QBGetOSStatusFromRZError(error);
  // The error goes along with the status, because one status is decided by the error's user info.
  if (_QBErrorStatusIsDisplayedToUser(status, error)) _QBPostOpenError(auditToken, applicationURL, itemURL, error);
}
