// BindingKindString.cpp — the kind word by conformance, the evaluation for
// packages and documents, and the evaluator's three kind-string operations.
#include "binding/BindingKindString.h"

#include "Kelvane/KRBundleLocalizations.h"
#include "Quaybell/base/QBErrors.h"
#include "Quaybell/base/QBLogging.h"
#include "Quaybell/database/QBContext.h"
#include "base/QBAssertions.h"
#include "binding/BindingClaims.h"
#include "binding/BindingRun.h"
#include "binding/QBArchitectureDescription.h"
#include "binding/QBKindStringFormatting.h"
#include "binding/QBKindStringServices.h"
#include "database/QBDatabaseContext.h"
#include "tables/QBBindingServices.h"
#include "tables/QBBundleLookupServices.h"
#include "tables/QBCanonicalString.h"

#include <string_view>
#include "binding/QBBodies.h"

namespace Quaybell::BindingEvaluation {

namespace {

// Named because getKindStringFromState compares the chosen word with these two; only they lead to
// an evaluation, while the other words are final as soon as kindWord returns them.
constexpr std::string_view kPackage = "Package";
constexpr std::string_view kDocument = "Document";
constexpr uint32_t kKindStringRoles = kQBRolesNone | kQBRolesViewer | kQBRolesEditor | kQBRolesShell;

// Without a node, as for an item given only by type identifier, nothing can be looked up and the
// answer is false, so such an application is shown as plain "Application".
bool isApplicationBeta(State& state) {
  const FSNodePropertyProviding* node = state.evaluator().node().get();
  if (!node) return false;
  QBBundleID unit = 0;
  const QBBundleData* data = nullptr;
  const OSStatus status = bundleLookupServices()._QBBundleFindWithNode(state.context(), node, &unit, &data);
  // A lookup that reports success but gives no data also counts as a failure; as its status is 0,
  // the log shows kQBStoreMissingErr instead.
  if (status != 0 || !data) {
    QB_LOG_ERROR(_QBDefaultLog(), "isBetaApp bundle lookup error %d, node %@", int(status ? status : kQBStoreMissingErr),
                 node);
    return false;
  }
  return (data->_bundleFlags & kQBBundleFlagBeta) != 0;
}

// The word of the vocabulary that the item's type conforms to first.
std::string_view kindWord(State& state) {
  // The order of the tests decides, since a type may conform to several of these. One that
  // conforms to both com.orvane.package and public.directory gives "Package", because the package
  // test comes first; moving the directory test up would turn it into "Folder". A type that
  // conforms to none falls through to "Document".
  if (conformsTo(state, KRSTR("com.orvane.resolvable"))) return "Alias";
  if (conformsTo(state, KRSTR("public.volume"))) return "Volume";
  if (conformsTo(state, KRSTR("com.orvane.application")))
    return isApplicationBeta(state) ? "Beta Application" : "Application";
  if (conformsTo(state, KRSTR("com.orvane.package"))) return kPackage;
  if (conformsTo(state, KRSTR("public.directory"))) return "Folder";
  if (conformsTo(state, KRSTR("public.unix-executable"))) return "Unix Executable File";
  return kDocument;
}

// The English word itself is the lookup key, so it must match the database's canonical string.
// Serves both the words of kindWord and the "%@ Document" format; a word the database lacks gives
// none, which each caller handles in its own way.
std::optional<LocalizedString> canonicalKind(_QBDatabase* db, std::string_view word) {
  kr::Ref<KRStringRef> text = kr::makeString(word);
  const CanonicalString* found = CanonicalString::Find(db, text.get());
  if (!found) return std::nullopt;
  return found->getLocalizedString();
}

// Unit 0 stands for "no string" and is never looked up. The result is a copy, so callers can
// replace or return it freely.
std::optional<LocalizedString> storedLocalizedString(_QBDatabase* db, _QBLocalizedStringID unit) {
  const LocalizedString* found = unit ? LocalizedString::Get(db, unit) : nullptr;
  if (!found) return std::nullopt;
  return *found;
}

// A null claim is not a wildcard. getKindStringFromState relies on this: a bundle bound without a
// claim still lets the kind become "%@ Document", whereas a wildcard claim does not.
bool isWildcardClaim(const QBClaimData* claim) { return claim && _QBClaimFlagsAreWildcard(claim->flags); }

// The type's own description, unless it is a wildcard type or the
// application type.
std::optional<LocalizedString> typeDescription(State& state) {
  const _JWTypeData* type = state.typeData();
  if (!state.typeUnit() || !type || (type->flags & kJWTypeFlagWildcard)) return std::nullopt;
  // The application type's description is refused whatever the letter case of the identifier, so
  // the caller falls back to its canonical word.
  if (KRStringCompare(state.typeIdentifier(), KRSTR("com.orvane.application"), kKRCompareCaseInsensitive) ==
      kKRCompareEqualTo)
    return std::nullopt;
  return storedLocalizedString(state.database(), type->localizedDescription);
}

// A list from the caller wins even when it is empty, since only the pointer is tested. The wrapped
// list is the caller's own, while the service's result is adopted, so its reference is released
// with the Ref. With neither a list nor a node the result is null, and that null is passed on to
// the localizing calls.
kr::Ref<KRArrayRef> preferredLocalizationsFor(const BindingEvaluator& evaluator, KRArrayRef given) {
  if (given) return kr::Ref<KRArrayRef>(given);
  if (const FSNodePropertyProviding* node = evaluator.node().get())
    return kr::adopt(kindStringServices().qb_preferredLocalizationsForURL(node->URL()));
  return nullptr;
}

void failWithNoValue(kr::Ref<const RZError>* outError, const char* function, int line) {
  (void)_QBGetRZErrorFromOSStatusImpl(kQBDataUnavailableErr, outError, function, line);
}

// Runs body over a state set up for kind strings, in the given context or
// one of the default service domain; none with the opening error when no
// context can be opened.
template <class Result, class Body>
Result withKindStringState(const BindingEvaluator& evaluator, QBContext* given, kr::Ref<const RZError>* outError,
                           Body body) {
  // The context is declared before the state and so outlives it, including any context opened here
  // because the caller gave none. Result must be constructible from nullptr and must not point
  // into the state, which is gone once this returns.
  Database::Context context(given);
  QBContext* opened = context;
  if (!opened) {
    if (outError) *outError = kr::Ref<const RZError>(context.error());
    return nullptr;
  }
  State state(opened, evaluator);
  // Must come before body: the run inside getKindStringFromState uses the limit, roles and options
  // set here.
  prepareStateForKindString(state);
  return body(state);
}

kr::Ref<KRStringRef> localizedKindString(State& state, KRArrayRef given, bool withArchitecture,
                                         kr::Ref<const RZError>* outError) {
  bool document = false;
  ExtendedBinding bound;
  std::optional<LocalizedString> kind = getKindStringFromState(state, &document, &bound);
  // Returns without touching outError, unlike the missing localized value below, which reports an
  // error.
  if (!kind) return nullptr;
  _QBDatabase* db = state.database();
  kr::Ref<KRArrayRef> preferred = preferredLocalizationsFor(state.evaluator(), given);
  kr::Ref<KRStringRef> name;
  // The format replaces the kind only when both the application's name and the canonical "%@
  // Document" are found. With the name "Sketch" the kind goes from "Document" to "%@ Document",
  // and the name is put in further down. If either is missing, the plain word stays.
  if (document) {
    name = getBoundDisplayNameConstructorsForKindString(state, bound, preferred.get(), false).name;
    if (name)
      if (std::optional<LocalizedString> format = canonicalKind(db, "%@ Document")) kind = format;
  }
  kr::Ref<KRStringRef> value = kind->localizeUnsafely(db, preferred.get());
  if (!value) {
    failWithNoValue(outError, "getLocalizedKindStringWithEvaluator", __LINE__);
    return nullptr;
  }
  kr::Ref<KRStringRef> result = formatAndSanitizeKindString(value.get(), name.get());
  if (!withArchitecture || !result) return result;
  kr::Ref<KRStringRef> architecture;
  // A failure here drops the kind string already built and returns null with the error in
  // outError. Success without an architecture is different: the plain kind is returned unchanged.
  if (!architectureDescription(state.context(), state.evaluator().node().get(),
                               conformsTo(state, KRSTR("com.orvane.application")), preferred.get(), &architecture,
                               outError))
    return nullptr;
  if (!architecture) return result;
  return kindStringWithArchitecture(result.get(), architecture.get(), preferred.get(), state.context());
}

// A null dictionary, a missing key and a value that is not a string all give null. The string is
// borrowed and lives only as long as the dictionary holds it.
KRStringRef stringIn(KRDictionaryRef dictionary, KRTypeRef key) {
  KRTypeRef value = dictionary ? KRDictionaryGetValue(dictionary, key) : nullptr;
  return value && KRGetTypeID(value) == KRStringGetTypeID() ? static_cast<KRStringRef>(value) : nullptr;
}

// The display name for one localization code of a kind: the code's own, the
// one the localization matching prefers for the code, or the default.
class DisplayNamesByCode {
 public:
  // Keeps a bare pointer to the dictionary, so the caller's reference must outlive this object. A
  // null dictionary is allowed and makes every lookup give null.
  explicit DisplayNamesByCode(KRDictionaryRef names)
      : names_(names), default_(stringIn(names, kQBDefaultLocalizedValueKey)) {}
  KRStringRef defaultName() const noexcept { return default_; }

