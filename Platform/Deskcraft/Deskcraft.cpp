// Deskcraft.cpp — the headless desktop UI library (Deskcraft/Deskcraft.h):
// the concrete classes, registered by name when the module is loaded, and
// the class objects and attribute names it exports under their names.
#include "Deskcraft/Deskcraft.h"

#include <mutex>

#include "Kelvane/KRBase.h"

// Supplies the instantiable side of the UI classes: a final subclass for each, and a factory
// object through which callers holding only the header create instances. A call on an exported
// pointer goes through the virtual DCClass interface to a factory, which allocates the subclass
// and hands it back as a reference to its base type. Most products are independent objects, but
// pasteboards are shared by name and the default paragraph style is shared by its callers. A
// script stored through the open panel factory is process-wide state that runModal reads when it
// starts, so it has to be set before the panel runs.
#define DC_EXPORT extern "C" __attribute__((visibility("default")))

namespace {

// ---- Concrete classes -------------------------------------------------------------

class DCColor final : public RZColor {
  RZ_DECLARE_CLASS(DCColor);
  explicit DCColor(kr::Ref<KRStringRef> name) noexcept : RZColor(std::move(name)) {}
};
RZ_REGISTER_CLASS_NAMED(DCColor, RZObject, "RZColor");

class DCFont final : public RZFont {
  RZ_DECLARE_CLASS(DCFont);
  explicit DCFont(double size) noexcept : RZFont(size) {}
};
RZ_REGISTER_CLASS_NAMED(DCFont, RZObject, "RZFont");

class DCParagraphStyle final : public RZParagraphStyle {
  RZ_DECLARE_CLASS(DCParagraphStyle);
  // Carries over baseWritingDirection, the one field the base class declares; a field added there
  // must be copied here too, or copies silently fall back to its default.
  kr::Ref<RZObject> mutableCopy() const override {
    auto copy = kr::Ref<DCParagraphStyle>::adopt(new DCParagraphStyle);
    copy->baseWritingDirection = baseWritingDirection;
    return copy;
  }
  // Makes a real duplicate instead of returning this object, because baseWritingDirection is
  // publicly writable and a later change to the source would otherwise show through the copy.
  kr::Ref<const RZObject> copy() const override { return mutableCopy(); }
};
RZ_REGISTER_CLASS_NAMED(DCParagraphStyle, RZObject, "RZParagraphStyle");

class DCMenuItem final : public RZMenuItem {
  RZ_DECLARE_CLASS(DCMenuItem);
  DCMenuItem(kr::Ref<KRStringRef> title, kr::Ref<KRStringRef> key, bool separator) noexcept
      : RZMenuItem(std::move(title), std::move(key), separator) {}
};
RZ_REGISTER_CLASS_NAMED(DCMenuItem, RZObject, "RZMenuItem");

class DCMenu final : public RZMenu {
  RZ_DECLARE_CLASS(DCMenu);
  explicit DCMenu(kr::Ref<KRStringRef> title) noexcept : RZMenu(std::move(title)) {}
};
RZ_REGISTER_CLASS_NAMED(DCMenu, RZObject, "RZMenu");

class DCViewController final : public RZViewController {
  RZ_DECLARE_CLASS(DCViewController);
};
RZ_REGISTER_CLASS_NAMED(DCViewController, RZObject, "RZViewController");

class DCTextField final : public RZTextField {
  RZ_DECLARE_CLASS(DCTextField);
};
RZ_REGISTER_CLASS_NAMED(DCTextField, RZObject, "RZTextField");

class DCStackView final : public RZStackView {
  RZ_DECLARE_CLASS(DCStackView);
};
RZ_REGISTER_CLASS_NAMED(DCStackView, RZObject, "RZStackView");

class DCPopUpButton final : public RZPopUpButton {
  RZ_DECLARE_CLASS(DCPopUpButton);
};
RZ_REGISTER_CLASS_NAMED(DCPopUpButton, RZObject, "RZPopUpButton");

// Allocated on first use and never deleted, so the lock and the script it guards stay usable even
// while static destructors run at exit. Hold this lock for every access to currentScript().
std::mutex& scriptLock() {
  static std::mutex* const lock = new std::mutex;
  return *lock;
}
DCOpenPanelScript& currentScript() {
  static DCOpenPanelScript* const script = new DCOpenPanelScript;
  return *script;
}

class DCOpenPanel final : public RZOpenPanel {
  RZ_DECLARE_CLASS(DCOpenPanel);

