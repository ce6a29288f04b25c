// _QBPreferences: the cached preferences files and their four entry
// functions.
#include "settings/QBPreferences.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <vector>

#include "Kelvane/KRFileAtomic.h"
#include "Kelvane/KRFileDescriptor.h"
#include "Kelvane/KRFileRead.h"
#include "Kelvane/KRPropertyList.h"
#include "Ostrabase/RZPOSIXError.h"
#include "Quaybell/base/QBDefaults.h"
#include "Quaybell/base/QBErrors.h"
#include "Quaybell/base/QBLogging.h"
#include "base/QBImmortal.h"
#include "settings/QBPreferencesJournal.h"
#include "settings/QBSettingsSupport.h"

using namespace Quaybell;

namespace {

// A preferences file larger than this is not read (a damaged or hostile file
// must not make the reader allocate without bound).
constexpr size_t kMaxFileSize = 64u << 20;
// A journal that would grow past this is not appended to: the file is
// written instead, which removes the journal.
constexpr size_t kMaxJournalSize = 1u << 20;

const Log::Handle& log() { return *_QBDefaultLog(); }

// Takes this platform's errno and turns it into the number the POSIX error domain uses, as the two
// numberings can differ. The function and line recorded are those of this helper, not of its
// caller.
kr::Ref<const RZError> posixError(int linuxErrno) {
  return makeRZError(RZPOSIXErrorDomain, RZPOSIXErrorFromLinuxErrno(linuxErrno), __PRETTY_FUNCTION__, __LINE__);
}

// What reading a preferences file found.
struct FileRead {
  // A missing file and an unreadable one are kept apart because they lead to opposite rules: a
  // missing one may be created by the next save, while an unreadable one must not be written over
  // unless its contents were known before.
  enum Outcome { read, missing, unreadable, damaged } outcome = missing;
  kr::Ref<KRDictionaryRef> contents;  // when read
  kr::Ref<const RZError> error;       // when unreadable or damaged
};

FileRead readFile(const std::string& path) {
  FileRead result;
  // O_NOFOLLOW makes a symbolic link in the last path component fail to open, which counts as
  // unreadable and not as missing. O_NONBLOCK keeps the open from hanging when the name belongs to
  // a FIFO without a writer.
  kr::FileDescriptor fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK));
  if (fd.get() < 0) {
    result.outcome = errno == ENOENT ? FileRead::missing : FileRead::unreadable;
    result.error = posixError(errno);
    return result;
  }
  std::vector<uint8_t> bytes;
  if (int e = kr::readDescriptorBounded(fd.get(), kMaxFileSize, bytes)) {
    result.outcome = FileRead::unreadable;
    result.error = posixError(e);
    return result;
  }
  kr::Ref<KRDataRef> data = kr::adopt(KRDataCreate(nullptr, bytes.data(), KRIndex(bytes.size())));
  kr::Ref<KRStringRef> why;
  kr::Ref<KRPropertyListRef> list =
      kr::adopt(KRPropertyListCreateWithData(nullptr, data.get(), kKRPropertyListImmutable, nullptr, why.outParam()));
  // Data that does not parse and a list whose top level is, say, an array both fall through to
  // damaged; the second also gets an explaining text.
  if (KRDictionaryRef dict = settings::asDictionary(list.get())) {
    result.outcome = FileRead::read;
    // The dictionary is borrowed from the list, so the result takes its own reference before the
    // list goes out of scope.
    result.contents = kr::Ref<KRDictionaryRef>(dict);
    return result;
  }
  result.outcome = FileRead::damaged;
  result.error = settings::domainError(RZMochrelErrorDomain, RZPropertyListReadCorruptError, __PRETTY_FUNCTION__,
                                       __LINE__, list ? "The file's top level is not a dictionary." : nullptr);
  return result;
}

kr::Ref<KRDictionaryRef> emptyDictionary() {
  return kr::Ref<KRDictionaryRef>::adopt(
      KRDictionaryCreate(nullptr, nullptr, nullptr, 0, &kKRTypeDictionaryKeyCallBacks, &kKRTypeDictionaryValueCallBacks));
}

// The label fits with room to spare: 26 characters of prefix, at most 18 for a 64-bit pointer such
// as 0x7f..., and the terminator make 45 of the 64 bytes.
std::string queueLabel(const void* object) {
  char label[64];
  std::snprintf(label, sizeof label, "com.orvane.quaybell.prefs-%p", object);
  return label;
}

