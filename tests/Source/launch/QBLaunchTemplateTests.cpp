// The engine's template-application substitution over a scratch database:
// the template's parameters, its signature answer, how the proxy application
// is found and what it must be, and the executable, unit and arguments the
// launch goes on with.
#include "Kelvane/KRURL.h"
#include "Log/Sink.h"
#include "Platform/TestSupport.h"
#include "Quaybell/database/QBContext.h"
#include "Quaybell/launch/QBOpen2Options.h"
#include "Quaybell/tables/QBPlist.h"
#include "Source/tables/ScratchDatabase.h"
#include "Support/LogCapture.h"
#include "filesystem/FSNode.h"
#include "launch/QBLaunchEngine.h"
#include "launch/QBTemplateProxyRecords.h"
#include "launch/QBTemplateSignatureCheck.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

using namespace Quaybell::Launch;
namespace fs = std::filesystem;

namespace {

// The values are passed as raw pointers and must be alive during the call. The dictionary then
// keeps its own references, so callers can pass temporaries such as a nested dictionary.
kr::Ref<KRDictionaryRef> dictionary(std::vector<std::pair<const char*, KRTypeRef>> items) {
  kr::Ref<KRMutableDictionaryRef> d = kr::adopt(
      KRDictionaryCreateMutable(nullptr, 0, &kKRTypeDictionaryKeyCallBacks, &kKRTypeDictionaryValueCallBacks));
  for (auto& [k, v] : items) KRDictionarySetValue(d.get(), kr::makeString(k).get(), v);
  return kr::Ref<KRDictionaryRef>(d.get());
}

kr::Ref<KRArrayRef> strings(std::vector<const char*> items) {
  kr::Ref<KRMutableArrayRef> a = kr::adopt(KRArrayCreateMutable(nullptr, 0, &kKRTypeArrayCallBacks));
  for (const char* item : items) KRArrayAppendValue(a.get(), kr::makeString(item).get());
  return kr::Ref<KRArrayRef>(a.get());
}

// Null gives an empty list, so an argument list that was never set compares as empty.
std::vector<std::string> texts(KRArrayRef list) {
  std::vector<std::string> out;
  for (KRIndex i = 0; list && i < KRArrayGetCount(list); ++i)
    out.emplace_back(kr::utf8(static_cast<KRStringRef>(KRArrayGetValueAtIndex(list, i))));
  return out;
}

// Gives each test its own database, a real Note.app directory to act as the launched application,
// and one bundle unit to act as the proxy. The signature check and the record lookups are replaced
// through hooks that outlive a test object, so they are reset after each test.
class Template : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(dir_.path() / "Note.app");
    context_.db = kr::Ref<_QBDatabase>(db_.get());
    node_ = FSNode::nodeWithPath(kr::makeString((dir_.path() / "Note.app").string()).get(), 0, nullptr);
    QBBundleData proxy{};
    // A marker value. The template's unit leaves this field at 0, so finding 3 in the final state
    // shows that the bundle data was switched to the proxy's.
    proxy._inoExec = 3;
    proxyUnit_ = db_.addUnit(db_.schema().bundleTable, proxy);
  }
  void TearDown() override {
    // An empty hook brings the default back. The lookups installed by the tests capture local
    // variables by reference, so they must not stay in place once the test has returned.
    setTemplateSignatureCheckForTesting({});
    setProxyRecordLookupsForTesting({});
  }

  // A template application unit whose Info dictionary holds the values.
  QBBundleID templateUnit(std::vector<std::pair<const char*, KRTypeRef>> info) {
    QBBundleData data{};
    data._plistContentFlags = kQBPlistContentHasSubstitutedExecutable;
    data.base.exactIdentifier = db_.string("com.example.Note");
    // The dictionary goes into the database before the unit is added, because the unit's record
    // stores the reference that this call returns.
    data.base.infoDictionary = _QBPlistAdd(db_.get(), dictionary(info).get());
    return db_.addUnit(db_.schema().bundleTable, data);
  }

  // A proxy that passes the checks, from which the refusal cases spoil one property at a time.
  // With the default arguments off, the command line consists of the listed template and the
  // caller's arguments only. It needs proxyUnit_, so it can be used only after SetUp.
  ProxyApplication goodProxy() const {
    ProxyApplication p;
    p.bundleIdentifier = kr::makeString("com.example.Proxy");
    p.location = kr::makeString("/Apps/Proxy.app");
    p.isTemplateProxy = true;
    p.executablePath = kr::makeString("/Apps/Proxy.app/Contents/HaldenOS/Proxy");
    p.parameters = kr::Ref<KRTypeRef>(
        dictionary({{"defaultarguments", kKRBooleanFalse}, {"arguments", strings({"-x", "%%BUNDLEIDENTIFIER%%"})}}).get());
    p.unit = proxyUnit_;
    return p;
  }

  // Runs the admission step alone and returns the state it leaves. Null options are replaced by
  // the defaults.
  LaunchEngineState admit(QBBundleID unit, KRArrayRef arguments = nullptr, const _QBOpen2Options* options = nullptr) {
    kr::Ref<_QBOpen2Options> defaults = _QBOpen2Options::defaultOptions();
    LaunchEngineState state;
    state.request.context = &context_;
    state.request.appNode = node_.get();
    state.request.bundleUnitID = unit;
    state.request.arguments = arguments;
    state.request.options = options ? options : defaults.get();
    // The call returns true for refusals as well, so the outcome has to be read from state.status
    // and not from the result.
    EXPECT_TRUE(launchEngineAdmit(state)) << "a template refusal passes through the completion";
    // The default options are released when this function returns, so the pointer is cleared to
    // keep the returned state from referring to them.
    state.request.options = nullptr;
    return state;
  }

  testsupport::TempDir dir_;
  tablestest::ScratchDatabase db_;
  QBContext context_;
  kr::Ref<FSNode> node_;
  QBBundleID proxyUnit_ = 0;
};

}  // namespace

