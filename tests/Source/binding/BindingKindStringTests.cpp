// Kind strings over a scratch database holding the kind vocabulary (in
// English and French), a handful of declared types and applications whose
// claims bind them: the word by conformance, claim names before the type's
// description, "%@ Document" with the bound application's name, wildcards,
// the architecture form, the dictionary form and the failures.
#include "binding/BindingKindString.h"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "Log/Sink.h"
#include "Ostrabase/RZURLResourceKeys.h"
#include "Quaybell/base/QBErrors.h"
#include "Quaybell/database/QBContext.h"
#include "Quaybell/tables/QBItemFunctions.h"
#include "Source/binding/TraceFile.h"
#include "Source/tables/BundleFixtures.h"
#include "Source/tables/ScopedHooks.h"
#include "Source/types/TypeTestSupport.h"
#include "Support/LogCapture.h"
#include "binding/QBKindStringServices.h"
#include "filesystem/FSNode.h"
#include "tables/QBBindingServices.h"
#include "tables/QBBundleLookupServices.h"
#include "tables/QBCanonicalString.h"

namespace {

using Quaybell::BindingEvaluator;
using namespace Quaybell::BindingEvaluation;
using typestest::declaration;
using typestest::str;

std::string text(KRStringRef s) { return s ? std::string(kr::utf8(s)) : std::string("<none>"); }

// Keys and values are both strings. The result takes a reference of its own before the local
// mutable one is released.
kr::Ref<KRDictionaryRef> dictionary(const std::map<std::string, std::string>& entries) {
  kr::Ref<KRMutableDictionaryRef> d =
      kr::adopt(KRDictionaryCreateMutable(nullptr, 0, &kKRTypeDictionaryKeyCallBacks, &kKRTypeDictionaryValueCallBacks));
  for (const auto& [key, value] : entries) KRDictionarySetValue(d.get(), str(key).get(), str(value).get());
  return kr::Ref<KRDictionaryRef>(d.get());
}

// A null dictionary gives an empty map, so a failed call shows up as a mismatch with the expected
// entries instead of a crash.
std::map<std::string, std::string> entriesOf(KRDictionaryRef d) {
  std::map<std::string, std::string> out;
  if (!d) return out;
  (void)KRDictionaryApplyBlock(d, [&](const void* key, const void* value) {
    out[text(static_cast<KRStringRef>(key))] = text(static_cast<KRStringRef>(value));
    return true;
  });
  return out;
}

// The codes keep the order in which they are given.
kr::Ref<KRArrayRef> localizations(std::initializer_list<const char*> codes) {
  kr::Ref<KRMutableArrayRef> array = kr::adopt(KRArrayCreateMutable(nullptr, 0, &kKRTypeArrayCallBacks));
  for (const char* code : codes) KRArrayAppendValue(array.get(), str(code).get());
  return kr::Ref<KRArrayRef>(array.get());
}

// 0 stands for "no error object", which is how a null result with an untouched error reads as
// "error 0" in the tests below.
OSStatus statusOf(const kr::Ref<const RZError>& error) { return error ? _QBGetOSStatusFromRZError(error.get()) : 0; }

// The display-name constructor's names: the bound bundle's stored name, and
// in the dictionary form an English, a French and a default one.
struct FakeNames {
  // Shared by the whole program because the hooks are plain functions without an object.
  // services() empties it, so a test sees only calls made after it asked for the table.
  static inline std::vector<std::string> calls;
  // Class and localizations are ignored: the same stored name serves French and English, so
  // differences between the two come from the document format. The caller owns the returned copy,
  // and an unknown bundle gives null.
  static KRStringRef name(QBContext* context, QBBundleID bundle, QBBundleClass, const FSNode* node, KRArrayRef) {
    calls.push_back(std::to_string(bundle) + (node ? " with node" : " without node"));
    const QBBundleData* data = _QBBundleGet(context->db.get(), bundle);
    return data ? _VXStringCopyKRString(context->db->store(), data->base.bundleName) : nullptr;
  }
  // The values are fixed whatever the bundle is, and the three differ so that a result shows which
  // entry was picked. leak() passes the reference on to the caller.
  static KRDictionaryRef names(QBContext*, QBBundleID bundle, QBBundleClass, const FSNode*) {
    calls.push_back(std::to_string(bundle) + " all");
    return dictionary({{"en", "Editor"}, {"fr", "Éditeur"}, {"QBDefaultLocalizedValue", "Editor (default)"}}).leak();
  }
  // Starts from the table currently installed and replaces two entries, so the others keep
  // working. It takes effect only once the result is put into a ScopedHooks.
  static Quaybell::KindStringServices services() {
    calls.clear();
    Quaybell::KindStringServices s = Quaybell::kindStringServices();
    s._QBDisplayNameConstructor_unlocalizedNameForBundle = &name;
    s._QBDisplayNameConstructor_unlocalizedNamesForBundle = &names;
    return s;
  }
};

// Each test gets its own database with the vocabulary, a small type hierarchy and three
// applications claiming parts of it. The helpers build an evaluator for a type or a node and turn
// the outcome, string or error, into one comparable string.
class KindStrings : public ::testing::Test {
 protected:
  // The steps build on each other: types are declared after the parents they name, and the claims
  // come after both the types and the bundles they refer to.
  KindStrings() : factory_(db_), context_{kr::Ref<_QBDatabase>(db_.get())} {
    vocabulary();
    declare("public.item");
    declare("public.data", {"public.item"});
    declare("public.directory", {"public.item"});
    // A volume is also a directory, so the word Volume has to win over Folder for the same type.
    declare("public.volume", {"public.directory"});
    declare("com.orvane.package", {"public.directory"});
    declare("com.orvane.application");
    // Conforms to a package and through it to a directory, so Application has to win over both of
    // those words.
    declare("com.orvane.application-bundle", {"com.orvane.application", "com.orvane.package"});
    declare("com.orvane.resolvable");
    declare("com.orvane.alias-file", {"public.data", "com.orvane.resolvable"});
    declare("public.unix-executable", {"public.data"});
    // This package type and the bare one after it differ only in claims: the Editor claims this
    // one directly, while the other is reached only through the Browser's claim on
    // public.directory.
    declare("com.example.project", {"com.orvane.package"});
    declare("com.example.bare-package", {"com.orvane.package"});
    declare("com.example.described", {"public.data"}, "Described File", "Fichier décrit");
    // Nothing claims this type or its parents in the fixture, so its kind has to come from its own
    // description.
    declare("com.example.unclaimed", {"public.data"}, "Unclaimed File", "Fichier sans application");
    declare("com.example.plain", {"public.data"});
    declare("com.example.wild", {"public.data"}, "Anything", "N'importe quoi", true);
    declare("com.example.wildly-claimed", {"public.data"});

    viewer_ = bundle("com.example.Viewer", "Viewer");
    editor_ = bundle("com.example.Editor", "Editor");
    browser_ = bundle("com.example.Browser", "Browser");
    // The last argument gives the claim localized names. That is what separates the Viewer's
    // ready-made "Viewer Document" from the Editor's kinds, which have to be composed from the
    // application's name.
    claim(viewer_, "com.example.described", kQBClaimFlagDocumentType, true);
    claim(editor_, "com.example.plain", kQBClaimFlagDocumentType, false);
    claim(editor_, "com.example.project", kQBClaimFlagDocumentType, false);
    claim(editor_, "com.example.wild", kQBClaimFlagDocumentType, false);
    // The claim has names, but the wildcard flag must keep them from being used.
    claim(viewer_, "com.example.wildly-claimed", kQBClaimFlagDocumentType | kQBClaimFlagTypeIdentifierWildcard, true);
    // Would bind folders and applications if their kinds ran an evaluation.
    claim(browser_, "public.directory", kQBClaimFlagDocumentType, true);
    claim(browser_, "com.orvane.application-bundle", kQBClaimFlagDocumentType, true);
  }

