// FSNodeEventDescriptors.h — how nodes copy a raw event descriptor into a
// descriptor object: the opening subsystem installs the copier (which
// duplicates the raw descriptor with the platform's function and hands the
// copy to the object, Ostrabase/RZOrvaneEventDescriptor.h). Until it does
// there is none, and raw descriptors cannot be turned into nodes.
//
// The copier is installed once, before raw descriptors are used; reading it
// is one load. Thread-safe.
#pragma once

#include "Ostrabase/RZOrvaneEventDescriptor.h"

namespace Quaybell {

// A descriptor over a copy of the raw descriptor (never null), or null when
// it cannot be copied.
using OrvaneEventDescriptorCopier = kr::Ref<const RZOrvaneEventDescriptor> (*)(const OVDesc* raw);

// Installs the copier; null: none again.
void setOrvaneEventDescriptorCopier(OrvaneEventDescriptorCopier copier) noexcept;
OrvaneEventDescriptorCopier orvaneEventDescriptorCopier() noexcept;

}  // namespace Quaybell
