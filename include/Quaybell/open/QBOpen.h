// QBOpen.h — the public parameter blocks of the open and launch calls, the
// open roles, and the entry points of the older open interface in front of
// the open core.
#pragma once

#include <cstdint>

#include "Kelvane/KRArray.h"
#include "Kelvane/KRFSRef.h"
#include "Kelvane/KRURL.h"
#include "OrvaneEvent/OV.h"
#include "Ostrabase/RZError.h"
#include "Quaybell/base/QBBase.h"
#include "Quaybell/launch/QBLaunch.h"
#include "Quaybell/launch/QBLaunchFlags.h"
#include "Quaybell/tables/QBClaimData.h"

class _QBOpen2Options;
class _QBLauncherOptions;


// The viewer, editor and shell roles (0x2, 0x4, 0x8): the roles of opens.
inline constexpr QBRolesMask _kQBOpenRoleMask = 14;

// The parameter block of open and launch requests. Packed to 2-byte
// alignment; version 0 ends after initialEvent.
#pragma pack(push, 2)
struct QBApplicationParameters_V1 {
  int64_t version;  // 0 or 1
  QBLaunchFlags flags;
  // The application by file reference, or none (`application` is the
  // older name of the same field).
  union {
    const FSRef* applicationRef;
    const FSRef* application;
  };
  void* asyncLaunchRefCon;
  KRDictionaryRef environment;  // or none
  KRArrayRef args;              // strings, or none
  const OVDesc* initialEvent;   // or none
  // Version 1.
  KRArrayRef architectures;            // or none
  KRURLRef applicationURL;             // or none
  const QBLaunchPSN* applicationPSN;   // a running application, or none
};

// A URL specification of the older interface; the reference constant follows
// the flags directly.
struct QBOpenURLSpec {
  KRURLRef applicationURL;             // or none
  KRArrayRef itemURLs;                 // URLs, or none
  const OVDesc* passThroughParameters; // or none
  QBLaunchFlags launchFlags;
  void* asyncLaunchRefCon;
};
// The name the older interface's documentation gives the same record.
using QBURLOpenSpec = QBOpenURLSpec;
#pragma pack(pop)

QB_EXTERN_C_BEGIN

// The roles the opens of this interface use: _kQBOpenRoleMask.
QB_EXPORT QBRolesMask QBGetOpenRoles(void);

// Opens the item URLs of `spec` with its application URL (or only the
// application when there are no items) in the open roles. *outLaunchedURL
// (when given) is set to none first and receives the opened application's
// URL (owned). -50 for no `spec`, or one without application and items.
QB_NODISCARD QB_EXPORT OSStatus QBOpenFromURLSpec(const QBOpenURLSpec* spec, KRURLRef* outLaunchedURL);

// Opens the URLs in the given roles. -50 for parameters of a version above 1
// (taken as unsigned).
QB_NODISCARD QB_EXPORT OSStatus QBOpenURLsWithRole(KRArrayRef urls, QBRolesMask roleMask, const OVKeyDesc* aeParam,
                                      const QBApplicationParameters_V1* appParams, QBLaunchPSN* outPSNs,
                                      int64_t psnCount);

QB_EXTERN_C_END

// Keeps only the URL items (file URLs in path-based form) and passes the
// request on to the request path, which opens locally or through the UI
// agent. *outAppURL receives an owned URL.
QB_NODISCARD QB_EXPORT bool _QBOpenStuff(KRArrayRef items, QBRolesMask roleMask, const OVKeyDesc* aeParam,
                            const QBApplicationParameters_V1* appParams, _QBOpen2Options* options,
                            QBLaunchPSN* outPSNs, int64_t psnCount, KRURLRef* outAppURL, uint8_t* outAppWasLaunched,
                            kr::Ref<const RZError>* outError);
