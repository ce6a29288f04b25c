// App links over application records of a scratch database, with a test
// double for the web-credentials plug-in (the facility is absent on this
// platform) and for the open request path: URL validity as a table, the
// plug-in lookup's limit, stop and error rules, the open state machine,
// open-state copies and archives, link archives and equality, and the fixed
// settings of the base class.
#include <gtest/gtest.h>

#include <future>
#include <string>
#include <vector>

#include "Kelvane/KRArray.h"
#include "Kelvane/KRDictionary.h"
#include "Ostrabase/RZKeyedArchiver.h"
#include "Ostrabase/RZKeyedUnarchiver.h"
#include "Quaybell/open/QBAppLink.h"
#include "Source/records/ApplicationRecordFixture.h"
#include "Source/tables/ScopedHooks.h"
#include "open/QBAppLinkServices.h"

namespace {

using Quaybell::AppLinkServices;

// Adopts the reference the create call hands over, so nobody has to release it. There is no base
// URL, so the text must be a complete URL.
kr::Ref<KRURLRef> url(const std::string& text) {
  return kr::adopt(KRURLCreateWithString(nullptr, kr::makeString(text).get(), nullptr));
}

// No error reads as 0, so a table row that expects 0 also asserts that the error was left null.
int64_t code(const kr::Ref<const RZError>& error) { return error ? error->code() : 0; }

// What the fake plug-ins answer, by position in the plug-in list: links to
// make (their URLs), or null with or without an error.
struct FakePlugInAnswer {
  // Read only when answersNull is false. An empty list makes the plug-in answer an empty array,
  // which is a different case from null.
  std::vector<std::string> links;
  bool answersNull = false;
  // Read only together with answersNull; 0 then means null without setting an error.
  OSStatus error = 0;
};

// The hooks and the fake plug-ins share this static state because the code under test creates the
// plug-ins itself and a test never holds one. It outlives a single test: SetUp resets answers,
// asked, openedURLs and records, and a test that relies on another field sets it or opens
// something first.
struct Fakes {
  static inline std::vector<FakePlugInAnswer> answers;
  static inline std::vector<size_t> asked;  // positions asked, in order
  static inline std::vector<kr::Ref<QBApplicationRecord>> records;
  // What the open request path was given.
  static inline std::vector<std::string> openedURLs;
  static inline std::string openedApplication;
  static inline bool requiresUniversalLinks = false;
  static inline kr::Ref<KRURLRef> referrer;
  static inline std::string referrerGiven;
};

class FakePlugIn final : public _QBAppLinkPlugIn {
 public:
  // The position is an index into Fakes::answers, so that list must not get shorter while a
  // plug-in made from it can still be asked.
  explicit FakePlugIn(size_t position) : position_(position) {}
  kr::Ref<KRArrayRef> appLinksWithContext(QBContext*, kr::Ref<const RZError>* error) override {
    // Noted before the answer is looked at, so a plug-in that answers null still shows up in the
    // asked list.
    Fakes::asked.push_back(position_);
    const FakePlugInAnswer& answer = Fakes::answers[position_];
    if (answer.answersNull) {
      // Writes through the pointer without testing it, so a lookup that uses an answer with an
      // error must pass a place for it.
      if (answer.error) *error = _QBMakeRZError(RZOSStatusErrorDomain, answer.error, nullptr);
      return nullptr;
    }
    // Keeps the links alive while their raw pointers go into the array. The vector is gone on
    // return, so the array needs references of its own, which is why it gets the type callbacks
    // instead of null ones.
    std::vector<kr::Ref<QBAppLink>> links;
    for (const std::string& u : answer.links)
      links.push_back(QBAppLink::_appLinkWithURL(url(u).get(), Fakes::records.at(0).get()));
    std::vector<const void*> values;
    for (const auto& link : links) values.push_back(link.get());
    return kr::adopt(KRArrayCreate(nullptr, values.data(), KRIndex(values.size()), &kKRTypeArrayCallBacks));
  }

