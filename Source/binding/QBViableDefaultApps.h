// QBViableDefaultApps.h — the bundle units that can be the default
// application of a category, in the binding evaluator's rank order (at most
// its default limit of results, a unit as often as the evaluator gives it):
// with "newDefaultApps2024" off, the handlers of "https" with the web-browser
// bit (category 1) or of "mailto" with the mail-client bit (category 2), none
// for other categories; with it on, the claimants of the category's type
// identifier. Evaluation errors are logged; the units found so far stay.
#pragma once

#include <cstdint>
#include <vector>

#include "Quaybell/database/QBContext.h"

namespace Quaybell::DefaultApps {

std::vector<uint32_t> bundleUnitsClaimingDefaultAppCategory(QBContext* context, uint64_t category);

}  // namespace Quaybell::DefaultApps
