// QBRegistrationInfo.h — the description of one registration request, and
// the option bits that every registration, find-or-register and
// unregistration call takes.
//
// What a request guarantees:
// - A new request has every field 0; requests are made with version 7
//   (kQBRegistrationInfoVersion). Requests are values: the in-process road
//   changes a mutable copy, never the caller's request.
// - Secure coding: every integer field is written as a signed 64-bit integer
//   (the 32-bit fields widened without sign) and the two dates as doubles,
//   under "version", "action", "options", "itemFlags", "containerUnit",
//   "bundleUnit", "bundleClass", "inoBundle", "inoExec", "contentModDate" and
//   "execContentModDate". Decoding reads the same keys, truncates integers to
//   their fields' widths, and reads a missing key as 0. It does not check the
//   version (the daemon's entry does), and it never trusts the option bits:
//   the daemon recomputes or refuses what a client asks of trust.
// - Not thread-safe while being changed; an unchanged request may be read
//   from any thread.
#pragma once

#include "Ostrabase/RZCoder.h"
#include "Ostrabase/RZObject.h"
#include "Quaybell/base/QBBase.h"

inline constexpr uint32_t kQBRegistrationInfoVersion = 7;

// The request's action.
enum : uint32_t {
  kQBRegistrationActionRegisterBundle = 203,
  kQBRegistrationActionRegisterPlugin = 204,
  kQBRegistrationActionRegisterSystemLibrary = 205,
};

// The registration option bits.
enum : uint32_t {
  kQBRegisterForce = 0x1,                 // re-register even when up to date
  kQBRegisterTrusted = 0x2,               // register trusted, not launch-disabled
  kQBRegisterTrustDecided = 0x4,          // no owner, path or quarantine test
  kQBRegisterAskSignatureTrust = 0x8,     // ask whether the bundle is trusted by signature
  kQBRegisterInstallation = 0x10,         // an installation: replaces the identifier's registrations
  kQBRegisterNoInstallationData = 0x20,   // fetch no installation data; collect with option 4
  kQBRegisterPlaceholder = 0x40,          // register an application as a placeholder
  kQBRegisterInProcess = 0x1000000,       // register in this process, never through the daemon
  kQBRegisterReinitializeContext = 0x2000000,  // update the caller's context afterwards
  kQBRegisterExecutableForBundle = 0x4000000,  // an executable stands for its enclosing bundle
  kQBRegisterPublicInterface = 0x8000000,      // re-register incomplete bundles without delay or limit
  kQBRegisterAnyClass = 0x10000000,            // any bundle class; declarations count as core
  kQBRegisterPlugin = 0x20000000,              // the unit is a plug-in (unregistration)
};

class QB_EXPORT QBRegistrationInfo final : public RZObject {
  RZ_DECLARE_CLASS(QBRegistrationInfo);

  // A request with every field 0.
  static kr::Ref<QBRegistrationInfo> init();
  // A request of this build's version for the action, bundle class,
  // container unit and unit to replace (0 for none); every other field 0.
  static kr::Ref<QBRegistrationInfo> initRequest(uint32_t action, uint32_t bundleClass, uint32_t containerUnit,
                                                 uint32_t bundleUnit);

  uint32_t version = 0;
  uint32_t action = 0;
  uint32_t options = 0;
  uint32_t itemFlags = 0;
  uint32_t containerUnit = 0;
  uint32_t bundleUnit = 0;
  uint32_t bundleClass = 0;
  uint64_t inoBundle = 0;
  uint64_t inoExec = 0;
  double contentModDate = 0;     // seconds of absolute time
  double executableModDate = 0;  // seconds of absolute time

  // A new request with all eleven fields.
  kr::Ref<const RZObject> copy() const override;
  kr::Ref<RZObject> mutableCopy() const override;

  void encodeWithCoder(RZCoder& coder) const override;
  static kr::Ref<const QBRegistrationInfo> initWithCoder(RZCoder& coder);

  // Field-by-field equality (dates as numbers), and a hash that agrees.
  bool equals(const kr::Object& other) const noexcept override;
  KRHashCode hash() const noexcept override;

 private:
  QBRegistrationInfo() noexcept = default;
};
