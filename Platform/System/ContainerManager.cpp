// Data and group containers as folders of the effective user's home.
#include "System/ContainerManager.h"

#include "Kelvane/KRArray.h"
#include "Kelvane/KRDictionary.h"
#include "Kelvane/KRFileDescriptor.h"
#include "Kelvane/KRSafePath.h"
#include "Kelvane/KRString.h"
#include "Security/PlatformPaths.h"
#include "System/Sandbox.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

// Finds and makes container folders below the effective user's home:
// Library/Containers/<identifier>/Data for one application and Library/Group Containers/<group>
// for a shared group. The calls that answer such folders go through containerFolder, which walks
// down one descriptor at a time and checks each folder before using it. A query object gathers
// identifiers first and does its work, including making the folders, in
// container_query_get_single_result; the result and last error stay inside the query.
// container_lookup_for_path, by contrast, only takes a path string apart and never touches the
// disk.
const char* const CONTAINER_PERSONA_PRIMARY = "primary";
const char* const CONTAINER_APPLICATION_GROUPS_ENTITLEMENT = "com.orvane.security.application-groups";

namespace {

// An identifier becomes a single path component, so a slash, "." or ".." would lead to another
// folder. The limit of 255 counts bytes, not characters; bytes above 0x7F pass, which lets UTF-8
// names through.
bool usableIdentifier(std::string_view id) noexcept {
  if (id.empty() || id.size() > 255 || id == "." || id == "..") return false;
  for (unsigned char c : id)
    if (c == '/' || c < 0x20 || c == 0x7F) return false;
  return true;
}

std::string text(KRStringRef s) { return s ? std::string(kr::utf8(s)) : std::string(); }

// The real path of an open descriptor.
std::string pathOf(int fd) {
  char link[32];
  std::snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
  char buffer[PATH_MAX];
  const ssize_t n = ::readlink(link, buffer, sizeof buffer);
  // readlink adds no terminator and cuts long targets without an error, so a completely filled
  // buffer counts as a failure and gives an empty string.
  return n > 0 && size_t(n) < sizeof buffer ? std::string(buffer, size_t(n)) : std::string();
}

// Opens (and with create makes, 0700) the folders of `components` below the
// home, each of which must be a folder of the effective user inside the
// resolved home; answers the real path of the last.
std::optional<std::string> containerFolder(const std::vector<std::string>& components, bool create,
                                           container_error_t* error) {
  auto fail = [&](container_error_t code) -> std::optional<std::string> {
    if (error) *error = code;
    return std::nullopt;
  };
  const uid_t user = geteuid();
  const std::string home = sec::userHome(user);
  if (home.empty()) return fail(CONTAINER_ERROR_NO_HOME);
  kr::FileDescriptor folder(::open(home.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (folder.get() < 0) return fail(CONTAINER_ERROR_NO_HOME);
  // The home may itself be reached through a symbolic link. The checks below compare real paths,
  // so the base has to be the resolved one too.
  const std::string resolvedHome = pathOf(folder.get());
  if (resolvedHome.empty()) return fail(CONTAINER_ERROR_NO_HOME);
  // For an identifier com.example.app the rounds open Library, Containers, com.example.app and
  // Data, each relative to the descriptor before it. A failure part way leaves the folders already
  // made in place.
  for (const std::string& name : components) {
    bool made = false;
    if (create) {
      // Making first and accepting EEXIST avoids a gap between a test and the creation, so two
      // processes may make the same container at once.
      if (::mkdirat(folder.get(), name.c_str(), 0700) == 0)
        made = true;
      else if (errno != EEXIST)
        return fail(CONTAINER_ERROR_CREATE_FAILED);
    }
    // Symbolic links are followed here; the location and owner checks on the opened folder decide
    // whether the target is acceptable.
    kr::FileDescriptor next(::openat(folder.get(), name.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    // ENOENT is the ordinary answer when looking up without create. Other failures, such as a
    // plain file in the folder's place, are reported as not owned.
    if (next.get() < 0) return fail(errno == ENOENT ? CONTAINER_ERROR_NOT_FOUND : CONTAINER_ERROR_NOT_OWNED);
    // Checked on the folder opened, so a folder swapped in afterwards is never used.
    if (!kr::paths::isInsideResolved(resolvedHome, pathOf(next.get()), false)) return fail(CONTAINER_ERROR_OUTSIDE_HOME);
    struct stat st;
    if (::fstat(next.get(), &st) != 0 || st.st_uid != user) return fail(CONTAINER_ERROR_NOT_OWNED);
    // The umask can take bits from the mode given to mkdirat: with 0100 the folder would start as
    // 0600 and could not be entered. Folders that already existed keep their mode.
    if (made && ::fchmod(next.get(), 0700) != 0) return fail(CONTAINER_ERROR_CREATE_FAILED);
    folder = std::move(next);
  }
  return pathOf(folder.get());
}

// The copy comes from malloc and belongs to the caller, who releases it with free; null means that
// memory ran out.
char* copyOut(const std::string& s) {
  char* out = static_cast<char*>(std::malloc(s.size() + 1));
  if (out) std::memcpy(out, s.c_str(), s.size() + 1);
  return out;
}

std::optional<std::string> dataContainerData(const char* identifier, bool create, container_error_t* error) {
  if (!identifier || !usableIdentifier(identifier)) {
    if (error) *error = CONTAINER_ERROR_INVALID_IDENTIFIER;
    return std::nullopt;
  }
  return containerFolder({"Library", "Containers", identifier, "Data"}, create, error);
}

// The usable group identifiers of a groups entitlement value.
std::vector<std::string> groupIdentifiers(KRTypeRef value) {
  std::vector<std::string> groups;
  if (!value || KRGetTypeID(value) != KRArrayGetTypeID()) return groups;
  KRArrayRef array = static_cast<KRArrayRef>(value);
  for (KRIndex i = 0, n = KRArrayGetCount(array); i < n; ++i) {
    KRTypeRef element = KRArrayGetValueAtIndex(array, i);
    // Elements that are not strings, or not usable as identifiers, are dropped without an error;
    // order and duplicates are kept.
    if (!element || KRGetTypeID(element) != KRStringGetTypeID()) continue;
    std::string group = text(static_cast<KRStringRef>(element));
    if (usableIdentifier(group)) groups.push_back(std::move(group));
  }
  return groups;
}

kr::Ref<KRStringRef> string(const std::string& s) { return kr::makeString(s); }

}  // namespace

// The strings are constants that the caller must not free. Codes outside the list read as "unknown
// error".
const char* container_get_error_description(container_error_t code) {
  switch (code) {
    case CONTAINER_ERROR_NONE: return "no error";
    case CONTAINER_ERROR_UNKNOWN: return "unknown error";
    case CONTAINER_ERROR_INVALID_ARGUMENT: return "invalid argument";
    case CONTAINER_ERROR_INVALID_IDENTIFIER: return "invalid container identifier";
    case CONTAINER_ERROR_NO_HOME: return "the user has no home folder";
    case CONTAINER_ERROR_NOT_FOUND: return "no such container";
    case CONTAINER_ERROR_OUTSIDE_HOME: return "the container would lie outside the home folder";
    case CONTAINER_ERROR_CREATE_FAILED: return "the container could not be made";
    case CONTAINER_ERROR_NOT_OWNED: return "the container is not a folder of the user";
    case CONTAINER_ERROR_NOT_CONTAINERIZED: return "the item is not in a container";
    default: return "unknown error";
  }
}

// Works on the text alone, so the container need not exist. For
// "/home/ann/Library/Containers/com.example.app/Data/x/" the folder matches at 9 and is 20 long,
// the rest starts at 29, the identifier is com.example.app and the relative path is "Data/x".
container_error_t container_lookup_for_path(const char* path, char** relativePath) {
  if (relativePath) *relativePath = nullptr;
  if (!path || path[0] != '/') return CONTAINER_ERROR_INVALID_ARGUMENT;
  const std::string_view text(path);
  static constexpr std::string_view kContainerFolders[] = {"/Library/Containers/", "/Library/Group Containers/",
                                                           "/Library/Daemon Containers/"};
  size_t best = std::string_view::npos, bestLength = 0;
  for (std::string_view folder : kContainerFolders) {
    const size_t at = text.find(folder);
    // The earliest match wins, so the outer container counts. In "/Library/Group
    // Containers/g/Library/Containers/a" the first round finds 27, the second replaces it with 0,
    // and the identifier is g.
    if (at != std::string_view::npos && at < best) {
      best = at;
      bestLength = folder.size();
    }
  }
  if (best == std::string_view::npos) return CONTAINER_ERROR_NOT_CONTAINERIZED;
  const std::string_view rest = text.substr(best + bestLength);
  const size_t slash = rest.find('/');
  const std::string_view identifier = rest.substr(0, slash);
  if (identifier.empty()) return CONTAINER_ERROR_NOT_CONTAINERIZED;
  if (identifier == "." || identifier == "..") return CONTAINER_ERROR_INVALID_ARGUMENT;
  // A path naming the container itself gives an empty relative path, not a null one.
  std::string_view inside = slash == std::string_view::npos ? std::string_view() : rest.substr(slash + 1);
  while (!inside.empty() && inside.back() == '/') inside.remove_suffix(1);
  if (relativePath) *relativePath = copyOut(std::string(inside));
  return CONTAINER_ERROR_NONE;
}

// On success the error is left untouched, so callers must judge by the returned pointer, which
// they release with free. The unnamed arguments have no effect on the result.
char* container_create_or_lookup_path_for_platform(uint64_t, const char* identifier, uint64_t, int create, int, int,
                                                   container_error_t* error) {
  std::optional<std::string> path = dataContainerData(identifier, create != 0, error);
  if (!path) return nullptr;
  char* out = copyOut(*path);
  if (!out && error) *error = CONTAINER_ERROR_UNKNOWN;
  return out;
}

KRDictionaryRef container_create_or_lookup_app_group_paths_from_entitlements_4qb(KRDictionaryRef entitlements,
                                                                                 Boolean create, uint64_t,
                                                                                 container_error_t* error) {
  kr::Ref<KRStringRef> key = kr::makeString(CONTAINER_APPLICATION_GROUPS_ENTITLEMENT);
  KRTypeRef value = entitlements ? KRDictionaryGetValue(entitlements, key.get()) : nullptr;
  if (!value || KRGetTypeID(value) != KRArrayGetTypeID()) {
    if (error) *error = CONTAINER_ERROR_INVALID_ARGUMENT;
    return nullptr;
  }
  KRMutableDictionaryRef paths =
      KRDictionaryCreateMutable(nullptr, 0, &kKRTypeDictionaryKeyCallBacks, &kKRTypeDictionaryValueCallBacks);
  for (const std::string& group : groupIdentifiers(value)) {
    // A group whose folder cannot be opened or made is left out and its error discarded, so the
    // dictionary may come back empty. Without create, that includes groups that have no folder
    // yet.
    std::optional<std::string> path = containerFolder({"Library", "Group Containers", group}, create, nullptr);
    if (!path) continue;
    KRDictionarySetValue(paths, string(group).get(), string(*path).get());
  }
  return paths;
}

// Without a provider, or when it has no array to give, the answer is an empty array rather than
// null.
KRArrayRef container_entitlements_copy_container_identifiers(const char*, uint64_t, uint64_t,
                                                            container_entitlement_provider_t provider,
                                                            void* context) {
  KRMutableArrayRef identifiers = KRArrayCreateMutable(nullptr, 0, &kKRTypeArrayCallBacks);
  if (!provider) return identifiers;
  // Adopting takes over the provider's reference, so the provider must hand over one that it owns.
  kr::Ref<KRTypeRef> value = kr::adopt(provider(CONTAINER_APPLICATION_GROUPS_ENTITLEMENT, context));
  for (const std::string& group : groupIdentifiers(value.get())) KRArrayAppendValue(identifiers, string(group).get());
  return identifiers;
}

// ---- Queries ----------------------------------------------------------------------

struct container_object {
  std::string path;
};

struct container_query_error {
  container_error_t code = CONTAINER_ERROR_NONE;
};

// Owns what its getters hand out: result and error pointers end with the query.
struct container_query {
  uint64_t containerClass = 0;
  uint64_t flags = 0;
  std::string persona;
  std::vector<std::string> identifiers;
  std::unique_ptr<container_object> result;
  container_query_error lastError;
};

// Answers null when the object cannot be allocated; the setters and getters accept a null query.
container_query_t container_query_create(void) { return new (std::nothrow) container_query; }
void container_query_free(container_query_t query) { delete query; }
void container_query_set_class(container_query_t query, uint64_t containerClass) {
  if (query) query->containerClass = containerClass;
}
void container_query_operation_set_flags(container_query_t query, uint64_t flags) {
  if (query) query->flags = flags;
}
void container_query_set_persona_unique_string(container_query_t query, const char* persona) {
  if (query) query->persona = persona ? persona : "";
}
void container_query_set_identifiers(container_query_t query, KRArrayRef identifiers) {
  if (!query) return;
  query->identifiers.clear();
  for (KRIndex i = 0, n = identifiers ? KRArrayGetCount(identifiers) : 0; i < n; ++i) {
    KRTypeRef element = KRArrayGetValueAtIndex(identifiers, i);
    // Other elements become empty strings instead of vanishing, so the count stays true: a lone
    // number later fails as an invalid identifier, not as a wrong number of identifiers.
    query->identifiers.push_back(element && KRGetTypeID(element) == KRStringGetTypeID()
                                     ? text(static_cast<KRStringRef>(element))
                                     : std::string());
  }
}

// Needs exactly one identifier and makes the container if it is missing. Each call first destroys
// the earlier result, so an object pointer from a previous call must no longer be used.
container_object_t container_query_get_single_result(container_query_t query) {
  if (!query) return nullptr;
  query->result.reset();
  query->lastError.code = CONTAINER_ERROR_NONE;
  if (query->identifiers.size() != 1) {
    query->lastError.code = CONTAINER_ERROR_INVALID_ARGUMENT;
    return nullptr;
  }
  container_error_t code = CONTAINER_ERROR_UNKNOWN;
  std::optional<std::string> path = dataContainerData(query->identifiers.front().c_str(), true, &code);
  if (!path) {
    query->lastError.code = code;
    return nullptr;
  }
  query->result = std::make_unique<container_object>(container_object{*path});
  return query->result.get();
}

// The pointer leads into the query, so a later container_query_get_single_result changes the code
// seen through it.
container_query_error_t container_query_get_last_error(container_query_t query) {
  return query && query->lastError.code != CONTAINER_ERROR_NONE ? &query->lastError : nullptr;
}

container_error_t container_error_get_code(container_query_error_t error) {
  return error ? error->code : CONTAINER_ERROR_NONE;
}

// A null error is described as "unknown error", although container_error_get_code reads null as no
// error. The caller frees the copy.
char* container_error_copy_unlocalized_description(container_query_error_t error) {
  return copyOut(container_get_error_description(error ? error->code : CONTAINER_ERROR_UNKNOWN));
}

// Borrowed from the object; the caller must not free it or keep it beyond the object's life.
const char* container_object_get_path(container_object_t object) { return object ? object->path.c_str() : nullptr; }

char* container_object_copy_sandbox_token(container_object_t object) {
  if (!object) return nullptr;
  return sandbox_extension_issue_file(APP_SANDBOX_READ_WRITE, object->path.c_str(), SANDBOX_EXTENSION_DEFAULT);
}
