// QBApplicationState.h — _QBApplicationState, what an application record
// tells of one bundle identifier's state: installed or placeholder, always
// available, its content rating rank and install type, and whether the
// restrictions manager forbids it.
//
// What it guarantees:
// - A value: copy() answers itself; only addStateFlag changes it, and that
//   must not race with readers (no lock of its own).
// - Restricted means a placeholder whose download is restricted, a rating
//   rank above the manager's maximum (compared as signed 32-bit numbers), or
//   the manager's own answer for the identifier and flags.
// - Secure-codable under "bundleIdentifier", "_QBAppStateFlags",
//   "ratingRank" and "installType"; an archive without a string identifier
//   fails the coder with RZCoderValueNotFoundError (4865) and gives null.
// - Any thread, read-only.
#pragma once

#include <cstdint>

#include "Kelvane/KRString.h"
#include "Ostrabase/RZCoder.h"
#include "Ostrabase/RZObject.h"
#include "Quaybell/base/QBBase.h"
#include "Quaybell/tables/QBBundleData.h"

// State flags.
enum : uint64_t {
  kQBAppStateAlwaysAvailable = 0x2,
  kQBAppStateValid = 0x4,
  kQBAppStatePlaceholder = 0x8,
  kQBAppStateInstalled = 0x10,
  kQBAppStateRestrictedDownload = 0x20,
};

// The restrictions manager's state provider; the manager of this platform
// answers the same whichever one is given.
struct QBZJStateProvider;

class QB_EXPORT _QBApplicationState final : public RZObject {
  RZ_DECLARE_CLASS(_QBApplicationState);

  static kr::Ref<_QBApplicationState> initWithBundleIdentifier(KRStringRef bundleIdentifier, uint64_t stateFlags,
                                                               int32_t ratingRank, uint64_t installType);
  // The state of an application's bundle unit: placeholder (with the
  // restricted download) or installed (with always-available), its rating
  // rank's low 32 bits and its install type.
  static kr::Ref<_QBApplicationState> initWithBundleData(KRStringRef bundleIdentifier, const QBBundleData& data);
  static kr::Ref<const _QBApplicationState> initWithCoder(RZCoder& coder);

  KRStringRef bundleIdentifier() const noexcept { return bundleIdentifier_.get(); }
  uint64_t stateFlags() const noexcept { return stateFlags_; }
  int32_t ratingRank() const noexcept { return ratingRank_; }
  uint64_t installType() const noexcept { return installType_; }

  bool isValid() const noexcept { return stateFlags_ & kQBAppStateValid; }
  bool isPlaceholder() const noexcept { return stateFlags_ & kQBAppStatePlaceholder; }
  bool isInstalled() const noexcept { return stateFlags_ & kQBAppStateInstalled; }
  bool isAlwaysAvailable() const noexcept { return stateFlags_ & kQBAppStateAlwaysAvailable; }
  // Install types 7, 8 and 9.
  bool isDowngraded() const noexcept { return installType_ >= 7 && installType_ <= 9; }
  bool isRemovedSystemApp() const noexcept { return false; }
  bool isBlocked() const noexcept { return false; }
  bool isRestricted() const { return isRestrictedWithStateProvider(nullptr); }
  bool isRestrictedWithStateProvider(const QBZJStateProvider* provider) const;

  void addStateFlag(uint64_t flags) noexcept { stateFlags_ |= flags; }

  // "%@ <%@%@%@ %@%@%@>": identifier; "INVALID" unless valid; "placeholder";
  // "installed"; "(blocked)"; "(removedSystemApp)"; "(restricted)".
  KRStringRef copyDescription() const override;
  kr::Ref<const RZObject> copy() const override { return kr::Ref<const RZObject>(this); }
  void encodeWithCoder(RZCoder& coder) const override;

 private:
  _QBApplicationState() = default;

  kr::Ref<KRStringRef> bundleIdentifier_;
  uint64_t stateFlags_ = 0;
  int32_t ratingRank_ = 0;
  uint64_t installType_ = 0;
};
