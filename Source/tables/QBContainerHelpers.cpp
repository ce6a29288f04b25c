// QBContainerHelpers.cpp — container lookups through the container manager.
#include "Quaybell/tables/QBContainerHelpers.h"

#include "Kelvane/KRArray.h"
#include "Kelvane/KRDictionary.h"
#include "Kelvane/KRSet.h"
#include "Kelvane/KRString.h"
#include "Kelvane/KRURL.h"
#include "Ostrabase/RZFileManager.h"
#include "Quaybell/base/QBLogging.h"
#include "Quaybell/tables/QBPropertyList.h"
#include "System/ContainerManager.h"
#include "System/Sandbox.h"
#include "base/QBPlaces.h"

#include <cstdlib>
#include <string>
#include <string_view>

namespace {

// Answers questions about containers by calling the system's container manager and turning its C
// results into Kelvane objects that the caller owns. The data container and environment lookups
// share one query function that yields a malloc'd path, while group lookups go through a
// dictionary of entitlements. The placeholder lookups build a query object by hand, and the
// placeholders folder is then searched for inside the container found. On failure the functions
// that return a URL give null and those that return a dictionary give an empty one; the reason
// from the container manager goes to the log.
const Log::Handle& log() { return *_QBDatabaseGetLog(); }

constexpr uint64_t kDesktopPlatform = 1;
constexpr uint64_t kPlaceholderSyncClass = 10;
constexpr uint64_t kPlaceholderSyncFlags = 0x900000000;
constexpr const char* kPlaceholderSyncIdentifier = "com.orvane.stubsyncd";

// Turns platform 0 into 1 and passes other values through, so 0 gives 1 and 2 gives 2. The two
// Halden functions apply it; the plain data container and environment lookups hand a 0 on as it
// is.
uint64_t desktopIfZero(uint64_t platform) { return platform == 0 ? kDesktopPlatform : platform; }

std::string text(KRStringRef s) { return std::string(kr::utf8(s)); }

// A directory URL of a malloc'd path, which it frees.
kr::Ref<KRURLRef> takePath(char* path) {
  // A failed lookup arrives as null and leaves as a null URL, so a lookup can be passed straight
  // in without a check.
  if (!path) return nullptr;
  // The URL must be built before the free, because the path is read here. Callers may not use the
  // pointer afterwards.
  kr::Ref<KRURLRef> url = Quaybell::places::directoryURL(path);
  std::free(path);
  return url;
}

// The data container's path (malloc'd), made when `create` (the data
// container lookup) and only found otherwise (the environment lookup); each
// logs its query and its failure in its own words.
char* lookUpDataContainer(KRStringRef bundleIdentifier, uint64_t containerClass, uint64_t platform, bool create) {
  QB_LOG_DEFAULT(log(),
                 create ? "querying HQM for container for %@, class %llx, platform %lu"
                        : "querying HQM for environment for %@, class %llx, platform %lu",
                 bundleIdentifier, (unsigned long long)containerClass, (unsigned long)platform);
  // Starts as unknown so that the log below has a defined code to print even when the call fails
  // without writing one.
  container_error_t error = CONTAINER_ERROR_UNKNOWN;
  const std::string identifier = text(bundleIdentifier);
  char* path = container_create_or_lookup_path_for_platform(containerClass, identifier.c_str(), platform,
                                                            create ? 1 : 0, 0, 0, &error);
  if (!path)
    QB_LOG_ERROR(log(),
                 create ? "ContainerManager error fetching data container for %{private}@: %llu %{public}s"
                        : "ContainerManager error populating env variables for %{private}@: %llu %{public}s",
                 bundleIdentifier, (unsigned long long)error, container_get_error_description(error));
  // The path now belongs to the caller; both callers hand it to takePath, which frees it.
  return path;
}

kr::Ref<KRDictionaryRef> emptyDictionary() {
  return kr::adopt(static_cast<KRDictionaryRef>(
      KRDictionaryCreate(nullptr, nullptr, nullptr, 0, &kKRTypeDictionaryKeyCallBacks, &kKRTypeDictionaryValueCallBacks)));
}

kr::Ref<KRMutableDictionaryRef> mutableDictionary() {
  return kr::adopt(
      KRDictionaryCreateMutable(nullptr, 0, &kKRTypeDictionaryKeyCallBacks, &kKRTypeDictionaryValueCallBacks));
}

// Keys that make the loader read other code or change how it runs.
bool steersLoader(std::string_view key) {
  // The first two tests match prefixes and the last a whole name. DYLD_INSERT_LIBRARIES and
  // LD_PRELOAD are caught, while _DYLD_CLOSURE_HOME begins with an underscore and passes, which
  // lets the environment built by _QBCopyEnvironmentVariablesFromContainermanager keep that key.
  return key.starts_with("DYLD") || key.starts_with("LD_") || key == "GLIBC_TUNABLES";
}

// The provider of container_entitlements_copy_container_identifiers: the
// entitlement's value for the key (owned), or none.
KRTypeRef entitlementValue(const char* key, void* context) {
  // The context is the entitlements pointer that _QBCopyGroupContainerIdentifiersFromEntitlements
  // hands over. It may be null, and then no key has a value.
  const auto* entitlements = static_cast<const QBPropertyList*>(context);
  if (!entitlements || !key) return nullptr;
  kr::Ref<const kr::Object> value = entitlements->objectForKey(kr::makeString(key).get(), nullptr);
  // Gives the reference away instead of dropping it at the end of the scope, since the receiver is
  // to own the value.
  return value.leak();
}

}  // namespace

