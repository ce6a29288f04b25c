// QBLaunchSessionReads.h — the reads and writes of the session's table of
// running applications that the launch engine makes, behind one seam.
//
// The session client does not yet read application information items, the
// running list, matches or meta-information from quaybelld; until it does,
// those members answer as a session daemon that cannot be reached (nothing
// runs, no item), which is the answer every caller here already handles.
// Tests install their own table of running applications.
#pragma once

#include "Kelvane/KRBase.h"
#include "Quaybell/base/QBASN.h"
#include "Quaybell/session/QBSessionASN.h"

#include <functional>

namespace Quaybell::Launch {

struct SessionReads {
  // Each copy returns an owned reference or null.
  std::function<KRTypeRef(QBSessionID, QBASNRef, KRStringRef key)> copyItem;
  std::function<OSStatus(QBSessionID, QBASNRef, KRStringRef key, KRTypeRef value)> setItem;
  std::function<KRArrayRef(QBSessionID)> copyRunning;
  std::function<KRArrayRef(QBSessionID, KRDictionaryRef criteria)> copyMatching;
  std::function<KRArrayRef(QBSessionID, KRStringRef path)> copyWithPath;
  std::function<bool(QBSessionID, QBASNRef)> isRunning;
  std::function<KRTypeRef(QBSessionID, KRStringRef key)> copyMetaItem;
};

const SessionReads& sessionReads();
// Tests: members left empty take the defaults; call before any launch work.
void setSessionReadsForTesting(SessionReads reads);

}  // namespace Quaybell::Launch
