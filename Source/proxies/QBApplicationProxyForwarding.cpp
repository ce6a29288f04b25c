// What an application proxy passes to its record by name: one table from a
// selector's name to the record member that answers it, boxed as an object.
// The table answers respondsToSelector too, so that what the proxy says it
// answers and what it hands on can never disagree.
#include <algorithm>
#include <array>
#include <optional>
#include <string_view>
#include <type_traits>
#include <utility>

#include "Quaybell/proxies/QBApplicationProxy.h"
#include "proxies/QBProxySupport.h"

namespace {

using Getter = kr::Ref<const kr::Object> (*)(const QBApplicationRecord& record);

// The box overloads turn a record member's result into an object, chosen by its return type. Bool
// has an overload of its own because it is an integral type too; the template below excludes it,
// so true is not boxed as the number 1.
kr::Ref<const kr::Object> box(bool value) { return Quaybell::Proxies::boolean(value); }

template <class T>
  requires(std::is_integral_v<T> && !std::is_same_v<T, bool>)
kr::Ref<const kr::Object> box(T value) {
  // Signedness is kept, so the largest uint64_t value does not come out as -1.
  if constexpr (std::is_signed_v<T>) {
    // The number is read through a pointer as 64 bits, so a narrower value is widened first: an
    // int32_t of -5 becomes an int64_t of -5.
    const int64_t wide = value;
    return kr::Ref<const kr::Object>::adopt(rz::object(KRNumberCreate(nullptr, kKRNumberSInt64Type, &wide)));
  } else {
    return kr::Ref<const kr::Object>::adopt(rz::object(_KRNumberCreateWithUInt64(nullptr, uint64_t(value))));
  }
}

// A member that returns a plain pointer only lends the object, so a new reference is taken here,
// whereas the numbers above are freshly created and adopted.
template <class P>
  requires std::is_pointer_v<P>
kr::Ref<const kr::Object> box(P pointer) {
  // Every handle and object class derives from kr::Object alone, so the
  // object is the same pointer.
  return kr::Ref<const kr::Object>(rz::object(pointer));
}

template <class T>
kr::Ref<const kr::Object> box(const kr::Ref<T>& value) {
  // The Ref passed in still holds the object while the pointer overload takes a reference of its
  // own.
  return box(value.get());
}

using Signature = QBApplicationProxy::Signature;

// The kind of value a member of that return type is boxed as.
template <class R>
constexpr Signature::Value valueKindOf() {
  using T = std::remove_cvref_t<R>;
  // Bool has to be tested first, because is_integral is true for it as well. The cases mirror the
  // box overloads, so a change to one must be made in the other: uint32_t gives UnsignedInteger, a
  // Ref gives Object.
  if constexpr (std::is_same_v<T, bool>)
    return Signature::Value::Boolean;
  else if constexpr (std::is_integral_v<T>)
    return std::is_signed_v<T> ? Signature::Value::SignedInteger : Signature::Value::UnsignedInteger;
  else
    return Signature::Value::Object;
}

// Selector text, call and value kind all come from the one name, so an entry cannot call a member
// other than the one it is listed under. The lambda captures nothing, so it converts to the plain
// function pointer Getter. The member must be callable without arguments.
#define QB_FORWARD(name)                                                  \
  Entry {                                                                 \
    #name, [](const QBApplicationRecord& r) { return box(r.name()); },    \
        valueKindOf<decltype(std::declval<const QBApplicationRecord&>().name())>() \
  }

struct Entry {
  // Points to the string literal the macro makes from the name, which lives as long as the
  // program; an entry owns nothing.
  std::string_view selector;
  Getter get;
  Signature::Value value;  // what get boxes, from the member's return type
};

// Sorted by selector name (checked once, below), so that a lookup is a
// binary search that allocates nothing.
constexpr auto kRecordMembers = std::to_array<Entry>({
    QB_FORWARD(UIBackgroundModes),
    QB_FORWARD(URL),
    QB_FORWARD(VPNPlugins),
    QB_FORWARD(_fallbackLocalizedName),
    QB_FORWARD(_rawBundleFlags),
    QB_FORWARD(accentColorName),
    QB_FORWARD(appTags),
    QB_FORWARD(applicationIdentifier),
    QB_FORWARD(applicationState),
    QB_FORWARD(audioComponents),
    QB_FORWARD(backgroundTaskSchedulerPermittedIdentifiers),
    QB_FORWARD(bundleIdentifier),
    QB_FORWARD(bundleVersion),
    QB_FORWARD(canHandleWebAuthentication),
    QB_FORWARD(claimRecords),
    QB_FORWARD(counterpartIdentifiers),
    QB_FORWARD(dashrideInstrumentClusterURLSchemes),
    QB_FORWARD(developerType),
    QB_FORWARD(deviceFamilies),
    QB_FORWARD(deviceIdentifierForAdvertising),
    QB_FORWARD(deviceIdentifierForVendor),
    QB_FORWARD(directionsModes),
    QB_FORWARD(diskUsage),
    QB_FORWARD(dunmarenVersion),
    QB_FORWARD(entitlements),
    QB_FORWARD(equivalentBundleIdentifiers),
    QB_FORWARD(executableURL),
    QB_FORWARD(externalAccessoryProtocols),
    QB_FORWARD(hasComplication),
    QB_FORWARD(hasCustomNotification),
    QB_FORWARD(hasGlance),
    QB_FORWARD(hasParallelPlaceholder),
    QB_FORWARD(hasSettingsBundle),
    QB_FORWARD(iconDictionary),
    QB_FORWARD(infoDictionary),
    QB_FORWARD(isAdHocCodeSigned),
    QB_FORWARD(isBeta),
    QB_FORWARD(isDeletable),
    QB_FORWARD(isJoyvaultApp),
    QB_FORWARD(isLaunchProhibited),
    QB_FORWARD(isMailClient),
    QB_FORWARD(isOrvaneInternal),
    QB_FORWARD(isPlaceholder),
    QB_FORWARD(isWebBrowser),
    QB_FORWARD(localizedName),
    QB_FORWARD(localizedShortName),
    QB_FORWARD(managementDomain),
    QB_FORWARD(maximumSystemVersion),
    QB_FORWARD(minimumSystemVersion),
    QB_FORWARD(platform),
    QB_FORWARD(registrationDate),
    QB_FORWARD(runsIndependentlyOfCompanionApp),
    QB_FORWARD(shortVersionString),
    QB_FORWARD(shouldSkipWatchAppInstall),
    QB_FORWARD(staticShortcutItems),
    QB_FORWARD(supportedComplicationFamilies),
    QB_FORWARD(supportsAlternateIconNames),
    QB_FORWARD(supportsAudiobooks),
    QB_FORWARD(supportsExternallyPlayableContent),
    QB_FORWARD(supportsMultiwindow),
    QB_FORWARD(supportsOpenInPlace),
    QB_FORWARD(supportsPurgeableLocalStorage),
    QB_FORWARD(teamIdentifier),
    QB_FORWARD(userActivityTypes),
    QB_FORWARD(wickmartToolsBuildVersion),
});
#undef QB_FORWARD

// The strict comparison rejects duplicates as well as misplaced names. Order is by character code,
// with capitals first, then the underscore, then small letters: VPNPlugins, _rawBundleFlags,
// accentColorName.
constexpr bool sortedBySelector(const auto& table) {
  for (size_t i = 1; i < table.size(); ++i)
    if (!(table[i - 1].selector < table[i].selector)) return false;
  return true;
}
// A misplaced entry stops the build; otherwise the binary search could miss members that are in
// the table.
static_assert(sortedBySelector(kRecordMembers), "the forwarding table must stay sorted by selector");

// What the proxy answers itself (its own members and those of the bundle
// and resource proxies), sorted likewise.
constexpr auto kOwnSelectors = std::to_array<std::string_view>({
    "UPPValidated", "_entitlements", "_infoDictionary", "_localizedNameWithPreferredLocalizations",
    "_managedPersonas", "_stringLocalizerForTable", "_usesSystemPersona", "activityTypes", "appIDPrefix",
    "appState", "applicationIdentifier", "applicationType", "applicationZQID", "betaExternalVersionIdentifier",
    "bundleContainerURL", "bundleExecutable", "bundleIdentifier", "bundleModTime", "bundleType", "bundleURL",
    "bundleVersion", "cacheGUID", "canonicalExecutablePath", "claimedDocumentContentTypes", "claimedURLSchemes",
    "clearAdvertisingIdentifier", "containerURL", "correspondingApplicationRecord", "dataContainerURL",
    "downloaderZQID", "entitlements", "environmentVariables", "familyID", "fleetwardPolicy", "foundBackingBundle",
    "freeProfileValidated", "genreID", "groupContainerURLs", "handlerRankOfClaimForContentType", "hookwellPlugins",
    "hxoUUIDs", "iconsDictionary", "installFailureReason", "installProgress", "installType", "isAppUpdate",
    "isBetaApp", "isContainerized", "isDeletableIgnoringRestrictions", "isGazettaApp", "isInstalled",
    "isPlaceholder", "isRestricted", "isWhitelisted", "localizedName", "localizedShortName", "managedPersonas",
    "originalInstallType", "ovessaActionDefinitionURLs", "platform", "preferredArchitecture", "primaryIconName",
    "profileValidated", "purchaserZQID", "registeredDate", "sdkVersion", "sequenceNumber", "staticDiskUsage",
    "teamID", "uniqueIdentifier", "userInitiatedUninstall",
});

// The same test for a table of bare names, which have no selector field to compare.
constexpr bool sortedNames(const auto& names) {
  for (size_t i = 1; i < names.size(); ++i)
    if (!(names[i - 1] < names[i])) return false;
  return true;
}
// The two tables are ordered separately and may overlap: platform and bundleIdentifier stand in
// both.
static_assert(sortedNames(kOwnSelectors), "the proxy's own selectors must stay sorted");

const Entry* findMember(std::string_view selector) {
  // Finds the first entry not less than the selector, which may be a different name: a search for
  // "isBet" stops at isBeta. That is why equality is tested afterwards, and the end of the table
  // before it.
  const auto* it = std::lower_bound(kRecordMembers.begin(), kRecordMembers.end(), selector,
                                    [](const Entry& e, std::string_view s) { return e.selector < s; });
  return it != kRecordMembers.end() && it->selector == selector ? it : nullptr;
}

}  // namespace

