// The "Bundle" table's dump hooks: the field list of a bundle unit in the
// dump's words and order, its claimed types and schemes, and its icon.
#include "tables/QBBundleDump.h"

#include <algorithm>
#include <array>
#include <cinttypes>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <vector>

#include "Kelvane/KRArray.h"
#include "Kelvane/KRData.h"
#include "Kelvane/KRNumber.h"
#include "Kelvane/KRSet.h"
#include "Kelvane/KRString.h"
#include "Ostrabase/RZMutableAttributedString.h"
#include "Quaybell/database/QBContext.h"
#include "Quaybell/database/QBDatabase.h"
#include "Quaybell/database/QBDatabaseStrings.h"
#include "Quaybell/tables/QBAlias.h"
#include "Quaybell/tables/QBBundleLookup.h"
#include "Quaybell/tables/QBClaimData.h"
#include "Quaybell/tables/QBContainerData.h"
#include "VXStore/VXArray.h"
#include "VXStore/VXString.h"
#include "filesystem/FSNode.h"
#include "tables/QBBindingServices.h"
#include "tables/QBBundleTable.h"
#include "tables/QBBundleViabilityServices.h"
#include "tables/QBIconServices.h"
#include "tables/QBPluginServices.h"
#include "tables/QBRegistrationServices.h"
#include "tables/QBService.h"
#include "tables/QBTypeServices.h"
#include "tables/QBBodies.h"

