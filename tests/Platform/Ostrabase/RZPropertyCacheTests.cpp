/*
 * Exercises a per-object cache of lazily read property values, and the tables that list an
 * object's resolvers. A getter hands the cache a shared lock, a key and a reader; the reader runs
 * only when the key has no entry, and its result is kept even when empty. The tests count reader
 * runs to tell a cached answer from a fresh one.
 */
#include "OstrabaseTestSupport.h"

#include <mutex>

using namespace oztest;

namespace {

// A thing with two lazily read properties; "title" is read through "name".
class Thing final : public RZObject {
  RZ_DECLARE_CLASS(Thing);
  static Ref<Thing> make() { return Ref<Thing>::adopt(new Thing); }

  // Recursive because getters take this lock again while a test already holds it.
  static std::recursive_mutex& lock() {
    static std::recursive_mutex m;
    return m;
  }
  static RZSelector nameKey() { return RZSelector::named("name"); }
  static RZSelector titleKey() { return RZSelector::named("title"); }

  Any name() const {
    return cache.value(lock(), nameKey(), [&] {
      ++reads;
      return empty ? Any() : any(str("Ada").get());
    });
  }
  Any title() const {
    return cache.value(lock(), titleKey(), [&] {
      ++reads;
      Any n = name();  // a reader may call another getter of the same object
      return n ? any(str(("Dr. " + text(rz::handle<KRStringRef>(n.get()))).c_str()).get()) : Any();
    });
  }
  static const RZPropertyTable& table() {
    // The casts are unchecked, so this table may only be resolved against a Thing.
    static const RZPropertyTable t(nullptr, {{titleKey(), [](const RZObject& o) { static_cast<const Thing&>(o).title(); }},
                                             {nameKey(), [](const RZObject& o) { static_cast<const Thing&>(o).name(); }}});
    return t;
  }

  // Mutable because the const getters fill the cache and count their reads.
  mutable RZPropertyCache cache;
  mutable int reads = 0;
  bool empty = false;
};

}  // namespace

RZ_REGISTER_CLASS_NAMED(Thing, RZObject, "OZThing");

TEST(RZPropertyCache, ReadsOnceAndCachesEmptyValues) {
  Ref<Thing> t = Thing::make();
  EXPECT_FALSE(t->cache.hasCache());
  EXPECT_EQ(text(rz::handle<KRStringRef>(t->title().get())), "Dr. Ada");
  // One read for title and one for the name it is built from, which is now cached too.
  EXPECT_EQ(t->reads, 2);
  EXPECT_EQ(text(rz::handle<KRStringRef>(t->name().get())), "Ada");
  t->title();
  EXPECT_EQ(t->reads, 2) << "cached values are not read again";

  Ref<Thing> e = Thing::make();
  e->empty = true;
  EXPECT_FALSE(e->name());
  EXPECT_FALSE(e->name());
  EXPECT_EQ(e->reads, 1) << "an empty value is cached as read";
  std::lock_guard<std::recursive_mutex> g(Thing::lock());
  // A non-null marker that is never dereferenced: finding null afterwards proves that lookup wrote
  // the empty value.
  const kr::Object* v = reinterpret_cast<const kr::Object*>(1);
  EXPECT_TRUE(e->cache.lookup(Thing::nameKey(), &v));
  EXPECT_EQ(v, nullptr);
}

TEST(RZPropertyCache, InsertKeepsTheFirstValueAndDiscardReadsAgain) {
  Ref<Thing> t = Thing::make();
  std::lock_guard<std::recursive_mutex> g(Thing::lock());
  t->cache.insertIfAbsent(Thing::nameKey(), any(str("Grace").get()));
  t->cache.insertIfAbsent(Thing::nameKey(), any(str("Other").get()));
  EXPECT_EQ(text(rz::handle<KRStringRef>(t->name().get())), "Grace");
  EXPECT_EQ(t->reads, 0);
  EXPECT_EQ(t->cache.count(), 1u);
  // Removing the entry makes the next getter read (count 1); discarding the whole cache forces
  // another (count 2).
  t->cache.remove(Thing::nameKey());
  EXPECT_EQ(text(rz::handle<KRStringRef>(t->name().get())), "Ada");
  t->cache.discard();
  EXPECT_FALSE(t->cache.hasCache());
  t->name();
  EXPECT_EQ(t->reads, 2);
}

TEST(RZPropertyCache, TablesListOwnResolversFirstAndResolveAll) {
  // The resolver for "extra" stores nothing, so three entries leave only two cached values after
  // resolveAll.
  static const RZPropertyTable child(&Thing::table(), {{RZSelector::named("extra"), [](const RZObject&) {}}});
  ASSERT_EQ(child.entries().size(), 3u);
  EXPECT_STREQ(child.entries()[0].getter.name(), "extra");
  EXPECT_STREQ(child.entries()[1].getter.name(), "title");
  EXPECT_EQ(RZSelector::named("title"), child.entries()[1].getter) << "selectors are interned";
  Ref<Thing> t = Thing::make();
  child.resolveAll(*t);
  std::lock_guard<std::recursive_mutex> g(Thing::lock());
  EXPECT_EQ(t->cache.count(), 2u);
  int seen = 0;
  t->cache.forEach([&](RZSelector, const kr::Object* v) { seen += v != nullptr; });
  EXPECT_EQ(seen, 2);
}
