// QBRunningApplications.cpp — the running lists (310, 320), matching (330)
// and applications by path (331), each answered from the page when it can.
#include "Quaybell/session/QBRunningApplications.h"

#include "DWQ/DWQCollections.h"
#include "Kelvane/KRArray.h"
#include "Kelvane/KRDictionary.h"
#include "Kelvane/KRNumber.h"
#include "Kelvane/KRString.h"
#include "Quaybell/session/QBSessionProtocol.h"
#include "base/QBLogging.h"
#include "session/QBApplicationInformation.h"
#include "session/QBClientToServerConnection.h"
#include "session/QBSessionASNInternal.h"
#include "session/QBSessionPageReads.h"

#include <mutex>

using namespace Quaybell::SharedMemory;

namespace {

// A list and the seed it was read under (0: none).
struct ListCache {
  std::recursive_mutex lock;  // guards array and seed; nothing but the shared page is read under it
  KRArrayRef array = nullptr;
  uint32_t seed = 0;

  // Gives up the cache's own reference and sets both fields back to empty. Callers that were
  // handed the same array hold their own references, so their copies outlive this.
  void drop() {
    if (array) KRRelease(array);
    array = nullptr;
    seed = 0;
  }
  // Takes a second reference, so the caller still owns the result it passed in. A null result or a
  // seed of 0 leaves the cache as it was, because a list without a seed could not be checked for
  // age later. The new array is retained before the old one is released.
  void keep(KRArrayRef result, uint32_t resultSeed) {
    if (!result || resultSeed == 0 || result == array) return;
    KRRetain(result);
    if (array) KRRelease(array);
    array = result;
    seed = resultSeed;
  }
};

// The running and all-applications caches share one lock; the visible one
// has its own.
std::recursive_mutex& applicationArrayLock() {
  // Allocated once and not deleted, so the lock stays usable for threads that still run while the
  // process exits.
  static auto* lock = new std::recursive_mutex();
  return *lock;
}
struct ListCaches {
  KRArrayRef array = nullptr;
  uint32_t seed = 0;
};
// Both are read and written only under applicationArrayLock(). There are two because the lists
// differ by includeNonRunning, and one must not be handed out for the other.
ListCaches gRunning, gAll;
ListCache& visibleCache() {
  static auto* cache = new ListCache();
  return *cache;
}

// The array (owned), or null (and it released) when it holds nothing.
KRArrayRef nullIfEmpty(KRArrayRef array) {
  if (array && KRArrayGetCount(array) == 0) {
    KRRelease(array);
    return nullptr;
  }
  return array;
}

// A list reply: its serial numbers and seed.
KRArrayRef listFromReply(dwq_object_t reply, uint32_t& seed) {
  // Cleared first, so that a refused or malformed reply leaves 0 and the caller does not cache it.
  // A successful reply with an empty list also gives null, since the array conversion answers null
  // for an empty array.
  seed = 0;
  if (dwq_get_type(reply) != DWQ_TYPE_DICTIONARY || !dwq_dictionary_get_bool(reply, "success")) return nullptr;
  seed = static_cast<uint32_t>(dwq_dictionary_get_uint64(reply, "seed"));
  return copyKRArrayOfQBASNsWithRawASNsFromDWQObject(dwq_dictionary_get_value(reply, "result"));
}

KRArrayRef CopyApplicationArray(QBSessionID session, bool includeNonRunning, ListCaches* cache) {
  const QBSessionID resolved = NormalizeQBSessionID(session);
  if (resolved == 0 || !IsQBServerConnected(kQBSessionAll, false)) return nullptr;
  const QBSharedMemoryPage* page = borrowPage(resolved);
  // Held until return, the daemon's round trip included. Threads that ask at the same time take
  // turns, and a later one can find the list that the first has just stored.
  std::lock_guard<std::recursive_mutex> hold(applicationArrayLock());
  KRArrayRef result = nullptr;
  uint32_t seed = 0;
  // The cache is looked at only when there is a page, because the page's current seed is the one
  // proof that the cached list still holds. Without a page the daemon is asked every time.
  if (page) {
    if (cache->array && cache->seed != 0) {
      const uint32_t now = page->header(kApplicationListSeedOffset);
      if (now == cache->seed) {
        QB_LOG_DEBUG(Quaybell::rqeLog(), "using sCachedList since processListSeed is unchanged at %d", now);
        // The cache keeps its reference and the caller gets another, so the result must be
        // released like a freshly made one.
        return static_cast<KRArrayRef>(KRRetain(cache->array));
      }
      QB_LOG_DEBUG(Quaybell::rqeLog(), "existing visible list is old; disposing of it. seed is %d, was %d", now,
                   cache->seed);
      // The old list goes before a new one is read. If both the page and the daemon then fail, the
      // cache is empty and no outdated list is left in it.
      KRRelease(cache->array);
      cache->array = nullptr;
      cache->seed = 0;
    }
    result = copyApplicationListFromPage(page, includeNonRunning, seed);
  }
  // Reached with no page as well as with a page that gave no list; seed is then set from the
  // reply.
  if (!result) {
    QBClientToServerConnection server(resolved);
    if (server.connection) {
      dwq_object_t message = createQBMessage(310);
      dwq_dictionary_set_bool(message, "includeNonRunningApplications", includeNonRunning);
      QB_LOG_DEBUG(Quaybell::rqeLog(), "Getting process list from shared memory failed, so asking server for it");
      dwq_object_t reply = server.sendWithReply(message);
      dwq_release(message);
      result = listFromReply(reply, seed);
      dwq_release(reply);
    }
  }
  // The cache needs a reference of its own because the first one goes to the caller. A list that
  // came with seed 0 is returned but not cached.
  if (result && seed != 0 && result != cache->array) {
    KRRetain(result);
    if (cache->array) KRRelease(cache->array);
    cache->array = result;
    cache->seed = seed;
  }
  return result;
}

bool isString(KRTypeRef v) { return v && KRGetTypeID(v) == KRStringGetTypeID(); }

// The page's answer to the criteria: null when it cannot give one (the
// daemon is asked then), else the matches (possibly none).
KRMutableArrayRef copyMatchingApplicationsBasedOnSharedMemory(const QBSharedMemoryPage* page,
                                                              KRDictionaryRef criteria) {
  if (!page) return nullptr;
  // The walk goes over a copy, so a change to the caller's dictionary in the meantime does not
  // disturb it.
  kr::Ref<KRDictionaryRef> copy = kr::adopt(KRDictionaryCreateCopy(nullptr, criteria));
  KRMutableArrayRef matches = nullptr;
  bool failed = false;
  // The criteria are joined by "and": the first one fills matches, and each later one strikes out
  // what it did not find itself. Returning false ends the walk. Only "pid" and
  // "KRBundleIdentifier" can be answered from the page; another key makes the whole answer null.
  // An empty dictionary never enters the block, so matches stays null and the daemon decides.
  KRDictionaryApplyBlock(copy.get(), [&](const void* key, const void* value) {
    kr::Ref<KRArrayRef> found;
    if (!key || !value) {
      failed = true;
    } else if (KREqual(key, KRSTR("pid"))) {
      int64_t pid = 0;
      // The value is read as 64 bits and then held to 1 through INT32_MAX, so a number too large
      // for a process ID fails here and is not cut down to some other process's ID.
      if (KRGetTypeID(value) != KRNumberGetTypeID() ||
          !KRNumberGetValue(static_cast<KRNumberRef>(value), kKRNumberSInt64Type, &pid) || pid < 1 || pid > INT32_MAX) {
        failed = true;
      } else {
        found = kr::adopt(iterateSharedMemoryForMatches(page, [pid](const QBSharedMemoryPage* p, uint32_t index,
                                                                    uint32_t& match) {
          uint32_t low = 0, flags = 0;
          int32_t slotPid = 0;
          if (_QBSharedMemoryGetIndexedApplicationInformation(p->ref(), index, &low, nullptr, &flags, nullptr,
                                                              &slotPid, nullptr) &&
              slotPid == pid && low != 0 && !(flags & kFlagDying))
            match = low;
          return true;
        }));
      }
    } else if (KREqual(key, KRSTR("KRBundleIdentifier"))) {
      if (!isString(value)) {
        failed = true;
      } else {
        uint64_t hash = KRHash(value);
        // A slot whose hash was not filled in reads as 0 below, so 0 is never searched for;
        // otherwise such slots would match.
        if (hash == 0) hash = 1;
        found = kr::adopt(iterateSharedMemoryForMatches(page, [hash](const QBSharedMemoryPage* p, uint32_t index,
                                                                     uint32_t& match) {
          uint32_t low = 0, flags = 0;
          uint64_t slotHash = 0;
          if (_QBSharedMemoryGetIndexedApplicationAdditionalInformation(p->ref(), index, &low, nullptr, &flags,
                                                                        &slotHash, nullptr, nullptr, nullptr,
                                                                        nullptr, nullptr) &&
              slotHash == hash && !(flags & kFlagDying))
            match = low;
          return true;
        }));
        // A hash may collide: every match must be confirmed by its record.
        for (KRIndex i = 0; found && i < KRArrayGetCount(found.get()); ++i) {
          kr::Ref<KRDictionaryRef> info = kr::adopt(Quaybell::Session::copyApplicationInformationDictionaryGivenASNUsingLocalCache(
              page, KRArrayGetValueAtIndex(found.get(), i)));
          KRTypeRef identifier = info ? KRDictionaryGetValue(info.get(), KRSTR("KRBundleIdentifier")) : nullptr;
          // One match that cannot be confirmed gives up the page's whole answer, not just that
          // entry. Clearing found also ends the loop through its condition.
          if (!identifier || !KREqual(identifier, value)) found = nullptr;
        }
        if (!found) failed = true;
      }
    } else {
      failed = true;
    }
    // A null array means that the page could not tell, while an empty array is a valid "none".
    // Only the first sends the question to the daemon.
    if (!failed && !found) failed = true;
    if (failed) return false;
    if (!matches) {
      matches = KRArrayCreateMutableCopy(nullptr, 0, found.get());
    } else {
      // Runs from the end, so a removal does not shift entries still to be visited. With matches
      // {A, B, C} and found {B}, C goes at index 2, B stays, A goes at index 0, and {B} is left.
      for (KRIndex i = KRArrayGetCount(matches); i-- > 0;)
        if (!KRArrayContainsValue(found.get(), KRRangeMake(0, KRArrayGetCount(found.get())),
                                  KRArrayGetValueAtIndex(matches, i)))
          KRArrayRemoveValueAtIndex(matches, i);
    }
    // Once nothing is left, further criteria could only remove more, so the walk stops with a
    // definite empty answer.
    return KRArrayGetCount(matches) > 0;
  });
  // Matches that passed only some of the criteria must not be taken for the answer.
  if (failed && matches) {
    KRRelease(matches);
    matches = nullptr;
  }
  return matches;
}

}  // namespace

