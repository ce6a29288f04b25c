// QBOpenServices.h — what the records ask of opening documents and URLs,
// whose subsystem (open) sits above them and installs these bodies from its
// QBBodies.h (Quaybell::Hooks<OpenServices>::install). Until then opening fails:
// the completion runs at once with no serial number and -10814.
//
// Entries:
//   _QBOpenURLWithCompletionHandler (URL, options or none, completion) →
//     opens the URL (launching the application it names) and calls the
//     completion once, on a queue of the open's choosing, with the serial
//     number of the application that opened it (none on failure) and the
//     error (none on success).
#pragma once

#include <functional>

#include "Kelvane/KRDictionary.h"
#include "Kelvane/KRURL.h"
#include "Ostrabase/RZError.h"
#include "Quaybell/base/QBASN.h"
#include "Quaybell/base/QBErrors.h"
#include "tables/QBHooks.h"

namespace Quaybell {

struct OpenServices {
  using Completion = std::function<void(QBASNRef serialNumber, const RZError* error)>;
  void (*_QBOpenURLWithCompletionHandler)(KRURLRef url, KRDictionaryRef options, Completion completion) =
      [](KRURLRef, KRDictionaryRef, Completion completion) {
        kr::Ref<const RZError> notFound = _QBMakeRZError(RZOSStatusErrorDomain, kQBApplicationNotFoundErr, nullptr);
        if (completion) completion(nullptr, notFound.get());
      };
};

}  // namespace Quaybell

QB_HOOKS_CONTRACT(Quaybell::OpenServices, _QBOpenURLWithCompletionHandler);
