// QBApplicationInformation.cpp — reading and setting an application's
// information: from the page, from the local cache of cacheable answers, and
// from the session daemon (commands 360, 370, 510, 700).
#include "session/QBApplicationInformation.h"

#include "DWQ/DWQCollections.h"
#include "Kelvane/KRArray.h"
#include "Kelvane/KRDictionary.h"
#include "Kelvane/KRNumber.h"
#include "Kelvane/KRString.h"
#include "Quaybell/base/QBErrors.h"
#include "Quaybell/session/QBSessionProtocol.h"
#include "base/QBLogging.h"
#include "filesystem/FSNodeRunningProcess.h"
#include "session/QBClientToServerConnection.h"
#include "session/QBSessionASNInternal.h"
#include "session/QBSessionPosts.h"

#include <mutex>
#include <unordered_map>
#include "session/QBBodies.h"

using namespace Quaybell::SharedMemory;

namespace {

// Low half → cacheable information dictionary (one reference each).
struct LocalCache {
  // The lock is recursive, so a thread that already holds it can enter either cache function again
  // without deadlocking.
  std::recursive_mutex lock;  // guards entries; nothing but the shared page is read under it
  std::unordered_map<uint32_t, KRDictionaryRef> entries;
  LocalCache() { entries.max_load_factor(1.0f); }
};

LocalCache& localCache() {
  // Allocated once and left in place for the life of the process, so a thread still asking during
  // exit cannot find the map destroyed.
  static auto* cache = new LocalCache();
  return *cache;
}

std::string textOf(KRTypeRef value) {
  // A null value becomes visible text, which lets the log calls below describe a missing key
  // without a check of their own. The text is copied into a std::string because the description is
  // released on return.
  if (!value) return "(null)";
  kr::Ref<KRStringRef> d = kr::adopt(KRCopyDescription(value));
  return std::string(kr::utf8(d.get()));
}

// The dictionary's "ChangeCount" as a 32-bit number; false when missing or
// not a number.
bool changeCountOf(KRDictionaryRef info, uint32_t& count) {
  // count is written only on success, so a caller's initial value survives a null dictionary or a
  // missing or non-numeric entry.
  KRTypeRef value = info ? KRDictionaryGetValue(info, _kQBApplicationInformationSeedKey) : nullptr;
  if (!value || KRGetTypeID(value) != KRNumberGetTypeID()) return false;
  int64_t n = 0;
  if (!KRNumberGetValue(static_cast<KRNumberRef>(value), kKRNumberSInt64Type, &n)) return false;
  // The number is read at 64 bits and cut to 32 so that it compares directly with the page's
  // 32-bit seed: -1 becomes 4294967295 and 4294967297 becomes 1.
  count = static_cast<uint32_t>(n);
  return true;
}

bool isString(KRTypeRef value) { return value && KRGetTypeID(value) == KRStringGetTypeID(); }
bool isArray(KRTypeRef value) { return value && KRGetTypeID(value) == KRArrayGetTypeID(); }

kr::Ref<KRMutableDictionaryRef> mutableDictionary() {
  return kr::adopt(KRDictionaryCreateMutable(nullptr, 0, &kKRTypeDictionaryKeyCallBacks,
                                             &kKRTypeDictionaryValueCallBacks));
}

// The page's answer for every requested key, or null when it cannot give one
// for them all.
KRDictionaryRef answerFromPage(const QBSharedMemoryPage* page, KRTypeRef asn, KRTypeRef keys) {
  // The page is searched by the canonical low half. A result of 0 is refused by the page lookup,
  // so the request then falls through to the other sources.
  const uint32_t low = ConvertToCanonicalASNLow(page, asn);
  if (isString(keys)) {
    KRTypeRef value = nullptr;
    if (!Quaybell::Session::answerApplicationInformationFromPage(page, low, static_cast<KRStringRef>(keys), value))
      return nullptr;
    // Adopting the value balances the reference the getter handed over once the dictionary has
    // been built.
    kr::Ref<KRTypeRef> owned = kr::adopt(value);
    // Answered without a value gives an empty dictionary, not null. Null would mean the page could
    // not answer and would send the caller on to the cache and the daemon for something already
    // settled.
    return value ? KRDictionaryCreateWithItem(keys, value)
                 : KRDictionaryCreate(nullptr, nullptr, nullptr, 0, &kKRTypeDictionaryKeyCallBacks,
                                      &kKRTypeDictionaryValueCallBacks);
  }
  // A request without keys wants the whole dictionary, which the page does not hold, so it is left
  // to the later sources.
  if (!isArray(keys)) return nullptr;
  kr::Ref<KRMutableDictionaryRef> answers = mutableDictionary();
  KRArrayRef list = static_cast<KRArrayRef>(keys);
  for (KRIndex i = 0; i < KRArrayGetCount(list); ++i) {
    KRTypeRef key = KRArrayGetValueAtIndex(list, i);
    // Members that are not strings are skipped and do not spoil the rest of the request.
    if (!isString(key)) continue;
    KRTypeRef value = nullptr;
    // One key the page cannot answer abandons the whole list, so an answer never mixes page values
    // with gaps. Asking for pid and QBASN can succeed here, while adding QBDisplayName, which is
    // not in the page's table, returns null.
    if (!Quaybell::Session::answerApplicationInformationFromPage(page, low, static_cast<KRStringRef>(key), value))
      return nullptr;
    if (value) {
      KRDictionarySetValue(answers.get(), key, value);
      KRRelease(value);
    }
  }
  return KRDictionaryCreateCopy(nullptr, answers.get());
}

// The keys of the dictionary the caller asked for (owned).
KRDictionaryRef filtered(KRDictionaryRef info, KRTypeRef keys) {
  // A single key that is absent gives null, whereas an array of absent keys gives an empty
  // dictionary. Anything else returns the same dictionary with one more reference, so the caller
  // releases the result in every case.
  if (isString(keys)) {
    KRTypeRef value = KRDictionaryGetValue(info, keys);
    return value ? KRDictionaryCreateWithItem(keys, value) : nullptr;
  }
  if (isArray(keys)) {
    kr::Ref<KRMutableDictionaryRef> picked = mutableDictionary();
    KRArrayRef list = static_cast<KRArrayRef>(keys);
    for (KRIndex i = 0; i < KRArrayGetCount(list); ++i) {
      KRTypeRef key = KRArrayGetValueAtIndex(list, i);
      if (KRTypeRef value = key ? KRDictionaryGetValue(info, key) : nullptr) KRDictionarySetValue(picked.get(), key, value);
    }
    return KRDictionaryCreateCopy(nullptr, picked.get());
  }
  return static_cast<KRDictionaryRef>(KRRetain(info));
}

// A reply's value under key as a property-list object of the type (+1), or null.
KRTypeRef replyValue(dwq_object_t reply, const char* key, KRTypeID type) {
  // The type is tested before anything is read, because a reply need not be a dictionary. A
  // refused request and a failed one therefore look the same to the caller: null.
  if (dwq_get_type(reply) != DWQ_TYPE_DICTIONARY || !dwq_dictionary_get_bool(reply, "success")) return nullptr;
  return _MyKRDWQCreateKRObjectFromDWQObject(dwq_dictionary_get_value(reply, key), type);
}

bool isCurrentApplication(QBSessionID session, KRTypeRef asn) {
  return _QBCompareASNs(session, asn, _QBGetCurrentApplicationASN()) == 0;
}

KRTypeRef readerForNodes(int32_t session, KRTypeRef asn, KRStringRef key) {
  return _QBCopyApplicationInformationItem(session, static_cast<QBASNRef>(asn), key);
}

// The running-process nodes of the file-system layer read the information
// through this subsystem.
void installReader() {
  Quaybell::setApplicationInformationItemReader(readerForNodes);
}

}  // namespace

