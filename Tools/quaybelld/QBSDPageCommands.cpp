// quaybelld's commands of the page and what it publishes: the page (110),
// meta information (200, 210, 99), front application and order (300, 910,
// 920), running lists and matching (310, 320, 330, 331), application
// information (360, 370, 510) and death information (700).
//
// A peer sees only sessions of its own user (root sees all); setting an
// application's information needs the right to act for its process.
#include "DWQ/DWQCollections.h"
#include "DWQ/DWQDescriptors.h"
#include "DWQ/DWQValues.h"
#include "Kelvane/KRArray.h"
#include "Kelvane/KRDictionary.h"
#include "Kelvane/KRNumber.h"
#include "Kelvane/KRString.h"
#include "QBSDPages.h"
#include "QBSDLaunchedProcesses.h"
#include "QBSDaemon.h"
#include "Quaybell/base/QBErrors.h"
#include "Quaybell/session/QBMetaInformation.h"
#include "Quaybell/session/QBSessionProtocol.h"

#include <map>

namespace qbsd {
namespace {

// The session's meta information set with 210, beside what the page says.
std::map<QBSessionID, kr::Ref<KRMutableDictionaryRef>>& metaSettings() {
  // Allocated once and never destroyed, so no destructor runs at exit while a request may still
  // use it. It has no lock of its own: both users reach it inside withCallerSession, under the
  // state's lock.
  static auto* settings = new std::map<QBSessionID, kr::Ref<KRMutableDictionaryRef>>();
  return *settings;
}

// The application the request names with "asn", in a session the peer may
// see; null (and the refusal set) otherwise.
std::shared_ptr<Application> visibleApplication(Request& request) {
  // The caller must hold the state's lock: the shared pointer returned keeps the record alive, but
  // does not keep it from changing. An application whose session cannot be found is answered like
  // an unknown one.
  State& state = State::shared();
  std::shared_ptr<Application> app = state.applicationForPacked(dwq_dictionary_get_uint64(request.message, "asn"));
  Session* session = app ? state.findSession(app->session) : nullptr;
  if (!app || !session) {
    request.fail(kNoSuchApplication);
    return nullptr;
  }
  if (!request.maySee(*session)) {
    request.refuse(kNotPermitted, "the session is another user's");
    return nullptr;
  }
  return app;
}

// Runs body with the state locked and the caller's session; not when the
// caller has none (the refusal is set) nor, with needsReply, when the caller
// wants no reply.
template <class Body>
void withCallerSession(Request& request, bool needsReply, Body&& body) {
  // The mutex is recursive, so body may call code that locks the state again. The Session
  // reference is meant for use inside body only.
  State& state = State::shared();
  std::lock_guard<std::recursive_mutex> guard(state.lock());
  Session* session = request.callerSession();
  if (!session || (needsReply && !request.reply)) return;
  body(state, *session);
}

// The same for the application the request names, in a session the peer may see.
template <class Body>
void withVisibleApplication(Request& request, bool needsReply, Body&& body) {
  State& state = State::shared();
  std::lock_guard<std::recursive_mutex> guard(state.lock());
  // The pointer is held to the end of the call, so the reference given to body stays valid even if
  // the state lets go of the record meanwhile.
  std::shared_ptr<Application> app = visibleApplication(request);
  if (!app || (needsReply && !request.reply)) return;
  body(state, *app);
}

kr::Ref<KRMutableDictionaryRef> newDictionary() {
  return kr::adopt(
      KRDictionaryCreateMutable(nullptr, 0, &kKRTypeDictionaryKeyCallBacks, &kKRTypeDictionaryValueCallBacks));
}

// The values from holds under the keys of list.
kr::Ref<KRMutableDictionaryRef> pick(KRDictionaryRef from, KRArrayRef list) {
  // Keys that from lacks are left out rather than stored as null: asking for A and B of a record
  // with only A yields A alone, and an empty list yields an empty dictionary.
  kr::Ref<KRMutableDictionaryRef> picked = newDictionary();
  for (KRIndex i = 0; i < KRArrayGetCount(list); ++i) {
    KRTypeRef key = KRArrayGetValueAtIndex(list, i);
    if (KRTypeRef value = KRDictionaryGetValue(from, key)) KRDictionarySetValue(picked.get(), key, value);
  }
  return picked;
}

// The serial numbers of the low halves, as an array under key.
void setPackedArray(Request& request, const char* key, const std::vector<uint32_t>& lows) {
  // The reply must exist; the callers come through withCallerSession with needsReply true. Each
  // low half is widened to 64 bits with a zero high half, so low 5 travels as 5.
  dwq_object_t array = dwq_array_create(nullptr, 0);
  for (uint32_t low : lows) dwq_array_append_uint64(array, low);
  dwq_dictionary_set_value(request.reply, key, array);
  dwq_release(array);
}

// A status number under key, when the caller wants a reply.
void setStatus(Request& request, const char* key, int64_t status) {
  if (request.reply) dwq_dictionary_set_int64(request.reply, key, status);
}

void setValue(Request& request, const char* key, KRTypeRef value) {
  dwq_object_t converted = _MyKRDWQCreateDWQObjectFromKRObject(value, nullptr);
  if (converted) dwq_dictionary_set_value(request.reply, key, converted);
  dwq_release(converted);
}

void sharedPage(Request& request) {
  withCallerSession(request, true, [&](State&, Session& session) {
    QBSharedMemoryRef page = pages::pageFor(session.id);
    pages::publish(session.id);
    // A session without a page gives no memory object, and so ends in the same failure as a
    // descriptor that cannot be wrapped.
    dwq_object_t memory =
        page ? dwq_shmem_create_with_fd(_QBSharedMemoryGetMemoryFileDescriptor(page), _QBSharedMemoryGetSize(page))
             : nullptr;
    if (!memory) {
      request.fail(kBadArgument);
      return;
    }
    dwq_dictionary_set_value(request.reply, "qbinfopage", memory);
    dwq_release(memory);
    request.succeed();
  });
}

// Takes no lock and looks up no session here, so it also answers a caller that has none.
void ping(Request& request) {
  setStatus(request, "error", 0);
  request.succeed();
}

// Builds the answer in two layers, the settings of 210 first and the page's items over them, so
// where both hold a key the page's valid value wins.
void copyMetaInformation(Request& request) {
  withCallerSession(request, true, [&](State&, Session& session) {
    QBSharedMemoryRef page = pages::pageFor(session.id);
    kr::Ref<KRMutableDictionaryRef> meta = newDictionary();
    // Read without adding an entry: only a change (210) keeps settings.
    if (auto found = metaSettings().find(session.id); found != metaSettings().end() && found->second) {
      KRDictionaryApplyBlock(found->second.get(), [&](const void* key, const void* value) {
        KRDictionarySetValue(meta.get(), key, value);
        return true;
      });
    }
    for (size_t k = 0; KRStringRef key = _QBMetaInformationPageKeyAtIndex(k); ++k) {
      bool valid = true;
      kr::Ref<KRTypeRef> value = kr::adopt(_QBCopyMetaApplicationInformationItemFromSharedMemory(page, key, &valid));
      if (valid && value) KRDictionarySetValue(meta.get(), key, value.get());
    }
    dwq_object_t wanted = dwq_dictionary_get_value(request.message, "wanted");
    kr::Ref<KRTypeRef> keys = kr::adopt(_MyKRDWQCreateKRObjectFromDWQObject(wanted, KRArrayGetTypeID()));
    kr::Ref<KRDictionaryRef> answer = meta;
    // Without an array under "wanted" the whole dictionary is sent. An empty array is still a
    // restriction and gives an empty answer.
    if (keys) answer = pick(meta.get(), static_cast<KRArrayRef>(keys.get()));
    setValue(request, "metainfo", answer.get());
    request.succeed();
  });
}

void setMetaInformation(Request& request) {
  withCallerSession(request, false, [&](State&, Session& session) {
    kr::Ref<KRTypeRef> info = kr::adopt(_MyKRDWQCreateKRObjectFromDWQObject(
        dwq_dictionary_get_value(request.message, "info"), KRDictionaryGetTypeID()));
    if (!info) {
      request.refuse(kBadArgument, "it carries no information dictionary");
      return;
    }
    // Reached only with a real dictionary, so a refused request adds no entry to metaSettings.
    auto& settings = metaSettings()[session.id];
    if (!settings) settings = newDictionary();
    QBSharedMemoryRef page = pages::pageFor(session.id);
    KRDictionaryApplyBlock(static_cast<KRDictionaryRef>(info.get()), [&](const void* key, const void* value) {
      // The presentation mode and options live on the page; the rest is kept.
      if (KREqual(key, _kQBUIPresentationModeKey) && KRGetTypeID(value) == KRStringGetTypeID()) {
        _QBSharedMemorySetSystemUIPresentationMode(page, static_cast<KRStringRef>(value));
      } else if (KREqual(key, _kQBUIPresentationOptionsKey) && KRGetTypeID(value) == KRNumberGetTypeID()) {
        int64_t options = 0;
        KRNumberGetValue(static_cast<KRNumberRef>(value), kKRNumberSInt64Type, &options);
        _QBSharedMemorySetSystemUIPresentationOptions(page, static_cast<uint32_t>(options));
      } else {
        // Also takes a presentation value of the wrong type: a number given for the mode fails the
        // string test above, leaves the page alone and is kept as an ordinary setting.
        KRDictionarySetValue(settings.get(), key, value);
      }
      return true;
    });
    setStatus(request, "error", 0);
    request.succeed();
  });
}

void frontApplication(Request& request) {
  withCallerSession(request, true, [&](State&, Session& session) {
    dwq_dictionary_set_uint64(request.reply, "asn", _QBSharedMemoryGetFrontASNLow(pages::pageFor(session.id)));
    request.succeed();
  });
}

void runningList(Request& request) {
  withCallerSession(request, true, [&](State&, Session& session) {
    const bool all = dwq_dictionary_get_bool(request.message, "includeNonRunningApplications");
    std::vector<uint32_t> lows;
    for (const auto& app : session.applications) {
      KRTypeRef ended = KRDictionaryGetValue(app->information.get(), KRSTR("QBApplicationWasTerminatedByTALKey"));
      // Only a flag equal to true hides an application: one with no flag, or with false, still
      // counts as running. "includeNonRunningApplications" lets the ended ones in as well.
      if (all || !(ended && KREqual(ended, kKRBooleanTrue))) lows.push_back(app->low);
    }
    setPackedArray(request, "result", lows);
    dwq_dictionary_set_uint64(request.reply, "seed", _QBSharedMemoryGetApplicationListSeed(pages::pageFor(session.id)));
    request.succeed();
  });
}

void frontToBackList(Request& request) {
  withCallerSession(request, true, [&](State&, Session& session) {
    setPackedArray(request, "result",
                   pages::order(session.id, dwq_dictionary_get_bool(request.message, "includehidden")));
    dwq_dictionary_set_uint64(request.reply, "seed",
                              _QBSharedMemoryGetVisibleApplicationListSeed(pages::pageFor(session.id)));
    request.succeed();
  });
}

// Every criterion must equal the application's information under its key
// ("pid" compares the process identifier).
bool matches(const Application& app, KRDictionaryRef criteria) {
  // The flag is overwritten for each key, so the walk has to stop at the first mismatch, which is
  // why the block returns it. With no criteria it stays true and the application matches.
  bool all = true;
  KRDictionaryApplyBlock(criteria, [&](const void* key, const void* value) {
    KRTypeRef mine = KRDictionaryGetValue(app.information.get(), key);
    if (KREqual(key, KRSTR("pid"))) {
      int64_t pid = 0;
      // The process ID compared is the record's own field, not the value in its information. The
      // type test guards the cast: "pid" given as the string "42" does not match process 42.
      all = KRGetTypeID(value) == KRNumberGetTypeID() &&
            KRNumberGetValue(static_cast<KRNumberRef>(value), kKRNumberSInt64Type, &pid) && pid == app.pid;
    } else {
      all = mine && KREqual(mine, value);
    }
    return all;
  });
  return all;
}

void matchingApplications(Request& request) {
  withCallerSession(request, true, [&](State&, Session& session) {
    kr::Ref<KRTypeRef> criteria = kr::adopt(_MyKRDWQCreateKRObjectFromDWQObject(
        dwq_dictionary_get_value(request.message, "criteria"), KRDictionaryGetTypeID()));
    if (!criteria) {
      request.refuse(kBadArgument, "it carries no criteria dictionary");
      return;
    }
    std::vector<uint32_t> lows;
    for (const auto& app : session.applications)
      if (matches(*app, static_cast<KRDictionaryRef>(criteria.get()))) lows.push_back(app->low);
    setPackedArray(request, "result", lows);
    request.succeed();
  });
}

void applicationsWithPath(Request& request) {
  withCallerSession(request, true, [&](State&, Session& session) {
    const char* path = dwq_dictionary_get_string(request.message, "path");
    if (!path) {
      request.refuse(kBadArgument, "it names no path");
      return;
    }
    kr::Ref<KRStringRef> wanted = kr::makeString(path);
    kr::Ref<KRMutableArrayRef> found = kr::adopt(KRArrayCreateMutable(nullptr, 0, &kKRTypeArrayCallBacks));
    for (const auto& app : session.applications) {
      KRTypeRef executable = KRDictionaryGetValue(app->information.get(), KRSTR("KRBundleExecutablePath"));
      // The paths are compared as strings, not resolved: "/a/./b" does not find "/a/b".
      // Applications with no recorded path are passed over.
      if (executable && KREqual(executable, wanted.get())) {
        // Unlike 310, 320 and 330, which send packed numbers, this answer carries serial-number
        // objects; the array keeps each one after the local reference is dropped.
        kr::Ref<KRTypeRef> asn = kr::adopt<KRTypeRef>(_QBASNCreate(nullptr, 0, app->low));
        KRArrayAppendValue(found.get(), asn.get());
      }
    }
    setValue(request, "asns", found.get());
    request.succeed();
  });
}

void applicationInformation(Request& request) {
  withVisibleApplication(request, true, [&](State&, Application& app) {
    dwq_object_t restrict = dwq_dictionary_get_value(request.message, "restrictto");
    kr::Ref<KRTypeRef> keys = kr::adopt(_MyKRDWQCreateKRObjectFromDWQObject(restrict, KRArrayGetTypeID()));
    kr::Ref<KRDictionaryRef> answer = kr::adopt(KRDictionaryCreateCopy(nullptr, app.information.get()));
    // With an empty "restrictto" array the answer is just QBASN and ChangeCount, where the record
    // has them, and is not cacheable. Without an array the whole record is sent.
    if (keys) {
      kr::Ref<KRMutableDictionaryRef> picked = pick(answer.get(), static_cast<KRArrayRef>(keys.get()));
      // The serial number and seed travel always: the client caches by them.
      for (KRStringRef key : {KRSTR("QBASN"), KRSTR("ChangeCount")})
        if (KRTypeRef value = KRDictionaryGetValue(answer.get(), key)) KRDictionarySetValue(picked.get(), key, value);
      answer = picked;
    }
    setValue(request, "result", answer.get());
    // Only a whole record may be cached: a client answers later keys from it.
    dwq_dictionary_set_bool(request.reply, "cacheable", !keys);
    request.succeed();
  });
}

void launchModifiers(Request& request) {
  withVisibleApplication(request, true, [&](State&, Application& app) {
    KRTypeRef modifiers = app.launchModifiers.get();
    kr::Ref<KRTypeRef> array;
    // The client gets an array either way: modifiers that are one go out as they are, a single
    // value is wrapped, and no modifiers give an empty array.
    if (modifiers && KRGetTypeID(modifiers) == KRArrayGetTypeID()) {
      array = app.launchModifiers;
    } else {
      const void* one[] = {modifiers};
      array = kr::adopt<KRTypeRef>(KRArrayCreate(nullptr, one, modifiers ? 1 : 0, &kKRTypeArrayCallBacks));
    }
    setValue(request, "result", array.get());
    request.succeed();
  });
}

void setApplicationInformation(Request& request) {
  withVisibleApplication(request, false, [&](State& state, Application& app) {
    // Seeing the session is enough to read its applications, but changing one also needs the right
    // to act for its process.
    if (!request.mayActFor(app.pid)) {
      request.refuse(kNotPermitted, "the application is another user's");
      request.crashString("quaybelld refused to change the information of an application of another user");
      return;
    }
    kr::Ref<KRTypeRef> info = kr::adopt(_MyKRDWQCreateKRObjectFromDWQObject(
        dwq_dictionary_get_value(request.message, "info"), KRDictionaryGetTypeID()));
    if (!info) {
      request.refuse(kBadArgument, "it carries no information dictionary");
      return;
    }
    // The merge passes over the keys the daemon owns, and a "QBStoppedState" other than true lets
    // a stopped process run. The event comes after it, so that observers see the merged record.
    mergeClientInformation(app, static_cast<KRDictionaryRef>(info.get()));
    state.notify(ApplicationEvent::InformationChanged, app);
    // Read after the merge, so the caller gets what the record now holds, not merely what it sent.
    if (request.reply && dwq_dictionary_get_bool(request.message, "returncurrent"))
      setValue(request, "result", app.information.get());
    request.succeed();
  });
}

void deathInformation(Request& request) {
  State& state = State::shared();
  std::lock_guard<std::recursive_mutex> guard(state.lock());
  const pid_t pid = pid_t(dwq_dictionary_get_int64(request.message, "pid"));
  // Returns before anything is looked up, so a request that wants no reply never consumes a
  // record.
  if (!request.reply) return;
  uid_t owner = 0;
  // Asked for without consuming, because the owner is learnt only from this call, and a peer who
  // may not have the record must not use it up.
  kr::Ref<KRDictionaryRef> info = kr::adopt(pages::copyDeathInformation(pid, false, &owner));
  // Another user's processes are none of the peer's business.
  if (!info || (owner != request.peer.uid && !request.peer.root())) {
    request.fail(kNoSuchApplication);
    return;
  }
  // This second copy is made only to consume the record; adopt releases it at once, and the answer
  // is the copy taken above. The lock spans both calls.
  if (dwq_dictionary_get_bool(request.message, "consume")) kr::adopt(pages::copyDeathInformation(pid, true, &owner));
  setValue(request, "result", info.get());
  request.succeed();
}

void setFront(Request& request) {
  State& state = State::shared();
  std::lock_guard<std::recursive_mutex> guard(state.lock());
  std::shared_ptr<Application> app = visibleApplication(request);
  if (!app) {
    // visibleApplication has already set the failure. "errno" is kNoSuchApplication both for an
    // unknown application and for one in another user's session.
    setStatus(request, "errno", kNoSuchApplication);
    return;
  }
  if (!pages::bringToFront(*app)) {
    request.fail(kNotCarriedOut);
    setStatus(request, "errno", kQBSessionNotPermittedToComeFrontErr);
    return;
  }
  setStatus(request, "errno", 0);
  request.succeed();
}

void orderApplications(Request& request) {
  withCallerSession(request, false, [&](State& state, Session& session) {
    dwq_object_t order = dwq_dictionary_get_array(request.message, "order");
    if (!order) {
      request.refuse(kBadArgument, "it carries no order");
      setStatus(request, "errno", kBadArgument);
      return;
    }
    std::vector<uint32_t> lows;
    const size_t count = dwq_array_get_count(order);
    // At most 810 entries are read, which bounds the work done under the lock however long the
    // client's array is.
    for (size_t i = 0; i < count && i < 810; ++i) {
      auto app = state.applicationForPacked(dwq_array_get_uint64(order, i));
      // Unknown entries and those of other sessions drop out and the rest keep their order: from
      // 5, 9, 7 with 9 in another session, lows becomes 5, 7.
      if (app && app->session == session.id) lows.push_back(app->low);
    }
    auto after = state.applicationForPacked(dwq_dictionary_get_uint64(request.message, "after"));
    // 0 is passed when "after" names no known application, or one of another session.
    pages::orderApplications(session.id, lows, after && after->session == session.id ? after->low : 0);
    setStatus(request, "errno", 0);
    request.succeed();
  });
}

// The constant exists for its initialiser, which enters the handlers. 99, 210, 510, 910 and 920 do
// their work even for a caller that wants no reply; the other handlers stop early without one.
const bool gRegistered = registerCommands({
    {99, &ping},
    {110, &sharedPage},
    {200, &copyMetaInformation},
    {210, &setMetaInformation},
    {300, &frontApplication},
    {310, &runningList},
    {320, &frontToBackList},
    {330, &matchingApplications},
    {331, &applicationsWithPath},
    {360, &applicationInformation},
    {370, &launchModifiers},
    {510, &setApplicationInformation},
    {700, &deathInformation},
    {910, &setFront},
    {920, &orderApplications},
});

}  // namespace
}  // namespace qbsd
