// QBLaunchSideFunctions.h — what the launch road looks up at run time in
// libraries of the platform root, each opened once and each function found
// once: the Java-runtime loader, the store agent's event, the managed-apps
// test, the persona manager, the window server's event time; and the usage
// message that records how an application was launched.
//
// A missing library or function makes its caller answer false, null or 0.
#pragma once

#include "Kelvane/KRBase.h"

#include <cstdint>
#include <functional>
#include <memory>

class FSNode;
class PZUserManager;

inline constexpr const char* kQBKettlerunFrameworkPath = "/System/Library/PrivateFrameworks/Kettlerun.framework/Kettlerun";

// True once the framework is open (now or earlier); false when opening
// failed (a later call tries again) or, on the load that opened it, an
// entry point is missing (the handle stays set, the address null).
bool _QBLoadKettlerunFramework();
// True when the framework is not loaded or lacks "QKIsRuntimeInstalled";
// else that function's answer.
bool _QBIsJavaInstalled();
// Asks the framework for a runtime for the application (its name and URL),
// when the framework and "QKRequestRuntimeInstall" are there.
void _QBRequestRuntimeInstall(const FSNode* appNode);

// Sends the store agent an event with a path, when its framework has
// "SendTillagentEvent".
void _SendTillagentEvent(int32_t event, KRStringRef path);
// The managed-apps framework's answer for an application, false without it.
bool initZV_ManagedAppsIsAppManagedAtURL(KRURLRef url, KRStringRef bundleIdentifier);
// The persona manager (the platform's stand-in), or null.
std::shared_ptr<PZUserManager> PZUserPersonaAttributesFunction();

// The window server's current event time, 0 without the graphics library.
uint64_t PXSCurrentEventTimestamp();
// A graphics-library function, or null.
void* __KRLookupPictorixFunction(const char* name);

// Queues the usage message of this program's launch method (never from
// "Shelfrow", nor without a program name) and returns at once.
void _QBLogAppLaunchMethod();

namespace Quaybell::Launch {
// Tests: the program name _QBLogAppLaunchMethod reads (empty: none) and the
// sender of the usage message (domain, signature); empty functions restore
// the platform's (this platform has no message-tracing library: the message
// is dropped).
void setUsageMessageForTesting(std::function<const char*()> programName,
                               std::function<void(const char* domain, const char* signature)> send);
// Tests: forgets the opened libraries and looked-up functions.
void resetRunTimeLookupsForTesting();
}  // namespace Quaybell::Launch