// This function and the next give the same list and share one cache, so a call to either can be
// answered from what the other stored.
KRArrayRef _QBCopyRunningApplicationArray(QBSessionID session) { return CopyApplicationArray(session, false, &gRunning); }
KRArrayRef _QBCopyApplicationArray(QBSessionID session) { return CopyApplicationArray(session, false, &gRunning); }
KRArrayRef _QBCopyAllApplicationArray(QBSessionID session) { return CopyApplicationArray(session, true, &gAll); }

KRArrayRef _QBCopyPendingApplicationArray(QBSessionID session) {
  (void)NormalizeQBSessionID(session);
  (void)IsQBServerConnected(kQBSessionAll, false);
  return nullptr;
}

KRArrayRef _QBCopyApplicationArrayInFrontToBackOrder(QBSessionID session, Boolean includeHidden) {
  const QBSessionID resolved = NormalizeQBSessionID(session);
  if (resolved == 0 || !IsQBServerConnected(kQBSessionAll, false)) return nullptr;
  const QBSharedMemoryPage* page = borrowPage(resolved);
  ListCache& cache = visibleCache();
  // Only the list that includes hidden applications is cached. The one without them is read anew
  // each time, since the single cache cannot hold both.
  if (includeHidden && page) {
    std::lock_guard<std::recursive_mutex> hold(cache.lock);
    if (cache.array) {
      const uint32_t now = page->header(kVisibleApplicationListSeedOffset);
      if (cache.seed != 0 && now == cache.seed) {
        QB_LOG_DEBUG(Quaybell::rqeLog(),
                     "using sCachedVisibleApplicationArrayRef since processListSeed is unchanged at %d", now);
        return static_cast<KRArrayRef>(KRRetain(cache.array));
      }
      QB_LOG_DEBUG(Quaybell::rqeLog(), "existing cached visible list is old; disposing of it. seed is %d, was %d", now,
                   cache.seed);
      cache.drop();
    }
  }
  uint32_t seed = 0;
  // Done without the cache's lock, so a slow daemon does not hold up threads that the cache could
  // serve.
  KRArrayRef result = page ? copyFrontToBackFromPage(page, includeHidden, seed) : nullptr;
  if (!result) {
    QBClientToServerConnection server(resolved);
    if (!server.connection) return nullptr;
    dwq_object_t message = createQBMessage(320);
    dwq_dictionary_set_bool(message, "includehidden", includeHidden);
    dwq_object_t reply = server.sendWithReply(message);
    dwq_release(message);
    result = listFromReply(reply, seed);
    dwq_release(reply);
  }
  if (includeHidden) {
    // Another thread may have stored a list since the lock was let go. That does no harm: array
    // and seed are replaced together, and a list with an older seed is dropped at the next
    // comparison with the page.
    std::lock_guard<std::recursive_mutex> hold(cache.lock);
    cache.keep(result, seed);
  }
  return result;
}

