// QBPlistCommonStrings.cpp — the common strings of the stored property-list
// format, in their fixed order, and the lookups built from them.
#include "tables/QBPlistCommonStrings.h"

#include "Quaybell/base/QBLogging.h"
#include "base/QBImmortal.h"

// Keys of Info and entitlement dictionaries and the values that occur as
// their array elements (platforms, orientations, background modes, roles,
// consent services). Never reorder, remove or insert: add nothing either,
// since positions beyond 256 get no token.
const std::array<std::string_view, kQBPlistCommonStringCount> kQBPlistCommonStrings = {
    "KRBundleIdentifier",
    "KRBundleName",
    "KRBundleDisplayName",
    "KRBundleVersion",
    "KRBundleShortVersionString",
    "KRBundleExecutable",
    "KRBundlePackageType",
    "KRBundleSignature",
    "KRBundleInfoDictionaryVersion",
    "KRBundleDevelopmentRegion",
    "KRBundleDocumentTypes",
    "KRBundleURLTypes",
    "KRBundleURLName",
    "KRBundleURLSchemes",
    "KRBundleURLIconFile",
    "KRBundleURLIsPrivate",
    "KRBundleURLAlwaysAvailable",
    "KRBundleTypeName",
    "KRBundleTypeRole",
    "KRBundleTypeExtensions",
    "KRBundleTypeMIMETypes",
    "KRBundleTypeOSTypes",
    "KRBundleTypeIconFile",
    "KRBundleTypeIconSystemGenerated",
    "KRBundleIconFile",
    "KRBundleIconFiles",
    "KRBundleIconName",
    "KRBundleIcons",
    "KRBundlePrimaryIcon",
    "KRBundleAlternateIcons",
    "KRBundleAlternateNames",
    "KRBundleAllowMixedLocalizations",
    "KRBundleLocalizations",
    "KRBundleSupportedPlatforms",
    "KRBundleRequiredCapabilities",
    "KRBundleGetInfoString",
    "KRBundleHelpBookName",
    "KRBundleHelpBookFolder",
    "KRBundleSpokenName",
    "KRBundleNumericVersion",
    "KRBundleExecutablePath",
    "KRBundleInfoPlistURL",
    "KRBundleRawInfoPlistURL",
    "KRHumanReadableCopyright",
    "KRPrincipalClass",
    "KRMainStoryboardFile",
    "KRMainNibFile",
    "KRAppleScriptEnabled",
    "KRSupportsAutomaticTermination",
    "KRSupportsSuddenTermination",
    "QBMinimumSystemVersion",
    "QBMaximumSystemVersion",
    "QBMinimumSystemVersionByArchitecture",
    "QBArchitecturePriority",
    "QBRequiresNativeExecution",
    "QBRequiredFeatureFlags",
    "QBSupportedRegions",
    "QBEnvironment",
    "QBUIElement",
    "QBBackgroundOnly",
    "QBMultipleInstancesProhibited",
    "QBApplicationCategoryType",
    "QBApplicationSecondaryCategoryType",
    "QBHandlerRank",
    "QBHandlerContentType",
    "QBHandlerContentTag",
    "QBHandlerContentTagClass",
    "QBHandlerURLScheme",
    "QBHandlerRoleAll",
    "QBHandlerRoleViewer",
    "QBHandlerRoleEditor",
    "QBHandlerRoleShell",
    "QBHandlerRoleNone",
    "QBHandlerPreferredVersions",
    "QBItemContentTypes",
    "QBTypeIsPackage",
    "QBIsOrvaneDefaultForType",
    "QBIsOrvaneDefaultNoOverrideForType",
    "QBEligibilityInstallPredicate",
    "QBEligibilityUninstallPredicate",
    "QBFileQuarantineEnabled",
    "QBFileQuarantineExcludedPathPatterns",
    "QBAppLinksEnabledByDefault",
    "QBApplicationIsBeta",
    "QBApplicationIsStickerProvider",
    "QBDefaultAppCategoryWebBrowser",
    "QBDefaultAppCategoryMailClient",
    "QBGameModeDisabledIsPreferred",
    "QBeGPUIsPreferred",
    "QBSystemHiddenPreferred",
    "QBPrefersTessaly",
    "QBRequiresTessaly",
    "QBExecutableSDKVersion",
    "QBExecutableMinimumOSVersion",
    "QBExportedTypeDeclarations",
    "QBImportedTypeDeclarations",
    "QBTypeIdentifier",
    "QBTypeDescription",
    "QBTypeConformsTo",
    "QBTypeTagSpecification",
    "QBTypeIconFile",
    "QBTypeReferenceURL",
    "RZExtension",
    "RZExtensionAttributes",
    "RZExtensionPointIdentifier",
    "RZExtensionPointName",
    "RZExtensionPointVersion",
    "RZExtensionPrincipalClass",
    "RZExtensionIdentifier",
    "RZExtensionVersion",
    "RZExtensionSDK",
    "RZExtensionContainingApp",
    "RZExtensionProtocol",
    "RZExtensionSandboxProfile",
    "RZExtensionActivationRule",
    "RZExtensionServiceRoleType",
    "RZServices",
    "RZMenuItem",
    "RZMessage",
    "RZPortName",
    "RZSendTypes",
    "RZReturnTypes",
    "RZKeyEquivalent",
    "RZTimeout",
    "RZUserData",
    "RZRestricted",
    "RZDocumentClass",
    "RZUbiquitousDocumentUserActivityType",
    "RZUserActivityTypes",
    "RZUserActivityTypeBrowsingWeb",
    "RZEquivalentBundleIdentifiers",
    "RZPrefPaneIconFile",
    "RZPrivacyTrackingDomains",
    "RZPrefersDisplaySafeAreaCompatibilityMode",
    "RZOrvaneScriptEnabled",
    "RZBGOnly",
    "RZUIElement",
    "RZHighResolutionCapable",
    "RZSupportsSecureRestorableState",
    "RZCameraUsageDescription",
    "RZMicrophoneUsageDescription",
    "RZContactsUsageDescription",
    "RZCalendarsUsageDescription",
    "RZRemindersUsageDescription",
    "RZPhotoLibraryUsageDescription",
    "RZLocationUsageDescription",
    "RZLocationWhenInUseUsageDescription",
    "RZBluetoothUsageDescription",
    "RZLocalNetworkUsageDescription",
    "RZDesktopFolderUsageDescription",
    "RZDocumentsFolderUsageDescription",
    "RZDownloadsFolderUsageDescription",
    "RZRemovableVolumesUsageDescription",
    "RZAutomationUsageDescription",
    "RZSpeechRecognitionUsageDescription",
    "UIApplicationSceneManifest",
    "UIApplicationSupportsMultipleScenes",
    "UIApplicationSupportsMultiwindow",
    "UIApplicationShortcutItems",
    "UIApplicationInterfaceManifest",
    "UIBackgroundModes",
    "UIDeviceFamily",
    "UIRequiredDeviceCapabilities",
    "UISupportedInterfaceOrientations",
    "UIInterfaceOrientationPortrait",
    "UIInterfaceOrientationPortraitUpsideDown",
    "UIInterfaceOrientationLandscapeLeft",
    "UIInterfaceOrientationLandscapeRight",
    "UILaunchScreen",
    "UILaunchStoryboardName",
    "UIStatusBarStyle",
    "UIStatusBarHidden",
    "UIViewControllerBasedStatusBarAppearance",
    "UIFileSharingEnabled",
    "UISupportsDocumentBrowser",
    "UISupportedExternalAccessoryProtocols",
    "UIPresentationMode",
    "UIPresentationOptions",
    "UIRequiresFullScreen",
    "UIElement",
    "UIVPNPlugin",
    "UIGazettaApp",
    "arm64",
    "arm64e",
    "x86_64",
    "HaldenOS",
    "HaldenSimulator",
    "HaldenTressel",
    "HaldenTresselSimulator",
    "WenOS",
    "WenSimulator",
    "audio",
    "location",
    "voip",
    "fetch",
    "remote-notification",
    "processing",
    "Viewer",
    "Editor",
    "Shell",
    "None",
    "Owner",
    "Alternate",
    "Default",
    "com.orvane.security.app-sandbox",
    "com.orvane.security.application-groups",
    "com.orvane.security.network.client",
    "com.orvane.security.network.server",
    "com.orvane.security.files.user-selected.read-only",
    "com.orvane.security.files.user-selected.read-write",
    "com.orvane.security.files.downloads.read-write",
    "com.orvane.security.device.camera",
    "com.orvane.security.device.microphone",
    "com.orvane.security.device.bluetooth",
    "com.orvane.security.device.usb",
    "com.orvane.security.print",
    "com.orvane.security.personal-information.location",
    "com.orvane.security.personal-information.addressbook",
    "com.orvane.security.personal-information.calendars",
    "com.orvane.security.personal-information.photos-library",
    "com.orvane.security.automation.orvane-events",
    "com.orvane.security.cs.allow-jit",
    "com.orvane.security.cs.allow-unsigned-executable-memory",
    "com.orvane.security.cs.disable-library-validation",
    "com.orvane.security.get-task-allow",
    "com.orvane.security.temporary-exception.files.absolute-path.read-only",
    "com.orvane.security.quaybell",
    "com.orvane.security.quaybell.launch.allowedEnvironmentVariables",
    "com.orvane.security.quaybell.launch.disallowedEnvironmentVariables",
    "com.orvane.application-identifier",
    "com.orvane.developer.team-identifier",
    "com.orvane.developer.associated-domains",
    "com.orvane.developer.icloud-container-identifiers",
    "com.orvane.developer.ubiquity-kvstore-identifier",
    "com.orvane.developer.aps-environment",
    "com.orvane.private.quaybell.changedefaulthandlers",
    "com.orvane.private.quaybell.canmodifypreferences",
    "com.orvane.private.quaybell.allowopenwithanyhandler",
    "com.orvane.private.quaybell.cansetapplicationstrusted",
    "com.orvane.private.quaybell.allowedtolaunchinothersessions",
    "com.orvane.private.stratabase.canopenactivity",
    "com.orvane.private.stratabase.canresetserverstore",
    "keychain-access-groups",
    "platform-application",
    "ConsentServiceCamera",
    "ConsentServiceMicrophone",
    "ConsentServiceAddressBook",
    "ConsentServiceCalendar",
    "ConsentServiceReminders",
    "ConsentServicePhotos",
    "ConsentServiceLocation",
    "ConsentServiceAccessibility",
    "ConsentServiceScreenCapture",
    "ConsentServiceSystemPolicyAllFiles",
    "ConsentServiceListenEvent",
    "ConsentServicePostEvent",
    "ConsentServiceBluetoothAlways",
};

