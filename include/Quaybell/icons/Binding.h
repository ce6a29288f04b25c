// Binding.h — icon bindings: immutable values that say what an icon stands
// for (a file by extension and type, a bundle, a type identifier, a volume, a
// link, a custom icon, a variant, a composite, a cloud placeholder file).
//
// Bindings are interned by BindingManager (BindingManager.h): equal bindings
// are one object carrying one icon-reference handle. A binding holds one
// binding count on every binding it refers to (override, linked, base,
// components, inner) and releases it when it is deleted; only the manager
// deletes bindings.
//
// The virtual operations keep a fixed order: the nine component getters of
// BindingComponents first, then the common operations of Binding, then the
// few that single classes add.
#pragma once

#include <atomic>
#include <cstdint>

#include "Dispatch/Locks.h"
#include "Kelvane/Kelvane.h"
#include "Quaybell/base/QBBase.h"
#include "Quaybell/base/QBVersionNumber.h"

struct QBContext;
struct QBBundleData;

namespace Quaybell::Icons {

class BindingEncoder;
class BindingDecoder;
struct IconResourceOptions;
class IconResource;
class IconResourceBlock;

// Store generation, bindable key, bindable generation; a new token is zero.
struct QBBindingValidationToken {
  uint32_t storeGeneration = 0;
  uint32_t bindableKey = 0;
  uint32_t bindableGeneration = 0;
};

// 0 invalid, 1 current, 2 stale but still right.
typedef uint32_t QBBindingValidationState;
enum : uint32_t {
  kQBBindingValidationStateInvalid = 0,
  kQBBindingValidationStateCurrent = 1,
  kQBBindingValidationStateStale = 2,
};

// Binding class ids as written in flattened data; 3 and 8 name no class.
enum BindingClass : uint32_t {
  kFileInfoBindingClass = 1,
  kBundleBindingClass = 2,
  kCustomBindingClass = 4,
  kLinkBindingClass = 5,
  kVariantBindingClass = 6,
  kCompositeBindingClass = 7,
  kVolumeBindingClass = 9,
  kJWXBindingClass = 10,
  kSideFaultFileBindingClass = 11,
};

// Binding flags (getBindingFlags).
enum : uint64_t {
  kBindingFlagExecutable = 0x1,
  kBindingFlagDirectory = 0x2,
  kBindingFlagSymbolicLink = 0x4,
  kBindingFlagAliasFile = 0x8,
  kBindingFlagCustomIcon = 0x10,
  kBindingFlagApplication = 0x20,
  kBindingFlagPackage = 0x40,
  kBindingFlagLocked = 0x80,
  kBindingFlagDropBox = 0x100,
  kBindingFlagReadOnlyFolder = 0x200,
  kBindingFlagPrivateFolder = 0x400,
  kBindingFlagUnsupportedFormat = 0x800,
  kBindingFlagVolume = 0x1000,
  kBindingFlagSpecialBundle = 0x2000,
  kBindingFlagSideFault = 0x4000,
  kBindingFlagAppPlaceholder = 0x8000,
};

// Variant flags of VariantBinding.
enum : uint64_t {
  kVariantFlagTemplate = 0x1,
  kVariantFlagSelected = 0x4,
  kVariantFlagBadgeOnly = 0x8,
  kVariantFlagNoBadge = 0x10,
};

inline constexpr OSType kUnknownTypeCode = 0x3F3F3F3F;  // '????'

// The interface of the nine component getters the icon renderer reads. The
// answers are borrowed from the binding (or, for the date, owned).
class QB_EXPORT BindingComponents {
 public:
  virtual OSType getType() { return kUnknownTypeCode; }
  virtual KRStringRef getExtension() { return nullptr; }
  virtual KRStringRef getJWX() { return nullptr; }
  virtual kr::Ref<KRDateRef> getContentModificationDate() { return nullptr; }
  virtual KRURLRef getURL() { return nullptr; }
  virtual uint64_t getBindingFlags() { return 0; }
  virtual KRTypeRef getResource() { return nullptr; }
  virtual KRStringRef getKEXTBundleIdentifier() { return nullptr; }
  virtual KRStringRef getKEXTIconName() { return nullptr; }

