// QBLaunchFlags.h — the 32-bit mask of launch flags that every open and
// launch request carries, and the three combinations the launch engine tests
// as groups. Bits that are not named here are not assigned.
#pragma once

#include <cstdint>

typedef uint32_t QBLaunchFlags;

enum : QBLaunchFlags {
  kQBLaunchFlagDefaultBehavior = 0x00000001,      // turned into kQBLaunchAsync by the open core
  kQBLaunchPrintDocuments = 0x00000002,
  kQBLaunchAllowLoginUI = 0x00000004,
  kQBLaunchProbitSelf = 0x00000008,               // refuse to launch the launcher itself
  kQBLaunchShowErrors = 0x00000040,
  kQBLaunchNoRecents = 0x00000100,
  kQBLaunchNoActivation = 0x00000200,             // log word "dontSwitch"
  kQBLaunchStopProcess = 0x00001000,              // leave the process stopped; no check-in wait
  kQBLaunchAsync = 0x00010000,                    // log word "async"
  kQBLaunchNoSandboxAnnotations = 0x00020000,
  kQBLaunchInClassic = 0x00040000,                // always refused
  kQBLaunchNewInstance = 0x00080000,              // log word "newInstance"
  kQBLaunchHide = 0x00100000,                     // log word "hide"
  kQBLaunchHideOthers = 0x00200000,               // log word "hideOthers"
  kQBLaunchLaunchedByPersistence = 0x00800000,    // implies kQBLaunchNoActivation
  kQBLaunchWithoutRestoringState = 0x01000000,
  kQBLaunchRequiresUserConsent = 0x02000000,      // stays stopped until the user consents
  kQBLaunchAllowUnsignedExecutable = 0x04000000,
  kQBLaunchSynchronous = 0x08000000,
  kQBLaunchNoURLOverrides = 0x10000000,
  kQBLaunchRequireExecutableInBundle = 0x20000000,
  kQBLaunchAllowConflictResolutionUI = 0x40000000,
  kQBLaunchBackground = 0x80000000,               // implies kQBLaunchNoActivation; background-only type
};

// The three groups.
inline constexpr QBLaunchFlags kQBLaunchStoppedMask = kQBLaunchStopProcess | kQBLaunchRequiresUserConsent;
inline constexpr QBLaunchFlags kQBLaunchNotForwardMask = kQBLaunchHide | kQBLaunchNoActivation;
inline constexpr QBLaunchFlags kQBLaunchSelfRefusalMask = kQBLaunchProbitSelf | kQBLaunchNewInstance;

// The process is to be left stopped (stop asked for, or the user's consent awaited).
inline constexpr bool QBLaunchFlagsLeaveStopped(QBLaunchFlags flags) { return (flags & kQBLaunchStoppedMask) != 0; }
// The application is not to come forward (hidden or not activated).
inline constexpr bool QBLaunchFlagsStayBehind(QBLaunchFlags flags) { return (flags & kQBLaunchNotForwardMask) != 0; }
// Launching the launcher itself is refused: the self bit without a new instance.
inline constexpr bool QBLaunchFlagsRefuseSelf(QBLaunchFlags flags) {
  return (flags & kQBLaunchSelfRefusalMask) == kQBLaunchProbitSelf;
}

// The value the asynchronous open API starts from before it ORs in the bits
// its option keys ask for.
inline constexpr QBLaunchFlags kQBLaunchAsyncAPIBaseFlags = kQBLaunchSynchronous | kQBLaunchFlagDefaultBehavior;
