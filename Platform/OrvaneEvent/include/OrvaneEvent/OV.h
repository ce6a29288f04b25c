// OV.h — the inter-application event library: descriptors, lists, records,
// events with attributes and parameters, coercions, a flattened form, and the
// handler, sending and launch-hint calls.
//
// The library is built as its own shared object (libOV), installed under the
// platform root and opened at run time by the callers that need it; nothing
// links it. Every function here has C linkage so that it can be looked up by
// name.
//
// Guarantees:
// - A descriptor is a four-character type and a data handle (OVDesc,
//   Ostrabase/RZOrvaneEventDescriptor.h): a Kelvane data object, owned by the
//   descriptor. A data handle is never changed once it belongs to a
//   descriptor: every put makes new data and swaps it in, so a duplicate may
//   share the handle. The null descriptor has type kOVTypeNull and no handle.
// - Lists, records and events keep their items in the library's item form
//   (see OVFormat.h); whatever reads it checks every length against the bytes
//   it has, so a descriptor made from outside bytes can be refused but never
//   read out of bounds.
// - The flattened form (OVFlattenDesc, _OVUnflattenDescFromBytes) is
//   versioned and bounded: a header with a magic and a version, the type and
//   the length of the data, the data. Unflattening checks every offset,
//   nesting depth and item count; a malformed or truncated blob fails with a
//   status and leaves the result the null descriptor.
// - Statuses are the library's 16-bit codes (OSErr) or OSStatus values; 0 is
//   success. Out-descriptors are written only on success, except where a
//   function says it sets the null descriptor first.
// - Every function may be called from any thread; a descriptor is used by one
//   thread at a time (as any value that is being changed).
#pragma once

#include "Kelvane/KRBase.h"
#include "Ostrabase/RZOrvaneEventDescriptor.h"
#include "System/AuditToken.h"

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <functional>

namespace dispatch {
class Queue;
}

KR_EXTERN_C_BEGIN

// The library exports its functions; code that only declares them (the
// callers' run-time wrappers of the same names) keeps its own visibility.
#if defined(OV_BUILDING_LIBRARY)
#define OV_EXPORT __attribute__((visibility("default")))
#else
#define OV_EXPORT
#endif

typedef int16_t OSErr;
typedef intptr_t OVSize;          // sizes the library answers (signed: a status may stand in)
typedef uint32_t OVKeyword;       // keyword of a parameter, attribute or record item
typedef uint32_t OVEventClass;
typedef uint32_t OVEventID;
typedef int16_t OVReturnID;
typedef int32_t OVTransactionID;
typedef int32_t OVSendMode;

typedef OVDesc OVAddressDesc;  // the target of an event
typedef OVDesc OVDescList;     // a descriptor of list (or record) type
typedef OVDesc OVRecord;       // a descriptor of record type
typedef OVDesc OrvaneEvent;    // a descriptor of event type

// A keyword with a descriptor: a parameter or a record item.
typedef struct OVKeyDesc {
  OVKeyword descKey;
  OVDesc descContent;
} OVKeyDesc;

// Four-character codes: the bytes spell the code from the most significant.
#define OV_FOURCC(a, b, c, d) \
  ((uint32_t(uint8_t(a)) << 24) | (uint32_t(uint8_t(b)) << 16) | (uint32_t(uint8_t(c)) << 8) | uint32_t(uint8_t(d)))

