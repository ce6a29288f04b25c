// Event descriptors and special events (see Quaybell/open/QBOVSupport.h).
#include "Quaybell/open/QBOVSupport.h"

#include "Kelvane/KRData.h"
#include "Kelvane/KRDictionary.h"
#include "Kelvane/KRPropertyList.h"
#include "Kelvane/KRString.h"
#include "Kelvane/KRURL.h"
#include "Kelvane/KRUUID.h"
#include "Log/Log.h"
#include "Quaybell/base/QBErrors.h"
#include "Quaybell/base/QBLogging.h"
#include "base/QBErrors.h"
#include "base/QBInvalidParameter.h"
#include "base/QBSecureCoding.h"
#include "filesystem/FSNodeEventDescriptors.h"
#include "open/QBOpenRoutingCalls.h"
#include "open/QBOrvaneEventsLibrary.h"

#include <vector>
#include "open/QBBodies.h"

using namespace Quaybell::Open;

// Turns raw event descriptors into counted objects and back, archives key descriptors, reads why
// an application was launched in the background, and builds "optc" events. A raw OVDesc borrowed
// from a caller is duplicated before an object keeps it, so the caller still owns and disposes of
// its own. The event functions reach the event library at run time, and the list and archiving
// code checks that an entry point exists before relying on it. Failures leave as a status, a null
// object or an RZError, depending on what the function returns. The installer at the end gives
// file-system nodes the copier built on qb_initWithOVDesc.
RZ_REGISTER_CLASS(_QBOVKeyDesc, RZObject);

namespace {

// The extraction below reads the reason as UTF-8 text, the details as property-list bytes and the
// flags as a signed 32-bit number.
constexpr OVKeyword kLaunchReason = OV_FOURCC('l', 's', 'r', 's');
constexpr OVKeyword kLaunchDetails = OV_FOURCC('l', 's', 'r', 'd');
constexpr OVKeyword kLaunchFlags = OV_FOURCC('l', 's', 'f', 'g');
constexpr OVKeyword kActivityType = OV_FOURCC('u', 'a', 't', 'p');
constexpr OVKeyword kActivityData = OV_FOURCC('u', 'a', 'd', 't');
constexpr OVEventID kOPTCEventID = OV_FOURCC('o', 'p', 't', 'c');

// Callers pass their own function name and line, so the error points to where the failure was seen
// and not to this helper.
kr::Ref<const RZError> statusError(OSStatus status, const char* function, int32_t line,
                                   std::string_view debugDescription = {}) {
  return Quaybell::makeRZErrorWithDebugDescription(RZOSStatusErrorDomain, status, function, line, debugDescription);
}

// The bytes of a parameter as stored, or none.
bool parameterBytes(const OrvaneEvent* event, OVKeyword keyword, DescType desired, std::vector<uint8_t>& out) {
  // Until this call succeeds there is nothing to dispose of; after it, every path runs through the
  // single dispose below.
  OVDesc value{kOVTypeNull, nullptr};
  if (OVGetParamDesc(event, keyword, desired, &value)) return false;
  const OVSize size = OVGetDescDataSize(&value);
  // The size can be a negative status instead of a length. It is tested before the resize, because
  // as a size_t a negative number would ask for an enormous buffer.
  bool ok = size >= 0;
  if (ok) {
    out.resize(size_t(size));
    ok = OVGetDescData(&value, out.data(), size) == 0;
  }
  (void)OVDisposeDesc(&value);
  return ok;
}

kr::Ref<KRStringRef> stringParameter(const OrvaneEvent* event, OVKeyword keyword) {
  std::vector<uint8_t> bytes;
  // A parameter that is missing or can't be had as UTF-8 text gives null, which the caller treats
  // as having no reason string.
  if (!parameterBytes(event, keyword, kOVTypeUTF8Text, bytes)) return nullptr;
  return kr::adopt(KRStringCreateWithBytes(nullptr, bytes.data(), KRIndex(bytes.size()), kKRStringEncodingUTF8, false));
}

// "--" for a value nobody asked for, "-" for one that was asked for and is none.
kr::Ref<KRStringRef> shown(bool asked, KRTypeRef value) {
  if (!asked) return kr::makeString("--");
  if (!value) return kr::makeString("-");
  return kr::Ref<KRStringRef>::adopt(KRCopyDescription(value));
}

// Installs the descriptor copier that file-system nodes use to read event
// descriptors.
void installCopier() {
  // The null test comes first because qb_initWithOVDesc requires a descriptor.
  Quaybell::setOrvaneEventDescriptorCopier([](const OVDesc* raw) { return raw ? qb_initWithOVDesc(raw) : nullptr; });
}

}  // namespace

