// QBApplicationInformation.h — the parts of application information the
// other session sources build on: the page's answer for a low half, the
// local information cache, and the regional display name for a given country.
#pragma once

#include "Quaybell/session/QBApplicationInformation.h"
#include "session/QBSharedMemoryPage.h"

#include <optional>
#include <string>

namespace Quaybell::Session {

// Whether the page answers the key for the slot of the low half; value
// (owned, may be null) is its answer.
bool answerApplicationInformationFromPage(const QBSharedMemoryPage* page, uint32_t low, KRStringRef key,
                                          KRTypeRef& value);

// The cached information dictionary of the application (owned), valid while
// its "ChangeCount" equals its slot's information seed and the slot is not
// dying; every stale entry is dropped on the way. Null without one.
KRDictionaryRef copyApplicationInformationDictionaryGivenASNUsingLocalCache(const QBSharedMemoryPage* page,
                                                                          KRTypeRef asn);
// Keeps a dictionary the session daemon marked cacheable under the low half.
void cacheApplicationInformation(uint32_t low, KRDictionaryRef info);

// copyRevisedBundleDisplayNameStringForLocalizedContent with the country
// given instead of the current locale's.
KRStringRef copyRevisedBundleDisplayNameString(KRDictionaryRef info, KRStringRef key,
                                               const std::optional<std::string>& country);

}  // namespace Quaybell::Session
