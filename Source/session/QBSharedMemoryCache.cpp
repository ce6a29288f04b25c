// QBSharedMemoryCache.cpp — the client's pages: the process-wide cache of one
// page per session (touched only on the serial queue "sharedMemQ"), fetching
// a session's page from the session daemon (command 110), the readers' own
// per-thread references, and the session-level values read from a page.
//
// Readers on hot paths (the running test, a page-answered item, the list
// and front-application reads) do not go through the queue: each thread
// keeps its own references to the pages it read, tagged with the cache's
// generation, which every change of the cache raises. While the generation
// is unchanged a thread uses its reference without any lock, count change
// or allocation; the page cannot go away under it, since the thread holds a
// reference of its own.
#include "session/QBSharedMemoryPage.h"

#include "DWQ/DWQCollections.h"
#include "DWQ/DWQDescriptors.h"
#include "Dispatch/Queue.h"
#include "Quaybell/session/QBApplicationInformation.h"
#include "Quaybell/session/QBSessionASN.h"
#include "base/QBLogging.h"
#include "session/QBClientToServerConnection.h"
#include "session/QBSessionASNInternal.h"
#include "session/QBSessionNeighbours.h"

#include <sys/mman.h>
#include <unistd.h>

#include <atomic>
#include <map>
#include <string>

using namespace Quaybell::SharedMemory;

namespace {

// Never destroyed: a session daemon's restart notification may still reach
// the cache on a worker thread while the process exits.
const dispatch::Queue& cacheQueue() {
  static const dispatch::Queue* const queue = new dispatch::Queue(dispatch::Queue::serial("sharedMemQ"));
  return *queue;
}

// Session → page (one reference each); only on the cache queue.
std::map<int64_t, QBSharedMemoryPage*>& cache() {
  static auto* pages = new std::map<int64_t, QBSharedMemoryPage*>();
  return *pages;
}

// Raised by every change of the cache.
std::atomic<uint64_t> gGeneration{1};

void changed() { gGeneration.fetch_add(1, std::memory_order_acq_rel); }

bool destroyed(const QBSharedMemoryPage* page) {
  return (page->header(kMetaInformationFlagsOffset) & kMetaPageDestroyed) != 0;
}

std::string cacheDescription() {
  std::string text = "{";
  for (const auto& [session, page] : cache()) {
    kr::Ref<KRStringRef> d = kr::adopt(KRCopyDescription(page->coreObject()));
    text += " " + std::to_string(session) + " = " + std::string(kr::utf8(d.get())) + ";";
  }
  return text + " }";
}

// The cached page of the session (+1), dropping one the daemon destroyed.
QBSharedMemoryPage* lookUp(QBSessionID session) {
  return cacheQueue().sync([&]() -> QBSharedMemoryPage* {
    auto found = cache().find(session);
    if (found == cache().end()) return nullptr;
    QBSharedMemoryPage* page = found->second;
    if (destroyed(page)) {
      QB_LOG_INFO(Quaybell::rqeLog(),
                  "SHAREDMEMORY: Page for session %{public}d has been destroyed, so removing it and returning NULL.",
                  session);
      cache().erase(found);
      changed();
      KRRelease(page->coreObject());
      return nullptr;
    }
    KRRetain(page->coreObject());
    return page;
  });
}

// Asks the session daemon for the session's page (+1), or null.
QBSharedMemoryPage* fetch(QBSessionID session) {
  QBClientToServerConnection server(session);
  if (!server.connection) return nullptr;
  dwq_object_t message = createQBMessage(110);
  dwq_object_t reply = server.sendWithReply(message);
  dwq_release(message);
  QBSharedMemoryPage* made = nullptr;
  if (dwq_get_type(reply) == DWQ_TYPE_DICTIONARY && dwq_dictionary_get_bool(reply, "success")) {
    dwq_object_t memory = dwq_dictionary_get_value(reply, "qbinfopage");
    void* address = nullptr;
    const size_t length = memory ? dwq_shmem_map(memory, &address) : 0;
    if (!memory) {
      QB_LOG_ERROR(Quaybell::rqeLog(),
                   "Didn't get qbinfopage back from server, so unable to setup client-side shared memory page");
    } else if (!address || length < kUsedLength) {
      QB_LOG_ERROR(Quaybell::rqeLog(), "Shared memory page length was incorrect, %ld vs expected %lu",
                   static_cast<long>(length), static_cast<unsigned long>(kUsedLength));
      if (address) ::munmap(address, length);
    } else {
      const auto* bytes = static_cast<const uint8_t*>(address);
      const uint32_t version = load32(bytes, kVersionOffset);
      const uint32_t size = load32(bytes, kSizeOffset);
      if (version == kVersion && size >= kUsedLength) {
        // The object owns the mapping from here on, and maps it a second
        // time; without that second mapping there is no page to hand out.
        made = new (kKRAllocatorDefault) QBSharedMemoryPage(address, length, true);
        if (!made) {
          ::munmap(address, length);
        } else if (!made->bytes()) {
          KRRelease(made->coreObject());
          made = nullptr;
        }
      } else {
        QB_LOG_ERROR(Quaybell::rqeLog(),
                     "Shared memory page version %d didn't match expected one (%d or size was incorrect (%d,%zu vs "
                     "expected %lu",
                     version, kVersion, size, length, static_cast<unsigned long>(kUsedLength));
        ::munmap(address, length);
      }
    }
  }
  dwq_release(reply);
  return made;
}

// A thread's own references to the pages it read.
struct ThreadPages {
  struct Entry {
    QBSessionID session = 0;
    uint64_t generation = 0;
    QBSharedMemoryPage* page = nullptr;
  };
  Entry entries[4];
  unsigned next = 0;
  ~ThreadPages() {
    for (Entry& e : entries)
      if (e.page) KRRelease(e.page->coreObject());
  }
};

thread_local ThreadPages tPages;

}  // namespace

