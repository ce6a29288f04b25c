// QBRemoteOpenCallRecords.h — the archived records of the remote open call:
// the request (inputs), its results (outputs) and the launch parameters,
// which carry an open request to the UI agent and its results back.
//
// Their keys, value classes and value conversions are a format that every
// process opening through the agent shares with the agent:
// - Every object-valued key is decoded class-checked: a value of another
//   class, or a collection holding a member of another class, fails the whole
//   decoding with the coder's read-corrupt error (4864). An absent key
//   decodes as null, 0 or false.
// - A serial number crosses as one unsigned 64-bit number, the high word in
//   the upper 32 bits.
// - A decoded inPSNCount above 65536 (or negative as a signed value) becomes
//   65536.
//
// The objects are used by one thread at a time.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "Kelvane/KRArray.h"
#include "Kelvane/KRDictionary.h"
#include "Kelvane/KRURL.h"
#include "Ostrabase/RZCoder.h"
#include "Ostrabase/RZObject.h"
#include "Ostrabase/RZOrvaneEventDescriptor.h"
#include "Quaybell/base/QBBase.h"
#include "Quaybell/launch/QBLaunch.h"
#include "Quaybell/launch/QBLauncherOptions.h"
#include "Quaybell/launch/QBOpen2Options.h"
#include "Quaybell/open/QBOVSupport.h"
#include "Quaybell/open/QBOpen.h"

// The most serial numbers a caller may ask back from one remote open.
inline constexpr uint64_t kQBRemoteOpenCallMaxPSNCount = 0x10000;

// A serial number as it crosses archives and messages, and back.
constexpr uint64_t QBPackPSN(const QBLaunchPSN& psn) noexcept { return (uint64_t(psn.high) << 32) | psn.low; }
constexpr QBLaunchPSN QBUnpackPSN(uint64_t packed) noexcept {
  return QBLaunchPSN{uint32_t(packed >> 32), uint32_t(packed)};
}

// The launch parameters of a remote open: an archivable form of a version-1
// QBApplicationParameters_V1.
class QB_EXPORT _QBRemoteOpenCallApplicationParameters final : public RZObject {
  RZ_DECLARE_CLASS(_QBRemoteOpenCallApplicationParameters);

  // Every field empty.
  static kr::Ref<_QBRemoteOpenCallApplicationParameters> init();
  // Captures the record (which must not be null): flags and reference
  // constant; the environment (this process's entries when
  // inheritEnvironment, without the names never inherited, then the
  // record's entries over them; an empty dictionary when nothing was set);
  // the arguments when there is at least one; the initial event (a copy); the
  // application (a version-1 URL, else the reference's URL); and, for
  // version 1, the architectures and the serial number.
  static kr::Ref<_QBRemoteOpenCallApplicationParameters> initWithApplicationParameters_V1(
      const QBApplicationParameters_V1* parameters, bool inheritEnvironment);
  // The same with the process environment ("NAME=value" entries) and the
  // sandbox answer given.
  static kr::Ref<_QBRemoteOpenCallApplicationParameters> initWithApplicationParameters_V1(
      const QBApplicationParameters_V1* parameters, bool inheritEnvironment,
      std::span<const char* const> processEnvironment, bool processSandboxed);

  // A version-1 record rebuilt from the fields, valid (with everything it
  // points to) until the next call or the object's end: no applicationRef;
  // applicationPSN points into the object when hasApplicationPSN.
  const QBApplicationParameters_V1* applicationParameters() const;

  QBLaunchFlags flags = 0;
  int64_t asyncLaunchRefCon = 0;          // carried as a number, never dereferenced
  kr::Ref<KRDictionaryRef> environment;   // strings to strings, or null
  kr::Ref<KRArrayRef> args;               // strings, or null
  kr::Ref<const RZOrvaneEventDescriptor> initialEvent;
  kr::Ref<KRArrayRef> architectures;      // strings, or null
  kr::Ref<KRURLRef> applicationURL;
  QBLaunchPSN applicationPSN{};
  bool hasApplicationPSN = false;

  void encodeWithCoder(RZCoder& coder) const override;
  static kr::Ref<const _QBRemoteOpenCallApplicationParameters> initWithCoder(RZCoder& coder);
  static constexpr bool supportsSecureCoding() noexcept { return true; }

 private:
  _QBRemoteOpenCallApplicationParameters() noexcept = default;
  mutable QBApplicationParameters_V1 rebuilt_{};
  mutable OVDesc rebuiltEvent_{0, nullptr};  // borrows initialEvent's data
};

// The request of a remote open.
class QB_EXPORT _QBRemoteOpenCallInputs final : public RZObject {
  RZ_DECLARE_CLASS(_QBRemoteOpenCallInputs);

  static kr::Ref<_QBRemoteOpenCallInputs> init();

  kr::Ref<KRArrayRef> inURLs;  // URLs
  uint32_t inRoleMask = 0;
  kr::Ref<const _QBOVKeyDesc> inOVParam;
  kr::Ref<const _QBRemoteOpenCallApplicationParameters> inAppParams;
  kr::Ref<const RZOrvaneEventDescriptor> inAnnotations;
  // Decoded objects are this record's own, so the receiver may change them
  // (the agent stamps the caller's token on the launcher options).
  kr::Ref<_QBOpen2Options> inOptions2;
  uint64_t inPSNCount = 0;
  kr::Ref<_QBLauncherOptions> inLauncherOptions;  // archived as "launcherOptions"

  void encodeWithCoder(RZCoder& coder) const override;
  static kr::Ref<const _QBRemoteOpenCallInputs> initWithCoder(RZCoder& coder);
  static constexpr bool supportsSecureCoding() noexcept { return true; }

 private:
  _QBRemoteOpenCallInputs() noexcept = default;
};

// The results of a remote open.
class QB_EXPORT _QBRemoteOpenCallOutputs final : public RZObject {
  RZ_DECLARE_CLASS(_QBRemoteOpenCallOutputs);

  // No serial numbers, no URL, not launched.
  static kr::Ref<_QBRemoteOpenCallOutputs> init();

  std::vector<QBLaunchPSN> outPSNs;
  kr::Ref<KRURLRef> outAppURL;
  bool outAppWasLaunched = false;

  void encodeWithCoder(RZCoder& coder) const override;
  static kr::Ref<const _QBRemoteOpenCallOutputs> initWithCoder(RZCoder& coder);
  static constexpr bool supportsSecureCoding() noexcept { return true; }

 private:
  _QBRemoteOpenCallOutputs() noexcept = default;
};
