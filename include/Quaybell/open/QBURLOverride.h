// QBURLOverride.h — the workspace's URL-override entry points.
//
// - URLOverrideForURL answers the override of a web URL (a URL in the scheme
//   of the platform application that shows its content), or the URL itself
//   when there is none; a null URL gives null.
// - URLOverrideForNewsURL answers the URL it is given: this platform has no
//   override for news links.
// - Both may be called from any thread; results are owned by the caller.
#pragma once

#include "Kelvane/KRURL.h"
#include "Quaybell/base/QBBase.h"

// The QBURLOverride category of the application workspace.
struct QB_EXPORT QBApplicationWorkspaceURLOverride {
  static kr::Ref<KRURLRef> URLOverrideForURL(KRURLRef url);
  static kr::Ref<KRURLRef> URLOverrideForNewsURL(KRURLRef url);
};
