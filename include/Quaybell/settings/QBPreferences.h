// QBPreferences.h — the two preferences files of a user, as cached
// dictionaries: the insecure file (the per-application preferences tree) and
// the secure file (the handler preferences, "QBHandlers").
//
// - Each entry function runs its block once, with the file's cached
//   contents: an immutable dictionary for a read, a mutable copy for a
//   change. A change whose copy differs from the cache afterwards is saved:
//   the cache takes the new contents at once and the file is replaced
//   atomically (binary property list, mode 0600) in the same step.
// - Reads of one file run side by side; loads and changes run alone, in the
//   order they were asked for. The block of a read runs on the caller's
//   thread outside the file's queue; the block of a change runs inside it and
//   must not use the same file's entry functions (it would wait on itself).
// - The cache is read again once another writer has posted the files' change
//   notification. A reload that fails for any reason but a missing file keeps
//   the previous contents, and a file that could not be read is never
//   written over: a damaged one is set aside (its name with "_corrupt"
//   appended) before the first save, and while an existing file cannot be
//   read at all a change is refused (its block does not run).
// - A process without persistent preferences (_QBDefaults) reads nothing and
//   writes nothing: both caches start empty and changes stay in memory.
// A nil block does nothing. Every function may be called from any thread.
#pragma once

#include <functional>

#include "Kelvane/KRDictionary.h"
#include "Quaybell/base/QBBase.h"

QB_EXTERN_C_BEGIN

QB_EXPORT void _QBWithSecurePreferences(const std::function<void(KRDictionaryRef preferences)>& block);
QB_EXPORT void _QBWithInsecurePreferences(const std::function<void(KRDictionaryRef preferences)>& block);
QB_EXPORT void _QBWithMutableSecurePreferences(const std::function<void(KRMutableDictionaryRef preferences)>& block);
QB_EXPORT void _QBWithMutableInsecurePreferences(const std::function<void(KRMutableDictionaryRef preferences)>& block);

// Deferred saves of both files, for a run of many changes (seeding): from
// _QBPreferencesDeferSaves to the matching _QBPreferencesResumeSaves (they
// nest) changes reach the caches at once and each file is written once, when
// the last deferral ends; _QBPreferencesSavePendingChanges writes what is
// pending at once (the daemon's stop). Meanwhile the files are not read again.
QB_EXPORT void _QBPreferencesDeferSaves(void);
QB_EXPORT void _QBPreferencesResumeSaves(void);
QB_EXPORT void _QBPreferencesSavePendingChanges(void);

QB_EXTERN_C_END