KRArrayRef _QBCopyMatchingApplications(QBSessionID session, KRDictionaryRef criteria) {
  const QBSessionID resolved = NormalizeQBSessionID(session);
  if (resolved == 0) return nullptr;
  if (criteria) {
    QBSharedMemoryPage* page = QBSharedMemoryPage::CopyForSessionID(resolved, true);
    KRMutableArrayRef matches = copyMatchingApplicationsBasedOnSharedMemory(page, criteria);
    // The page was copied for this call and is released on every path; the matches do not depend
    // on it any longer.
    if (page) KRRelease(page->coreObject());
    if (matches) {
      // An empty array is the page's definite "none", so null is returned without asking the
      // daemon. Only a null from the page goes on to the request below.
      if (KRArrayGetCount(matches) > 0) return matches;
      KRRelease(matches);
      return nullptr;
    }
  }
  if (!IsQBServerConnected(kQBSessionAll, false)) return nullptr;
  QBClientToServerConnection server(resolved);
  if (!server.connection) return nullptr;
  dwq_object_t message = createQBMessage(330);
  dwq_object_t converted = _MyKRDWQCreateDWQObjectFromKRObject(criteria, DWQ_TYPE_DICTIONARY);
  if (converted) dwq_dictionary_set_value(message, "criteria", converted);
  dwq_release(converted);
  dwq_object_t reply = server.sendWithReply(message);
  dwq_release(message);
  KRArrayRef result = nullptr;
  if (dwq_get_type(reply) == DWQ_TYPE_DICTIONARY && dwq_dictionary_get_bool(reply, "success"))
    result = copyKRArrayOfQBASNsWithRawASNsFromDWQObject(dwq_dictionary_get_value(reply, "result"));
  dwq_release(reply);
  // The array can be empty although the daemon sent entries, since zero numbers and values of
  // other types are skipped in the conversion. Callers get null for that too.
  return nullIfEmpty(result);
}

