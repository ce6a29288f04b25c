// QBApplicationWorkspace+URLQueries.h — which applications can open a URL:
// the proxies of its default application and every other candidate, and
// whether any application can open it at all.
//
// What it guarantees:
// - The list holds each application once: the default application first,
//   then the other candidates in the binding evaluator's order (viewer,
//   editor and shell roles); a candidate without a proxy is left out.
// - Availability is the default-application lookup: YES when it finds an
//   application, else NO with that lookup's error.
// - Synchronous, on the caller's thread; no state; any thread.
#pragma once

#include "Kelvane/KRArray.h"
#include "Kelvane/KRURL.h"
#include "Ostrabase/RZError.h"
#include "Quaybell/base/QBBase.h"

struct QB_EXPORT QBApplicationWorkspaceURLQueries {
  // The legacy flag is not used.
  kr::Ref<KRArrayRef> applicationsAvailableForOpeningURL(KRURLRef url, bool legacySPI) const;
  kr::Ref<KRArrayRef> applicationsAvailableForOpeningURL(KRURLRef url) const {
    return applicationsAvailableForOpeningURL(url, false);
  }
  // The private-schemes flag is not used; error may be null.
  QB_NODISCARD bool isApplicationAvailableToOpenURLCommon(KRURLRef url, bool includePrivateURLSchemes,
                                             kr::Ref<const RZError>* error) const;
  QB_NODISCARD bool isApplicationAvailableToOpenURL(KRURLRef url, bool includePrivateURLSchemes,
                                       kr::Ref<const RZError>* error) const {
    return isApplicationAvailableToOpenURLCommon(url, includePrivateURLSchemes, error);
  }
  QB_NODISCARD bool isApplicationAvailableToOpenURL(KRURLRef url, kr::Ref<const RZError>* error) const {
    return isApplicationAvailableToOpenURLCommon(url, true, error);
  }
};