// Walks the refusals in the order of the steps. Trouble with the template's own marking or
// parameters gives -50; trouble in naming, finding or using the proxy gives -10674. The log line
// tells apart the cases that share a status.
TEST_F(Template, TheProxyIsFoundAndMustBeUsable) {
  const kr::Ref<KRDictionaryRef> byIdentifier = dictionary({{"KRBundleIdentifier", KRSTR("com.example.Proxy")}});
  const kr::Ref<KRDictionaryRef> byDottedPath = dictionary({{"BundlePath", KRSTR("/Applications/./Proxy.app")}});
  const kr::Ref<KRDictionaryRef> byPath = dictionary({{"BundlePath", KRSTR("/Apps/Proxy.app")}});
  const kr::Ref<KRDictionaryRef> byNothing = dictionary({{"other", kKRBooleanTrue}});
  using Change = std::function<void(ProxyApplication&)>;
  struct Case {
    const char* name;
    // Null leaves the key out of the Info dictionary altogether, which is a different case from a
    // stored false but has the same result.
    KRTypeRef isTemplate;
    KRTypeRef parameters;
    std::optional<Change> proxy;  // none: no record found
    OSStatus status;
    const char* line;
  };
  const Change asIs = [](ProxyApplication&) {};
  // The last row gets furthest: the executable has already been substituted, as its log line
  // shows, and the launch is refused only because unit 0 offers no bundle data to go on with.
  const Case cases[] = {
      {"not marked a template", nullptr, byIdentifier.get(), asIs, -50,
       "LAUNCH: Unable to determine proxyApp parameters for template app launch of"},
      {"marked false", kKRBooleanFalse, byIdentifier.get(), asIs, -50, "Unable to determine proxyApp parameters"},
      {"parameters that are no dictionary", kKRBooleanTrue, KRSTR("x"), asIs, -50, "Unable to determine proxyApp parameters"},
      {"a dotted bundle path", kKRBooleanTrue, byDottedPath.get(), asIs, -10674, "LAUNCH: Invalid BundlePath"},
      {"neither identifier nor path", kKRBooleanTrue, byNothing.get(), asIs, -10674,
       "LAUNCH: Unable to determine proxyApp for template app launch of"},
      {"no record", kKRBooleanTrue, byIdentifier.get(), std::nullopt, -10674, "LAUNCH: Cannot find proxy-app record"},
      {"no template proxy", kKRBooleanTrue, byIdentifier.get(), Change([](ProxyApplication& p) { p.isTemplateProxy = false; }),
       -10674, "is not properly specified."},
      {"launch disabled", kKRBooleanTrue, byPath.get(), Change([](ProxyApplication& p) { p.launchDisabled = true; }), -10674,
       "LAUNCH: Launch of template-proxy-app <private> is disabled, so failing."},
      {"no executable", kKRBooleanTrue, byIdentifier.get(), Change([](ProxyApplication& p) { p.executablePath.reset(); }),
       -10674, "can't determine proxyApp executable"},
      {"not attached to a unit", kKRBooleanTrue, byIdentifier.get(), Change([](ProxyApplication& p) { p.unit = 0; }), -10674,
       "LAUNCH: Substituting executable for"},
  };
  // The signature is accepted for all rows, so that each refusal comes from the step its row is
  // about.
  setTemplateSignatureCheckForTesting([](KRURLRef, KRDictionaryRef, kr::Ref<const RZError>*) { return true; });
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> asked;
    ProxyRecordLookups lookups;
    // The three lookups share one answer, so a row's result doesn't depend on how the proxy is
    // searched for.
    const auto answer = [&, c](const char* how) -> std::optional<ProxyApplication> {
      asked.push_back(how);
      if (!c.proxy) return std::nullopt;
      // A fresh copy for each lookup, so one row's change can't leak into the next.
      ProxyApplication p = goodProxy();
      (*c.proxy)(p);
      return p;
    };
    lookups.byURL = [&](QBContext*, KRURLRef) { return answer("url"); };
    lookups.byBundleIdentifier = [&](QBContext*, KRStringRef) { return answer("identifier"); };
    lookups.byPath = [&](QBContext*, KRStringRef) { return answer("path"); };
    setProxyRecordLookupsForTesting(lookups);
    std::vector<std::pair<const char*, KRTypeRef>> info = {{"QBTemplateApplicationParameters", c.parameters}};
    if (c.isTemplate) info.push_back({"QBTemplateApplication", c.isTemplate});
    Log::CaptureSink sink;
    const LaunchEngineState state = admit(templateUnit(info));
    EXPECT_EQ(state.status, c.status);
    EXPECT_TRUE(qbtest::logged(sink, c.line)) << c.line;
    // A refused launch must not be marked as a template launch, even when the refusal comes after
    // the substitution has begun.
    EXPECT_FALSE(state.isTemplateApplication);
  }
}

