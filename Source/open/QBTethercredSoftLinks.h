// QBTethercredSoftLinks.h — the shared web credentials framework
// (System/Tethercred.h), opened at run time for the whole process since it
// may be absent.
//
// - _QBIsTKJAvailable opens the framework file (all symbols bound at load)
//   when no handle is held yet; a failed load is tried again at the next
//   call. Only a file the platform trusts is loaded (Source/base/QBTrustedLibrary.h).
// - Each getter opens the framework when needed and looks its value up once
//   the framework is held, keeping it from then on (null included);
//   concurrent first calls agree on one value. Without the framework a
//   getter answers null and looks again at its next call.
// - Any thread.
#pragma once

#include "System/Tethercred.h"

bool _QBIsTKJAvailable();
KRStringRef _QBTKJServiceTypeAppLinks();
KRStringRef _QBTKJServiceTypeActivityContinuation();
KRStringRef _QBTKJErrorDomain();
const TKJServiceDetailsClass* _QBTKJServiceDetailsClass();
const TKJServiceSettingsClass* _QBTKJServiceSettingsClass();
const TKJServiceSpecifierClass* _QBTKJServiceSpecifierClass();

namespace Quaybell::Tethercred {
// "/System/Library/PrivateFrameworks/Tethercred.framework/Tethercred"
inline constexpr const char* kFrameworkPath = "/System/Library/PrivateFrameworks/Tethercred.framework/Tethercred";
}  // namespace Quaybell::Tethercred
