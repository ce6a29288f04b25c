// Deskcraft.h — the desktop UI library of this platform, headless: menus and
// menu items, colours, fonts, paragraph styles, the open panel with its
// accessory views, and named pasteboards.
//
// The library is a module of its own, "<root>/System/Library/Frameworks/
// Deskcraft.framework/Deskcraft", that only desktop applications load (with
// RTLD_GLOBAL, or by linking it); nothing in Quaybell links it. What both
// sides agree on is this header:
// - every object is made by the library, through the class object it exports
//   under the class's name ("RZMenu", "RZMenuItem", "RZColor", "RZFont",
//   "RZParagraphStyle", "RZOpenPanel", "RZViewController", "RZStackView",
//   "RZTextField", "RZPopUpButton", "RZPasteboard": a `const DCClass*`), so a
//   process finds the classes only once it loaded the library. The library
//   also registers each class under that name in the object library's class
//   registry (RZClass::named), and exports the attribute names
//   "RZForegroundColorAttributeName", "RZFontAttributeName" and
//   "RZParagraphStyleAttributeName" (KRStringRef);
// - the objects are plain data whose members are defined here, so a caller
//   reads and sets them without the library; only what runs (the panel's
//   modal session, a pop-up's action) is the library's code.
//
// There are no windows: a menu has no presenting view, so a panel always
// runs application-modal. The open panel is scripted (DCOpenPanelScript):
// the response, the chosen URL and what happens while it runs; it records
// every answer its delegate gives about enabling a URL.
//
// Objects are made and used on one thread (the main thread of a desktop
// application); nothing here is locked.
#pragma once

#include "Kelvane/KRArray.h"
#include "Kelvane/KRData.h"
#include "Kelvane/KRDictionary.h"
#include "Kelvane/KRString.h"
#include "Kelvane/KRURL.h"
#include "Ostrabase/RZClass.h"
#include "Ostrabase/RZMutableAttributedString.h"
#include "Ostrabase/RZObject.h"
#include "Ostrabase/RZWeak.h"

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <utility>
#include <vector>

class RZMenu;
class RZOpenPanel;
class RZView;

// ---- Values -------------------------------------------------------------------

// A named system colour ("labelColor", "secondaryLabelColor").
class RZColor : public RZObject {
 public:
  KRStringRef name() const noexcept { return name_.get(); }

 protected:
  explicit RZColor(kr::Ref<KRStringRef> name) noexcept : name_(std::move(name)) {}

 private:
  kr::Ref<KRStringRef> name_;
};

class RZFont : public RZObject {
 public:
  double pointSize() const noexcept { return pointSize_; }

 protected:
  explicit RZFont(double size) noexcept : pointSize_(size) {}

 private:
  double pointSize_;
};

// Writing directions: natural (-1), left to right (0), right to left (1).
enum : int8_t { kRZWritingDirectionNatural = -1, kRZWritingDirectionLeftToRight = 0, kRZWritingDirectionRightToLeft = 1 };

class RZParagraphStyle : public RZObject {
 public:
  int8_t baseWritingDirection = kRZWritingDirectionNatural;
};

// ---- Menus ------------------------------------------------------------------------

class RZMenuItem : public RZObject {
 public:
  using Action = std::function<void(RZMenuItem* sender)>;

  bool isSeparatorItem() const noexcept { return separator_; }
  // The plain title and the attributed one (runs with their attributes, the
  // colour under RZForegroundColorAttributeName); setting the attributed
  // title also sets the plain one.
  KRStringRef title() const noexcept { return title_.get(); }
  void setTitle(KRStringRef title) { title_ = kr::Ref<KRStringRef>(title); }
  const RZMutableAttributedString* attributedTitle() const noexcept { return attributedTitle_.get(); }
  void setAttributedTitle(const RZMutableAttributedString* title) {
    attributedTitle_ = kr::Ref<const RZMutableAttributedString>(title);
    title_ = attributedTitle_ ? attributedTitle_->string() : nullptr;
  }
  KRStringRef keyEquivalent() const noexcept { return keyEquivalent_.get(); }