// ---- The cache ----

QBSharedMemoryPage* QBSharedMemoryPage::CopyForSessionID(QBSessionID session, bool fetchIfNeeded) {
  session = NormalizeQBSessionID(session);
  if (session == 0) return nullptr;
  if (QBSharedMemoryPage* hit = lookUp(session)) return hit;
  if (!fetchIfNeeded) return nullptr;
  QBSharedMemoryPage* page = fetch(session);
  if (!page) return nullptr;
  cacheQueue().sync([&] {
    QBSharedMemoryPage*& slot = cache()[session];
    if (slot) KRRelease(slot->coreObject());
    slot = page;
    KRRetain(page->coreObject());
    QB_LOG_DEBUG(Quaybell::rqeLog(), " SHARED MEMORY: %{public}s", cacheDescription().c_str());
    // Pages of sessions that have no applications left are not kept.
    for (auto it = cache().begin(); it != cache().end();) {
      QBSharedMemoryPage* other = it->second;
      if (other != page && other->header(kApplicationCountOffset) == 0) {
        QB_LOG_DEBUG(Quaybell::rqeLog(), "Releasing shared memory page %{public}p / %{public}d with no applications from cache",
                     static_cast<const void*>(other->coreObject()), static_cast<int>(it->first));
        it = cache().erase(it);
        KRRelease(other->coreObject());
      } else {
        ++it;
      }
    }
    changed();
  });
  return page;
}

void QBSharedMemoryPage::InvalidateCachedSharedMemoryPages(QBSessionID session) {
  cacheQueue().sync([&] {
    if (session == kQBSessionAll) {
      QB_LOG_INFO(Quaybell::rqeLog(), "Removing all cached QBSharedMemoryRef objects.");
      for (auto& [id, page] : cache()) KRRelease(page->coreObject());
      cache().clear();
    } else {
      auto found = cache().find(session);
      if (found == cache().end()) return;
      KRRelease(found->second->coreObject());
      cache().erase(found);
    }
    changed();
  });
}

namespace Quaybell::SharedMemory {

const QBSharedMemoryPage* borrowPage(QBSessionID session) {
  ThreadPages& mine = tPages;
  const uint64_t generation = gGeneration.load(std::memory_order_acquire);
  ThreadPages::Entry* entry = nullptr;
  for (ThreadPages::Entry& e : mine.entries) {
    if (e.page && e.session == session) {
      if (e.generation == generation && !destroyed(e.page)) return e.page;
      entry = &e;
      break;
    }
  }
  if (!entry) entry = &mine.entries[mine.next++ % 4];
  if (entry->page) KRRelease(entry->page->coreObject());
  entry->page = QBSharedMemoryPage::CopyForSessionID(session, true);
  entry->session = session;
  entry->generation = generation;
  return entry->page;
}

}  // namespace Quaybell::SharedMemory

namespace Quaybell::SharedMemory {

void setCachedPageForTesting(QBSessionID session, QBSharedMemoryRef ref) {
  QBSharedMemoryPage* page = QBSharedMemoryPage::FromRef(ref);
  cacheQueue().sync([&] {
    auto found = cache().find(session);
    if (found != cache().end()) {
      KRRelease(found->second->coreObject());
      cache().erase(found);
    }
    if (page) {
      KRRetain(page->coreObject());
      cache()[session] = page;
    }
    changed();
  });
}

}  // namespace Quaybell::SharedMemory

// ---- What the connection and serial-number code ask of the pages ----

namespace Quaybell::Session {

uint32_t pageSystemProcessLowHalf(QBSessionID session, bool askDaemon) {
  QBSharedMemoryPage* page = QBSharedMemoryPage::CopyForSessionID(session, askDaemon);
  if (!page) return 0;
  const uint32_t low = page->header(kSystemProcessLowOffset);
  KRRelease(page->coreObject());
  return low;
}

pid_t pageApplicationPid(QBSessionID session, uint32_t low) {
  QBSharedMemoryPage* page = QBSharedMemoryPage::CopyForSessionID(session, false);
  if (!page) return 0;
  SlotValues slot;
  const pid_t pid = page->findSlotByASNLow(low, slot) && slot.valid() ? slot.pid : 0;
  KRRelease(page->coreObject());
  return pid;
}

}  // namespace Quaybell::Session