  KRStringRef forCode(KRStringRef code) {
    if (!names_) return nullptr;
    if (KRStringRef own = stringIn(names_, code)) return own;
    // With fewer than two entries there is nothing to choose between, so the matching is skipped.
    // Otherwise the code is offered as the sole preference against the dictionary's keys: for
    // names under "en" and "fr" and the code "fr_CA", a match of "fr" gives the French name. No
    // match, or a match without a string value, falls back to the default.
    if (KRDictionaryGetCount(names_) >= 2) {
      const void* preference = code;
      kr::Ref<KRArrayRef> preferences =
          kr::adopt(KRArrayCreate(nullptr, &preference, 1, &kKRTypeArrayCallBacks));
      kr::Ref<KRArrayRef> matched =
          kr::adopt(KRBundleCopyLocalizationsForPreferences(codes().get(), preferences.get()));
      if (matched && KRArrayGetCount(matched.get()) > 0)
        if (KRStringRef best = stringIn(names_, KRArrayGetValueAtIndex(matched.get(), 0))) return best;
    }
    return default_;
  }

 private:
  // Built on first need and kept, as forCode runs once per localization of the kind. Expects
  // names_ to be non-null, which forCode checks first.
  const kr::Ref<KRArrayRef>& codes() {
    if (!codes_) {
      std::vector<const void*> keys(size_t(KRDictionaryGetCount(names_)));
      KRDictionaryGetKeysAndValues(names_, keys.data(), nullptr);
      codes_ = kr::adopt(KRArrayCreate(nullptr, keys.data(), KRIndex(keys.size()), &kKRTypeArrayCallBacks));
    }
    return codes_;
  }

