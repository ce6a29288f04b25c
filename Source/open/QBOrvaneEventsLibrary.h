// QBOrvaneEventsLibrary.h — reaching the event library at run time.
//
// The library (libOV) lies at "<root>/System/Library/Frameworks/
// Stratabase.framework/Versions/A/Frameworks/OV.framework/Versions/A/OV" and
// is opened there, lazily bound and with local symbols, on the first call
// that needs it; nothing links it. The OV… functions of OrvaneEvent/OV.h are
// defined here as wrappers of the same names and arguments: each looks its
// function up once (one cache word per function, all bits set until then)
// and forwards the call unchanged, or answers its missing-value without
// touching any argument when the library or the function is absent: -3296
// for statuses and sizes, nothing for OVInitializeDesc, null for
// OVDescribeDesc, false for the launch hints. A function found missing stays
// missing for the life of the process; a library that failed to open is tried
// again by the first call of each function not looked up yet.
//
// The handle and the cache words are atomics (a first call may race another
// and both store the same value), so a resolved wrapper costs one load, one
// comparison and one indirect call.
#pragma once

#include "Quaybell/base/QBErrors.h"
#include "Quaybell/open/QBOrvaneEvents.h"

#include <cstdint>
#include <string>

QB_EXTERN_C_BEGIN

// The function's address in the library, or null when the library cannot be
// opened or lacks it.
void* __KRLookupOrvaneEventsFunction(const char* symbolName);

QB_EXTERN_C_END

namespace Quaybell::Open {

inline constexpr OSStatus kOrvaneEventsMissing = kQBWindowServerUnavailableErr;

// Every function reached through a cache word: the wrappers, and those that
// other functions of the open core resolve inline.
enum class OVFunction : unsigned {
  InstallEventSecurityHandler,
  InstallEventHandler,
  CreateOrvaneEvent,
  PutParamDesc,
  PutParamPtr,
  GetParamDesc,
  GetParamPtr,
  SizeOfParam,
  PutAttributeDesc,
  PutAttributePtr,
  GetAttributeDesc,
  GetAttributePtr,
  CreateDesc,
  CreateDescFromExternalPtr,
  CoerceDesc,
  DuplicateDesc,
  DisposeDesc,
  InitializeDesc,
  CreateList,
  PutPtr,
  PutDesc,
  GetDescDataSize,
  GetDescData,
  SizeOfFlattenedDesc,
  FlattenDesc,
  UnflattenDescFromBytes,
  SendMessage,
  DescribeDesc,
  HintApp,
  HintAppWithBlock,
  CountItems,
  GetNthDesc,
  Count,
};

// The resolved address (null when missing), looking it up on first use.
void* resolvedOVFunction(OVFunction function, const char* symbolName) noexcept;

template <class Fn>
inline Fn resolvedOV(OVFunction function, const char* symbolName) noexcept {
  return reinterpret_cast<Fn>(resolvedOVFunction(function, symbolName));
}

// The library's path under the platform root.
std::string orvaneEventsLibraryPath();

// Tests: forgets the library handle and every cache word, so that the next
// call looks up again (under the root the environment names then). The
// library stays loaded.
void resetOrvaneEventsLibraryForTesting() noexcept;

}  // namespace Quaybell::Open

// The inline form: `QB_OV(CountItems)` is the resolved OVCountItems, or null.
#define QB_OV(name) \
  ::Quaybell::Open::resolvedOV<decltype(&::OV##name)>(::Quaybell::Open::OVFunction::name, "OV" #name)
