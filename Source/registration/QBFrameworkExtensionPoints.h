// QBFrameworkExtensionPoints.h — where the database's cleaning finds the
// extension points that the system's frameworks declare.
//
// The definitions come from the extension framework, which this platform
// does not have yet: until it installs its source, the system's frameworks
// declare none. Cleaning (the hook registerFrameworkExtensionPoints, which
// registration installs) registers each definition with
// _QBRegisterFrameworkExtensionPointIfNecessary and logs a failure; one
// failing definition never stops the others.
#pragma once

#include <cstdint>
#include <functional>
#include <vector>

#include "Kelvane/KRDictionary.h"
#include "Kelvane/KRString.h"
#include "Kelvane/KRURL.h"
#include "Kelvane/Kelvane.h"

namespace Quaybell::Registration {

struct FrameworkExtensionPoint {
  kr::Ref<KRStringRef> identifier;
  uint32_t platform = 0;
  kr::Ref<KRDictionaryRef> SDKDictionary;
  kr::Ref<KRURLRef> frameworkURL;
};
using FrameworkExtensionPointSource = std::function<std::vector<FrameworkExtensionPoint>()>;

// Replaces the source (none: no definitions); set before cleaning runs.
void setFrameworkExtensionPointSource(FrameworkExtensionPointSource source);
FrameworkExtensionPointSource frameworkExtensionPointSource();

}  // namespace Quaybell::Registration