// Makes the container when it is missing, so a call can change the disk. The caller releases the
// URL.
KRURLRef _QBCopyDataContainerURLFromContainermanager(KRStringRef bundleIdentifier, uint64_t containerClass,
                                                     uint64_t platform) {
  return takePath(lookUpDataContainer(bundleIdentifier, containerClass, platform, true)).leak();
}

KRURLRef _QBCopyHaldenDataContainerURLForBundleIDAndClassAndPlatform(KRStringRef bundleIdentifier,
                                                                     uint64_t containerClass, uint64_t platform) {
  return _QBCopyDataContainerURLFromContainermanager(bundleIdentifier, containerClass, desktopIfZero(platform));
}

// Sends the application groups entitlement alone to the container manager and turns the paths it
// returns into URLs under the same keys. No entitlements, no array for that key and a container
// manager error all give an empty dictionary; the error case differs just by its log message.
KRDictionaryRef _QBCopyHaldenGroupContainerURLSForBundleIDAndPlatform(KRStringRef bundleIdentifier,
                                                                      const QBPropertyList* entitlements,
                                                                      uint64_t platform, Boolean create) {
  kr::Ref<const kr::Object> groups =
      entitlements ? entitlements->objectForKey(kr::constantString(CONTAINER_APPLICATION_GROUPS_ENTITLEMENT),
                                                RZClass::array())
                   : nullptr;
  if (!groups) return emptyDictionary().leak();
  kr::Ref<KRMutableDictionaryRef> query = mutableDictionary();
  KRDictionarySetValue(query.get(), kr::constantString(CONTAINER_APPLICATION_GROUPS_ENTITLEMENT), groups.get());
  container_error_t error = CONTAINER_ERROR_UNKNOWN;
  kr::Ref<KRDictionaryRef> paths = kr::adopt(container_create_or_lookup_app_group_paths_from_entitlements_4qb(
      query.get(), create, desktopIfZero(platform), &error));
  if (!paths) {
    QB_LOG_ERROR(log(), "ContainerManager error fetching group containers for %{private}@: %llu %{public}s",
                 bundleIdentifier, (unsigned long long)error, container_get_error_description(error));
    return emptyDictionary().leak();
  }
  kr::Ref<KRMutableDictionaryRef> urls = mutableDictionary();
  // A lambda that serves as a plain C callback can capture nothing, so the target dictionary
  // reaches it through the context pointer. The pointer is borrowed: urls outlives the call.
  struct Into {
    KRMutableDictionaryRef urls;
  } into{urls.get()};
  KRDictionaryApplyFunction(paths.get(), [](const void* key, const void* value, void* context) {
    // Entries that are not string to string are skipped, because the cast below relies on the
    // type.
    if (!key || !value || KRGetTypeID(key) != KRStringGetTypeID() || KRGetTypeID(value) != KRStringGetTypeID()) return;
    kr::Ref<KRURLRef> url = Quaybell::places::directoryURL(text(static_cast<KRStringRef>(value)));
    // A path that gives no URL leaves its group out of the result; a null value is never stored.
    if (url) KRDictionarySetValue(static_cast<Into*>(context)->urls, key, url.get());
  }, &into);
  return KRDictionaryCreateCopy(nullptr, urls.get());
}

