// QBOpenCompletionSupport.h — the pieces of the asynchronous open functions
// that other code and tests use: the open queue, the launch-flag table over
// an options dictionary, the architecture names, URL sanitising and the
// event descriptors an options dictionary carries.
#pragma once

#include "Dispatch/Queue.h"
#include "Kelvane/KRArray.h"
#include "Kelvane/KRDictionary.h"
#include "Ostrabase/RZOrvaneEventDescriptor.h"
#include "Quaybell/launch/QBLaunchFlags.h"
#include "Quaybell/open/QBOpenCompletionHandlers.h"

namespace Quaybell::Open {

// The process's serial open queue, made on first use.
const dispatch::Queue& openQueue();

// 0x08000001 with every row of the table whose key holds a number (true
// or false column); no dictionary gives the base flags.
QBLaunchFlags launchFlagsFromOptionsDictionary(KRDictionaryRef options);

// The architecture list of an `_kQBOpenOptionArchitectureKey` value's low
// 32 bits: [name, "any"] for a valid 64-bit x86 or arm64 type, else ["any"].
kr::Ref<KRArrayRef> architecturesForRequestedCPUType(int32_t type);

// A file URL in its path form (as given when that cannot be made); any
// other URL unchanged.
kr::Ref<KRURLRef> sanitizedURLForOpening(KRURLRef url);

// The descriptor under the key: a descriptor value, or flattened data
// unflattened; none otherwise.
kr::Ref<const RZOrvaneEventDescriptor> eventDescriptorFromOpenOptions(KRDictionaryRef options, KRStringRef key);

}  // namespace Quaybell::Open