namespace Quaybell::Session {

KRDictionaryRef copyApplicationInformationDictionaryGivenASNUsingLocalCache(const QBSharedMemoryPage* page,
                                                                          KRTypeRef asn) {
  if (!page || !asn) return nullptr;
  LocalCache& cache = localCache();
  std::lock_guard<std::recursive_mutex> hold(cache.lock);
  // The whole cache is swept on each call, not just the entry asked for, so information of
  // applications that have quit does not pile up. The iterator moves by ++ for a kept entry and
  // through erase for a dropped one.
  for (auto it = cache.entries.begin(); it != cache.entries.end();) {
    uint32_t seed = 0, count = 0;
    const bool present = _QBSharedMemoryGetApplicationInformation(page->ref(), it->first, &seed, nullptr, nullptr, nullptr);
    // Both descriptions are taken before the branches, while the entry and its dictionary still
    // exist.
    const std::string app = psnAsString(0, it->first);
    const std::string name = textOf(KRDictionaryGetValue(it->second, _kQBDisplayNameKey));
    if (!present) {
      QB_LOG_INFO(rqeLog(),
                  "Removing cached information for app %{public}s %{public}s, as it is no longer in shared memory and "
                  "so has likely quit.",
                  app.c_str(), name.c_str());
    } else if (seed == 0 || !changeCountOf(it->second, count) || count != seed) {
      QB_LOG_INFO(rqeLog(),
                  "Removing cached information for app %{public}s %{public}s, as its seed is different from that in "
                  "shared memory ( %{public}s vs %d)",
                  app.c_str(), name.c_str(), textOf(KRDictionaryGetValue(it->second, _kQBApplicationInformationSeedKey)).c_str(),
                  seed);
    } else {
      ++it;
      continue;
    }
    // The map holds plain pointers, so erasing an entry does not give up its reference; that has
    // to be done by hand first.
    KRRelease(it->second);
    it = cache.entries.erase(it);
  }
  uint32_t high = 0, low = 0;
  // Entries are keyed by the low half alone, so an ASN with a non-zero high half must not be
  // looked up: it could match another application's entry.
  if (!QBGetRealPSNHighAndLow(asn, &high, &low) || high != 0) return nullptr;
  auto found = cache.entries.find(low);
  if (found == cache.entries.end()) return nullptr;
  KRDictionaryRef info = found->second;
  uint32_t seed = 0, flags = 0, count = 0;
  // The page is read again because it can change after the sweep, and because the sweep did not
  // look at the flags. A dying application's entry with a matching seed passes the sweep and is
  // turned away here.
  const bool valid = _QBSharedMemoryGetApplicationInformation(page->ref(), low, &seed, &flags, nullptr, nullptr);
  changeCountOf(info, count);
  if (valid && count == seed && !(flags & kFlagDying)) {
    QB_LOG_INFO(rqeLog(),
                "information in shared memory for 0x%{public}x-0x%{public}x with seed %d was still valid, so using "
                "cached info %{public}s",
                high, low, seed, textOf(info).c_str());
    // The caller gets a reference of its own, so a later sweep can drop the entry while the caller
    // still uses the dictionary.
    return static_cast<KRDictionaryRef>(KRRetain(info));
  }
  QB_LOG_INFO(rqeLog(),
              "%{public}s(), had cached info with seed %d but shared memory seed was %d or app is dying, so "
              "invalidating information.",
              "KRDictionaryRef copyApplicationInformationDictionaryGivenASNUsingLocalCache(QBSharedMemoryPage *, "
              "QBASNRef)",
              count, seed);
  cache.entries.erase(found);
  KRRelease(info);
  return nullptr;
}

void cacheApplicationInformation(uint32_t low, KRDictionaryRef info) {
  // Zero is not a usable low half: the page lookup refuses it as well, so such an entry could not
  // be validated.
  if (low == 0 || !info) return;
  LocalCache& cache = localCache();
  std::lock_guard<std::recursive_mutex> hold(cache.lock);
  // Indexing creates an empty slot for a new low half. For a known one, the older dictionary's
  // reference is given up before the new one takes its place, which leaves one reference per entry
  // for the sweep to release.
  KRDictionaryRef& slot = cache.entries[low];
  if (slot) KRRelease(slot);
  slot = static_cast<KRDictionaryRef>(KRRetain(info));
}

}  // namespace Quaybell::Session