// ---- Lists and class/ID

OSStatus _QBEnumerateOVDescList(const OVDescList* list, DescType desiredType, const QBOVDescListBlock& block) {
  // Walks the list from index 1, as descriptor lists count from one, and stops at the first
  // nonzero status, whether it comes from the library or from the block. With three items and a
  // block that returns -50 for the second, the third is never fetched and the result is -50.
  if (!list || !block) return kQBParamErr;
  auto countItems = QB_OV(CountItems);
  if (!countItems) return kOrvaneEventsMissing;
  long count = 0;
  if (OSStatus status = countItems(list, &count)) return status;
  // An empty list succeeds here, before the second entry point is even looked up.
  if (count < 1) return 0;
  auto getNth = QB_OV(GetNthDesc);
  if (!getNth) return kOrvaneEventsMissing;
  OSStatus status = 0;
  for (long index = 1; index <= count && status == 0; ++index) {
    OVDesc item{0, nullptr};
    status = getNth(list, index, desiredType, nullptr, &item);
    if (status == 0) {
      // The item belongs to this loop and is disposed of as soon as the block returns, so a block
      // that wants to keep it must duplicate it.
      status = block(&item, index);
      (void)OVDisposeDesc(&item);
    }
  }
  return status;
}

Boolean _QBGetOrvaneEventClassAndID(const OrvaneEvent* event, OVEventClass* outClass, OVEventID* outID) {
  OVEventClass eventClass = 0;
  OVEventID eventID = 0;
  // Both attributes are read into locals before either result is written, so a failure leaves the
  // caller's variables as they were. Either out pointer may be null.
  if (OVGetAttributePtr(event, kOVAttrEventClass, kOVTypeType, nullptr, &eventClass, sizeof eventClass, nullptr) ||
      OVGetAttributePtr(event, kOVAttrEventID, kOVTypeType, nullptr, &eventID, sizeof eventID, nullptr))
    return false;
  if (outClass) *outClass = eventClass;
  if (outID) *outID = eventID;
  return true;
}

// ---- Descriptor objects

kr::Ref<const RZOrvaneEventDescriptor> qb_initWithOVDesc(const OVDesc* descToCopy) {
  QB_REQUIRE_PARAMETER(descToCopy != nullptr, "descToCopy != nil", "QBOVSupport");
  OVDesc copy{kOVTypeNull, nullptr};
  if (OVDuplicateDesc(descToCopy, &copy)) return nullptr;
  // The object takes over the duplicate instead of copying once more; the caller's descriptor is
  // never touched.
  kr::Ref<const RZOrvaneEventDescriptor> object = RZOrvaneEventDescriptor::initWithOVDescNoCopy(&copy);
  (void)OVDisposeDesc(&copy);  // empty once taken over; the copy's data when the object could not be made
  return object;
}

// ---- Key descriptors

_QBOVKeyDesc::~_QBOVKeyDesc() { (void)OVDisposeDesc(&keyDesc_.descContent); }

