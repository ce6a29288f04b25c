// QBURLPropertyProvider.h — the file-property provider that answers this
// library's resource keys on file URLs through Kelvane's URL layer.
//
// What it guarantees:
// - Once registered (_QBRegisterFilePropertyProvider), a request for one of
//   the table's keys on a file URL runs the key's preparer with one node per
//   call: in the daemon the client's captured facts under "_QBMimicKey",
//   otherwise the one idle reusable node (taken only with a try-lock, never
//   waited for) or a new one. Values land in the URL's file cache; keys
//   already there are never computed again.
// - Every call has its own scratch State and lazy database context, opened on
//   first need and closed at the end of the call.
// - A failure without an error becomes OSStatus -10810; an error of
//   RZMochrelErrorDomain passes unchanged; any other is put in the URL
//   layer's standard read or write form with its own domain and code.
// - Setting values needs a live node: when none can be made for the URL the
//   call fails with the node's error and changes nothing.
// - Captured facts are a client's claims: a preparer given them never does
//   I/O or registration, and preparers that need the item itself refuse them
//   (-50, "can't provide with mimic").
#pragma once

#include <atomic>

#include <optional>
#include <vector>

#include "Quaybell/base/QBBase.h"
#include "Kelvane/KRURLResources.h"
#include "Ostrabase/RZError.h"
#include "database/QBDatabaseContext.h"
#include "filesystem/FSNode.h"
#include "tables/QBHooks.h"
#include "types/JWTypeEvaluator.h"
#include "urlproperties/QBDisplayNameConstructor.h"

class FSMimicPopulator;

namespace Quaybell {

class URLPropertyProvider {
 public:
  using ErrorOut = kr::Ref<const RZError>*;

  struct State {
    std::optional<TypeEvaluator::Result> typeResult;
    kr::Ref<_QBDisplayNameConstructor> displayNameConstructor;
  };

  using Preparer = bool (*)(Database::Context& context, const FSNodePropertyProviding* node,
                            _KRURLFileCacheRef cache, KRStringRef key, State& state, ErrorOut error);
  using MimicPreparer = bool (*)(FSMimicPopulator* populator, _KRURLFileCacheRef cache, KRStringRef key,
                                 State& state, ErrorOut error);
  using Setter = bool (*)(Database::Context& context, FSNode* node, _KRURLFileCacheRef cache, KRStringRef key,
                          KRTypeRef value, State& state, ErrorOut error);

  struct FileProperty {
    KRStringRef key;
    KROptionFlags options;
    Preparer prepare;
    MimicPreparer prepareMimic;
    Setter set;
    const KRStringRef* dependencyKeys;
    KRIndex dependencyCount;
  };

  // The table, built once; entries stay at their addresses for the process.
  static const std::vector<FileProperty>& getPropertyTable();

  // The four callbacks registered with the URL layer.
  static Boolean copyValues(KRURLRef url, _KRURLFileCacheRef cache, const KRStringRef* keys, KRTypeRef* values,
                            const void* const* entries, KRIndex count, void* context);
  QB_NODISCARD static Boolean prepareValues(KRURLRef url, _KRURLFileCacheRef cache, const KRStringRef* keys,
                               const void* const* entries, KRIndex count, void* context, KRErrorRef* error);
  QB_NODISCARD static Boolean setValues(KRURLRef url, _KRURLFileCacheRef cache, const KRStringRef* keys, const KRTypeRef* values,
                           const void* const* entries, KRIndex count, void* context, KRErrorRef* error);

  // Rewrites the error of a failed prepare (isSet false) or set in place.
  static void normalizeError(KRURLRef url, bool isSet, kr::Ref<const RZError>* error);

  // The node's display-name constructor, kept in the State once made.
  static const _QBDisplayNameConstructor* getDisplayNameConstructor(Database::Context& context,
                                                                    const FSNodePropertyProviding* node, State& state,
                                                                    ErrorOut error);

  // The node on which an application's capability values live: its
  // untranslocated location, or the wrapper that holds it.
  static kr::Ref<const FSNodePropertyProviding> capabilityEffectiveNodeForNode(Database::Context& context,
                                                                              const FSNodePropertyProviding* node);

  // Starts, once per process, reposting "com.orvane.quaybell.setsystemhidden"
  // and eligibility changes as the local
  // "kQBHiddenAppsEligibilityChangedNotification".
  static void beginTranslatingHiddenBySystemNotifications();

  // Whether the process-wide idle node slot holds a node (for tests).
  static bool _hasReusableNode();

  // Whether _QBRegisterFilePropertyProvider has registered the provider in
  // this process.
  static bool isRegistered() noexcept { return registered_.load(std::memory_order_acquire); }

 private:
  friend struct URLPropertyProviderRegistration;
  static inline std::atomic<bool> registered_{false};
};

// Marks the provider registered (_QBRegisterFilePropertyProvider).
struct URLPropertyProviderRegistration {
  static void markRegistered() noexcept { URLPropertyProvider::registered_.store(true, std::memory_order_release); }
};

// The icon side of the provider (bindings, flattening), which the icons
// subsystem installs. Until then a URL has no binding: the binding keys
// answer none and the image data key fails with -2582.
struct URLPropertyIconServices {
  // The node's binding object (owned), none, or false with an error.
  bool (*copyBindingForNode)(const FSNodePropertyProviding* node, KRTypeRef flattenedData, KRTypeRef* outBinding,
                             kr::Ref<const RZError>* error) = [](const FSNodePropertyProviding*, KRTypeRef,
                                                                 KRTypeRef* outBinding, kr::Ref<const RZError>*) {
    *outBinding = nullptr;
    return true;
  };
  // The image object, the flattened data and the binding data of a binding
  // (owned, or none).
  KRTypeRef (*copyImageForBinding)(KRTypeRef binding) = [](KRTypeRef) -> KRTypeRef { return nullptr; };
  KRTypeRef (*copyFlattenedDataForBinding)(KRTypeRef binding) = [](KRTypeRef) -> KRTypeRef { return nullptr; };
  KRTypeRef (*copyTypeBindingDataForBinding)(KRTypeRef binding) = [](KRTypeRef) -> KRTypeRef { return nullptr; };
};

}  // namespace Quaybell

QB_HOOKS_CONTRACT(Quaybell::URLPropertyIconServices, copyBindingForNode, copyImageForBinding,
    copyFlattenedDataForBinding, copyTypeBindingDataForBinding);