// The sources are tried from cheapest to dearest: this process's own dictionary while it is
// quitting, the page, the local cache, then a request to the daemon. Each is used only when those
// before it gave null, and the result is cut down to the requested keys at the end.
KRDictionaryRef _QBCopyApplicationInformation(QBSessionID session, QBASNRef asn, KRTypeRef keys) {
  const QBSessionID resolved = NormalizeQBSessionID(session);
  if (!asn || resolved == 0) return nullptr;
  kr::Ref<KRDictionaryRef> info;
  if (isCurrentApplication(resolved, asn) && DoWeHaveACanonicalPSNForOurProcess()) {
    QBSharedMemoryRef page = _QBSharedMemoryCopyForSessionID(resolved, true);
    // A missing slot for our own low half means the page can no longer answer for this process, so
    // the dictionary kept by QBSetCurrentApplicationInformation steps in. If none was kept, info
    // stays null and the normal path follows.
    if (page && !_QBSharedMemoryGetApplicationInformation(page, GetOurCanonicalPSNLowHalf(), nullptr, nullptr, nullptr,
                                                          nullptr)) {
      QB_LOG_DEBUG(Quaybell::rqeLog(),
                   "Trying to use cached information for currentApplication, because we appear to be in the process of "
                   "quitting.");
      info = kr::adopt(QBCopyCurrentApplicationInformation());
    }
    if (page) KRRelease(page);
  }
  if (!info) {
    QBSharedMemoryPage* page = QBSharedMemoryPage::CopyForSessionID(resolved, true);
    if (page) {
      // An empty dictionary counts as an answer here; only null leads on to the cache.
      info = kr::adopt(answerFromPage(page, asn, keys));
      if (!info)
        info = kr::adopt(Quaybell::Session::copyApplicationInformationDictionaryGivenASNUsingLocalCache(page, asn));
      KRRelease(page->coreObject());
    }
  }
  if (!info) {
    if (!IsQBServerConnected(kQBSessionAll, false)) return nullptr;
    QBClientToServerConnection server(resolved);
    if (!server.connection) return nullptr;
    dwq_object_t message = createQBMessage(360);
    // Stays null when keys is neither a string nor an array, and the message then carries no
    // restriction.
    dwq_object_t restrict = nullptr;
    if (isString(keys)) {
      // A single key is wrapped in an array of one, so "restrictto" has the same type in both
      // forms of request.
      const void* one[] = {keys};
      kr::Ref<KRArrayRef> array = kr::adopt(KRArrayCreate(nullptr, one, 1, &kKRTypeArrayCallBacks));
      restrict = _MyKRDWQCreateDWQObjectFromKRObject(array.get(), DWQ_TYPE_ARRAY);
    } else if (isArray(keys)) {
      restrict = _MyKRDWQCreateDWQObjectFromKRObject(keys, DWQ_TYPE_ARRAY);
    }
    if (restrict) dwq_dictionary_set_value(message, "restrictto", restrict);
    dwq_release(restrict);
    dwq_dictionary_set_uint64(message, "asn", normalizedASN(resolved, asn));
    dwq_object_t reply = server.sendWithReply(message);
    dwq_release(message);
    info = kr::adopt(static_cast<KRDictionaryRef>(replyValue(reply, "result", KRDictionaryGetTypeID())));
    if (info && dwq_dictionary_get_bool(reply, "cacheable")) {
      uint32_t high = 0, low = 0;
      // The entry is filed under the low half found in the reply's own QBASN, not under the ASN
      // the caller passed, since later lookups use the real number.
      if (_QBASNExtractHighAndLowParts(KRDictionaryGetValue(info.get(), _kQBASNKey), &high, &low) && low != 0)
        Quaybell::Session::cacheApplicationInformation(low, info.get());
    }
    dwq_release(reply);
  }
  if (!info) return nullptr;
  // A cached dictionary may hold more than was asked for, so it is filtered too. A key it lacks is
  // reported as absent without a further request to the daemon.
  return filtered(info.get(), keys);
}

