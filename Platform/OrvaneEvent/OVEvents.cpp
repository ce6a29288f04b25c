// Events: their attributes (section 0) and parameters (section 1).
#include "OVFormat.h"

#include <atomic>

namespace {

enum Section : int { kAttributes = 0, kParameters = 1 };

// Hands out 1, 2, 3 and so on from a counter shared by all threads. When the old value is 65535
// the sum narrows to 0, which is skipped, as is the marker that asks for an automatic ID. IDs
// repeat once the 16-bit counter wraps.
OVReturnID nextReturnID() {
  static std::atomic<uint16_t> counter{0};
  for (;;) {
    const auto id = OVReturnID(counter.fetch_add(1, std::memory_order_relaxed) + 1);
    if (id != 0 && id != kOVAutoGenerateReturnID) return id;
  }
}

OSErr put(OrvaneEvent* event, int section, OVKeyword key, DescType type, const void* bytes, OVSize length) {
  // A negative length must be refused here, because the cast to size_t below would turn it into a
  // huge one.
  if (!event || length < 0) return kOVParamErr;
  if (event->descriptorType != kOVTypeEvent) return kOVNotAnEventErr;
  return ov::putItem(event, section, ov::PutMode::byKey, key, 0, type, bytes, size_t(length));
}

// On success the item points into the event's own data, so it is good only until the event is
// changed or disposed. Both sections are opened even for an attribute, so an event whose parameter
// count cannot be read fails as corrupt.
OSErr find(const OrvaneEvent* event, int section, OVKeyword key, ov::Item& item) {
  if (!event) return kOVParamErr;
  if (event->descriptorType != kOVTypeEvent) return kOVNotAnEventErr;
  ov::Section parts[2];
  if (!ov::sections(kOVTypeEvent, ov::bytesOf(event), &parts[0], &parts[1])) return kOVCorruptDataErr;
  return ov::findByKey(parts[section], key, item) ? kOVNoErr : kOVDescNotFoundErr;
}

// The result is a new descriptor that the caller disposes; the event keeps its item as it was.
OSErr getDesc(const OrvaneEvent* event, int section, OVKeyword key, DescType desired, OVDesc* result) {
  if (!result) return kOVParamErr;
  ov::Item item;
  if (OSErr err = find(event, section, key, item)) return err;
  return ov::coerce(item.type, item.bytes, item.length, desired, result);
}

// Coerces into a temporary descriptor and copies out what fits. The type and size written are
// those after coercion, and on an error none of the outputs is touched.
OSErr getPtr(const OrvaneEvent* event, int section, OVKeyword key, DescType desired, DescType* actualType,
             void* dataPtr, OVSize maximumSize, OVSize* actualSize) {
  if (maximumSize < 0 || (maximumSize > 0 && !dataPtr)) return kOVParamErr;
  OVDesc value;
  OVInitializeDesc(&value);
  if (OSErr err = getDesc(event, section, key, desired, &value)) return err;
  const std::string_view bytes = ov::bytesOf(&value);
  const size_t count = std::min(bytes.size(), size_t(maximumSize));
  if (count) std::memcpy(dataPtr, bytes.data(), count);
  if (actualType) *actualType = value.descriptorType;
  // Reports the full size, not the bytes copied: a 10-byte value read into a 4-byte buffer copies
  // 4 and reports 10, which is how a caller detects truncation.
  if (actualSize) *actualSize = OVSize(bytes.size());
  // Only now, since `bytes` points into this descriptor's data.
  OVDisposeDesc(&value);
  return kOVNoErr;
}

}  // namespace