struct SharedPreferences {
  // The insecure file's instance is made first.
  _QBPreferences insecure{false};
  _QBPreferences secure{true};
};
constinit Immortal<SharedPreferences> gShared;

// The shared instances' deferrals in force, and the hook run before their
// deferred save.
constinit std::atomic<int> gSharedDeferrals{0};
constinit std::atomic<void (*)()> gBeforeDeferredSave{nullptr};

void runBeforeDeferredSave() {
  if (void (*hook)() = gBeforeDeferredSave.load(std::memory_order_acquire)) hook();
}

}  // namespace

// The place holds functions rather than values, so each load asks the defaults again and picks up
// a changed location or persistence.
_QBPreferences::Place _QBPreferences::defaultPlace(bool secure) {
  Place place;
  place.fileURL = [secure] {
    _QBDefaults* defaults = __QBDefaultsGetSharedInstance();
    return secure ? defaults->securePreferencesFileURL() : defaults->preferencesFileURL();
  };
  place.persistent = [] { return __QBDefaultsGetSharedInstance()->hasPersistentPreferences(); };
  place.changeNotificationName = [] { return __QBDefaultsGetSharedInstance()->preferencesFileChangeNotificationName(); };
  return place;
}

_QBPreferences::_QBPreferences(bool secure) : _QBPreferences(secure, defaultPlace(secure)) {}

// The first load runs directly on the constructing thread, without the queue, since no other
// thread can know the instance yet. It leaves a non-null cache behind, which reads rely on.
_QBPreferences::_QBPreferences(bool secure, Place place) : secure_(secure), place_(std::move(place)) {
  queue_ = dispatch::Queue::concurrent(queueLabel(this).c_str());
  load(false);
  if (kr::Ref<KRStringRef> name = place_.changeNotificationName())
    changeToken_ = notifyd::NotifyToken::RegisterCheck(name.get());
}

int _QBPreferences::With(const SecurityContext* context, const Block& block) {
  if (!context || !block) return 0;
  SharedPreferences& shared = *gShared;
  // A reader of the insecure file's contents sees the changes a cache of the
  // tree still keeps back.
  if (!context->secure && context->readOnly) runBeforeDeferredSave();
  return (context->secure ? shared.secure : shared.insecure).with(*context, block);
}

void _QBPreferences::load(bool asynchronously) {
  if (!asynchronously) {
    loadNow();
    return;
  }
  // The block holds a bare pointer to the instance, which therefore has to outlive its queued
  // loads; the shared instances are never destroyed.
  queue_.barrierAsync([this] { loadNow(); });
}

void _QBPreferences::loadNow() {
  // Changes not written yet stay: the file is older than the cache.
  if (pending_) return;
  if (place_.persistent()) {
    fileURL_ = place_.fileURL();
    const std::string path = settings::pathOf(fileURL_.get());
    FileRead found = path.empty() ? FileRead{FileRead::unreadable, nullptr, posixError(ENOENT)} : readFile(path);
    switch (found.outcome) {
      case FileRead::read:
        preferences_ = found.contents;
        contentsKnown_ = true;
        setAsideBeforeSave_ = false;
        applyJournalFile(path);
        break;
      case FileRead::missing:
        // No file: the contents are empty, and a save makes the file.
        preferences_ = emptyDictionary();
        contentsKnown_ = true;
        setAsideBeforeSave_ = false;
        applyJournalFile(path);
        break;
      case FileRead::damaged:
        // Nothing of it can be used; it is kept (set aside) for whoever can.
        if (!preferences_) preferences_ = emptyDictionary();
        contentsKnown_ = true;
        setAsideBeforeSave_ = true;
        break;
      case FileRead::unreadable:
        // Perhaps a passing failure: the previous contents stay, and a file
        // never read is never written over.
        break;
    }
    if (found.outcome != FileRead::read && found.outcome != FileRead::missing) {
      const bool secure = secure_;
      kr::Ref<KRStringRef> pathText = kr::makeString(path);
      kr::Ref<const RZError> error = found.error;
      dispatch::globalQueue(dispatch::QoS::Background).async([secure, pathText, error] {
        QB_LOG_ERROR(log(), "Failed to read QB preferences (secure? %{BOOL}i) from %@: %@", int(secure), pathText,
                     error);
      });
    }
  } else {
    contentsKnown_ = true;
  }
  if (!preferences_) preferences_ = emptyDictionary();
}