KRTypeRef _QBCopyApplicationInformationItem(QBSessionID session, QBASNRef asn, KRStringRef key) {
  const QBSessionID resolved = NormalizeQBSessionID(session);
  if (!asn || !key || resolved == 0) return nullptr;
  {
    const QBSharedMemoryPage* page = borrowPage(resolved);
    KRTypeRef value = nullptr;
    // The page is asked directly first, which avoids building a dictionary for one value. An
    // answer without a value returns null at once, as that is a final answer and not a reason to
    // ask the daemon.
    if (page && Quaybell::Session::answerApplicationInformationFromPage(page, ConvertToCanonicalASNLow(page, asn), key,
                                                                        value))
      return value;
  }
  kr::Ref<KRDictionaryRef> info = kr::adopt(_QBCopyApplicationInformation(session, asn, key));
  KRTypeRef value = info ? KRDictionaryGetValue(info.get(), key) : nullptr;
  // The value belongs to info, which is released on return, so it needs its own reference to
  // outlive this function.
  return value ? KRRetain(value) : nullptr;
}

namespace {

// The change (510) of an application's information, or null with the
// status for the caller.
dwq_object_t informationMessage(QBSessionID resolved, QBASNRef asn, KRDictionaryRef info, bool returnCurrent,
                                OSStatus& status) {
  // status is set ahead of each test, so every early return already carries the right error. Bad
  // arguments, a missing server and a dictionary that cannot be converted share kQBParamErr.
  status = kQBSessionIsZeroErr;
  if (resolved == 0) return nullptr;
  status = kQBParamErr;
  if (!asn || !IsQBServerConnected(kQBSessionAll, false)) return nullptr;
  // What cannot travel is refused here rather than sent as nothing.
  dwq_object_t converted = _MyKRDWQCreateDWQObjectFromKRObject(info, DWQ_TYPE_DICTIONARY);
  if (!converted) return nullptr;
  dwq_object_t message = createQBMessage(510, "info", converted);
  dwq_release(converted);
  dwq_dictionary_set_uint64(message, "asn", normalizedASN(resolved, asn));
  dwq_dictionary_set_bool(message, "returncurrent", returnCurrent);
  QB_LOG_DEBUG(Quaybell::rqeLog(), "Setting process information for %{public}s.", psnAsString(asn).c_str());
  status = 0;
  return message;
}

bool succeeded(dwq_object_t reply) {
  return dwq_get_type(reply) == DWQ_TYPE_DICTIONARY && dwq_dictionary_get_bool(reply, "success");
}

}  // namespace

