// IconResourceSupport.h — helpers of icon-resource values and enumeration.
#pragma once

#include "Kelvane/Kelvane.h"

namespace Quaybell::Icons {

// Whether a path from a bundle's author names something inside the bundle:
// relative, and never climbing above its start through "..".
bool iconPathStaysInside(KRStringRef path);
// The file URL of an icon path relative to a bundle's directory URL; none
// for an absolute path or one that leaves the bundle through "..".
kr::Ref<KRURLRef> copyRelativeIconURL(KRURLRef base, KRStringRef path);

}  // namespace Quaybell::Icons