int _QBPreferences::with(const SecurityContext& context, const Block& block) {
  if (std::optional<bool> posted = changeToken_.checkValue(); posted && *posted) load(true);
  if (context.readOnly) {
    kr::Ref<KRDictionaryRef> contents = queue_.sync([this] { return preferences_; });
    if (block) block(contents.get());
    return 0;
  }
  int failure = 0;
  queue_.barrierSync([&] {
    if ((failure = readyForChange())) return;
    kr::Ref<KRMutableDictionaryRef> copy =
        kr::adopt(KRDictionaryCreateMutableCopy(nullptr, 0, preferences_.get()));
    if (block) block(copy.get());
    failure = takeChange(copy.get());
  });
  return failure;
}

int _QBPreferences::readyForChange() {
  // A file that exists but could not be read is tried once more; while it
  // stays unread nothing may be written over it.
  if (!contentsKnown_) loadNow();
  if (contentsKnown_ && preferences_) return 0;
  QB_LOG_ERROR(log(), "QB preferences (secure? %{BOOL}i) are not changed: the file could not be read.", int(secure_));
  return EIO;
}

int _QBPreferences::takeChange(KRMutableDictionaryRef copy) {
  if (deferrals_ > 0) {
    // Written when the deferral ends; the comparison with the cache is
    // left to that one save, as it would cost a walk of the whole tree at
    // every change.
    preferences_ = kr::Ref<KRDictionaryRef>(copy);
    pending_ = true;
    return 0;
  }
  // The cache may hold what an earlier write could not put in the file, and
  // the journal changes the file lacks: then the file is written even when
  // this change alters nothing (the write takes the journal in and removes
  // it).
  if (!pending_ && !journaled_ && KREqual(copy, preferences_.get())) return 0;
  if (pending_) {
    // The file lacks the pending contents: this write carries them too,
    // and on failure they stay pending.
    preferences_ = kr::Ref<KRDictionaryRef>(copy);
    const int failure = save(preferences_.get());
    if (failure == 0) pending_ = false;
    return failure;
  }
  return save(copy);
}

void _QBPreferences::deferSaves() {
  queue_.barrierSync([this] { ++deferrals_; });
}

void _QBPreferences::resumeSaves() {
  queue_.barrierSync([this] {
    if (deferrals_ > 0) --deferrals_;
    if (deferrals_ == 0 && pending_ && save(preferences_.get()) == 0) pending_ = false;
  });
}

void _QBPreferences::savePending() {
  queue_.barrierSync([this] {
    if (pending_ && save(preferences_.get()) == 0) pending_ = false;
  });
}

int _QBPreferences::Journal(bool secure, KRStringRef key, KRTypeRef value) {
  SharedPreferences& shared = *gShared;
  return (secure ? shared.secure : shared.insecure).journal(key, value);
}

void _QBPreferences::DeferSaves() {
  SharedPreferences& shared = *gShared;
  gSharedDeferrals.fetch_add(1, std::memory_order_acq_rel);
  shared.insecure.deferSaves();
  shared.secure.deferSaves();
}

void _QBPreferences::ResumeSaves() {
  SharedPreferences& shared = *gShared;
  runBeforeDeferredSave();
  shared.insecure.resumeSaves();
  shared.secure.resumeSaves();
  int deferrals = gSharedDeferrals.load(std::memory_order_acquire);
  while (deferrals > 0 && !gSharedDeferrals.compare_exchange_weak(deferrals, deferrals - 1, std::memory_order_acq_rel)) {
  }
}

void _QBPreferences::SavePending() {
  SharedPreferences& shared = *gShared;
  runBeforeDeferredSave();
  shared.insecure.savePending();
  shared.secure.savePending();
}

bool _QBPreferences::SavesDeferred() { return gSharedDeferrals.load(std::memory_order_acquire) > 0; }

void _QBPreferences::SetBeforeDeferredSaveHook(void (*hook)()) {
  gBeforeDeferredSave.store(hook, std::memory_order_release);
}

