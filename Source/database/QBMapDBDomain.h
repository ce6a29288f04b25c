// QBMapDBDomain.h — service domains: which daemon instance a request of the
// database targets, and the session key that instance keeps.
//
// - The default domain stands for the current user's daemon; it is made
//   once and lives as long as the process. Its user (the proxy user of the
//   effective user) is resolved on first use and kept: a process that
//   changes its effective user afterwards uses a domain for the new user.
// - A domain for an explicit user holds that user's proxy user; the system
//   domain stands for the system session (user 0 with the system-session
//   flag).
// Domains are immutable and may be used from any thread.
#pragma once

#include "Ostrabase/RZClass.h"
#include "Ostrabase/RZObject.h"
#include "Quaybell/base/QBBase.h"
#include "Quaybell/base/QBSessionKey.h"

class _QBDServiceDomain final : public RZObject {
  RZ_DECLARE_CLASS(_QBDServiceDomain);

  static _QBDServiceDomain* defaultServiceDomain();
  static _QBDServiceDomain* systemSessionDomain();
  // The domain of `uid`'s daemon (mapped through its proxy user).
  static kr::Ref<_QBDServiceDomain> initWithUID(uint32_t uid);

  uint32_t resolvedDomainUID() const;
  QBSessionKey resolvedSessionKey() const;
  // Whether the domain targets the daemon of another user than this process's.
  bool targetsOtherUser() const;
  bool isDefault() const noexcept { return kind_ == Kind::current; }

  KRStringRef copyDescription() const override;

 private:
  enum class Kind : uint8_t { current, user, system };
  _QBDServiceDomain(Kind kind, uint32_t uid) noexcept : kind_(kind), uid_(uid) {}
  Kind kind_;
  uint32_t uid_;
};