 protected:
  virtual ~BindingComponents() = default;
};

class QB_EXPORT Binding : public BindingComponents {
 public:
  Binding() = default;
  explicit Binding(BindingDecoder* decoder);
  Binding(const Binding&) = delete;
  Binding& operator=(const Binding&) = delete;

  ~Binding() override;
  virtual void setBadge(uint64_t badge);
  virtual void encode(BindingEncoder* encoder) const;
  // The class's own icon resources (IconResource.h); block points to the
  // caller's const IconResourceBlock.
  virtual void _enumerateIconResources(IconResourceOptions& options, void* block) = 0;
  virtual uint32_t _getCacheingProfile() const { return 1; }
  virtual void _generateValidationToken(QBContext* context, QBBindingValidationToken* token);
  virtual QBBindingValidationState _getValidationState(QBContext* context, QBBindingValidationToken* token);
  // Owned strings.
  virtual KRStringRef copyFormattingDesc(KRDictionaryRef options) const;
  virtual KRStringRef copyDebugDesc() const;
  virtual uint64_t hash() const;
  virtual bool equal(const Binding& other) const;
  virtual BindingClass getBindingClass() const = 0;
  virtual void overrideWithBinding(Binding* other);
  virtual OSType getType() const { return kUnknownTypeCode; }
  virtual uint64_t getBadge() const { return badge_; }
  virtual kr::Ref<KRStringRef> copyJWX() const { return nullptr; }
  virtual QBBindingValidationToken getValidationToken();
  virtual QBBindingValidationState getValidationState(QBBindingValidationToken& token);

  using BindingComponents::getType;

  // The icon resources in drawing order: the badges of the badge word, then
  // the override's resources or, without one, the class's own.
  void enumerateIconResources(IconResourceOptions& options, const IconResourceBlock& block);

  // The profile of the last binding of the override chain.
  uint32_t getCacheingProfile() const;
  // The flattened form, made once under the binding's lock and kept; the
  // options of the first request decide it. Borrowed.
  KRDataRef getDataRepresentation(uint64_t options) const;

  // The override with one binding count for the caller (release it with
  // BindingManager::Release(…, false)), or null.
  Binding* copyOverride() const;
  // True when `target` is this binding or is reached from it through
  // overrides, linked, base, component or inner bindings.
  bool reaches(const Binding* target) const;

  uint64_t iconRef() const { return iconRef_; }

  // Calls fn on every binding this one holds besides the override.
  virtual void forEachHeldBinding(void (*fn)(const Binding*, void*), void* context) const;

 protected:
  // The base formatting description of a class: "<name> [0x<handle>]".
  KRStringRef copyHandleDesc(const char* className) const;

 private:
  friend class BindingManagerImpl;

  uint64_t iconRef_ = 0;
  uint64_t bindingCount_ = 0;
  uint64_t iconRefCount_ = 0;
  mutable dispatch::UnfairLock lock_;  // guards making the cached data
  mutable std::atomic<KRDataRef> cachedData_{nullptr};
  mutable dispatch::UnfairLock overrideLock_;  // guards override_
  Binding* override_ QB_GUARDED_BY(overrideLock_) = nullptr;
  uint64_t badge_ = 0;
  // References taken for icon-family data (released by ReleaseIconRef, not
  // counted among the owners).
  uint64_t iconFamilyCount_ = 0;
};

class QB_EXPORT FileInfoBinding : public Binding {
 public:
  FileInfoBinding(KRStringRef extension, OSType fileType, uint64_t flags);
  explicit FileInfoBinding(BindingDecoder* decoder);
  ~FileInfoBinding() override;

