// QBAppLinkMenuHooks.h — the universal links of the open-with menu
// (binding/QBOpenWithMenuServices.h), which this file's code installs when it
// loads: the app links of a URL found in the menu's database context, in
// lookup order, each with its binding (web-credentials links only) and its
// enabled state. None for a null URL or a URL without links.
#pragma once

#include <vector>

#include "binding/QBOpenWithMenuServices.h"

namespace Quaybell {

std::vector<OpenWithMenu::UniversalLink> universalLinksForOpenWithMenu(QBContext* context, KRURLRef url);

}  // namespace Quaybell
