// QBPreferences.h — the two preferences files of a user, as cached
// dictionaries: the insecure file (the per-application preferences tree) and
// the secure file (the handler preferences, "QBHandlers").
//
// - Each entry function runs its block once, with the file's cached
//   contents: an immutable dictionary for a read, a mutable copy for a
//   change. A change whose copy differs from the cache afterwards is saved:
//   the file is replaced atomically (binary property list, mode 0600) and
//   the cache takes the new contents once the file holds them. A change
//   answers 0, or the errno of the write that failed (a read-only folder, a
//   full disk; EIO when the file could not be read and nothing changed):
//   the cache then stays as the file is, so nothing reads as saved that is
//   not, and the next change writes the whole contents again.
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
QB_EXPORT int _QBWithMutableSecurePreferences(const std::function<void(KRMutableDictionaryRef preferences)>& block);
QB_EXPORT int _QBWithMutableInsecurePreferences(const std::function<void(KRMutableDictionaryRef preferences)>& block);
// Sets one key of the secure file durably with one small synced append to
// the file's journal (its name with ".journal" appended) rather than a
// rewrite of the whole file; the next write of the file takes the journal in
// and removes it, and every reader of the file applies the journal over it.
// Where the journal cannot serve, the file is written as by a change. 0 or
// the errno of the write that failed (the cache then unchanged). A null
// value removes the key.
QB_EXPORT int _QBJournalSecurePreference(KRStringRef key, KRTypeRef value);

// Deferred saves of both files, for a run of many changes (seeding): from
// _QBPreferencesDeferSaves to the matching _QBPreferencesResumeSaves (they
// nest) changes reach the caches at once and each file is written once, when
// the last deferral ends; _QBPreferencesSavePendingChanges writes what is
// pending at once (the daemon's stop). Meanwhile the files are not read again.
// A pending write that fails stays pending: the next one carries it.
QB_EXPORT void _QBPreferencesDeferSaves(void);
QB_EXPORT void _QBPreferencesResumeSaves(void);
QB_EXPORT void _QBPreferencesSavePendingChanges(void);

QB_EXTERN_C_END
