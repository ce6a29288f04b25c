// BindingEvaluator.h — the question "which bundles handle this item": the
// item (a node, a URL scheme, a type identifier and item name, a bundle
// description or an application identifier), the roles a handler must
// serve, the bundle classes that may answer, how many answers are wanted,
// two optional caller filters and a word of option bits.
//
// What it guarantees:
// - A copyable value: copies retain strings and objects, copy the filters
//   and the class list (the default list is shared, not copied). Factories
//   never fail; a URL whose components cannot be read leaves the evaluator
//   without an item.
// - The limit never exceeds 1024; a class list with kQBBundleClassNull in it
//   is stored empty, which admits every class.
// - Evaluation only reads the mapped database.
#pragma once

#include <functional>
#include <vector>

#include "Quaybell/base/QBBase.h"
#include "Kelvane/KRArray.h"
#include "Kelvane/KRDictionary.h"
#include "Ostrabase/RZError.h"
#include "Quaybell/base/QBVersionNumber.h"
#include "Quaybell/binding/QBBinding.h"
#include "filesystem/FSNodePropertyProviding.h"

struct QBContext;
class FSMimicPopulator;

// Roles every claim may serve, and the default of an evaluator.
inline constexpr uint32_t kQBAllRolesMask = 0xFFFFFFFF;
inline constexpr uint32_t kQBOpenRoleMask = 0xE;

// Option bits of an evaluator; bits not listed have no effect.
enum : uint32_t {
  kQBBindIgnoreStrongBinding = 0x2,
  kQBBindIgnoreWeakBinding = 0x4,
  kQBBindIgnoreSelectedDeveloperTool = 0x8,
  kQBBindSniffContent = 0x10,
  kQBBindAllowWildcardParentTypes = 0x20,
  kQBBindVendorFirst = 0x40,
  kQBBindSkipNodeCheck = 0x80,
  kQBBindSkipParentTypes = 0x100,
  kQBBindRequireIcon = 0x200,
  kQBBindPlaceholdersOnly = 0x400,
  kQBBindIgnoreDenylist = 0x800,
  kQBBindAllowHandlerRankNone = 0x1000,
  kQBBindAllowLegacyWildcardClaims = 0x2000,
  kQBBindSkipInternetLocators = 0x4000,
  kQBBindSkipChecks = 0x8000,
  kQBBindSkipEligibility = 0x10000,
  kQBBindTrackReasons = 0x20000,
  kQBBindPreferClaims = 0x80000,
  kQBBindAllowTemporaryDirectory = 0x100000,
  kQBBindAllowMailAttachments = 0x200000,
  kQBBindForKindString = 0x1508A,
  kQBBindAllowWildcardClaims = 0x2020,
};

namespace Quaybell {

class BindingEvaluator {
 public:
  // A caller filter: whether the binding may be returned.
  using Filter = std::function<bool(QBContext* context, const QBBinding& binding)>;
  static constexpr uint64_t kDefaultLimit = 32;
  static constexpr uint64_t kMaximumLimit = 1024;

  BindingEvaluator();
  BindingEvaluator(const BindingEvaluator&) = default;
  BindingEvaluator& operator=(const BindingEvaluator&) = default;
  ~BindingEvaluator();

  static BindingEvaluator CreateWithURL(KRURLRef url);
  static BindingEvaluator CreateWithNode(const FSNodePropertyProviding* node);
  static BindingEvaluator CreateWithURLScheme(KRStringRef scheme);
  static BindingEvaluator CreateWithJWX(KRStringRef typeIdentifier, KRStringRef itemName);
  static BindingEvaluator CreateWithBundleInfo(KRStringRef bundleIdentifier, KRStringRef bundleName, uint32_t creator,
                                               QBVersionNumber version, int8_t flag);
  static BindingEvaluator CreateWithApplicationIdentifier(KRStringRef applicationIdentifier, int8_t flag);

  void setOptions(uint32_t options) noexcept { options_ = options; }
  uint32_t getOptions() const noexcept { return options_; }
  void setLimit(uint64_t limit) noexcept { limit_ = limit < kMaximumLimit ? limit : kMaximumLimit; }
  uint64_t getLimit() const noexcept { return limit_; }
  void setRoles(uint32_t roles) noexcept { roles_ = roles; }
  uint32_t getRoles() const noexcept { return roles_; }
  void setAllowedBundleClasses(std::vector<QBBundleClass> classes);
  const std::vector<QBBundleClass>& getAllowedBundleClasses() const noexcept {
    return customClasses_ ? allowedClasses_ : applicationsOnly();
  }
  void setFilter(KRStringRef name, Filter filter);
  void setFilter(Filter filter);
  void setFilter_NoIO(KRStringRef name, Filter filter);
  // Copies limit, roles, options, classes and both filters; the item stays.
  void setAllPropertiesFromBindingEvaluator(const BindingEvaluator& other);

