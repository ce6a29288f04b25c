// The assertion failures of DelayedInitable.
#include "Quaybell/base/QBObjCPlusPlusHelpers.h"

#include "base/QBAssertions.h"

namespace Quaybell {

// Both functions report misuse of a DelayedInitable through raiseAssertionFailure, one for a
// second emplace and one for an early read; being noexcept, neither lets an exception out.
void raiseDelayedInitableReemplaced() noexcept {
  raiseAssertionFailure("DelayedInitable::emplace", "QBObjCPlusPlusHelpers", "can't re-emplace a DelayedInitable");
}

void raiseDelayedInitableUnset() noexcept {
  raiseAssertionFailure("DelayedInitable::get", "QBObjCPlusPlusHelpers",
                        "DelayedInitable read before it was emplaced");
}

}  // namespace Quaybell
