// QBOVSupport.h — working with event descriptors: walking a list, an event's
// class and ID, the archivable keyed descriptor, a descriptor object copied
// from a raw descriptor, the background-launch reason a sender attached, and
// the "optc" event that asks an application to continue a user activity.
//
// Every call into the event library goes through its run-time wrappers
// (QBOrvaneEvents.h): a missing library gives -3296 (the class-and-ID reader
// answers false).
#pragma once

#include "Kelvane/KRBase.h"
#include "OrvaneEvent/OV.h"
#include "Ostrabase/RZCoder.h"
#include "Ostrabase/RZError.h"
#include "Ostrabase/RZObject.h"
#include "Ostrabase/RZOrvaneEventDescriptor.h"
#include "Quaybell/base/QBBase.h"

#include <functional>

// Called with each item (borrowed: it is disposed after the call) and its
// 1-based index; a nonzero answer stops the walk.
using QBOVDescListBlock = std::function<OSStatus(const OVDesc* item, long index)>;

QB_EXTERN_C_BEGIN

// Walks the list's items coerced to desiredType ("****": as stored). -50 for a
// null list or an empty block; the count's status, or the first nonzero
// status of an item or the block; 0 when every item went through.
QB_NODISCARD QB_EXPORT OSStatus _QBEnumerateOVDescList(const OVDescList* list, DescType desiredType, const QBOVDescListBlock& block);

// Reads "evcl" and "evid" (4 bytes of type "type" each). False, and nothing
// written, when either cannot be read; else each value whose pointer is not
// null is written.
QB_EXPORT Boolean _QBGetOrvaneEventClassAndID(const OrvaneEvent* event, OVEventClass* outClass, OVEventID* outID);

// The reason of a background launch that the event's sender attached: "lsrs"
// (the reason, a string) with "lsrd" (details: a property-list dictionary),
// or "lsfg" (the sender's launch flags) with the top bit set. True with the
// values found; false with error -1701 when the event has neither, -50
// ("orvaneEvent") for a null event or one that cannot be copied.
QB_NODISCARD QB_EXPORT Boolean _QBOpenExtractBackgroundLaunchReasonFromOrvaneEvent(const OrvaneEvent* event,
                                                                     kr::Ref<KRStringRef>* outReason,
                                                                     kr::Ref<KRDictionaryRef>* outDetails,
                                                                     kr::Ref<const RZError>* outError);

QB_EXTERN_C_END

// A descriptor object holding a copy (OVDuplicateDesc) of the descriptor; null
// when it cannot be copied. descToCopy must not be null.
QB_EXPORT kr::Ref<const RZOrvaneEventDescriptor> qb_initWithOVDesc(const OVDesc* descToCopy);

// A keyed descriptor that owns its descriptor (a duplicate, disposed with the
// object) and archives with secure coding: "descKey" the keyword (integer),
// "descContent" the descriptor's flattened form (data).
class QB_EXPORT _QBOVKeyDesc final : public RZObject {
  RZ_DECLARE_CLASS(_QBOVKeyDesc);

  // Null when the descriptor cannot be duplicated. The argument must not be
  // null.
  static kr::Ref<const _QBOVKeyDesc> initWithOVKeyDesc(const OVKeyDesc* keyDescToCopy);
  static kr::Ref<const _QBOVKeyDesc> initWithKeywordDescriptor(OVKeyword keyword,
                                                               const RZOrvaneEventDescriptor* content);
  static kr::Ref<const _QBOVKeyDesc> initWithKeywordAEDesc(OVKeyword keyword, const OVDesc* content);

  // Refuses (fails the coder with an OSStatus-domain error) a descriptor that
  // cannot be rebuilt; an archive without "descContent" gives keyword 0 and
  // the all-zero descriptor.
  static kr::Ref<const _QBOVKeyDesc> initWithCoder(RZCoder& coder);
  // Fails the coder (OSStatus domain, the flattening status or -3296) and
  // writes no "descContent" when the descriptor cannot be flattened.
  void encodeWithCoder(RZCoder& coder) const override;
  static constexpr bool supportsSecureCoding() noexcept { return true; }

  // The held pair, valid while the object lives.
  const OVKeyDesc* aeKeyDesc() const noexcept { return &keyDesc_; }

  kr::Ref<const RZObject> copy() const override { return kr::Ref<const RZObject>(this); }

 private:
  _QBOVKeyDesc() noexcept = default;
  ~_QBOVKeyDesc() override;

  OVKeyDesc keyDesc_{0, {0, nullptr}};
};

// The "optc" event to the application at appURL for a user activity: the
// activity's UUID as the direct object, its type under "uatp" and, when
// there is one, its data ("tdta") under "uadt". Nil with an error on failure;
// -50 ("invalid input parameters") when the UUID or the type is missing.
QB_EXPORT kr::Ref<const RZOrvaneEventDescriptor> _QBGetOrvaneEventToOpenUserActivityByUUID(
    KRURLRef appURL, KRUUIDRef activityUUID, KRStringRef activityType, kr::Ref<const RZError>* outError);

// The same for an activity object: its data comes from the request path's
// user-activity fetch (which may wait); nil when that yields none.
struct QBUserActivityReference {
  KRTypeRef activity;         // the activity object the fetch reads
  KRUUIDRef uniqueIdentifier;
  KRStringRef activityType;
};
QB_EXPORT kr::Ref<const RZOrvaneEventDescriptor> _QBGetOrvaneEventToOpenUserActivity(
    KRURLRef appURL, const QBUserActivityReference& activity, kr::Ref<const RZError>* outError);
