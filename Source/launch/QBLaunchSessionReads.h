// QBLaunchSessionReads.h — the reads and writes of the session's table of
// running applications that the launch engine makes, behind one seam.
//
// By default each member is the session client's call of the same name
// (_QBCopyApplicationInformationItem, _QBSetApplicationInformationItem,
// _QBCopyRunningApplicationArray, _QBCopyMatchingApplications,
// _QBCopyApplicationsWithPath, _QBIsApplicationRunning,
// _QBCopyMetaApplicationInformationItem); where quaybelld cannot be reached
// they answer nothing runs and no item, which every caller here handles.
// Tests install their own table of running applications.
#pragma once

#include "Kelvane/KRBase.h"
#include "Quaybell/base/QBASN.h"
#include "Quaybell/session/QBSessionASN.h"

#include <cstdint>
#include <functional>

namespace Quaybell::Launch {

struct SessionReads {
  // Each copy returns an owned reference or null.
  std::function<KRTypeRef(QBSessionID, QBASNRef, KRStringRef key)> copyItem;
  std::function<OSStatus(QBSessionID, QBASNRef, KRStringRef key, KRTypeRef value)> setItem;
  // Sets an item without waiting for the daemon (its order among this
  // process's requests is kept); `applied` hears the status, at once when
  // the change could not be sent. Tests that give only setItem have their
  // setItem called here.
  std::function<void(QBSessionID, QBASNRef, KRStringRef key, KRTypeRef value, std::function<void(OSStatus)> applied)>
      postItem;
  std::function<KRArrayRef(QBSessionID)> copyRunning;
  std::function<KRArrayRef(QBSessionID, KRDictionaryRef criteria)> copyMatching;
  std::function<KRArrayRef(QBSessionID, KRStringRef path)> copyWithPath;
  std::function<bool(QBSessionID, QBASNRef)> isRunning;
  std::function<KRTypeRef(QBSessionID, KRStringRef key)> copyMetaItem;
};

const SessionReads& sessionReads();

// The high and low halves of a serial number for the log lines; both 0 for
// anything that is not one.
inline void parts(KRTypeRef asn, uint32_t& high, uint32_t& low) {
  high = low = 0;
  (void)_QBASNExtractHighAndLowParts(asn, &high, &low);
}
// Tests: members left empty take the defaults; call before any launch work.
void setSessionReadsForTesting(SessionReads reads);

}  // namespace Quaybell::Launch
