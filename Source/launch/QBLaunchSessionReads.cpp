// The launch engine's seam over the session's table of running applications.
#include "launch/QBLaunchSessionReads.h"

#include "Quaybell/session/QBApplicationInformation.h"
#include "Quaybell/session/QBMetaInformation.h"
#include "Quaybell/session/QBRunningApplications.h"
#include "Quaybell/session/QBSharedMemory.h"
#include "session/QBSessionPosts.h"

namespace Quaybell::Launch {
namespace {

// The session client's own calls: quaybelld, or the session's page where it
// can answer.
SessionReads defaults() {
  // Builds a fresh set on each call, so setSessionReadsForTesting can borrow single members
  // without touching the installed one.
  SessionReads r;
  r.copyItem = [](QBSessionID session, QBASNRef asn, KRStringRef key) {
    return _QBCopyApplicationInformationItem(session, asn, key);
  };
  r.setItem = [](QBSessionID session, QBASNRef asn, KRStringRef key, KRTypeRef value) {
    return _QBSetApplicationInformationItem(session, asn, key, value, nullptr);
  };
  r.postItem = [](QBSessionID session, QBASNRef asn, KRStringRef key, KRTypeRef value,
                  std::function<void(OSStatus)> applied) {
    kr::Ref<KRDictionaryRef> info = kr::adopt(KRDictionaryCreateWithItem(key, value));
    // applied is passed on without being moved, because the next line may still have to call it.
    const OSStatus status = Quaybell::Session::setApplicationInformationWithoutWaiting(session, asn, info.get(), applied);
    // With a nonzero status the change was not sent, so the failure is reported here; with 0 the
    // report is left to the session call.
    if (status != 0 && applied) applied(status);
  };
  r.copyRunning = [](QBSessionID session) { return _QBCopyRunningApplicationArray(session); };
  r.copyMatching = [](QBSessionID session, KRDictionaryRef criteria) {
    return _QBCopyMatchingApplications(session, criteria);
  };
  r.copyWithPath = [](QBSessionID session, KRStringRef path) { return _QBCopyApplicationsWithPath(session, path); };
  r.isRunning = [](QBSessionID session, QBASNRef asn) { return _QBIsApplicationRunning(session, asn) != 0; };
  r.copyMetaItem = [](QBSessionID session, KRStringRef key) {
    return _QBCopyMetaApplicationInformationItem(session, key);
  };
  return r;
}

SessionReads& current() {
  // Later replacements assign into this one object, so a reference from sessionReads() stays valid
  // and sees the new members.
  static SessionReads* reads = new SessionReads(defaults());  // reached by queued blocks at exit: never destroyed
  return *reads;
}

}  // namespace

const SessionReads& sessionReads() { return current(); }

void setSessionReadsForTesting(SessionReads reads) {
  SessionReads d = defaults();
  if (!reads.copyItem) reads.copyItem = d.copyItem;
  // Must come before setItem gets its default. Once that is filled in, a test that gave neither
  // member could not be told from one that gave setItem, and its posts would wait for the daemon.
  if (!reads.postItem && reads.setItem)
    reads.postItem = [set = reads.setItem](QBSessionID session, QBASNRef asn, KRStringRef key, KRTypeRef value,
                                           std::function<void(OSStatus)> applied) {
      const OSStatus status = set(session, asn, key, value);
      // Runs before postItem returns, unlike a queued post, so a test sees the status at once.
      if (applied) applied(status);
    };
  if (!reads.setItem) reads.setItem = d.setItem;
  if (!reads.postItem) reads.postItem = d.postItem;
  if (!reads.copyRunning) reads.copyRunning = d.copyRunning;
  if (!reads.copyMatching) reads.copyMatching = d.copyMatching;
  if (!reads.copyWithPath) reads.copyWithPath = d.copyWithPath;
  if (!reads.isRunning) reads.isRunning = d.isRunning;
  if (!reads.copyMetaItem) reads.copyMetaItem = d.copyMetaItem;
  current() = std::move(reads);
}

}  // namespace Quaybell::Launch
