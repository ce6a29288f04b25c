// QBURLOpenEvent.h — the open-URL event of one URL item: a 'GURL' event with
// the URL's text as its direct object (file URLs also with the sandbox
// annotations for the launcher), or the event a universal link makes for its
// target application.
#pragma once

#include "Quaybell/base/QBBase.h"
#include "Kelvane/KRURL.h"
#include "Ostrabase/RZError.h"
#include "OrvaneEvent/OV.h"
#include "Ostrabase/RZOrvaneEventDescriptor.h"
#include "Quaybell/launch/QBLaunch.h"

struct QBOpenState;

// The event for url, addressed to the running application serialNumber (none:
// no target, as the initial event of a launch), with the state's event
// parameter. Null on failure, with an error of the OSStatus domain in
// *outError when given: -41 for a descriptor that could not be made, -50 for a
// URL without an absolute form, the optional parameter's status, or the
// link's own error.
kr::Ref<const RZOrvaneEventDescriptor> _QBCreateURLOpenEvent(KRURLRef url, const QBLaunchPSN* serialNumber,
                                                            const QBOpenState* state,
                                                            kr::Ref<const RZError>* outError);

namespace Quaybell::Open {

// The same event as a raw descriptor (disposed by the caller) in *outEvent,
// for the open core's seam: false with the error on failure, *outEvent then
// left the null descriptor.
QB_NODISCARD bool createURLOpenEvent(KRURLRef url, const QBLaunchPSN* serialNumber, QBOpenState* state, OVDesc* outEvent,
                        kr::Ref<const RZError>* outError);

}  // namespace Quaybell::Open
