// QBEntitlementNames.h — the entitlements the library, its daemons and its
// agent check in more than one place, each written once here.
//
// - Every check, exported constant and message of these entitlements takes
//   its name from here; a KRStringRef form is kr::constantString(name).
// - Names the platform layers check themselves are theirs, since they sit
//   below the library: the app sandbox is sys::kAppSandboxEntitlement
//   (System/Sandbox.h), application groups are
//   CONTAINER_APPLICATION_GROUPS_ENTITLEMENT (System/ContainerManager.h).
//   The event library checks the UI agent's entitlement below everything
//   here with its own constant (OrvaneEvent/OVTransport.h).
// - The stored property-list format keeps its own fixed table of common
//   strings, entitlement names among them (tables/QBPlistCommonStrings.cpp):
//   those entries are the format, not checks.
#pragma once

namespace Quaybell::entitlement {

// Registration and trust.
inline constexpr char kCanRegisterApplicationAsTrusted[] = "com.orvane.private.quaybell.cansetapplicationstrusted";
inline constexpr char kAllowedSPI[] = "com.orvane.private.deployra.allowedSPI";
inline constexpr char kDefinesExtensionPoint[] = "com.orvane.private.stratabase.definesExtensionPoint";
inline constexpr char kCanModifyPreferences[] = "com.orvane.private.quaybell.canmodifypreferences";
inline constexpr char kCanMapBundleIdentifierToUUID[] = "com.orvane.private.stratabase.canmapbundleidtouuid";

// Opening and launching.
inline constexpr char kIsStratabaseUIAgent[] = "com.orvane.private.isvxuia";
inline constexpr char kAllowedToLaunchInOtherSessions[] = "com.orvane.private.quaybell.allowedtolaunchinothersessions";
inline constexpr char kLaunchWithStratabaseUIAgent[] = "com.orvane.private.stratabase.launch-with-stratabaseuiagent";
inline constexpr char kAllowedToSetLauncherAuditToken[] = "com.orvane.private.quaybell.allowedtosetlauncheraudittoken";
inline constexpr char kCanOpenUserActivity[] = "com.orvane.private.stratabase.canopenactivity";
inline constexpr char kAllowOpenWithAnyHandler[] = "com.orvane.private.quaybell.allowopenwithanyhandler";

// The environment variables a secure launch may pass on (values of the
// entitlement dictionary of the launched bundle).
inline constexpr char kLaunchAllowedEnvironmentVariables[] =
    "com.orvane.security.quaybell.launch.allowedEnvironmentVariables";
inline constexpr char kLaunchDisallowedEnvironmentVariables[] =
    "com.orvane.security.quaybell.launch.disallowedEnvironmentVariables";

}  // namespace Quaybell::entitlement