OSStatus _QBSetApplicationInformation(QBSessionID session, QBASNRef asn, KRDictionaryRef info,
                                      KRDictionaryRef* outCurrent) {
  // Cleared before anything can fail, so the caller never reads a stale pointer after an error.
  if (outCurrent) *outCurrent = nullptr;
  const QBSessionID resolved = NormalizeQBSessionID(session);
  OSStatus status = 0;
  // The daemon is asked to send back the current information only when the caller has somewhere to
  // put it.
  dwq_object_t message = informationMessage(resolved, asn, info, outCurrent != nullptr, status);
  if (!message) return status;
  QBClientToServerConnection server(resolved);
  dwq_object_t reply = server.connection ? server.sendWithReply(message) : nullptr;
  dwq_release(message);
  if (!succeeded(reply)) {
    dwq_release(reply);
    return kQBSessionNoReplyErr;
  }
  KRDictionaryRef current = static_cast<KRDictionaryRef>(replyValue(reply, "result", KRDictionaryGetTypeID()));
  dwq_release(reply);
  // A change to this process also refreshes its own kept dictionary. It takes its own reference,
  // so this must come before current is handed over or released below.
  if (current && isCurrentApplication(resolved, asn)) QBSetCurrentApplicationInformation(current);
  if (outCurrent) {
    *outCurrent = current;
  } else if (current) {
    KRRelease(current);
  }
  return 0;
}

