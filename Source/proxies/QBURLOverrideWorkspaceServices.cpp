// The workspace's answers to what the URL overrides (open, below the
// proxies) ask of it: whether some application opens a URL, and the
// localized name of an installed office-suite application. Installed when
// this file's object is linked.
#include "Quaybell/proxies/QBApplicationWorkspace.h"
#include "open/QBApplicationAvailability.h"
#include "open/QBURLOverrideAdditions.h"
#include "tables/QBHooks.h"
#include "proxies/QBBodies.h"

namespace {

void installBodies() {
  Quaybell::URLOverrides::ApplicationAvailability availability;
  availability.isApplicationAvailableToOpenURL = [](KRURLRef url, kr::Ref<const RZError>* error) {
    return QBApplicationWorkspace::defaultWorkspace()->isApplicationAvailableToOpenURL(url, error);
  };
  Quaybell::Hooks<Quaybell::URLOverrides::ApplicationAvailability>::install(availability);

  Quaybell::URLOverrides::QuilleryApplications suite;
  suite.localizedNameIfInstalled = [](KRStringRef bundleIdentifier) -> kr::Ref<KRStringRef> {
    if (!QBApplicationWorkspace::defaultWorkspace()->applicationIsInstalled(bundleIdentifier)) return nullptr;
    QBApplicationProxy::Ref proxy = QBApplicationProxy::applicationProxyForIdentifier(bundleIdentifier);
    return proxy ? proxy->localizedName() : nullptr;
  };
  Quaybell::Hooks<Quaybell::URLOverrides::QuilleryApplications>::install(suite);
}

}  // namespace

void Quaybell::Installation::installURLOverrideWorkspaceServices() {
  ::installBodies();
}