 private:
  size_t position_;
};

AppLinkServices fakeServices() {
  AppLinkServices services;
  // Builds the list anew on each call, so a test changes the number of plug-ins by assigning
  // Fakes::answers. With no answers there is no plug-in class at all.
  services.plugInClasses = [] {
    std::vector<_QBAppLinkPlugIn::PlugInClass> classes;
    // Each factory captures its own i by value. With a capture by reference, all of them would
    // refer to a loop variable that no longer exists when they run.
    for (size_t i = 0; i < Fakes::answers.size(); ++i)
      classes.push_back({"FakePlugIn", [i] { return kr::Ref<_QBAppLinkPlugIn>::adopt(new FakePlugIn(i)); }});
    return classes;
  };
  services.openURLs = [](KRArrayRef urls, KRURLRef application, KRDictionaryRef options,
                         QBAppLink::InternalOpenHandler handler) {
    for (KRIndex i = 0; i < KRArrayGetCount(urls); ++i)
      Fakes::openedURLs.emplace_back(
          kr::utf8(KRURLGetString(static_cast<KRURLRef>(KRArrayGetValueAtIndex(urls, i)))));
    // A dash marks a null URL, which keeps it apart from an empty string.
    Fakes::openedApplication = application ? std::string(kr::utf8(KRURLGetString(application))) : "-";
    // Compares with the one shared true object. A missing key gives null and therefore reads as
    // false.
    Fakes::requiresUniversalLinks =
        KRDictionaryGetValue(options, KRSTR("_kQBOpenOptionRequiresUniversalLinksKey")) == kKRBooleanTrue;
    auto* referrer = static_cast<KRURLRef>(KRDictionaryGetValue(options, KRSTR("_kQBOpenOptionReferrerURLKey")));
    Fakes::referrerGiven = referrer ? std::string(kr::utf8(KRURLGetString(referrer))) : "-";
    // Answers before openURLs returns, and always with success. The fixture's open() looks only at
    // whether the object is null, so its content does not matter.
    handler(kr::Ref<const kr::Object>(rz::object(KRSTR("asn"))), true, nullptr);
  };
  // Hands out a borrowed pointer that Fakes::referrer keeps alive. Any non-null configuration gets
  // the referrer; its content is not examined.
  services.referrerURL = [](const RZObject* configuration) -> KRURLRef {
    return configuration ? Fakes::referrer.get() : nullptr;
  };
  return services;
}

// A link whose application keeps it disabled.
class DisabledLink final : public QBAppLink {
 public:
  bool isEnabled() const override { return false; }
};

class AppLinks : public recordstest::ApplicationRecordTest {
 protected:
  void SetUp() override {
    // Has to come first: the record made below lives in the scratch database that the base fixture
    // prepares.
    ApplicationRecordTest::SetUp();
    Fakes::answers.clear();
    Fakes::asked.clear();
    Fakes::openedURLs.clear();
    Fakes::records = {record(unit("com.example.Linked"))};
    // Installed last, when the answers and the record the hooks read are in place. They stay until
    // services_ is reset or the fixture is destroyed.
    services_.emplace(fakeServices());
  }
  // The records are static, so without this they would outlive the database of the test that made
  // them.
  void TearDown() override { Fakes::records.clear(); }

  // The URLs of a lookup, or "error <code>".
  std::string lookup(const std::string& u, size_t limit) {
    kr::Ref<_QBAppLinkOpenState> state = _QBAppLinkOpenState::make();
    state->setURL(url(u).get());
    kr::Ref<const RZError> error;
    kr::Ref<KRArrayRef> links = QBAppLink::_appLinksWithState(state.get(), nullptr, limit, &error);
    // A null array is the failure case. If it came without an error the text would be "error 0",
    // which no row expects.
    if (!links) return "error " + std::to_string(code(error));
    std::string out;
    for (KRIndex i = 0; i < KRArrayGetCount(links.get()); ++i) {
      const auto* link = rz::cast<QBAppLink>(static_cast<const kr::Object*>(KRArrayGetValueAtIndex(links.get(), i)));
      out += (out.empty() ? "" : " ") + std::string(kr::utf8(KRURLGetString(link->URL().get())));
    }
    return out;
  }