bool QBApplicationProxy::recordRespondsToSelector(std::string_view selector) { return findMember(selector) != nullptr; }

bool QBApplicationProxy::respondsToSelector(std::string_view selector) const {
  // Either table is enough: purchaserZQID is found only among the proxy's own names,
  // teamIdentifier only among the record's.
  return std::binary_search(kOwnSelectors.begin(), kOwnSelectors.end(), selector) ||
         recordRespondsToSelector(selector);
}

// A name in both tables, such as platform, is reported as the proxy's with an unspecified value
// kind, and the record's entry is not consulted. A name in neither gives nullopt.
std::optional<QBApplicationProxy::Signature> QBApplicationProxy::methodSignatureForSelector(std::string_view selector) {
  // The proxy's own members come first, as a subclass's own methods do.
  if (std::binary_search(kOwnSelectors.begin(), kOwnSelectors.end(), selector))
    return Signature{Signature::Implementer::Proxy, Signature::Value::Unspecified, 0};
  if (const Entry* entry = findMember(selector)) return Signature{Signature::Implementer::Record, entry->value, 0};
  return std::nullopt;
}

kr::Ref<const kr::Object> QBApplicationProxy::forwardedValueForKey(std::string_view selector, bool* found) const {
  // Only the record's table is searched. For teamID, which the proxy answers itself, found becomes
  // false although respondsToSelector says true; for platform the record's value is returned.
  const Entry* entry = findMember(selector);
  // A null result can also be the value of a known member, so found is what tells an unknown
  // selector apart.
  if (found) *found = entry != nullptr;
  // Without a record the shared invalid record supplies the value.
  return entry ? entry->get(*forwardingTarget()) : nullptr;
}
