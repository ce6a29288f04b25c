// QBMetaInformation.cpp — reading and setting the session's meta information
// (commands 200, 210) and pinging the session daemon (99).
#include "session/QBMetaInformation.h"

#include "DWQ/DWQCollections.h"
#include "Kelvane/KRArray.h"
#include "Kelvane/KRDictionary.h"
#include "Kelvane/KRNumber.h"
#include "Kelvane/KRString.h"
#include "Quaybell/base/QBErrors.h"
#include "Quaybell/session/QBApplicationInformation.h"
#include "Quaybell/session/QBSessionProtocol.h"
#include "base/QBLogging.h"
#include "session/QBClientToServerConnection.h"
#include "session/QBSessionASNInternal.h"

#include <cstdio>

namespace {

bool isString(KRTypeRef v) { return v && KRGetTypeID(v) == KRStringGetTypeID(); }
bool isArray(KRTypeRef v) { return v && KRGetTypeID(v) == KRArrayGetTypeID(); }

// A null value gives "(null)", so a key without a value can be logged like the others.
std::string textOf(KRTypeRef value) {
  if (!value) return "(null)";
  kr::Ref<KRStringRef> d = kr::adopt(KRCopyDescription(value));
  return std::string(kr::utf8(d.get()));
}

// Every key answered from the page, last to first, or null when one is not.
KRDictionaryRef answerFromPage(const QBSharedMemoryPage* page, KRArrayRef keys) {
  kr::Ref<KRMutableDictionaryRef> answers = kr::adopt(
      KRDictionaryCreateMutable(nullptr, 0, &kKRTypeDictionaryKeyCallBacks, &kKRTypeDictionaryValueCallBacks));
  // The test uses the old index and the body the lowered one: three keys are visited as 2, 1, 0,
  // and an empty array not at all, which gives an empty dictionary rather than null.
  for (KRIndex i = KRArrayGetCount(keys); i-- > 0;) {
    KRTypeRef key = KRArrayGetValueAtIndex(keys, i);
    if (!isString(key)) return nullptr;
    // Set anew for each key, since the call below expects it to come in true.
    bool valid = true;
    kr::Ref<KRTypeRef> value =
        kr::adopt(_QBCopyMetaApplicationInformationItemFromSharedMemory(page, static_cast<KRStringRef>(key), valid));
    QB_LOG_DEBUG(Quaybell::rqeLog(), " key=%{public}s result=%{public}s valid=%s", textOf(key).c_str(),
                 textOf(value.get()).c_str(), valid ? "YES" : "NO");
    // One key the page cannot answer gives up the whole answer, so the caller asks the daemon for
    // all keys and does not mix two sources.
    if (!valid) return nullptr;
    // A valid key without a value is left out of the dictionary; the caller sees it as absent, not
    // as an error.
    if (value) KRDictionarySetValue(answers.get(), key, value.get());
  }
  return KRDictionaryCreateCopy(nullptr, answers.get());
}

// Only a real boolean counts; a number 1 or a string "true" is false here.
bool isTrue(KRTypeRef value) {
  return value && KRGetTypeID(value) == KRBooleanGetTypeID() && KRBooleanGetValue(static_cast<KRBooleanRef>(value));
}

// A reply's status: -50 without a dictionary, 0 on success, else its "error".
OSStatus statusOf(dwq_object_t reply) {
  if (dwq_get_type(reply) != DWQ_TYPE_DICTIONARY) return kQBParamErr;
  if (dwq_dictionary_get_bool(reply, "success")) return 0;
  return static_cast<OSStatus>(dwq_dictionary_get_int64(reply, "error"));
}

}  // namespace

// Tries the shared page first and sends command 200 only when the page gave no full answer. The
// caller owns the dictionary returned; null means session 0, no daemon or no usable reply.
KRDictionaryRef _QBCopyMetaApplicationInformation(QBSessionID session, KRTypeRef keys) {
  const QBSessionID resolved = NormalizeQBSessionID(session);
  if (resolved == 0) return nullptr;
  kr::Ref<KRArrayRef> list;
  // One key and an array of keys are brought to the same form, an array. Something else leaves
  // list null: the page is then skipped and the message goes out without "wanted".
  if (isString(keys)) {
    const void* one[] = {keys};
    list = kr::adopt(KRArrayCreate(nullptr, one, 1, &kKRTypeArrayCallBacks));
  } else if (isArray(keys)) {
    // Copied, so that the page and the daemon are asked for the same keys even if the caller's
    // array is mutable and changes meanwhile.
    list = kr::adopt(KRArrayCreateCopy(nullptr, static_cast<KRArrayRef>(keys)));
  }
  kr::Ref<KRDictionaryRef> answer;
  if (list) {
    // Only a page this process has already: this path never fetches one.
    if (QBSharedMemoryPage* page = QBSharedMemoryPage::CopyForSessionID(resolved, false)) {
      answer = kr::adopt(answerFromPage(page, list.get()));
      // The page came from a Copy call, so its reference is given back here; the answer is a
      // dictionary of its own.
      KRRelease(page->coreObject());
    }
  }
  // Tested after the page on purpose of order: for such a process this dictionary replaces an
  // answer the page has just given, and the function returns before a connection is tried.
  if (!clientIsAllowedToConnect(nullptr)) {
    // A process that may not use the session daemon is told so.
    answer = kr::adopt(KRDictionaryCreateWithItem(_kQBMetaProcessShouldNotConnectToQBServerKey, kKRBooleanTrue));
  }
  // Retained once more for the caller, as answer releases its own reference on return.
  if (answer) return static_cast<KRDictionaryRef>(KRRetain(answer.get()));
  if (!IsQBServerConnected(kQBSessionAll, false)) return nullptr;
  QBClientToServerConnection server(resolved);
  if (!server.connection) return nullptr;
  dwq_object_t message = createQBMessage(200);
  if (list) {
    dwq_object_t wanted = _MyKRDWQCreateDWQObjectFromKRObject(list.get(), DWQ_TYPE_ARRAY);
    if (wanted) dwq_dictionary_set_value(message, "wanted", wanted);
    dwq_release(wanted);
  }
  return static_cast<KRDictionaryRef>(sendAndCopyReplyValue(server, message, "metainfo", KRDictionaryGetTypeID()));
}