  int64_t tag = 0;
  bool enabled = true;
  kr::Ref<const kr::Object> representedObject;
  kr::Ref<KRTypeRef> image;  // an icon reference of the platform, or none
  kr::Ref<RZMenu> submenu;
  // The target-action pair: what choosing the item runs (none: nothing).
  Action action;
  // The device-management mark; unset until someone sets it.
  void _setShowsBlockedByHourwarden(bool blocked) noexcept {
    blockedMarkSet_ = true;
    blocked_ = blocked;
  }
  bool hasBlockedMark() const noexcept { return blockedMarkSet_; }
  bool showsBlockedByHourwarden() const noexcept { return blocked_; }
  // The menu that holds the item, or none.
  inline kr::Ref<RZMenu> menu() const noexcept;
  void setMenu(const RZObject* menu) noexcept { menu_ = RZWeak<const RZObject>(menu); }

  // Associated objects, retained, under the caller's keys (the address of a
  // static of the caller).
  const kr::Object* associatedObject(const void* key) const noexcept {
    auto found = associated_.find(key);
    return found == associated_.end() ? nullptr : found->second.get();
  }
  void setAssociatedObject(const void* key, const kr::Object* value) {
    if (value)
      associated_[key] = kr::Ref<const kr::Object>(value);
    else
      associated_.erase(key);
  }

  // Chooses the item, as the user does: runs the action with the item.
  void performAction() {
    if (enabled && action) action(this);
  }

 protected:
  RZMenuItem(kr::Ref<KRStringRef> title, kr::Ref<KRStringRef> keyEquivalent, bool separator) noexcept
      : title_(std::move(title)), keyEquivalent_(std::move(keyEquivalent)), separator_(separator) {}

 private:
  kr::Ref<KRStringRef> title_;
  kr::Ref<const RZMutableAttributedString> attributedTitle_;
  kr::Ref<KRStringRef> keyEquivalent_;
  bool separator_;
  bool blockedMarkSet_ = false;
  bool blocked_ = false;
  RZWeak<const RZObject> menu_;
  std::map<const void*, kr::Ref<const kr::Object>> associated_;
};

class RZMenu : public RZObject {
 public:
  KRStringRef title() const noexcept { return title_.get(); }
  const std::vector<kr::Ref<RZMenuItem>>& items() const noexcept { return items_; }
  void addItem(RZMenuItem* item) {
    items_.emplace_back(item);
    item->setMenu(this);
    if (item->submenu) item->submenu->supermenu_ = RZWeak<const RZObject>(this);
  }
  kr::Ref<RZMenu> supermenu() const noexcept {
    kr::Ref<const RZObject> menu = supermenu_.load();
    return kr::Ref<RZMenu>(const_cast<RZMenu*>(static_cast<const RZMenu*>(menu.get())));
  }
  // The view the menu is shown from; never one here (no windows).
  const RZView* presentingView() const noexcept { return nullptr; }

 protected:
  explicit RZMenu(kr::Ref<KRStringRef> title) noexcept : title_(std::move(title)) {}

 private:
  kr::Ref<KRStringRef> title_;
  std::vector<kr::Ref<RZMenuItem>> items_;
  RZWeak<const RZObject> supermenu_;
};

inline kr::Ref<RZMenu> RZMenuItem::menu() const noexcept {
  kr::Ref<const RZObject> menu = menu_.load();
  return kr::Ref<RZMenu>(const_cast<RZMenu*>(static_cast<const RZMenu*>(menu.get())));
}

// ---- Views ------------------------------------------------------------------------

struct RZEdgeInsets {
  double top = 0, left = 0, bottom = 0, right = 0;
};
struct RZRect {
  double x = 0, y = 0, width = 0, height = 0;
};

class RZView : public RZObject {
 public:
  bool hidden = false;
  RZRect frame;
};

class RZViewController : public RZObject {
 public:
  kr::Ref<RZView> view;
};

