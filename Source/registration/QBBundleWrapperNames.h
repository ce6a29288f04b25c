// QBBundleWrapperNames.h — the names of bundle wrappers: a bundle's best
// file-system name, the rule for the wrapper's "WrappedBundle" link, and the
// move of a staged wrapper into a folder under the first free name.
//
// - bestFilesystemName(display name, name, fallback) is the naming rule on
//   texts: the first non-null of the display name and the name, else the
//   fallback; leading "/" and "." dropped; "/" and NUL become blanks. A name
//   that comes out empty uses the fallback the same way, and an empty
//   fallback gives "Untitled", so the result is always one usable path
//   component (never empty, ".", ".." or holding "/").
// - bestFilesystemNameForBundleAtURL(URL) reads "KRBundleDisplayName" and
//   "KRBundleName" (strings only) from a bundle object made for this call;
//   the fallback is the URL's last component without its extension.
// - wrappedBundleLinkIsAcceptable(target) is the rule every wrapper link
//   must meet: relative, first component exactly "Wrapper", at least one
//   component below it, no "." or ".." component and no NUL. A link that
//   meets it names a place inside the wrapper as text; whether a link
//   inside it leads outside is decided where it is resolved.
// - attemptRenameIntoPlaceWithOrdinals(source, folder, base, extension,
//   error out): names "<base>", "<base> 2" … "<base> 100", each with
//   ".<extension>" when the extension is not empty; the source is renamed to
//   the first that does not exist, atomically and without replacing
//   anything (RENAME_EXCL). Answers the new URL (a directory URL), or null
//   with the POSIX error of the first failure other than an existing name,
//   or POSIX 17 when all hundred names exist.
#pragma once

#include <string>
#include <string_view>

#include "Kelvane/KRString.h"
#include "Kelvane/KRURL.h"
#include "Log/Log.h"
#include "Ostrabase/RZError.h"

namespace Quaybell::BundleWrappers {

inline constexpr unsigned kMaximumOrdinal = 100;

std::string bestFilesystemName(const std::string_view* displayName, const std::string_view* name,
                               std::string_view fallback);
kr::Ref<KRStringRef> bestFilesystemNameForBundleAtURL(KRURLRef bundleURL);
bool wrappedBundleLinkIsAcceptable(std::string_view target) noexcept;
kr::Ref<KRURLRef> attemptRenameIntoPlaceWithOrdinals(KRURLRef source, KRURLRef directory, KRStringRef baseName,
                                                     KRStringRef extension, kr::Ref<const RZError>* error);

// The log of wrapper operations ("bundlewrappers").
const Log::Handle& bundleWrappersLog();

// A POSIX-domain error of a Linux errno value, in the platform's numbering.
kr::Ref<const RZError> posixErrorFromLinuxErrno(int linuxErrno, const char* function, int line);

}  // namespace Quaybell::BundleWrappers