  KRDictionaryRef names_;
  KRStringRef default_;
  kr::Ref<KRArrayRef> codes_;
};

kr::Ref<KRDictionaryRef> localizedKindStringDictionary(State& state, kr::Ref<const RZError>* outError) {
  bool document = false;
  ExtendedBinding bound;
  std::optional<LocalizedString> kind = getKindStringFromState(state, &document, &bound);
  if (!kind) {
    failWithNoValue(outError, "getLocalizedKindStringDictionary", __LINE__);
    return nullptr;
  }
  _QBDatabase* db = state.database();
  kr::Ref<KRDictionaryRef> names;
  // Asks for the names in all localizations, so no preferred list is passed. The Ref stays in this
  // scope because byCode only borrows the dictionary.
  if (document) names = getBoundDisplayNameConstructorsForKindString(state, bound, nullptr, true).names;
  DisplayNamesByCode byCode(names.get());
  // The switch to the format depends on the default name, since that is what a localization
  // without a name of its own falls back to.
  if (document && byCode.defaultName())
    if (std::optional<LocalizedString> format = canonicalKind(db, "%@ Document")) kind = format;
  kr::Ref<KRDictionaryRef> all = kind->getAllUnsafeLocalizations(db, nullptr, nullptr, nullptr);
  if (!all) {
    failWithNoValue(outError, "getLocalizedKindStringDictionary", __LINE__);
    return nullptr;
  }
  // Copied only when the first text really changes, so a kind that needs no formatting returns the
  // original dictionary. Writing to the copy also keeps the dictionary being walked unmodified.
  kr::Ref<KRMutableDictionaryRef> changed;
  (void)KRDictionaryApplyBlock(all.get(), KRStringGetTypeID(), [&](const void* key, const void* value) {
    const auto text = static_cast<KRStringRef>(value);
    // A key that is not a string cannot be matched as a localization code, so it gets the default
    // name.
    KRStringRef name = KRGetTypeID(key) == KRStringGetTypeID() ? byCode.forCode(static_cast<KRStringRef>(key))
                                                               : byCode.defaultName();
    kr::Ref<KRStringRef> formatted = formatAndSanitizeKindString(text, name);
    if (formatted && !KREqual(formatted.get(), text)) {
      if (!changed) changed = kr::adopt(KRDictionaryCreateMutableCopy(nullptr, 0, all.get()));
      KRDictionarySetValue(changed.get(), key, formatted.get());
    }
    return true;
  });
  return changed ? kr::Ref<KRDictionaryRef>(changed.get()) : all;
}

}  // namespace

// Works on the state's own evaluator, so the caller's const evaluator keeps its settings. Limit
// and roles are overwritten, whatever the caller chose.
void prepareStateForKindString(State& state) {
  BindingEvaluator& evaluator = state.evaluator();
  evaluator.setLimit(1);
  evaluator.setRoles(kKindStringRoles);
  // The caller's option bits are kept and the kind-string bits added: options of 0x10
  // (kQBBindSniffContent) become 0x1509A. The added set ignores strong bindings and the selected
  // developer tool, skips the node check, internet locators and eligibility, and admits handler
  // rank None.
  evaluator.setOptions(evaluator.getOptions() | kQBBindForKindString);
}

std::optional<LocalizedString> getKindStringFromState(State& state, bool* outDocument, ExtendedBinding* outBinding) {
  if (state.evaluator().bundleMode())
    raiseAssertionFailure("const LocalizedString *Quaybell::getKindStringFromState(State &, BOOL *, ExtendedBinding *)",
                          "QBBindingEvaluator", "Attempted to get a kind string when performing bundle lookup.");
  *outDocument = false;
  ExtendedBinding bound;
  std::optional<LocalizedString> kind;
  _QBDatabase* db = state.database();
  // An item with neither a type unit nor a dynamic type, or a state without a database, skips
  // everything and ends with no kind and an empty binding.
  if (db && (state.typeUnit() || state.isDynamic())) {
    const std::string_view word = kindWord(state);
    bool wantsCanonical = true;
    if (word == kPackage || word == kDocument) {
      // The run's error is dropped on purpose: an empty result simply moves on to the type's
      // description and then to the canonical word.
      kr::Ref<const RZError> ignored;
      BindingList results = runEvaluator(state, &ignored);
      const bool hasBound = !results.empty();
      if (hasBound) bound = results[0];
      // Sources are tried from the most specific down: the bound claim's names, then the type's
      // description, then the fixed word. A claim without stored names leaves kind empty and so
      // also falls through.
      if (hasBound && bound.claimData && !isWildcardClaim(bound.claimData))
        kind = storedLocalizedString(db, bound.claimData->localizedNames);
      if (!kind) kind = typeDescription(state);
      wantsCanonical = !kind;
      // Set only when the fixed word is about to be used, so a claim's or type's own description
      // is never replaced by "%@ Document". It applies to packages as well as documents, provided
      // a bundle was bound by something other than a wildcard claim.
      if (wantsCanonical) *outDocument = hasBound && !isWildcardClaim(bound.claimData);
    }
    if (wantsCanonical) {
      kind = canonicalKind(db, word);
      if (!kind) {
        kr::Ref<KRStringRef> text = kr::makeString(word);
        QB_LOG_ERROR(_QBDefaultLog(), "Canonical string not found for kind string %{public}@", text.get());
      }
    }
  }
  // Handed over even when no kind was found; bound is moved from and must not be read after this.
  if (outBinding) *outBinding = std::move(bound);
  if (!kind) QB_LOG_ERROR(_QBDefaultLog(), "getKindStringFromState result=nil ");
  return kind;
}

BoundDisplayNames getBoundDisplayNameConstructorsForKindString(State& state, ExtendedBinding& binding,
                                                               KRArrayRef preferredLocalizations,
                                                               bool allLocalizations) {
  BoundDisplayNames out;
  if (!binding.bundle || !binding.bundleData) return out;
  // The node is stored in the caller's binding, so a later call with the same binding reuses it. A
  // failed copy is not fatal: the name services are then called with a null node.
  if (!binding.cachedNode) {
    kr::Ref<FSNode> node;
    if (bundleLookupServices()._QBBundleCopyNode(state.database(), binding.bundle, 0, false, &node) == 0)
      binding.cachedNode = node;
  }
  const KindStringServices& services = kindStringServices();
  const QBBundleClass bundleClass = binding.bundleData->_clas;
  // Only one member of the result is filled, according to the flag; preferredLocalizations plays
  // no part when all localizations are wanted.
  if (allLocalizations)
    out.names = kr::adopt(services._QBDisplayNameConstructor_unlocalizedNamesForBundle(
        state.context(), binding.bundle, bundleClass, binding.cachedNode.get()));
  else
    out.name = kr::adopt(services._QBDisplayNameConstructor_unlocalizedNameForBundle(
        state.context(), binding.bundle, bundleClass, binding.cachedNode.get(), preferredLocalizations));
  return out;
}

}  // namespace Quaybell::BindingEvaluation