// ---- Descriptor types
enum : DescType {
  kOVTypeNull = OV_FOURCC('n', 'u', 'l', 'l'),
  kOVTypeWildCard = OV_FOURCC('*', '*', '*', '*'),  // as stored, whatever the type
  kOVTypeList = OV_FOURCC('l', 'i', 's', 't'),
  kOVTypeRecord = OV_FOURCC('r', 'e', 'c', 'o'),
  kOVTypeEvent = OV_FOURCC('a', 'e', 'v', 't'),
  kOVTypeType = OV_FOURCC('t', 'y', 'p', 'e'),        // a four-character code
  kOVTypeEnumerated = OV_FOURCC('e', 'n', 'u', 'm'),  // a four-character code
  kOVTypeKeyword = OV_FOURCC('k', 'e', 'y', 'w'),     // a four-character code
  kOVTypeBoolean = OV_FOURCC('b', 'o', 'o', 'l'),     // one byte, 0 or 1
  kOVTypeTrue = OV_FOURCC('t', 'r', 'u', 'e'),        // no bytes
  kOVTypeFalse = OV_FOURCC('f', 'a', 'l', 's'),       // no bytes
  kOVTypeSInt16 = OV_FOURCC('s', 'h', 'o', 'r'),
  kOVTypeSInt32 = OV_FOURCC('l', 'o', 'n', 'g'),
  kOVTypeSInt64 = OV_FOURCC('c', 'o', 'm', 'p'),
  kOVTypeUTF8Text = OV_FOURCC('u', 't', 'f', '8'),
  kOVTypeText = OV_FOURCC('T', 'E', 'X', 'T'),         // bytes, read as UTF-8
  kOVTypeUTF16Text = OV_FOURCC('u', 't', 'x', 't'),    // UTF-16 in host order
  kOVTypeFileURL = OV_FOURCC('f', 'u', 'r', 'l'),      // a URL's string, UTF-8
  kOVTypeBookmark = OV_FOURCC('b', 'm', 'r', 'k'),     // bookmark data (Kelvane/KRBookmark.h)
  kOVTypeProcessSerialNumber = OV_FOURCC('p', 's', 'n', ' '),  // two uint32: high, low
  kOVTypeKernelProcessID = OV_FOURCC('k', 'p', 'i', 'd'),      // int32 process ID
  kOVTypeMachPort = OV_FOURCC('p', 'o', 'r', 't'),             // 4-byte port name a hint gave
  kOVTypeAuditToken = OV_FOURCC('t', 'o', 'k', 'n'),           // 32 bytes
  kOVTypeApplicationURL = OV_FOURCC('a', 'p', 'r', 'l'),       // an application's URL string, UTF-8
  kOVTypeBundleID = OV_FOURCC('b', 'u', 'n', 'd'),             // a bundle identifier, UTF-8
  kOVTypeActivityData = OV_FOURCC('t', 'd', 't', 'a'),
};

// ---- Event attributes and well-known keywords
enum : OVKeyword {
  kOVKeyDirectObject = OV_FOURCC('-', '-', '-', '-'),
  kOVAttrEventClass = OV_FOURCC('e', 'v', 'c', 'l'),
  kOVAttrEventID = OV_FOURCC('e', 'v', 'i', 'd'),
  kOVAttrAddress = OV_FOURCC('a', 'd', 'd', 'r'),
  kOVAttrReturnID = OV_FOURCC('r', 't', 'i', 'd'),
  kOVAttrTransactionID = OV_FOURCC('t', 'r', 'a', 'n'),
  kOVAttrOptionalKeywords = OV_FOURCC('o', 'p', 't', 'k'),
  kOVAttrSenderAuditToken = OV_FOURCC('t', 'o', 'k', 'n'),
  kOVAttrAnnotations = OV_FOURCC('a', 'n', 'n', 'o'),
};

// ---- Statuses
enum : OSErr {
  kOVNoErr = 0,
  kOVParamErr = -50,
  kOVMemFullErr = -108,
  kOVProcessNotFoundErr = -600,
  kOVCoercionFailedErr = -1700,
  kOVDescNotFoundErr = -1701,
  kOVCorruptDataErr = -1702,
  kOVWrongDataTypeErr = -1703,
  kOVNotADescErr = -1704,
  kOVBadListItemErr = -1705,
  kOVNewerVersionErr = -1706,
  kOVNotAnEventErr = -1707,
  kOVEventNotHandledErr = -1708,
  kOVTimeoutErr = -1712,
  kOVHandlerNotFoundErr = -1717,
  kOVBufferTooSmallErr = -1741,
  kOVNotImplementedErr = -4,
};

// Return ID that asks the library to generate one; transaction ID of none.
enum : OVReturnID { kOVAutoGenerateReturnID = -1 };
enum : OVTransactionID { kOVAnyTransactionID = 0 };

// Send modes (bits).
enum : OVSendMode {
  kOVSendNoReply = 0x00000001,
  kOVSendQueueReply = 0x00000002,
  kOVSendWaitReply = 0x00000003,
  kOVSendDontAnnotate = 0x00010000,  // the library adds no annotations of its own
};

// Bounds of the item form and the flattened form.
enum : uint32_t {
  kOVMaxDataLength = 16u << 20,  // bytes of one descriptor's data, nested items included
  kOVMaxItemCount = 65536,       // items of one list, record or event, and of a whole blob
  kOVMaxNestingDepth = 32,       // lists inside lists
};