KRSetRef _QBCopyGroupContainerIdentifiersFromEntitlements(KRStringRef bundleIdentifier,
                                                          const QBPropertyList* entitlements) {
  const std::string identifier = text(bundleIdentifier);
  // The const is cast away because the context parameter is untyped; entitlementValue restores it
  // and just reads.
  kr::Ref<KRArrayRef> identifiers = kr::adopt(container_entitlements_copy_container_identifiers(
      identifier.c_str(), 7, 0, &entitlementValue, const_cast<QBPropertyList*>(entitlements)));
  kr::Ref<KRMutableSetRef> set = kr::adopt(KRSetCreateMutable(nullptr, 0, &kKRTypeSetCallBacks));
  // A null array counts as zero entries, so the caller gets an empty set and not null. An
  // identifier listed twice ends up in the set once.
  for (KRIndex i = 0, n = identifiers ? KRArrayGetCount(identifiers.get()) : 0; i < n; ++i) {
    KRTypeRef value = KRArrayGetValueAtIndex(identifiers.get(), i);
    if (value && KRGetTypeID(value) == KRStringGetTypeID()) KRSetAddValue(set.get(), value);
  }
  return set.leak();
}

KRURLRef _QBCopyDataContainerURLForAppPlaceholderSync(void) {
  container_query_t query = container_query_create();
  if (!query) return nullptr;
  container_query_set_class(query, kPlaceholderSyncClass);
  container_query_operation_set_flags(query, kPlaceholderSyncFlags);
  container_query_set_persona_unique_string(query, CONTAINER_PERSONA_PRIMARY);
  const void* identifier = kr::constantString(kPlaceholderSyncIdentifier);
  kr::Ref<KRArrayRef> identifiers = kr::adopt(KRArrayCreate(nullptr, &identifier, 1, &kKRTypeArrayCallBacks));
  container_query_set_identifiers(query, identifiers.get());
  kr::Ref<KRURLRef> url;
  if (container_object_t result = container_query_get_single_result(query)) {
    // The token and the path both come from the result object, so they are taken while the query
    // is still alive.
    char* token = container_object_copy_sandbox_token(result);
    // Consuming the token opens the container to this process while the URL is built. Having no
    // token is recorded as handle 0.
    const int64_t handle = token ? sandbox_extension_consume(token) : 0;
    if (const char* path = container_object_get_path(result))
      url = Quaybell::places::directoryURL(path);
    else
      QB_LOG_ERROR(log(), "%s: failed to get container path", "_QBCopyDataContainerURLForAppPlaceholderSync");
    // Just a positive handle stands for an extension that was really taken, so 0 and negative
    // values are not released.
    if (handle > 0) sandbox_extension_release(handle);
    std::free(token);
  } else {
    const container_query_error_t failure = container_query_get_last_error(query);
    // The description is a copy that must be freed and may be null, hence the empty string in the
    // log; free accepts null.
    char* description = container_error_copy_unlocalized_description(failure);
    // A user whose home folder the platform root lacks (a daemon of a place
    // of its own) has no container to sync placeholders from: not a fault.
    QB_LOG_WITH_LEVEL(log(), container_error_get_code(failure) == CONTAINER_ERROR_NO_HOME ? Log::Level::Info : Log::Level::Error,
                      "%s: error executing query: %s", "_QBCopyDataContainerURLForAppPlaceholderSync",
                      description ? description : "");
    std::free(description);
  }
  // Both branches end here, after the last use of the result and of the failure, which were
  // obtained from the query.
  container_query_free(query);
  return url.leak();
}