KRTypeRef _QBCopyMetaApplicationInformationItem(QBSessionID session, KRStringRef key) {
  if (!key || NormalizeQBSessionID(session) == 0) return nullptr;
  kr::Ref<KRDictionaryRef> meta = kr::adopt(_QBCopyMetaApplicationInformation(session, key));
  KRTypeRef value = meta ? KRDictionaryGetValue(meta.get(), key) : nullptr;
  // The value is borrowed from meta, which is released on return, so it needs a reference of its
  // own. For a process kept from the daemon, meta holds only the should-not-connect key, and other
  // keys give null.
  return value ? KRRetain(value) : nullptr;
}

OSStatus _QBSetMetaApplicationInformation(QBSessionID session, KRDictionaryRef info) {
  const QBSessionID resolved = NormalizeQBSessionID(session);
  if (resolved == 0) return kQBSessionIsZeroErr;
  if (!info) return kQBParamErr;
  if (KRGetTypeID(info) != KRDictionaryGetTypeID()) {
    std::fprintf(stderr, "%s, %s is not the right type\n", "_QBSetMetaApplicationInformation", "info");
    return kQBParamErr;
  }
  // Acted on before the daemon is tried, so the process's own connection status changes even when
  // the information cannot be sent.
  if (isTrue(KRDictionaryGetValue(info, _kQBMetaProcessShouldNotConnectToQBServerKey)))
    _QBSetApplicationQuaybellServerConnectionStatus(kQBServerConnectionStatusDoNotConnectToServerMask, nullptr);
  if (!IsQBServerConnected(kQBSessionAll, false)) return kQBParamErr;
  QBClientToServerConnection server(resolved);
  if (!server.connection) return kQBParamErr;
  dwq_object_t converted = _MyKRDWQCreateDWQObjectFromKRObject(info, DWQ_TYPE_DICTIONARY);
  if (!converted) return kQBParamErr;
  QB_LOG_INFO(Quaybell::rqeLog(), "_QBSetMetaApplicationInfo(%{public}@)", info);
  dwq_object_t message = createQBMessage(210, "info", converted);
  dwq_release(converted);
  dwq_object_t reply = server.sendWithReply(message);
  dwq_release(message);
  const OSStatus status = statusOf(reply);
  dwq_release(reply);
  return status;
}

// Sets one item by wrapping it in a dictionary for _QBSetMetaApplicationInformation, apart from a
// true "ping", which becomes command 99 and stores nothing.
OSStatus _QBSetMetaApplicationInformationItem(QBSessionID session, KRStringRef key, KRTypeRef value) {
  const QBSessionID resolved = NormalizeQBSessionID(session);
  if (resolved == 0) return kQBSessionIsZeroErr;
  if (!key || !value) return kQBParamErr;
  if (KREqual(key, _kQBMetaProcessShouldNotConnectToQBServerKey) && isTrue(value))
    _QBSetApplicationQuaybellServerConnectionStatus(kQBServerConnectionStatusDoNotConnectToServerMask, nullptr);
  // With a value other than a true boolean, "ping" is an ordinary key and is sent with command
  // 210.
  if (KREqual(key, KRSTR("ping")) && isTrue(value)) {
    QBClientToServerConnection server(resolved);
    if (!server.connection) return kQBParamErr;
    dwq_object_t message = createQBMessage(99);
    dwq_object_t reply = server.sendWithReply(message);
    dwq_release(message);
    const OSStatus status = statusOf(reply);
    dwq_release(reply);
    return status;
  }
  if (!IsQBServerConnected(kQBSessionAll, false)) return kQBParamErr;
  kr::Ref<KRDictionaryRef> info = kr::adopt(KRDictionaryCreateWithItem(key, value));
  // The session is passed on as it came, because the called function normalizes it itself.
  return _QBSetMetaApplicationInformation(session, info.get());
}
