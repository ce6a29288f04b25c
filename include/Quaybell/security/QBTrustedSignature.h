// QBTrustedSignature.h — trusted signatures of application bundles and the
// per-user database of the ones the user approved.
//
// A trusted signature is "<format>;<kind>;<digest>": format version 0, kind
// "h" (HMAC-SHA256 keyed with the per-user trusted-signature secret) or "p"
// (plain SHA-256, only after disableHMAC on an internal build), and the
// 32-byte digest in padded Base64 — 48 characters. The digest covers the
// code-directory hashes of the bundle's executable for "i386", "x86_64" and
// "arm64", in that order, each architecture's hashes sorted (shorter first,
// then by bytes). Ad-hoc code is refused with -67062, code without hashes
// with -67060; a missing architecture contributes nothing.
//
// A computed signature is kept for the bundle's path together with the
// identity of its executable (device, inode, size, modification and change
// times) and computed again when that identity changed, so a replaced
// executable never answers with the old signature.
//
// The database is an SQLite file in the user's data vault
// (_QBDefaults::trustedSignatureDatabaseURL) with one table
// "trustedSignatures"; every value is a bound parameter. Dates are seconds
// since 2001-01-01 rounded down to the granularity; a trim removes the rows
// older than the maximum age, once per interval on a background queue. The
// secret lives in the keychain and is never logged.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "Kelvane/KRArray.h"
#include "Kelvane/KRData.h"
#include "Kelvane/KRURL.h"
#include "Ostrabase/RZError.h"
#include "Quaybell/base/QBBase.h"

struct sqlite3;

class QB_EXPORT _QBTrustedSignature {
 public:
  _QBTrustedSignature() = delete;

  // The bundle's signature, or none with an error; without a secret the
  // per-user one keys the digest.
  static std::optional<_QBTrustedSignature> initWithBundleURL(KRURLRef url, kr::Ref<const RZError>* error);
  static std::optional<_QBTrustedSignature> initWithBundleURL(KRURLRef url, KRDataRef secret,
                                                               kr::Ref<const RZError>* error);

  const std::string& stringRepresentation() const noexcept { return string_; }
  bool operator==(const _QBTrustedSignature& other) const noexcept { return string_ == other.string_; }

  static uint64_t currentFormatVersion() noexcept { return 0; }
  // The per-user secret (32 bytes), made once per process.
  static kr::Ref<KRDataRef> secret();
  // The sorted code-directory hashes (data) of one architecture of the
  // bundle's executable: empty when it lacks that architecture; none with an
  // error of the OSStatus domain otherwise.
  static kr::Ref<KRArrayRef> cdHashesForURL(KRURLRef url, const char* architecture, kr::Ref<const RZError>* error);
  static std::string generateStringRepresentationWithCDHashes(KRArrayRef hashes, KRDataRef secret);
  // Plain digests from now on, only on an internal build.
  static void disableHMAC();

  // Tests: the string of an existing signature.
  static _QBTrustedSignature withString(std::string string) { return _QBTrustedSignature(std::move(string)); }

 private:
  explicit _QBTrustedSignature(std::string string) : string_(std::move(string)) {}
  std::string string_;
};

// 0: keyed digests ("h"); 1: plain ones ("p"). Only disableHMAC sets it.
QB_EXPORT extern uint8_t _QBTrustedSignatureUseHMAC;

struct _QBTrustedSignatureTrimTiming {
  double maxAge = 15552000;      // "QBTrustedSignatureMaxAge"
  double granularity = 2592000;  // "QBTrustedSignatureGranularity"
  double interval = 86400;       // "QBTrustedSignatureInterval"
};
// Read once per process from the user's global preferences for this host.
QB_EXPORT const _QBTrustedSignatureTrimTiming& _QBTrustedSignatureGetTrimTiming();
// The stored form of now: seconds since 2001-01-01, rounded down to the
// granularity.
QB_EXPORT double _QBTrustedSignatureCurrentTime();

class QB_EXPORT _QBTrustedSignatureDatabase {
 public:
  // The process's database, made once; a failure is kept and answered again.
  static _QBTrustedSignatureDatabase* sharedDatabaseWithError(kr::Ref<const RZError>* error);
  // Opens or creates the user's file; none with the error.
  static std::unique_ptr<_QBTrustedSignatureDatabase> initWithError(kr::Ref<const RZError>* error);
  // The same for a file of the caller's (tests, tools); it starts no trim
  // timer, which trims the user's file.
  static std::unique_ptr<_QBTrustedSignatureDatabase> initWithPath(const std::string& path,
                                                                   kr::Ref<const RZError>* error);
  ~_QBTrustedSignatureDatabase();

  QB_NODISCARD bool addTrustedSignature(const _QBTrustedSignature& signature, KRURLRef url, kr::Ref<const RZError>* error);
  QB_NODISCARD bool removeTrustedSignature(const _QBTrustedSignature& signature, KRURLRef url, kr::Ref<const RZError>* error);
  // The boolean answer, or none with an error.
  std::optional<bool> isTrustedSignatureKnown(const _QBTrustedSignature& signature, kr::Ref<const RZError>* error);
  void updateTimestampForTrustedSignature(const _QBTrustedSignature& signature);
  // Deletes the rows older than the maximum age before now.
  void trim();
  // The stored date of a signature's row (tests).
  std::optional<double> dateAddedForTrustedSignature(const _QBTrustedSignature& signature);

  static sqlite3* openOrCreateDatabaseWithError(const std::string& path, kr::Ref<const RZError>* error);
  static void scheduleDatabaseTrimming();
  static void trimDatabase();

 private:
  explicit _QBTrustedSignatureDatabase(sqlite3* db) : _db(db) {}
  static sqlite3* openOrCreate(const std::string& path, kr::Ref<const RZError>* error, bool scheduleTrimming);
  sqlite3* _db = nullptr;
};

// Whether the bundle at the URL is known trusted (a boolean), or none with an
// error; daemon only.
QB_EXPORT kr::Ref<const kr::Object> _QBServer_IsURLKnownTrusted(KRURLRef url, kr::Ref<const RZError>* error);

namespace Quaybell::security {
// Tests: the clock giving seconds since 2001-01-01 (none: the system's), and
// the trim timing in force from now on.
QB_EXPORT void setTrustedSignatureClock(std::function<double()> clock);
QB_EXPORT void setTrustedSignatureTrimTiming(const _QBTrustedSignatureTrimTiming& timing);
// The order of code-directory hashes: a shorter hash first, equal lengths by
// unsigned bytes.
QB_EXPORT bool trustedSignatureHashLess(KRDataRef a, KRDataRef b);
// Tests: forgets the signatures kept for bundle paths.
QB_EXPORT void clearTrustedSignatureCache();
}  // namespace Quaybell::security