kr::Ref<const _QBOVKeyDesc> _QBOVKeyDesc::initWithOVKeyDesc(const OVKeyDesc* keyDescToCopy) {
  QB_REQUIRE_PARAMETER(keyDescToCopy != nullptr, "keyDescToCopy != NULL", "QBOVSupport");
  kr::Ref<_QBOVKeyDesc> object = kr::Ref<_QBOVKeyDesc>::adopt(new _QBOVKeyDesc());
  object->keyDesc_.descKey = keyDescToCopy->descKey;
  // When duplication fails, the half-built object is released by its reference and the destructor
  // disposes of whatever its content holds.
  if (OVDuplicateDesc(&keyDescToCopy->descContent, &object->keyDesc_.descContent)) return nullptr;
  return object;
}

kr::Ref<const _QBOVKeyDesc> _QBOVKeyDesc::initWithKeywordDescriptor(OVKeyword keyword,
                                                                    const RZOrvaneEventDescriptor* content) {
  QB_REQUIRE_PARAMETER(content != nullptr, "content != nil", "QBOVSupport");
  // The pair only borrows the content's type and data. initWithOVKeyDesc makes the duplicate, so
  // nothing is disposed of here.
  const OVKeyDesc pair{keyword, {content->descriptorType(), content->data()}};
  return initWithOVKeyDesc(&pair);
}

kr::Ref<const _QBOVKeyDesc> _QBOVKeyDesc::initWithKeywordAEDesc(OVKeyword keyword, const OVDesc* content) {
  QB_REQUIRE_PARAMETER(content != nullptr, "content != NULL", "QBOVSupport");
  const OVKeyDesc pair{keyword, *content};
  return initWithOVKeyDesc(&pair);
}

// Archives the keyword as a 64-bit integer and the content as flattened bytes; initWithCoder reads
// the same two keys, so the names must change together. Any failure is reported to the coder.
void _QBOVKeyDesc::encodeWithCoder(RZCoder& coder) const {
  coder.encodeInt64(int64_t(keyDesc_.descKey), KRSTR("descKey"));
  // A missing size function answers -3296, which is not a length.
  OSStatus status = kOrvaneEventsMissing;
  if (QB_OV(SizeOfFlattenedDesc) && QB_OV(FlattenDesc)) {
    const OVSize size = OVSizeOfFlattenedDesc(&keyDesc_.descContent);
    if (size >= 0) {
      std::vector<char> buffer(static_cast<size_t>(size));
      OVSize written = 0;
      status = OVFlattenDesc(&keyDesc_.descContent, buffer.data(), size, &written);
      // Only the bytes really written are archived: with a size of 40 and 36 written, the data
      // holds 36. A count outside 0 to the buffer size is refused, since it would read past the
      // buffer.
      if (status == 0 && written >= 0 && written <= size) {
        kr::Ref<KRDataRef> data =
            kr::adopt(KRDataCreate(nullptr, reinterpret_cast<const uint8_t*>(buffer.data()), KRIndex(written)));
        coder.encodeObject(rz::object(data.get()), KRSTR("descContent"));
        return;
      }
      // A zero status with an impossible length must not become an error whose code says success,
      // so another status takes its place.
      if (status == 0) status = kOrvaneEventsMissing;
    }
  }
  coder.failWithError(statusError(status, __PRETTY_FUNCTION__, __LINE__).get());
}

