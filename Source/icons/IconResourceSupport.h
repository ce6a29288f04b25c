// IconResourceSupport.h — helpers of icon-resource values and enumeration.
#pragma once

#include "Kelvane/Kelvane.h"

namespace Quaybell::Icons {

// The file URL of an icon path relative to a bundle's directory URL; none
// for an absolute path or one that leaves the bundle through "..".
kr::Ref<KRURLRef> copyRelativeIconURL(KRURLRef base, KRStringRef path);

}  // namespace Quaybell::Icons
