// The process's registrations and the watcher thread (see NotifyCenter.h).
#include "NotifyCenter.h"

#include "Kelvane/KRPropertyList.h"
#include "Log/Log.h"
#include "Notify/NotifyMessage.h"
#include "NotifyName.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstddef>
#include <cstring>
#include <poll.h>
#include <pthread.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <system_error>
#include <thread>
#include <unistd.h>

namespace notify {

namespace {

const Log::Handle& notifyLog() {
  static const Log::Handle& h = Log::Handle::get("com.orvane.notify", "default");
  return h;
}

// Names' files made or removed, and the folder itself going away; posts
// (writes of the posted file) only while deliveries are wanted. In the
// parent: the folder removed, renamed or made.
constexpr uint32_t kFolderMask = IN_CREATE | IN_MOVED_TO | IN_DELETE | IN_MOVED_FROM | IN_DELETE_SELF | IN_MOVE_SELF;
constexpr uint32_t kParentMask =
    IN_CREATE | IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO | IN_DELETE_SELF | IN_MOVE_SELF | IN_ONLYDIR;
constexpr uint32_t kFolderGone = IN_DELETE_SELF | IN_MOVE_SELF | IN_IGNORED | IN_UNMOUNT;
constexpr auto kPollInterval = std::chrono::milliseconds(20);
// How often the watcher looks for a removed folder of its own, and at the
// folders' paths when it cannot watch their parents.
constexpr int kOwnRetryMs = 100;
constexpr auto kLookAgain = std::chrono::seconds(1);
// Every this many payload posts, the poster sweeps the folder's messages.
constexpr uint64_t kSweepEvery = 64;

std::string procPath(int fd) { return "/proc/self/fd/" + std::to_string(fd); }

std::string parentOf(const std::string& path) {
  const size_t slash = path.find_last_of('/');
  return slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
}

bool namesFolder(const inotify_event& event, const std::string& path) {
  return event.len && path.compare(path.find_last_of('/') + 1, std::string::npos, event.name) == 0;
}

}  // namespace

Center& Center::shared() {
  static Center* center = new Center;
  return *center;
}

Slot* Center::lookup(int token) const noexcept {
  if (token < 0) return nullptr;
  const uint32_t index = static_cast<uint32_t>(token) & ((1u << kIndexBits) - 1);
  Slot* chunk = chunks_[index / kChunkSize].load(std::memory_order_acquire);
  if (!chunk) return nullptr;
  Slot* slot = &chunk[index % kChunkSize];
  return slot->token.load(std::memory_order_acquire) == token ? slot : nullptr;
}

// ---- Folders -------------------------------------------------------------------

bool Center::openFoldersLocked() {
  if (own_) return true;
  if (!placesRead_) {
    places_ = notifyPlaces();
    placesRead_ = true;
  }
  own_ = NotifyFolder::openOwn(places_, true);
  if (!own_) {
    QB_LOG_ERROR(notifyLog(), "Refusing notify folder %{public}s: %{kestovar.errno}d", places_.own.c_str(), errno);
    return false;
  }
  if (places_.system) {
    system_ = NotifyFolder::openSystem(*places_.system);
  }
  nextLook_ = std::chrono::steady_clock::now() + kLookAgain;
  return true;
}

bool Center::ownFolderCurrentLocked(bool create) { return own_->isCurrent() || reopenOwnLocked(create); }

// The folder at the path replaces the one that was opened, and every name
// moves to its file there; without `create` a missing folder is only noted,
// for the watcher to look for again.
bool Center::reopenOwnLocked(bool create) {
  std::unique_ptr<NotifyFolder> folder = NotifyFolder::openOwn(places_, create);
  if (!folder) {
    // The watcher tries again and again: it tells once.
    if (create || (!ownMissing_ && errno != ENOENT))
      QB_LOG_ERROR(notifyLog(), "Notify folder %{public}s is gone and cannot be used again: %{kestovar.errno}d",
                   places_.own.c_str(), errno);
    ownMissing_ = true;
    return false;
  }
  QB_LOG_DEFAULT(notifyLog(), "Notify folder %{public}s was removed or replaced; following it", places_.own.c_str());
  own_ = std::move(folder);
  ownMissing_ = false;
  postedGone_ = false;
  // Watched before the names are mapped, so that no post in between goes
  // unseen.
  watchLocked(ownWatch_, systemWatch_, own_.get(), places_.own);
  for (auto& [fileName, file] : names_) {
    const Mapping mapping = mapOwnLocked(file);
    if (mapping == Mapping::kMoved) forceChangeLocked(file);
    if (mapping != Mapping::kFailed) file->stale = false;
  }
  return true;
}

void Center::reopenSystemLocked() {
  system_ = NotifyFolder::openSystem(*places_.system);
  watchLocked(systemWatch_, ownWatch_, system_.get(), *places_.system);
  for (auto& [fileName, file] : names_) {
    const FileIdentity before = file->systemFile;
    file->systemFile = {};
    attachSystemLocked(file);
    if (file->systemFile == FileIdentity{} && before != FileIdentity{}) file->clearSystem();
    if (file->systemFile != before) forceChangeLocked(file);
  }
}

void Center::watchLocked(FolderWatch& watch, const FolderWatch& other, const NotifyFolder* folder,
                         const std::string& path) {
  if (inotify_ < 0) return;
  if (watch.folder >= 0) inotify_rm_watch(inotify_, watch.folder);
  // The folder is watched through the descriptor opened and checked before,
  // never the path, which may have been replaced since; the parent only
  // tells when to look at the path again.
  const uint32_t mask = kFolderMask | (wantPosts_ ? IN_MODIFY : 0);
  watch.folder = folder ? inotify_add_watch(inotify_, procPath(folder->fd()).c_str(), mask) : -1;
  const int parent = inotify_add_watch(inotify_, parentOf(path).c_str(), kParentMask);
  // Two folders with one parent share its watch.
  if (watch.parent >= 0 && watch.parent != parent && watch.parent != other.parent)
    inotify_rm_watch(inotify_, watch.parent);
  watch.parent = parent;
}

// ---- Names ---------------------------------------------------------------------

uint32_t Center::nameFileLocked(const std::string& fileName, NameFile** out) {
  if (!openFoldersLocked()) return NOTIFY_STATUS_FAILED;
  if (auto it = names_.find(fileName); it != names_.end()) {
    idle_.erase(std::remove(idle_.begin(), idle_.end(), it->second), idle_.end());
    *out = it->second;
    return NOTIFY_STATUS_OK;
  }
  if (!ownFolderCurrentLocked(true)) return NOTIFY_STATUS_FAILED;
  NameFile* file = pool_.take();
  if (!file) return NOTIFY_STATUS_FAILED;
  file->fileName = fileName;
  if (mapOwnLocked(file) == Mapping::kFailed) {
    pool_.give(file);
    return NOTIFY_STATUS_FAILED;
  }
  attachSystemLocked(file);
  names_.emplace(file->fileName, file);
  *out = file;
  return NOTIFY_STATUS_OK;
}

// Maps the name's file in the own folder. A file that has to be made anew
// carries what this process last saw: the state, and a generation past the
// one it had, so that generations only grow.
Center::Mapping Center::mapOwnLocked(NameFile* file) {
  const bool mapped = file->ownFile != FileIdentity{};
  std::optional<RecordFile> record = own_->openRecord(
      file->fileName, file->own->loadGeneration() + (mapped ? 1 : 0), file->own->loadState());
  if (record && record->identity == file->ownFile) return Mapping::kSame;
  const bool ok = record && file->mapOwn(*record);
  if (!ok)
    QB_LOG_ERROR(notifyLog(), "Cannot open notify file %{public}s in %{public}s: %{kestovar.errno}d",
                 file->fileName.c_str(), own_->path().c_str(), errno);
  if (record) file->ownFile = ok ? record->identity : FileIdentity{};
  return ok ? Mapping::kMoved : Mapping::kFailed;
}

// The name's file appeared in the own folder: when it is not the mapped one
// (the name was removed and made again), the name moves to it.
void Center::refreshOwnLocked(NameFile* file) {
  std::optional<RecordFile> record = own_->open(file->fileName);
  if (record && record->identity != file->ownFile && mapOwnLocked(file) == Mapping::kMoved) {
    forceChangeLocked(file);
    file->stale = false;
  }
}

void Center::attachSystemLocked(NameFile* file) {
  if (!system_) return;
  std::optional<RecordFile> record = system_->openRecord(file->fileName);
  if (!record || record->identity == file->systemFile) return;
  const bool replaced = file->systemFile != FileIdentity{};
  const bool ok = file->mapSystem(*record);
  file->systemFile = ok ? record->identity : FileIdentity{};
  if (replaced) forceChangeLocked(file);
}

// Posts may have been missed while the name's file was not the one others
// use: every token of the name reports one change, and dispatch tokens get a
// delivery.
void Center::forceChangeLocked(NameFile* file) {
  const uint64_t unseen = file->observed() - 1;
  for (Slot* slot : file->slots) {
    slot->lastChecked.store(unseen, std::memory_order_relaxed);
    slot->lastDelivered = unseen;
  }
  if (!file->slots.empty()) forcedPending_ = true;
  if (file == messageCounter_) restartMessagesLocked();
}

void Center::doneWithLocked(NameFile* file) {
  if (!file->slots.empty() || file->posts || file->kept) return;
  idle_.erase(std::remove(idle_.begin(), idle_.end(), file), idle_.end());
  idle_.push_back(file);
  if (idle_.size() <= kIdleNames) return;
  NameFile* oldest = idle_.front();
  idle_.erase(idle_.begin());
  names_.erase(oldest->fileName);
  pool_.give(oldest);
}

// The post's slow path, when the folder or the name's file may not be the
// one mapped: follows the folder, maps the name's file there (made anew when
// it is missing), then posts.
bool Center::currentOwnFileLocked(NameFile* file) {
  if ((!own_->isCurrent() || !own_->postedLinked()) && !reopenOwnLocked(true)) return false;
  std::optional<RecordFile> record = own_->open(file->fileName);
  if (!record || record->identity != file->ownFile) {
    if (mapOwnLocked(file) == Mapping::kFailed) return false;
    forceChangeLocked(file);
  }
  file->stale = false;
  return true;
}

uint32_t Center::signalLocked(NameFile* file) {
  if (!currentOwnFileLocked(file)) return NOTIFY_STATUS_FAILED;
  file->own->generationRef().fetch_add(1, std::memory_order_acq_rel);
  return signal(file->fileName, *own_);
}

uint32_t Center::signal(const std::string& fileName, const NotifyFolder& folder) {
  if (!folder.signalPost()) {
    QB_LOG_ERROR(notifyLog(), "Cannot signal the post of %{public}s in %{public}s: %{kestovar.errno}d",
                 fileName.c_str(), folder.path().c_str(), errno);
    return NOTIFY_STATUS_FAILED;
  }
  return NOTIFY_STATUS_OK;
}

// ---- The interface -----------------------------------------------------------------

// A post checks, outside the lock, that the folder is still linked (a
// removed folder is not). Whether the folder was renamed or replaced, or
// files in it removed, the watcher's events tell, the post taking first
// those the watcher has not read; without them (no watch on the folder or on
// its parent) the post also looks at the folder's path, its posted file and
// the name's file. Anything that does not match, or that changed meanwhile,
// takes the slow path under the lock. The name is kept meanwhile.
uint32_t Center::post(const char* name) {
  std::optional<std::string> fileName = name ? fileNameForName(name) : std::nullopt;
  if (!fileName) return NOTIFY_STATUS_INVALID_NAME;
  NameFile* file = nullptr;
  std::shared_ptr<const NotifyFolder> folder;
  FileIdentity mapped;
  bool watched;
  std::vector<Due> due;
  std::vector<PendingMessage> pending;
  {
    std::lock_guard guard(lock_);
    if (uint32_t status = nameFileLocked(*fileName, &file)) return status;
    (void)startWatcherLocked();
    ++file->posts;
    watched = watchedLocked(file, due, pending);
    folder = own_;
    mapped = file->ownFile;
  }
  bool checked = false;
  if (folder->stillLinked()) {
    if (watched) {
      checked = true;
    } else if (folder->isCurrent() && folder->postedLinked()) {
      std::optional<RecordFile> record = folder->open(*fileName);
      checked = record && record->identity == mapped;
    }
  }
  uint32_t status = NOTIFY_STATUS_OK;
  {
    std::lock_guard guard(lock_);
    // The generation moves under the lock, so that the watcher cannot take
    // this process's deliveries of the post and submit them only after
    // notify_post has returned.
    checked = checked && folder == own_ && file->ownFile == mapped;
    if (checked) file->own->generationRef().fetch_add(1, std::memory_order_acq_rel);
    else status = signalLocked(file);
    if (status == NOTIFY_STATUS_OK) collectDueLocked(file, due);
    takeForcedLocked(due);
    --file->posts;
    doneWithLocked(file);
  }
  if (checked) status = signal(*fileName, *folder);  // the name may be released by now
  submit(due);
  deliverMessages(pending);
  return status;
}

uint32_t Center::registerToken(const char* name, int* outToken, std::shared_ptr<Delivery> delivery) {
  if (!outToken) return NOTIFY_STATUS_INVALID_REQUEST;
  *outToken = -1;
  std::vector<Due> due;
  {
    std::optional<std::string> fileName = name ? fileNameForName(name) : std::nullopt;
    if (!fileName) return NOTIFY_STATUS_INVALID_NAME;
    std::lock_guard guard(lock_);
    NameFile* file = nullptr;
    if (uint32_t status = nameFileLocked(*fileName, &file)) return status;
    // A registration follows the folder as a post does; the watcher does
    // from then on.
    if (!ownFolderCurrentLocked(true)) {
      doneWithLocked(file);
      return NOTIFY_STATUS_FAILED;
    }
    // The watcher also follows the folder, so every token needs it.
    uint32_t index;
    if (!startWatcherLocked()) {
      doneWithLocked(file);
      return NOTIFY_STATUS_FAILED;
    }
    if (delivery) wantPostsLocked();
    if (!freeIndices_.empty()) {
      index = freeIndices_.front();
      freeIndices_.pop_front();
    } else if (nextIndex_ < (1u << kIndexBits)) {
      index = nextIndex_++;
    } else {
      doneWithLocked(file);
      return NOTIFY_STATUS_FAILED;
    }
    std::atomic<Slot*>& chunk = chunks_[index / kChunkSize];
    if (!chunk.load(std::memory_order_relaxed)) chunk.store(new Slot[kChunkSize], std::memory_order_release);
    Slot& slot = chunk.load(std::memory_order_relaxed)[index % kChunkSize];
    // The token's high bits count the slot's uses (1 … 2047), so a cancelled
    // token stays invalid for the next 2046 registrations in its slot.
    slot.reuse = slot.reuse % 2047 + 1;
    const int token = static_cast<int>((slot.reuse << kIndexBits) | index);
    slot.file.store(file, std::memory_order_relaxed);
    const uint64_t now = file->observed();
    slot.lastChecked.store(now, std::memory_order_relaxed);
    slot.lastDelivered = now;
    slot.delivery = std::move(delivery);
    file->slots.push_back(&slot);
    slot.token.store(token, std::memory_order_release);
    *outToken = token;
    takeForcedLocked(due);
  }
  submit(due);
  return NOTIFY_STATUS_OK;
}

uint32_t Center::check(int token, int* outChanged) {
  if (!outChanged) return NOTIFY_STATUS_INVALID_REQUEST;
  Slot* slot = lookup(token);
  if (!slot) return NOTIFY_STATUS_INVALID_TOKEN;
  const uint64_t now = slot->file.load(std::memory_order_relaxed)->observed();
  const bool changed = now != slot->lastChecked.load(std::memory_order_relaxed);
  if (changed) slot->lastChecked.store(now, std::memory_order_relaxed);
  *outChanged = changed ? 1 : 0;
  return NOTIFY_STATUS_OK;
}

uint32_t Center::setState(int token, uint64_t state) {
  Slot* slot = lookup(token);
  if (!slot) return NOTIFY_STATUS_INVALID_TOKEN;
  slot->file.load(std::memory_order_relaxed)->own->stateRef().store(state, std::memory_order_release);
  return NOTIFY_STATUS_OK;
}

uint32_t Center::getState(int token, uint64_t* outState) {
  if (!outState) return NOTIFY_STATUS_INVALID_REQUEST;
  Slot* slot = lookup(token);
  if (!slot) return NOTIFY_STATUS_INVALID_TOKEN;
  *outState = slot->file.load(std::memory_order_relaxed)->own->loadState();
  return NOTIFY_STATUS_OK;
}

uint32_t Center::cancel(int token) {
  std::lock_guard guard(lock_);
  Slot* slot = lookup(token);
  if (!slot) return NOTIFY_STATUS_INVALID_TOKEN;
  slot->token.store(-1, std::memory_order_release);
  if (slot->delivery) {
    slot->delivery->active.store(false, std::memory_order_release);
    slot->delivery.reset();
  }
  NameFile* file = slot->file.load(std::memory_order_relaxed);
  file->slots.erase(std::find(file->slots.begin(), file->slots.end(), slot));
  freeIndices_.push_back(static_cast<uint32_t>(token) & ((1u << kIndexBits) - 1));
  doneWithLocked(file);
  return NOTIFY_STATUS_OK;
}

// ---- Payload posts ---------------------------------------------------------------

// The number is taken under the lock, through the counter as a post finds it
// at the folder's path (trusting the watcher's events, as a named post does,
// where they can tell); the file is written outside the lock. This process's
// observers get the post from here, so the watcher leaves it alone.
uint32_t Center::postPayload(const char* name, KRDictionaryRef userInfo) {
  if (!name || !fileNameForName(name)) return NOTIFY_STATUS_INVALID_NAME;
  std::string payload;
  if (uint32_t status = encodeMessagePayload(userInfo, payload)) return status;
  std::shared_ptr<const NotifyFolder> folder;
  uint64_t sequence = 0;
  bool sweep = false, observed = false, followed;
  std::vector<Due> tokensDue;
  std::vector<PendingMessage> pending;
  {
    std::lock_guard guard(lock_);
    NameFile* counter = nullptr;
    if (uint32_t status = messageCounterLocked(&counter)) return status;
    (void)startWatcherLocked();
    const bool watched = watchedLocked(counter, tokensDue, pending) && own_->stillLinked();
    followed = watched || currentOwnFileLocked(counter);
    if (followed) {
      sequence = counter->own->generationRef().fetch_add(1, std::memory_order_acq_rel) + 1;
      folder = own_;
      (void)payloads_.inbox(FolderKind::own).take(sequence);
      observed = payloads_.observes(name);
      sweep = !sweptOnce_ || sequence % kSweepEvery == 0;
      sweptOnce_ = true;
    }
    takeForcedLocked(tokensDue);
  }
  // What the watcher's events brought, this post took.
  submit(tokensDue);
  deliverMessages(pending);
  if (!followed) return NOTIFY_STATUS_FAILED;
  const std::string_view nameBytes(name);
  const std::string header = messageHeader(sequence, nameBytes, payload.size());
  const std::string_view pieces[] = {header, nameBytes, payload};
  if (int rc = folder->writeMessage(sequence, pieces)) {
    QB_LOG_ERROR(notifyLog(), "Cannot write the notify message of %{public}s in %{public}s: %{kestovar.errno}d", name,
                 folder->path().c_str(), rc);
    return NOTIFY_STATUS_FAILED;
  }
  if (sequence > NOTIFY_MESSAGES_KEPT) folder->removeMessage(sequence - NOTIFY_MESSAGES_KEPT);
  if (sweep) folder->sweepMessages(sequence, NOTIFY_MESSAGES_KEPT, NOTIFY_MESSAGE_LIFETIME);
  if (!observed) return NOTIFY_STATUS_OK;
  auto message = std::make_shared<ReceivedMessage>();
  message->name = name;
  if (userInfo)
    message->userInfo = kr::adopt(
        static_cast<KRDictionaryRef>(static_cast<KRTypeRef>(
            KRPropertyListCreateDeepCopy(nullptr, asPropertyList(userInfo), kKRPropertyListImmutable))));
  message->sender = folder->owner();
  std::vector<PayloadDue> due;
  {
    std::lock_guard guard(lock_);
    payloads_.collect(FolderKind::own, sequence, message, due);
  }
  PayloadObservers::submit(due);
  return NOTIFY_STATUS_OK;
}

uint32_t Center::addPayloadObserver(const char* name, const dispatch::Queue& queue, notify_payload_handler_t handler,
                                    int* outObserver) {
  if (!outObserver) return NOTIFY_STATUS_INVALID_REQUEST;
  *outObserver = -1;
  if (!queue || !handler) return NOTIFY_STATUS_INVALID_REQUEST;
  if (!name || !fileNameForName(name)) return NOTIFY_STATUS_INVALID_NAME;
  std::lock_guard guard(lock_);
  NameFile* counter = nullptr;
  if (uint32_t status = messageCounterLocked(&counter)) return status;
  // An observer follows the folder as a registration does, through the
  // watcher from then on.
  if (!ownFolderCurrentLocked(true) || !startWatcherLocked()) return NOTIFY_STATUS_FAILED;
  const int id = payloads_.add(name, queue, std::move(handler), counter->own->loadGeneration(),
                               counter->system->loadGeneration());
  if (id < 0) return NOTIFY_STATUS_FAILED;
  *outObserver = id;
  return NOTIFY_STATUS_OK;
}

uint32_t Center::removePayloadObserver(int observer) {
  std::lock_guard guard(lock_);
  return payloads_.remove(observer) ? NOTIFY_STATUS_OK : NOTIFY_STATUS_INVALID_TOKEN;
}

uint32_t Center::messageCounterLocked(NameFile** out) {
  if (!messageCounter_) {
    NameFile* file = nullptr;
    if (uint32_t status = nameFileLocked(NotifyFolder::kMessageCounterFile, &file)) return status;
    file->kept = true;
    messageCounter_ = file;
  }
  *out = messageCounter_;
  return NOTIFY_STATUS_OK;
}

// The counter's file was made anew or replaced in a folder: numbers there may
// have started again, so the inboxes and the observers start from the
// counters as they are now.
void Center::restartMessagesLocked() {
  payloads_.restart(FolderKind::own, messageCounter_->own->loadGeneration());
  payloads_.restart(FolderKind::system, messageCounter_->system->loadGeneration());
}

void Center::takeMessageLocked(FolderKind kind, uint64_t sequence, std::vector<PendingMessage>& pending) {
  const std::shared_ptr<const NotifyFolder>& folder = kind == FolderKind::own ? own_ : system_;
  if (folder && payloads_.inbox(kind).take(sequence)) pending.push_back({folder, kind, sequence});
}

// Events were lost: whatever the folders hold that was not taken yet.
void Center::rescanMessagesLocked(std::vector<PendingMessage>& pending) {
  for (FolderKind kind : {FolderKind::own, FolderKind::system}) {
    const std::shared_ptr<const NotifyFolder>& folder = kind == FolderKind::own ? own_ : system_;
    if (!folder) continue;
    for (uint64_t sequence : folder->messageSequences()) takeMessageLocked(kind, sequence, pending);
  }
}

void Center::deliverMessages(std::vector<PendingMessage>& pending) {
  if (pending.empty()) return;
  std::vector<std::pair<const PendingMessage*, std::shared_ptr<const ReceivedMessage>>> read;
  for (const PendingMessage& p : pending) {
    std::string why;
    std::optional<std::string> bytes = p.folder->readMessageFile(p.sequence, why);
    std::optional<Message> message;
    if (bytes) {
      message = readMessage({reinterpret_cast<const uint8_t*>(bytes->data()), bytes->size()}, &why);
      if (message && message->sequence != p.sequence) {
        why = "numbered " + std::to_string(message->sequence);
        message.reset();
      }
    }
    if (!message) {
      // A message removed before it was read (no reason) was posted long ago
      // or is one of very many; anything else is not a message.
      if (!why.empty())
        QB_LOG_ERROR(notifyLog(), "Ignoring %{public}s in %{public}s: %{public}s",
                     messageFileName(p.sequence).c_str(), p.folder->path().c_str(), why.c_str());
      continue;
    }
    auto received = std::make_shared<ReceivedMessage>();
    received->name = std::move(message->name);
    received->userInfo = std::move(message->userInfo);
    received->sender = p.folder->owner();
    read.emplace_back(&p, std::move(received));
  }
  std::vector<PayloadDue> due;
  {
    std::lock_guard guard(lock_);
    for (auto& [p, message] : read) payloads_.collect(p->kind, p->sequence, message, due);
  }
  PayloadObservers::submit(due);
  pending.clear();
}

// ---- Deliveries ------------------------------------------------------------------

// One delivery to every dispatch token of the name whose generation moved
// since that token's last delivery.
void Center::collectDueLocked(NameFile* file, std::vector<Due>& due) {
  const uint64_t now = file->observed();
  for (Slot* slot : file->slots) {
    if (!slot->delivery || slot->lastDelivered == now) continue;
    slot->lastDelivered = now;
    due.push_back({slot->delivery, slot->token.load(std::memory_order_relaxed)});
  }
}

void Center::collectAllDueLocked(std::vector<Due>& due) {
  for (auto& [fileName, file] : names_) collectDueLocked(file, due);
}

void Center::takeForcedLocked(std::vector<Due>& due) {
  if (!forcedPending_) return;
  forcedPending_ = false;
  collectAllDueLocked(due);
}

void Center::submit(std::vector<Due>& due) {
  for (Due& d : due) {
    d.delivery->queue.async([delivery = std::move(d.delivery), token = d.token] {
      if (delivery->active.load(std::memory_order_acquire)) delivery->handler(token);
    });
  }
}

// ---- The watcher thread ----------------------------------------------------------

bool Center::startWatcherLocked() {
  if (watcherRunning_) return true;
  inotify_ = inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
  if (inotify_ >= 0) {
    // Without it posts do not take the watcher's events, and look at the
    // folder's path themselves.
    wake_ = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    watchLocked(ownWatch_, systemWatch_, own_.get(), places_.own);
    if (ownWatch_.folder < 0) {
      close(inotify_);
      inotify_ = -1;
      ownWatch_ = {};
    }
  }
  if (inotify_ < 0)
    QB_LOG_ERROR(notifyLog(), "inotify is not available (%{kestovar.errno}d); polling for notifications", errno);
  // Without a watch on the system folder only root's posts go unseen until
  // the next change of one of our own names.
  if (inotify_ >= 0 && places_.system) watchLocked(systemWatch_, ownWatch_, system_.get(), *places_.system);
  try {
    std::thread([this] {
      pthread_setname_np(pthread_self(), "notify-watcher");
      inotify_ >= 0 ? watch() : poll();
    }).detach();
  } catch (const std::system_error&) {
    return false;
  }
  watcherRunning_ = true;
  return true;
}

// From the first dispatch token on, the watcher also wakes on posts; the
// watches are only widened (same watch descriptors), so no event is lost.
void Center::wantPostsLocked() {
  if (wantPosts_) return;
  wantPosts_ = true;
  if (inotify_ < 0) return;
  if (own_ && ownWatch_.folder >= 0)
    (void)inotify_add_watch(inotify_, procPath(own_->fd()).c_str(), kFolderMask | IN_MODIFY);
  if (system_ && systemWatch_.folder >= 0)
    (void)inotify_add_watch(inotify_, procPath(system_->fd()).c_str(), kFolderMask | IN_MODIFY);
}

int Center::retryTimeoutLocked() const {
  if (ownMissing_) return kOwnRetryMs;
  // Without a watch on a folder's parent, the folder's removal shows only at
  // its path.
  if (ownWatch_.parent >= 0 && (!places_.system || systemWatch_.parent >= 0)) return -1;
  auto left = std::chrono::ceil<std::chrono::milliseconds>(nextLook_ - std::chrono::steady_clock::now());
  return static_cast<int>(std::clamp<long long>(left.count(), 0, INT_MAX));
}

// Looks at the folders' paths again: the own folder while it is missing, and
// both once a second.
void Center::lookAgainLocked() {
  const auto now = std::chrono::steady_clock::now();
  const bool periodic = now >= nextLook_;
  if (periodic) nextLook_ = now + kLookAgain;
  if (ownMissing_ || periodic) {
    if (!own_->isCurrent()) (void)reopenOwnLocked(false);
    else ownMissing_ = false;
  }
  if (periodic && places_.system && (!system_ || !system_->isCurrent())) reopenSystemLocked();
}

// Whether a post may trust the watcher's view of the own folder and of the
// name's file. The kernel queues a watch's events before the change that
// makes them returns, so a post first takes the events still unread: a
// folder renamed or replaced, or a name's file removed, before the post is
// then known to it however late the watcher thread runs. When what was taken
// changes how long the watcher waits (the folder missing, a parent no longer
// watched), the watcher is told.
bool Center::watchedLocked(NameFile* file, std::vector<Due>& due, std::vector<PendingMessage>& pending) {
  if (wake_ < 0 || ownWatch_.folder < 0 || ownWatch_.parent < 0) return false;
  const bool timedBefore = retryTimeoutLocked() >= 0, missingBefore = ownMissing_;
  const bool read = takeEventsLocked(true, due, pending);
  if ((retryTimeoutLocked() >= 0 && !timedBefore) || (ownMissing_ && !missingBefore)) {
    const uint64_t one = 1;
    (void)!write(wake_, &one, sizeof one);
  }
  return read && !file->stale && !ownMissing_ && !postedGone_ && ownWatch_.folder >= 0 && ownWatch_.parent >= 0;
}

// Reads and handles the events queued: one buffer of them, or with `all`
// every event queued when it starts (it stops at a read that leaves room in
// the buffer, since the queue was empty then). False when reading fails.
bool Center::takeEventsLocked(bool all, std::vector<Due>& due, std::vector<PendingMessage>& pending) {
  alignas(inotify_event) char buffer[16 * (sizeof(inotify_event) + NAME_MAX + 1)];
  constexpr ssize_t kLargestEvent = sizeof(inotify_event) + NAME_MAX + 1;
  for (;;) {
    const ssize_t n = read(inotify_, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return true;
    if (n == 0) errno = EIO;
    if (n <= 0) return false;
    handleEventsLocked(buffer, n, due, pending);
    if (!all || n + kLargestEvent <= static_cast<ssize_t>(sizeof buffer)) return true;
  }
}

// Delivers the names that changed and follows folders that go away.
void Center::handleEventsLocked(const char* buffer, ssize_t length, std::vector<Due>& due,
                                std::vector<PendingMessage>& pending) {
  bool overflow = false, posted = false, recheckOwn = false, recheckSystem = false;
  for (ssize_t at = 0; at < length;) {
    const auto* event = reinterpret_cast<const inotify_event*>(buffer + at);
    at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
    if (event->mask & IN_Q_OVERFLOW) {
      overflow = recheckOwn = recheckSystem = true;
      continue;
    }
    if (event->wd == ownWatch_.parent || event->wd == systemWatch_.parent) {
      const bool self = event->mask & kFolderGone;
      if (event->mask & IN_IGNORED) {
        if (event->wd == ownWatch_.parent) ownWatch_.parent = -1;
        if (event->wd == systemWatch_.parent) systemWatch_.parent = -1;
      }
      if (event->wd == ownWatch_.parent) recheckOwn |= self || namesFolder(*event, places_.own);
      if (event->wd == systemWatch_.parent) recheckSystem |= self || namesFolder(*event, *places_.system);
      continue;
    }
    // Events of a folder that was replaced meanwhile are not ours any more.
    const bool inOwn = event->wd == ownWatch_.folder;
    if (!inOwn && event->wd != systemWatch_.folder) continue;
    if (event->mask & kFolderGone) {
      if (event->mask & IN_IGNORED) (inOwn ? ownWatch_ : systemWatch_).folder = -1;
      (inOwn ? recheckOwn : recheckSystem) = true;
      continue;
    }
    if (!event->len) continue;
    if (std::optional<uint64_t> sequence = messageSequence(event->name)) {
      // A message renamed into place (written whole before).
      if ((event->mask & IN_MOVED_TO) && !payloads_.empty())
        takeMessageLocked(inOwn ? FolderKind::own : FolderKind::system, *sequence, pending);
      continue;
    }
    if (std::strcmp(event->name, NotifyFolder::kPostedFile) == 0) {
      // A post of some name: the names' generations tell which.
      if (event->mask & IN_MODIFY) posted = true;
      if (inOwn && (event->mask & (IN_DELETE | IN_MOVED_FROM))) postedGone_ = true;
      continue;
    }
    auto it = names_.find(event->name);
    if (it == names_.end()) continue;
    NameFile* file = it->second;
    if (event->mask & (IN_CREATE | IN_MOVED_TO)) inOwn ? refreshOwnLocked(file) : attachSystemLocked(file);
    if (inOwn && (event->mask & (IN_DELETE | IN_MOVED_FROM))) file->stale = true;
    collectDueLocked(file, due);
  }
  if (recheckOwn) {
    if (!own_->isCurrent()) (void)reopenOwnLocked(false);
    else if (ownWatch_.folder < 0) watchLocked(ownWatch_, systemWatch_, own_.get(), places_.own);
  }
  if (recheckSystem && places_.system) {
    if (!system_ || !system_->isCurrent()) reopenSystemLocked();
    else if (systemWatch_.folder < 0) watchLocked(systemWatch_, ownWatch_, system_.get(), *places_.system);
  }
  if (overflow) {
    // Creations may have been lost with the rest.
    for (auto& [fileName, file] : names_) {
      refreshOwnLocked(file);
      attachSystemLocked(file);
    }
  }
  if (overflow || posted) collectAllDueLocked(due);
  if (overflow && !payloads_.empty()) rescanMessagesLocked(pending);
}

// The watcher thread: wakes on every change in the watched folders, and when
// a post that took its events tells it to wait anew. Events are read under
// the lock, so whoever holds it has either every event the kernel queued
// handled or still queued, never read and not yet handled.
void Center::watch() {
  int timeout;
  {
    std::lock_guard guard(lock_);
    timeout = retryTimeoutLocked();
  }
  for (;;) {
    pollfd waits[2] = {{inotify_, POLLIN, 0}, {wake_, POLLIN, 0}};
    const int ready = ::poll(waits, wake_ >= 0 ? 2 : 1, timeout);
    if (ready < 0 && errno == EINTR) continue;
    if (ready > 0 && (waits[1].revents & POLLIN)) {
      uint64_t count;
      (void)!read(wake_, &count, sizeof count);
    }
    std::vector<Due> due;
    std::vector<PendingMessage> pending;
    bool ok = ready >= 0;
    int error = ok ? 0 : errno;
    {
      std::lock_guard guard(lock_);
      if (ready == 0) lookAgainLocked();
      // One buffer at a time, so that posts wait at most for one.
      else if (ok && !(ok = takeEventsLocked(false, due, pending))) error = errno;
      if (!ok) {
        // Posts stop trusting watches that nobody reads.
        close(inotify_);
        inotify_ = -1;
        ownWatch_ = {};
        systemWatch_ = {};
      }
      takeForcedLocked(due);
      timeout = retryTimeoutLocked();
    }
    submit(due);
    deliverMessages(pending);
    if (!ok) {
      QB_LOG_ERROR(notifyLog(), "Reading inotify failed (%{kestovar.errno}d); polling for notifications", error);
      return poll();
    }
  }
}

// Without inotify: look at every name, and at the folders, a few times a
// second.
void Center::poll() {
  for (;;) {
    std::this_thread::sleep_for(kPollInterval);
    std::vector<Due> due;
    std::vector<PendingMessage> pending;
    {
      std::lock_guard guard(lock_);
      lookAgainLocked();
      for (auto& [fileName, file] : names_)
        if (file->systemFile == FileIdentity{}) attachSystemLocked(file);
      collectAllDueLocked(due);
      if (!payloads_.empty()) rescanMessagesLocked(pending);
      takeForcedLocked(due);
    }
    submit(due);
    deliverMessages(pending);
  }
}

}  // namespace notify
