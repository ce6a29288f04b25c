// An application record's personas and identities over fixture bundle units,
// and the enumeration of the identities of every application.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "ApplicationRecordFixture.h"
#include "Quaybell/database/QBDatabaseContext.h"
#include "Quaybell/records/QBApplicationIdentityEnumerator.h"
#include "Quaybell/tables/QBBindable.h"
#include "Support/LogCapture.h"

namespace {

using recordstest::text;

// Writes a persona as "string/type", an identity as its identity string and anything else as plain
// text, with a space between items: two personas read "ME/1 WORK/2". The two classes are tested
// first because the last branch casts to a string without checking. A null array gives "", the
// same as an empty one.
std::string joined(KRArrayRef array) {
  std::string out;
  for (KRIndex i = 0, n = array ? KRArrayGetCount(array) : 0; i < n; ++i) {
    const auto* value = static_cast<const kr::Object*>(KRArrayGetValueAtIndex(array, i));
    std::string item;
    if (const auto* persona = rz::cast<_QBPersonaWithAttributes>(value))
      item = text(persona->personaUniqueString()) + "/" + std::to_string(persona->personaType());
    else if (const auto* identity = rz::cast<QBBundleIdentity>(value))
      item = text(identity->identityString());
    else
      item = text(static_cast<KRStringRef>(static_cast<KRTypeRef>(value)));
    out += (out.empty() ? "" : " ") + item;
  }
  return out;
}

class ApplicationPersonas : public recordstest::ApplicationRecordTest {
 protected:
  // The persona strings (null: an entry without a unique string, as
  // registration keeps one) and types of a unit.
  void givePersonas(QBBundleData& data, std::vector<const char*> strings, std::vector<uint32_t> types) {
    kr::Ref<KRMutableArrayRef> values = kr::adopt(KRArrayCreateMutable(nullptr, 0, &kKRTypeArrayCallBacks));
    // A null entry is stored as kKRNull, since it has to keep its index: the types are matched to
    // the strings by position.
    for (const char* s : strings)
      KRArrayAppendValue(values.get(), s ? static_cast<KRTypeRef>(kr::makeString(s).get()) : kKRNull);
    Boolean hadProblem = false;
    // An empty list leaves its field unset. The two lists are written independently, which lets a
    // case store lists of different lengths.
    if (!strings.empty())
      data.bundlePersonas = _QBDatabaseCreateStringArrayWithNullValues(db_.get(), values.get(), false, &hadProblem);
    if (!types.empty()) data.bundlePersonaTypes = _VXArrayCreate(db_.store(), types.data(), uint32_t(types.size()), nullptr);
  }
  // Also activates the unit under its bundle identifier in the binding map. The enumeration test
  // adds its applications this way; the other tests make their record directly from the data.
  QBBundleID bound(const QBBundleData& data) {
    const QBBundleID added = add(data);
    EXPECT_EQ(_QBBindableActivate(db_, added, kQBBindingMapBundleID, data.base.exactIdentifier, nullptr, 0), 0);
    return added;
  }
};

TEST_F(ApplicationPersonas, PersonasManagedAndAssociatedStringsAndIdentities) {
  // A null identities means that the case does not compare them. The other expectations are
  // written in the form that joined() produces.
  struct Case {
    const char* name;
    std::vector<const char*> strings;
    std::vector<uint32_t> types;
    const char* personas;
    const char* managed;
    const char* associated;
    const char* identities;
  };
  // Strings and types pair up by index and the longer list is cut: {"ME", "WORK", "SYS"} with {1,
  // 2} gives ME/1 and WORK/2, and SYS is lost. Managed personas stay empty while the personal one
  // stands alone, but a single enterprise persona brings in all of them, ME included. Without a
  // usable pair there is still one identity, which names no persona.
  const Case cases[] = {
      {"none", {}, {}, "", "", "", R"({"v":2,"b":"com.example.App","P":"\/tmp"})"},
      {"only the personal persona", {"ME"}, {1}, "ME/1", "", "ME",
       R"({"v":2,"p":"ME", "pt": 1, "b":"com.example.App","P":"\/tmp"})"},
      {"personal and enterprise",
       {"ME", "WORK"},
       {1, 2},
       "ME/1 WORK/2",
       "ME WORK",
       "ME WORK",
       R"({"v":2,"p":"ME", "pt": 1, "b":"com.example.App","P":"\/tmp"} {"v":2,"p":"WORK", "pt": 2, "b":"com.example.App","P":"\/tmp"})"},
      {"only an enterprise persona", {"WORK"}, {2}, "WORK/2", "WORK", "WORK",
       R"({"v":2,"p":"WORK", "pt": 2, "b":"com.example.App","P":"\/tmp"})"},
      {"equal personas collapse", {"ME", "ME"}, {1, 1}, "ME/1", "", "ME",
       R"({"v":2,"p":"ME", "pt": 1, "b":"com.example.App","P":"\/tmp"})"},
      {"paired up to the shorter list", {"ME", "WORK", "SYS"}, {1, 2}, "ME/1 WORK/2", "ME WORK", "ME WORK", nullptr},
      {"more types than strings", {"WORK"}, {2, 3}, "WORK/2", "WORK", "WORK", nullptr},
      // The entry without a unique string keeps its place: WORK stays
      // enterprise, it does not take the personal type of the entry before.
      {"an entry without a unique string", {nullptr, "WORK"}, {1, 2}, "WORK/2", "WORK", "WORK", nullptr},
      {"strings without types", {"ME"}, {}, "", "", "", R"({"v":2,"b":"com.example.App","P":"\/tmp"})"},
      // A quote in a persona string stays inside its value.
      {"a persona string with quotes", {R"(x", "b":"com.evil)"}, {2}, R"(x", "b":"com.evil/2)",
       R"(x", "b":"com.evil)", R"(x", "b":"com.evil)",
       R"({"v":2,"p":"x\", \"b\":\"com.evil", "pt": 2, "b":"com.example.App","P":"\/tmp"})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    QBBundleData data = unit("com.example.App");
    givePersonas(data, c.strings, c.types);
    kr::Ref<QBApplicationRecord> r = record(data);
    ASSERT_TRUE(r);
    EXPECT_EQ(joined(r->_personasWithAttributes().get()), c.personas);
    EXPECT_EQ(joined(r->managedPersonas().get()), c.managed);
    EXPECT_EQ(joined(r->associatedPersonas().get()), c.associated);
    if (c.identities) {
      EXPECT_EQ(joined(r->identities().get()), c.identities);
    }
  }
}