KRArrayRef _QBFindApplications(QBSessionID session, KRDictionaryRef criteria) {
  return _QBCopyMatchingApplications(session, criteria);
}

KRArrayRef _QBCopyMatchingApplicationsWithItems(QBSessionID session, uint32_t count, const void** keys,
                                                const void** values) {
  // With a count of 0 this makes an empty dictionary, which the page cannot answer, so the daemon
  // is asked.
  kr::Ref<KRDictionaryRef> criteria = kr::adopt(KRDictionaryCreate(nullptr, keys, values, count,
                                                                    &kKRTypeDictionaryKeyCallBacks,
                                                                    &kKRTypeDictionaryValueCallBacks));
  return _QBCopyMatchingApplications(session, criteria.get());
}

KRArrayRef _QBFindApplicationsItem(QBSessionID session, uint32_t count, const void** keys, const void** values) {
  return _QBCopyMatchingApplicationsWithItems(session, count, keys, values);
}

KRArrayRef _QBCopyApplicationsWithPath(QBSessionID session, KRStringRef path) {
  if (!path || !IsQBServerConnected(session, true)) return nullptr;
  QBClientToServerConnection server(session);
  if (!server.connection) return nullptr;
  dwq_object_t converted = _MyKRDWQCreateDWQObjectFromKRObject(path, DWQ_TYPE_STRING);
  if (!converted) return nullptr;
  dwq_object_t message = createQBMessage(331, "path", converted);
  dwq_release(converted);
  return nullIfEmpty(static_cast<KRArrayRef>(sendAndCopyReplyValue(server, message, "asns", KRArrayGetTypeID())));
}