// ---- Exported ----

QBSharedMemoryRef _QBSharedMemoryCopyForSessionID(QBSessionID session, Boolean fetchIfNeeded) {
  QBSharedMemoryPage* page = QBSharedMemoryPage::CopyForSessionID(session, fetchIfNeeded);
  return page ? page->ref() : nullptr;
}

void _QBSharedMemoryInvalidateCachedSharedMemoryPages(QBSessionID session) {
  QBSharedMemoryPage::InvalidateCachedSharedMemoryPages(session);
}

uintptr_t _QBDebugGetSharedMemoryPageAddress(QBSessionID session) {
  QBSharedMemoryPage* page = QBSharedMemoryPage::CopyForSessionID(session, true);
  if (!page) return 0;
  const auto address = reinterpret_cast<uintptr_t>(page->bytes());
  KRRelease(page->coreObject());
  return address;
}

namespace {

// The last value a session-level seed function returned, logged when it moves.
void noteSeed(std::atomic<uint32_t>& last, uint32_t value, const char* format, QBSessionID session) {
  if (last.load(std::memory_order_relaxed) == value) return;
  last.store(value, std::memory_order_relaxed);
  QB_LOG_DEBUG(Quaybell::qbRQELog(0), format, session, value);
}

uint32_t headerOfSession(QBSessionID session, size_t offset) {
  session = NormalizeQBSessionID(session);
  const QBSharedMemoryPage* page = borrowPage(session);
  return page ? page->header(offset) : 0;
}

std::atomic<uint32_t> gFrontSeed{0}, gMenuBarSeed{0}, gListSeed{0}, gVisibleSeed{0}, gInformationSeed{0};

}  // namespace

uint32_t _QBGetFrontApplicationSeed(QBSessionID session) {
  const uint32_t seed = headerOfSession(session, kFrontSeedOffset);
  noteSeed(gFrontSeed, seed, "sessionID=%d frontApplicationSeed=%d", session);
  return seed;
}

uint32_t _QBGetMenuBarOwnerApplicationSeed(QBSessionID session) {
  const uint32_t seed = headerOfSession(session, kMenuBarOwnerSeedOffset);
  noteSeed(gMenuBarSeed, seed, "sessionID=%d menuBarOwnerApplicationSeed=%d", session);
  return seed;
}

uint32_t _QBGetApplicationListSeed(QBSessionID session) {
  const uint32_t seed = headerOfSession(session, kApplicationListSeedOffset);
  noteSeed(gListSeed, seed, "sessionID=%d applicationListSeed=%d", session);
  return seed;
}

uint32_t _QBGetVisibleApplicationListSeed(QBSessionID session) {
  const uint32_t seed = headerOfSession(session, kVisibleApplicationListSeedOffset);
  noteSeed(gVisibleSeed, seed, "sessionID=%d visibleApplicationListSeed=%d", session);
  return seed;
}

uint32_t _QBGetApplicationInformationSeed(QBSessionID session, QBASNRef asn) {
  const QBSessionID resolved = NormalizeQBSessionID(session);
  const QBSharedMemoryPage* page = resolved ? borrowPage(resolved) : nullptr;
  uint32_t high = 0, low = 0, seed = 0;
  if (!page) return 0;
  if (!asn) {
    seed = page->header(kApplicationInformationSeedOffset);
  } else if (_QBASNExtractHighAndLowParts(asn, &high, &low)) {
    if (high == 0 && low == 2) {
      high = 1;
      low = static_cast<uint32_t>(::getpid());
    } else if (high == 0 && low == 1) {
      low = page->header(kSystemProcessLowOffset);
    }
    SlotValues slot;
    if (high == 1 && page->findSlotByPid(static_cast<int32_t>(low), slot) && slot.valid()) seed = slot.infoSeed;
    if (high == 0 && low != 0 && page->findSlotByASNLow(low, slot) && slot.valid()) seed = slot.infoSeed;
  }
  if (gInformationSeed.load(std::memory_order_relaxed) != seed) {
    gInformationSeed.store(seed, std::memory_order_relaxed);
    QB_LOG_DEBUG(Quaybell::qbRQELog(0), "applicationInformationSeed(0x%x,0x%x) changed, session=%d result=%d", high,
                 low, session, seed);
  }
  return seed;
}

Boolean _QBIsApplicationRunning(QBSessionID session, QBASNRef asn) {
  const QBSessionID resolved = NormalizeQBSessionID(session);
  if (resolved != 0) {
    // The borrowed page is used only inside this block: the fallback below
    // may borrow again.
    const QBSharedMemoryPage* page = borrowPage(resolved);
    const uint32_t low = page ? ConvertToCanonicalASNLow(page, asn) : 0;
    SlotValues slot;
    if (low != 0 && page->findSlotByASNLow(low, slot) && slot.valid() && !slot.dying()) return true;
  }
  kr::Ref<KRTypeRef> item = kr::adopt(_QBCopyApplicationInformationItem(session, asn, _kQBASNKey));
  return item && KRGetTypeID(item.get()) == _QBASNGetTypeID();
}