  using Binding::getType;
  OSType getType() override { return fileType_; }
  KRStringRef getExtension() override { return extension_; }
  uint64_t getBindingFlags() override { return flags_; }
  void encode(BindingEncoder* encoder) const override;
  void _enumerateIconResources(IconResourceOptions& options, void* block) override;
  void _generateValidationToken(QBContext* context, QBBindingValidationToken* token) override;
  QBBindingValidationState _getValidationState(QBContext* context, QBBindingValidationToken* token) override;
  KRStringRef copyFormattingDesc(KRDictionaryRef options) const override;
  KRStringRef copyDebugDesc() const override;
  uint64_t hash() const override;
  bool equal(const Binding& other) const override;
  BindingClass getBindingClass() const override { return kFileInfoBindingClass; }
  OSType getType() const override { return fileType_; }
  uint64_t getBadge() const override;
  kr::Ref<KRStringRef> copyJWX() const override;
  virtual uint64_t getFlags() const { return flags_; }

 protected:
  kr::Ref<KRStringRef> extension_;
  OSType fileType_ = 0;
  uint64_t flags_ = 0;
};

class QB_EXPORT LinkBinding : public FileInfoBinding {
 public:
  LinkBinding(KRURLRef url, KRStringRef extension, OSType fileType, uint64_t flags);
  explicit LinkBinding(BindingDecoder* decoder);
  ~LinkBinding() override;

  using FileInfoBinding::getType;
  OSType getType() override;
  KRStringRef getExtension() override;
  KRStringRef getJWX() override;
  kr::Ref<KRDateRef> getContentModificationDate() override;
  KRURLRef getURL() override;
  uint64_t getBindingFlags() override;
  KRTypeRef getResource() override;
  KRStringRef getKEXTBundleIdentifier() override;
  KRStringRef getKEXTIconName() override;
  void encode(BindingEncoder* encoder) const override;
  void _enumerateIconResources(IconResourceOptions& options, void* block) override;
  KRStringRef copyFormattingDesc(KRDictionaryRef options) const override;
  KRStringRef copyDebugDesc() const override;
  uint64_t hash() const override;
  bool equal(const Binding& other) const override;
  BindingClass getBindingClass() const override { return kLinkBindingClass; }
  QBBindingValidationToken getValidationToken() override;
  QBBindingValidationState getValidationState(QBBindingValidationToken& token) override;
  // Makes the linked binding when there is none yet; a failure is retried on
  // the next request. Links resolve at most kMaximumLinkDepth deep, and a
  // chain that leads back to this binding stays unresolved.
  virtual void resolveBinding();

  static constexpr int kMaximumLinkDepth = 16;
  // The linked binding with one binding count for the caller, resolving
  // first when needed; null when unresolved.
  Binding* copyLinkedBinding();

 protected:
  void forEachHeldBinding(void (*fn)(const Binding*, void*), void* context) const override;

 private:
  kr::Ref<KRURLRef> url_;
  double timestamp_ = 0;
  std::atomic<Binding*> linked_{nullptr};
};

class QB_EXPORT BundleBinding : public Binding {
 public:
  explicit BundleBinding(KRURLRef url);
  // The facts as stored in the bundle unit, without the computed
  // unsupported-format flag.
  BundleBinding(KRURLRef url, QBContext* context, const QBBundleData* data);
  explicit BundleBinding(BindingDecoder* decoder);
  ~BundleBinding() override;

  using Binding::getType;
  OSType getType() override { return kUnknownTypeCode; }
  KRStringRef getExtension() override { return extension_; }
  KRStringRef getJWX() override { return jwx_; }
  kr::Ref<KRDateRef> getContentModificationDate() override;
  KRURLRef getURL() override { return url_; }
  uint64_t getBindingFlags() override;
  void encode(BindingEncoder* encoder) const override;
  void _enumerateIconResources(IconResourceOptions& options, void* block) override;
  void _generateValidationToken(QBContext* context, QBBindingValidationToken* token) override;
  QBBindingValidationState _getValidationState(QBContext* context, QBBindingValidationToken* token) override;
  KRStringRef copyFormattingDesc(KRDictionaryRef options) const override;
  KRStringRef copyDebugDesc() const override;
  uint64_t hash() const override;
  bool equal(const Binding& other) const override;
  BindingClass getBindingClass() const override { return kBundleBindingClass; }
  OSType getType() const override;
  uint64_t getBadge() const override;
  kr::Ref<KRStringRef> copyJWX() const override;
  virtual QBVersionNumber _convertVersionFromOld64BitRep(uint64_t old);

