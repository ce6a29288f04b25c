// QBOpenLegacy.h — the older open interface that answers its result
// directly: opening URLs, legacy file references or an application, each
// answering an OSStatus (0 for success) and optionally the serial numbers of
// the applications that received the request and the URL of the application
// that was used. Every function ends in _QBOpenStuff (QBOpen.h).
//
// The records the functions take are borrowed: they are read during the call
// only. Every refusal of the argument checks is -50 and happens before
// anything is opened; failures of the open itself come back as the status of
// the open core's error (-10810 for an error without one).
#pragma once

#include <cstdint>

#include "Kelvane/KRArray.h"
#include "Kelvane/KRDictionary.h"
#include "Kelvane/KRFSRef.h"
#include "Kelvane/KRURL.h"
#include "OrvaneEvent/OV.h"
#include "Ostrabase/RZError.h"
#include "Quaybell/base/QBBase.h"
#include "Quaybell/launch/QBLaunch.h"
#include "Quaybell/launch/QBLaunchFlags.h"
#include "Quaybell/open/QBOpen.h"

#pragma pack(push, 2)
// The launch of an application by URL (_QBOpenApplicationURL).
struct QBApplicationURLParameters {
  QBLaunchFlags flags;
  KRDictionaryRef environment;  // or none
  KRStringRef architecture;     // one architecture name, or none
  KRArrayRef args;              // strings, or none
  const OVDesc* initialEvent;   // or none
  void* asyncLaunchRefCon;
};

// Documents and/or an application given by legacy file references
// (QBOpenFromRefSpec).
struct QBRefOpenSpec {
  const FSRef* applicationRef;  // or none
  uint64_t documentCount;
  const FSRef* documentRefs;    // documentCount references
  const OVDesc* passThroughEvent;  // or none
  QBLaunchFlags launchFlags;
  void* asyncLaunchRefCon;
};
#pragma pack(pop)

QB_EXTERN_C_BEGIN

// Opens one URL with the asynchronous launch flag. *outApplicationURL (when
// given) is cleared first and receives the URL of the application used
// (owned). -50 for no URL.
QB_NODISCARD QB_EXPORT OSStatus QBOpenKRURLRef(KRURLRef url, KRURLRef* outApplicationURL);

// Opens one file given by reference; *outApplicationRef (when given)
// receives the application's reference. A reference that names no item gives
// the reference shim's status and opens nothing.
QB_NODISCARD QB_EXPORT OSStatus QBOpenFSRef(const FSRef* ref, FSRef* outApplicationRef);

// Opens documents and/or an application given by references. -50 for no
// record, or one with neither an application nor documents.
QB_NODISCARD QB_EXPORT OSStatus QBOpenFromRefSpec(const QBRefOpenSpec* spec, FSRef* outApplicationRef);

// Opens files with a role mask and launch parameters; up to maxPSNCount
// serial numbers of the applications reached go to outPSNs. -50 for no items
// with a count above 0, or parameters of a version above 1.
QB_NODISCARD QB_EXPORT OSStatus QBOpenItemsWithRole(const FSRef* items, int64_t count, QBRolesMask roleMask,
                                       const OVKeyDesc* aeParam, const QBApplicationParameters_V1* parameters,
                                       QBLaunchPSN* outPSNs, int64_t maxPSNCount);

// Opens (launches) the application the parameters name. -50 for missing
// parameters, a version above 1 or no application.
QB_NODISCARD QB_EXPORT OSStatus QBOpenApplication(const QBApplicationParameters_V1* parameters, QBLaunchPSN* outPSN);

// Launches the application at a URL (asynchronously unless the URL
// parameters say otherwise). -50 for no URL.
QB_NODISCARD QB_EXPORT OSStatus _QBOpenApplicationURL(KRURLRef applicationURL, const QBApplicationURLParameters* urlParameters,
                                         QBLaunchPSN* outPSN);

QB_EXTERN_C_END
