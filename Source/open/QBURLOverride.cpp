// The workspace's URL-override entry points, and the daemon's answers to the
// override and host-name requests of its open service.
#include "Quaybell/open/QBURLOverride.h"

#include "daemon/QBDOpenServiceAnswers.h"
#include "open/QBURLOverrideFunctions.h"
#include "open/QBURLOverrideLookup.h"
#include "tables/QBHooks.h"
#include "open/QBBodies.h"

// Answers URL-override questions for the workspace and installs the daemon's answers to the
// override and host-name requests. The general entry point forwards to the common lookup and the
// news one returns its URL unchanged, while a static initializer puts the daemon's functions in
// the hook table.
kr::Ref<KRURLRef> QBApplicationWorkspaceURLOverride::URLOverrideForURL(KRURLRef url) {
  return Quaybell::URLOverrides::getURLOverrideCommon(url);
}

kr::Ref<KRURLRef> QBApplicationWorkspaceURLOverride::URLOverrideForNewsURL(KRURLRef url) { return kr::Ref<KRURLRef>(url); }

namespace {

void installOpenServiceAnswers() {
  using Quaybell::Hooks;
  using Quaybell::Daemon::OpenServiceAnswers;
  OpenServiceAnswers bodies = Hooks<OpenServiceAnswers>::get();
  bodies.copyURLOverride = [](KRURLRef url) -> KRURLRef {
    kr::Ref<_QBURLOverride> found = _QBURLOverride::make(url);
    return found ? kr::Ref<KRURLRef>(found->overrideURL()).leak() : nullptr;
  };
  bodies.copyNimbrelHostNames = []() -> KRSetRef { return Quaybell::URLOverrides::_QBServer_GetNimbrelHostNames().leak(); };
  Hooks<OpenServiceAnswers>::install(bodies);
}

}  // namespace

void Quaybell::Installation::installURLOverride() {
  ::installOpenServiceAnswers();
}