  KRStringRef bundleIdentifier() const { return identifier_; }
  const QBVersionNumber& version() const { return version_; }

 private:
  void finish();

  kr::Ref<KRURLRef> url_;
  kr::Ref<KRStringRef> identifier_;
  QBVersionNumber version_{};
  uint32_t bundleClass_ = 0;
  uint64_t bundleFlags_ = 0;
  uint32_t itemFlags_ = 0;
  int32_t modTime_ = 0;
  // Derived once from the fields above for the borrowed getters.
  kr::Ref<KRStringRef> extension_;
  kr::Ref<KRStringRef> jwx_;
};

class QB_EXPORT JWXBinding : public Binding {
 public:
  explicit JWXBinding(KRStringRef identifier);
  explicit JWXBinding(BindingDecoder* decoder);
  ~JWXBinding() override;

  KRStringRef getJWX() override { return identifier_; }
  void encode(BindingEncoder* encoder) const override;
  void _enumerateIconResources(IconResourceOptions& options, void* block) override;
  void _generateValidationToken(QBContext* context, QBBindingValidationToken* token) override;
  QBBindingValidationState _getValidationState(QBContext* context, QBBindingValidationToken* token) override;
  KRStringRef copyFormattingDesc(KRDictionaryRef options) const override;
  KRStringRef copyDebugDesc() const override;
  uint64_t hash() const override;
  bool equal(const Binding& other) const override;
  BindingClass getBindingClass() const override { return kJWXBindingClass; }
  kr::Ref<KRStringRef> copyJWX() const override { return identifier_; }

 private:
  kr::Ref<KRStringRef> identifier_;
};

class QB_EXPORT VariantBinding : public Binding {
 public:
  VariantBinding(Binding* base, uint64_t variantFlags, uint64_t badge);
  explicit VariantBinding(BindingDecoder* decoder);
  ~VariantBinding() override;

  using Binding::getType;
  OSType getType() override { return base_ ? base_->getType() : 0; }
  KRStringRef getExtension() override { return base_ ? base_->getExtension() : nullptr; }
  KRStringRef getJWX() override { return base_ ? base_->getJWX() : nullptr; }
  kr::Ref<KRDateRef> getContentModificationDate() override;
  KRURLRef getURL() override { return base_ ? base_->getURL() : nullptr; }
  uint64_t getBindingFlags() override { return base_ ? base_->getBindingFlags() : 0; }
  KRTypeRef getResource() override { return base_ ? base_->getResource() : nullptr; }
  KRStringRef getKEXTBundleIdentifier() override { return base_ ? base_->getKEXTBundleIdentifier() : nullptr; }
  KRStringRef getKEXTIconName() override { return base_ ? base_->getKEXTIconName() : nullptr; }
  void encode(BindingEncoder* encoder) const override;
  void _enumerateIconResources(IconResourceOptions& options, void* block) override;
  KRStringRef copyFormattingDesc(KRDictionaryRef options) const override;
  KRStringRef copyDebugDesc() const override;
  uint64_t hash() const override;
  bool equal(const Binding& other) const override;
  BindingClass getBindingClass() const override { return kVariantBindingClass; }
  OSType getType() const override { return base_ ? base_->getType() : kUnknownTypeCode; }
  uint64_t getBadge() const override;
  kr::Ref<KRStringRef> copyJWX() const override { return base_ ? base_->copyJWX() : nullptr; }
  QBBindingValidationToken getValidationToken() override;
  QBBindingValidationState getValidationState(QBBindingValidationToken& token) override;

  Binding* base() const { return base_; }
  uint64_t variantFlags() const { return variantFlags_; }

 protected:
  void forEachHeldBinding(void (*fn)(const Binding*, void*), void* context) const override;