// An event handler (and a security handler): 0 handled (or admitted).
typedef OSErr (*OVEventHandlerProcPtr)(const OrvaneEvent* theEvent, OrvaneEvent* reply, void* handlerRefcon);
typedef OVEventHandlerProcPtr OVEventHandlerUPP;
// Called with the borrowed bytes when a descriptor made over them is disposed.
typedef void (*OVDisposeExternalProcPtr)(const void* dataPtr, OVSize dataLength, void* refcon);
typedef OVDisposeExternalProcPtr OVDisposeExternalUPP;

// ---- Descriptors
// The null descriptor.
OV_EXPORT void OVInitializeDesc(OVDesc* desc);
// A descriptor over a copy of the bytes. List, record and event types must
// hold the item form (else kOVCorruptDataErr).
OV_EXPORT OSErr OVCreateDesc(DescType typeCode, const void* dataPtr, OVSize dataSize, OVDesc* result);
// A descriptor over the caller's bytes, which it borrows until it is disposed;
// then disposeCallback(dataPtr, dataSize, refcon) runs once. A duplicate holds
// a copy of the bytes.
OV_EXPORT OSErr OVCreateDescFromExternalPtr(OSType descriptorType, const void* dataPtr, OVSize dataLength,
                                            OVDisposeExternalUPP disposeCallback, void* disposeRefcon, OVDesc* result);
// The descriptor converted to toType (see OVCoercion.cpp for the table);
// kOVCoercionFailedErr when it cannot be.
OV_EXPORT OSErr OVCoerceDesc(const OVDesc* theDesc, DescType toType, OVDesc* result);
OV_EXPORT OSErr OVDuplicateDesc(const OVDesc* theDesc, OVDesc* result);
// Releases the data and leaves the null descriptor. A null pointer is fine.
OV_EXPORT OSErr OVDisposeDesc(OVDesc* theDesc);
OV_EXPORT OVSize OVGetDescDataSize(const OVDesc* theDesc);
// Copies min(maximumSize, size) bytes.
OV_EXPORT OSErr OVGetDescData(const OVDesc* theDesc, void* dataPtr, OVSize maximumSize);

// ---- Lists and records (index 1 is the first item; 0 appends)
OV_EXPORT OSErr OVCreateList(const void* factoringPtr, OVSize factoredSize, Boolean isRecord, OVDescList* resultList);
OV_EXPORT OSErr OVCountItems(const OVDescList* theList, long* theCount);
OV_EXPORT OSErr OVPutPtr(OVDescList* theList, long index, DescType typeCode, const void* dataPtr, OVSize dataSize);
OV_EXPORT OSErr OVPutDesc(OVDescList* theList, long index, const OVDesc* theDesc);
// Item `index` coerced to desiredType; its keyword (records) to theKeyword
// when given (0 for a list).
OV_EXPORT OSErr OVGetNthDesc(const OVDescList* theList, long index, DescType desiredType, OVKeyword* theKeyword,
                             OVDesc* result);
OV_EXPORT OSErr OVPutKeyDesc(OVRecord* theRecord, OVKeyword theKeyword, const OVDesc* theDesc);
OV_EXPORT OSErr OVGetKeyDesc(const OVRecord* theRecord, OVKeyword theKeyword, DescType desiredType, OVDesc* result);

// ---- Events
OV_EXPORT OSErr OVCreateOrvaneEvent(OVEventClass theEventClass, OVEventID theEventID, const OVAddressDesc* target,
                                    OVReturnID returnID, OVTransactionID transactionID, OrvaneEvent* result);
OV_EXPORT OSErr OVPutParamDesc(OrvaneEvent* theEvent, OVKeyword theKeyword, const OVDesc* theDesc);
OV_EXPORT OSErr OVPutParamPtr(OrvaneEvent* theEvent, OVKeyword theKeyword, DescType typeCode, const void* dataPtr,
                              OVSize dataSize);
OV_EXPORT OSErr OVGetParamDesc(const OrvaneEvent* theEvent, OVKeyword theKeyword, DescType desiredType,
                               OVDesc* result);
// Copies min(maximumSize, size) bytes of the coerced value; *actualSize
// receives the whole size.
OV_EXPORT OSErr OVGetParamPtr(const OrvaneEvent* theEvent, OVKeyword theKeyword, DescType desiredType,
                              DescType* actualType, void* dataPtr, OVSize maximumSize, OVSize* actualSize);
OV_EXPORT OSErr OVSizeOfParam(const OrvaneEvent* theEvent, OVKeyword theKeyword, DescType* typeCode,
                              OVSize* dataSize);
