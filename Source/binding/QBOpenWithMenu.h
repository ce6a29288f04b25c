// QBOpenWithMenu.h — the engine of the open-with menu
// (Quaybell/binding/QBOpenWithMenu.h): the options, the construction state
// and its inputs, the candidate applications in menu order, the assembly of
// the items, and the chooser panel behind "Other…".
//
// Three source files: QBOpenWithMenu.cpp (the constructor class and the
// items), QBOpenWithMenuCandidates.cpp (inputs, bindings, candidates and
// their order), QBOpenWithMenuPanel.cpp (the panel and its delegate). All
// of it logs to the category "openwithmenu".
#pragma once

#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "Deskcraft/Deskcraft.h"
#include "Kelvane/KRArray.h"
#include "Kelvane/KRDictionary.h"
#include "Kelvane/KRURL.h"
#include "Log/Log.h"
#include "Ostrabase/RZError.h"
#include "Ostrabase/RZWeak.h"
#include "Quaybell/base/QBVersionNumber.h"
#include "Quaybell/binding/QBBinding.h"
#include "Quaybell/binding/QBOpenWithMenu.h"
#include "binding/BindingEvaluator.h"
#include "filesystem/FSNode.h"

struct QBContext;

namespace Quaybell::OpenWithMenu {

const Log::Handle& getLog();

struct Options {
  uint16_t forDefaultHandlerSelection : 1 = 0;
  uint16_t showWickmartMenuItem : 1 = 0;
  uint16_t showOtherMenuItem : 1 = 0;
  uint16_t allowMenuWithNoApplications : 1 = 0;
  uint16_t otherPanelAlwaysModal : 1 = 0;
  uint16_t stronglyBoundApplicationIncluded : 1 = 0;
  uint16_t universalLinksIncluded : 1 = 0;
  struct Internal {
    uint8_t showDebugInfo : 1 = 0;
    uint8_t alwaysFailToBind : 1 = 0;
    uint8_t useUnlocalizedAppNames : 1 = 0;
  } internal;
};

inline constexpr Options kOptionsForContextualApplicationSelection = [] {
  Options o;
  o.showWickmartMenuItem = 1;
  o.showOtherMenuItem = 1;
  o.allowMenuWithNoApplications = 1;
  o.stronglyBoundApplicationIncluded = 1;
  o.universalLinksIncluded = 1;
  return o;
}();
inline constexpr Options kOptionsForDefaultHandlerSelection = [] {
  Options o;
  o.forDefaultHandlerSelection = 1;
  o.stronglyBoundApplicationIncluded = 1;
  return o;
}();

// The debug flag in effect: the option, or the process's defaults.
bool isDebug(const Options& options);

// Item tags.
inline constexpr int64_t kTagStronglyBound = 16;
inline constexpr int64_t kTagUniversalLink = int64_t(1) << 59;
inline constexpr int64_t kTagNoHandlers = 4;
inline constexpr int64_t kTagWickmart = 1;
inline constexpr int64_t kTagOther = 2;

// The weak delegate of a construction: the object and its interface.
struct DelegateRef {
  RZWeak<const RZObject> object;
  QBOpenWithMenuDelegate* delegate = nullptr;
  // The delegate while keep holds the object, or none.
  QBOpenWithMenuDelegate* load(kr::Ref<const RZObject>& keep) const noexcept {
    keep = object.load();
    return keep ? delegate : nullptr;
  }
};

// One input.
struct Item {
  kr::Ref<KRURLRef> url;
  kr::Ref<KRStringRef> contentType;
  kr::Ref<FSNode> node;

  // A URL or a type-identifier string; any other object stops the process.
  explicit Item(const kr::Object* object);
  std::optional<BindingEvaluator> makeBindingEvaluator() const;
};

struct State;
using SelectionBlock = std::function<void(const State& state, KRURLRef applicationURL, RZMenuItem* item)>;

struct State {
  std::vector<Item> items;
  kr::Ref<KRArrayRef> inputs;
  Options options;
  kr::Ref<RZViewController> accessoryViewController;
  DelegateRef delegate;
  uint32_t rolesMask = 14;
  SelectionBlock selectionBlock;

  State(KRArrayRef inputs, uint32_t rolesMask, const Options& options, RZViewController* accessory,
        DelegateRef delegate, SelectionBlock selection);
  bool isValid() const noexcept { return !items.empty(); }
  // "<%p %llu items>"
  kr::Ref<KRStringRef> description() const;
};

struct BundleInfo {
  QBBinding binding;
  kr::Ref<FSNode> node;
  kr::Ref<KRStringRef> name;
  kr::Ref<KRStringRef> bundleIdentifier;
  QBVersionNumber version{};
  kr::Ref<KRStringRef> versionString;
  kr::Ref<KRTypeRef> icon;
  kr::Ref<const RZObject> appLink;
  kr::Ref<KRStringRef> reason;
  bool isDefault = false;
  bool isStronglyBound = false;

