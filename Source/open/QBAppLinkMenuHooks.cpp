// Installs the open-with menu's universal links (binding sits below open).
#include "open/QBAppLinkMenuHooks.h"

#include <climits>

#include "Kelvane/KRArray.h"
#include "binding/QBOpenWithMenuServices.h"
#include "open/QBTethercredAppLink.h"
#include "tables/QBHooks.h"
#include "open/QBBodies.h"

namespace Quaybell {

// Turns each app link of a URL into a menu entry, looking links up without a limit in the caller's
// context and dropping the reason for a failure, so that any failed lookup gives an empty list.
std::vector<OpenWithMenu::UniversalLink> universalLinksForOpenWithMenu(QBContext* context, KRURLRef url) {
  std::vector<OpenWithMenu::UniversalLink> out;
  if (!url) return out;
  kr::Ref<_QBAppLinkOpenState> state = _QBAppLinkOpenState::make();
  state->setURL(url);
  kr::Ref<KRArrayRef> links = QBAppLink::_appLinksWithState(state.get(), context, SIZE_MAX, nullptr);
  for (KRIndex i = 0; links && i < KRArrayGetCount(links.get()); ++i) {
    const auto* link = rz::cast<QBAppLink>(static_cast<const kr::Object*>(KRArrayGetValueAtIndex(links.get(), i)));
    if (!link) continue;
    OpenWithMenu::UniversalLink entry;
    entry.link = kr::Ref<const RZObject>(link);
    entry.isEnabled = link->isEnabled();
    // Only this link class has a binding; for other links the entry keeps its default one.
    if (const auto* credentials = rz::cast<_QBTethercredAppLink>(link)) {
      entry.isWebCredentialsLink = true;
      entry.binding = credentials->binding();
    }
    entry.debugDescription = kr::adopt(link->copyDebugDescription());
    out.push_back(std::move(entry));
  }
  return out;
}

namespace {

void installBodies() {
  OpenWithMenuServices services = Hooks<OpenWithMenuServices>::get();
  services.universalLinks = &universalLinksForOpenWithMenu;
  Hooks<OpenWithMenuServices>::install(services);
}

}  // namespace

}  // namespace Quaybell

void Quaybell::Installation::installAppLinkMenuHooks() {
  Quaybell::installBodies();
}
