// WyrTranslocate.h — application translocation: running an application from
// a secure directory elsewhere instead of its own place.
//
// This platform has no unprivileged secure mounts, so the facility is chosen
// by configuration (QB_TRANSLOCATION, read at each call; a program
// started with raised privileges ignores it):
// - unset or anything else: the default facility, which never translocates.
//   A secure directory for a URL is the URL itself, a generic translocation
//   runs the wrapper's folder in place, nothing is a translocated URL and an
//   original path is the path itself; deleting a secure directory does
//   nothing.
// - "copy": a facility that copies, for tests and demos. Translocations live
//   in "<runtime folder>/AppTranslocation" (the user's runtime folder,
//   Kelvane/KRPlaces.h); a standard translocation copies the application to
//   "<that>/<random UUID>/d/<name>", a generic one copies the folder to the
//   caller's destination. Each copy R has the registry file
//   "R.qbtranslocation-original" beside it naming the original folder, which
//   the lookups read: a URL is translocated when R or one of its parents has
//   one, and its original path is that registry's path joined with the rest.
//   Deleting removes the copy (with its UUID folder) and its registry entry;
//   only copies inside the runtime folder are ever removed.
// Failures are errors of the OSStatus domain (-50 bad arguments, -43 nothing
// at the path, -36 a copy that failed) through Kelvane's error factory.
#pragma once

#include "Kelvane/KRDictionary.h"
#include "Kelvane/KRURL.h"

#include <sys/types.h>

KR_EXTERN_C_BEGIN

// Starts the facility's listener; options must be a dictionary (empty).
KR_EXPORT Boolean WyrTranslocateStartListeningWithOptions(KRDictionaryRef options, KRErrorRef* error);
// Whether the file URL lies in a translocation.
KR_EXPORT Boolean WyrTranslocateIsTranslocatedURL(KRURLRef path, bool* isTranslocated, KRErrorRef* error);
// The place (+1 URL) the application at the URL runs from; destination must
// be NULL.
KR_EXPORT KRURLRef WyrTranslocateCreateSecureDirectoryForURL(KRURLRef pathToTranslocate, KRURLRef destination,
                                                             KRErrorRef* error);
// Makes the folder reachable at the destination (+1 URL of the mount).
KR_EXPORT KRURLRef WyrTranslocateCreateGeneric(KRURLRef pathToTranslocate, KRURLRef destination, KRErrorRef* error);
// The original place (+1 URL) of a translocated URL.
KR_EXPORT KRURLRef WyrTranslocateCreateOriginalPathForURL(KRURLRef translocatedPath, KRErrorRef* error);
// Removes a secure directory or generic mount.
KR_EXPORT Boolean WyrTranslocateDeleteSecureDirectory(KRURLRef translocatedPath, KRErrorRef* error);
// A translocated application was launched with that process ID.
KR_EXPORT void WyrTranslocateAppLaunchCheckin(pid_t pid);

KR_EXTERN_C_END