  // The item and the filters, as stored.
  const kr::Ref<const FSNodePropertyProviding>& node() const noexcept { return node_; }
  KRStringRef urlScheme() const noexcept { return urlScheme_.get(); }
  KRStringRef typeIdentifier() const noexcept { return typeIdentifier_.get(); }
  KRStringRef itemName() const noexcept { return itemName_.get(); }
  KRStringRef bundleIdentifier() const noexcept { return bundleIdentifier_.get(); }
  uint32_t creator() const noexcept { return creator_; }
  KRStringRef bundleName() const noexcept { return bundleName_.get(); }
  const QBVersionNumber& bundleVersion() const noexcept { return bundleVersion_; }
  KRStringRef applicationIdentifier() const noexcept { return applicationIdentifier_.get(); }
  bool bundleMode() const noexcept { return bundleMode_; }
  int8_t factoryFlag() const noexcept { return factoryFlag_; }
  const Filter& filter() const noexcept { return filter_; }
  KRStringRef filterName() const noexcept { return filterName_.get(); }
  const Filter& filterNoIO() const noexcept { return filterNoIO_; }
  KRStringRef filterNoIOName() const noexcept { return filterNoIOName_.get(); }

  // Whether a bundle's flags let it bind as a web browser: only the
  // browser bit of the more-flags counts.
  // The item's kind as a file browser shows it ("Folder", the type's own
  // description, "<application> Document"…), evaluated in the given context
  // or one of the default service domain: for the preferred localizations
  // (the node's when none are given), with the architecture word of an
  // application appended, or in every localization (code → kind). None
  // without a kind; the string forms then leave the error untouched, the
  // dictionary gives -10813, as does a kind without a value for the
  // localizations. An evaluator in bundle mode is a programming error.
  kr::Ref<KRStringRef> getLocalizedKindString(QBContext* context, KRArrayRef preferredLocalizations,
                                              kr::Ref<const RZError>* outError) const;
  kr::Ref<KRStringRef> getLocalizedKindStringWithArchitectureDescription(QBContext* context,
                                                                         KRArrayRef preferredLocalizations,
                                                                         kr::Ref<const RZError>* outError) const;
  kr::Ref<KRDictionaryRef> getLocalizedKindStringDictionary(QBContext* context, kr::Ref<const RZError>* outError) const;

  static bool IsBundleWithFlagsEligibleToBindAsBrowser(uint64_t bundleFlags, QBBundleMoreFlags moreFlags,
                                                       uint8_t profileValidationState) noexcept;
  // Whether the user may choose another default handler for the content
  // type: false only when the type's best claim, found without the user's
  // choices, carries the maker's no-override flag (kQBClaimFlagUnoverridableDefault).
  static bool ContentTypeBindingAllowsOverride(QBContext* context, KRStringRef contentType);
  // Fills a mimic with every fact evaluation reads of its node (type
  // evaluation's, bundle lookup's, the side-fault flag and, for a side
  // fault, its resource values), so that evaluation of the mimic does no
  // file I/O; false with the first failing step's error.
  QB_NODISCARD static bool PrepareMimicForBinding(FSMimicPopulator* populator, kr::Ref<const RZError>* error);

  // The bound bundles' URLs, or their case-preserving identifiers, in rank
  // order, each object once at its first place (BindingBoundObjects.cpp). A
  // null context opens one for the default service domain. Never an empty
  // array: none with the error instead (the context's opening error, the
  // run's, or -10814 when no result gives an object). A URL whose binding
  // has a composed reason is a copy carrying it as the temporary resource
  // value "com.orvane.Quaybell.reason".
  kr::Ref<KRArrayRef> getBoundBundleURLs(QBContext* context, kr::Ref<const RZError>* outError) const;
  kr::Ref<KRArrayRef> getBoundBundleIdentifiers(QBContext* context, kr::Ref<const RZError>* outError) const;

 private:
  kr::Ref<const FSNodePropertyProviding> node_;
  kr::Ref<KRStringRef> urlScheme_;
  kr::Ref<KRStringRef> typeIdentifier_;
  kr::Ref<KRStringRef> itemName_;
  kr::Ref<KRStringRef> bundleIdentifier_;
  uint32_t creator_ = 0;
  kr::Ref<KRStringRef> bundleName_;
  QBVersionNumber bundleVersion_{};
  kr::Ref<KRStringRef> applicationIdentifier_;
  bool bundleMode_ = false;
  int8_t factoryFlag_ = 0;
  uint64_t limit_ = kDefaultLimit;
  uint32_t roles_ = kQBOpenRoleMask;
  uint32_t options_ = 0;
  // Until a list is set, the default (applications only) is shared, so that
  // copying an evaluator for a run allocates nothing.
  static const std::vector<QBBundleClass>& applicationsOnly() noexcept;
  bool customClasses_ = false;
  std::vector<QBBundleClass> allowedClasses_;
  Filter filter_;
  kr::Ref<KRStringRef> filterName_;
  Filter filterNoIO_;
  kr::Ref<KRStringRef> filterNoIOName_;
};

// The scheme written at the start of a URL's own text (letters, digits, "+",
// "-", "." after a first letter, then ":"), without resolving against a
// base URL; none when the text has no scheme.
kr::Ref<KRStringRef> copyOwnURLScheme(KRURLRef url);

}  // namespace Quaybell
