// QBBindingComparison.cpp — the comparison chain of binding evaluation.
#include "binding/QBBindingComparison.h"

#include "Quaybell/database/QBContext.h"
#include "Quaybell/database/QBDatabase.h"
#include "Quaybell/tables/QBAlias.h"
#include "Quaybell/tables/QBContainerData.h"
#include "VXStore/VXString.h"
#include "binding/QBBindingDebugLog.h"
#include "binding/QBBindingForLog.h"
#include "tables/QBBindingServices.h"
#include "binding/QBBodies.h"

namespace Quaybell::BindingEvaluation {

namespace {

// Forms the yes/no criteria: 1 when only the first side has the property, -1 when only the second
// has it, 0 when both or neither do, which passes the decision on.
constexpr QBRelativePriority prefer(bool forA, bool forB) noexcept {
  return forA == forB ? 0 : (forA ? 1 : -1);
}
// Answers exactly -1, 0 or 1, never a difference, because getReasonFromBinding tests for 1 and -1.
template <class T>
constexpr QBRelativePriority higher(T a, T b) noexcept {
  return a == b ? 0 : (a > b ? 1 : -1);
}

constexpr QBClaimFlags kWildcardClaimFlags = kQBClaimFlagLegacyWildcard | kQBClaimFlagTypeIdentifierWildcard;

// What the chain reads of a binding, read once.
const RankFacts& factsOf(_QBDatabase* db, ExtendedBinding& x) noexcept {
  // The facts live in the binding itself, so later comparisons reuse them. Without bundle or claim
  // data the matching fields keep their defaults, false and 0.
  RankFacts& f = x.rankFacts;
  if (f.computed) return f;
  f.computed = true;
  if (const QBBundleData* bundle = x.bundleData) {
    f.launchDisabled = (bundle->_bundleFlags & kQBBundleFlagLaunchDisabled) != 0;
    f.makerInternal = (bundle->base.flags & kQBBundleBaseFlagOrvaneInternal) != 0;
    f.directoryPriority = directoryClassPriority(uint8_t(bundle->base.containingDirectoryClass));
    f.identifier = bundle->identifier;
    // A container ID whose unit can't be read leaves hasContainer false, so such a bundle ranks
    // like one that names no container.
    if (const QBContainerID container = bundle->base.container)
      if (const QBContainerData* data = _QBContainerGet(db, container)) {
        f.hasContainer = true;
        f.container = container;
        f.containerFlags = data->flags;
      }
  }
  if (const QBClaimData* claim = x.claimData) {
    f.makerDefault = (claim->flags & kQBClaimFlagDefaultHandler) != 0;
    f.wildcard = (claim->flags & kWildcardClaimFlags) != 0;
    f.roleScore = uint8_t(_QBGetRoleScore(claim->roles));
    f.rank = int16_t(claim->rank);  // ranks are signed in the claim
  }
  return f;
}

// A bundle with a container unit beats one without; two different
// containers by their flags: system-managed, then local.
QBRelativePriority compareVolumes(const RankFacts& a, const RankFacts& b) noexcept {
  if (!a.hasContainer || !b.hasContainer) return prefer(a.hasContainer, b.hasContainer);
  if (a.container == b.container) return 0;
  // The masked flags convert to bool, so only their presence counts. A system-managed container
  // beats a local one that isn't system-managed, as the local flag is read only after a tie here.
  if (QBRelativePriority r = prefer(a.containerFlags & kQBContainerFlagSystemManaged,
                                    b.containerFlags & kQBContainerFlagSystemManaged))
    return r;
  return prefer(a.containerFlags & kQBContainerFlagLocal, b.containerFlags & kQBContainerFlagLocal);
}

QBRelativePriority compareVersions(const ExtendedBinding& a, const ExtendedBinding& b, const RankFacts& fa,
                                   const RankFacts& fb) noexcept {
  if (!a.bundleData || !b.bundleData) return 0;
  // Versions are compared only between copies of one bundle identifier. The zero test keeps two
  // bundles without identifier from passing as copies of each other.
  if (!fa.identifier || fa.identifier != fb.identifier) return 0;
  const KRComparisonResult order = _QBVersionNumberCompare(a.bundleData->base.version, b.bundleData->base.version);
  return order == kKRCompareGreaterThan ? 1 : order == kKRCompareLessThan ? -1 : 0;
}

// The identifier that sorts later wins. Equal string units hold equal bytes.
QBRelativePriority compareIdentifiers(_QBDatabase* db, ExtendedBinding& a, ExtendedBinding& b) noexcept {
  if (!a.bundleData || !b.bundleData) return 0;
  if (a.bundleData->identifier == b.bundleData->identifier) return 0;
  // Compares bytes, so case counts: "com.b" beats "com.a", and "com.a" beats "com.A". A missing
  // identifier on either side is a tie, tested through data() so that an empty but present one
  // still takes part.
  const std::string_view sa = getBindingIdentifier(db, a);
  const std::string_view sb = getBindingIdentifier(db, b);
  if (!sa.data() || !sb.data()) return 0;
  const int order = sa.compare(sb);
  return order == 0 ? 0 : (order > 0 ? 1 : -1);
}

// The path that sorts earlier, without case, wins.
QBRelativePriority comparePaths(_QBDatabase* db, ExtendedBinding& a, ExtendedBinding& b) {
  KRStringRef pa = getBindingPath(db, a);
  KRStringRef pb = getBindingPath(db, b);
  if (!pa || !pb) return 0;
  const KRComparisonResult order = KRStringCompare(pa, pb, kKRCompareCaseInsensitive);
  // The signs are swapped against compareVersions: the lesser path wins, so "/A/x" beats "/b/x".
  return order == kKRCompareLessThan ? 1 : order == kKRCompareGreaterThan ? -1 : 0;
}

}  // namespace

// Only the order of the results matters. Classes 0 and 1 share priority 2, so they tie here and a
// later criterion decides between them.
uint8_t directoryClassPriority(uint8_t directoryClass) noexcept {
  switch (directoryClass) {
    case 4: return 3;  // /System/Library/Stratabase
    case 0:            // /Applications
    case 1: return 2;  // /System/Applications
    case 8: return 1;  // /OrvaneInternal
    default: return 0;
  }
}

// Reads the flag straight from the bundle data, so it takes const bindings and leaves their
// rankFacts unfilled. A binding without bundle data counts as not internal.
QBRelativePriority compareVendors(const ExtendedBinding& a, const ExtendedBinding& b) noexcept {
  const auto internal = [](const ExtendedBinding& x) {
    return x.bundleData && (x.bundleData->base.flags & kQBBundleBaseFlagOrvaneInternal) != 0;
  };
  return prefer(internal(a), internal(b));
}

// The returned string is borrowed from the binding's cachedPath. A lookup that gives no path isn't
// remembered and is tried again on the next call.
KRStringRef getBindingPath(_QBDatabase* db, ExtendedBinding& binding) {
  if (!binding.cachedPath && db && binding.bundleData && binding.bundleData->base.bookmark)
    binding.cachedPath = kr::adopt(_QBAliasGetPath(db, binding.bundleData->base.bookmark));
  return binding.cachedPath.get();
}

std::string_view getBindingIdentifier(_QBDatabase* db, ExtendedBinding& binding) {
  if (!binding.identifierCached && db && binding.bundleData) {
    // Set before the lookup, so a missing identifier is remembered too. Without a database or
    // bundle data it stays unset, and a later call can still fill the cache.
    binding.identifierCached = true;
    uint32_t length = 0;
    const VXStringID identifier = binding.bundleData->identifier;
    const char* bytes = identifier ? _VXStringGetCharacters(db->store(), identifier, &length) : nullptr;
    if (bytes) binding.cachedIdentifier = std::string_view(bytes, length);
  }
  return binding.cachedIdentifier;
}

void logComparison(const ComparisonScope& scope, ExtendedBinding& a, ExtendedBinding& b, const char* criterion,
                   QBRelativePriority result) {
  if (result == 0) return;
  if (logFile()) {
    logToFile("%s: %@ %c %@", criterion, describeBinding(scope.db, a).get(), result > 0 ? '>' : '<',
              describeBinding(scope.db, b).get());
  }
  if (scope.trackReasons) {
    a.lastComparisonCriterion = criterion;
    a.lastComparisonResult = result;
    b.lastComparisonCriterion = criterion;
    // Each side keeps the outcome from its own view: if a wins with 1, b stores -1. A later
    // decision overwrites both, so only the latest one shows in the reason.
    b.lastComparisonResult = QBRelativePriority(-result);
  }
}

// Runs the criteria in a fixed order, and the first one that isn't a tie decides. The result is 0
// only when all of them tie.
QBRelativePriority compareBindings(const ComparisonScope& scope, ExtendedBinding& a, ExtendedBinding& b) {
  const bool vendorFirst = (scope.options & kVendorFirstOption) != 0;
  QBRelativePriority result = 0;
  // Only a decision is recorded, and only where it is written or tracked:
  // most criteria pass, and a decision costs no call when neither is on.
  const bool recorded = scope.trackReasons || logFile();
  const auto decide = [&](const char* criterion, QBRelativePriority r) {
    if (r == 0) return false;
    if (recorded) logComparison(scope, a, b, criterion, r);
    result = r;
    return true;
  };
  const RankFacts& fa = factsOf(scope.db, a);
  const RankFacts& fb = factsOf(scope.db, b);
  // Wildcard, role and rank need a claim on both sides. Otherwise the zero defaults of a claimless
  // binding would be compared as if they were real values.
  const bool claims = a.claimData && b.claimData;
  if (vendorFirst && decide("vendor (prioritized is-Orvane check)", prefer(fa.makerInternal, fb.makerInternal)))
    return result;
  if (decide("security", prefer(!fa.launchDisabled, !fb.launchDisabled))) return result;
  if (decide("volume", compareVolumes(fa, fb))) return result;
  // This condition can make a cycle. Take A and B from a parent type, C not, A alone maker
  // default, role scores 1, 3 and 2, all else equal: A beats B here, B beats C by role, and C
  // beats A by role.
  if (a.fromParent == b.fromParent && decide("Orvane default", prefer(fa.makerDefault, fb.makerDefault))) return result;
  if (claims && decide("wildcard", prefer(!fa.wildcard, !fb.wildcard))) return result;
  if (claims && decide("role", higher(fa.roleScore, fb.roleScore))) return result;
  if (claims && decide("handler rank", higher(fa.rank, fb.rank))) return result;
  if (decide("legacy claim", prefer(a.inTypeIdentifierMap, b.inTypeIdentifierMap))) return result;
  if (decide("dir class", higher(fa.directoryPriority, fb.directoryPriority))) return result;
  // Skipped with vendorFirst, since the same check at the top has already tied by then.
  if (!vendorFirst && decide("is Orvane", prefer(fa.makerInternal, fb.makerInternal))) return result;
  if (decide("bundle version", compareVersions(a, b, fa, fb))) return result;
  if (decide("desperation (bundle ID)", compareIdentifiers(scope.db, a, b))) return result;
  if (decide("last resort", comparePaths(scope.db, a, b))) return result;
  return 0;
}

kr::Ref<KRStringRef> getReasonFromBinding(const ExtendedBinding& binding) {
  // A binding that no recorded comparison decided keeps its plain reason. Otherwise a reason "X"
  // that won by role becomes "X (beat next because role)".
  if (!binding.lastComparisonCriterion) return binding.reason;
  const char* outcome = binding.lastComparisonResult == 1    ? "beat next"
                        : binding.lastComparisonResult == -1 ? "lost to prev"
                                                             : "?";
  return kr::adopt(KRStringCreateWithFormat(nullptr, nullptr, KRSTR("%@ (%s because %@)"),
                                            binding.reason ? binding.reason.get() : KRSTR(""), outcome,
                                            kr::makeString(binding.lastComparisonCriterion).get()));
}

}  // namespace Quaybell::BindingEvaluation

namespace {

// The tables break ties between bundles with a default-constructed
// evaluator: options 0, two claimless bindings.
int8_t compareBundlesForTables(QBContext* context, QBBundleID a, const QBBundleData* dataA, QBBundleID b,
                               const QBBundleData* dataB) {
  using namespace Quaybell::BindingEvaluation;
  if (!context || !context->db) return 0;
  // With no claims and default flags on both, the maker-default, wildcard, role, rank and legacy
  // claim criteria can't decide. Security, volume, directory class, vendor, version, identifier
  // and path remain.
  ExtendedBinding first(a, dataA), second(b, dataB);
  const ComparisonScope scope{context->db.get(), 0, isReasonTrackingEnabled(0)};
  return compareBindings(scope, first, second);
}

void installBodies() {
  // Starts from the table now installed and replaces one entry, so bodies that others installed
  // earlier stay in place.
  Quaybell::BindingServices bodies = Quaybell::bindingServices();
  bodies.BindingEvaluator_compareBundles = &compareBundlesForTables;
  Quaybell::Hooks<Quaybell::BindingServices>::install(bodies);
}

}  // namespace

void Quaybell::Installation::installBindingComparison() {
  ::installBodies();
}
