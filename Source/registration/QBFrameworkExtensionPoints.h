// QBFrameworkExtensionPoints.h — where the database's cleaning finds the
// extension points that the system's frameworks declare.
//
// The definitions come from the extension framework's enumerator of the
// system's definitions (System/UQEnumerator.h) unless another source is set. Cleaning (the hook registerFrameworkExtensionPoints, which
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
#include "System/UQEnumerator.h"

namespace Quaybell::Registration {

// A framework's definition; its URL is the framework's.
using FrameworkExtensionPoint = UQExtensionPointDefinition;
using FrameworkExtensionPointSource = std::function<std::vector<FrameworkExtensionPoint>()>;

// Replaces the source (none: no definitions); set before cleaning runs.
// The first source is UQEnumerator::extensionPointDefinitionEnumerator.
void setFrameworkExtensionPointSource(FrameworkExtensionPointSource source);
FrameworkExtensionPointSource frameworkExtensionPointSource();

}  // namespace Quaybell::Registration
