// The request of a remote open call from an untrusted archive (the agent
// decodes what any same-user peer sends): decoding refuses or succeeds
// without a crash; a decoded request holds only values of each key's class
// and at most 65536 wanted serial numbers; its launch parameters rebuild to a
// version-1 record that captures back to the same fields; and the request
// archives and decodes again to the same archive. The same bytes are tried as
// the call's results too.
#include "FuzzCheck.h"
#include "KeyedArchiveFuzzing.h"
#include "Kelvane/KRArray.h"
#include "Kelvane/KRDictionary.h"
#include "Kelvane/KRString.h"
#include "Kelvane/KRURL.h"
#include "Ostrabase/RZKeyedArchiver.h"
#include "Quaybell/open/QBRemoteOpenCallRecords.h"
#include "open/QBOrvaneEventsLibrary.h"

#include <cstdlib>

namespace {

bool same(KRTypeRef a, KRTypeRef b) { return a == b || (a && b && KREqual(a, b)); }

bool allOfType(KRArrayRef array, KRTypeID type) {
  for (KRIndex i = 0; array && i < KRArrayGetCount(array); ++i)
    if (KRGetTypeID(static_cast<KRTypeRef>(KRArrayGetValueAtIndex(array, i))) != type) return false;
  return true;
}

void checkParameters(const _QBRemoteOpenCallApplicationParameters& p) {
  check(allOfType(p.args.get(), KRStringGetTypeID()));
  check(allOfType(p.architectures.get(), KRStringGetTypeID()));
  if (p.environment)
    KRDictionaryApplyBlock(p.environment.get(), [](const void* key, const void* value) {
      check(KRGetTypeID(static_cast<KRTypeRef>(key)) == KRStringGetTypeID());
      check(KRGetTypeID(static_cast<KRTypeRef>(value)) == KRStringGetTypeID());
      return true;
    });

  const QBApplicationParameters_V1* record = p.applicationParameters();
  check(record->version == 1 && record->applicationRef == nullptr);
  check(record->flags == p.flags && record->environment == p.environment.get() && record->args == p.args.get());
  check(record->architectures == p.architectures.get() && record->applicationURL == p.applicationURL.get());
  check((record->applicationPSN != nullptr) == p.hasApplicationPSN);
  check((record->initialEvent != nullptr) == (p.initialEvent != nullptr));

  // What the agent hands the open core, captured again as a client would.
  const auto again = _QBRemoteOpenCallApplicationParameters::initWithApplicationParameters_V1(record, false);
  check(again->flags == p.flags && again->asyncLaunchRefCon == p.asyncLaunchRefCon);
  check(again->environment);
  check(p.environment ? same(again->environment.get(), p.environment.get())
                      : KRDictionaryGetCount(again->environment.get()) == 0);
  const bool hadArguments = p.args && KRArrayGetCount(p.args.get()) > 0;
  check(hadArguments ? same(again->args.get(), p.args.get()) : !again->args);
  check(same(again->architectures.get(), p.architectures.get()));
  check(same(again->applicationURL.get(), p.applicationURL.get()));
  check(again->hasApplicationPSN == p.hasApplicationPSN);
  check(!p.hasApplicationPSN || (again->applicationPSN.high == p.applicationPSN.high &&
                                 again->applicationPSN.low == p.applicationPSN.low));
  // A descriptor the event library refuses to copy is not captured again;
  // every other one comes back as it was.
  if (p.initialEvent && qb_initWithOVDesc(record->initialEvent)) {
    check(again->initialEvent);
    check(again->initialEvent->descriptorType() == p.initialEvent->descriptorType());
    check(same(again->initialEvent->data(), p.initialEvent->data()));
  }
}

template <class T>
kr::Ref<KRDataRef> rearchived(const T* object) {
  kr::Ref<KRDataRef> archive = RZKeyedArchiver::archivedDataWithRootObject(object, true, nullptr);
  check(archive);
  return archive;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const bool rooted = [] {
    setenv("QB_ROOT", QB_PLATFORM_ROOT, 1);
    Quaybell::Open::resetOrvaneEventsLibraryForTesting();
    return true;
  }();
  (void)rooted;
  kr::Ref<const kr::Object> decoded = fuzzing::unarchiveQuietly(_QBRemoteOpenCallInputs::staticClass(), data, size);
  if (const auto* inputs = rz::cast<_QBRemoteOpenCallInputs>(decoded.get())) {
    check(inputs->inPSNCount <= kQBRemoteOpenCallMaxPSNCount);
    check(allOfType(inputs->inURLs.get(), KRURLGetTypeID()));
    if (inputs->inAppParams) checkParameters(*inputs->inAppParams);
    const kr::Ref<KRDataRef> archive = rearchived(inputs);
    kr::Ref<const kr::Object> back =
        fuzzing::unarchiveQuietly(_QBRemoteOpenCallInputs::staticClass(), KRDataGetBytePtr(archive.get()),
                                  size_t(KRDataGetLength(archive.get())));
    const auto* b = rz::cast<_QBRemoteOpenCallInputs>(back.get());
    check(b);
    check(b->inPSNCount == inputs->inPSNCount && b->inRoleMask == inputs->inRoleMask);
    check(same(b->inURLs.get(), inputs->inURLs.get()));
    check(KREqual(rearchived(b).get(), archive.get()));
  }

  decoded = fuzzing::unarchiveQuietly(_QBRemoteOpenCallOutputs::staticClass(), data, size);
  if (const auto* outputs = rz::cast<_QBRemoteOpenCallOutputs>(decoded.get())) {
    const kr::Ref<KRDataRef> archive = rearchived(outputs);
    kr::Ref<const kr::Object> back =
        fuzzing::unarchiveQuietly(_QBRemoteOpenCallOutputs::staticClass(), KRDataGetBytePtr(archive.get()),
                                  size_t(KRDataGetLength(archive.get())));
    const auto* b = rz::cast<_QBRemoteOpenCallOutputs>(back.get());
    check(b && b->outPSNs.size() == outputs->outPSNs.size());
    for (size_t i = 0; i < b->outPSNs.size(); ++i)
      check(b->outPSNs[i].high == outputs->outPSNs[i].high && b->outPSNs[i].low == outputs->outPSNs[i].low);
    check(b->outAppWasLaunched == outputs->outAppWasLaunched && same(b->outAppURL.get(), outputs->outAppURL.get()));
  }
  return 0;
}