  // Plays the stored script synchronously and returns its response. The script stays in place
  // afterwards, so later panels replay it until setScript replaces it.
  int64_t runModal() override {
    DCOpenPanelScript script;
    {
      // Only the copy is made under the lock. The callbacks below run unlocked, so a delegate or
      // the during hook may call setScript without deadlocking on this non-recursive mutex; the
      // new script then applies to the next run.
      std::lock_guard<std::mutex> guard(scriptLock());
      script = currentScript();
    }
    presentation_ = 1;
    // Must be set before validateVisibleColumns, which walks shown_. With two URLs in askAbout,
    // this run appends two entries to the recorded answers, and the during hook can ask for the
    // same two again.
    shown_ = script.askAbout;
    validateVisibleColumns();
    // An empty std::function throws when called, hence the test.
    if (script.during) script.during(this);
    // Assigned after the during hook, so on OK the script's URL replaces a selection made while
    // the panel ran. On any other response url_ keeps whatever it held, including such a
    // selection.
    if (script.response == kRZModalResponseOK) url_ = script.url;
    return script.response;
  }
};
RZ_REGISTER_CLASS_NAMED(DCOpenPanel, RZObject, "RZOpenPanel");

class DCPasteboard final : public RZPasteboard {
  RZ_DECLARE_CLASS(DCPasteboard);
  explicit DCPasteboard(kr::Ref<KRStringRef> name) noexcept : RZPasteboard(std::move(name)) {}
};
RZ_REGISTER_CLASS_NAMED(DCPasteboard, RZObject, "RZPasteboard");

// ---- Class objects ------------------------------------------------------------------

template <class Concrete>
class Plain : public DCClass {
 public:
  const RZClass* objectClass() const noexcept override { return Concrete::staticClass(); }
  // Requires a Concrete that can be constructed without arguments; classes that need a title, name
  // or size have their own factory. The class-specific calls keep the DCClass defaults.
  kr::Ref<RZObject> make() const override { return kr::Ref<RZObject>::adopt(new Concrete); }
};

class MenuItemClass final : public DCClass {
 public:
  const RZClass* objectClass() const noexcept override { return DCMenuItem::staticClass(); }
  kr::Ref<RZObject> make() const override { return initWithTitle(KRSTR(""), KRSTR("")); }
  kr::Ref<RZMenuItem> initWithTitle(KRStringRef title, KRStringRef key) const override {
    // Null arguments are replaced here, so a new item starts with a non-null title and key
    // equivalent.
    return kr::Ref<RZMenuItem>::adopt(new DCMenuItem(kr::Ref<KRStringRef>(title ? title : KRSTR("")),
                                                     kr::Ref<KRStringRef>(key ? key : KRSTR("")), false));
  }
  kr::Ref<RZMenuItem> separatorItem() const override {
    auto item = kr::Ref<RZMenuItem>::adopt(new DCMenuItem(kr::Ref<KRStringRef>(KRSTR("")), kr::Ref<KRStringRef>(KRSTR("")), true));
    // performAction tests enabled, so a separator does nothing when chosen even if an action is
    // attached to it.
    item->enabled = false;
    return item;
  }
};

class MenuClass final : public DCClass {
 public:
  const RZClass* objectClass() const noexcept override { return DCMenu::staticClass(); }
  kr::Ref<RZObject> make() const override {
    return kr::Ref<RZObject>::adopt(new DCMenu(kr::Ref<KRStringRef>(KRSTR(""))));
  }
};

class ColorClass final : public DCClass {
 public:
  const RZClass* objectClass() const noexcept override { return DCColor::staticClass(); }
  kr::Ref<RZObject> make() const override { return kr::Ref<RZObject>::adopt(new DCColor(kr::Ref<KRStringRef>(KRSTR("labelColor")))); }
  // Any non-null name is accepted without a lookup, and each call makes a new object; compare
  // colours by name, not by pointer.
  kr::Ref<const RZColor> colorNamed(KRStringRef name) const override {
    if (!name) return nullptr;
    return kr::Ref<const RZColor>::adopt(new DCColor(kr::Ref<KRStringRef>(name)));
  }
};

class FontClass final : public DCClass {
 public:
  const RZClass* objectClass() const noexcept override { return DCFont::staticClass(); }
  kr::Ref<RZObject> make() const override { return kr::Ref<RZObject>::adopt(new DCFont(13)); }
  kr::Ref<const RZFont> menuFontOfSize(double size) const override {
    // Sizes that are not positive fall back to 13, the size make() uses: 11 stays 11, while 0 and
    // -2 give 13. NaN fails the comparison and gives 13 as well.
    return kr::Ref<const RZFont>::adopt(new DCFont(size > 0 ? size : 13));
  }
};

class ParagraphStyleClass final : public DCClass {
 public:
  const RZClass* objectClass() const noexcept override { return DCParagraphStyle::staticClass(); }
  kr::Ref<RZObject> make() const override { return kr::Ref<RZObject>::adopt(new DCParagraphStyle); }
  kr::Ref<const RZParagraphStyle> defaultParagraphStyle() const override {
    static const DCParagraphStyle* const style = new DCParagraphStyle;
    // Every call returns the same object. The plain Ref constructor is used instead of adopt
    // because the static pointer keeps its own reference, which must outlast the callers'.
    return kr::Ref<const RZParagraphStyle>(style);
  }
  int8_t defaultWritingDirectionForLanguage(KRStringRef language) const override {
    if (!language) return kRZWritingDirectionNatural;
    const std::string_view text = kr::utf8(language);
    // Matches the primary language subtag only, and case-sensitively. "ar" and "ar-EG" are right
    // to left, but "arn" is not, because its third character is neither '-' nor '_'. The size test
    // comes first so that a bare two-letter code is never indexed past its end.
    for (std::string_view rtl : {"ar", "he", "fa", "ur", "yi"})
      if (text.substr(0, rtl.size()) == rtl && (text.size() == rtl.size() || text[rtl.size()] == '-' || text[rtl.size()] == '_'))
        return kRZWritingDirectionRightToLeft;
    return kRZWritingDirectionLeftToRight;
  }
};

class OpenPanelClass final : public DCClass {
 public:
  const RZClass* objectClass() const noexcept override { return DCOpenPanel::staticClass(); }
  kr::Ref<RZObject> make() const override { return kr::Ref<RZObject>::adopt(new DCOpenPanel); }
  void setScript(DCOpenPanelScript script) const override {
    std::lock_guard<std::mutex> guard(scriptLock());
    // Replaces the whole script, so fields the caller left unset return to their defaults. A panel
    // already running works on its own copy and is unaffected.
    currentScript() = std::move(script);
  }
};

class PasteboardClass final : public DCClass {
 public:
  const RZClass* objectClass() const noexcept override { return DCPasteboard::staticClass(); }
  // Returns the shared "general" pasteboard, not a fresh one, so its contents persist between
  // calls.
  kr::Ref<RZObject> make() const override { return pasteboardWithName(KRSTR("general")); }
  kr::Ref<RZPasteboard> pasteboardWithName(KRStringRef name) const override {
    if (!name) return nullptr;
    // Held across both lookup and insertion, so two threads asking for the same new name get one
    // pasteboard. It does not cover the contents of the pasteboard returned.
    std::lock_guard<std::mutex> guard(lock_);
    std::string key(kr::utf8(name));
    auto found = boards_.find(key);
    if (found != boards_.end()) return found->second;
    auto made = kr::Ref<RZPasteboard>::adopt(new DCPasteboard(kr::Ref<KRStringRef>(name)));
    boards_.emplace(key, made);
    return made;
  }