kr::Ref<const _QBOVKeyDesc> _QBOVKeyDesc::initWithCoder(RZCoder& coder) {
  kr::Ref<const kr::Object> content = qb_decodeObjectOfClass(coder, RZClass::data(), KRSTR("descContent"));
  const int64_t keyword = coder.decodeInt64ForKey(KRSTR("descKey"));
  if (coder.error()) return nullptr;
  // Absent content without a decoding error is accepted and gives a default-built key descriptor.
  if (!content) return kr::Ref<const _QBOVKeyDesc>::adopt(new _QBOVKeyDesc());
  KRDataRef data = rz::handle<KRDataRef>(content.get());
  OVDesc rebuilt{kOVTypeNull, nullptr};
  const OSStatus status = _OVUnflattenDescFromBytes(KRDataGetBytePtr(data), OVSize(KRDataGetLength(data)), &rebuilt);
  if (status) {
    coder.failWithError(statusError(status, __PRETTY_FUNCTION__, __LINE__).get());
    return nullptr;
  }
  // The keyword is narrowed back from the 64 bits it was archived in. The pair borrows the rebuilt
  // descriptor, and as initWithOVKeyDesc duplicates it, the local one is disposed of afterwards.
  const OVKeyDesc pair{OVKeyword(keyword), rebuilt};
  kr::Ref<const _QBOVKeyDesc> object = initWithOVKeyDesc(&pair);
  (void)OVDisposeDesc(&rebuilt);
  return object;
}

// ---- Background-launch reason

Boolean _QBOpenExtractBackgroundLaunchReasonFromOrvaneEvent(const OrvaneEvent* event, kr::Ref<KRStringRef>* outReason,
                                                           kr::Ref<KRDictionaryRef>* outDetails,
                                                           kr::Ref<const RZError>* outError) {
  // The results are cleared first, so no caller sees a value left from an earlier call.
  if (outReason) *outReason = nullptr;
  if (outDetails) *outDetails = nullptr;
  if (outError) *outError = nullptr;
  bool result = false;
  kr::Ref<const RZError> error;
  kr::Ref<KRStringRef> reason;
  kr::Ref<KRDictionaryRef> details;
  // The object made here is dropped at once: making it tests that the event can be duplicated. The
  // null check has to come first, because the maker requires a descriptor.
  if (!event || !qb_initWithOVDesc(event)) {
    error = statusError(kQBParamErr, __PRETTY_FUNCTION__, __LINE__, "orvaneEvent");
  } else if ((reason = stringParameter(event, kLaunchReason))) {
    result = true;
    std::vector<uint8_t> bytes;
    // Details are read only when asked for. Bytes that are no property list, or a list whose top
    // level is no dictionary, leave the details null without undoing the true result.
    if (outDetails && parameterBytes(event, kLaunchDetails, kOVTypeWildCard, bytes)) {
      kr::Ref<KRDataRef> data = kr::adopt(KRDataCreate(nullptr, bytes.data(), KRIndex(bytes.size())));
      kr::Ref<KRPropertyListRef> plist =
          data ? kr::adopt(KRPropertyListCreateWithData(nullptr, data.get(), 0, nullptr, nullptr)) : nullptr;
      if (plist && KRGetTypeID(plist.get()) == KRDictionaryGetTypeID())
        details = kr::Ref<KRDictionaryRef>(rz::handle<KRDictionaryRef>(plist.get()));
    }
  } else {
    int32_t flags = 0;
    // Without a reason string the sign bit decides. Flags of 0x80000000 read as -2147483648 and
    // give true with a null reason; 0x200 is positive and gives the not-found error, as do missing
    // flags, which count as 0.
    if (OVGetParamPtr(event, kLaunchFlags, kOVTypeSInt32, nullptr, &flags, sizeof flags, nullptr)) flags = 0;
    if (flags < 0)
      result = true;
    else
      error = statusError(kQBEventDescriptorNotFoundErr, __PRETTY_FUNCTION__, __LINE__);
  }
  if (outReason) *outReason = reason;
  if (outDetails) *outDetails = details;
  if (!result && outError) *outError = error;
  QB_LOG_DEFAULT(_QBDefaultLog(),
                 "Quaybell: _QBOpenExtractBackgroundLaunchReasonFromOrvaneEvent() => %{public}s %{public}@ "
                 "%{private}@, err=%{private}@",
                 result ? "true" : "false", shown(outReason, reason.get()).get(),
                 shown(outDetails, details.get()).get(), shown(outError, result ? nullptr : error.get()).get());
  return result;
}