extern "C" {

OSErr OVCreateOrvaneEvent(OVEventClass theEventClass, OVEventID theEventID, const OVAddressDesc* target,
                          OVReturnID returnID, OVTransactionID transactionID, OrvaneEvent* result) {
  if (!result) return kOVParamErr;
  // The smallest valid event: a zero attribute count followed by a zero parameter count, 8 bytes
  // in all.
  const uint32_t empty[2] = {0, 0};
  // Built in a local, so *result is written only when every attribute has gone in.
  OrvaneEvent event;
  if (OSErr err = ov::makeDesc(kOVTypeEvent, empty, sizeof empty, &event)) return err;
  const OVReturnID id = returnID == kOVAutoGenerateReturnID ? nextReturnID() : returnID;
  OSErr err = put(&event, kAttributes, kOVAttrEventClass, kOVTypeType, &theEventClass, 4);
  if (!err) err = put(&event, kAttributes, kOVAttrEventID, kOVTypeType, &theEventID, 4);
  // A missing or null target is allowed and simply leaves the event without an address attribute.
  if (!err && target && target->descriptorType != kOVTypeNull) {
    const std::string_view address = ov::bytesOf(target);
    err = put(&event, kAttributes, kOVAttrAddress, target->descriptorType, address.data(), OVSize(address.size()));
  }
  if (!err) err = put(&event, kAttributes, kOVAttrReturnID, kOVTypeSInt16, &id, sizeof id);
  if (!err) err = put(&event, kAttributes, kOVAttrTransactionID, kOVTypeSInt32, &transactionID, sizeof transactionID);
  // The puts after a failed one are skipped, and the first error is what the caller gets.
  if (err) {
    OVDisposeDesc(&event);
    return err;
  }
  *result = event;
  return kOVNoErr;
}

// Stores a copy of the descriptor's type and bytes, so the caller still owns theDesc. A null
// descriptor goes in as an item of length 0.
OSErr OVPutParamDesc(OrvaneEvent* theEvent, OVKeyword theKeyword, const OVDesc* theDesc) {
  if (!theDesc) return kOVParamErr;
  const std::string_view bytes = ov::bytesOf(theDesc);
  return put(theEvent, kParameters, theKeyword, theDesc->descriptorType, bytes.data(), OVSize(bytes.size()));
}

OSErr OVPutParamPtr(OrvaneEvent* theEvent, OVKeyword theKeyword, DescType typeCode, const void* dataPtr,
                    OVSize dataSize) {
  return put(theEvent, kParameters, theKeyword, typeCode, dataPtr, dataSize);
}

OSErr OVGetParamDesc(const OrvaneEvent* theEvent, OVKeyword theKeyword, DescType desiredType, OVDesc* result) {
  return getDesc(theEvent, kParameters, theKeyword, desiredType, result);
}

OSErr OVGetParamPtr(const OrvaneEvent* theEvent, OVKeyword theKeyword, DescType desiredType, DescType* actualType,
                    void* dataPtr, OVSize maximumSize, OVSize* actualSize) {
  return getPtr(theEvent, kParameters, theKeyword, desiredType, actualType, dataPtr, maximumSize, actualSize);
}

// Gives the type and length as stored, without coercion, so the size can differ from what
// OVGetParamPtr reports for another desired type.
OSErr OVSizeOfParam(const OrvaneEvent* theEvent, OVKeyword theKeyword, DescType* typeCode, OVSize* dataSize) {
  ov::Item item;
  if (OSErr err = find(theEvent, kParameters, theKeyword, item)) return err;
  if (typeCode) *typeCode = item.type;
  if (dataSize) *dataSize = OVSize(item.length);
  return kOVNoErr;
}

// Replaces the attribute if the keyword is already there, else appends it; the parameter section
// is carried over unchanged.
OSErr OVPutAttributeDesc(OrvaneEvent* theEvent, OVKeyword theKeyword, const OVDesc* theDesc) {
  if (!theDesc) return kOVParamErr;
  const std::string_view bytes = ov::bytesOf(theDesc);
  return put(theEvent, kAttributes, theKeyword, theDesc->descriptorType, bytes.data(), OVSize(bytes.size()));
}

OSErr OVPutAttributePtr(OrvaneEvent* theEvent, OVKeyword theKeyword, DescType typeCode, const void* dataPtr,
                        OVSize dataSize) {
  return put(theEvent, kAttributes, theKeyword, typeCode, dataPtr, dataSize);
}

OSErr OVGetAttributeDesc(const OrvaneEvent* theEvent, OVKeyword theKeyword, DescType desiredType, OVDesc* result) {
  return getDesc(theEvent, kAttributes, theKeyword, desiredType, result);
}

OSErr OVGetAttributePtr(const OrvaneEvent* theEvent, OVKeyword theKeyword, DescType desiredType, DescType* typeCode,
                        void* dataPtr, OVSize maximumSize, OVSize* actualSize) {
  return getPtr(theEvent, kAttributes, theKeyword, desiredType, typeCode, dataPtr, maximumSize, actualSize);
}

}  // extern "C"
