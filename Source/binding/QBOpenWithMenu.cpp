// QBOpenWithMenu.cpp — the open-with menu's constructor class and the
// assembly of its items: one per candidate application, one separator after
// the first, the "<None>" item of an empty menu, the store and Other items,
// and the device-management marks that arrive later.
#include <dlfcn.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <mutex>
#include <string>
#include <unordered_map>
#include <utility>

#include "Dispatch/Locks.h"
#include "Dispatch/Queue.h"
#include "Kelvane/KRDictionary.h"
#include "Kelvane/KRNumber.h"
#include "Kelvane/KRSet.h"
#include "Kelvane/KRURL.h"
#include "Ostrabase/RZPOSIXError.h"
#include "Quaybell/base/QBDefaults.h"
#include "Quaybell/base/QBErrors.h"
#include "Quaybell/base/QBLogging.h"
#include "Quaybell/tables/QBBundleLookup.h"
#include "binding/QBKindStringFormatting.h"
#include "binding/QBOpenWithMenu.h"
#include "binding/QBOpenWithMenuServices.h"

namespace Quaybell::OpenWithMenu {

// Builds the array of menu items offered for opening a set of inputs. The constructor object
// gathers URLs, content types, options and a delegate, packs them into a State and hands it to
// getOpenWithMenu, which resolves the Deskcraft symbols, checks that the input nodes are
// reachable, turns each candidate application into an item and appends the extra items. Choosing
// an item runs a handler object attached to that item, which carries its own State. The symbol
// table is shared by the whole process under a lock, and management marks may reach the items
// after the array was returned.
const Log::Handle& getLog() {
  static const Log::Handle& handle = Log::Handle::get("com.orvane.quaybell", "openwithmenu");
  return handle;
}

bool isDebug(const Options& options) {
  if (options.internal.showDebugInfo) return true;
  // The preference is read once per process.
  static const bool always = _QBDefaults::sharedInstance()->alwaysUseDebugOpenWithMenus();
  return always;
}

namespace {

// Keys of the objects an item keeps.
const char kHandlerKey = 0;
// The address of each constant is the key, so the equal zero values do not clash.
const char kAppLinkKey = 0;
const char kPanelDelegateKey = 0;

// On Linux the kernel thread id of the main thread equals the process id.
bool onMainThread() { return ::syscall(SYS_gettid) == ::getpid(); }

// The key under which names are counted: names that differ only in ASCII
// case count as one, as the candidates' order compares them.
std::string foldedName(KRStringRef name) {
  std::string text(kr::utf8(name));
  // Bytes of multi-byte UTF-8 characters lie outside 'A' to 'Z' and pass unchanged, so "Edit" and
  // "EDIT" meet in "edit" while "Édit" and "édit" stay two names.
  for (char& c : text)
    if (c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
  return text;
}

// The menu's block, held by its item as an object.
class ItemHandlerBlock final : public RZObject {
  RZ_DECLARE_CLASS(_QBOpenWithMenuItemHandler);

 public:
  ItemHandlerBlock(const State& state, RZMenuItem* item, ItemHandler handler)
      : state_(state), item_(item), handler_(std::move(handler)) {}
  void invoke() const {
    // The strong reference is held for the whole call, so the item stays alive even if the handler
    // lets go of the menu.
    kr::Ref<RZMenuItem> item = item_.load();
    if (!item) {
      QB_LOG_FAULT(getLog(),
                   "Menu item became nil before we could use it! Nothing happens now. This is likely a bug in "
                   "Quaybell' caller.");
      return;
    }
    handler_(state_, item.get());
  }

 private:
  State state_;
  // Weak because the item owns this block; a strong reference back would form a cycle and neither
  // would be freed.
  RZWeak<RZMenuItem> item_;
  ItemHandler handler_;
};
RZ_REGISTER_CLASS_NAMED(ItemHandlerBlock, RZObject, "_QBOpenWithMenuItemHandler");

// The library's symbols, once the menu class was found.
dispatch::UnfairLock gSymbolsLock;  // guards gSymbols; held while they are looked up, nothing else is taken under it
DeskcraftSymbols gSymbols QB_GUARDED_BY(gSymbolsLock);

// dlsym gives the address of the exported variable, not its value, so the value is read through a
// pointer to T, and T must match the variable's real type. A missing symbol gives T{}, which is
// null for the pointer types looked up here.
template <class T>
T lookUp(const char* name) {
  void* symbol = ::dlsym(RTLD_DEFAULT, name);
  return symbol ? *static_cast<const T*>(symbol) : T{};
}

kr::Ref<KRStringRef> englishOrLocalized(const char* english, const char* key) {
  return copylocalized(kr::makeString(english).get(), kr::makeString(key).get());
}

kr::Ref<RZMutableAttributedString> coloredText(const DeskcraftSymbols& dc, KRStringRef text, const char* color) {
  kr::Ref<const RZColor> c = dc.color->colorNamed(kr::makeString(color).get());
  kr::Ref<KRDictionaryRef> attributes;
  // Without the colour or the attribute name the text is still made, just with no attributes.
  if (c && dc.foregroundColorAttributeName) {
    const void* keys[] = {dc.foregroundColorAttributeName};
    const void* values[] = {static_cast<const kr::Object*>(c.get())};
    attributes = kr::adopt(KRDictionaryCreate(nullptr, keys, values, 1, &kKRTypeDictionaryKeyCallBacks,
                                              &kKRTypeDictionaryValueCallBacks));
  }
  return RZMutableAttributedString::createWithString(text, attributes.get());
}

void appendColored(const DeskcraftSymbols& dc, RZMutableAttributedString* title, KRStringRef text, const char* color) {
  kr::Ref<RZMutableAttributedString> part = coloredText(dc, text, color);
  title->appendAttributedString(part.get());
}

kr::Ref<const RZParagraphStyle> getTitleParagraphStyle(const DeskcraftSymbols& dc) {
  // Made on the first call and kept for the life of the process, so the writing direction follows
  // the preferred language of that moment. A null outcome is kept too, and titles then go without
  // the style.
  static const RZParagraphStyle* const style = [&]() -> const RZParagraphStyle* {
    kr::Ref<const RZParagraphStyle> base = dc.paragraphStyle->defaultParagraphStyle();
    if (!base) return nullptr;
    kr::Ref<RZObject> copy = base->mutableCopy();
    if (!copy) return nullptr;
    // The static keeps the leaked reference and does not release it, so the raw pointer stays
    // valid for later calls.
    auto* made = static_cast<RZParagraphStyle*>(copy.leak());
    kr::Ref<KRArrayRef> languages = _QBDefaults::sharedInstance()->preferredLocalizations();
    KRStringRef first = languages && KRArrayGetCount(languages.get()) > 0
                            ? static_cast<KRStringRef>(KRArrayGetValueAtIndex(languages.get(), 0))
                            : nullptr;
    made->baseWritingDirection = dc.paragraphStyle->defaultWritingDirectionForLanguage(first);
    return made;
  }();
  return kr::Ref<const RZParagraphStyle>(style);
}

kr::Ref<RZMenuItem> makeItem(const DeskcraftSymbols& dc, KRStringRef title) {
  return dc.menuItem->initWithTitle(title, KRSTR(""));
}

// Makes the item of one candidate. The title grows in a fixed order: name, default mark, current
// mark, version. A candidate without a name gives null and the caller skips it, while an invalid
// state or a missing count map aborts the process.
kr::Ref<RZMenuItem> getMenuItemForBundleInfo(State& state, const DeskcraftSymbols& dc, const BundleInfo& info,
                                             const std::unordered_map<std::string, int>* appNames) {
  QB_LOG_DEBUG(getLog(), "Constructing menu item for %{private}@", info.node.get());
  if (!state.isValid() || !appNames) {
    QB_LOG_FAULT(getLog(), "Invalid parameter not satisfying: %{public}s", !appNames ? "appNames != nil" : "state.isValid()");
    std::abort();
  }
  if (!info.name) {
    QB_LOG_ERROR(getLog(), "Could not get app name from bundle info %p--this is unexpected.", &info);
    return nullptr;
  }
  const bool debug = isDebug(state.options);
  kr::Ref<RZMutableAttributedString> title = coloredText(dc, info.name.get(), "labelColor");
  if (info.isDefault) {
    QB_LOG_DEBUG(getLog(), "App %{private}@ is the default for %{private}@", info.node.get(), state.description().get());
    // A menu for picking the default handler leaves this suffix out unless debug output is on.
    if (!state.options.forDefaultHandlerSelection || debug)
      appendColored(dc, title.get(), englishOrLocalized(" (default)", "DEFAULT_APP_SUFFIX").get(), "secondaryLabelColor");
  }
  if (info.isStronglyBound && debug) {
    QB_LOG_DEBUG(getLog(), "App %{private}@ is strongly bound to %{private}@", info.node.get(), state.description().get());
    appendColored(dc, title.get(), englishOrLocalized(" (current)", "CURRENT_APP_SUFFIX").get(), "secondaryLabelColor");
  }
  auto count = appNames->find(foldedName(info.name.get()));
  // Candidates "Editor" and "editor" both count under "editor", giving 2, so each gets its
  // version, as in "Editor (2.1)" with the English format. A name with a count of 1 stays bare.
  if (count != appNames->end() && count->second > 1) {
    QB_LOG_DEBUG(getLog(), "App %{private}@ needs its version number shown", info.node.get());
    kr::Ref<KRStringRef> versionText = info.versionString;
    // Debug output adds the numeric version after a dash. The version string decides whether there
    // is a suffix at all: if it is missing, the number alone is not shown.
    if (versionText && debug) {
      kr::Ref<KRStringRef> number = kr::Ref<KRStringRef>(_QBVersionNumberGetStringRepresentation(info.version));
      versionText = kr::makeString(std::string(kr::utf8(versionText.get())) + " \u2014 " +
                                   (number ? std::string(kr::utf8(number.get())) : std::string()));
    }
    if (versionText) {
      // The version goes in as an argument, so a '%' inside it is copied literally, and a
      // translation is free to place the brackets differently.
      kr::Ref<KRStringRef> suffix =
          BindingEvaluation::formatKindString(englishOrLocalized(" (%@)", "APP_VERSION_SUFFIX_FORMAT").get(), {versionText.get()});
      QB_LOG_DEBUG(getLog(), "Tagging app %{private}@ as version %{private}@", info.name.get(), versionText.get());
      if (suffix) appendColored(dc, title.get(), suffix.get(), "secondaryLabelColor");
    }
  }
  // Applied after the last append and over the full length, so the suffixes are covered as well as
  // the name.
  if (dc.paragraphStyleAttributeName)
    if (kr::Ref<const RZParagraphStyle> style = getTitleParagraphStyle(dc))
      title->addAttribute(dc.paragraphStyleAttributeName, static_cast<KRTypeRef>(static_cast<const kr::Object*>(style.get())),
                          KRRangeMake(0, title->length()));

  kr::Ref<RZMenuItem> item = makeItem(dc, KRSTR(""));
  if (!item) return nullptr;
  item->setAttributedTitle(title.get());
  KRURLRef appURL = info.node ? info.node->URL() : nullptr;
  // The handler takes its own reference, since it runs when the user chooses the item, by which
  // time the candidate list is gone.
  kr::Ref<KRURLRef> keptURL(appURL);
  setMenuItemHandler(state, item.get(), [keptURL](const State& s, RZMenuItem* chosen) {
    if (s.selectionBlock) s.selectionBlock(s, keptURL.get(), chosen);
  });
  item->image = info.icon;
  // A strongly bound candidate that also has an app link gets kTagStronglyBound, so the tag alone
  // does not tell whether there is a link. The associated object set below does.
  item->tag = info.isStronglyBound ? kTagStronglyBound : (info.appLink ? kTagUniversalLink : 0);
  item->representedObject = kr::Ref<const kr::Object>(static_cast<const kr::Object*>(static_cast<const void*>(appURL)));
  if (info.appLink) item->setAssociatedObject(&kAppLinkKey, info.appLink.get());

  if (debug) {
    kr::Ref<RZObject> made = dc.menu->make();
    auto* submenu = static_cast<RZMenu*>(made.get());
    // A null line is skipped, so a missing path or reason just shortens the submenu. The lines are
    // disabled because they are there to be read, not chosen.
    auto addLine = [&](KRStringRef line) {
      if (!line) return;
      kr::Ref<RZMenuItem> lineItem = makeItem(dc, KRSTR(""));
      kr::Ref<RZMutableAttributedString> text = RZMutableAttributedString::createWithString(line);
      lineItem->setAttributedTitle(text.get());
      lineItem->enabled = false;
      submenu->addItem(lineItem.get());
    };
    if (appURL) addLine(kr::adopt(KRURLCopyFileSystemPath(appURL, kKRURLPOSIXPathStyle)).get());
    if (info.appLink) addLine(rz::debugDescription(info.appLink.get()).get());
    addLine(info.reason.get());
    item->submenu = kr::Ref<RZMenu>(submenu);
  }
  return item;
}

// Returns an item for exactly one input whose node has a URL, and only when the store's bundle is
// found. In other cases, such as two selected files (a count of 2), it returns null and the menu
// goes without the item.
kr::Ref<RZMenuItem> getWickmartMenuItem(State& state, const DeskcraftSymbols& dc) {
  QB_LOG_DEBUG(getLog(), "Constructing 'Wickmart' menu item");
  kr::Ref<RZMenuItem> item = makeItem(dc, englishOrLocalized("Wickmart\u2026", "WICKMART_LABEL").get());
  if (!item) return nullptr;
  kr::Ref<KRURLRef> storeURL = kr::adopt(_QBCopyBundleURLWithIdentifier(KRSTR("com.orvane.wickmart")));
  if (!storeURL) {
    QB_LOG_ERROR(getLog(), "Could not find Wickmart bundle!");
    return nullptr;
  }
  if (state.items.size() != 1) {
    QB_LOG_DEBUG(getLog(), "Invalid count %llu for Wickmart menu item. Skipping.",
                 static_cast<unsigned long long>(state.items.size()));
    return nullptr;
  }
  const Item& input = state.items[0];
  if (!input.node || !input.node->URL()) {
    QB_LOG_INFO(getLog(), "Inputs cannot be sought on the Wickmart.");
    return nullptr;
  }
  // The node's URL taken apart against its base and put together again.
  kr::Ref<KRURLRef> absolute = kr::adopt(KRURLCopyAbsoluteURL(input.node->URL()));
  if (!absolute) return nullptr;
  kr::Ref<KRURLRef> searchURL = kr::adopt(KRURLCreateWithString(nullptr, KRURLGetString(absolute.get()), nullptr));
  if (!searchURL) {
    QB_LOG_ERROR(getLog(), "Could not create URL for Wickmart search: %{private}@", absolute.get());
    return nullptr;
  }
  // Both URLs are captured as strong references because the launch happens after this function has
  // returned. Unlike an application's item, this one launches directly and does not call the
  // selection block.
  setMenuItemHandler(state, item.get(), [storeURL, searchURL](const State& s, RZMenuItem*) {
    const void* urls[] = {searchURL.get()};
    kr::Ref<KRArrayRef> array = kr::adopt(KRArrayCreate(nullptr, urls, 1, &kKRTypeArrayCallBacks));
    // This is 2^32 - 1, the low 32 bits all set. It does not fit a signed 32-bit integer, hence
    // the 64-bit variable and number type, which must agree.
    const int64_t allRoles = 4294967295LL;
    kr::Ref<KRNumberRef> roles = kr::adopt(KRNumberCreate(nullptr, kKRNumberSInt64Type, &allRoles));
    const void* keys[] = {KRSTR("_kQBOpenOptionAllowErrorUIKey"), KRSTR("_kQBOpenOptionAllowConflictResolutionUIKey"),
                          KRSTR("_kQBOpenOptionRolesMaskKey")};
    const void* values[] = {kKRBooleanTrue, kKRBooleanTrue, roles.get()};
    kr::Ref<KRDictionaryRef> options = kr::adopt(
        KRDictionaryCreate(nullptr, keys, values, 3, &kKRTypeDictionaryKeyCallBacks, &kKRTypeDictionaryValueCallBacks));
    // Taken now and captured by value, so the completion can log it without needing the State.
    kr::Ref<KRStringRef> description = s.description();
    openWithMenuServices().openURLsWithApplication(
        array.get(), storeURL.get(), options.get(), [searchURL, description](QBASNRef asn, const RZError* error) {
          if (asn)
            QB_LOG_DEBUG(getLog(), "Launched %{private}@ to handle %{private}@", asn, searchURL.get());
          else
            QB_LOG_ERROR(getLog(), "Error opening %{private}@ in Wickmart: %{public}@.", description.get(), error);
        });
  });
  item->tag = kTagWickmart;
  item->representedObject = kr::Ref<const kr::Object>(static_cast<const kr::Object*>(static_cast<const void*>(storeURL.get())));
  return item;
}

kr::Ref<RZMenuItem> getOtherMenuItem(State& state, const DeskcraftSymbols& dc, KRArrayRef knownGood) {
  QB_LOG_DEBUG(getLog(), "Constructing 'Other' menu item");
  kr::Ref<RZMenuItem> item = makeItem(dc, englishOrLocalized("Other\u2026", "OTHER_LABEL").get());
  if (!item) return nullptr;
  // This reference keeps the application list alive inside the handler until the item is chosen.
  kr::Ref<KRArrayRef> apps(knownGood);
  setMenuItemHandler(state, item.get(),
                     [apps](const State& s, RZMenuItem* chosen) { presentOpenWithOtherPanel(s, chosen, apps.get()); });
  item->tag = kTagOther;
  return item;
}

// The framework's loading is kept by the body that loads it.
bool fleetwardLoaded() { return openWithMenuServices().deviceManagementLoaded(); }

}  // namespace

// Gives code outside the unnamed namespace the very same key. Another constant with the same value
// would have another address and find nothing.
const void* otherPanelDelegateKey() noexcept { return &kPanelDelegateKey; }

// The key is used for the lookup and is not shown: when there is no localized text, the English
// one is returned with a reference of its own.
kr::Ref<KRStringRef> copylocalized(KRStringRef english, KRStringRef key) {
  kr::Ref<KRStringRef> localized = kr::adopt(openWithMenuServices().localizedString(key));
  if (localized) return localized;
  return kr::Ref<KRStringRef>(english);
}

// The item holds the block as its associated object, while the action has just a bare pointer to
// it. That pointer is good for as long as the association stands, so whoever replaces the object
// under kHandlerKey must replace the action too, as a second call here does. A null handler
// aborts.
void setMenuItemHandler(const State& state, RZMenuItem* item, ItemHandler handler) {
  if (!handler) {
    QB_LOG_FAULT(getLog(), "Invalid parameter not satisfying: handler != nil");
    std::abort();
  }
  auto block = kr::Ref<ItemHandlerBlock>::adopt(new ItemHandlerBlock(state, item, std::move(handler)));
  item->setAssociatedObject(&kHandlerKey, block.get());
  const ItemHandlerBlock* target = block.get();
  item->action = [target](RZMenuItem*) { target->invoke(); };
}

const DeskcraftSymbols* getDeskcraftSymbols(kr::Ref<const RZError>* error) {
  dispatch::UnfairLock::Guard guard(gSymbolsLock);
  if (!gSymbols.menu) {
    DeskcraftSymbols found;
    found.menu = lookUp<const DCClass*>("RZMenu");
    found.menuItem = lookUp<const DCClass*>("RZMenuItem");
    found.color = lookUp<const DCClass*>("RZColor");
    found.font = lookUp<const DCClass*>("RZFont");
    found.paragraphStyle = lookUp<const DCClass*>("RZParagraphStyle");
    found.openPanel = lookUp<const DCClass*>("RZOpenPanel");
    found.viewController = lookUp<const DCClass*>("RZViewController");
    found.stackView = lookUp<const DCClass*>("RZStackView");
    found.textField = lookUp<const DCClass*>("RZTextField");
    found.popUpButton = lookUp<const DCClass*>("RZPopUpButton");
    found.foregroundColorAttributeName = lookUp<KRStringRef>("RZForegroundColorAttributeName");
    found.fontAttributeName = lookUp<KRStringRef>("RZFontAttributeName");
    found.paragraphStyleAttributeName = lookUp<KRStringRef>("RZParagraphStyleAttributeName");
    // The whole set is taken only with every class the menu makes objects of.
    if (found.menu && found.menuItem && found.color && found.paragraphStyle) gSymbols = found;
  }
  if (!gSymbols.menu) {
    QB_LOG_FAULT(getLog(),
                 "Deskcraft wasn't loaded in this process, so menu construction cannot proceed. This is likely a bug "
                 "in Quaybell' caller.");
    if (error) *error = _QBMakeRZError(RZPOSIXErrorDomain, 78, nullptr);
    return nullptr;
  }
  return &gSymbols;
}

namespace {

// The items of applications under policies are marked when the policy
// service says they are blocked; the answer comes later, and the marks are
// made on the main thread.
void markBlockedApplications(std::vector<std::pair<kr::Ref<KRStringRef>, kr::Ref<RZMenuItem>>> marked) {
  const OpenWithMenuServices& services = openWithMenuServices();
  if (marked.empty() || !services.canUseYBR()) return;
  kr::Ref<KRMutableSetRef> identifiers = kr::adopt(KRSetCreateMutable(nullptr, 0, &kKRTypeSetCallBacks));
  for (auto& [identifier, item] : marked) KRSetAddValue(identifiers.get(), identifier.get());
  QB_LOG_DEBUG(getLog(), "Requesting YBR state for bundle IDs: %{private}@", identifiers.get());
  auto apply = std::make_shared<std::vector<std::pair<kr::Ref<KRStringRef>, kr::Ref<RZMenuItem>>>>(std::move(marked));
  services.getYBRPolicies(identifiers.get(), [apply](KRDictionaryRef answers, const RZError*) {
    kr::Ref<KRDictionaryRef> reply(answers);
    auto mark = [apply, reply] {
      for (auto& [identifier, item] : *apply) {
        auto number = reply ? static_cast<KRNumberRef>(KRDictionaryGetValue(reply.get(), identifier.get())) : nullptr;
        if (!number || KRGetTypeID(number) != KRNumberGetTypeID()) continue;
        int64_t policy = 0;
        (void)KRNumberGetValue(number, kKRNumberSInt64Type, &policy);
        item->_setShowsBlockedByHourwarden(policy != 0);
      }
    };
    if (onMainThread())
      mark();
    else
      dispatch::mainQueue().async(std::move(mark));
  });
}

// An item for each candidate application, with unique names, after a
// separator when the menu has items already; the candidates' URLs join the
// known good applications.
void addApplicationItems(State& state, const DeskcraftSymbols& symbols, const std::vector<BundleInfo>& candidates,
                         KRMutableArrayRef result, std::vector<const void*>& knownGood) {
  QB_LOG_DEBUG(getLog(), "Found %lu apps to open %{private}@", static_cast<unsigned long>(candidates.size()),
               state.description().get());
  std::unordered_map<std::string, int> appNames;
  QB_LOG_DEBUG(getLog(), "Uniquing app names for %llu apps", static_cast<unsigned long long>(candidates.size()));
  for (const BundleInfo& info : candidates)
    if (info.name) ++appNames[foldedName(info.name.get())];
  const bool policies = fleetwardLoaded();
  std::vector<std::pair<kr::Ref<KRStringRef>, kr::Ref<RZMenuItem>>> marked;
  bool separatorAdded = false;
  for (const BundleInfo& info : candidates) {
    if (info.node && info.node->URL()) knownGood.push_back(info.node->URL());
    kr::Ref<RZMenuItem> item = getMenuItemForBundleInfo(state, symbols, info, &appNames);
    if (!item) continue;
    if (!separatorAdded && KRArrayGetCount(result) > 0) {
      if (kr::Ref<RZMenuItem> separator = symbols.menuItem->separatorItem())
        KRArrayAppendValue(result, static_cast<const kr::Object*>(separator.get()));
      separatorAdded = true;
    }
    KRArrayAppendValue(result, static_cast<const kr::Object*>(item.get()));
    if (policies && info.bundleIdentifier) marked.emplace_back(info.bundleIdentifier, item);
  }
  markBlockedApplications(std::move(marked));
}

// The extra items: the store's and the "Other..." item (with the known good
// applications), after a separator when the menu has items already.
void addExtraItems(State& state, const DeskcraftSymbols& symbols, std::vector<const void*>& knownGood,
                   KRMutableArrayRef result) {
  std::vector<kr::Ref<RZMenuItem>> extras;
  if (state.options.showWickmartMenuItem)
    if (kr::Ref<RZMenuItem> store = getWickmartMenuItem(state, symbols)) extras.push_back(std::move(store));
  if (state.options.showOtherMenuItem) {
    kr::Ref<KRArrayRef> apps = kr::adopt(KRArrayCreate(nullptr, knownGood.data(), KRIndex(knownGood.size()), &kKRTypeArrayCallBacks));
    if (kr::Ref<RZMenuItem> other = getOtherMenuItem(state, symbols, apps.get())) extras.push_back(std::move(other));
  }
  if (!extras.empty()) {
    if (KRArrayGetCount(result) > 0)
      if (kr::Ref<RZMenuItem> separator = symbols.menuItem->separatorItem())
        KRArrayAppendValue(result, static_cast<const kr::Object*>(separator.get()));
    for (const kr::Ref<RZMenuItem>& extra : extras) KRArrayAppendValue(result, static_cast<const kr::Object*>(extra.get()));
  }
}

}  // namespace

kr::Ref<KRArrayRef> getOpenWithMenu(State& state, kr::Ref<const RZError>* error, QBContext* given) {
  QBOpenWithMenuConstructor::initialize();
  const bool timed = getLog().enabled(Log::Level::Debug);
  const auto start = timed ? std::chrono::steady_clock::now() : std::chrono::steady_clock::time_point{};
  if (!state.isValid()) {
    QB_LOG_FAULT(getLog(), "Invalid parameter not satisfying: %{public}s", "state.isValid()");
    std::abort();
  }
  const DeskcraftSymbols* dc = getDeskcraftSymbols(error);
  if (!dc) return nullptr;
  for (const Item& item : state.items) {
    if (!item.node) continue;
    kr::Ref<const RZError> unreachable;
    if (!item.node->checkResourceIsReachableAndReturnError(&unreachable)) {
      if (error) *error = unreachable;
      return nullptr;
    }
  }

  kr::Ref<const RZError> bindError;
  std::vector<BundleInfo> candidates = getBoundBundleInfo(state, &bindError, given);
  kr::Ref<KRMutableArrayRef> result = kr::adopt(KRArrayCreateMutable(nullptr, 0, &kKRTypeArrayCallBacks));
  std::vector<const void*> knownGood;
  if (candidates.empty()) {
    if (!state.options.allowMenuWithNoApplications) {
      QB_LOG_DEBUG(getLog(), "Nothing can open %{private}@, and caller didn't want an empty menu, so failing with error %{public}@",
                   state.description().get(), bindError.get());
      if (error) *error = bindError;
      return nullptr;
    }
    QB_LOG_DEBUG(getLog(), "Nothing can open %{private}@, so presenting empty menu", state.description().get());
    kr::Ref<RZMenuItem> none = makeItem(*dc, englishOrLocalized("<None>", "NO_HANDLERS_LABEL").get());
    if (none) {
      none->enabled = false;
      none->tag = kTagNoHandlers;
      KRArrayAppendValue(result.get(), static_cast<const kr::Object*>(none.get()));
    }
  } else {
    addApplicationItems(state, *dc, candidates, result.get(), knownGood);
  }

  addExtraItems(state, *dc, knownGood, result.get());
  if (timed) {
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    QB_LOG_DEBUG(getLog(), "Took %.4fs to get Open With menu for %{private}@", seconds, state.description().get());
  }
  if (error) *error = nullptr;
  return kr::Ref<KRArrayRef>(result.get());
}

}  // namespace Quaybell::OpenWithMenu

// ---- The constructor class ---------------------------------------------------------

using namespace Quaybell::OpenWithMenu;

RZ_REGISTER_CLASS(QBOpenWithMenuConstructor, RZObject);

QBOpenWithMenuConstructor::QBOpenWithMenuConstructor() noexcept = default;
QBOpenWithMenuConstructor::~QBOpenWithMenuConstructor() = default;

// The other init functions end up here. It fills every field the construction relies on, so the
// arrays and options_ are not null afterwards.
kr::Ref<QBOpenWithMenuConstructor> QBOpenWithMenuConstructor::_initWithOptions(const Options* options) {
  initialize();
  auto made = kr::Ref<QBOpenWithMenuConstructor>::adopt(new QBOpenWithMenuConstructor);
  made->options_ = std::make_unique<Options>(options ? *options : Options{});
  made->urls_ = kr::adopt(KRArrayCreate(nullptr, nullptr, 0, &kKRTypeArrayCallBacks));
  // Both properties can share one empty array because the setters put a new array in place and do
  // not change the old one.
  made->contentTypes_ = made->urls_;
  // 14 is 8 + 4 + 2: three role bits are set and the lowest one is clear.
  made->rolesMask_ = 14;
  return made;
}

kr::Ref<QBOpenWithMenuConstructor> QBOpenWithMenuConstructor::init() { return initForContextualApplicationSelection(); }

// 1 selects the default-application options and 0 the contextual ones. Any other value logs a
// fault but still gives a usable contextual constructor.
kr::Ref<QBOpenWithMenuConstructor> QBOpenWithMenuConstructor::initForPurpose(long purpose) {
  if (purpose == 1) return initForDefaultApplicationSelection();
  if (purpose != 0)
    QB_LOG_FAULT(_QBBindingLog(), "Unexpected Open With menu purpose %li--treating like Pathwick.", purpose);
  return initForContextualApplicationSelection();
}

kr::Ref<QBOpenWithMenuConstructor> QBOpenWithMenuConstructor::initForContextualApplicationSelection() {
  return _initWithOptions(&kOptionsForContextualApplicationSelection);
}

kr::Ref<QBOpenWithMenuConstructor> QBOpenWithMenuConstructor::initForDefaultApplicationSelection() {
  return _initWithOptions(&kOptionsForDefaultHandlerSelection);
}

// The copy cuts the link to the caller's array, so later changes to a mutable one have no effect
// here. Null becomes an empty array, which lets the construction copy and count without a null
// test.
void QBOpenWithMenuConstructor::setURLs(KRArrayRef urls) {
  urls_ = urls ? kr::adopt(KRArrayCreateCopy(nullptr, urls)) : kr::adopt(KRArrayCreate(nullptr, nullptr, 0, &kKRTypeArrayCallBacks));
}
void QBOpenWithMenuConstructor::setContentTypes(KRArrayRef types) {
  contentTypes_ =
      types ? kr::adopt(KRArrayCreateCopy(nullptr, types)) : kr::adopt(KRArrayCreate(nullptr, nullptr, 0, &kKRTypeArrayCallBacks));
}
// The delegate is a raw pointer whose lifetime follows the weakly held object. Without an object
// nothing could tell whether it is still alive, so the pointer is dropped.
void QBOpenWithMenuConstructor::setDelegate(const RZObject* object, QBOpenWithMenuDelegate* delegate) noexcept {
  delegateObject_ = RZWeak<const RZObject>(object);
  delegate_ = object ? delegate : nullptr;
}

// The accessors dereference options_ without a test, so they need an object made through
// _initWithOptions.
#define QB_OPTION_PROPERTY(getter, setter, field)                                  \
  bool QBOpenWithMenuConstructor::getter() const noexcept { return options_->field; } \
  void QBOpenWithMenuConstructor::setter(bool value) noexcept { options_->field = value ? 1 : 0; }
QB_OPTION_PROPERTY(showWickmartMenuItem, setShowWickmartMenuItem, showWickmartMenuItem)
QB_OPTION_PROPERTY(showOtherMenuItem, setShowOtherMenuItem, showOtherMenuItem)
QB_OPTION_PROPERTY(allowMenuWithNoApplications, setAllowMenuWithNoApplications, allowMenuWithNoApplications)
QB_OPTION_PROPERTY(isOtherPanelAlwaysModal, setOtherPanelAlwaysModal, otherPanelAlwaysModal)
QB_OPTION_PROPERTY(isStronglyBoundApplicationIncluded, setStronglyBoundApplicationIncluded, stronglyBoundApplicationIncluded)
QB_OPTION_PROPERTY(areUniversalLinksIncluded, setUniversalLinksIncluded, universalLinksIncluded)
#undef QB_OPTION_PROPERTY

kr::Ref<KRArrayRef> QBOpenWithMenuConstructor::constructMenuItemsReturningError(kr::Ref<const RZError>* error) const {
  // One list carries both kinds of input, URLs first. The stored arrays are not changed, so the
  // method can be called repeatedly.
  kr::Ref<KRMutableArrayRef> inputs = kr::adopt(KRArrayCreateMutableCopy(nullptr, 0, urls_.get()));
  KRArrayAppendArray(inputs.get(), contentTypes_.get(), KRRangeMake(0, KRArrayGetCount(contentTypes_.get())));
  // Copied into a local so that the block captures the handler and not this object, which may be
  // gone when an item is chosen.
  SelectionHandler handler = selectionHandler_;
  SelectionBlock selection = [handler](const State& state, KRURLRef applicationURL, RZMenuItem* item) {
    kr::Ref<const RZObject> keep;
    // keep holds the delegate's object for the length of the call. The delegate is told first, if
    // it is alive and announces the method, and the handler runs afterwards in either case.
    if (QBOpenWithMenuDelegate* delegate = state.delegate.load(keep))
      if (delegate->respondsTo() & QBOpenWithMenuDelegate::kDidSelectItem)
        delegate->openWithMenuDidSelectItem(item, applicationURL);
    if (handler) handler(item, applicationURL);
  };
  State state(inputs.get(), rolesMask_, *options_, accessory_.get(), DelegateRef{delegateObject_, delegate_},
              std::move(selection));
  if (!state.isValid()) {
    QB_LOG_FAULT(getLog(), "Invalid parameter not satisfying: %{public}s", "state.isValid()");
    std::abort();
  }
  return getOpenWithMenu(state, error);
}

// The conditions are looked at on the first call alone. If device management is not loaded by
// then, later calls do not start the preflight. Both the init functions and getOpenWithMenu call
// this, so whichever comes first decides.
void QBOpenWithMenuConstructor::initialize() {
  static std::once_flag once;
  std::call_once(once, [] {
    const Quaybell::OpenWithMenuServices& services = Quaybell::openWithMenuServices();
    if (services.deviceManagementLoaded() && services.canUseYBR()) services.preflightYBR();
  });
}

// Returns a borrowed pointer that belongs to the item, or null for a null item or one without a
// link. The stored object comes back as a general one, so its type is compared before the cast.
const RZObject* _associatedUniversalLink(const RZMenuItem* item) {
  if (!item) return nullptr;
  const kr::Object* link = item->associatedObject(&kAppLinkKey);
  return link && link->typeID() == RZObject::staticTypeID() ? static_cast<const RZObject*>(link) : nullptr;
}