namespace Quaybell {

using BindingEvaluation::State;

kr::Ref<KRStringRef> BindingEvaluator::getLocalizedKindString(QBContext* context, KRArrayRef preferredLocalizations,
                                                              kr::Ref<const RZError>* outError) const {
  // The lambda captures by reference, which is sound because withKindStringState runs it before
  // returning.
  return BindingEvaluation::withKindStringState<kr::Ref<KRStringRef>>(*this, context, outError, [&](State& state) {
    return BindingEvaluation::localizedKindString(state, preferredLocalizations, false, outError);
  });
}

kr::Ref<KRStringRef> BindingEvaluator::getLocalizedKindStringWithArchitectureDescription(
    QBContext* context, KRArrayRef preferredLocalizations, kr::Ref<const RZError>* outError) const {
  return BindingEvaluation::withKindStringState<kr::Ref<KRStringRef>>(*this, context, outError, [&](State& state) {
    return BindingEvaluation::localizedKindString(state, preferredLocalizations, true, outError);
  });
}

kr::Ref<KRDictionaryRef> BindingEvaluator::getLocalizedKindStringDictionary(QBContext* context,
                                                                            kr::Ref<const RZError>* outError) const {
  return BindingEvaluation::withKindStringState<kr::Ref<KRDictionaryRef>>(
      *this, context, outError,
      [&](State& state) { return BindingEvaluation::localizedKindStringDictionary(state, outError); });
}

namespace {

void installBodies() {
  BindingServices bodies = bindingServices();
  bodies.BindingEvaluator_getLocalizedKindStringForJWX = [](KRStringRef type, KRStringRef itemName, QBContext* context,
                                                            KRArrayRef preferredLocalizations,
                                                            kr::Ref<const RZError>* outError) -> KRStringRef {
    return BindingEvaluator::CreateWithJWX(type, itemName)
        .getLocalizedKindString(context, preferredLocalizations, outError)
        .leak();
  };
  Hooks<BindingServices>::install(bodies);
}

}  // namespace

}  // namespace Quaybell

void Quaybell::Installation::installBindingKindString() {
  Quaybell::installBodies();
}
