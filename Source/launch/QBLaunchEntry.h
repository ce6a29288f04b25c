// QBLaunchEntry.h — what `_QBLaunch` (Quaybell/launch/QBLaunch.h) decides
// and calls: whether a record is stale, and the fresh context, the
// registration and the engine it calls, behind one seam for tests.
#pragma once

#include "Quaybell/launch/QBLaunch.h"
#include "launch/QBLaunchEngine.h"

#include <functional>

namespace Quaybell::Launch {

// The registration options of a stale record's new registration.
inline constexpr uint32_t kQBLaunchReregistrationOptions = 0x2000001;

// Whether the unit's record must be registered again before a launch (each
// finding logs its line).
bool launchRecordNeedsReregistration(QBContext* context, QBBundleID bundleUnitID, const FSNode* appNode);

struct LaunchEntryServices {
  // Opens a fresh context (0, or the failure's status) and closes it.
  std::function<OSStatus(QBContext*)> openContext;
  std::function<void(QBContext*)> closeContext;
  std::function<OSStatus(QBContext*, FSNode*, uint32_t options, QBBundleID*, const QBBundleData**)> registerBundle;
  std::function<OSStatus(QBContext*, const FSNode*, QBLaunchFlags, int64_t, KRArrayRef, OrvaneEvent, OrvaneEvent,
                         KRArrayRef, KRDictionaryRef, QBBundleID, const audit_token_t*, const _QBOpen2Options*,
                         QBLaunchPSN*, kr::Ref<const RZError>*)>
      engine;
};

// Tests: members left empty take the real ones.
void setLaunchEntryServicesForTesting(LaunchEntryServices services);

// A short text for a launch status in the outcome line ("" for others).
const char* launchStatusName(OSStatus status) noexcept;

}  // namespace Quaybell::Launch
