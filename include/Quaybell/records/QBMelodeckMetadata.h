// QBMelodeckMetadata.h — the application store's metadata of an installed
// application, as its record hands it out: the item identifier, the names
// and versions the store shows, the storefront, rating, genre, distributor
// and a few flags, and the store cohort, which may be kept encrypted.
//
// What it guarantees:
// - Immutable once made, except for the one decryption cache: the first
//   storeCohortWithError that needs the encrypted metadata decrypts it (one
//   process-wide lock serialises the attempts of every object and is held
//   across the daemon's answer); the plain dictionary or the error is kept
//   for the object's life, so a failure is never retried by that object.
// - The cohort stored in the clear answers without asking the daemon.
// - Decrypted data is parsed only up to kQBMaxDecryptedMetadataSize bytes,
//   and must hold a dictionary; anything else is the kept error.
// - Secure-codable: the archive carries the encrypted metadata, never what
//   was decrypted, and not the management declaration identifier; a decoded
//   object has an empty decryption cache. Malformed "subgenres" fail the
//   coder (4864) while the other keys still decode.
// - Any thread.
#pragma once

#include <cstdint>

#include "Kelvane/KRArray.h"
#include "Kelvane/KRData.h"
#include "Kelvane/KRDictionary.h"
#include "Kelvane/KRString.h"
#include "Ostrabase/RZCoder.h"
#include "Ostrabase/RZError.h"
#include "Ostrabase/RZObject.h"
#include "Quaybell/base/QBBase.h"
#include "Quaybell/database/QBContext.h"
#include "Quaybell/tables/QBBundleData.h"
#include "System/YNStoreMetadataDistributor.h"

// The largest decrypted metadata that is parsed.
inline constexpr size_t kQBMaxDecryptedMetadataSize = 1 << 20;

class QB_EXPORT QBMelodeckMetadata final : public RZObject {
  RZ_DECLARE_CLASS(QBMelodeckMetadata);

  // _initWithContext:bundleData: — from the application's bundle unit; null
  // without a database or unit.
  static kr::Ref<const QBMelodeckMetadata> _initWithContext(QBContext* context, const QBBundleData* data);
  static kr::Ref<const QBMelodeckMetadata> initWithCoder(RZCoder& coder);

  uint64_t storeItemIdentifier() const noexcept { return storeItemIdentifier_; }
  KRStringRef artistName() const noexcept { return artistName_.get(); }
  KRStringRef itemName() const noexcept { return itemName_.get(); }
  uint64_t versionIdentifier() const noexcept { return versionIdentifier_; }
  uint64_t betaVersionIdentifier() const noexcept { return betaVersionIdentifier_; }
  uint64_t storeFront() const noexcept { return storeFront_; }
  KRStringRef variantID() const noexcept { return variantID_.get(); }
  bool isDeviceBasedBQL() const noexcept { return deviceBasedBQL_; }
  KRStringRef genre() const noexcept { return genre_.get(); }
  uint64_t genreIdentifier() const noexcept { return genreIdentifier_; }
  KRArrayRef subgenres() const noexcept { return subgenres_.get(); }
  uint64_t ratingRank() const noexcept { return ratingRank_; }
  KRStringRef ratingLabel() const noexcept { return ratingLabel_.get(); }
  KRStringRef sourceApp() const noexcept { return sourceApp_.get(); }
  bool isPurchasedRedownload() const noexcept { return purchasedRedownload_; }
  bool isScoreloftEnabled() const noexcept { return scoreloftEnabled_; }
  bool wasScoreloftEverEnabled() const noexcept { return scoreloftEverEnabled_; }
  KRStringRef managementDeclarationIdentifier() const noexcept { return managementDeclarationIdentifier_.get(); }
  // A copy of the distributor (the value is immutable: itself), or null.
  kr::Ref<const YNStoreMetadataDistributor> distributorInfo() const { return distributorInfo_; }
  // The encrypted metadata, or null.
  KRDataRef _protectedMetadata() const noexcept { return protectedMetadata_.get(); }

  // The cohort: in the clear, else from the decrypted metadata; null with
  // the error (113 of QBApplicationWorkspaceErrorDomain when there is none).
  kr::Ref<KRStringRef> storeCohortWithError(kr::Ref<const RZError>* error) const;
  // The same without the error; an error other than "none" is logged.
  kr::Ref<KRStringRef> storeCohort() const;

  void encodeWithCoder(RZCoder& coder) const override;
  kr::Ref<const RZObject> copy() const override { return kr::Ref<const RZObject>(this); }

 private:
  QBMelodeckMetadata() = default;
  // The decrypted dictionary or the error of the one attempt.
  kr::Ref<const kr::Object> decryptedProtectedMetadataOrError() const;

  kr::Ref<const YNStoreMetadataDistributor> distributorInfo_;
  kr::Ref<KRDataRef> protectedMetadata_;
  mutable kr::Ref<const kr::Object> decryptedProtectedMetadataOrError_;  // under the process-wide lock
  bool deviceBasedBQL_ = false;
  bool purchasedRedownload_ = false;
  bool scoreloftEnabled_ = false;
  bool scoreloftEverEnabled_ = false;
  kr::Ref<KRStringRef> storeCohort_;
  uint64_t storeItemIdentifier_ = 0;
  kr::Ref<KRStringRef> artistName_;
  kr::Ref<KRStringRef> itemName_;
  uint64_t versionIdentifier_ = 0;
  uint64_t betaVersionIdentifier_ = 0;
  uint64_t storeFront_ = 0;
  kr::Ref<KRStringRef> variantID_;
  kr::Ref<KRStringRef> genre_;
  uint64_t genreIdentifier_ = 0;
  kr::Ref<KRArrayRef> subgenres_;
  uint64_t ratingRank_ = 0;
  kr::Ref<KRStringRef> ratingLabel_;
  kr::Ref<KRStringRef> sourceApp_;
  kr::Ref<KRStringRef> managementDeclarationIdentifier_;
};
