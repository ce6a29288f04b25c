// QBOpenWithMenuCandidates.cpp — the inputs of an open-with menu and the
// ordered list of applications that can open all of them: each input's
// bindings, their intersection, universal links, the strongly bound
// application, one candidate per application, the menu order.
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <unordered_map>

#include "Kelvane/KRNumber.h"
#include "Kelvane/KRURL.h"
#include "Quaybell/base/QBCallerIdentity.h"
#include "Quaybell/base/QBErrors.h"
#include "Quaybell/binding/QBStrongBinding.h"
#include "Quaybell/database/QBDatabase.h"
#include "Quaybell/tables/QBBundleLookup.h"
#include "Quaybell/tables/QBContainerData.h"
#include "VXStore/VXString.h"
#include "binding/BindingRun.h"
#include "binding/QBKindStringServices.h"
#include "binding/QBOpenWithMenu.h"
#include "binding/QBOpenWithMenuServices.h"
#include "database/QBDatabaseContext.h"

namespace Quaybell::OpenWithMenu {

namespace {

// The scheme is compared without regard to case, so "FILE:" counts as a file URL. A URL with no
// scheme gives null and is treated as not a file.
bool isFileURL(KRURLRef url) {
  kr::Ref<KRStringRef> scheme = kr::adopt(KRURLCopyScheme(url));
  return scheme && KRStringCompare(scheme.get(), KRSTR("file"), kKRCompareCaseInsensitive) == kKRCompareEqualTo;
}

kr::Ref<KRStringRef> storeString(QBContext* context, VXStringID id) {
  // A zero string id means the record has no such string. Callers get null for it and must supply
  // their own fallback, as the version string does below.
  if (!context || !context->db || !id) return nullptr;
  return kr::adopt(_VXStringCopyKRString(context->db->store(), id));
}

// The reason of a kept binding after another input's binding of the same
// bundle: its own, the other's, or both on two lines.
kr::Ref<KRStringRef> combinedReason(KRStringRef kept, KRStringRef other) {
  if (!kept) return kr::Ref<KRStringRef>(other);
  if (!other || KRStringCompare(kept, other, 0) == kKRCompareEqualTo) return kr::Ref<KRStringRef>(kept);
  // Reasons "a" and "b" become "a", a line break, "b". With three inputs the merged text is the
  // kept side the next time round, so reasons accumulate in input order.
  return kr::makeString(std::string(kr::utf8(kept)) + "\n" + std::string(kr::utf8(other)));
}

// The URL a universal-link search starts from: the input's URL, or the
// location of a local internet-location file.
kr::Ref<KRURLRef> linkURLOf(const Item& item) {
  if (item.url && !isFileURL(item.url.get())) return item.url;
  // A type-identifier input has neither URL nor node and ends here with null, so it takes no part
  // in the link search. The volume and file checks come before the file is read for its location.
  if (!item.node || !item.node->isOnLocalVolume() || !item.node->isRegularFile()) return nullptr;
  return item.node->URLFromInternetLocatorFileWithError(nullptr);
}

}  // namespace

// ---- Inputs ------------------------------------------------------------------------

Item::Item(const kr::Object* object) {
  if (object && object->typeID() == KRURLGetTypeID()) {
    url = kr::Ref<KRURLRef>(rz::handle<KRURLRef>(object));
    // Only file URLs get a node. When it is null the URL remains, and makeBindingEvaluator falls
    // back to it.
    if (isFileURL(url.get())) node = FSNode::nodeWithURL(url.get(), 0, nullptr);
    return;
  }
  if (object && object->typeID() == KRStringGetTypeID()) {
    contentType = kr::adopt(KRStringCreateCopy(nullptr, rz::handle<KRStringRef>(object)));
    return;
  }
  QB_LOG_ERROR(getLog(), "Bad item passed to Open With Menu generator: %{private}@", object);
  std::abort();
}

std::optional<BindingEvaluator> Item::makeBindingEvaluator() const {
  std::optional<BindingEvaluator> evaluator;
  // The most specific source wins: the node, then the URL, then the type. The order matters
  // because a file input has both a node and a URL.
  if (node)
    evaluator = BindingEvaluator::CreateWithNode(node.get());
  else if (url)
    evaluator = BindingEvaluator::CreateWithURL(url.get());
  else if (contentType)
    evaluator = BindingEvaluator::CreateWithJWX(contentType.get(), nullptr);
  else
    return std::nullopt;
  // Strong bindings are left out of the evaluation because stronglyBoundApplication looks them up
  // separately and marks the result.
  evaluator->setOptions(evaluator->getOptions() | kQBBindIgnoreStrongBinding);
  // The largest 64-bit value lifts the limit. The lists of several inputs are intersected later,
  // and a shortened list could lose an application that all of them share.
  evaluator->setLimit(uint64_t(-1));
  return evaluator;
}

State::State(KRArrayRef inputArray, uint32_t roles, const Options& opts, RZViewController* accessory,
             DelegateRef delegateRef, SelectionBlock selection)
    : inputs(inputArray ? kr::adopt(KRArrayCreateCopy(nullptr, inputArray)) : nullptr),
      options(opts),
      accessoryViewController(accessory),
      delegate(std::move(delegateRef)),
      rolesMask(roles),
      selectionBlock(std::move(selection)) {
  // A null array yields zero items, which isValid reports as false. Items are built from the
  // copied array, so they match what inputs holds. An element that is neither URL nor string
  // aborts in the Item constructor.
  const KRIndex count = inputs ? KRArrayGetCount(inputs.get()) : 0;
  items.reserve(size_t(count));
  for (KRIndex i = 0; i < count; ++i) items.emplace_back(static_cast<const kr::Object*>(KRArrayGetValueAtIndex(inputs.get(), i)));
}

kr::Ref<KRStringRef> State::description() const {
  char text[64];
  std::snprintf(text, sizeof text, "<%p %llu items>", static_cast<const void*>(this),
                static_cast<unsigned long long>(items.size()));
  return kr::makeString(text);
}

// ---- Bindings ------------------------------------------------------------------------

std::vector<QBBinding> getBindings(const State& state, const Item& item, uint32_t extraOptions, QBContext* context,
                                   kr::Ref<const RZError>* error) {
  std::optional<BindingEvaluator> evaluator = item.makeBindingEvaluator();
  if (!evaluator) {
    (void)_QBGetRZErrorFromOSStatusImpl(kQBUnknownError, error, "getBindings", __LINE__);
    return {};
  }
  // The evaluator's own options are read back and extended, so the strong-binding flag set by
  // makeBindingEvaluator survives. extraOptions lets bindingsOfAllItems repeat the same query with
  // wildcard parent types.
  uint32_t options = evaluator->getOptions() | kQBBindSkipNodeCheck | extraOptions;
  if (isDebug(state.options)) options |= kQBBindTrackReasons;
  evaluator->setOptions(options);
  evaluator->setRoles(state.rolesMask);
  // Applications on volumes that are not local never appear.
  evaluator->setFilter_NoIO(KRSTR("volume is local"), [](QBContext* ctx, const QBBinding& binding) {
    // A binding whose volume cannot be determined is rejected, just like one on a remote volume.
    // The test reads only the database record and does not touch the disk.
    if (!ctx || !ctx->db || !binding.bundleData) return false;
    const QBContainerData* container = _QBContainerGet(ctx->db.get(), binding.bundleData->base.container);
    return container && (container->flags & kQBContainerFlagLocal) != 0;
  });
  BindingEvaluation::BindingList found = BindingEvaluation::evaluateBindings(context, *evaluator, error);
  return std::vector<QBBinding>(found.begin(), found.end());
}

// ---- Candidates ------------------------------------------------------------------------

std::optional<BundleInfo> getBundleInfoFromBinding(const State& state, QBContext* context, const QBBinding& binding) {
  if (!context || !context->db || !binding.bundleData) return std::nullopt;
  kr::Ref<FSNode> node;
  // A bundle without an obtainable node yields no candidate. Callers skip it and carry on with the
  // rest, so one stale record does not empty the menu.
  if (_QBBundleCopyNode(context->db.get(), binding.bundle, 0, false, &node) != 0 || !node) return std::nullopt;
  BundleInfo info;
  info.binding = binding;
  info.node = node;
  const QBBundleData* data = binding.bundleData;
  if (!state.options.internal.useUnlocalizedAppNames)
    info.name = kr::adopt(kindStringServices()._QBDisplayNameConstructor_unlocalizedNameForBundle(
        context, binding.bundle, data->_clas, node.get(), nullptr));
  // This is reached with a null name either when the option skips the display-name look-up or when
  // that look-up finds nothing. The node's own name comes next, then "<>". The name must never
  // stay null, because BundleInfo::compare aborts on one.
  if (!info.name) info.name = node->nameWithError(nullptr);
  if (!info.name) {
    QB_LOG_FAULT(getLog(),
                 "Failed to get name of node %{private}@ and could not extract a path component from the URL. Using an "
                 "arbitrary string.",
                 node.get());
    info.name = kr::Ref<KRStringRef>(KRSTR("<>"));
  }
  info.bundleIdentifier = storeString(context, data->base.exactIdentifier);
  info.version = data->base.version;
  info.versionString = storeString(context, data->shortVersionString);
  if (!info.versionString) info.versionString = kr::Ref<KRStringRef>(_QBVersionNumberGetStringRepresentation(info.version));
  if (KRURLRef url = node->URL())
    info.icon = kr::adopt(openWithMenuServices().iconForBundle(context, binding.bundle, data, url));
  // addUniversalLinks stores the link object in userInfo. The type is checked before the cast, so
  // user info of another kind leaves appLink null.
  auto* userInfo = static_cast<const kr::Object*>(binding.userInfo.get());
  if (userInfo && userInfo->typeID() == RZObject::staticTypeID())
    info.appLink = kr::Ref<const RZObject>(static_cast<const RZObject*>(userInfo));
  info.reason = binding.reason;
  return info;
}

KRComparisonResult BundleInfo::compare(const BundleInfo& other) const {
  if (!name || !other.name) {
    QB_LOG_FAULT(getLog(), "Invalid parameter not satisfying: %{public}s",
                 !name ? "this->name != nil" : "other.name != nil");
    std::abort();
  }
  const KRComparisonResult byName =
      KRStringCompareWithOptions(name.get(), other.name.get(), KRRangeMake(0, KRStringGetLength(name.get())),
                                 kKRCompareCaseInsensitive | kKRCompareNumerically | kKRCompareLocalized);
  if (byName != kKRCompareEqualTo) return byName;
  QB_LOG_DEBUG(getLog(), "Two apps have the same name and need to be differentiated by version: %{private}@ and %{private}@",
               node.get(), other.node.get());
  // Equal version strings settle the matter without a look at the numbers, so two builds that both
  // show "2.0" count as the same version here.
  bool sameVersion = false;
  if (versionString && other.versionString)
    sameVersion = KRStringCompare(versionString.get(), other.versionString.get(), 0) == kKRCompareEqualTo;
  if (!sameVersion) {
    const KRComparisonResult byVersion = _QBVersionNumberCompare(version, other.version);
    // The result is reversed so that newer sorts first: comparing version 3 with version 2 gives
    // greater, which is returned as less, and 3 lands above 2.
    if (byVersion != kKRCompareEqualTo) return byVersion == kKRCompareLessThan ? kKRCompareGreaterThan : kKRCompareLessThan;
  }
  // Equal names and versions: one application registered twice is one
  // candidate, but two different applications stay two, ordered by URL.
  if (bundleIdentifier && other.bundleIdentifier &&
      KRStringCompare(bundleIdentifier.get(), other.bundleIdentifier.get(), kKRCompareCaseInsensitive) == kKRCompareEqualTo)
    return kKRCompareEqualTo;
  KRURLRef a = node ? node->URL() : nullptr;
  KRURLRef b = other.node ? other.node->URL() : nullptr;
  // A candidate without a URL sorts before one that has a URL. If neither has one they compare
  // equal, and insertOrdered keeps just the first.
  if (!a || !b) return a ? kKRCompareGreaterThan : (b ? kKRCompareLessThan : kKRCompareEqualTo);
  return KRStringCompare(KRURLGetString(a), KRURLGetString(b), 0);
}

namespace {

// Inserts into the list kept in compare order; an element that compares
// the same as one present is discarded (the earlier wins). Answers whether
// it was inserted.
bool insertOrdered(std::vector<BundleInfo>& set, BundleInfo info) {
  // The search finds the first element that does not sort before info. In an ordered list an equal
  // element can only be at that spot, so one further comparison detects a duplicate.
  auto at = std::lower_bound(set.begin(), set.end(), info, [](const BundleInfo& a, const BundleInfo& b) {
    return a.compare(b) == kKRCompareLessThan;
  });
  if (at != set.end() && at->compare(info) == kKRCompareEqualTo) return false;
  set.insert(at, std::move(info));
  return true;
}

// The bindings of all inputs: the first input's, kept in its order, that
// every later input binds too.
std::vector<QBBinding> bindingsOfAllItems(const State& state, QBContext* context, kr::Ref<const RZError>* error) {
  std::vector<QBBinding> accumulated;
  for (size_t i = 0; i < state.items.size(); ++i) {
    std::vector<QBBinding> bindings = getBindings(state, state.items[i], 0, context, error);
    // Wildcard parent types are tried only when the strict query found nothing, and never when
    // choosing a default handler, so broad matches do not mix with specific ones.
    if (bindings.empty() && !state.options.forDefaultHandlerSelection)
      bindings = getBindings(state, state.items[i], kQBBindAllowWildcardParentTypes, context, error);
    if (i == 0) {
      accumulated = std::move(bindings);
    } else {
      // The map points into bindings, which must stay unchanged until the loop below ends. For a
      // repeated bundle emplace keeps the first entry.
      std::unordered_map<QBBundleID, const QBBinding*> byBundle;
      for (const QBBinding& b : bindings) byBundle.emplace(b.bundle, &b);
      std::vector<QBBinding> kept;
      // Walking accumulated rather than the new list preserves the first input's order: [A, B, C]
      // met by [C, A] leaves [A, C].
      for (QBBinding& binding : accumulated) {
        auto found = byBundle.find(binding.bundle);
        if (found == byBundle.end()) continue;
        binding.reason = combinedReason(binding.reason.get(), found->second->reason.get());
        kept.push_back(std::move(binding));
      }
      accumulated = std::move(kept);
    }
    // An empty intersection cannot grow again, so the remaining inputs are not evaluated.
    if (accumulated.empty()) break;
  }
  return accumulated;
}

// The universal links of a single input: the first enabled one ahead of the
// bindings, the others after them.
void addUniversalLinks(const State& state, QBContext* context, std::vector<QBBinding>& accumulated) {
  if (!state.options.universalLinksIncluded || state.items.size() != 1) return;
  if (kr::Ref<KRURLRef> linkURL = linkURLOf(state.items[0])) {
    bool insertedEnabled = false;
    for (UniversalLink& link : openWithMenuServices().universalLinks(context, linkURL.get())) {
      if (!link.isWebCredentialsLink || !link.binding.bundle || !link.binding.bundleData) continue;
      QBBinding binding = link.binding;
      binding.userInfo = kr::Ref<KRTypeRef>(static_cast<KRTypeRef>(static_cast<const kr::Object*>(link.link.get())));
      // Bindings [A, B] with links L1 disabled, L2 and L3 enabled become [L2, A, B, L1, L3]. The
      // front position matters because bundleInfoOfBindings marks position 0 as the default.
      if (link.isEnabled && !insertedEnabled) {
        accumulated.insert(accumulated.begin(), std::move(binding));
        insertedEnabled = true;
      } else {
        accumulated.push_back(std::move(binding));
      }
    }
  }
}

// The application every input is strongly bound to, when the menu includes
// it; none when an input is no file-system object, has no strong binding,
// or is bound to another application.
std::optional<BundleInfo> stronglyBoundApplication(const State& state, QBContext* context) {
  std::optional<BundleInfo> strong;
  if (!state.options.stronglyBoundApplicationIncluded) return strong;
  std::optional<QBBinding> first;
  bool all = true;
  for (const Item& item : state.items) {
    if (!item.node) {
      QB_LOG_DEBUG(getLog(), "Item is not a file system object, so skipping Current App item.");
      all = false;
      break;
    }
    QBBinding bound;
    if (!CopyStrongBindingForNode(context, item.node.get(), 0x80, nullptr, &bound, nullptr) || !bound.bundle) {
      QB_LOG_DEBUG(getLog(), "An item has no strong binding, so skipping Current App item.");
      all = false;
      break;
    }
    // Each input is compared with the first one's application, which is enough to prove that all
    // agree. One mismatch rejects the whole result.
    if (first && first->bundle != bound.bundle) {
      QB_LOG_DEBUG(getLog(), "Strong bindings don't all match, so skipping Current App item.");
      all = false;
      break;
    }
    if (!first) first = std::move(bound);
  }
  // With no inputs the loop leaves all true but first empty, so both are tested.
  if (all && first) {
    strong = getBundleInfoFromBinding(state, context, *first);
    if (strong) strong->isStronglyBound = true;
  }
  return strong;
}

// The bundle information of the bindings in menu order, the first the
// default; the strongly bound application is marked where it is bound and
// added when it is not.
std::vector<BundleInfo> bundleInfoOfBindings(const State& state, QBContext* context,
                                             std::vector<QBBinding>& accumulated, std::optional<BundleInfo> strong) {
  std::vector<BundleInfo> set;
  set.reserve(accumulated.size() + 1);
  for (size_t p = 0; p < accumulated.size(); ++p) {
    std::optional<BundleInfo> info = getBundleInfoFromBinding(state, context, accumulated[p]);
    if (!info) continue;
    // The default is decided by position in accumulated, before insertion reorders the candidates
    // by name. The flag travels with the entry, and getBoundBundleInfo uses it for the final
    // order.
    if (p == 0) info->isDefault = true;
    if (strong && accumulated[p].bundle == strong->binding.bundle) {
      info->isStronglyBound = true;
      // Clearing strong records that its application was met among the bindings, so the step after
      // the loop does not add it a second time.
      strong.reset();
    }
    (void)insertOrdered(set, std::move(*info));
  }
  if (strong) (void)insertOrdered(set, std::move(*strong));
  return set;
}

}  // namespace

// Bindings are intersected first, then links are added, then the strong application is found, and
// only then are candidates built. Links must come before that last step because they can change
// which entry is at position 0.
std::vector<BundleInfo> getBoundBundleInfo(const State& state, kr::Ref<const RZError>* error, QBContext* given) {
  if (state.options.internal.alwaysFailToBind) {
    QB_LOG_DEBUG(getLog(), "Open With menu set to always fail binding.");
    (void)_QBGetRZErrorFromOSStatusImpl(kQBApplicationNotFoundErr, error, "getBoundBundleInfo", __LINE__);
    return {};
  }
  Database::Context existing(given), opened;
  Database::Context& scoped = given ? existing : opened;
  QBContext* context = scoped;
  // Without a context nothing can be looked up, so the context's own error is handed to the caller
  // with an empty list.
  if (!context) {
    if (error) *error = kr::Ref<const RZError>(scoped.error());
    return {};
  }

  std::vector<QBBinding> accumulated = bindingsOfAllItems(state, context, error);
  addUniversalLinks(state, context, accumulated);
  std::optional<BundleInfo> strong = stronglyBoundApplication(state, context);
  std::vector<BundleInfo> set = bundleInfoOfBindings(state, context, accumulated, std::move(strong));

  if (set.empty()) {
    (void)_QBGetRZErrorFromOSStatusImpl(kQBApplicationNotFoundErr, error, "getBoundBundleInfo", __LINE__);
    return {};
  }
  // An earlier query may have left an error, for example a strict one that failed before its
  // wildcard retry succeeded. It is cleared because candidates were found.
  if (error) *error = nullptr;
  // The stable sort moves only the marked entries and leaves the others in name order: A, B
  // (default), C (strongly bound), D becomes C, B, A, D.
  std::stable_sort(set.begin(), set.end(), [](const BundleInfo& a, const BundleInfo& b) {
    if (a.isStronglyBound != b.isStronglyBound) return a.isStronglyBound;
    return a.isDefault && !b.isDefault;
  });
  return set;
}

}  // namespace Quaybell::OpenWithMenu