 private:
  mutable std::mutex lock_;  // guards boards_; a pasteboard is made under it
  // Keyed by the name's UTF-8 text, so distinct string objects with equal text find the same
  // board. Entries are never erased, which keeps a board and its data alive after callers drop
  // their references.
  mutable std::map<std::string, kr::Ref<RZPasteboard>> boards_;
};

}  // namespace

// The class objects, under the class names.
DC_EXPORT const DCClass* const RZMenu = new MenuClass;
// From these definitions on, the plain name means the variable and hides the class of the same
// name, so code needing the type has to come earlier or write "class RZMenuItem".
DC_EXPORT const DCClass* const RZMenuItem = new MenuItemClass;
DC_EXPORT const DCClass* const RZColor = new ColorClass;
DC_EXPORT const DCClass* const RZFont = new FontClass;
DC_EXPORT const DCClass* const RZParagraphStyle = new ParagraphStyleClass;
DC_EXPORT const DCClass* const RZOpenPanel = new OpenPanelClass;
DC_EXPORT const DCClass* const RZViewController = new Plain<DCViewController>;
DC_EXPORT const DCClass* const RZStackView = new Plain<DCStackView>;
DC_EXPORT const DCClass* const RZTextField = new Plain<DCTextField>;
DC_EXPORT const DCClass* const RZPopUpButton = new Plain<DCPopUpButton>;
DC_EXPORT const DCClass* const RZPasteboard = new PasteboardClass;

// These declarations give the names external linkage and default visibility. A namespace-scope
// const is otherwise internal, so without them the definitions below would not be exported.
DC_EXPORT const KRStringRef RZForegroundColorAttributeName;
DC_EXPORT const KRStringRef RZFontAttributeName;
DC_EXPORT const KRStringRef RZParagraphStyleAttributeName;
const KRStringRef RZForegroundColorAttributeName = KRSTR("RZForegroundColorAttributeName");
const KRStringRef RZFontAttributeName = KRSTR("RZFontAttributeName");
const KRStringRef RZParagraphStyleAttributeName = KRSTR("RZParagraphStyleAttributeName");
