// QBPreferences.h — _QBPreferences, the access layer of one preferences
// file (Quaybell/settings/QBPreferences.h says what the entry functions
// guarantee).
//
// - Two shared instances per process, one per file, made together on first
//   use (the insecure one first) and never destroyed.
// - The cache (an immutable dictionary, replaced, never changed in place)
//   and what is known of the file are guarded by the instance's concurrent
//   queue "com.orvane.quaybell.prefs-%p": reads take the cache in a
//   synchronous block, loads and changes run as barriers. A change's block
//   runs inside its barrier.
// - The queue is the only lock; callers' locks (the preferences store's)
//   may be held around an access, never taken inside one.
#pragma once

#include <functional>
#include <string>

#include "Dispatch/Queue.h"
#include "Kelvane/KRURL.h"
#include "Quaybell/settings/QBPreferences.h"
#include "base/NotifyToken.h"

class _QBPreferences {
 public:
  struct SecurityContext {
    bool secure;
    bool readOnly;  // false: change access
  };
  // Receives the cached dictionary (a read) or a mutable copy of it (a
  // change; the entry functions hand it on as mutable).
  using Block = std::function<void(KRDictionaryRef preferences)>;

  // Where an instance's file lies and whether it is kept; the shared
  // instances ask _QBDefaults, tests give their own.
  struct Place {
    std::function<kr::Ref<KRURLRef>()> fileURL;  // null: none
    std::function<bool()> persistent;
    std::function<kr::Ref<KRStringRef>()> changeNotificationName;
  };
  static Place defaultPlace(bool secure);

  // The access of the entry functions; a null context or an empty block does
  // nothing. 0, or for a change the errno of the write that failed (EIO: the
  // file could not be read, so nothing was changed).
  static int With(const SecurityContext* context, const Block& block);

  explicit _QBPreferences(bool secure);
  _QBPreferences(bool secure, Place place);
  _QBPreferences(const _QBPreferences&) = delete;
  _QBPreferences& operator=(const _QBPreferences&) = delete;

  int with(const SecurityContext& context, const Block& block);
  // Reads the file again: on the calling thread, or as a barrier block of the
  // queue.
  void load(bool asynchronously);
  // Inside a change's barrier: writes the dictionary and makes it the cache
  // once written; 0, or the errno of the failure (the cache then unchanged).
  int save(KRDictionaryRef dictionary);
  // Sets key to value durably with one synced append to the file's journal
  // (QBPreferencesJournal.h, beside the file under its name with ".journal"
  // appended) instead of a rewrite of the whole file; the cache takes the
  // value once the journal holds it, and the file's next write takes it in
  // and removes the journal. Where the journal cannot serve (no persistent
  // file, changes pending or deferred, a file to set aside, a journal past
  // its bound, an append that fails) the file is written as a change writes
  // it. 0, or the errno of the write that failed (the cache then unchanged;
  // EIO: the file could not be read, so nothing was changed). A null key
  // does nothing.
  int journal(KRStringRef key, KRTypeRef value);
  static int Journal(bool secure, KRStringRef key, KRTypeRef value);

  bool secure() const noexcept { return secure_; }

  // Deferred saves: between deferSaves and the matching resumeSaves (they
  // nest) a change takes effect in the cache at once and the file is written
  // once, when the last deferral ends or savePending is called; until then
  // the file is not read again, so the pending contents are not lost to a
  // reload. For runs that change the file many times in a row (seeding).
  void deferSaves();
  void resumeSaves();
  void savePending();
  // Both shared instances.
  static void DeferSaves();
  static void ResumeSaves();
  static void SavePending();
  // Whether the shared instances' saves are deferred now. Read without the
  // queue: a caller that keeps changes back while it is true hands them
  // over through the hook below, which runs before the deferral's save.
  static bool SavesDeferred();
  // Runs at the start of ResumeSaves and SavePending, before anything is
  // written, while the deferral is still in force, and before every read of
  // the insecure file's contents: changes kept back by a cache of the tree
  // (the preferences store's) are handed over then, so that the one save
  // holds them and a reader sees them. One hook per process; null removes
  // it. It must not read the insecure file's contents itself.
  static void SetBeforeDeferredSaveHook(void (*hook)());

 private:
  // Reads the file into the cache; runs alone (at construction or in a
  // barrier).
  void loadNow();
  // Applies the journal of the file at path over the cache just read.
  void applyJournalFile(const std::string& path);
  // The journal's path for the file's path.
  static std::string journalPathOf(const std::string& path) { return path + ".journal"; }
  // Inside a change's barrier: 0 when the cache may be changed, else EIO.
  int readyForChange();
  // Inside a change's barrier: makes the changed copy the cache, written now
  // or when the deferral ends; 0 or the errno of the write that failed.
  int takeChange(KRMutableDictionaryRef copy);
  // Appends the record after the journal's whole records and syncs it;
  // false (the journal cut back to its whole records) when it cannot.
  bool appendToJournal(const std::string& journalPath, const std::string& record);

  bool secure_;
  kr::Ref<KRDictionaryRef> preferences_;  // never null once constructed
  kr::Ref<KRURLRef> fileURL_;
  dispatch::Queue queue_;
  Quaybell::notifyd::NotifyToken changeToken_;
  Place place_;
  // Whether the cache stands for the file (read, or known to be missing);
  // false while an existing file could not be read and nothing was read
  // before: then a change is refused rather than write over it.
  bool contentsKnown_ = false;
  // The file was read but is no dictionary: it is set aside before the next
  // save writes over its name.
  bool setAsideBeforeSave_ = false;
  // Deferrals in force, and whether the cache holds changes the file lacks
  // (deferred, or a deferred write that failed: written with the next one).
  int deferrals_ = 0;
  bool pending_ = false;
  // The bytes of whole records at the start of the journal (where the next
  // record goes; a torn tail after them is cut off first), and whether the
  // journal may hold anything, torn or whole, that the next write removes.
  size_t journalUsed_ = 0;
  bool journaled_ = false;
};