  // Name (localized, case-insensitive, numeric), then version, newest
  // first; two different applications of one name and version are told
  // apart by their URLs.
  KRComparisonResult compare(const BundleInfo& other) const;
};

// ---- Candidates --------------------------------------------------------------------

std::vector<QBBinding> getBindings(const State& state, const Item& item, uint32_t extraOptions, QBContext* context,
                        kr::Ref<const RZError>* error);
// In the given context, or (none) one of the default service domain.
std::vector<BundleInfo> getBoundBundleInfo(const State& state, kr::Ref<const RZError>* error, QBContext* given = nullptr);
std::optional<BundleInfo> getBundleInfoFromBinding(const State& state, QBContext* context, const QBBinding& binding);

// ---- Items -------------------------------------------------------------------------

// The library's classes and attribute names, found by name; every class
// null while the library is not loaded.
struct DeskcraftSymbols {
  const DCClass* menu = nullptr;
  const DCClass* menuItem = nullptr;
  const DCClass* color = nullptr;
  const DCClass* font = nullptr;
  const DCClass* paragraphStyle = nullptr;
  const DCClass* openPanel = nullptr;
  const DCClass* viewController = nullptr;
  const DCClass* stackView = nullptr;
  const DCClass* textField = nullptr;
  const DCClass* popUpButton = nullptr;
  KRStringRef foregroundColorAttributeName = nullptr;
  KRStringRef fontAttributeName = nullptr;
  KRStringRef paragraphStyleAttributeName = nullptr;
};
// The symbols, or none with POSIX 78 while the library is not loaded.
const DeskcraftSymbols* getDeskcraftSymbols(kr::Ref<const RZError>* error);

// Candidates read in the given context, or (none) one of the default
// service domain.
kr::Ref<KRArrayRef> getOpenWithMenu(State& state, kr::Ref<const RZError>* error, QBContext* given = nullptr);
// The text of the key in the "OpenWith" table, else the English text.
kr::Ref<KRStringRef> copylocalized(KRStringRef english, KRStringRef key);

using ItemHandler = std::function<void(const State& state, RZMenuItem* item)>;
void setMenuItemHandler(const State& state, RZMenuItem* item, ItemHandler handler);

// ---- The chooser panel ---------------------------------------------------------------

void presentOpenWithOtherPanel(const State& state, RZMenuItem* item, KRArrayRef knownGoodApplications);
bool canApplicationHandleAllItems(const State& state, QBContext* context, QBBundleID bundle);

// The panel's delegate kept on the Other item once the panel was shown.
const void* otherPanelDelegateKey() noexcept;

// The open panel's delegate: enables what can open every input, follows
// the filter pop-up, reports selections. Owns its copy of the state.
class _QBOpenWithPanelDelegate final : public RZObject, public RZOpenSavePanelDelegate {
  RZ_DECLARE_CLASS(_QBOpenWithPanelDelegate);

 public:
  static kr::Ref<_QBOpenWithPanelDelegate> initWithState(const State* state, KRArrayRef knownGoodApps);

  kr::Ref<RZOpenPanel> openPanel() const noexcept { return openPanel_.load(); }
  void setOpenPanel(RZOpenPanel* panel) noexcept { openPanel_ = RZWeak<RZOpenPanel>(panel); }
  bool allowAll() const noexcept { return allowAll_; }

  // The filter pop-up's action: index 1 all applications, else recommended.
  void toggleAll(RZPopUpButton* sender);
  bool panelShouldEnableURL(RZOpenPanel* panel, KRURLRef url) override;
  // The same judgement in a context that is open.
  bool shouldEnableURL(QBContext* context, KRURLRef url);
  void panelSelectionDidChange(RZOpenPanel* panel) override;

 private:
  _QBOpenWithPanelDelegate(const State& state, KRArrayRef knownGood);
  // The judged answer of an application identity, under the dictionary's
  // lock; the evaluation between a look-up and a store runs unlocked.
  std::optional<bool> lookUp(const kr::Object* identity);
  void store(const kr::Object* identity, bool value);

  State state_;
  bool allowAll_ = false;
  kr::Ref<const kr::Object> lastSelected_;
  std::mutex lock_;  // guards recommended_; nothing nests inside
  kr::Ref<KRMutableDictionaryRef> recommended_;
  bool delegateCaresAboutAppSelectionChanges_ = false;
  bool delegateCaresAboutFilterMenuChanges_ = false;
  RZWeak<RZOpenPanel> openPanel_;
};

}  // namespace Quaybell::OpenWithMenu