 private:
  Binding* base_ = nullptr;
  uint64_t variantFlags_ = 0;
};

class QB_EXPORT CompositeBinding : public Binding {
 public:
  CompositeBinding(Binding* foreground, Binding* background);
  explicit CompositeBinding(BindingDecoder* decoder);
  ~CompositeBinding() override;

  void encode(BindingEncoder* encoder) const override;
  void _enumerateIconResources(IconResourceOptions& options, void* block) override;
  void _generateValidationToken(QBContext* context, QBBindingValidationToken* token) override;
  QBBindingValidationState _getValidationState(QBContext* context, QBBindingValidationToken* token) override;
  KRStringRef copyFormattingDesc(KRDictionaryRef options) const override;
  KRStringRef copyDebugDesc() const override;
  uint64_t hash() const override;
  bool equal(const Binding& other) const override;
  BindingClass getBindingClass() const override { return kCompositeBindingClass; }

  Binding* foreground() const { return foreground_; }
  Binding* background() const { return background_; }

 protected:
  void forEachHeldBinding(void (*fn)(const Binding*, void*), void* context) const override;

 private:
  Binding* foreground_ = nullptr;
  Binding* background_ = nullptr;
};

class QB_EXPORT VolumeBinding : public Binding {
 public:
  // The fields themselves; the constructors from a volume URL and from a
  // device name pick them.
  VolumeBinding(OSType volumeType, KRStringRef kextBundleIdentifier, KRStringRef kextIconName);
  // From a volume URL (or, without one, from recorded volume values; with
  // neither 'hdsk'), and from a disk's device name (VolumeBindings.h).
  VolumeBinding(KRURLRef url, KRDictionaryRef properties);
  explicit VolumeBinding(const char* deviceName);
  explicit VolumeBinding(BindingDecoder* decoder);
  ~VolumeBinding() override;

  using Binding::getType;
  OSType getType() override { return volumeType_; }
  uint64_t getBindingFlags() override { return kBindingFlagVolume; }
  KRStringRef getKEXTBundleIdentifier() override { return kextIdentifier_; }
  KRStringRef getKEXTIconName() override { return kextIconName_; }
  void encode(BindingEncoder* encoder) const override;
  void _enumerateIconResources(IconResourceOptions& options, void* block) override;
  void _generateValidationToken(QBContext* context, QBBindingValidationToken* token) override;
  QBBindingValidationState _getValidationState(QBContext* context, QBBindingValidationToken* token) override;
  KRStringRef copyFormattingDesc(KRDictionaryRef options) const override;
  KRStringRef copyDebugDesc() const override;
  uint64_t hash() const override;
  bool equal(const Binding& other) const override;
  BindingClass getBindingClass() const override { return kVolumeBindingClass; }

 private:
  OSType volumeType_ = 0x6864736B;  // 'hdsk'
  kr::Ref<KRStringRef> kextIdentifier_;
  kr::Ref<KRStringRef> kextIconName_;
};

class QB_EXPORT CustomBinding : public Binding {
 public:
  CustomBinding(KRURLRef resourceURL, Binding* base);
  CustomBinding(KRDataRef resourceData, Binding* base);
  explicit CustomBinding(BindingDecoder* decoder);
  ~CustomBinding() override;

  using Binding::getType;
  OSType getType() override { return base_ ? base_->getType() : 0; }
  KRStringRef getExtension() override { return base_ ? base_->getExtension() : nullptr; }
  KRStringRef getJWX() override { return base_ ? base_->getJWX() : nullptr; }
  kr::Ref<KRDateRef> getContentModificationDate() override;
  KRURLRef getURL() override { return base_ ? base_->getURL() : nullptr; }
  uint64_t getBindingFlags() override { return base_ ? base_->getBindingFlags() : 0; }
  KRTypeRef getResource() override { return resource_; }
  KRStringRef getKEXTBundleIdentifier() override { return base_ ? base_->getKEXTBundleIdentifier() : nullptr; }
  KRStringRef getKEXTIconName() override { return base_ ? base_->getKEXTIconName() : nullptr; }
  void encode(BindingEncoder* encoder) const override;
  void _enumerateIconResources(IconResourceOptions& options, void* block) override;
  uint32_t _getCacheingProfile() const override;
  void _generateValidationToken(QBContext* context, QBBindingValidationToken* token) override;
  QBBindingValidationState _getValidationState(QBContext* context, QBBindingValidationToken* token) override;
  KRStringRef copyFormattingDesc(KRDictionaryRef options) const override;
  KRStringRef copyDebugDesc() const override;
  uint64_t hash() const override;
  bool equal(const Binding& other) const override;
  BindingClass getBindingClass() const override { return kCustomBindingClass; }
  uint64_t getBadge() const override;

