// ExecutionPolicy.h — this platform's stand-in of the system's execution
// policy: the applications it refuses to run, and the user's intent to run
// or open an item.
//
// The refused items are listed in a deny list of the platform root,
// "<root>/System/Library/ExecutionPolicy/DeniedApplications": one absolute
// path per line (an application bundle's folder, or an executable), spaces
// and tabs around it dropped; a line that then does not begin with "/" (a
// blank one, a "#" comment) is ignored; at most 1 MiB. An item is
// denied when its real path is one of the listed paths' real paths (a listed
// path that does not resolve is compared as written, without a trailing
// "/"). The list counts only as a regular file owned by root that neither
// its group nor others may write, read without following a link at its
// place; an absent list denies nothing, and any other file is ignored (its
// reason logged, nothing denied). The list is read anew at every question,
// so a change counts from the next launch on.
#pragma once

#include <string>
#include <vector>

#include "Kelvane/KRBase.h"
#include "Ostrabase/RZError.h"

namespace sys {

// The deny list's absolute platform path (under the root at every call).
KR_EXPORT extern const char* const kExecutionPolicyDenyListPath;

// The paths the deny list names, as written (see above: empty when it is
// absent or ignored).
KR_EXPORT std::vector<std::string> executionPolicyDeniedPaths();

// The preflight of the application at `path` with the caller's options word
// (which this policy does not weigh): answers whether the call succeeded
// (always), and sets *allowed to whether the deny list leaves it out.
KR_EXPORT bool executionPolicyPreflight(const std::string& path, uint32_t options, bool* allowed,
                                        kr::Ref<const RZError>* error);

// Records that the user means to run or open the item at `path`: true,
// unless the deny list names it, which refuses the intent with an error of
// the POSIX domain (EPERM) in *error.
KR_EXPORT bool executionPolicyAddUserIntent(const std::string& path, kr::Ref<const RZError>* error);

}  // namespace sys