// ---- "optc" events

namespace {

// Each step runs only while the status is zero, so the first failure skips the rest and the event
// is still disposed of once at the end.
kr::Ref<const RZOrvaneEventDescriptor> optcEvent(KRURLRef appURL, KRUUIDRef uuid, KRStringRef type, KRDataRef data,
                                                 kr::Ref<const RZError>* outError) {
  auto fail = [&](OSStatus status) {
    if (outError) *outError = statusError(status, "_QBGetOrvaneEventToOpenUserActivity", __LINE__);
    return kr::Ref<const RZOrvaneEventDescriptor>();
  };
  // Without an application URL the target stays a null descriptor and the event names no
  // addressee.
  OVAddressDesc target{kOVTypeNull, nullptr};
  if (appURL) {
    const std::string_view url = kr::utf8(KRURLGetString(appURL));
    if (OSStatus status = OVCreateDesc(kOVTypeApplicationURL, url.data(), OVSize(url.size()), &target))
      return fail(status);
  }
  OrvaneEvent event{kOVTypeNull, nullptr};
  OSStatus status = OVCreateOrvaneEvent(kOVTypeEvent, kOPTCEventID, &target, kOVAutoGenerateReturnID,
                                        kOVAnyTransactionID, &event);
  (void)OVDisposeDesc(&target);
  if (!status && uuid) {
    kr::Ref<KRStringRef> text = kr::adopt(KRUUIDCreateString(nullptr, uuid));
    const std::string_view utf8 = kr::utf8(text.get());
    status = OVPutParamPtr(&event, kOVKeyDirectObject, kOVTypeUTF8Text, utf8.data(), OVSize(utf8.size()));
  }
  if (!status && type) {
    const std::string_view utf8 = kr::utf8(type);
    status = OVPutParamPtr(&event, kActivityType, kOVTypeUTF8Text, utf8.data(), OVSize(utf8.size()));
  }
  if (!status && data)
    status = OVPutParamPtr(&event, kActivityData, kOVTypeActivityData, KRDataGetBytePtr(data),
                           OVSize(KRDataGetLength(data)));
  kr::Ref<const RZOrvaneEventDescriptor> object;
  if (!status) {
    object = RZOrvaneEventDescriptor::initWithOVDescNoCopy(&event);
    // A null object brings no status of its own, so one is supplied for the error.
    if (!object) status = kQBMemFullErr;
  }
  (void)OVDisposeDesc(&event);
  return status ? fail(status) : object;
}

}  // namespace

kr::Ref<const RZOrvaneEventDescriptor> _QBGetOrvaneEventToOpenUserActivityByUUID(KRURLRef appURL,
                                                                                 KRUUIDRef activityUUID,
                                                                                 KRStringRef activityType,
                                                                                 kr::Ref<const RZError>* outError) {
  // The URL may be null, but not the UUID or the type. This form sends no activity data, so these
  // two are all the event says about the activity.
  if (!activityUUID || !activityType) {
    if (outError) *outError = statusError(kQBParamErr, __PRETTY_FUNCTION__, __LINE__, "invalid input parameters");
    return nullptr;
  }
  return optcEvent(appURL, activityUUID, activityType, nullptr, outError);
}

kr::Ref<const RZOrvaneEventDescriptor> _QBGetOrvaneEventToOpenUserActivity(KRURLRef appURL,
                                                                          const QBUserActivityReference& activity,
                                                                          kr::Ref<const RZError>* outError) {
  // The data is fetched before anything is built. When that fails, the fetch has had outError to
  // fill and no event is made.
  kr::Ref<KRDataRef> data = routingCalls().dataForUserActivity(activity.activity, outError);
  if (!data) return nullptr;
  return optcEvent(appURL, activity.uniqueIdentifier, activity.activityType, data.get(), outError);
}

void Quaybell::Installation::installOVSupport() {
  ::installCopier();
}
