// DisplayNameTestSupport.h — nodes of captured facts for the display-name
// tests and benchmarks, a scratch database that knows a few extensions, and
// a scoped fake of the localizer's answers. Nothing here needs GoogleTest.
#pragma once

#include <initializer_list>
#include <string>
#include <string_view>
#include <utility>

#include "Kelvane/KRNumber.h"
#include "Kelvane/KRURL.h"
#include "Ostrabase/RZURLResourceKeys.h"
#include "Quaybell/tables/QBBindable.h"
#include "Source/tables/ScratchDatabase.h"
#include "filesystem/FSMimic.h"
#include "filesystem/FSMimicSelector.h"
#include "urlproperties/QBDisplayNameSources.h"

namespace displaynametest {

// Facts of a node other than "no".
struct Facts {
  bool hiddenExtension = false;
  bool directory = false;
  bool volume = false;
  bool busy = false;
  bool dataContainer = false;
};

inline kr::Ref<KRStringRef> str(std::u16string_view units) {
  return kr::adopt(KRStringCreateWithCharacters(nullptr, reinterpret_cast<const UniChar*>(units.data()),
                                                KRIndex(units.size())));
}

inline std::u16string units(KRStringRef string) {
  std::u16string out(size_t(string ? KRStringGetLength(string) : 0), u'\0');
  if (string) KRStringGetCharacters(string, KRRangeMake(0, KRIndex(out.size())), reinterpret_cast<UniChar*>(out.data()));
  return out;
}

// A mimic of an item called `name` in /tmp/fixture: every Boolean fact no
// unless Facts says otherwise, the name and its lower-case extension.
inline kr::Ref<FSMimic> mimicNamed(std::u16string_view name, Facts facts = {}) {
  kr::Ref<KRStringRef> text = str(name);
  std::string path = "/tmp/fixture/" + std::string(kr::utf8(text.get()));
  kr::Ref<KRURLRef> url = kr::adopt(KRURLCreateFromFileSystemRepresentation(
      nullptr, reinterpret_cast<const uint8_t*>(path.data()), KRIndex(path.size()), facts.directory || facts.volume));
  kr::Ref<FSMimic> mimic = FSMimic::initWithURL(url.get());
  for (auto selector = uint8_t(FSNodeSelector::isDirectory); selector <= uint8_t(FSNodeSelector::isAVCHDCollection);
       ++selector)
    mimic->setObjectValue(rz::object(kKRBooleanFalse), FSNodeSelector(selector));
  auto set = [&](bool value, FSNodeSelector selector) {
    mimic->setObjectValue(rz::object(value ? kKRBooleanTrue : kKRBooleanFalse), selector);
  };
  set(facts.hiddenExtension, FSNodeSelector::hasHiddenExtension);
  set(facts.directory || facts.volume, FSNodeSelector::isDirectory);
  set(facts.volume, FSNodeSelector::isVolume);
  set(facts.busy, FSNodeSelector::isBusyDirectory);
  set(facts.dataContainer, FSNodeSelector::isDataContainer);
  mimic->setObjectValue(rz::object(text.get()), FSNodeSelector::nameWithError);
  KRRange primary;
  _KRGetPathExtensionRangesFromPathComponent(text.get(), &primary, nullptr);
  kr::Ref<KRStringRef> extension =
      primary.location == kKRNotFound
          ? kr::Ref<KRStringRef>(KRSTR(""))
          : kr::adopt(KRStringCreateWithSubstring(nullptr, text.get(), primary));
  kr::Ref<KRMutableStringRef> lower = kr::adopt(KRStringCreateMutableCopy(nullptr, 0, extension.get()));
  KRStringLowercase(lower.get(), nullptr);
  mimic->setObjectValue(rz::object(static_cast<KRStringRef>(lower.get())), FSNodeSelector::extensionWithError);
  kr::Ref<KRStringRef> pathText = kr::makeString(path);
  mimic->setObjectValue(rz::object(pathText.get()), FSNodeSelector::pathWithError);
  return mimic;
}

// A scratch database in which each given extension is bound (as a claim
// binds it), with an open context over it.
class ExtensionDatabase {
 public:
  ExtensionDatabase(std::initializer_list<const char*> extensions) {
    for (const char* extension : extensions)
      (void)_QBBindableActivate(db_, 0x40 | 2, kQBBindingMapExtension, db_.string(extension), nullptr, 0);
    context_.db = kr::Ref<_QBDatabase>(db_.get());
  }
  QBContext* context() { return &context_; }
  _QBDatabase* db() { return db_.get(); }

 private:
  tablestest::ScratchDatabase db_;
  QBContext context_;
};

// Installs localizer answers for its lifetime.
class ScopedLocalizer {
 public:
  explicit ScopedLocalizer(const Quaybell::DisplayNameLocalizer& fake)
      : previous_(Quaybell::Hooks<Quaybell::DisplayNameLocalizer>::install(fake)) {}
  ~ScopedLocalizer() { Quaybell::Hooks<Quaybell::DisplayNameLocalizer>::restore(previous_); }
  ScopedLocalizer(const ScopedLocalizer&) = delete;
  ScopedLocalizer& operator=(const ScopedLocalizer&) = delete;

 private:
  const Quaybell::DisplayNameLocalizer* previous_;
};

}  // namespace displaynametest
