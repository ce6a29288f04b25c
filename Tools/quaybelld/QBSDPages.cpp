// QBSDPages.cpp — the sessions' pages, their order and the death records.
#include "QBSDPages.h"

#include "Kelvane/KRDictionary.h"
#include "Kelvane/KRNumber.h"
#include "Kelvane/KRString.h"
#include "System/AuditToken.h"

#include <algorithm>
#include <deque>
#include <map>

namespace qbsd::pages {
namespace {

// The number of slots publish fills at most. Positions run from 1 to the length of the order and
// are stored in 16 bits.
constexpr uint32_t kCapacity = 810;

struct PublishedSlot {
  uint32_t flags = 0;
  uint16_t position = 0;
  int32_t pid = 0;
  int32_t pidVersion = 0;
  uint64_t bundleHash = 0;
  uint32_t seed = 0;
  // Leaves the seed out on purpose. A freshly built slot still has seed 0, so comparing seeds
  // would make each slot look changed on every publish.
  bool operator==(const PublishedSlot& o) const {
    return flags == o.flags && position == o.position && pid == o.pid && pidVersion == o.pidVersion &&
           bundleHash == o.bundleHash;
  }
};

// What the daemon remembers about a page between publishes. order is the authority for front to
// back; publishedCount and front record what was last written, so that publish can clear leftover
// slots and skip an unchanged front.
struct SessionPage {
  QBSharedMemoryRef page = nullptr;  // one reference, for the daemon's life
  std::vector<uint32_t> order;       // front to back
  uint32_t publishedCount = 0;
  uint32_t front = 0;
};

// Made on first use, because the observer below is registered during static initialization, and
// never freed, so no exit order can destroy it too early. The same holds for published() and
// deaths().
std::map<QBSessionID, SessionPage>& pages() {
  static auto* all = new std::map<QBSessionID, SessionPage>();
  return *all;
}
// The last content written for each application, keyed by the low half of its serial number and
// shared by all sessions.
std::map<uint32_t, PublishedSlot>& published() {
  static auto* slots = new std::map<uint32_t, PublishedSlot>();
  return *slots;
}
// One counter for all sessions. 0 is not handed out, since it marks an application that has not
// been published.
uint32_t gNextSeed = 1;

struct DeathRecord {
  pid_t pid;
  uid_t owner;
  kr::Ref<KRDictionaryRef> information;
};
std::deque<DeathRecord>& deaths() {
  static auto* records = new std::deque<DeathRecord>();
  return *records;
}
constexpr size_t kDeathRecordsKept = 64;

// A missing key and a value that is not a boolean both count as false.
bool boolean(const Application& application, const char* key) {
  KRTypeRef value = KRDictionaryGetValue(application.information.get(), kr::constantString(key));
  return value && KRGetTypeID(value) == KRBooleanGetTypeID() && KRBooleanGetValue(static_cast<KRBooleanRef>(value));
}

bool typeIs(const Application& application, const char* type) {
  KRTypeRef value = KRDictionaryGetValue(application.information.get(), KRSTR("ApplicationType"));
  return value && KREqual(value, kr::constantString(type));
}

// An application with no ApplicationType, or an unknown one, has a place; only these two types are
// left out.
bool hasPlace(const Application& application) { return !typeIs(application, "BackgroundOnly") && !typeIs(application, "UIElement"); }

// Builds the slot's flag word from the record and the check-in state. An application that is
// ready, checked in and has a place, with nothing else set, gives 0x40 + 0x80 + 0x100 = 0x1C0;
// hiding it makes that 0x1C1.
uint32_t flagsOf(const Application& application) {
  uint32_t flags = 0;
  if (boolean(application, "Hidden")) flags |= 0x1;
  if (typeIs(application, "BackgroundOnly")) flags |= 0x10;
  if (typeIs(application, "UIElement")) flags |= 0x20;
  if (application.ready) flags |= 0x40;
  if (application.checkedIn) flags |= 0x80;
  if (application.checkedIn && hasPlace(application)) flags |= 0x100;
  if (boolean(application, "QBRecordingOrvaneEvents")) flags |= 0x200;
  if (boolean(application, "QBPersistenceSuppressRelaunchAtLogin")) flags |= 0x400;
  if (boolean(application, "QBApplicationWasTerminatedByTALKey")) flags |= 0x800;
  if (boolean(application, "QBStoppedState")) flags |= 0x1000;
  if (boolean(application, "QBApplicationWouldBeTerminatedByTALKey")) flags |= 0x2000;
  if (boolean(application, "QBApplicationReadyToBeFrontableKey")) flags |= 0x4000;
  if (KRDictionaryGetValue(application.information.get(), KRSTR("QBActivePageUserVisibleOriginsKey")) ||
      KRDictionaryGetValue(application.information.get(), KRSTR("QBPluginBundleIdentifierKey")))
    flags |= 0x8000;
  return flags;
}

uint64_t bundleHashOf(const Application& application) {
  KRTypeRef identifier = KRDictionaryGetValue(application.information.get(), KRSTR("KRBundleIdentifier"));
  if (!identifier || KRGetTypeID(identifier) != KRStringGetTypeID()) return 0;
  const uint64_t hash = KRHash(identifier);
  // 0 stands for an application without an identifier, so a real hash of 0 is stored as 1.
  return hash ? hash : 1;
}

// Writes into the record directly, without a notification, so publishing does not set off another
// publish. ChangeCount is not part of the slot, so writing it does not make the slot differ
// either.
void setChangeCount(const Application& application, uint32_t seed) {
  const int64_t value = seed;
  kr::Ref<KRNumberRef> number = kr::adopt(KRNumberCreate(nullptr, kKRNumberSInt64Type, &value));
  KRDictionarySetValue(application.information.get(), KRSTR("ChangeCount"), number.get());
}

// Keeps the order in step with the applications that have a place in it:
// gone ones leave, newly checked-in ones come to the front.
void refreshOrder(SessionPage& entry, const Session& session) {
  std::vector<uint32_t> kept;
  // Those that stay keep their relative order. Check-in is not asked for here, so an application
  // brought forward before it checked in keeps its place.
  for (uint32_t low : entry.order)
    for (const auto& app : session.applications)
      if (app->low == low && hasPlace(*app)) kept.push_back(low);
  // Each newcomer is inserted at the very front, so the last in the session's order ends up first:
  // with [5] kept and 7, then 9 new, the result is [9, 7, 5].
  for (const auto& app : session.applications)
    if (app->checkedIn && hasPlace(*app) && std::find(kept.begin(), kept.end(), app->low) == kept.end())
      kept.insert(kept.begin(), app->low);
  entry.order = std::move(kept);
}

const bool gObserving = [] {
  addApplicationObserver([](ApplicationEvent event, const Application& application) {
    if (event == ApplicationEvent::Died || event == ApplicationEvent::Quit) {
      // A copy, because the application's own dictionary can still change while the record has to
      // show it as it was at the end.
      kr::Ref<KRDictionaryRef> copy = kr::adopt(KRDictionaryCreateCopy(nullptr, application.information.get()));
      Session* session = State::shared().findSession(application.session);
      deaths().push_back({application.pid, session ? session->owner : application.uid, copy});
      // Records are appended at the back, so the one dropped beyond 64 is the oldest.
      if (deaths().size() > kDeathRecordsKept) deaths().pop_front();
      // Forgets the last content, so that a later publish under this number starts from seed 0 and
      // gets a new seed.
      published().erase(application.low);
    }
    publish(application.session);
  });
  return true;
}();

}  // namespace

QBSharedMemoryRef pageFor(QBSessionID session) {
  SessionPage& entry = pages()[session];
  // Created on first request. If creation fails the entry stays null and the next call tries
  // again, so callers may get null. The reference belongs to the entry and must not be released by
  // them.
  if (!entry.page) entry.page = _QBSharedMemoryPageCreate(session);
  return entry.page;
}

void publish(QBSessionID sessionID) {
  State& state = State::shared();
  std::lock_guard<std::recursive_mutex> guard(state.lock());
  Session* session = state.findSession(sessionID);
  QBSharedMemoryRef page = pageFor(sessionID);
  // The last way out before the page is locked; from there on the function runs through to the
  // unlock.
  if (!page || !session) return;
  SessionPage& entry = pages()[sessionID];
  refreshOrder(entry, *session);

  _QBSharedMemoryLock(page);
  uint32_t index = 0;
  for (const auto& app : session->applications) {
    if (index >= kCapacity) break;
    PublishedSlot slot;
    slot.flags = flagsOf(*app);
    auto place = std::find(entry.order.begin(), entry.order.end(), app->low);
    // Positions count from 1, so 0 is free to mean no place in the order. The first in the order
    // gets 1.
    slot.position = place == entry.order.end() ? 0 : static_cast<uint16_t>(place - entry.order.begin() + 1);
    slot.pid = app->pid;
    // The version tells two processes apart that had the same pid one after the other. It stays 0
    // when no audit token is found.
    if (auto token = sys::auditTokenForPid(app->pid)) slot.pidVersion = audit_token_to_pidversion(*token);
    slot.bundleHash = bundleHashOf(*app);
    PublishedSlot& last = published()[app->low];
    // A slot whose content changes gets a new seed, so that no reader takes
    // a mixture of the old and the new content, and cached records go stale.
    if (last.seed == 0 || !(last == slot)) {
      slot.seed = gNextSeed++;
      // After 4294967295 the counter wraps to 0 and is moved on to 1, keeping 0 for unpublished
      // applications.
      if (gNextSeed == 0) gNextSeed = 1;
      last = slot;
      setChangeCount(*app, slot.seed);
    }
    // Written even when the content is unchanged, because the index may differ: when an
    // application leaves, those after it move up one slot. An unchanged one keeps its old seed.
    _QBSharedMemorySetIndexedApplicationInformation(page, index, app->low, last.seed, last.flags, last.position,
                                                    static_cast<uint32_t>(last.pid),
                                                    static_cast<uint32_t>(last.pidVersion), last.bundleHash, 0, 0, 0,
                                                    0, 0);
    ++index;
  }
  // Clears what the shorter list leaves behind. With 5 slots before and 3 now, slots 3 and 4 are
  // cleared.
  for (uint32_t i = index; i < entry.publishedCount; ++i) _QBSharedMemoryClearIndexedApplicationInformation(page, i);
  _QBSharedMemorySetApplicationListCount(page, index);
  entry.publishedCount = index;

  // The front is the first in the order that is not hidden, and 0 if there is none, so hiding the
  // front application passes the front to the next one.
  uint32_t front = 0;
  for (uint32_t low : entry.order) {
    auto app = state.application(low);
    if (app && !boolean(*app, "Hidden")) {
      front = low;
      break;
    }
  }
  if (front != entry.front) {
    _QBSharedMemorySetFrontASNLow(page, front);
    _QBSharedMemorySetMenuBarOwnerASNLow(page, front);
    entry.front = front;
  }
  // Raised on every publish, whether or not anything changed, and inside the page's lock together
  // with the content they stand for.
  _QBSharedMemoryBumpApplicationListSeed(page);
  _QBSharedMemoryBumpVisibleApplicationListSeed(page);
  _QBSharedMemoryBumpApplicationInformationSeed(page);
  _QBSharedMemoryUnlock(page);
}

// The seed of the content last written for this application, or 0 if there is none.
uint32_t informationSeed(uint32_t low) {
  auto found = published().find(low);
  return found == published().end() ? 0 : found->second.seed;
}

std::vector<uint32_t> order(QBSessionID session, bool includeHidden) {
  std::vector<uint32_t> lows;
  auto found = pages().find(session);
  // Uses find, so that asking for an unknown session does not create an entry.
  if (found == pages().end()) return lows;
  for (uint32_t low : found->second.order) {
    auto app = State::shared().application(low);
    if (app && (includeHidden || !boolean(*app, "Hidden"))) lows.push_back(low);
  }
  return lows;
}

bool bringToFront(const Application& application) {
  if (!hasPlace(application)) return false;
  SessionPage& entry = pages()[application.session];
  // Removing it first keeps each application in the order only once. One that was not yet in the
  // order is simply added.
  entry.order.erase(std::remove(entry.order.begin(), entry.order.end(), application.low), entry.order.end());
  entry.order.insert(entry.order.begin(), application.low);
  publish(application.session);
  return true;
}

// Moves the listed applications, in the given order, to just behind after, or to the front if
// after is 0 or not in the order. From [1, 2, 3, 4], the list [4, 2] with after 1 gives [1, 4, 2,
// 3]; with after 0 it gives [4, 2, 1, 3].
void orderApplications(QBSessionID session, const std::vector<uint32_t>& lows, uint32_t after) {
  SessionPage& entry = pages()[session];
  std::vector<uint32_t> moved;
  // Drops numbers that are not in the order and repeated ones. after itself is left out too, since
  // it has to stay in rest to mark the spot.
  for (uint32_t low : lows)
    if (std::find(entry.order.begin(), entry.order.end(), low) != entry.order.end() &&
        std::find(moved.begin(), moved.end(), low) == moved.end() && low != after)
      moved.push_back(low);
  std::vector<uint32_t> rest;
  for (uint32_t low : entry.order)
    if (std::find(moved.begin(), moved.end(), low) == moved.end()) rest.push_back(low);
  auto at = after ? std::find(rest.begin(), rest.end(), after) : rest.end();
  auto insertAt = after && at != rest.end() ? at + 1 : rest.begin();
  rest.insert(insertAt, moved.begin(), moved.end());
  entry.order = std::move(rest);
  publish(session);
}

KRDictionaryRef copyDeathInformation(pid_t pid, bool consume, uid_t* owner) {
  auto& records = deaths();
  // Searches from the newest, because the system reuses process identifiers and an older record
  // may carry the same pid. The caller owns the reference returned; without a record the result is
  // null and owner is left untouched.
  for (auto it = records.rbegin(); it != records.rend(); ++it) {
    if (it->pid != pid) continue;
    // Retained before the record is erased, which would otherwise drop the reference the caller is
    // to receive.
    KRDictionaryRef info = static_cast<KRDictionaryRef>(KRRetain(it->information.get()));
    if (owner) *owner = it->owner;
    // A reverse iterator's base lies one element further on, so it is advanced first to name the
    // very record found. Erasing invalidates the iterators, which is harmless because the function
    // returns at once.
    if (consume) records.erase(std::next(it).base());
    return info;
  }
  return nullptr;
}

}  // namespace qbsd::pages