  // A separate void function because the ASSERT macros return from the function they stand in and
  // cannot be used in a constructor.
  void vocabulary() {
    // The English word serves both as the canonical string to look up and as its own "en"
    // translation. The French format puts the name last, "Document %@", so word order is tested as
    // well.
    const std::map<std::string, std::string> french = {
        {"Alias", "Alias"},
        {"Volume", "Volume"},
        {"Beta Application", "Application bêta"},
        {"Application", "Application"},
        {"Package", "Paquet"},
        {"Folder", "Dossier"},
        {"Unix Executable File", "Fichier exécutable Unix"},
        {"Document", "Document"},
        {"%@ Document", "Document %@"},
    };
    for (const auto& [english, translated] : french) {
      std::map<std::string, std::string> entries = {{"en", english}, {"fr", translated}};
      // The document format also in codes that the names below do not all cover.
      if (english == "%@ Document") entries.insert({{"fr-CA", "Document %@"}, {"de", "%@-Dokument"}});
      ASSERT_NE(Quaybell::CanonicalString::Add(db_, str(english).get(), dictionary(entries).get()), 0u);
    }
  }
  // A type given a description also needs a French one, since both go into the translations as
  // strings. Types without a description pass null translations.
  void declare(const char* identifier, std::vector<std::string> parents = {}, const char* description = nullptr,
               const char* french = nullptr, bool wildcard = false) {
    std::vector<std::pair<std::string, KRTypeRef>> extra;
    // Held at function scope because the entry added to extra is a raw pointer that must stay
    // valid until the declaration is built.
    kr::Ref<KRStringRef> described = description ? str(description) : nullptr;
    if (described) extra.emplace_back("JWTypeDescription", described.get());
    if (wildcard) extra.emplace_back("JWTypeIsWildcard", kKRBooleanTrue);
    // The translations hang under the description itself as the key: "Described File" leads to a
    // dictionary with its en and fr texts.
    kr::Ref<KRDictionaryRef> translations =
        description ? typestest::dictionaryOf(described.get(),
                                              dictionary({{"en", description}, {"fr", french}}).get())
                    : nullptr;
    ASSERT_NE(db_.declare(declaration(identifier, parents, {}, extra).get(), typestest::kPellmarkFlags, 0, nullptr,
                          translations.get()),
              0u)
        << identifier;
  }
  // Extensions, schemes and alternate names are cleared, so a bundle binds only through the claims
  // that a test adds with claim().
  QBBundleID bundle(const char* identifier, const char* name) {
    tablestest::BundleSpec spec;
    spec.identifier = identifier;
    spec.name = name;
    spec.path = std::string("/opt/") + name + ".app";
    spec.alternateNames = {};
    spec.extensions = {};
    spec.schemes = {};
    spec.withService = false;
    return factory_.add(spec);
  }
  void claim(QBBundleID bundle, const char* type, QBClaimFlags flags, bool named) {
    ASSERT_NE(factory_.claim(bundle, flags, kQBBindingMapJWX, {type}, named), 0u);
  }
  // No item name is passed, so the type alone decides the kind.
  static BindingEvaluator forType(const char* type) { return BindingEvaluator::CreateWithJWX(str(type).get(), nullptr); }
  // A node whose type the type evaluator takes from its cache.
  static kr::Ref<FSNode> nodeOfType(const char* path, const char* type) {
    // The directory flag is set for each node made here, even for a document such as
    // /srv/notes.dsc. The type stored below is what the kind follows, and nothing needs to exist
    // at the path.
    kr::Ref<FSNode> node = FSNode::nodeWithFileSystemRepresentation(path, kFSNodeFlagIsDirectory, nullptr);
    node->setTemporaryResourceValue(rz::object(str(type).get()), RZURLTypeIdentifierKey);
    return node;
  }
  // Folds both outcomes into one string. "error 0" means that no string came back and no error was
  // set either.
  std::string kind(const BindingEvaluator& e, std::initializer_list<const char*> codes = {"fr"}) {
    kr::Ref<const RZError> error;
    kr::Ref<KRStringRef> out = e.getLocalizedKindString(&context_, localizations(codes).get(), &error);
    return out ? text(out.get()) : "error " + std::to_string(statusOf(error));
  }
  // The same folding for the architecture form, in French only.
  std::string kindWithArchitecture(const BindingEvaluator& e) {
    kr::Ref<const RZError> error;
    kr::Ref<KRStringRef> out =
        e.getLocalizedKindStringWithArchitectureDescription(&context_, localizations({"fr"}).get(), &error);
    return out ? text(out.get()) : "error " + std::to_string(statusOf(error));
  }
  // getKindStringFromState's document flag and bound bundle.
  std::pair<bool, QBBundleID> bound(const BindingEvaluator& e) {
    // Works one level below kind(), since the public calls return neither the flag nor the
    // binding. The state has to be prepared before it is read.
    State state(&context_, e);
    prepareStateForKindString(state);
    // Starts as true so that an expected false proves the function wrote it.
    bool document = true;
    ExtendedBinding binding;
    (void)getKindStringFromState(state, &document, &binding);
    return {document, binding.bundle};
  }