// Returns the first entry of the container's Library/Caches whose name has both the prefix and the
// suffix: Placeholders-1.noindex matches, plain Placeholders does not. Null when the container or
// the folder's URL cannot be had, or when nothing matches.
KRURLRef _QBCopyPlaceholdersURLForAppPlaceholderSync(void) {
  kr::Ref<KRURLRef> container = kr::adopt(_QBCopyDataContainerURLForAppPlaceholderSync());
  if (!container) return nullptr;
  kr::Ref<KRURLRef> caches = Quaybell::places::appending(container.get(), "Library/Caches", true);
  if (!caches) return nullptr;
  // The listing is asked for without an error, and a failed one counts as empty, so the function
  // then ends with null.
  kr::Ref<KRArrayRef> entries = RZFileManager::defaultManager()->contentsOfDirectoryAtURL(caches.get(), nullptr, 0, nullptr);
  for (KRIndex i = 0, n = entries ? KRArrayGetCount(entries.get()) : 0; i < n; ++i) {
    KRURLRef entry = static_cast<KRURLRef>(KRArrayGetValueAtIndex(entries.get(), i));
    kr::Ref<KRStringRef> name = kr::adopt(KRURLCopyLastPathComponent(entry));
    // The view is used within this pass of the loop, while name is alive, and is copied into a
    // string for the URL.
    const std::string_view view = kr::utf8(name.get());
    if (view.starts_with("Placeholders") && view.ends_with(".noindex"))
      return Quaybell::places::appending(caches.get(), std::string(view), false).leak();
  }
  return nullptr;
}

// Looks for a container without making one and derives the variables from its path. For a
// container at /c/App, the three home keys become /c/App and TMPDIR becomes /c/App/tmp.
KRDictionaryRef _QBCopyEnvironmentVariablesFromContainermanager(KRStringRef bundleIdentifier, uint64_t containerClass,
                                                                uint64_t platform) {
  char* path = lookUpDataContainer(bundleIdentifier, containerClass, platform, false);
  // The lookup has already logged its failure, so nothing more is logged here.
  if (!path) return emptyDictionary().leak();
  kr::Ref<KRURLRef> home = takePath(path);
  kr::Ref<KRURLRef> tmp = home ? Quaybell::places::appending(home.get(), "tmp", true) : nullptr;
  kr::Ref<KRStringRef> homePath = home ? kr::adopt(KRURLCopyFileSystemPath(home.get(), kKRURLPOSIXPathStyle)) : nullptr;
  kr::Ref<KRStringRef> tmpPath = tmp ? kr::adopt(KRURLCopyFileSystemPath(tmp.get(), kKRURLPOSIXPathStyle)) : nullptr;
  // All the variables are given or none, so that a process does not get a home folder without the
  // matching temporary folder.
  if (!homePath || !tmpPath) {
    QB_LOG_DEFAULT(log(), "Error creating env variables-tempURL: %@, containerPath: %@", tmp.get(), home.get());
    return emptyDictionary().leak();
  }
  kr::Ref<KRMutableDictionaryRef> environment = mutableDictionary();
  for (const char* key : {"HOME", "KRFIXED_USER_HOME", "_DYLD_CLOSURE_HOME"})
    KRDictionarySetValue(environment.get(), kr::constantString(key), homePath.get());
  KRDictionarySetValue(environment.get(), KRSTR("TMPDIR"), tmpPath.get());
  return KRDictionaryCreateCopy(nullptr, environment.get());
}

// Keeps the string pairs whose keys do not steer the loader. From HOME=/a, LD_PRELOAD=/b and a key
// with a number as its value, HOME alone remains. A null environment gives an empty dictionary.
KRDictionaryRef _QBCopyRationalizedEnvironmentVariablesDict(KRDictionaryRef environment) {
  kr::Ref<KRMutableDictionaryRef> kept = mutableDictionary();
  if (environment)
    KRDictionaryApplyFunction(environment, [](const void* key, const void* value, void* into) {
      if (!key || !value || KRGetTypeID(key) != KRStringGetTypeID() || KRGetTypeID(value) != KRStringGetTypeID())
        return;
      if (steersLoader(kr::utf8(static_cast<KRStringRef>(key)))) return;
      KRDictionarySetValue(static_cast<KRMutableDictionaryRef>(into), key, value);
    }, kept.get());
  return KRDictionaryCreateCopy(nullptr, kept.get());
}