  // (success, status) of an open through the state machine.
  std::pair<bool, int64_t> open(const QBAppLink* link, const _QBAppLinkOpenState* state) {
    // The handler refers to this local promise, which works because get() below blocks until the
    // handler has run. The handler must run exactly once: a second set_value throws, and no call
    // at all hangs the test.
    std::promise<std::pair<bool, int64_t>> done;
    QBAppLink::_openWithAppLink(link, state, [&](kr::Ref<const kr::Object> asn, bool, kr::Ref<const RZError> error) {
      // Success is taken from the object being non-null; the handler's bool is ignored.
      done.set_value({asn != nullptr, code(error)});
    });
    return done.get_future().get();
  }

  // Optional so that SetUp can install the hooks late and a test can take them off early with
  // reset().
  std::optional<qbtest::ScopedHooks<AppLinkServices>> services_;
};

TEST_F(AppLinks, URLValidityAsOneTable) {
  // One plug-in with a default answer, not an empty list. At least one plug-in class must exist,
  // or even the valid rows would fail.
  Fakes::answers = {{}};
  const struct {
    const char* url;
    int64_t expected;  // 0 valid
  } rows[] = {
      {"ftp://files.example.test/a", -1002},
      {"http://localhost/a", -1002},
      {"https://www.example.test:443/a", 0},
      {"http://www.example.test/a", 0},
      {"http://www.example.test:80/a", 0},
      {"https://www.example.test:80/a", -1002},
      {"http://www.example.test:8080/a", -1002},
      {"HTTPS://WWW.Example.Test/a", 0},
      {"mailto:someone@example.test", -1002},
  };
  // A port passes only where it is the scheme's own default: 80 is accepted with http and refused
  // with https, 443 is accepted with https, and 8080 is refused with http. The upper-case row
  // shows that the case of scheme and host does not matter.
  for (const auto& row : rows) {
    SCOPED_TRACE(row.url);
    kr::Ref<const RZError> error;
    EXPECT_EQ(QBAppLink::_URLIsValidForAppLinks(url(row.url).get(), &error), row.expected == 0);
    EXPECT_EQ(code(error), row.expected);
    if (row.expected) {
      EXPECT_EQ(std::string(kr::utf8(error->domain())), "RZURLErrorDomain");
      EXPECT_NE(error->userInfoValue(RZURLErrorFailingURLErrorKey), nullptr) << "the failing URL";
    }
  }
  // No plug-in class at all: nothing is valid.
  Fakes::answers.clear();
  // Passes null for the error, so the refusal must also work for a caller that does not want one.
  EXPECT_FALSE(QBAppLink::_URLIsValidForAppLinks(url("https://www.example.test/").get(), nullptr));
}

TEST_F(AppLinks, LookupLimitsStopsAndErrorsAsOneTable) {
  const std::vector<std::string> five = {"https://a.example.test/1", "https://a.example.test/2",
                                         "https://a.example.test/3", "https://a.example.test/4",
                                         "https://a.example.test/5"};
  // The limit counts links over all plug-ins. With limit 1 the first plug-in's single link fills
  // it and asked stays {0}; with limit 5 one link is too few, so plug-in 1 is asked as well. A
  // null answer ends the lookup either way: without an error the links so far are returned and
  // plug-in 2 is not asked, with -54 they are lost.
  const struct {
    const char* what;
    std::vector<FakePlugInAnswer> answers;
    size_t limit;
    std::string expected;
    std::vector<size_t> asked;
  } rows[] = {
      {"five links, limit 2", {{five}}, 2, "https://a.example.test/1 https://a.example.test/2", {0}},
      {"five links, no lower limit", {{five}}, 10,
       "https://a.example.test/1 https://a.example.test/2 https://a.example.test/3 https://a.example.test/4 "
       "https://a.example.test/5",
       {0}},
      {"limit reached: the next plug-in is not asked", {{{five[0]}}, {{five[1]}}}, 1, "https://a.example.test/1", {0}},
      {"two plug-ins add up", {{{five[0]}}, {{five[1]}}}, 5, "https://a.example.test/1 https://a.example.test/2",
       {0, 1}},
      {"null without error keeps what was found", {{{five[0]}}, {{}, true}, {{five[2]}}}, 5,
       "https://a.example.test/1", {0, 1}},
      {"null with an error drops what was found", {{{five[0]}}, {{}, true, -54}}, 5, "error -54", {0, 1}},
      {"nothing found", {{}}, 5, "error -10814", {0}},
      {"an invalid URL asks nobody", {{five}}, 5, "error -1002", {}},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    Fakes::answers = row.answers;
    // SetUp clears this once per test, not per row, so positions from the row before would
    // otherwise remain.
    Fakes::asked.clear();
    // The row is recognised by its text, so renaming it in the table means changing this string
    // too. Otherwise it would be looked up with a valid URL and find five links.
    const std::string target =
        std::string(row.what) == "an invalid URL asks nobody" ? "ftp://a.example.test/" : "https://a.example.test/x";
    EXPECT_EQ(lookup(target, row.limit), row.expected);
    EXPECT_EQ(Fakes::asked, row.asked);
  }
  kr::Ref<const RZError> error;
  EXPECT_FALSE(QBAppLink::_appLinksWithState(nullptr, nullptr, 1, &error));
  EXPECT_EQ(code(error), -50);
}

TEST_F(AppLinks, TheWebCredentialsPlugInOfThisPlatformFindsNoLink) {
  // Takes the fakes off, so the open below goes through the platform's own plug-in list. The
  // expected code is the one the table above has for a lookup that finds nothing.
  services_.reset();
  std::promise<std::pair<bool, int64_t>> done;
  QBAppLink::openWithURL(url("https://www.example.test/page").get(), [&](bool success, kr::Ref<const RZError> error) {
    done.set_value({success, code(error)});
  });
  EXPECT_EQ(done.get_future().get(), std::make_pair(false, int64_t(-10814)));
}

TEST_F(AppLinks, OpenStateMachine) {
  Fakes::answers = {{{"https://a.example.test/found"}}};
  // Set before the first open, so that the dash expected there comes from the missing
  // configuration and not from a missing referrer.
  Fakes::referrer = url("https://referrer.example.test/");
  kr::Ref<_QBAppLinkOpenState> state = _QBAppLinkOpenState::make();
  state->setURL(url("https://a.example.test/asked").get());
  // A state without a link: the lookup's first link is opened, with the
  // universal-link option and no referrer (no configuration).
  EXPECT_EQ(open(nullptr, state.get()), std::make_pair(true, int64_t(0)));
  // The plug-in's URL differs from the one asked for, which shows that the link's own URL is
  // opened and not the state's.
  EXPECT_EQ(Fakes::openedURLs, std::vector<std::string>{"https://a.example.test/found"});
  EXPECT_EQ(Fakes::openedApplication, std::string(kr::utf8(KRURLGetString(Fakes::records[0]->URL().get()))));
  EXPECT_TRUE(Fakes::requiresUniversalLinks);
  EXPECT_EQ(Fakes::referrerGiven, "-");
  // A given link with a configuration: its referrer goes along.
  Fakes::openedURLs.clear();
  kr::Ref<QBAppLink> link = QBAppLink::_appLinkWithURL(url("https://a.example.test/given").get(), Fakes::records[0].get());
  kr::Ref<_QBAppLinkOpenState> configured = _QBAppLinkOpenState::make();
  // The record serves only as a non-null object here, since the fake referrer hook checks nothing
  // else.
  configured->setOpenConfiguration(Fakes::records[0].get());
  EXPECT_EQ(open(link.get(), configured.get()), std::make_pair(true, int64_t(0)));
  EXPECT_EQ(Fakes::openedURLs, std::vector<std::string>{"https://a.example.test/given"});
  EXPECT_EQ(Fakes::referrerGiven, "https://referrer.example.test/");
  // A disabled link opens nothing.
  Fakes::openedURLs.clear();
  // Built by hand because the factory method makes a plain QBAppLink; the setters supply what the
  // factory would have.
  kr::Ref<QBAppLink> disabled = kr::Ref<QBAppLink>::adopt(new DisabledLink);
  disabled->setURL(url("https://a.example.test/off").get());
  disabled->setTargetApplicationRecord(Fakes::records[0].get());
  // The state's URL would still find a link, so this also shows that a disabled link is not
  // replaced by a lookup.
  EXPECT_EQ(open(disabled.get(), state.get()), std::make_pair(false, int64_t(-912)));
  EXPECT_TRUE(Fakes::openedURLs.empty());
  // A link without a state, and a lookup that finds nothing.
  EXPECT_EQ(open(link.get(), nullptr), std::make_pair(false, int64_t(-50)));
  Fakes::answers = {{}};
  EXPECT_EQ(open(nullptr, state.get()), std::make_pair(false, int64_t(-10814)));
  // openedURLs was last cleared before the disabled link, so this covers all three failed opens.
  EXPECT_TRUE(Fakes::openedURLs.empty());
}

TEST_F(AppLinks, AsynchronousLookupsAnswerOnTheirQueue) {
  Fakes::answers = {{{"https://a.example.test/1", "https://a.example.test/2"}}};
  // Both handlers refer to these locals, so the test must wait for both futures before it returns.
  std::promise<std::string> one, all;
  QBAppLink::getAppLinkWithURL(url("https://a.example.test/x").get(), [&](kr::Ref<const QBAppLink> link, kr::Ref<const RZError>) {
    one.set_value(link ? std::string(kr::utf8(KRURLGetString(link->URL().get()))) : "-");
  });
  QBAppLink::getAppLinksWithURL(url("https://a.example.test/x").get(), [&](kr::Ref<KRArrayRef> links, kr::Ref<const RZError>) {
    // -1 stands for a null array, which keeps a failed lookup apart from an empty result.
    all.set_value(std::to_string(links ? KRArrayGetCount(links.get()) : -1));
  });
  EXPECT_EQ(one.get_future().get(), "https://a.example.test/1");
  EXPECT_EQ(all.get_future().get(), "2");
  std::promise<int64_t> invalid;
  QBAppLink::afterAppLinksBecomeAvailableForURL(url("ftp://a.example.test/").get(), 1,
                                                [&](kr::Ref<KRArrayRef> links, kr::Ref<const RZError> error) {
                                                  invalid.set_value(links ? 0 : code(error));
                                                });
  EXPECT_EQ(invalid.get_future().get(), -1002);
}

TEST_F(AppLinks, OpenStateCopiesAndArchives) {
  kr::Ref<_QBAppLinkOpenState> state = _QBAppLinkOpenState::make();
  audit_token_t token{};
  // One word that is not zero, so a copy that merely zeroed its token would be noticed.
  token.val[5] = 4242;
  state->setAuditToken(&token);
  state->setURL(url("https://a.example.test/x").get());
  state->setBundleIdentifier(KRSTR("com.example.Caller"));
  state->includeLinksForCallingApplication = true;
  kr::Ref<const RZObject> copied = state->copy();
  const auto* copy = rz::cast<_QBAppLinkOpenState>(copied.get());
  ASSERT_TRUE(copy);
  ASSERT_TRUE(copy->auditToken());
  EXPECT_EQ(copy->auditToken()->val[5], 4242u);
  EXPECT_EQ(copy->DWQConnection(), nullptr);
  EXPECT_TRUE(copy->includeLinksForCallingApplication);
  EXPECT_TRUE(KREqual(copy->bundleIdentifier(), KRSTR("com.example.Caller")));
  state->setAuditToken(nullptr);
  EXPECT_EQ(state->auditToken(), nullptr);
  // The archive keeps URL and include flag, not the token or the identifier.
  kr::Ref<const kr::Object> back = recordstest::archivedAndDecoded(copy, _QBAppLinkOpenState::staticClass());
  const auto* decoded = rz::cast<_QBAppLinkOpenState>(back.get());
  ASSERT_TRUE(decoded);
  EXPECT_TRUE(KREqual(decoded->URL(), copy->URL()));
  EXPECT_TRUE(decoded->includeLinksForCallingApplication);
  EXPECT_EQ(decoded->auditToken(), nullptr);
  EXPECT_EQ(decoded->bundleIdentifier(), nullptr);
}

TEST_F(AppLinks, LinkEqualityAndArchives) {
  // A second application, so that otherApp below differs from a in its record alone, just as
  // otherURL differs in its URL alone.
  kr::Ref<QBApplicationRecord> other = record(recordstest::applicationUnit(db_, "com.example.Other", 0, "/usr"));
  kr::Ref<QBAppLink> a = QBAppLink::_appLinkWithURL(url("https://a.example.test/x").get(), Fakes::records[0].get());
  kr::Ref<QBAppLink> same = QBAppLink::_appLinkWithURL(url("https://a.example.test/x").get(), Fakes::records[0].get());
  kr::Ref<QBAppLink> otherApp = QBAppLink::_appLinkWithURL(url("https://a.example.test/x").get(), other.get());
  kr::Ref<QBAppLink> otherURL = QBAppLink::_appLinkWithURL(url("https://a.example.test/y").get(), Fakes::records[0].get());
  EXPECT_TRUE(KREqual(a.get(), same.get()));
  // Equal links must hash alike. Nothing is asserted about the hashes of unequal links, which may
  // collide.
  EXPECT_EQ(KRHash(a.get()), KRHash(same.get()));
  EXPECT_FALSE(KREqual(a.get(), otherApp.get()));
  EXPECT_FALSE(KREqual(a.get(), otherURL.get()));
  kr::Ref<KRStringRef> description = kr::adopt(a->copyDebugDescription());
  EXPECT_NE(kr::utf8(description.get()).find("{ url = https://a.example.test/x, app = com.example.Linked }"),
            std::string_view::npos)
      << kr::utf8(description.get());

  kr::Ref<const kr::Object> back = recordstest::archivedAndDecoded(a.get(), QBAppLink::staticClass());
  ASSERT_TRUE(back);
  EXPECT_TRUE(KREqual(back.get(), a.get())) << "URL and record kept";
  // Without a record the archive decodes to nothing.
  a->setTargetApplicationRecord(nullptr);
  kr::Ref<const RZError> error;
  // Archiving must succeed even without a record, so the null result below can only come from
  // decoding.
  kr::Ref<KRDataRef> archive = RZKeyedArchiver::archivedDataWithRootObject(a.get(), true, &error);
  ASSERT_TRUE(archive);
  EXPECT_FALSE(RZKeyedUnarchiver::unarchivedObjectOfClass(QBAppLink::staticClass(), archive.get(), &error));
}

TEST_F(AppLinks, TheBaseClassSettingsAreFixed) {
  kr::Ref<QBAppLink> link = QBAppLink::_appLinkWithURL(url("https://a.example.test/x").get(), Fakes::records[0].get());
  EXPECT_TRUE(link->isEnabled());
  EXPECT_FALSE(link->isAlwaysEnabled());
  EXPECT_EQ(link->openStrategy(), 2);
  link->setOpenStrategy(0);
  EXPECT_EQ(link->openStrategy(), 2) << "the base class cannot change it";
  kr::Ref<const RZError> error;
  EXPECT_FALSE(link->setEnabled(false, &error));
  EXPECT_EQ(code(error), -4);
  EXPECT_EQ(KRDictionaryGetCount(link->browserSettings().get()), 0);
  EXPECT_FALSE(link->setBrowserSettings(nullptr, &error));
  EXPECT_FALSE(link->removeSettingsReturningError(&error));
  EXPECT_EQ(code(error), -4);
  std::vector<std::pair<bool, int64_t>> browser;
  // Inside this test the lambda hides the fixture's record() method.
  auto record = [&](bool success, kr::Ref<const RZError> e) { browser.emplace_back(success, code(e)); };
  link->openInWebBrowser(true, true, record);
  link->openInWebBrowser(true, 2, nullptr, record);
  link->openInWebBrowser(true, 2, nullptr, nullptr, record);
  const std::vector<std::pair<bool, int64_t>> refused(3, {false, -4});
  // Compared without waiting, so each of the three overloads must call its handler before it
  // returns, and exactly once.
  EXPECT_EQ(browser, refused);
  // No user activity, hence no event, on this platform.
  EXPECT_FALSE(link->_userActivityWithState(nullptr, &error));
  EXPECT_EQ(code(error), -41);
  EXPECT_FALSE(link->_orvaneEventWithState(nullptr, true, &error));
  EXPECT_EQ(code(error), -41);
  // The factory is null, so the check has to decide from the class description without making a
  // plug-in.
  _QBAppLinkPlugIn::PlugInClass base{"_QBAppLinkPlugIn", nullptr, true};
  const QBAppLinkURLComponents components = QBAppLinkURLComponents::fromURL(url("https://a.example.test/").get());
  EXPECT_FALSE(_QBAppLinkPlugIn::canHandleURLComponents(base, &components)) << "the base class handles nothing";
}

}  // namespace