  // Members are initialized in this order, and both the factory and the context are built from
  // db_, so it has to stay first.
  typestest::TypeDatabase db_;
  tablestest::BundleFactory factory_;
  QBContext context_;
  QBBundleID viewer_ = 0, editor_ = 0, browser_ = 0;
};

TEST_F(KindStrings, TheKindOfEachSortOfItem) {
  // Without these names the rows expecting "Document Editor" would stop at the plain word
  // "Document".
  qbtest::ScopedHooks<Quaybell::KindStringServices> names(FakeNames::services());
  struct Row {
    const char* type;
    const char* french;
    const char* english;
    // True when the kind is the generic word still to be combined with the application's name. For
    // com.example.plain, "Document" and "Editor" go through the French format "Document %@" and
    // give "Document Editor".
    bool document;
    // Can be set even when the application is not named in the kind, as for the wildcard claim,
    // where viewer_ is bound but the result stays "Document".
    QBBundleID bound;  // 0: nothing bound
  } rows[] = {
      // Fixed words: no evaluation, nothing bound, though the browser claims them.
      {"public.directory", "Dossier", "Folder", false, 0},
      {"com.orvane.application-bundle", "Application", "Application", false, 0},
      {"public.volume", "Volume", "Volume", false, 0},
      {"com.orvane.alias-file", "Alias", "Alias", false, 0},
      {"public.unix-executable", "Fichier exécutable Unix", "Unix Executable File", false, 0},
      // The bound claim's names win over the type's own description.
      {"com.example.described", "Document de Viewer", "Viewer Document", false, viewer_},
      {"com.example.unclaimed", "Fichier sans application", "Unclaimed File", false, 0},
      // A claim without names and a type without description: the application's document.
      {"com.example.plain", "Document Editor", "Editor Document", true, editor_},
      {"com.example.project", "Document Editor", "Editor Document", true, editor_},
      // A package binds through its parents' claims like any document.
      {"com.example.bare-package", "Document de Viewer", "Viewer Document", false, browser_},
      // A wildcard type's description is never used.
      {"com.example.wild", "Document Editor", "Editor Document", true, editor_},
      // A wildcard claim's names are never used, nor is its application named.
      {"com.example.wildly-claimed", "Document", "Document", false, viewer_},
      {"com.example.undeclared", "error 0", "error 0", false, 0},
      {"dyn.age80q55t", "Document", "Document", false, 0},
  };
  // Each row is evaluated three times: once per language through the public call, then once more
  // on the state to see the flag and the bundle behind the string.
  for (const Row& row : rows) {
    SCOPED_TRACE(row.type);
    EXPECT_EQ(kind(forType(row.type)), row.french);
    EXPECT_EQ(kind(forType(row.type), {"en"}), row.english);
    const auto [document, bundle] = bound(forType(row.type));
    EXPECT_EQ(document, row.document);
    EXPECT_EQ(bundle, row.bound);
  }
}

TEST_F(KindStrings, FixedWordsRunNoEvaluationAndDocumentsDo) {
  struct Row {
    const char* type;
    bool evaluates;
  } rows[] = {{"public.directory", false}, {"com.example.plain", true}, {"com.example.project", true}};
  for (const Row& row : rows) {
    SCOPED_TRACE(row.type);
    // A new trace for each row keeps an evaluation logged by an earlier row from counting for this
    // one.
    bindingtest::TraceFile trace;
    (void)kind(forType(row.type));
    // The project row matters here: it is a package, yet it has to be evaluated like a document
    // and not end at a fixed word.
    EXPECT_EQ(trace.text().find("Running evaluator") != std::string::npos, row.evaluates) << trace.text();
  }
}

TEST_F(KindStrings, TheDocumentFormNeedsTheApplicationsName) {
  // Without a display-name constructor the word stays as it is.
  EXPECT_EQ(kind(forType("com.example.plain")), "Document");
  // Static because the hook below is a plain function pointer, so its lambda cannot capture a
  // local.
  static QBBundleID nodeAskedFor = 0;
  // A copy of the installed table with one entry replaced. The stub always succeeds with a node
  // for the Editor and notes the unit it was asked for.
  Quaybell::BundleLookupServices lookups = Quaybell::bundleLookupServices();
  lookups._QBBundleCopyNode = [](_QBDatabase*, QBBundleID unit, VXStringID, Boolean, kr::Ref<FSNode>* outNode) {
    nodeAskedFor = unit;
    *outNode = FSNode::nodeWithFileSystemRepresentation("/opt/Editor.app", kFSNodeFlagIsDirectory, nullptr);
    return OSStatus(0);
  };
  qbtest::ScopedHooks<Quaybell::BundleLookupServices> nodes(lookups);
  // Both hooks have to be in place before the next call: one supplies the node, the other records
  // whether it arrived.
  qbtest::ScopedHooks<Quaybell::KindStringServices> names(FakeNames::services());
  EXPECT_EQ(kind(forType("com.example.plain")), "Document Editor");
  // The constructor was asked for the bound bundle with the node filled from its unit.
  ASSERT_FALSE(FakeNames::calls.empty());
  // "with node" holds only if the lookup ran before the constructor was called. Only the last call
  // is checked, so earlier ones do not matter.
  EXPECT_EQ(FakeNames::calls.back(), std::to_string(editor_) + " with node");
  EXPECT_EQ(nodeAskedFor, editor_);
}

TEST_F(KindStrings, ThePreferredLocalizationsOfTheNodeStandInForNone) {
  // Static so that the capture-free hook can write to it.
  static std::string askedFor;
  kr::Ref<FSNode> folder = nodeOfType("/srv/Projects", "public.directory");
  const BindingEvaluator e = BindingEvaluator::CreateWithNode(folder.get());
  Quaybell::KindStringServices services = Quaybell::kindStringServices();
  // Returns an owned array, which is why the reference is leaked to the caller.
  services.qb_preferredLocalizationsForURL = [](KRURLRef url) -> KRArrayRef {
    askedFor = text(KRURLGetString(url));
    return localizations({"fr"}).leak();
  };
  qbtest::ScopedHooks<Quaybell::KindStringServices> scope(services);
  kr::Ref<const RZError> error;
  // Null localizations send the question to the hook, whose answer "fr" turns Folder into Dossier.
  EXPECT_EQ(text(e.getLocalizedKindString(&context_, nullptr, &error).get()), "Dossier");
  // A substring is enough, because the hook records a whole URL and not a bare path.
  EXPECT_NE(askedFor.find("/srv/Projects"), std::string::npos) << askedFor;
  // Cleared so that an empty string after the next call proves the hook was not asked again.
  askedFor.clear();
  EXPECT_EQ(kind(e, {"en"}), "Folder") << "given localizations win";
  EXPECT_EQ(askedFor, "");
}

TEST_F(KindStrings, FailuresAndTheirErrors) {
  // Comparing pointers with this object later shows that the error slot was not written at all,
  // which comparing codes could not prove.
  const kr::Ref<const RZError> sentinel = Quaybell::makeRZError(RZOSStatusErrorDomain, 1234, "sentinel", 0);
  {
    SCOPED_TRACE("no type at all: the string forms leave the error alone");
    Log::CaptureSink sink;
    kr::Ref<const RZError> error = sentinel;
    const BindingEvaluator e = forType("com.example.undeclared");
    EXPECT_FALSE(e.getLocalizedKindString(&context_, nullptr, &error));
    EXPECT_FALSE(e.getLocalizedKindStringWithArchitectureDescription(&context_, nullptr, &error));
    EXPECT_EQ(error.get(), sentinel.get());
    // The dictionary form behaves differently from the two string forms for the same missing type:
    // it replaces the sentinel with kQBDataUnavailableErr.
    EXPECT_FALSE(e.getLocalizedKindStringDictionary(&context_, &error));
    EXPECT_EQ(statusOf(error), kQBDataUnavailableErr);
    EXPECT_TRUE(qbtest::logged(sink, "getKindStringFromState result=nil "));
  }
  {
    SCOPED_TRACE("a vocabulary without the word");
    // A second database, because the fixture's own already holds the vocabulary. It has the
    // directory type and no words, so the type is recognized but Folder cannot be looked up.
    typestest::TypeDatabase bare;
    ASSERT_NE(bare.declare(declaration("public.directory").get(), typestest::kPellmarkFlags, 0), 0u);
    QBContext context{kr::Ref<_QBDatabase>(bare.get())};
    Log::CaptureSink sink;
    kr::Ref<const RZError> error;
    EXPECT_FALSE(forType("public.directory").getLocalizedKindString(&context, nullptr, &error));
    // This failure is visible only in the log: the result is null and no error is set.
    EXPECT_FALSE(error);
    EXPECT_TRUE(qbtest::logged(sink, "Canonical string not found for kind string Folder"));
  }
  {
    SCOPED_TRACE("claim names whose stored lists are unreadable: no value");
    // The unit itself exists and has a valid identifier, so the failure comes from reading its
    // contents and not from a missing unit.
    Quaybell::LocalizedString damaged{0, 0, 0};
    const _QBLocalizedStringID unit = db_.addUnit(db_.schema().localizedStringTable, damaged);
    ASSERT_NE(unit, 0u);
    const VXStoreUnitID claimUnit = factory_.claim(editor_, kQBClaimFlagDocumentType, kQBBindingMapJWX, {"public.data"});
    // The claim is changed in a local copy that is then written back in full, so only its names
    // differ from what the factory stored.
    QBClaimData data = *_QBClaimGet(db_, claimUnit);
    data.localizedNames = unit;
    ASSERT_EQ(_VXStoreWriteToUnit(db_.store(), db_.schema().claimTable, claimUnit, 0, sizeof data, &data), 0);
    kr::Ref<const RZError> error;
    EXPECT_FALSE(forType("public.data").getLocalizedKindString(&context_, localizations({"fr"}).get(), &error));
    // Unlike the missing type above, unreadable names make the string form set an error too.
    EXPECT_EQ(statusOf(error), kQBDataUnavailableErr);
    // Reset so that the status checked next can only come from the dictionary call.
    error = nullptr;
    EXPECT_FALSE(forType("public.data").getLocalizedKindStringDictionary(&context_, &error));
    EXPECT_EQ(statusOf(error), kQBDataUnavailableErr);
  }
}

// Outside the fixture, with a scratch database of its own. The suite name ends in DeathTest, which
// makes googletest run it before the other suites.
TEST(KindStringsDeathTest, ABundleLookupHasNoKind) {
  tablestest::ScratchDatabase db;
  QBContext context{kr::Ref<_QBDatabase>(db.get())};
  // An evaluator made from bundle information has no item whose kind could be named. Asking for
  // one ends the process instead of returning an error, so callers have to rule out bundle mode
  // first.
  const BindingEvaluator e = BindingEvaluator::CreateWithBundleInfo(KRSTR("com.example.viewer"), nullptr, 0, {}, 0);
  EXPECT_DEATH((void)e.getLocalizedKindString(&context, nullptr, nullptr),
               "Attempted to get a kind string when performing bundle lookup.");
}

TEST_F(KindStrings, EveryLocalizationAtOnce) {
  // Makes sure the format exists, so that the unformatted "Document" at the end is due to the
  // missing application name and not to a missing format.
  ASSERT_TRUE(Quaybell::CanonicalString::Find(db_, KRSTR("%@ Document")));
  kr::Ref<const RZError> error;
  // The default entry repeats the English text.
  EXPECT_EQ(entriesOf(forType("public.directory").getLocalizedKindStringDictionary(&context_, &error).get()),
            (std::map<std::string, std::string>{{"en", "Folder"}, {"fr", "Dossier"}, {"QBDefaultLocalizedValue", "Folder"}}));
  EXPECT_EQ(entriesOf(forType("com.example.described").getLocalizedKindStringDictionary(&context_, &error).get()),
            (std::map<std::string, std::string>{{"en", "Viewer Document"},
                                                {"fr", "Document de Viewer"},
                                                {"QBDefaultLocalizedValue", "Viewer Document"}}));
  // Without names the document word stays unformatted.
  EXPECT_EQ(entriesOf(forType("com.example.plain").getLocalizedKindStringDictionary(&context_, &error).get()),
            (std::map<std::string, std::string>{{"QBDefaultLocalizedValue", "Document"}}))
      << "every translation is the same: one value";
}

TEST_F(KindStrings, EveryLocalizationTakesTheNameOfItsCode) {
  // Its own code's name, the name of the code that the localization matching
  // finds for it, or the default name.
  qbtest::ScopedHooks<Quaybell::KindStringServices> names(FakeNames::services());
  kr::Ref<const RZError> error;
  // fr-CA has a format but no name of its own, so it takes the French name: "Document %@" becomes
  // "Document Éditeur". Nothing matches de, so "%@-Dokument" takes the default name and becomes
  // "Editor (default)-Dokument".
  EXPECT_EQ(entriesOf(forType("com.example.plain").getLocalizedKindStringDictionary(&context_, &error).get()),
            (std::map<std::string, std::string>{{"en", "Editor Document"},
                                                {"fr", "Document Éditeur"},
                                                {"fr-CA", "Document Éditeur"},
                                                {"de", "Editor (default)-Dokument"},
                                                {"QBDefaultLocalizedValue", "Editor (default) Document"}}));
  // One request covers all localizations. The names are not fetched again for each code.
  EXPECT_EQ(FakeNames::calls, (std::vector<std::string>{std::to_string(editor_) + " all"}));
}

// Applications found at their node, with what the registered bundle says.
struct FoundApplication {
  // Static because the hook is a plain function and hands out a pointer to this object. It has to
  // be filled before the evaluator asks and left alone until the call returns.
  static inline QBBundleData data{};
  static inline OSStatus status = 0;
  static OSStatus find(QBContext*, const FSNodePropertyProviding*, QBBundleID* outUnit, const QBBundleData** outData) {
    *outUnit = status ? 0 : 77;
    *outData = status ? nullptr : &data;
    // On failure the unit is 0 and the data null, so a caller that ignores the status has nothing
    // to use.
    return status;
  }
};

TEST_F(KindStrings, ApplicationsWithTheirArchitectures) {
  Quaybell::BundleLookupServices lookups = Quaybell::bundleLookupServices();
  lookups._QBBundleFindWithNode = &FoundApplication::find;
  qbtest::ScopedHooks<Quaybell::BundleLookupServices> scope(lookups);
  kr::Ref<KRDictionaryRef> parameters =
      dictionary({{"KRBundleIdentifier", "com.orvane.Voyara.WebApp"}});
  // Stored once and shared: the web row only points its bundle data at this property list.
  const QBPlistID webInfo =
      _QBPlistAdd(db_, typestest::dictionaryOf(KRSTR("QBTemplateApplicationParameters"), parameters.get()).get());
  // Two slices read as Universal, one by its own name. The web row has an x86-64 slice yet shows
  // Web, so that check comes before the slices. Of the two lookup failures, an unregistered bundle
  // merely loses the suffix, while any other status, here kQBParamErr, fails the architecture form
  // with -50 and leaves the plain kind intact.
  struct Row {
    const char* what;
    QBSliceMask slices;
    QBBundleFlags flags;
    bool web;
    OSStatus status;
    const char* kind;
    const char* withArchitecture;
  } rows[] = {
      {"64-bit Arm and x86-64", kQBSliceMaskARM64 | kQBSliceMaskX86_64, 0, false, 0, "Application",
       "Application (Universal)"},
      {"x86-64 only", kQBSliceMaskX86_64, 0, false, 0, "Application", "Application (Intel)"},
      {"x86 only", kQBSliceMaskI386, 0, false, 0, "Application", "Application (32-Bit Intel)"},
      {"a beta", kQBSliceMaskARM64, kQBBundleFlagBeta, false, 0, "Application bêta",
       "Application bêta (Orvane silicon)"},
      {"a web application from the template", kQBSliceMaskX86_64, 0, true, 0, "Application", "Application (Web)"},
      {"no slice of the list", 0, 0, false, 0, "Application", "Application"},
      {"not registered", 0, 0, false, kQBStoreMissingErr, "Application", "Application"},
      {"a failed lookup", 0, 0, false, kQBParamErr, "Application", "error -50"},
  };
  kr::Ref<FSNode> app = nodeOfType("/opt/Tool.app", "com.orvane.application-bundle");
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    // The object outlives each row, so without this reset the web row's property list and flag
    // would carry over into the rows after it.
    FoundApplication::data = {};
    FoundApplication::data.base._sliceMask = row.slices;
    FoundApplication::data._bundleFlags = row.flags;
    if (row.web) {
      FoundApplication::data.base.infoDictionary = webInfo;
      FoundApplication::data._plistContentFlags = kQBPlistContentHasSubstitutedExecutable;
    }
    FoundApplication::status = row.status;
    const BindingEvaluator e = BindingEvaluator::CreateWithNode(app.get());
    // Both forms run against the same node and data, so a difference between them comes from the
    // architecture step alone.
    EXPECT_EQ(kind(e), row.kind);
    EXPECT_EQ(kindWithArchitecture(e), row.withArchitecture);
  }

