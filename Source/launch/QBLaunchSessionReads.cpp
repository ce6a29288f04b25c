// The launch engine's seam over the session's table of running applications.
#include "launch/QBLaunchSessionReads.h"

#include "Kelvane/KRDictionary.h"
#include "Quaybell/session/QBApplicationInformation.h"
#include "Quaybell/session/QBSharedMemory.h"

namespace Quaybell::Launch {
namespace {

SessionReads defaults() {
  SessionReads r;
  r.copyItem = [](QBSessionID, QBASNRef, KRStringRef) -> KRTypeRef { return nullptr; };
  r.setItem = [](QBSessionID session, QBASNRef asn, KRStringRef key, KRTypeRef value) -> OSStatus {
    kr::Ref<KRDictionaryRef> one = kr::adopt(KRDictionaryCreateWithItem(key, value));
    if (!one) return -50;
    return _QBSetApplicationInformation(session, asn, one, nullptr);
  };
  r.copyRunning = [](QBSessionID) -> KRArrayRef { return nullptr; };
  r.copyMatching = [](QBSessionID, KRDictionaryRef) -> KRArrayRef { return nullptr; };
  r.copyWithPath = [](QBSessionID, KRStringRef) -> KRArrayRef { return nullptr; };
  r.isRunning = [](QBSessionID session, QBASNRef asn) { return _QBIsApplicationRunning(session, asn) != 0; };
  r.copyMetaItem = [](QBSessionID, KRStringRef) -> KRTypeRef { return nullptr; };
  return r;
}

SessionReads& current() {
  static SessionReads* reads = new SessionReads(defaults());  // reached by queued blocks at exit: never destroyed
  return *reads;
}

}  // namespace

const SessionReads& sessionReads() { return current(); }

void setSessionReadsForTesting(SessionReads reads) {
  SessionReads d = defaults();
  if (!reads.copyItem) reads.copyItem = d.copyItem;
  if (!reads.setItem) reads.setItem = d.setItem;
  if (!reads.copyRunning) reads.copyRunning = d.copyRunning;
  if (!reads.copyMatching) reads.copyMatching = d.copyMatching;
  if (!reads.copyWithPath) reads.copyWithPath = d.copyWithPath;
  if (!reads.isRunning) reads.isRunning = d.isRunning;
  if (!reads.copyMetaItem) reads.copyMetaItem = d.copyMetaItem;
  current() = std::move(reads);
}

}  // namespace Quaybell::Launch
