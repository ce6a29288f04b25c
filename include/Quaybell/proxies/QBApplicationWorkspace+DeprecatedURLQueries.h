// QBApplicationWorkspace+DeprecatedURLQueries.h — the older forms of the URL
// queries: the applications of a URL scheme and the first application of a
// resource (Quaybell/proxies/QBApplicationWorkspace+URLQueries.h answers
// both). No state; any thread.
#pragma once

#include "Kelvane/KRArray.h"
#include "Kelvane/KRString.h"
#include "Kelvane/KRURL.h"
#include "Quaybell/base/QBBase.h"
#include "Quaybell/proxies/QBApplicationProxy.h"

struct QB_EXPORT QBApplicationWorkspaceDeprecatedURLQueries {
  // Nil for a nil scheme and for "file" (no file URL is asked about);
  // otherwise the applications of the URL "<scheme>://".
  kr::Ref<KRArrayRef> applicationsAvailableForHandlingURLScheme(KRStringRef scheme) const;
  // The first application that can open the URL, or nil.
  QBApplicationProxy::Ref applicationForOpeningResource(KRURLRef url) const;
};