TEST_F(ApplicationPersonas, IdentitiesOfARecordNameItAndItsPersonas) {
  QBBundleData data = unit("com.example.App");
  givePersonas(data, {"ME", "WORK"}, {1, 2});
  kr::Ref<QBApplicationRecord> r = record(data);
  ASSERT_TRUE(r);
  kr::Ref<KRArrayRef> identities = r->identities();
  ASSERT_EQ(KRArrayGetCount(identities.get()), 2);
  // Identities come in the order of the personas, so index 1 is WORK. The cast also shows that the
  // object is an application identity and not just a bundle identity.
  const auto* work = rz::cast<QBApplicationIdentity>(static_cast<const kr::Object*>(KRArrayGetValueAtIndex(identities.get(), 1)));
  ASSERT_TRUE(work);
  EXPECT_EQ(text(work->personaUniqueString()), "WORK");
  EXPECT_EQ(work->personaType(), QBPersonaTypeEnterprise);
  EXPECT_EQ(text(work->bundleIdentifier()), "com.example.App");
  // The identity string parses back into an equal identity.
  kr::Ref<const QBBundleIdentity> back = QBBundleIdentity::bundleIdentityForIdentityString(work->identityString());
  ASSERT_TRUE(back);
  EXPECT_TRUE(back->equals(*work));

  // Read once: a detached copy answers the personas it resolved.
  kr::Ref<const RZObject> copy = r->copy();
  const auto* copied = rz::cast<QBApplicationRecord>(copy.get());
  ASSERT_TRUE(copied);
  // Resolving has to come before detaching: afterwards the copy can no longer read the personas
  // from the unit and answers from what it has stored.
  copied->_resolveAllProperties();
  copied->detach();
  EXPECT_EQ(joined(copied->_personasWithAttributes().get()), "ME/1 WORK/2");
  EXPECT_EQ(joined(copied->managedPersonas().get()), "ME WORK");

  // And so does one decoded from the archive of a resolved record.
  r->_resolveAllProperties();
  kr::Ref<const kr::Object> decoded = recordstest::archivedAndDecoded(r.get(), QBApplicationRecord::staticClass());
  const auto* decodedRecord = rz::cast<QBApplicationRecord>(decoded.get());
  ASSERT_TRUE(decodedRecord);
  EXPECT_EQ(joined(decodedRecord->_personasWithAttributes().get()), "ME/1 WORK/2");
}

TEST_F(ApplicationPersonas, TheIdentityEnumeratorYieldsEveryIdentityOfEveryApplication) {
  QBBundleData mail = unit("com.example.Mail");
  givePersonas(mail, {"ME", "WORK"}, {1, 2});
  bound(mail);
  bound(unit("com.example.Notes"));
  bound(unit("com.example.Placeholder", kQBBundleFlagPlaceholder));

  // The enumerator is made inside the block so that it works on context_ and the scratch database.
  // The assertion may stand there because the block returns nothing, whereas the outer lambda
  // returns a string. Results are sorted, so the enumeration order is not part of what is tested.
  auto yielded = [&](QBApplicationEnumerationOptions options, const std::function<bool(const kr::Object*)>& filter) {
    std::vector<std::string> found;
    _QBDatabaseContextAccessContextUsingBlock(&context_, [&] {
      kr::Ref<QBEnumerator> e = QBApplicationIdentity::enumeratorWithOptions(options);
      ASSERT_TRUE(rz::cast<QBApplicationIdentityEnumerator>(e.get()));
      if (filter) e->setFilter(filter);
      while (kr::Ref<const kr::Object> next = e->nextObject()) {
        const auto* identity = rz::cast<QBApplicationIdentity>(next.get());
        found.push_back(identity ? text(identity->bundleIdentifier()) + "/" + text(identity->personaUniqueString())
                                 : "<not an identity>");
      }
      EXPECT_FALSE(e->nextObject()) << "an ended enumeration stays ended";
    });
    std::sort(found.begin(), found.end());
    std::string out;
    for (const std::string& f : found) out += (out.empty() ? "" : " ") + f;
    return out;
  };
  // Mail gives one identity for each of its two personas. Notes has none and still gives one, with
  // no persona string. The placeholder is left out here and is the sole result when the option
  // asks for placeholders.
  EXPECT_EQ(yielded(0, nullptr), "com.example.Mail/ME com.example.Mail/WORK com.example.Notes/<nil>");
  EXPECT_EQ(yielded(QBApplicationEnumerationOptionPlaceholders, nullptr), "com.example.Placeholder/<nil>");
  // Notes passes this filter because an identity without a persona does not have the personal
  // type; of Mail's two, just ME is turned away.
  EXPECT_EQ(yielded(0,
                    [](const kr::Object* o) {
                      const auto* identity = rz::cast<QBApplicationIdentity>(o);
                      return identity && identity->personaType() != QBPersonaTypePersonal;
                    }),
            "com.example.Mail/WORK com.example.Notes/<nil>");
}

}  // namespace