// The parameters are an empty dictionary that names no proxy, and still the status is the
// signature's. The signature is therefore settled before the search for a proxy can fail with
// -10674.
TEST_F(Template, ASignatureRefusalGivesItsStatus) {
  const QBBundleID unit = templateUnit({{"QBTemplateApplication", kKRBooleanTrue},
                                        {"QBTemplateApplicationParameters", dictionary({}).get()}});
  struct Case {
    const char* name;
    TemplateSignatureCheck check;  // empty: the default answer
    OSStatus status;
  };
  // Only an error of the OSStatus domain passes its code on: -10826 there stays -10826. Code 3 of
  // another domain would mean nothing as an OSStatus, so it becomes the general refusal -10827, as
  // does a refusal without any error.
  const Case cases[] = {
      {"the default refuses", {}, -10827},
      {"an OSStatus error's code", [](KRURLRef, KRDictionaryRef, kr::Ref<const RZError>* e) {
         *e = RZError::errorWithDomain(RZOSStatusErrorDomain, -10826);
         return false;
       }, -10826},
      {"another domain's error", [](KRURLRef, KRDictionaryRef, kr::Ref<const RZError>* e) {
         *e = RZError::errorWithDomain(KRSTR("other"), 3);
         return false;
       }, -10827},
      {"no error", [](KRURLRef, KRDictionaryRef, kr::Ref<const RZError>*) { return false; }, -10827},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // For the first row this installs an empty function, which selects the default check.
    setTemplateSignatureCheckForTesting(c.check);
    Log::CaptureSink sink;
    EXPECT_EQ(admit(unit).status, c.status);
    EXPECT_TRUE(qbtest::logged(sink, "does not have permission to launch"));
  }
}