  // A lookup that fails while asking for a beta is logged and keeps the word.
  FoundApplication::status = kQBParamErr;
  // Created only now, after the table, so that the same message logged by its failing row cannot
  // satisfy the check below.
  Log::CaptureSink sink;
  EXPECT_EQ(kind(BindingEvaluator::CreateWithNode(app.get()), {"en"}), "Application");
  EXPECT_TRUE(qbtest::logged(sink, "isBetaApp bundle lookup error -50, node "));

  // Documents get no architecture; the combining format is localized.
  FoundApplication::status = 0;
  FoundApplication::data = {};
  // The slice is set for the document as well, so the missing suffix follows from its type and not
  // from a lack of data.
  FoundApplication::data.base._sliceMask = kQBSliceMaskX86_64;
  kr::Ref<FSNode> document = nodeOfType("/srv/notes.dsc", "com.example.unclaimed");
  EXPECT_EQ(kindWithArchitecture(BindingEvaluator::CreateWithNode(document.get())), "Fichier sans application");
  Quaybell::KindStringServices localizer = Quaybell::kindStringServices();
  // Answers only for the combining format and returns null for other strings, so "Intel" keeps its
  // text while the parentheses turn into a dash.
  localizer._QBStringLocalizer_localizedStringForCanonicalString = [](KRStringRef canonical, KRArrayRef,
                                                                      QBContext*) -> KRStringRef {
    return text(canonical) == "%@ (%@)" ? KRStringCreateCopy(nullptr, KRSTR("%@ \u2014 %@")) : nullptr;
  };
  // Installed after the document check, so only the last expectation sees the changed format.
  qbtest::ScopedHooks<Quaybell::KindStringServices> localized(localizer);
  EXPECT_EQ(kindWithArchitecture(BindingEvaluator::CreateWithNode(app.get())), "Application \u2014 Intel");
}

TEST_F(KindStrings, TheTablesAskThroughTheInstalledBody) {
  kr::Ref<const RZError> error;
  // The table's function returns an owned string, hence the adopt.
  kr::Ref<KRStringRef> out = kr::adopt(Quaybell::bindingServices().BindingEvaluator_getLocalizedKindStringForJWX(
      KRSTR("public.directory"), nullptr, &context_, localizations({"fr"}).get(), &error));
  EXPECT_EQ(text(out.get()), "Dossier");
  // The item name beside the type does not alter the outcome: the Viewer's claim on the type still
  // supplies the kind.
  out = kr::adopt(Quaybell::bindingServices().BindingEvaluator_getLocalizedKindStringForJWX(
      KRSTR("com.example.described"), KRSTR("notes.dsc"), &context_, localizations({"en"}).get(), &error));
  EXPECT_EQ(text(out.get()), "Viewer Document");
}

}  // namespace
