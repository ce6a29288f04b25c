// QBAgentDelivery.cpp — delivering consented quarantine items (see
// QBAgentDelivery.h).
#include "QBAgentDelivery.h"

#include "QBAgentQuestions.h"

#include "Kelvane/KRArray.h"
#include "Kelvane/KRData.h"
#include "Kelvane/KRDictionary.h"
#include "Kelvane/KRNumber.h"
#include "Kelvane/KRPropertyList.h"
#include "Kelvane/KRString.h"
#include "Kelvane/KRURL.h"
#include "Quaybell/base/QBErrors.h"
#include "Quaybell/open/QBOrvaneEvents.h"
#include "Quaybell/session/QBApplicationInformation.h"
#include "Quaybell/session/QBSessionASN.h"

#include <algorithm>

namespace qbagent {

namespace {

constexpr OVEventClass kCoreClass = OV_FOURCC('a', 'e', 'v', 't');
constexpr OVEventClass kURLClass = OV_FOURCC('G', 'U', 'R', 'L');
constexpr long kSendTimeOutTicks = 120 * 60;

// The strings of `key`, when it holds an array of bounded strings; false for
// any other value (the item is then malformed).
bool readStrings(KRDictionaryRef item, const char* key, std::vector<std::string>* out) {
  KRStringRef name = KRStringCreateWithCString(nullptr, key, kKRStringEncodingUTF8);
  KRTypeRef value = KRDictionaryGetValue(item, name);
  KRRelease(name);
  if (!value) return true;
  if (KRGetTypeID(value) != KRArrayGetTypeID()) return false;
  KRArrayRef array = static_cast<KRArrayRef>(value);
  const KRIndex count = KRArrayGetCount(array);
  if (count < 0 || size_t(count) > kMaxDeliveredStrings) return false;
  for (KRIndex i = 0; i < count; ++i) {
    KRTypeRef element = KRArrayGetValueAtIndex(array, i);
    if (!element || KRGetTypeID(element) != KRStringGetTypeID()) return false;
    char buffer[kMaxDeliveredStringBytes + 1];
    if (!KRStringGetCString(static_cast<KRStringRef>(element), buffer, sizeof buffer, kKRStringEncodingUTF8))
      return false;
    if (buffer[0] == '\0') return false;
    out->emplace_back(buffer);
  }
  return true;
}

bool readSerialNumber(KRDictionaryRef item, Delivery* out) {
  KRTypeRef value = KRDictionaryGetValue(item, KRSTR("QBQAppPSN"));
  if (!value || KRGetTypeID(value) != KRNumberGetTypeID()) return false;
  int64_t word = 0;
  if (KRNumberIsFloatType(static_cast<KRNumberRef>(value)) ||
      !KRNumberGetValue(static_cast<KRNumberRef>(value), kKRNumberSInt64Type, &word))
    return false;
  out->high = uint32_t(uint64_t(word) >> 32);
  out->low = uint32_t(uint64_t(word));
  return out->high != 0 || out->low != 0;
}

// An event addressed to the serial number, or the status of its failure.
QB_NODISCARD OSStatus createEvent(OVEventClass eventClass, OVEventID eventID, const Delivery& delivery, OrvaneEvent* event) {
  const uint32_t psn[2] = {delivery.high, delivery.low};
  OVDesc address{};
  OVInitializeDesc(&address);
  OSStatus status = OVCreateDesc(kOVTypeProcessSerialNumber, psn, sizeof psn, &address);
  if (status == 0) status = OVCreateOrvaneEvent(eventClass, eventID, &address, kOVAutoGenerateReturnID, kOVAnyTransactionID, event);
  (void)OVDisposeDesc(&address);
  return status;
}

QB_NODISCARD OSStatus send(OrvaneEvent* event) {
  const OSStatus status = OVSendMessage(event, nullptr, kOVSendNoReply, kSendTimeOutTicks);
  (void)OVDisposeDesc(event);
  return status;
}

// The file URL string of a path.
std::string fileURLString(const std::string& path) {
  KRStringRef text = KRStringCreateWithCString(nullptr, path.c_str(), kKRStringEncodingUTF8);
  std::string result;
  if (KRURLRef url = text ? KRURLCreateWithFileSystemPath(nullptr, text, kKRURLPOSIXPathStyle, false) : nullptr) {
    KRStringRef absolute = KRURLGetString(url);
    char buffer[3 * kMaxDeliveredStringBytes + 16];
    if (absolute && KRStringGetCString(absolute, buffer, sizeof buffer, kKRStringEncodingUTF8)) result = buffer;
    KRRelease(url);
  }
  if (text) KRRelease(text);
  return result;
}

QB_NODISCARD OSStatus sendDocuments(const Delivery& delivery, OVEventID eventID, const std::vector<std::string>& paths) {
  if (paths.empty()) return 0;
  OVDescList list{};
  OVInitializeDesc(&list);
  OSStatus status = OVCreateList(nullptr, 0, false, &list);
  for (size_t i = 0; status == 0 && i < paths.size(); ++i) {
    const std::string url = fileURLString(paths[i]);
    if (url.empty()) continue;
    status = OVPutPtr(&list, 0, kOVTypeFileURL, url.data(), OVSize(url.size()));
  }
  OrvaneEvent event{};
  OVInitializeDesc(&event);
  if (status == 0) status = createEvent(kCoreClass, eventID, delivery, &event);
  if (status == 0) status = OVPutParamDesc(&event, kOVKeyDirectObject, &list);
  if (status == 0) status = send(&event);
  (void)OVDisposeDesc(&event);
  (void)OVDisposeDesc(&list);
  return status;
}

QB_NODISCARD OSStatus sendURL(const Delivery& delivery, const std::string& url) {
  OrvaneEvent event{};
  OVInitializeDesc(&event);
  OSStatus status = createEvent(kURLClass, OV_FOURCC('G', 'U', 'R', 'L'), delivery, &event);
  if (status == 0) status = OVPutParamPtr(&event, kOVKeyDirectObject, kOVTypeUTF8Text, url.data(), OVSize(url.size()));
  if (status == 0) status = send(&event);
  (void)OVDisposeDesc(&event);
  return status;
}

// Calls `visit` with each dictionary of the array the bytes hold as a
// property list (at most kMaxItems of them).
template <typename Visit>
void forEachItem(const uint8_t* bytes, size_t length, Visit visit) {
  if (!bytes || length == 0 || length > kMaxDataBytes) return;
  KRDataRef data = KRDataCreate(nullptr, bytes, KRIndex(length));
  KRPropertyListRef list = data ? KRPropertyListCreateWithData(nullptr, data, 0, nullptr, nullptr) : nullptr;
  if (data) KRRelease(data);
  if (!list) return;
  if (KRGetTypeID(list) == KRArrayGetTypeID()) {
    KRArrayRef items = static_cast<KRArrayRef>(static_cast<KRTypeRef>(list));
    const KRIndex count = KRArrayGetCount(items);
    for (KRIndex i = 0; i < count && size_t(i) < kMaxItems; ++i) {
      KRTypeRef value = KRArrayGetValueAtIndex(items, i);
      if (value && KRGetTypeID(value) == KRDictionaryGetTypeID()) visit(static_cast<KRDictionaryRef>(value));
    }
  }
  KRRelease(list);
}

}  // namespace

std::vector<Delivery> deliveriesOf(const uint8_t* bytes, size_t length) {
  std::vector<Delivery> deliveries;
  forEachItem(bytes, length, [&deliveries](KRDictionaryRef item) {
    Delivery delivery;
    if (!readSerialNumber(item, &delivery)) return;
    if (!readStrings(item, "QBQItemPathsOVodoc", &delivery.odocPaths) ||
        !readStrings(item, "QBQItemPathsOVpdoc", &delivery.pdocPaths) ||
        !readStrings(item, "QBQItemURLsOVGURL", &delivery.urls))
      return;
    if (delivery.odocPaths.empty() && delivery.pdocPaths.empty() && delivery.urls.empty()) return;
    deliveries.push_back(std::move(delivery));
  });
  return deliveries;
}

std::vector<uint64_t> heldApplicationsOf(const uint8_t* bytes, size_t length) {
  std::vector<uint64_t> held;
  forEachItem(bytes, length, [&held](KRDictionaryRef item) {
    Delivery application;
    if (!readSerialNumber(item, &application)) return;
    if (!KRDictionaryContainsKey(item, KRSTR("QBQAppPath")) &&
        !KRDictionaryContainsKey(item, KRSTR("QBQItemPathsSuspended")))
      return;
    const uint64_t packed = (uint64_t(application.high) << 32) | application.low;
    if (std::find(held.begin(), held.end(), packed) == held.end()) held.push_back(packed);
  });
  return held;
}

int32_t startHeldApplication(uint64_t packed) {
  QBASNRef asn = _QBASNCreateWithUInt64(nullptr, packed);
  if (!asn) return kQBOutOfMemoryErr;
  const OSStatus status =
      _QBSetApplicationInformationItem(kQBSessionCallerWithGraphicAccess, asn, _kQBApplicationInStoppedStateKey,
                                       kKRBooleanFalse, nullptr);
  KRRelease(asn);
  return status;
}

int32_t deliver(const Delivery& delivery) {
  OSStatus first = 0;
  auto keep = [&first](OSStatus status) {
    if (first == 0) first = status;
  };
  keep(sendDocuments(delivery, OV_FOURCC('o', 'd', 'o', 'c'), delivery.odocPaths));
  keep(sendDocuments(delivery, OV_FOURCC('p', 'd', 'o', 'c'), delivery.pdocPaths));
  for (const std::string& url : delivery.urls) keep(sendURL(delivery, url));
  return first;
}

}  // namespace qbagent
