// The workspace's plug-in queries over registered plug-ins: every plug-in,
// a query dictionary, identifiers and protocols with a filter, the
// enumeration of plug-in bundles, and what each logs when it finds nothing.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "Log/Sink.h"
#include "PluginFixture.h"
#include "Quaybell/proxies/QBApplicationWorkspace+DeprecatedEnumeration.h"
#include "Quaybell/proxies/QBApplicationWorkspace+Queries.h"
#include "Support/LogCapture.h"

namespace {

using proxiestest::array;
using proxiestest::dict;
using proxiestest::str;
using proxiestest::text;
using proxiestest::value;
using Names = std::vector<std::string>;

// Keeps the order of the array, so that tests can check priority. An element of another type shows
// up as a marker text instead of being skipped, which makes the comparison fail. A null array
// gives an empty list, so a test that cares about null has to check for it separately.
Names pluginsOf(KRArrayRef proxies) {
  Names out;
  for (KRIndex i = 0, n = proxies ? KRArrayGetCount(proxies) : 0; i < n; ++i) {
    const auto* proxy =
        rz::cast<QBHookwellProxy>(static_cast<const kr::Object*>(KRArrayGetValueAtIndex(proxies, i)));
    out.push_back(proxy ? text(proxy->pluginIdentifier()) : "<not a plug-in proxy>");
  }
  return out;
}

kr::Ref<KRArrayRef> strings(std::initializer_list<const char*> texts) {
  kr::Ref<KRMutableArrayRef> out = kr::adopt(KRArrayCreateMutable(nullptr, 0, &kKRTypeArrayCallBacks));
  for (const char* t : texts) KRArrayAppendValue(out.get(), str(t).get());
  return kr::adopt(KRArrayCreateCopy(nullptr, out.get()));
}

class WorkspacePlugins : public proxiestest::Registered {
 protected:
  // The base class's constructor has already declared both extension points and the volumes these
  // plug-ins refer to. serve comes last because queries see the database as it was when served.
  // Version 1 is added before version 7, so a result with "high" first can't merely be the order
  // of registration.
  void SetUp() override {
    add({.identifier = "com.example.share.low", .major = 1});
    add({.identifier = "com.example.share.high", .major = 7});
    add({.identifier = "com.example.widget.one", .point = "com.example.widget"});
    serve();
  }
  QBApplicationWorkspaceQueries ws;
};

TEST_F(WorkspacePlugins, EveryPluginIsListedAndEnumerated) {
  const Names all = pluginsOf(ws.installedPlugins().get());
  // Compared as sets, because this test holds the listing to no particular order.
  EXPECT_EQ(std::set<std::string>(all.begin(), all.end()),
            (std::set<std::string>{"com.example.share.low", "com.example.share.high", "com.example.widget.one"}));
  Names enumerated;
  ws.enumerateBundlesOfType(QBBundleTypeHookwellPlugin, [&](const QBBundleProxy* proxy, bool*) {
    // The enumeration hands out the base type, so the cast also checks that each bundle of this
    // type really is a plug-in proxy.
    const auto* plugin = rz::cast<QBHookwellProxy>(proxy);
    enumerated.push_back(plugin ? text(plugin->pluginIdentifier()) : "<not a plug-in proxy>");
  });
  EXPECT_EQ(std::set<std::string>(enumerated.begin(), enumerated.end()), std::set<std::string>(all.begin(), all.end()));
  // Three plug-ins are registered, so the count would reach 3 if the stop flag set in the first
  // call were lost on the way.
  size_t calls = 0;
  QBApplicationWorkspaceDeprecatedEnumeration().enumerateBundlesOfTypeUsingBlock(QBBundleTypeHookwellPlugin,
                                                                     [&](const QBBundleProxy*, bool* stop) {
                                                                       ++calls;
                                                                       *stop = true;
                                                                     });
  EXPECT_EQ(calls, 1u) << "the older form passes the stop flag through";
}

TEST_F(WorkspacePlugins, QueryDictionariesYieldInPriorityOrder) {
  // Version 7 comes before version 1, and the plug-in of the widget point is left out.
  EXPECT_EQ(pluginsOf(ws.pluginsMatchingQuery(dict({{"RZExtensionPointName", value(str("com.example.share").get())}}).get(),
                                              {})
                          .get()),
            (Names{"com.example.share.high", "com.example.share.low"}));

  // The sink has to exist before the query runs, or the message would be logged with nothing there
  // to capture it.
  Log::CaptureSink sink;
  kr::Ref<KRArrayRef> none = ws.pluginsMatchingQuery(nullptr, {});
  ASSERT_TRUE(none) << "an empty array, never nil";
  EXPECT_EQ(KRArrayGetCount(none.get()), 0) << "nil is an empty dictionary, which matches nothing";
  EXPECT_TRUE(qbtest::logged(sink, "No plugins found to match query"));
}

TEST_F(WorkspacePlugins, IdentifiersAndProtocolsMakeTheQueryDictionary) {
  kr::Ref<KRArrayRef> ids = strings({"com.example.widget.one"});
  kr::Ref<KRArrayRef> protocols = strings({"com.example.share"});
  struct Case {
    const char* what;
    // Borrowed pointers: ids and protocols above own the arrays and must outlive the table.
    KRArrayRef identifiers;
    KRArrayRef protocols;
    // The number of entries expected in the query dictionary. With both lists given it is 3: the
    // identifiers, the protocols and the "QBShouldORIdentifiers" flag checked below.
    size_t keys;
    std::set<std::string> found;
  };
  const Case cases[] = {
      {"identifiers alone", ids.get(), nullptr, 1, {"com.example.widget.one"}},
      {"protocols alone", nullptr, protocols.get(), 1, {"com.example.share.high", "com.example.share.low"}},
      {"both: an OR query", ids.get(), protocols.get(), 3,
       {"com.example.widget.one", "com.example.share.high", "com.example.share.low"}},
      {"neither: an empty dictionary", nullptr, nullptr, 0, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    kr::Ref<KRDictionaryRef> query = QBApplicationWorkspaceQueries::queryDictionaryForPlugins(c.identifiers, c.protocols);
    EXPECT_EQ(size_t(KRDictionaryGetCount(query.get())), c.keys);
    const Names found = pluginsOf(ws.pluginsWithIdentifiers(c.identifiers, c.protocols, nullptr, {}).get());
    // The row with both lists proves the OR: "com.example.widget.one" isn't at the share point, so
    // a query that required both conditions would find nothing.
    EXPECT_EQ(std::set<std::string>(found.begin(), found.end()), c.found);
  }
  kr::Ref<KRDictionaryRef> both = QBApplicationWorkspaceQueries::queryDictionaryForPlugins(ids.get(), protocols.get());
  EXPECT_EQ(KRDictionaryGetValue(both.get(), KRSTR("QBShouldORIdentifiers")), kKRBooleanTrue);

  // The older form: the caller's filter sees each candidate; nil accepts all.
  QBApplicationWorkspaceDeprecatedEnumeration older;
  Names asked;
  const Names filtered = pluginsOf(older.pluginsWithIdentifiersWithFilter(nullptr, protocols.get(), KRSTR("1.0"),
                                                                [&](KRStringRef identifier, KRDictionaryRef) {
                                                                  asked.push_back(text(identifier));
                                                                  // Returning false drops the candidate. Only "low" is
                                                                  // refused here, so "high" has to be the one left.
                                                                  return !KREqual(identifier, KRSTR("com.example.share.low"));
                                                                })
                                       .get());
  EXPECT_EQ(filtered, Names{"com.example.share.high"});
  // Shows that "low" did reach the filter, so it is missing from the result because the filter
  // refused it and not because the query never found it.
  EXPECT_NE(std::find(asked.begin(), asked.end(), "com.example.share.low"), asked.end());
  // The same protocols without a filter give both plug-ins, again with the higher version first.
  EXPECT_EQ(pluginsOf(older.pluginsWithIdentifiersAcceptingAll(nullptr, protocols.get(), nullptr).get()),
            (Names{"com.example.share.high", "com.example.share.low"}));
}

}  // namespace