int _QBPreferences::save(KRDictionaryRef dictionary) {
  if (!dictionary) return 0;
  // The cache takes the new contents only once they are in the file (or
  // when there is no file to keep): a write that fails leaves the cache as
  // the file is, so the failure reaches the caller and a later change
  // writes the whole contents again.
  kr::Ref<KRDictionaryRef> contents(dictionary);
  if (dictionary != preferences_.get()) {
    kr::Ref<KRPropertyListRef> copy =
        kr::adopt(KRPropertyListCreateDeepCopy(nullptr, settings::asPropertyList(dictionary), kKRPropertyListImmutable));
    if (KRDictionaryRef dict = settings::asDictionary(copy.get())) contents = kr::Ref<KRDictionaryRef>(dict);
  }
  if (!fileURL_ || !place_.persistent()) {
    preferences_ = contents;
    return 0;
  }
  const std::string path = settings::pathOf(fileURL_.get());
  kr::Ref<KRStringRef> pathText = kr::makeString(path);
  kr::Ref<KRStringRef> why;
  kr::Ref<KRDataRef> data =
      kr::adopt(KRPropertyListCreateData(nullptr, settings::asPropertyList(contents.get()), kKRPropertyListBinaryFormat_v1_0, 0, why.outParam()));
  if (!data) {
    QB_LOG_ERROR(log(), "Failed to serialize QB preferences (secure? %{BOOL}i) to %@: %@", int(secure_), pathText,
                 why);
    return EINVAL;
  }
  if (setAsideBeforeSave_) {
    const std::string aside = path + "_corrupt";
    if (::rename(path.c_str(), aside.c_str()) == 0 || errno == ENOENT) {
      setAsideBeforeSave_ = false;
    } else {
      const int cause = errno;
      kr::Ref<const RZError> error = posixError(cause);
      QB_LOG_ERROR(log(), "Failed to save QB preferences (secure? %{BOOL}i) to %@: %@", int(secure_), pathText, error);
      return cause;
    }
  }
  const std::string_view bytes(reinterpret_cast<const char*>(KRDataGetBytePtr(data.get())),
                               size_t(KRDataGetLength(data.get())));
  if (int e = kr::writeFileAtomically(path, bytes, 0600)) {
    kr::Ref<const RZError> error = posixError(e);
    QB_LOG_ERROR(log(), "Failed to save QB preferences (secure? %{BOOL}i) to %@: %@", int(secure_), pathText, error);
    return e;
  }
  preferences_ = contents;
  contentsKnown_ = true;
  // The file holds every change of the journal now (they are in the cache it
  // was written from).
  if (journaled_) {
    const std::string journalPath = journalPathOf(path);
    if (::unlink(journalPath.c_str()) == 0 || errno == ENOENT) {
      journaled_ = false;
      journalUsed_ = 0;
    } else {
      kr::Ref<const RZError> error = posixError(errno);
      QB_LOG_ERROR(log(), "Failed to remove the journal of QB preferences (secure? %{BOOL}i) at %@: %@", int(secure_),
                   kr::makeString(journalPath).get(), error);
    }
  }
  return 0;
}

void _QBPreferences::applyJournalFile(const std::string& path) {
  journaled_ = false;
  journalUsed_ = 0;
  const std::string journalPath = journalPathOf(path);
  kr::FileDescriptor fd(::open(journalPath.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK));
  std::vector<uint8_t> bytes;
  int failure = fd.get() < 0 ? errno : kr::readDescriptorBounded(fd.get(), kMaxFileSize, bytes);
  if (failure == ENOENT) return;
  if (failure) {
    // Its changes cannot be had; the next write of the file replaces it.
    journaled_ = true;
    QB_LOG_ERROR(log(), "Failed to read the journal of QB preferences (secure? %{BOOL}i) at %@: %@", int(secure_),
                 kr::makeString(journalPath).get(), posixError(failure).get());
    return;
  }
  if (bytes.empty()) return;
  journaled_ = true;
  kr::Ref<KRMutableDictionaryRef> merged = kr::adopt(KRDictionaryCreateMutableCopy(nullptr, 0, preferences_.get()));
  if (settings::applyJournal(bytes, merged.get(), &journalUsed_) > 0)
    preferences_ = kr::Ref<KRDictionaryRef>(merged.get());
}

