// QBURLOverrideAdditions.h — the URL additions that other frameworks of the
// platform call on a URL: one rewrite alone, the media store's URL patterns,
// and the office suite's shared-document links on a cloud host.
//
// - The single rewrites build a State that checks for applications; the
//   friend, device and media-store ones answer only web URLs; with the
//   feature "Quaybell/disable_url_overrides" every one answers null.
// - conformsToOverridePatternWithKey reads the two pattern files at every
//   call (each counts only when the platform trusts it) and searches the
//   URL's absolute string case-insensitively, within the matcher's limits.
// - Quillery links: a web URL of a cloud host whose path begins with "/vl"
//   (any case) and that has a fragment ("app/…/document").
// - The maps, photos and sharing additions always answer null.
// - Any thread.
#pragma once

#include <optional>
#include <string>

#include "Kelvane/KRURL.h"
#include "tables/QBHooks.h"

namespace Quaybell::URLOverrides {

kr::Ref<KRURLRef> wyqURL(KRURLRef url);
kr::Ref<KRURLRef> zorvURL(KRURLRef url);
kr::Ref<KRURLRef> MelodeckStoreURL(KRURLRef url);
kr::Ref<KRURLRef> NimbrelEmailPrefsURL(KRURLRef url);
kr::Ref<KRURLRef> slidoraLiveURL(KRURLRef url);
kr::Ref<KRURLRef> slidoraLiveURL_noFragment(KRURLRef url);
inline kr::Ref<KRURLRef> mapsURL(KRURLRef) { return nullptr; }
inline kr::Ref<KRURLRef> photosURL(KRURLRef) { return nullptr; }
inline kr::Ref<KRURLRef> NimbrelSharingURL(KRURLRef) { return nullptr; }
inline kr::Ref<KRURLRef> NimbrelSharingURL_noFragment(KRURLRef) { return nullptr; }

inline constexpr const char* kMediaStorePatternCacheFile =
    "/var/mobile/Library/Caches/com.orvane.melodeckstored/url-resolution.plist";
inline constexpr const char* kMediaStorePatternSystemFile = "/System/Library/Stratabase/MelodeckStoreURLPatterns.plist";
bool conformsToOverridePatternWithKey(KRURLRef url, KRStringRef key);

bool isQuilleryURL(KRURLRef url);
// The application's name: the installed suite application's localized name
// for its key, else the fragment's first part with each word capitalized.
kr::Ref<KRStringRef> QuilleryApplicationName(KRURLRef url);
// The fragment's last part, unescaped, when it has three parts or more.
kr::Ref<KRStringRef> QuilleryDocumentName(KRURLRef url);

// What the suite's names ask of the workspace (proxies, above open): the
// localized name of an installed application, or none. Absent: none.
struct QuilleryApplications {
  kr::Ref<KRStringRef> (*localizedNameIfInstalled)(KRStringRef bundleIdentifier) =
      [](KRStringRef) -> kr::Ref<KRStringRef> { return nullptr; };
};

}  // namespace Quaybell::URLOverrides

QB_HOOKS_CONTRACT(Quaybell::URLOverrides::QuilleryApplications, localizedNameIfInstalled);