namespace {

// Entries go in following the array, so the position in the ordered set is the number the token
// encodes: "KRBundleIdentifier" gets 0, "KRBundleName" gets 1. An ordered set ignores a value it
// already holds, so a repeated entry shows up as a short count at the end.
kr::Ref<KROrderedSetRef> makeCommonStrings() {
  kr::Ref<KRMutableOrderedSetRef> set =
      kr::adopt(KROrderedSetCreateMutable(nullptr, KRIndex(kQBPlistCommonStringCount), &kKRTypeSetCallBacks));
  // Iteration order is the stored format here: sorting the entries or filling the set from several
  // places would renumber the tokens.
  for (std::string_view text : kQBPlistCommonStrings) {
    // The reference ends with each round; the set keeps the string alive through its type
    // callbacks.
    kr::Ref<KRStringRef> string = kr::makeString(text);
    // A string that could not be made is skipped without stopping the loop. Every later entry
    // would then sit one position too low, which is why the count below must match exactly: 256
    // entries instead of 257 discard the whole set.
    if (set && string) KROrderedSetAddValue(set.get(), string.get());
  }
  // A position is a token only while every entry has its own: a table that
  // lost an entry (or holds one twice) would read stored data back wrong.
  if (!set || KROrderedSetGetCount(set.get()) != KRIndex(kQBPlistCommonStringCount)) {
    QB_LOG_ERROR(_QBDefaultLog(),
                 "Unable to get a list of common plist strings from the Quaybell framework. Plists may encode/decode "
                 "erratically.");
    // An empty set and not NULL, so a caller can search the result without a check of its own and
    // simply finds nothing. A partial set is never handed out, because its positions could
    // disagree with data already stored.
    return kr::adopt(KROrderedSetCreate(nullptr, nullptr, 0, &kKRTypeSetCallBacks));
  }
  // The mutable set stays local to this function; what is published is an immutable copy, which
  // threads can read without a lock.
  return kr::adopt(KROrderedSetCreateCopy(nullptr, set.get()));
}

// constinit makes the compiler reject any dynamic initialization of this object, so code that runs
// during the start of the process can use it whatever the order in which source files are
// initialized. The builder is passed as a pointer and is not called here.
constinit Quaybell::Immortal<kr::Ref<KROrderedSetRef>> gCommonStrings(&makeCommonStrings);

// The tokens of all positions, made once so that a lookup hands out an existing string. They come
// from the alphabet alone and do not depend on whether the set of common strings could be built.
struct Tokens {
  std::array<kr::Ref<KRStringRef>, kQBPlistTokenCount> byIndex;
  Tokens() {
    for (size_t i = 0; i < kQBPlistTokenCount; ++i) {
      // Lowest digit first: position 70 is 70 % 64 = 6 and 70 / 64 = 1, giving "gb"; position 255
      // is 63 and 3, giving "_d". With positions below 256 the second digit is at most 3, so both
      // subscripts stay inside the alphabet.
      char text[2] = {kQBPlistTokenAlphabet[i % 64], kQBPlistTokenAlphabet[i / 64]};
      // Below 64 the high digit is 0 and is left out: position 6 is "g", not "ga". The length has
      // to be explicit because the array has no terminating zero.
      byIndex[i] = kr::makeString(std::string_view(text, i < 64 ? 1 : 2));
    }
  }
};

constinit Quaybell::Immortal<Tokens> gTokens;

// The digit value of a token character, or -1.
constexpr int digitOf(char c) noexcept {
  // A linear search is enough, since it runs only while the compiler fills kDigits; the lookups at
  // run time read that array.
  for (size_t d = 0; d < kQBPlistTokenAlphabet.size(); ++d)
    if (kQBPlistTokenAlphabet[d] == c) return int(d);
  return -1;
}

// One entry for each value a byte can have, so a lookup needs no range check before it indexes.
// int8_t has room for the digits 0 to 63 and for -1.
constexpr std::array<int8_t, 256> kDigits = [] {
  std::array<int8_t, 256> digits{};
  // 'a' gives 0, '_' gives 63 and '-' gives -1. Bytes from 128 up match no character of the
  // alphabet and also become -1.
  for (size_t c = 0; c < digits.size(); ++c) digits[c] = int8_t(digitOf(char(c)));
  return digits;
}();

}  // namespace