  Binding* base() const { return base_; }

 protected:
  void forEachHeldBinding(void (*fn)(const Binding*, void*), void* context) const override;

 private:
  kr::Ref<KRTypeRef> resource_;
  double timestamp_ = 0;
  Binding* base_ = nullptr;
};

class QB_EXPORT SideFaultFileBinding : public Binding {
 public:
  explicit SideFaultFileBinding(KRURLRef url);
  explicit SideFaultFileBinding(BindingDecoder* decoder);
  ~SideFaultFileBinding() override;

  using Binding::getType;
  OSType getType() override { return inner_ ? inner_->getType() : kUnknownTypeCode; }
  KRStringRef getExtension() override { return inner_ ? inner_->getExtension() : nullptr; }
  KRStringRef getJWX() override { return inner_ ? inner_->getJWX() : nullptr; }
  kr::Ref<KRDateRef> getContentModificationDate() override;
  KRURLRef getURL() override { return inner_ ? inner_->getURL() : nullptr; }
  uint64_t getBindingFlags() override { return inner_ ? inner_->getBindingFlags() : 0; }
  KRTypeRef getResource() override { return inner_ ? inner_->getResource() : nullptr; }
  KRStringRef getKEXTBundleIdentifier() override { return inner_ ? inner_->getKEXTBundleIdentifier() : nullptr; }
  KRStringRef getKEXTIconName() override { return inner_ ? inner_->getKEXTIconName() : nullptr; }
  void encode(BindingEncoder* encoder) const override;
  void _enumerateIconResources(IconResourceOptions& options, void* block) override;
  KRStringRef copyFormattingDesc(KRDictionaryRef options) const override;
  KRStringRef copyDebugDesc() const override;
  uint64_t hash() const override;
  bool equal(const Binding& other) const override;
  BindingClass getBindingClass() const override { return kSideFaultFileBindingClass; }
  kr::Ref<KRStringRef> copyJWX() const override { return identifier_; }

  // The identifier of the next-to-last extension of the URL's last path
  // component, else "com.orvane.nimbrel-file-fault". Owned.
  static kr::Ref<KRStringRef> copyApparentJWXForURL(KRURLRef url);

 protected:
  void forEachHeldBinding(void (*fn)(const Binding*, void*), void* context) const override;

 private:
  void makeInner();

  kr::Ref<KRStringRef> identifier_;
  Binding* inner_ = nullptr;
};

// The bundle facts a BundleBinding and an icon resource read from the
// database.
class QB_EXPORT BundleInfo {
 public:
  explicit BundleInfo(KRURLRef url);
  virtual ~BundleInfo();

  // None without a URL; the URL itself when it is no file-reference URL;
  // else a path URL of its file-system representation.
  kr::Ref<KRURLRef> copyFilePathURL() const;

  kr::Ref<KRURLRef> url;
  kr::Ref<KRStringRef> bundleIdentifier;
  QBVersionNumber version{};
  kr::Ref<KRStringRef> firstIconFileName;
  bool relativeIconPath = false;
  uint64_t bundleFlags = 0;
  uint32_t itemFlags = 0;
  uint32_t bundleClass = 0;
  uint32_t modTime = 0;
  uint8_t iconFlags = 0;
  kr::Ref<KRStringRef> primaryIconName;
  bool registered = false;
};

}  // namespace Quaybell::Icons