// A label.
class RZTextField : public RZView {
 public:
  kr::Ref<KRStringRef> stringValue;
};

enum class RZUserInterfaceLayoutOrientation : uint8_t { horizontal, vertical };
enum class RZLayoutAttribute : uint8_t { top, centerY, bottom, leading, trailing };

class RZStackView : public RZView {
 public:
  RZUserInterfaceLayoutOrientation orientation = RZUserInterfaceLayoutOrientation::horizontal;
  RZLayoutAttribute alignment = RZLayoutAttribute::centerY;
  RZEdgeInsets edgeInsets;
  bool detachesHiddenViews = true;
  std::vector<kr::Ref<RZView>> views;
};

class RZPopUpButton : public RZView {
 public:
  using Action = std::function<void(RZPopUpButton* sender)>;
  bool pullsDown = false;
  std::vector<kr::Ref<KRStringRef>> itemTitles;
  int64_t indexOfSelectedItem() const noexcept { return selected_; }
  // The target (weak) and the action it is sent.
  RZWeak<const RZObject> target;
  Action action;
  // Selects an entry, as the user does: the action runs when the selection
  // is a valid entry.
  void selectItemAtIndex(int64_t index) {
    if (index < 0 || index >= int64_t(itemTitles.size())) return;
    selected_ = index;
    if (action && target.load()) action(this);
  }

 private:
  int64_t selected_ = 0;
};

// ---- The open panel -------------------------------------------------------------

// What the open panel asks of its delegate.
class RZOpenSavePanelDelegate {
 public:
  virtual bool panelShouldEnableURL(RZOpenPanel* panel, KRURLRef url) = 0;
  virtual void panelSelectionDidChange(RZOpenPanel* panel) = 0;

 protected:
  ~RZOpenSavePanelDelegate() = default;
};

// Panel responses.
enum : int64_t { kRZModalResponseCancel = 0, kRZModalResponseOK = 1 };

// What a scripted panel does when it runs: while running it asks its
// delegate about every URL of askAbout (its "visible column"), calls during
// (tests look at the panel and act as the user there), then answers the
// response with url as its chosen URL.
struct DCOpenPanelScript {
  int64_t response = kRZModalResponseCancel;
  kr::Ref<KRURLRef> url;
  std::vector<kr::Ref<KRURLRef>> askAbout;
  std::function<void(RZOpenPanel* panel)> during;
};

class RZOpenPanel : public RZObject {
 public:
  kr::Ref<KRStringRef> title;
  kr::Ref<KRStringRef> message;
  kr::Ref<KRStringRef> prompt;
  kr::Ref<KRArrayRef> allowedFileTypes;
  kr::Ref<KRURLRef> directoryURL;
  kr::Ref<RZView> accessoryView;
  bool accessoryViewDisclosed = false;

  // The delegate (weak): the object and its panel interface.
  void setDelegate(const RZObject* object, RZOpenSavePanelDelegate* delegate) noexcept {
    delegateObject_ = RZWeak<const RZObject>(object);
    delegate_ = object ? delegate : nullptr;
  }
  kr::Ref<const RZObject> delegateObject() const noexcept { return delegateObject_.load(); }

  // The chosen URL (the script's, once the panel ran; a selection made
  // while it runs).
  KRURLRef URL() const noexcept { return url_.get(); }
  void setURLForSelection(KRURLRef url) {
    url_ = kr::Ref<KRURLRef>(url);
    if (kr::Ref<const RZObject> keep = delegateObject_.load()) delegate_->panelSelectionDidChange(this);
  }

  // Asks the delegate again about the URLs shown (the script's askAbout).
  void validateVisibleColumns() {
    for (const kr::Ref<KRURLRef>& url : shown_) (void)shouldEnable(url.get());
  }
  // Every answer the delegate gave, in order (URL, enabled).
  const std::vector<std::pair<kr::Ref<KRURLRef>, bool>>& enableAnswers() const noexcept { return answers_; }
  // How the panel last ran: 0 not yet, 1 application-modal, 2 as a sheet.
  int presentation() const noexcept { return presentation_; }

