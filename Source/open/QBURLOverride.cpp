// The workspace's URL-override entry points, and the daemon's answers to the
// override and host-name requests of its open service.
#include "Quaybell/open/QBURLOverride.h"

#include "daemon/QBDOpenServiceAnswers.h"
#include "open/QBURLOverrideFunctions.h"
#include "tables/QBHooks.h"

kr::Ref<KRURLRef> QBApplicationWorkspaceURLOverride::URLOverrideForURL(KRURLRef url) {
  if (kr::Ref<KRURLRef> override = Quaybell::URLOverrides::copyOverrideForURL(url, false)) return override;
  return kr::Ref<KRURLRef>(url);
}

kr::Ref<KRURLRef> QBApplicationWorkspaceURLOverride::URLOverrideForNewsURL(KRURLRef url) { return kr::Ref<KRURLRef>(url); }

namespace {

const bool gOpenServiceAnswersInstalled = [] {
  using Quaybell::Hooks;
  using Quaybell::Daemon::OpenServiceAnswers;
  OpenServiceAnswers bodies = Hooks<OpenServiceAnswers>::get();
  bodies.copyURLOverride = [](KRURLRef url) -> KRURLRef {
    return Quaybell::URLOverrides::copyOverrideForURL(url, false).leak();
  };
  bodies.copyNimbrelHostNames = []() -> KRSetRef { return Quaybell::URLOverrides::copyPlatformNimbrelHostNames().leak(); };
  Hooks<OpenServiceAnswers>::install(bodies);
  return true;
}();

}  // namespace