OV_EXPORT OSErr OVPutAttributeDesc(OrvaneEvent* theEvent, OVKeyword theKeyword, const OVDesc* theDesc);
OV_EXPORT OSErr OVPutAttributePtr(OrvaneEvent* theEvent, OVKeyword theKeyword, DescType typeCode, const void* dataPtr,
                                  OVSize dataSize);
OV_EXPORT OSErr OVGetAttributeDesc(const OrvaneEvent* theEvent, OVKeyword theKeyword, DescType desiredType,
                                   OVDesc* result);
OV_EXPORT OSErr OVGetAttributePtr(const OrvaneEvent* theEvent, OVKeyword theKeyword, DescType desiredType,
                                  DescType* typeCode, void* dataPtr, OVSize maximumSize, OVSize* actualSize);

// ---- Flattened form
OV_EXPORT OVSize OVSizeOfFlattenedDesc(const OVDesc* theDesc);
// Writes the flattened form into buffer (kOVBufferTooSmallErr when it does not
// fit); *actualSize receives the bytes written.
OV_EXPORT OSStatus OVFlattenDesc(const OVDesc* theDesc, char* buffer, OVSize bufferSize, OVSize* actualSize);
// The descriptor of exactly `length` flattened bytes. The result is the null
// descriptor until the bytes were found sound.
OV_EXPORT OSStatus _OVUnflattenDescFromBytes(const void* buffer, OVSize length, OVDesc* result);
OV_EXPORT OSStatus OVUnflattenDescFromBytes(const void* buffer, OVSize length, OVDesc* result);

// ---- Description
// A readable description (owned), or null without memory. `flags` is unused.
OV_EXPORT KRStringRef OVDescribeDesc(KRAllocatorRef allocator, const OVDesc* theDesc, Boolean flags);

// ---- Handlers
OV_EXPORT OSErr OVInstallEventHandler(OVEventClass theEventClass, OVEventID theEventID, OVEventHandlerUPP handler,
                                      void* handlerRefcon, Boolean isSysHandler);
// A security handler runs before the event handler; a nonzero answer refuses
// the event with that status.
OV_EXPORT OSErr _OVInstallEventSecurityHandler(OVEventClass theEventClass, OVEventID theEventID,
                                               OVEventHandlerUPP handler, void* handlerRefcon, Boolean isSysHandler);

// ---- Sending
// Sends the event to its "addr" attribute's target. `timeOutInTicks` is in
// sixtieths of a second.
OV_EXPORT OSStatus OVSendMessage(const OrvaneEvent* event, OrvaneEvent* reply, OVSendMode sendMode,
                                 long timeOutInTicks);

// ---- Sandbox annotations
// The annotation of one event for one audit token: a record naming the
// sender and the event's file items that the token's process may read.
OV_EXPORT OSStatus _OVGenerateAnnotationsForAuditToken(const OrvaneEvent* event, const audit_token_t* auditToken,
                                                      Boolean flag, OVDesc* outAnnotation);
// Adds an annotation to the event's "anno" attribute list.
OV_EXPORT OSStatus _OVOrvaneEventMergeAnnotations(OrvaneEvent* event, const OVDesc* annotation);
// Whether a sandboxed process may send the event, and whether its items must
// then be checked against the targets.
OV_EXPORT OSStatus _OVCanSandboxedApplicationSendOrvaneEvent(const OrvaneEvent* event, Boolean* outMaySend,
                                                            Boolean* outMustCheckTargets);

// ---- Launch hints
// Tells the event service that an application is being launched. True when
// the hint was taken; *portOut (when given) receives a send right to the
// application's event port, or -1 when there is none.
OV_EXPORT Boolean _OrvaneEventsHintApp(KRStringRef bundleIdentifier, KRStringRef displayName, KRTypeRef asn,
                                       uint32_t creatorCode, pid_t pid, KRDictionaryRef options, int* portOut,
                                       void* reserved);
// The same without waiting: true when the request was taken; completion then
// runs once on queue with an error or null.
OV_EXPORT Boolean _OrvaneEventsHintAppWithBlock(KRStringRef bundleIdentifier, KRStringRef displayName, KRTypeRef asn,
                                                uint32_t creatorCode, pid_t pid, KRDictionaryRef options,
                                                const dispatch::Queue* queue,
                                                const std::function<void(KRErrorRef error)>* completion);

KR_EXTERN_C_END
