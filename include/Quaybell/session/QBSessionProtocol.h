// QBSessionProtocol.h — what the session library and the session daemon
// quaybelld share: the protocol version, the service name, the command
// numbers and the conversion of property-list objects to and from DWQ values.
//
// Requests are DWQ dictionaries with an int64 "command" and the int64
// "session" of the caller. Serial numbers travel inside converted values as a
// three-entry dictionary marked by a UUID, so that they come back as serial
// numbers, not as dictionaries.
#pragma once

#include "DWQ/DWQBase.h"
#include "Quaybell/base/QBBase.h"

#include <stdint.h>

// The version both sides greet with (command 100).
inline constexpr uint64_t kQBSessionProtocolVersion = 0x10900000;
// The daemon's service name, unless __QBDWQSERVICENAME names another.
inline constexpr const char* kQBSessionServiceName = "com.orvane.stratabase.quaybelld";
inline constexpr const char* kQBSessionServiceNameVariable = "__QBDWQSERVICENAME";

enum : int64_t {
  kQBDWQInitializeConnection = 100,
  kQBDWQActivationTokenRead = 1000,
};

// The keys of the serial-number encoding.
inline constexpr const char* kQBWireASNMarkerKey = "com.orvane.stratabase.asn";
inline constexpr const char* kQBWireASNHighKey = "com.orvane.stratabase.asn.hi";
inline constexpr const char* kQBWireASNLowKey = "com.orvane.stratabase.asn.lo";

QB_EXTERN_C_BEGIN

// A new DWQ value for a property-list object (arrays, dictionaries with
// string keys, strings, numbers, booleans, data, dates, UUIDs, null and
// serial numbers), or NULL when it or anything inside it cannot convert or
// the result is not of `requiredType` (NULL: any type).
QB_EXPORT dwq_object_t _MyKRDWQCreateDWQObjectFromKRObject(KRTypeRef object, dwq_type_t requiredType);
// A new property-list object for a DWQ value, or NULL when it or anything
// inside it cannot convert or the result is not of `requiredTypeID` (0: any).
QB_EXPORT KRTypeRef _MyKRDWQCreateKRObjectFromDWQObject(dwq_object_t object, KRTypeID requiredTypeID);

QB_EXTERN_C_END