KROrderedSetRef _QBPlistGetCommonStrings() { return gCommonStrings.get().get(); }

// The reverse of the Tokens constructor, worked out from the characters alone: "gb" has the digits
// 6 and 1 and gives 1 * 64 + 6 = 70. The set of common strings is not consulted, so the answer
// says that the string has the form of a token, not that the set was built.
KRIndex _QBPlistLookUpIndexOfCompactedString(KRStringRef string) noexcept {
  const std::string_view text = kr::utf8(string);
  // Lengths count UTF-8 bytes, not characters. The test for empty text must come first, because
  // the next line reads the first byte.
  if (text.empty() || text.size() > 2) return kKRNotFound;
  // The cast matters where char is signed: a byte of 128 or more would otherwise become a negative
  // subscript.
  const int low = kDigits[uint8_t(text[0])];
  if (low < 0) return kKRNotFound;
  // One character is the whole number, so "c" is position 2.
  if (text.size() == 1) return low;
  // Two characters only for 64 to 255: the high digit is 1, 2 or 3 (a high
  // digit of 0 would be a one-character token written long).
  const int high = kDigits[uint8_t(text[1])];
  // This keeps one spelling for each position: "ga" would be 6 again, which "g" already stands
  // for. At the other end "ge" would be 4 * 64 + 6 = 262, past the last token. A second character
  // outside the alphabet has the digit -1 and fails the same comparison.
  if (high < 1 || high > 3) return kKRNotFound;
  // The largest result is 3 * 64 + 63 = 255, so a position returned here is always accepted by
  // _QBPlistLookUpCompactedStringByIndex.
  return KRIndex(high * 64 + low);
}

KRStringRef _QBPlistLookUpCompactedStringByIndex(KRIndex index) noexcept {
  // The sign is tested before the conversion to size_t, where a negative index would turn into a
  // huge one. Index 256 is refused too, although the table has an entry there.
  if (index < 0 || index >= KRIndex(kQBPlistTokenCount)) return nullptr;
  return gTokens.get().byIndex[size_t(index)].get();
}