  // Runs the panel application-modal and answers the response.
  virtual int64_t runModal() = 0;

 protected:
  RZOpenPanel() noexcept = default;
  // Asks the delegate about a URL and records the answer; no delegate: yes.
  bool shouldEnable(KRURLRef url) {
    kr::Ref<const RZObject> keep = delegateObject_.load();
    const bool answer = keep ? delegate_->panelShouldEnableURL(this, url) : true;
    answers_.emplace_back(kr::Ref<KRURLRef>(url), answer);
    return answer;
  }

  kr::Ref<KRURLRef> url_;
  std::vector<kr::Ref<KRURLRef>> shown_;
  int presentation_ = 0;

 private:
  RZWeak<const RZObject> delegateObject_;
  RZOpenSavePanelDelegate* delegate_ = nullptr;
  std::vector<std::pair<kr::Ref<KRURLRef>, bool>> answers_;
};

// ---- Pasteboards ------------------------------------------------------------------

class RZPasteboard : public RZObject {
 public:
  KRStringRef name() const noexcept { return name_.get(); }
  // Data by type.
  void setData(KRStringRef type, KRDataRef data) { contents_[std::string(kr::utf8(type))] = kr::Ref<KRDataRef>(data); }
  KRDataRef dataForType(KRStringRef type) const {
    auto found = contents_.find(std::string(kr::utf8(type)));
    return found == contents_.end() ? nullptr : found->second.get();
  }
  // The first of the types whose data the pasteboard holds, or none.
  KRStringRef availableTypeFromArray(KRArrayRef types) const {
    for (KRIndex i = 0, n = types ? KRArrayGetCount(types) : 0; i < n; ++i) {
      auto type = static_cast<KRStringRef>(KRArrayGetValueAtIndex(types, i));
      if (type && KRGetTypeID(type) == KRStringGetTypeID() && dataForType(type)) return type;
    }
    return nullptr;
  }
  void clearContents() { contents_.clear(); }

 protected:
  explicit RZPasteboard(kr::Ref<KRStringRef> name) noexcept : name_(std::move(name)) {}

 private:
  kr::Ref<KRStringRef> name_;
  std::map<std::string, kr::Ref<KRDataRef>> contents_;
};

// ---- The class objects the library exports under the class names ---------------

class DCClass {
 public:
  // The class in the object library's registry.
  virtual const RZClass* objectClass() const noexcept = 0;
  // A new object of the class with its defaults (a menu item titled "").
  virtual kr::Ref<RZObject> make() const = 0;

  // RZMenuItem
  virtual kr::Ref<RZMenuItem> initWithTitle(KRStringRef, KRStringRef) const { return nullptr; }
  virtual kr::Ref<RZMenuItem> separatorItem() const { return nullptr; }
  // RZColor: the named system colour; RZFont: the menu font.
  virtual kr::Ref<const RZColor> colorNamed(KRStringRef) const { return nullptr; }
  virtual kr::Ref<const RZFont> menuFontOfSize(double) const { return nullptr; }
  // RZParagraphStyle: the default style, and the writing direction of a
  // language ("ar", "he", ... right to left).
  virtual kr::Ref<const RZParagraphStyle> defaultParagraphStyle() const { return nullptr; }
  virtual int8_t defaultWritingDirectionForLanguage(KRStringRef) const { return kRZWritingDirectionNatural; }
  // RZOpenPanel: the script the next panels run.
  virtual void setScript(DCOpenPanelScript) const {}
  // RZPasteboard: the pasteboard of that name, made on first use.
  virtual kr::Ref<RZPasteboard> pasteboardWithName(KRStringRef) const { return nullptr; }

 protected:
  ~DCClass() = default;
};

// The library's path under the platform root.
inline constexpr const char kDeskcraftLibraryPath[] = "/System/Library/Frameworks/Deskcraft.framework/Deskcraft";