// Follows a successful substitution to the end: afterwards the unit, bundle data and executable
// are the proxy's, while the template survives only in the arguments.
TEST_F(Template, TheProxyRunsWithTheTemplateOnItsCommandLine) {
  setTemplateSignatureCheckForTesting([](KRURLRef, KRDictionaryRef, kr::Ref<const RZError>*) { return true; });
  std::vector<std::string> asked;
  ProxyRecordLookups lookups;
  // Records its use, so that a search by the options' URL would show up in the list checked below.
  lookups.byURL = [&](QBContext*, KRURLRef) -> std::optional<ProxyApplication> {
    asked.push_back("url");
    return goodProxy();
  };
  lookups.byBundleIdentifier = [&](QBContext*, KRStringRef identifier) -> std::optional<ProxyApplication> {
    asked.push_back(std::string(kr::utf8(identifier)));
    return goodProxy();
  };
  setProxyRecordLookupsForTesting(lookups);
  const QBBundleID unit = templateUnit(
      {{"QBTemplateApplication", kKRBooleanTrue},
       {"QBTemplateApplicationParameters", dictionary({{"KRBundleIdentifier", KRSTR("com.example.Proxy")}}).get()}});
  // The options' bundle URL counts only for a launcher holding the agent's
  // entitlement; this one has no token.
  kr::Ref<_QBOpen2Options> options = _QBOpen2Options::defaultOptions()->copyOptions();
  // This URL points to another place than the proxy in the Info dictionary, so that the two
  // sources can't be confused.
  options->setTemplateApplicationBundleURL(kr::adopt(KRURLCreateWithFileSystemPath(
      nullptr, KRSTR("/Elsewhere/Proxy.app"), kKRURLPOSIXPathStyle, true)).get());
  const kr::Ref<KRArrayRef> caller = strings({"doc.txt"});
  Log::CaptureSink sink;
  const LaunchEngineState state = admit(unit, caller.get(), options.get());
  // Fatal on failure, because bundleData is dereferenced below and is only sure to be set after a
  // successful admission.
  ASSERT_EQ(state.status, 0);
  // Exactly one lookup took place, by the identifier from the template's parameters; had the
  // options' URL counted, "url" would be in the list.
  EXPECT_EQ(asked, std::vector<std::string>{"com.example.Proxy"});
  EXPECT_TRUE(state.isTemplateApplication);
  // The request named the template's unit; from here on the launch works with the proxy's.
  EXPECT_EQ(state.bundleUnitID, proxyUnit_);
  EXPECT_EQ(state.bundleData->_inoExec, 3u) << "the proxy's bundle data";
  EXPECT_EQ(kr::utf8(state.executablePath.get()), "/Apps/Proxy.app/Contents/HaldenOS/Proxy");
  // The listed template is "-x" and "%%BUNDLEIDENTIFIER%%". The placeholder becomes the template
  // application's identifier, com.example.Note, not the proxy's, because it tells the proxy what
  // to run. After "--" comes the caller's own "doc.txt".
  EXPECT_EQ(texts(state.launchArguments.get()), (std::vector<std::string>{"-x", "com.example.Note", "--", "doc.txt"}));
  EXPECT_TRUE(qbtest::logged(sink, "new executable bundleID is com.example.Proxy"));
  EXPECT_TRUE(qbtest::logged(sink, "LAUNCH: Substituting bundleUnitID="));
}