OSStatus Quaybell::Session::setApplicationInformationWithoutWaiting(QBSessionID session, QBASNRef asn,
                                                                    KRDictionaryRef info,
                                                                    std::function<void(OSStatus)> applied) {
  const QBSessionID resolved = NormalizeQBSessionID(session);
  OSStatus status = 0;
  // No current information is requested, so unlike the waiting form this one does not refresh the
  // kept dictionary of this process.
  dwq_object_t message = informationMessage(resolved, asn, info, false, status);
  if (!message) return status;
  QBClientToServerConnection server(resolved);
  // The callback is moved into the reply handler because the reply may arrive after this function
  // has returned. A return of 0 means only that the message was sent; whether the daemon accepted
  // the change is reported through applied.
  const bool sent = server.send(message, [applied = std::move(applied)](dwq_object_t reply) {
    if (applied) applied(succeeded(reply) ? 0 : kQBSessionNoReplyErr);
  });
  dwq_release(message);
  return sent ? 0 : kQBSessionNoReplyErr;
}

OSStatus _QBSetApplicationInformationItem(QBSessionID session, QBASNRef asn, KRStringRef key, KRTypeRef value,
                                          KRDictionaryRef* outCurrent) {
  // Without a key or a value an empty dictionary is passed on, so the call still goes through the
  // usual checks.
  kr::Ref<KRDictionaryRef> info =
      kr::adopt(key && value ? KRDictionaryCreateWithItem(key, value)
                             : KRDictionaryCreate(nullptr, nullptr, nullptr, 0, &kKRTypeDictionaryKeyCallBacks,
                                                  &kKRTypeDictionaryValueCallBacks));
  return _QBSetApplicationInformation(session, asn, info.get(), outCurrent);
}

KRArrayRef _QBCopyLaunchModifiers(QBSessionID session, QBASNRef asn) {
  const QBSessionID resolved = NormalizeQBSessionID(session);
  KRArrayRef result = nullptr;
  if (asn && resolved != 0) {
    QBClientToServerConnection server(resolved);
    if (server.connection) {
      dwq_object_t message = createQBMessage(370);
      dwq_dictionary_set_uint64(message, "asn", normalizedASN(resolved, asn));
      dwq_object_t reply = server.sendWithReply(message);
      dwq_release(message);
      result = static_cast<KRArrayRef>(replyValue(reply, "result", KRArrayGetTypeID()));
      dwq_release(reply);
    }
  }
  // Logged on every path, including a null ASN or no connection. Null and an empty array both show
  // as 0 items, but the caller can still tell them apart.
  QB_LOG_INFO(Quaybell::rqeLog(), "%{public}s, result for psn %{public}s is %ld items.",
              "KRArrayRef _QBCopyLaunchModifiers(QBSessionID, QBASNRef)", psnAsString(asn).c_str(),
              static_cast<long>(result ? KRArrayGetCount(result) : 0));
  return result;
}

KRDictionaryRef _QBCopyApplicationDeathInformationForPid(QBSessionID session, int32_t pid, Boolean consume) {
  if (!IsQBServerConnected(session, true)) return nullptr;
  QBClientToServerConnection server(session);
  if (!server.connection) return nullptr;
  dwq_object_t message = createQBMessage(700);
  dwq_dictionary_set_int64(message, "pid", pid);
  dwq_dictionary_set_bool(message, "consume", consume);
  dwq_object_t reply = server.sendWithReply(message);
  dwq_release(message);
  // Null stands for a refused request as well as for a reply without a usable dictionary. A result
  // is owned by the caller.
  auto* result = static_cast<KRDictionaryRef>(replyValue(reply, "result", KRDictionaryGetTypeID()));
  dwq_release(reply);
  return result;
}

void Quaybell::Installation::installApplicationInformation() {
  ::installReader();
}