int _QBPreferences::journal(KRStringRef key, KRTypeRef value) {
  if (!key) return 0;
  int failure = 0;
  queue_.barrierSync([&] {
    if ((failure = readyForChange())) return;
    // The value as the cache keeps it: immutable, the caller's own left alone.
    kr::Ref<KRPropertyListRef> kept;
    if (value)
      kept = kr::adopt(KRPropertyListCreateDeepCopy(nullptr, settings::asPropertyList(value), kKRPropertyListImmutable));
    kr::Ref<KRMutableDictionaryRef> copy = kr::adopt(KRDictionaryCreateMutableCopy(nullptr, 0, preferences_.get()));
    if (kept)
      KRDictionarySetValue(copy.get(), key, kept.get());
    else
      KRDictionaryRemoveValue(copy.get(), key);
    // Nothing to write: the cache already holds it, and the file or the
    // journal holds the cache.
    if (!pending_ && KREqual(copy.get(), preferences_.get())) return;
    const bool journalServes = fileURL_ && place_.persistent() && !pending_ && deferrals_ == 0 && !setAsideBeforeSave_;
    if (journalServes) {
      kr::Ref<KRMutableDictionaryRef> change = kr::adopt(
          KRDictionaryCreateMutable(nullptr, 1, &kKRTypeDictionaryKeyCallBacks, &kKRTypeDictionaryValueCallBacks));
      if (kept) KRDictionarySetValue(change.get(), key, kept.get());
      const std::string record = kept ? settings::journalRecord(change.get()) : std::string();
      const std::string path = settings::pathOf(fileURL_.get());
      if (!record.empty() && !path.empty() && journalUsed_ + record.size() <= kMaxJournalSize &&
          appendToJournal(journalPathOf(path), record)) {
        preferences_ = kr::Ref<KRDictionaryRef>(copy.get());
        return;
      }
    }
    // A removal, or a journal that cannot take the change: as a change.
    failure = takeChange(copy.get());
  });
  return failure;
}

bool _QBPreferences::appendToJournal(const std::string& journalPath, const std::string& record) {
  kr::FileDescriptor fd(::open(journalPath.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600));
  if (fd.get() < 0) return false;
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
  // A torn record after the whole ones (a writer stopped in an append) is
  // cut off: a record after it would never be read.
  if (uint64_t(st.st_size) != journalUsed_ && ::ftruncate(fd.get(), off_t(journalUsed_)) != 0) return false;
  journaled_ = true;
  size_t written = 0;
  while (written < record.size()) {
    const ssize_t n = ::pwrite(fd.get(), record.data() + written, record.size() - written, off_t(journalUsed_ + written));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    written += size_t(n);
  }
  if (written == record.size() && ::fdatasync(fd.get()) == 0) {
    journalUsed_ += record.size();
    return true;
  }
  const int cause = errno;
  (void)::ftruncate(fd.get(), off_t(journalUsed_));
  QB_LOG_ERROR(log(), "Failed to append to the journal of QB preferences (secure? %{BOOL}i) at %@: %@", int(secure_),
               kr::makeString(journalPath).get(), posixError(cause ? cause : EIO).get());
  return false;
}

// ---- The entry functions ------------------------------------------------------------

namespace {

// The mutable copy a change's block receives was made for it.
_QBPreferences::Block changeBlock(const std::function<void(KRMutableDictionaryRef)>& block) {
  // An empty block must stay empty, or the check for it in With would miss it. The wrapper refers
  // to the caller's function without copying it, which works because With runs it before
  // returning.
  if (!block) return {};
  return [&block](KRDictionaryRef copy) { block(const_cast<KRMutableDictionaryRef>(copy)); };
}

}  // namespace

void _QBWithSecurePreferences(const std::function<void(KRDictionaryRef)>& block) {
  // The two values are secure and readOnly, in that order.
  const _QBPreferences::SecurityContext context{true, true};
  _QBPreferences::With(&context, block);
}

void _QBWithInsecurePreferences(const std::function<void(KRDictionaryRef)>& block) {
  const _QBPreferences::SecurityContext context{false, true};
  _QBPreferences::With(&context, block);
}

int _QBWithMutableSecurePreferences(const std::function<void(KRMutableDictionaryRef)>& block) {
  const _QBPreferences::SecurityContext context{true, false};
  return _QBPreferences::With(&context, changeBlock(block));
}

int _QBWithMutableInsecurePreferences(const std::function<void(KRMutableDictionaryRef)>& block) {
  const _QBPreferences::SecurityContext context{false, false};
  return _QBPreferences::With(&context, changeBlock(block));
}

int _QBJournalSecurePreference(KRStringRef key, KRTypeRef value) { return _QBPreferences::Journal(true, key, value); }

// The deferral is shared by the whole process: while one caller holds it, other callers' changes
// to either file wait in the cache too.
void _QBPreferencesDeferSaves(void) { _QBPreferences::DeferSaves(); }
void _QBPreferencesResumeSaves(void) { _QBPreferences::ResumeSaves(); }
void _QBPreferencesSavePendingChanges(void) { _QBPreferences::SavePending(); }
