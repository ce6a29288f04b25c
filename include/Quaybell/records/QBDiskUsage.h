// QBDiskUsage.h — _QBDiskUsage, the disk space figures of one application
// (bytes of its bundle, its data, its on-demand resources and what it
// shares) as its record hands them out.
//
// What it guarantees:
// - The figures it was made or decoded with, under the keys "static",
//   "dynamic", "ODR" and "shared"; on this platform nothing computes more, so
//   a fetch succeeds without adding any (in the daemon's sync bubble it fails
//   with 110 of QBApplicationWorkspaceErrorDomain and the three fetched
//   figures answer null).
// - One process-wide concurrent queue, "Disk usage property queue", is the
//   lock of every object's figures: reads run on it side by side, each write
//   (a merge or a removal) alone as a barrier; readers wait for their read,
//   writers do not wait.
// - The "Disk usage population queue" exists only in the daemon (elsewhere
//   asking for it is an assertion failure).
// - A value: copy() answers itself, and copies share the cache.
// - Secure-codable under "bundleIdentifier", "knownUsage" (string keys,
//   number values; another shape decodes as none) and "validationToken".
// - Any thread.
#pragma once

#include <cstdint>

#include "Dispatch/Queue.h"
#include "Kelvane/KRDictionary.h"
#include "Kelvane/KRNumber.h"
#include "Kelvane/KRString.h"
#include "Ostrabase/RZCoder.h"
#include "Ostrabase/RZError.h"
#include "Ostrabase/RZObject.h"
#include "Quaybell/base/QBBase.h"

class _QBBundleIDValidationToken;

class QB_EXPORT _QBDiskUsage final : public RZObject {
  RZ_DECLARE_CLASS(_QBDiskUsage);

  // _initWithBundleIdentifier:alreadyKnownUsage:validationToken: — the
  // figures (usage key → number) or none, and a token that is only kept.
  static kr::Ref<_QBDiskUsage> _initWithBundleIdentifier(KRStringRef bundleIdentifier, KRDictionaryRef knownUsage,
                                                         const _QBBundleIDValidationToken* validationToken);
  static kr::Ref<const _QBDiskUsage> initWithCoder(RZCoder& coder);

  KRStringRef bundleIdentifier() const noexcept { return bundleIdentifier_.get(); }
  const _QBBundleIDValidationToken* validationToken() const noexcept { return validationToken_.get(); }

  // The "static" figure as known; never fetched.
  kr::Ref<KRNumberRef> staticUsage() const;
  // The other figures, after a fetch of the missing ones; null when the
  // fetch fails or the figure is not known.
  kr::Ref<KRNumberRef> dynamicUsage() const;
  kr::Ref<KRNumberRef> onDemandResourcesUsage() const;
  kr::Ref<KRNumberRef> sharedUsage() const;
  // Forgets every figure but "static" (returns before the removal ran).
  void removeAllCachedUsageValues() const;

  // Fetches the missing figures: -50 "invalid input parameters" without a
  // bundle identifier; the daemon's side in the daemon, the client's
  // elsewhere. The connection is the daemon's to its client, or none.
  QB_NODISCARD bool _fetchWithDWQConnection(const void* connection, kr::Ref<const RZError>* error) const;
  QB_NODISCARD bool fetchServerSideWithConnection(const void* connection, kr::Ref<const RZError>* error) const;
  QB_NODISCARD bool fetchClientSideWithError(kr::Ref<const RZError>* error) const;

  static const dispatch::Queue& propertyQueue();
  static const dispatch::Queue& _serverQueue();

  // "<%@ %p> { %@ }": class, address and the known figures.
  KRStringRef copyDebugDescription() const override;
  kr::Ref<const RZObject> copy() const override { return kr::Ref<const RZObject>(this); }
  void encodeWithCoder(RZCoder& coder) const override;

 private:
  _QBDiskUsage() = default;
  ~_QBDiskUsage() override;
  kr::Ref<KRNumberRef> known(KRStringRef key) const;
  kr::Ref<KRNumberRef> fetched(KRStringRef key) const;

  kr::Ref<KRStringRef> bundleIdentifier_;
  kr::Ref<KRMutableDictionaryRef> usage_;  // on the property queue only
  kr::Ref<const _QBBundleIDValidationToken> validationToken_;
};
