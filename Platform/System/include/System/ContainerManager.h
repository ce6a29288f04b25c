// ContainerManager.h — the containers of sandboxed applications: folders of
// the effective user's home that the container manager makes and names.
//
// Layout (the home is the effective user's, Security/PlatformPaths.h):
//   the data container of an identifier: its folder
//     "<home>/Library/Containers/<identifier>", whose "Data" folder is the
//     application's home (the path answered; the sandbox's container,
//     Sandbox.h);
//   the group container of a group identifier:
//     "<home>/Library/Group Containers/<group identifier>".
// Container classes, platforms, personas and query flags are passed through:
// every class names the data container of its identifier here.
//
// Guarantees:
// - An identifier is one path component: an empty one, ".", "..", one that
//   holds "/" or a control character, or one longer than 255 bytes is
//   refused (a data container lookup fails with
//   CONTAINER_ERROR_INVALID_IDENTIFIER; such a group identifier is left
//   out).
// - Every path answered lies inside the home: the path is resolved (links
//   followed) and compared with the resolved home by whole components; a
//   container folder reached through a link that leaves the home is refused
//   (CONTAINER_ERROR_OUTSIDE_HOME). A user without a home has no containers
//   (CONTAINER_ERROR_NO_HOME).
// - Creating makes each missing folder below the home for the effective user
//   with mode 0700 exactly; an existing container folder is used only when it
//   is a real folder of that user. A lookup without creating answers a
//   container that exists, else fails with CONTAINER_ERROR_NOT_FOUND.
// - Results are owned by the caller: paths are malloc'd (free them), objects
//   follow the create/copy rule. Every function is thread-safe, except that a
//   query is used by one thread at a time.
#pragma once

#include "Kelvane/KRBase.h"

#include <cstdint>

KR_EXTERN_C_BEGIN

typedef uint64_t container_error_t;
enum : container_error_t {
  CONTAINER_ERROR_NONE = 0,
  CONTAINER_ERROR_UNKNOWN = 1,             // the value callers preset before a call
  CONTAINER_ERROR_INVALID_ARGUMENT = 2,
  CONTAINER_ERROR_INVALID_IDENTIFIER = 3,
  CONTAINER_ERROR_NO_HOME = 4,
  CONTAINER_ERROR_NOT_FOUND = 5,
  CONTAINER_ERROR_OUTSIDE_HOME = 6,
  CONTAINER_ERROR_CREATE_FAILED = 7,
  CONTAINER_ERROR_NOT_OWNED = 8,
  CONTAINER_ERROR_NOT_CONTAINERIZED = 21,  // the path lies in no container
};

// The persona of the primary user.
KR_EXPORT extern const char* const CONTAINER_PERSONA_PRIMARY;  // "primary"
// The entitlement that lists an application's groups.
KR_EXPORT extern const char* const CONTAINER_APPLICATION_GROUPS_ENTITLEMENT;
// "com.orvane.security.application-groups"

// A text for the code (static; "unknown error" for codes not listed above).
KR_EXPORT const char* container_get_error_description(container_error_t code);

// The path of the identifier's data container (its "Data" folder), made when
// `create` is non-zero; NULL with *error (when given).
KR_EXPORT char* container_create_or_lookup_path_for_platform(uint64_t containerClass, const char* identifier,
                                                             uint64_t platform, int create, int reserved1,
                                                             int reserved2, container_error_t* error);

// The container that holds the resolved absolute path, by layout: the first
// "Library/Containers/<identifier>", "Library/Group Containers/<identifier>"
// or "Library/Daemon Containers/<identifier>" components of the path, under
// any folder (the containers of daemons lie outside every home). 0 with
// *relativePath (malloc'd; free it) the rest of the path inside the
// container folder, "" for the container folder itself;
// CONTAINER_ERROR_NOT_CONTAINERIZED for a path in no container;
// CONTAINER_ERROR_INVALID_ARGUMENT for no path, a relative one, or a
// container identifier "." or "..".
KR_EXPORT container_error_t container_lookup_for_path(const char* path, char** relativePath);

// The group containers of the entitlements' "com.orvane.security.
// application-groups" array: a new dictionary from group identifier to path
// string, made when `create` is set. Groups that are not strings, are no
// usable identifier, or cannot be had are left out; NULL with *error for
// entitlements without such an array.
KR_EXPORT KRDictionaryRef container_create_or_lookup_app_group_paths_from_entitlements_4qb(KRDictionaryRef entitlements,
                                                                                         Boolean create,
                                                                                         uint64_t platform,
                                                                                         container_error_t* error);

// The container identifiers that an application's entitlements name: the
// provider answers an entitlement's value for a key (owned, or NULL), and the
// answer is a new array of the usable group identifiers of the groups
// entitlement (empty when it names none). `kind` and `flags` are passed
// through.
typedef KRTypeRef (*container_entitlement_provider_t)(const char* key, void* context);
KR_EXPORT KRArrayRef container_entitlements_copy_container_identifiers(const char* identifier, uint64_t kind,
                                                                      uint64_t flags,
                                                                      container_entitlement_provider_t provider,
                                                                      void* context);

// ---- Queries --------------------------------------------------------------------------
typedef struct container_query* container_query_t;
typedef struct container_object* container_object_t;
typedef struct container_query_error* container_query_error_t;

KR_EXPORT container_query_t container_query_create(void);
KR_EXPORT void container_query_free(container_query_t query);
KR_EXPORT void container_query_set_class(container_query_t query, uint64_t containerClass);
KR_EXPORT void container_query_operation_set_flags(container_query_t query, uint64_t flags);
KR_EXPORT void container_query_set_persona_unique_string(container_query_t query, const char* persona);
// The identifiers (an array of strings; copied).
KR_EXPORT void container_query_set_identifiers(container_query_t query, KRArrayRef identifiers);
// The query's one result: the data container of its only identifier (made
// when it does not exist), owned by the query; NULL when there is not exactly
// one identifier or the container cannot be had (see the last error).
KR_EXPORT container_object_t container_query_get_single_result(container_query_t query);
// The error of the query's last failure (owned by the query), or NULL.
KR_EXPORT container_query_error_t container_query_get_last_error(container_query_t query);
// A text of the error (free it).
KR_EXPORT char* container_error_copy_unlocalized_description(container_query_error_t error);
// The error's code; CONTAINER_ERROR_NONE for NULL.
KR_EXPORT container_error_t container_error_get_code(container_query_error_t error);
// The result's path (the "Data" folder; owned by the result).
KR_EXPORT const char* container_object_get_path(container_object_t object);
// A read-write sandbox extension of the result's path (free it), or NULL.
KR_EXPORT char* container_object_copy_sandbox_token(container_object_t object);

KR_EXTERN_C_END