namespace Quaybell::Bundles {
namespace {

using kr::Ref;
using Flag = DumpWriter::FlagName;

// Marks the states that the tables below single out, such as a bundle in the trash or one without
// an executable.
constexpr DumpWriter::Colour kRed = 0xFF0000;

// Each row carries its own mask, so the order here sets the order of the words in the dump and has
// no tie to bit positions. A row with std::nullopt asks for no colour of its own.
constexpr std::array<Flag, 51> kBundleFlags = {{
    {kQBBundleFlagDeclaresDisplayName, "has-display-name", std::nullopt},
    {kQBBundleFlagUIElement, "ui-element", std::nullopt},
    {kQBBundleFlagBackgroundOnly, "bg-only", std::nullopt},
    {kQBBundleFlagExecutableIsShellScript, "shell-script", std::nullopt},
    {kQBBundleFlagSingleInstance, "one-instance", std::nullopt},
    {kQBBundleFlagInTrash, "trash", kRed},
    {kQBBundleFlagLaunchDisabled, "launch-disabled", kRed},
    {kQBBundleFlagExecutableServesBundle, "exec-for-bundle", std::nullopt},
    {kQBBundleFlagNoExecutable, "no-executable", kRed},
    {kQBBundleFlagQuarantined, "quarantined", kRed},
    {kQBBundleFlagRequiresOldJavaStub, "requires-old-java-stub", kRed},
    {kQBBundleFlagRequiresWenOS, "requires-brannow-os", std::nullopt},
    {kQBBundleFlagRequiresJava, "requires-java-runtime", std::nullopt},
    {kQBBundleFlagVersionTooLow, "version-too-low", kRed},
    {kQBBundleFlagMagazineApplication, "is-Gazetta-App", std::nullopt},
    {kQBBundleFlagRestrictedDownload, "restricted-download", std::nullopt},
    {kQBBundleFlagPlaceholder, "is-Placeholder", 0xBFBF00},
    {kQBBundleFlagApplicationUpdate, "is-AppUpdate", std::nullopt},
    {kQBBundleFlagRequiresWenOSSimulator, "requires-brannow-simulator", std::nullopt},
    {kQBBundleFlagBeta, "is-Beta-App", std::nullopt},
    {kQBBundleFlagPurchasedRedownload, "is-purchased-redownload", std::nullopt},
    {kQBBundleFlagAdHocSigned, "is-ad-hoc-signed", std::nullopt},
    {kQBBundleFlagHandlesFileURLs, "handles-file-url", std::nullopt},
    {kQBBundleFlagWildcard, "wildcard", std::nullopt},
    {kQBBundleFlagSupportsAudiobooks, "supports-audiobooks", std::nullopt},
    {kQBBundleFlagHasExternallyPlayableContent, "externally-playable-content", std::nullopt},
    {kQBBundleFlagFileSharingEnabled, "file-sharing-enabled", std::nullopt},
    {kQBBundleFlagContainsSettingsBundle, "contains-settings-bundle", std::nullopt},
    {kQBBundleFlagSupportsOpeningInPlace, "supports-open-in-place", std::nullopt},
    {kQBBundleFlagSupportsPurgeableLocalStorage, "supports-purgeable-local-storage", std::nullopt},
    {kQBBundleFlagInBackupSnapshot, "in-backup-snapshot", kRed},
    {kQBBundleFlagInGenerationalStorage, "in-generational-storage", kRed},
    {kQBBundleFlagSmallScriptApplication, "is-applet", std::nullopt},
    {kQBBundleFlagContainerized, "is-containerized", std::nullopt},
    {kQBBundleFlagDeletableByUser, "is-deletable", std::nullopt},
    {kQBBundleFlagLaunchProhibited, "launch-prohibited", kRed},
    {kQBBundleFlagAlwaysAvailable, "always-available-app", std::nullopt},
    {kQBBundleFlagSupportsOnDemandResources, "supports-odr", std::nullopt},
    {kQBBundleFlagHasCustomNotification, "has-custom-notification", std::nullopt},
    {kQBBundleFlagHasWatchGlance, "has-watch-glance", std::nullopt},
    {kQBBundleFlagHasParallelPlaceholder, "has-parallel-placeholder", std::nullopt},
    {kQBBundleFlagInTemporaryDirectory, "in-temp-dir", std::nullopt},
    {kQBBundleFlagUsesGameNetwork, "scoreloft", std::nullopt},
    {kQBBundleFlagHasEverUsedGameNetwork, "ever-scoreloft", std::nullopt},
    {kQBBundleFlagLicensedToDevice, "device-based-BQL", std::nullopt},
    {kQBBundleFlagInMailAttachmentFolder, "in-mailbox", std::nullopt},
    {kQBBundleFlagNoInfoDictionary, "no-info.plist", kRed},
    {kQBBundleFlagDeveloperTool, "dev-tool", std::nullopt},
    {kQBBundleFlagUsesSystemPersona, "uses-system-persona", std::nullopt},
    {kQBBundleFlagGameSubscriptionApplication, "joyvault-app", std::nullopt},
    {kQBBundleFlagSnaplet, "snaplet", std::nullopt},
}};

// A bit-field group: bit i of the field is the member of row i.
constexpr std::array<Flag, 10> kMoreFlags = {{
    {kQBBundleMoreFlagIsWebBrowser, "web-browser", 0x7A81FF},
    {kQBBundleMoreFlagIsMailClient, "mail-client", 0xD783FF},
    {kQBBundleMoreFlagIsWrapper, "app-wrapper", std::nullopt},
    {kQBBundleMoreFlagIsWrapped, "wrapped-app", std::nullopt},
    {kQBBundleMoreFlagRequiresNativeExecution, "requires-native", std::nullopt},
    {kQBBundleMoreFlagIsCodeSigningInfoNotAuthoritative, "code-signing-info-not-authoritative", 0xFF3F00},
    {kQBBundleMoreFlagIsSandlotsApp, "is-sandlots-app", std::nullopt},
    {kQBBundleMoreFlagHasShellRole, "has-shell-role", std::nullopt},
    {kQBBundleMoreFlagRequiresSecureLaunch, "requires-secure-launch", kRed},
    {kQBBundleMoreFlagIsManagedAppDistributor, "managed-app-distributor", std::nullopt},
}};

// The ignored-custom-bindings row can show even when the stored flags lack it, because display
// works that bit out from the bundle's claims and types before it writes this group.
constexpr std::array<Flag, 25> kPlistFlags = {{
    {kQBPlistContentHasEnvironmentVariables, "has-environment", std::nullopt},
    {kQBPlistContentHasQuarantinePathExclusion, "has-quarantine-path-exclusion", std::nullopt},
    {kQBPlistContentHasExecutableArchitectures, "has-exec-archs", std::nullopt},
    {kQBPlistContentHasMinimumSystemVersionsByArchitecture, "has-min-sys-version-by-arch", std::nullopt},
    {kQBPlistContentHasIgnoredCustomBindings, "has-ignored-custom-bindings", std::nullopt},
    {kQBPlistContentHasEligibilityDeletionDomain, "has-eligibility-deletion-domain", std::nullopt},
    {kQBPlistContentHasLaunchLabel, "launch-with-label", std::nullopt},
    {kQBPlistContentHasDirectionsModes, "has-directions-app-modes", std::nullopt},
    {kQBPlistContentHasBackgroundModes, "has-uibackgroundmodes", std::nullopt},
    {kQBPlistContentHasAudioComponents, "has-audiocomponents", std::nullopt},
    {kQBPlistContentHasHomeScreenApplicationTags, "has-oqapptags", std::nullopt},
    {kQBPlistContentHasVPNPlugins, "has-vpn-plugins", std::nullopt},
    {kQBPlistContentHasRequiredDeviceCapabilities, "has-required-device-capabilities", std::nullopt},
    {kQBPlistContentHasCohortMetadata, "has-cohort-metadata", std::nullopt},
    {kQBPlistContentHasCustomBindings, "has-custom-bindings", std::nullopt},
    {kQBPlistContentHasSubgenres, "has-subgenres", std::nullopt},
    {kQBPlistContentHasExternalAccessoryProtocols, "has-externalAccessory-protocols", std::nullopt},
    {kQBPlistContentHasSupportedRegions, "has-supported-regions", std::nullopt},
    {kQBPlistContentIsRegionChangeAware, "region-change-aware", std::nullopt},
    {kQBPlistContentIsLocalizedForChina, "localized-for-china", std::nullopt},
    {kQBPlistContentHasSupportedIntents, "has-supported-intents-list", std::nullopt},
    {kQBPlistContentHasProtectedMetadata, "has-protected-metadata", std::nullopt},
    {kQBPlistContentHasSubstitutedExecutable, "has-substituted-executable", std::nullopt},
    {kQBPlistContentHasInstallOrUninstallPredicate, "has-install-uninstall-predicate", std::nullopt},
    {kQBPlistContentHasFeatureFlagPredicate, "has-feature-flag-predicate", std::nullopt},
}};

constexpr std::array<Flag, 4> kIconFlags = {{
    {kQBBundleIconPathIsRelative, "relative-icon-path", std::nullopt},
    {kQBBundleIconHasPrerenderedIcon, "has-prerendered-icon", std::nullopt},
    {kQBBundleIconSupportsAssetCatalog, "supports-asset-catalog", std::nullopt},
    {kQBBundleIconSupportsAlternateIcons, "supports-alternate-icons", std::nullopt},
}};

// The unsupported-format row is fed from two places: the stored item flags and a bit that display
// asks the viability services for and ORs in.
constexpr std::array<Flag, 18> kItemFlags = {{
    {kQBBundleItemIsFile, "file", std::nullopt},
    {kQBBundleItemIsContainer, "container", std::nullopt},
    {kQBBundleItemIsPackage, "package", std::nullopt},
    {kQBBundleItemIsApplication, "application", std::nullopt},
    {kQBBundleItemIsAliasFile, "alias", std::nullopt},
    {kQBBundleItemIsSymbolicLink, "symlink", std::nullopt},
    {kQBBundleItemIsVolume, "volume", std::nullopt},
    {kQBBundleItemIsInvisible, "invisible", std::nullopt},
    {kQBBundleItemExtensionIsHidden, "extension-hidden", std::nullopt},
    {kQBBundleItemIsNativeApplication, "native-app", std::nullopt},
    {kQBBundleItemIsClassicApplication, "classic-app", kRed},
    {kQBBundleItemPrefersNativeCodeFragment, "prefers-native-cfm", std::nullopt},
    {kQBBundleItemPrefersClassicCodeFragment, "prefers-classic-cfm", kRed},
    {kQBBundleItemIsScriptable, "scriptable", std::nullopt},
    {kQBBundleItemOffersServices, "services", std::nullopt},
    {kQBBundleItemDeclaresWorkflowServiceTypes, "tq-custom-service-types", std::nullopt},
    {kQBBundleItemIsExecutable, "executable", std::nullopt},
    {kQBBundleItemHasUnsupportedFormat, "unsupported-format", kRed},
}};

// One set of words serves the eight capability fields that display writes, each under its own
// title through displayCapabilityFlags.
constexpr std::array<Flag, 4> kCapabilityFlags = {{
    {kQBBundleCapabilityCapable, "capable", std::nullopt},
    {kQBBundleCapabilityDeclaredExplicitly, "explicit", std::nullopt},
    {kQBBundleCapabilityUserChangeable, "can-change", std::nullopt},
    {kQBBundleCapabilityEnabledByDefault, "default-enabled", 0x00FF00},
}};

// Identifier lookups of the dump's type links: the tag classes of a
// dynamic identifier's suffix, in the order the first one found is shown.
constexpr const char* kExtensionTagClass = "public.filename-extension";
constexpr const char* kOSTypeTagClass = "com.orvane.ostype";
constexpr const char* kMIMETagClass = "public.mime-type";

// A null context gives a null database, which the three table hooks pass straight on to bundleUnit
// before they look at anything else.
_QBDatabase* databaseOf(QBContext* context) { return context ? context->db.get() : nullptr; }

// Widens each field to an unsigned 64-bit value, so that an identifier with its top bit set is not
// shown as negative. The returned Ref owns the new number, and a temporary one lives until the end
// of the writer call it is passed to.
Ref<KRNumberRef> unsignedNumber(uint64_t value) { return kr::adopt(_KRNumberCreateWithUInt64(nullptr, value)); }

// The text is an owned copy, so it does not depend on the store's memory. It may be null, which is
// why pluginIdentifiers tests it before appending.
Ref<KRStringRef> textOf(_QBDatabase* db, VXStringID string) {
  return kr::adopt(_VXStringCopyKRString(db->store(), string));
}

// Returns the values in a vector of their own, so a loop body may call back into the database
// without walking the store's array at the same time.
std::vector<uint32_t> valuesOf(_QBDatabase* db, VXArrayID array) { return arrayValues(db->store(), array); }

// The callers append objects whose Ref ends with the statement or the loop step, so the array has
// to hold its own references, which is what the type callbacks are for.
Ref<KRMutableArrayRef> newArray() { return kr::adopt(KRArrayCreateMutable(nullptr, 0, &kKRTypeArrayCallBacks)); }

// An array that was never set, with ID 0, counts as empty without a look into the store.
bool isEmptyArray(_QBDatabase* db, VXArrayID array) { return !array || _VXArrayGetCount(db->store(), array) == 0; }

// A category: a link to its active type (the writer chooses the link's
// text), the string without one, or the empty value for none.
void category(DumpWriter& writer, _QBDatabase* db, KRStringRef title, VXStringID identifier) {
  VXStoreUnitID type = 0;
  // The result can be dropped because type starts at 0 and stays 0 when no active type is found;
  // that value alone picks between the link and the plain string.
  if (identifier) (void)typeServices()._JWGetActiveTypeForIdentifier(db, identifier, &type);
  if (type) return writer.string(title, writer.link(db->schema()->utypeTable, type, nullptr).get());
  writer.string(title, identifier);
}

// Leaves the whole line out for unit 0. Fields that display passes straight to childUnit reach the
// writer even when unset, so swapping one call for the other can change which lines appear.
void childIfSet(DumpWriter& writer, KRStringRef title, VXStoreTableID table, VXStoreUnitID unit) {
  if (unit) writer.childUnit(title, table, unit);
}

// By value: a version field of a packed unit has no alignment to bind a
// reference to.
void versionIfSet(DumpWriter& writer, KRStringRef title, QBVersionNumber version) {
  // A version counts as unset when all its bytes are zero; a single nonzero byte is enough to have
  // it written.
  const QBVersionNumber null{};
  if (std::memcmp(&version, &null, sizeof version) != 0) writer.version(title, version);
}

// Sorted without regard to case; the sort keys are the values' texts.
Ref<KRArrayRef> sortedCaseInsensitively(std::vector<std::pair<Ref<KRStringRef>, Ref<const kr::Object>>> items) {
  // The comparison answers true for less-than alone, as std::sort requires: two texts that differ
  // just in case compare equal, so neither may claim to come before the other.
  std::sort(items.begin(), items.end(), [](const auto& a, const auto& b) {
    return KRStringCompare(a.first.get(), b.first.get(), kKRCompareCaseInsensitive) == kKRCompareLessThan;
  });
  Ref<KRMutableArrayRef> array = newArray();
  // The keys served for sorting and are dropped here; the array receives the second member of each
  // pair, which may be a link rather than a string.
  for (const auto& item : items) KRArrayAppendValue(array.get(), item.second.get());
  return array;
}

// A null set gives an empty list, and members that are not strings are skipped. The set still owns
// its values, so each Ref is built from the plain pointer instead of through kr::adopt. The set
// promises no order, so both callers sort afterwards.
std::vector<Ref<KRStringRef>> setTexts(KRSetRef set) {
  std::vector<Ref<KRStringRef>> texts;
  if (!set) return texts;
  std::vector<const void*> values(size_t(KRSetGetCount(set)));
  KRSetGetValues(set, values.data());
  for (const void* value : values)
    if (value && KRGetTypeID(value) == KRStringGetTypeID()) texts.emplace_back(static_cast<KRStringRef>(value));
  return texts;
}

// A claimed type: a dynamic identifier with its first preferred tag, any
// other as a link to its active type (plain text without one).
Ref<const kr::Object> claimedType(DumpWriter& writer, _QBDatabase* db, KRStringRef identifier) {
  const TypeServices& types = typeServices();
  if (types._JWTypeIsDynamic(identifier)) {
    static constexpr std::array<std::pair<const char*, const char*>, 3> kSuffixes = {
        {{kExtensionTagClass, "%@ (.%@)"}, {kOSTypeTagClass, "%@ ('%@')"}, {kMIMETagClass, "%@ (MIME %@)"}}};
    // The first tag class that yields a tag decides the format and ends the search. With an
    // extension tag "abc" the result is the identifier followed by " (.abc)", even if the
    // identifier also has a MIME tag.
    for (const auto& [tagClass, format] : kSuffixes) {
      Ref<KRStringRef> tag = kr::adopt(types._JWTypeCopyPreferredTagWithClass(identifier, kr::constantString(tagClass)));
      if (tag)
        return kr::adopt(KRStringCreateWithFormat(nullptr, nullptr, kr::constantString(format), identifier, tag.get()));
    }
    // A dynamic identifier without any of the three tags is shown bare. It does not go on to the
    // active type lookup below.
    return Ref<const kr::Object>(identifier);
  }
  VXStoreUnitID type = 0;
  // The type lookup takes a store string, so the identifier is first turned into one. If there is
  // no such string, or no active type for it, type stays 0 and the identifier is shown as plain
  // text.
  if (VXStringID string = _QBDatabaseGetStringForKRString(db, identifier, true))
    (void)types._JWGetActiveTypeForIdentifier(db, string, &type);
  if (!type) return Ref<const kr::Object>(identifier);
  return writer.link(db->schema()->utypeTable, type, identifier);
}

void claimedTypesAndSchemes(DumpWriter& writer, QBContext* context, _QBDatabase* db, const QBBundleData& data) {
  // Both queries below use the same roles, so the types and the schemes in the dump cover the same
  // kinds of claim.
  constexpr QBRolesMask kOpenRoles = kQBRolesViewer | kQBRolesEditor | kQBRolesShell;
  const BindingServices& binding = bindingServices();
  {
    // The last argument picks what the shared lookup returns: true for types here, false for
    // schemes in the next block.
    Ref<KRSetRef> types = kr::adopt(binding._QBGetAllClaimedTypesOrSchemesForBundleID(context, &data, kOpenRoles, true));
    // Each pair holds the bare identifier as sort key and the object to show. Sorting on the
    // identifier keeps the order independent of whether a type ended up as a link, a tagged text
    // or plain text.
    std::vector<std::pair<Ref<KRStringRef>, Ref<const kr::Object>>> items;
    for (const Ref<KRStringRef>& type : setTexts(types.get())) items.emplace_back(type, claimedType(writer, db, type.get()));
    writer.array(KRSTR("claimed JWXs"), sortedCaseInsensitively(std::move(items)).get());
  }
  {
    Ref<KRSetRef> schemes =
        kr::adopt(binding._QBGetAllClaimedTypesOrSchemesForBundleID(context, &data, kOpenRoles, false));
    std::vector<std::pair<Ref<KRStringRef>, Ref<const kr::Object>>> items;
    for (const Ref<KRStringRef>& scheme : setTexts(schemes.get())) {
      Ref<KRStringRef> text = kr::adopt(KRStringCreateWithFormat(nullptr, nullptr, KRSTR("%@:"), scheme.get()));
      // The key is the scheme without its colon while the shown text has it, so "http" is sorted
      // as "http" and written as "http:".
      items.emplace_back(scheme, text);
    }
    writer.array(KRSTR("claimed schemes"), sortedCaseInsensitively(std::move(items)).get());
  }
}

// The node's modification date against the recorded one, in whole seconds.
void modificationDates(DumpWriter& writer, _QBDatabase* db, QBBundleID unit, const QBBundleData& data,
                       Ref<FSNode> node) {
  // The node is null here when display could not create or reach it, and then the cached node is
  // tried. The parameter is passed by value, so filling it leaves the caller's Ref alone.
  if (!node) (void)_QBBundleGetCachedNode(db, unit, true, &node);
  double date = 0;
  // Without a node, or when its date cannot be read, there is nothing to compare and neither line
  // is written.
  if (!node || !node->getContentModificationDate(&date, nullptr)) return;
  // The recorded time has whole seconds while the node's date may have a fraction. A node date of
  // 1000.75 floors to 1000 and matches a recorded 1000, so nothing is written; a node date of
  // 1001.0 differs and both dates are shown. An int32_t converts to double exactly, so the
  // equality test is sound.
  if (std::floor(date) == double(data._mtime)) return;
  writer.timestamp(KRSTR("bundleModDate"), data._mtime);
  writer.timestamp(KRSTR("NodeModDate"), date);
}

void pluginIdentifiers(DumpWriter& writer, _QBDatabase* db, const QBBundleData& data) {
  Ref<KRMutableArrayRef> identifiers = newArray();
  for (uint32_t plugin : valuesOf(db, data.plugins)) {
    const void* bytes = pluginServices()._QBGetPlugin(db, plugin);
    // An ID that no longer leads to a plugin unit is skipped rather than shown as a gap.
    if (!bytes) continue;
    QBBundleBaseData head;
    // A plugin unit starts with the same base data as a bundle, so copying that head is enough to
    // reach its identifier. The copy is an aligned local, and it stays valid while textOf goes
    // back to the store.
    std::memcpy(&head, bytes, sizeof head);
    if (Ref<KRStringRef> identifier = textOf(db, head.exactIdentifier))
      KRArrayAppendValue(identifiers.get(), identifier.get());
  }
  writer.array(KRSTR("plugin Identifiers"), identifiers.get());
}

// A value without a known name still gets an entry, because copyPersonaTypeDescription spells it
// out: 7 appears as "InvalidType(7)".
void personaTypes(DumpWriter& writer, _QBDatabase* db, VXArrayID array) {
  Ref<KRMutableArrayRef> names = newArray();
  for (uint32_t type : valuesOf(db, array))
    if (Ref<KRStringRef> name = kr::adopt(copyPersonaTypeDescription(type))) KRArrayAppendValue(names.get(), name.get());
  writer.array(KRSTR("personaTypes"), names.get());
}

void deviceFamilies(DumpWriter& writer, _QBDatabase* db, VXArrayID array) {
  Ref<KRMutableArrayRef> numbers = newArray();
  // The number is a temporary that ends with this statement; the array's own reference keeps it
  // alive until the array has been written.
  for (uint32_t family : valuesOf(db, array)) KRArrayAppendValue(numbers.get(), unsignedNumber(family).get());
  writer.array(KRSTR("Device Family"), numbers.get());
}

// The revision when it is not the current one, the bundle's node (a
// warning when it is not on disk), its class and its container.
Ref<FSNode> displayNodeClassAndContainer(DumpWriter& writer, _QBDatabase* db, VXStoreUnitID unit, const QBBundleData& data) {
  const QBSchema& schema = *db->schema();
  if (data.revision != kQBBundleDataRevision) writer.number(KRSTR("revision"), unsignedNumber(data.revision).get());
  kr::Ref<const RZError> error;
  Ref<FSNode> node = kr::adopt(_QBBundleCreateNode(db, unit, false, nullptr, &error));
  if (!node || !node->checkResourceIsReachableAndReturnError(&error)) {
    node = nullptr;
    writer.withWarningColors([&] { writer.format(nullptr, KRSTR("Bundle node not found on disk: %@"), error.get()); });
  }
  Ref<KRStringRef> className = kr::adopt(_QBBundleClassGetName(data._clas));
  writer.format(KRSTR("class"), KRSTR("%@ (0x%llx)"), className.get(), static_cast<unsigned long long>(data._clas));
  writer.string(KRSTR("container"), writer.link(schema.containerTable, data.base.container, nullptr).get());
  if (const QBContainerData* container = _QBContainerGet(db, data.base.container)) {
    Ref<KRStringRef> state = kr::adopt(_QBContainerStateGetDescription(container->state));
    writer.string(KRSTR("mount state"), state.get());
  }
  return node;
}

// The driver extensions, install failure, UUIDs and device families, the
// counterparts and equivalents, the store's numbers, the containers and
// path, the names, team, rating, genre, distributor and categories.
void displayStoreNamesAndPlaces(DumpWriter& writer, _QBDatabase* db, const QBBundleData& data) {
  const QBSchema& schema = *db->schema();
  writer.stringArray(KRSTR("Driver Extensions"), data.driverExtensions);
  if (data.installFailureReason)
    writer.number(KRSTR("InstallFailure"), unsignedNumber(data.installFailureReason).get());
  writer.stringArray(KRSTR("HXO UUIDs"), data.base.hxoUUIDs);
  deviceFamilies(writer, db, data.deviceFamilies);
  writer.stringArray(KRSTR("Counterparts"), data.counterpartIdentifiers);
  writer.stringArray(KRSTR("EquivalentIDs"), data.equivalentBundleIdentifiers);
  writer.number(KRSTR("sequenceNum"), unsignedNumber(data.sequenceNumber).get());
  writer.number(KRSTR("itemID"), unsignedNumber(data.itemID).get());
  writer.number(KRSTR("FamilyID"), unsignedNumber(data.familyID).get());
  writer.number(KRSTR("PurchaserID"), unsignedNumber(data.purchaserZQID).get());
  writer.number(KRSTR("DownloaderID"), unsignedNumber(data.downloaderZQID).get());
  writer.number(KRSTR("installType"), unsignedNumber(data.installType).get());
  writer.string(KRSTR("appContainer"), writer.link(schema.aliasTable, data.appContainerAlias, nullptr).get());
  writer.string(KRSTR("dataContainer"), writer.link(schema.aliasTable, data.base.dataContainerAlias, nullptr).get());
  writer.string(KRSTR("path"), writer.link(schema.aliasTable, data.base.bookmark, nullptr).get());
  writer.directoryClass(KRSTR("directory"), data.base.containingDirectoryClass);
  writer.string(KRSTR("name"), data.base.bundleName);
  writer.string(KRSTR("displayName"), data.base.displayName);
  writer.childUnit(KRSTR("localizedNames"), schema.localizedStringTable, data.base.localizedDisplayName);
  writer.childUnit(KRSTR("localizedShortNames"), schema.localizedStringTable, data.base.localizedShortDisplayName);
  writer.childUnit(KRSTR("localizedMicrophoneUsage"), schema.localizedStringTable,
                   data.base.localizedMicrophoneUsageDescription);
  writer.string(KRSTR("itemName"), data.itemName);
  writer.string(KRSTR("teamID"), data.base.teamID);
  writer.number(KRSTR("storeFront"), unsignedNumber(data.storefront).get());
  writer.number(KRSTR("versionID"), unsignedNumber(data.versionIdentifier).get());
  writer.string(KRSTR("sourceAppBundleID"), data.sourceAppBundleID);
  writer.string(KRSTR("ratingLabel"), data.ratingLabel);
  writer.number(KRSTR("ratingRank"), unsignedNumber(data.ratingRank).get());
  writer.string(KRSTR("genre"), data.genre);
  writer.number(KRSTR("genreID"), unsignedNumber(data.genreID).get());
  writer.childUnit(KRSTR("distributorInfo"), schema.propertyListTable, data.distributorInfo);
  writer.stringArray(KRSTR("alt names"), data.alternateNames);
  category(writer, db, KRSTR("category"), data.categoryType);
  category(writer, db, KRSTR("2ry category"), data.secondaryCategoryType);
}

// The identifiers, vendor, versions, dates, retries and type and creator
// codes.
void displayIdentityVersionsAndDates(DumpWriter& writer, const QBBundleData& data) {
  writer.string(KRSTR("identifier"), data.base.exactIdentifier);
  if (data.identifier != data.base.exactIdentifier) writer.string(KRSTR("canonical id"), data.identifier);
  writer.string(KRSTR("vendor"), data.vendorName);
  writer.version(KRSTR("version"), data.base.version);
  writer.string(KRSTR("versionString"), data.bundleVersion);
  writer.string(KRSTR("displayVersion"), data.shortVersionString);
  writer.string(KRSTR("appVariant"), data.appVariant);
  writer.string(KRSTR("managementDeclarationID"), data.managementDeclarationIdentifier);
  writer.timestamp(KRSTR("mod date"), data._mtime);
  if (data._executablemtime > 0) writer.timestamp(KRSTR("exec mod date"), data._executablemtime);
  writer.timestamp(KRSTR("reg date"), data.base.registrationTime);
  writer.timestamp(KRSTR("rec mod date"), data.recordModificationTime);
  if (data.retries)
    writer.withWarningColors([&] { writer.number(KRSTR("retries"), unsignedNumber(data.retries).get()); });
  writer.fourCharCode(KRSTR("type code"), data._hfsType);
  writer.fourCharCode(KRSTR("creator code"), data._hfsCreator);
}

// The bundle, more, plist, icon, item and base flags, the slices, the
// capability bytes and the profile validation.
void displayFlagsAndCapabilities(DumpWriter& writer, QBContext* context, _QBDatabase* db, const QBBundleData& data) {
  writer.beginFlags(KRSTR("bundle flags"), data._bundleFlags);
  writer.flags(kBundleFlags);
  writer.endFlags();
  writer.beginBitfieldFlags(KRSTR("more flags"));
  for (size_t bit = 0; bit < kMoreFlags.size(); ++bit)
    writer.flag((data.moreFlags >> bit) & 1, kr::constantString(kMoreFlags[bit].name), kMoreFlags[bit].colour);
  writer.endFlags();
  QBBundlePlistContentFlags plistFlags = data._plistContentFlags;
  if ((plistFlags & kQBPlistContentHasCustomBindings) && isEmptyArray(db, data.claims) && isEmptyArray(db, data.types))
    plistFlags |= kQBPlistContentHasIgnoredCustomBindings;
  writer.beginFlags(KRSTR("plist flags"), plistFlags);
  writer.flags(kPlistFlags);
  writer.endFlags();
  writer.beginFlags(KRSTR("icon flags"), data._iconFlags);
  writer.flags(kIconFlags);
  writer.endFlags();
  _QBSliceMaskWriteDescription(writer, data.base._sliceMask);
  writer.beginFlags(KRSTR("item flags"),
                    data._itemFlags | bundleViabilityServices()._QBBundleDataGetUnsupportedFormatFlag(db, &data));
  writer.flags(kItemFlags);
  writer.endFlags();
  _QBBundleBaseFlagsWriteDescription(writer, data.base.flags);
  const std::array<std::pair<const char*, QBBundleCapability>, 8> capabilities = {{
      {"Dozeguard", data.dozeguardFlags},
      {"eGPU", data.eGPUFlags},
      {"safeAperture system fullscreen", data.safeApertureSystemFullScreenFlags},
      {"safeAperture app fullscreen", data.safeApertureAppFullScreenFlags},
      {"safeAperture windowed", data.safeApertureWindowedFlags},
      {"Playfocus", data.gameModeFlags},
      {"Identified Game", data.identifiedGameFlags},
      {"System Hidden", data.systemHiddenFlags},
  }};
  for (const auto& [title, value] : capabilities)
    displayCapabilityFlags(writer, context, kr::constantString(title), value);
  if (data.base.profileValidationState) {
    Ref<KRStringRef> validation = kr::adopt(copyProfileValidationStateDescription(data.base.profileValidationState));
    writer.string(KRSTR("validation"), validation.get());
  }
}

// The platform, icons, executable and inodes, the system and SDK versions,
// personas, Info dictionary, library, background and activity identifiers,
// wrapper path, install identifiers, management domain and code hashes.
void displayExecutableAndLists(DumpWriter& writer, _QBDatabase* db, const QBBundleData& data) {
  const QBSchema& schema = *db->schema();
  writer.platform(KRSTR("platform"), data.base.platform);
  writer.string(KRSTR("iconName"), data.primaryIconName);
  childIfSet(writer, KRSTR("iconDict"), schema.propertyListTable, data.iconsDict);
  writer.stringArray(KRSTR("icons"), data.iconFileNames);
  writer.string(KRSTR("executable"), data.base.execPath);
  writer.inode(KRSTR("inode"), data._inoBundle);
  writer.inode(KRSTR("exec inode"), data._inoExec);
  const QBVersionNumber null{};
  if (std::memcmp(&data._minSystemVersion, &null, sizeof null) != 0) {
    writer.version(KRSTR("min version"), data._minSystemVersion);
    writer.platform(KRSTR("min version platform"), data.minSystemVersionPlatform);
  }
  versionIfSet(writer, KRSTR("max version"), data._maxSystemVersion);
  versionIfSet(writer, KRSTR("execSDK ver"), data.base.execSDKVersion);
  versionIfSet(writer, KRSTR("hxo min ver"), data._execMinOSVersion);
  writer.stringArray(KRSTR("personas"), data.bundlePersonas);
  personaTypes(writer, db, data.bundlePersonaTypes);
  writer.childUnit(KRSTR("infoDictionary"), schema.propertyListTable, data.base.infoDictionary);
  writer.string(KRSTR("library"), data.libraryPath);
  writer.stringArray(KRSTR("library items"), data.libraryItems);
  writer.stringArray(KRSTR("BGPermittedIDs"), data.bgPermittedIDs);
  writer.stringArray(KRSTR("activityTypes"), data.activityTypes);
  writer.string(KRSTR("Wrapper relative path"), data.wrappedRelativePath);
  writer.childUnit(KRSTR("YN Install IDs"), schema.propertyListTable, data.deployraIDs);
  writer.string(KRSTR("management domain"), data.applicationManagementDomain);
  writer.stringArray(KRSTR("trustedCodeSignatures"), data.trustedCodeHashes);
}

// What the bundle claims and refers to: claimed types and schemes (for an
// application), modification dates, plug-ins, its dictionaries, and its
// types, claims and services as child units.
void displayClaimsAndChildren(DumpWriter& writer, QBContext* context, _QBDatabase* db, VXStoreUnitID unit,
                              const QBBundleData& data, const Ref<FSNode>& node) {
  const QBSchema& schema = *db->schema();
  if (data._clas == kQBBundleClassApplication) claimedTypesAndSchemes(writer, context, db, data);
  modificationDates(writer, db, unit, data, node);
  pluginIdentifiers(writer, db, data);
  childIfSet(writer, KRSTR("entitlements"), schema.propertyListTable, data.base.entitlements);
  childIfSet(writer, KRSTR("group ctrs"), schema.propertyListTable, data.base.groupContainers);
  childIfSet(writer, KRSTR("environment"), schema.propertyListTable, data.sandboxEnvironmentVariables);
  childIfSet(writer, KRSTR("Intents"), schema.propertyListTable, data.base.intentDefinitionURLs);
  for (uint32_t type : valuesOf(db, data.types)) writer.childUnit(nullptr, schema.utypeTable, type);
  for (uint32_t claim : valuesOf(db, data.claims))
    if (_QBClaimGet(db, claim)) writer.childUnit(nullptr, schema.claimTable, claim);
  for (uint32_t service : valuesOf(db, data.services))
    if (Service::Get(db, service)) writer.childUnit(nullptr, schema.serviceTable, service);
}

}  // namespace

// The caller owns the returned string. States of 4 and above give null, unlike the persona names
// below, which fall back to a text with the number.
KRStringRef copyProfileValidationStateDescription(uint8_t state) {
  static constexpr std::array<const char*, 4> kNames = {"not validated", "profile validated", "UPP validated",
                                                        "free profile validated"};
  return state < kNames.size() ? kr::makeString(kNames[state]).leak() : nullptr;
}

KRStringRef copyPersonaTypeDescription(uint64_t type) {
  static constexpr std::array<const char*, 5> kNames = {"UnknownType", "PersonalType", "EnterpriseType", "SystemType",
                                                        "NoneType"};
  if (type < kNames.size()) return kr::makeString(kNames[type]).leak();
  // The longest text takes 12 characters for "InvalidType(", 20 for the largest 64-bit number, one
  // for the bracket and one for the terminator: 34 of the 48 bytes.
  char text[48];
  std::snprintf(text, sizeof text, "InvalidType(%" PRIu64 ")", type);
  return kr::makeString(text).leak();
}

// The context is not used. The group is written even for a value of 0, so a dump shows each
// capability's title whether or not any of its flags are set.
void displayCapabilityFlags(DumpWriter& writer, QBContext*, KRStringRef title, QBBundleCapability value) {
  writer.beginFlags(title, value);
  writer.flags(kCapabilityFlags);
  writer.endFlags();
}

KRStringRef getSummary(QBContext* context, VXStoreTableID, VXStoreUnitID unit) {
  _QBDatabase* db = databaseOf(context);
  const QBBundleData* data = bundleUnit(db, unit);
  return data ? bundleViabilityServices()._QBBundleGetShortDescription(db, unit, data) : nullptr;
}

bool display(QBContext* context, VXStoreTableID, VXStoreUnitID unit, DumpWriter& writer) {
  _QBDatabase* db = databaseOf(context);
  const QBBundleData* found = bundleUnit(db, unit);
  if (!found) return false;
  const QBBundleData data = *found;  // the node and the neighbours may change the store
  const Ref<FSNode> node = displayNodeClassAndContainer(writer, db, unit, data);
  displayStoreNamesAndPlaces(writer, db, data);
  displayIdentityVersionsAndDates(writer, data);
  displayFlagsAndCapabilities(writer, context, db, data);
  displayExecutableAndLists(writer, db, data);
  displayClaimsAndChildren(writer, context, db, unit, data, node);
  return true;
}

// Chooses what represents the bundle in a visual dump. An application tries its own bookmark
// first; the other handled classes go straight to a general type identifier, which the last line
// turns into a binding. A missing unit gives null.
KRTypeRef copyBindingForVisualization(QBContext* context, VXStoreTableID, VXStoreUnitID unit) {
  _QBDatabase* db = databaseOf(context);
  const QBBundleData* data = bundleUnit(db, unit);
  if (!data) return nullptr;
  const IconServices& icons = iconServices();
  const char* type = nullptr;
  switch (data->_clas) {
    case kQBBundleClassApplication: {
      Ref<KRDataRef> bookmark = kr::adopt(_QBAliasGet(db, data->base.bookmark));
      Ref<KRDataRef> copy = bookmark ? kr::adopt(KRDataCreateCopy(nullptr, bookmark.get())) : nullptr;
      // Any step may come up empty: no bookmark data, no copy, or no binding made from it. Each of
      // these falls through to the generic application type below, so an application is still
      // given a type to be bound by.
      if (KRTypeRef binding = copy ? icons._QBBindingCreateWithBookmarkData(nullptr, copy.get()) : nullptr)
        return binding;
      type = TypeServices::kApplicationBundleIdentifier;
      break;
    }
    case kQBBundleClassSystemLibrary:
      type = TypeServices::kLibraryFolderIdentifier;
      break;
    case kQBBundleClassPellmark:
    case kQBBundleClassDWQService:
    case kQBBundleClassVPNPlugin:
      type = TypeServices::kPluginBundleIdentifier;
      break;
    case kQBBundleClassSystemPlaceholder:
    case kQBBundleClassRemotePlaceholder:
      type = TypeServices::kApplicationBundleIdentifier;
      break;
    // Classes not listed, a framework for example, have no binding. Returning here also guarantees
    // that type is set whenever the last line is reached.
    default:
      return nullptr;
  }
  return icons._QBBindingCreateWithJWX(nullptr, kr::constantString(type));
}

namespace {

// The plug-in dump asks registration's contract for the words of the
// validation states, which are built here: the contract hands out borrowed
// strings, so each word is made once and kept for the process.
void installProfileValidationWords() {
  RegistrationServices bodies = Hooks<RegistrationServices>::get();
  bodies._QBProfileValidationStateGetVisualizationDescription = [](uint8_t state) -> KRStringRef {
    static const std::array<KRStringRef, 256> kWords = [] {
      std::array<KRStringRef, 256> words{};
      for (size_t each = 0; each < words.size(); ++each)
        words[each] = copyProfileValidationStateDescription(uint8_t(each));
      return words;
    }();
    return kWords[state];
  };
  Hooks<RegistrationServices>::install(bodies);
}

}  // namespace

}  // namespace Quaybell::Bundles

// The struct is filled by position, so the functions must stay in this order: summary, display,
// binding.
_QBDatabaseTableVisualizationFunctions _QBBundleGetVisualizationFunctions(void) {
  return {Quaybell::Bundles::getSummary, Quaybell::Bundles::display, Quaybell::Bundles::copyBindingForVisualization};
}

void Quaybell::Installation::installBundleDump() {
  Quaybell::Bundles::installProfileValidationWords();
}
