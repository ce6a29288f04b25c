// QBLauncherOptions.h — the process on whose behalf an open or launch runs
// (the launcher): its audit token, whether it is sandboxed, its platform and
// SDK version, and what its entitlements let it pass to the launched
// process (environment variables, arguments, standard streams).
//
// An object is used by one thread at a time. The sandbox answer is cached
// from the first question that asks the system until setAuditToken changes
// the token. The audit token is never archived: a decoded object has none
// until the receiver sets the one it learns from its connection, and until
// then counts as sandboxed.
#pragma once

#include <optional>
#include <span>

#include "Ostrabase/RZCoder.h"
#include "Ostrabase/RZObject.h"
#include "Quaybell/base/QBBase.h"
#include "System/AuditToken.h"

// The entitlements the three permission checks read, and the list of
// variable names a launcher may pass.
QB_EXPORT extern const KRStringRef kQBAllowedToLaunchWithEnvironmentVariablesEntitlement;
QB_EXPORT extern const KRStringRef kQBAllowedToLaunchWithArgumentsEntitlement;
QB_EXPORT extern const KRStringRef kQBAllowedToLaunchWithSTDIOEntitlement;
QB_EXPORT extern const KRStringRef kQBAllowedLaunchEnvironmentVariablesEntitlement;

class QB_EXPORT _QBLauncherOptions final : public RZObject {
  RZ_DECLARE_CLASS(_QBLauncherOptions);

  // One version record of an executable, as the loader lists them.
  struct VersionRecord {
    uint32_t platform;
    uint32_t sdkVersion;
    uint32_t minimumVersion;
  };

  static kr::Ref<_QBLauncherOptions> init();
  // The calling process: its token, the loader's active platform and the
  // SDK of its executable's version records.
  static kr::Ref<_QBLauncherOptions> initWithSelf();

  // The SDK version the records give for the active platform: the first
  // record of that platform (or of a platform whose base it is) wins; a
  // phone-platform record (2 or 6) under the desktop platform is taken
  // until such a record comes. 0 when none applies.
  static uint32_t sdkVersionForRecords(uint32_t activePlatform, std::span<const VersionRecord> records);

  std::optional<audit_token_t> launcherAuditToken() const;
  KRDataRef launcherAuditTokenData() const noexcept { return tokenData_.get(); }
  pid_t launcherPID() const;
  // Replaces the token; an equal token keeps the cached sandbox answer.
  void setAuditToken(const audit_token_t& token);

  bool launcherShouldBeTreatedAsIfInSandbox() const noexcept { return treatedAsSandboxed_; }
  void setLauncherShouldBeTreatedAsIfInSandbox(bool value) noexcept { treatedAsSandboxed_ = value; }
  uint32_t launcherPlatform() const noexcept { return platform_; }
  void setLauncherPlatform(uint32_t platform) noexcept { platform_ = platform; }
  uint32_t launcherSDKVersion() const noexcept { return sdkVersion_; }
  void setLauncherSDKVersion(uint32_t version) noexcept { sdkVersion_ = version; }

  // Sandboxed, or treated as such, or of unknown token.
  bool launcherInSandbox() const;
  bool allowedToLaunchWithEnvironmentVariables() const;
  bool allowedToLaunchWithArguments() const;
  bool allowedToLaunchWithSTDIO() const;
  // The names the launcher may set (owned set of strings), or null when no
  // name is restricted.
  KRSetRef permissibleEnvironmentVariables() const;

  // "platform", "sdk" and, when set, "launcherShouldBeTreatedAsIfInSandbox".
  void encodeWithCoder(RZCoder& coder) const override;
  static kr::Ref<const _QBLauncherOptions> initWithCoder(RZCoder& coder);
  // Token, platform, SDK and the treated-as-sandboxed flag; the copy asks
  // the sandbox question again.
  kr::Ref<const RZObject> copy() const override;
  KRStringRef copyDescription() const override;

 private:
  _QBLauncherOptions() noexcept = default;
  // The pattern of the three permission checks.
  bool allowedBy(KRStringRef entitlement) const;

  kr::Ref<KRDataRef> tokenData_;
  mutable bool inSandboxChecked_ = false;
  mutable bool inSandbox_ = false;
  bool treatedAsSandboxed_ = false;
  uint32_t platform_ = 0;
  uint32_t sdkVersion_ = 0;
};
