// QBOpenWithMenuPanel.cpp — the chooser panel behind an open-with menu's
// "Other…" item: an open panel that shows only applications (and folders to
// move through), enables those that can open every input (any application
// once the filter is on all applications, outside a sandbox), reports the
// pick through the construction's selection block, and selection and filter
// changes to the menu's delegate.
#include "Kelvane/KRLazyICU.h"

#include <mutex>
#include <string>

#include "Kelvane/KRDictionary.h"
#include "Kelvane/KRNumber.h"
#include "Kelvane/KRPlaces.h"
#include "Kelvane/KRURL.h"
#include "Kelvane/KRURLResources.h"
#include "Quaybell/base/QBCallerIdentity.h"
#include "Quaybell/tables/QBBundleLookup.h"
#include "Quaybell/types/JWTypeConformance.h"
#include "Quaybell/types/JWTypeFunctions.h"
#include "Quaybell/types/JWTypeLookup.h"
#include "binding/BindingRun.h"
#include "binding/QBKindStringFormatting.h"
#include "binding/QBOpenWithMenu.h"
#include "database/QBDatabaseContext.h"
#include "types/JWTypeEvaluator.h"
#include "Quaybell/base/QBEntitlementNames.h"

namespace Quaybell::OpenWithMenu {

namespace {

// Passes nullptr for the call's out-parameter and asks afresh at each use. Both the enabling rule
// and the accessory filter depend on this answer.
bool isSandboxed() { return _QBIsCurrentProcessSandboxed(nullptr); }

// What stands for an application URL in the dictionary of judged
// applications: its file resource identifier, else the URL itself.
kr::Ref<const kr::Object> getIdentifierForURL(KRURLRef url) {
  // The panel may have no URL to give, so null is accepted and answered with no identity; callers
  // then stop early.
  if (!url) return nullptr;
  // The identifier is compared by equality, so two URLs that reach one file by different paths can
  // share one judgement. It comes from a Copy function and is therefore adopted, while the URL
  // fallback is only borrowed and gets a reference of its own.
  KRTypeRef identifier = nullptr;
  if (KRURLCopyResourcePropertyForKey(url, kKRURLFileResourceIdentifierKey, &identifier, nullptr) && identifier)
    return kr::Ref<const kr::Object>::adopt(static_cast<const kr::Object*>(identifier));
  return kr::Ref<const kr::Object>(static_cast<const kr::Object*>(static_cast<const void*>(url)));
}

// Formats the count by the rules of ICU's default locale, so 1234 reads "1,234" in US English.
// When ICU cannot open a format or fails to write the number, the plain digits "1234" are returned
// instead, so the caller gets some text either way.
kr::Ref<KRStringRef> decimalText(uint64_t count) {
  UErrorCode status = U_ZERO_ERROR;
  UNumberFormat* format = unum_open(UNUM_DECIMAL, nullptr, 0, nullptr, nullptr, &status);
  if (U_SUCCESS(status) && format) {
    UChar buffer[64];
    // ICU returns the length it needs even when the buffer is too small, so the status and the
    // range 1 to 64 are checked before the buffer is read. The length is passed on explicitly, so
    // no terminator is needed.
    const int32_t length = unum_formatInt64(format, int64_t(count), buffer, 64, nullptr, &status);
    unum_close(format);
    if (U_SUCCESS(status) && length > 0 && length <= 64)
      return kr::adopt(KRStringCreateWithCharacters(nullptr, reinterpret_cast<const UniChar*>(buffer), length));
  } else if (format) {
    // A format handed back along with a failing status still has to be closed.
    unum_close(format);
  }
  return kr::makeString(std::to_string(count));
}

// The two temporary strings live until the call has returned, so passing their bare pointers is
// enough.
kr::Ref<KRStringRef> localizedText(const char* english, const char* key) {
  return copylocalized(kr::makeString(english).get(), kr::makeString(key).get());
}

}  // namespace

// ---- The panel's delegate ------------------------------------------------------------

kr::Ref<_QBOpenWithPanelDelegate> _QBOpenWithPanelDelegate::initWithState(const State* state, KRArrayRef knownGoodApps) {
  return kr::Ref<_QBOpenWithPanelDelegate>::adopt(new _QBOpenWithPanelDelegate(*state, knownGoodApps));
}

// Index 1 is "All Applications" in the pop-up that recommendedApplicationsFilter builds; index 0,
// or no sender, means the recommended ones. Changing the order of those titles means changing this
// test too.
void _QBOpenWithPanelDelegate::toggleAll(RZPopUpButton* sender) {
  const bool all = sender && sender->indexOfSelectedItem() == 1;
  // Choosing the item already in force neither revalidates the panel nor tells the delegate.
  if (all == allowAll_) return;
  allowAll_ = all;
  // Runs after allowAll_ has changed, because validation makes the panel ask panelShouldEnableURL
  // again and those answers read the new value.
  if (kr::Ref<RZOpenPanel> panel = openPanel_.load()) panel->validateVisibleColumns();
  if (!delegateCaresAboutFilterMenuChanges_) return;
  // Holds the delegate for the length of the call, as the state's own reference may come back
  // empty. The argument is the reverse of the flag: switching to all applications gives all = true
  // and reports false.
  kr::Ref<const RZObject> keep;
  if (QBOpenWithMenuDelegate* delegate = state_.delegate.load(keep))
    delegate->openWithMenuOtherPanelDidFilterToRecommendedApplications(!all);
}

// Opens a database context for each question. Without a database nothing can be judged, so the
// item is shown disabled and the reason is logged.
bool _QBOpenWithPanelDelegate::panelShouldEnableURL(RZOpenPanel*, KRURLRef url) {
  Database::Context scoped;
  QBContext* context = scoped;
  if (!context) {
    QB_LOG_ERROR(getLog(), "Error getting QB database to check whether %{private}@ should be enabled: %{public}@", url,
                 scoped.error());
    return false;
  }
  return shouldEnableURL(context, url);
}

// Takes the cheapest answer first: a kept judgement, then the folder test, and only for an unknown
// application the bundle lookup and the binding checks for every item. Anything that cannot be
// identified, typed or found is disabled, whatever the filter says.
bool _QBOpenWithPanelDelegate::shouldEnableURL(QBContext* context, KRURLRef url) {
  kr::Ref<const kr::Object> identity = getIdentifierForURL(url);
  if (!identity) return false;
  // Three outcomes matter here: no value means not judged yet, while true and false are finished
  // judgements. An application kept as false is still enabled when all applications are allowed
  // outside a sandbox, and stays disabled inside one.
  std::optional<bool> known = lookUp(identity.get());
  if (known) {
    QB_LOG_DEBUG(getLog(), "Already knew that app %{private}@ could%{public}s open items", url, *known ? "" : " NOT");
    // The same rule as a fresh answer: all applications are enabled only
    // outside a sandbox.
    return *known || (allowAll_ && !isSandboxed());
  }
  // From here on the item is unknown, and the file itself has to be examined for its type.
  kr::Ref<FSNode> node = FSNode::nodeWithURL(url, 0, nullptr);
  if (!node) return false;
  TypeEvaluator evaluator(*node);
  uint32_t unit = 0;
  if (!evaluator.getTypeUnit(context, &unit, nullptr) || !unit) return false;
  _QBDatabase* db = context->db.get();
  const JWTypeID folder = _JWTypeGetCachedType(db, KRSTR("public.folder"), kJWWellKnownFolder);
  // Folders are enabled without regard to the items or the filter, and are not stored, so the
  // dictionary gains judgements of applications only.
  if (folder && _JWTypeConformsTo(db, unit, folder)) return true;
  const JWTypeID application = _JWTypeGetCachedType(db, KRSTR("com.orvane.application"), kJWWellKnownApplication);
  if (!application || !_JWTypeConformsTo(db, unit, application)) return false;
  QB_LOG_DEBUG(getLog(), "Checking if app %{private}@ can open items", url);
  QBBundleID bundle = 0;
  const QBBundleData* data = nullptr;
  const OSStatus status = _QBBundleFindWithNode(context, node.get(), &bundle, &data);
  // A failed lookup is not stored, so the same application is looked up again the next time the
  // panel asks.
  if (status != 0 || !bundle) {
    QB_LOG_DEBUG(getLog(), "Could not find bundle record for app %{private}@: %lli", url, static_cast<long long>(status));
    return false;
  }
  const bool handles = canApplicationHandleAllItems(state_, context, bundle);
  // Keeps the plain judgement without the filter's influence. That is why toggleAll can switch
  // back and forth without clearing the dictionary: a stored false gives true with the filter on
  // all applications and false again afterwards.
  store(identity.get(), handles);
  return handles || (allowAll_ && !isSandboxed());
}

// Tells the menu's delegate of a new selection, once for each change of identity. The flag is
// tested first, so nothing is looked up for a delegate that does not implement the call.
void _QBOpenWithPanelDelegate::panelSelectionDidChange(RZOpenPanel* panel) {
  if (!delegateCaresAboutAppSelectionChanges_ || !panel) return;
  KRURLRef url = panel->URL();
  kr::Ref<const kr::Object> identity = getIdentifierForURL(url);
  // An empty selection leaves lastSelected_ as it was. Selecting A, then nothing, then A again
  // therefore reports A once.
  if (!identity) return;
  if (lastSelected_ && KREqual(lastSelected_.get(), identity.get())) return;
  lastSelected_ = identity;
  kr::Ref<const RZObject> keep;
  // The second argument says whether the application is recommended, taken from the dictionary
  // alone. An item with no entry counts as not recommended, and the all-applications filter does
  // not alter the value.
  if (QBOpenWithMenuDelegate* delegate = state_.delegate.load(keep))
    delegate->openWithMenuOtherPanelDidSelectApplicationAtURL(url, lookUp(identity.get()).value_or(false));
}

// Creates the dictionary with callbacks that retain and compare its keys and values as objects, so
// identities match by equality and not by pointer.
_QBOpenWithPanelDelegate::_QBOpenWithPanelDelegate(const State& state, KRArrayRef knownGood)
    : state_(state),
      recommended_(kr::adopt(
          KRDictionaryCreateMutable(nullptr, 0, &kKRTypeDictionaryKeyCallBacks, &kKRTypeDictionaryValueCallBacks))) {
  kr::Ref<const RZObject> keep;
  if (QBOpenWithMenuDelegate* delegate = state_.delegate.load(keep)) {
    // The delegate is asked once which calls it implements, and the answers are kept as flags. A
    // delegate that is missing at this moment leaves both flags unset here.
    const uint32_t answers = delegate->respondsTo();
    delegateCaresAboutAppSelectionChanges_ = (answers & QBOpenWithMenuDelegate::kOtherPanelDidSelectApplication) != 0;
    delegateCaresAboutFilterMenuChanges_ = (answers & QBOpenWithMenuDelegate::kOtherPanelDidFilterToRecommended) != 0;
  }
  // The dictionary exists with or without a delegate, so the menu's own
  // applications are never judged again and each judgement is kept.
  for (KRIndex i = 0, n = knownGood ? KRArrayGetCount(knownGood) : 0; i < n; ++i)
    if (kr::Ref<const kr::Object> identity = getIdentifierForURL(static_cast<KRURLRef>(KRArrayGetValueAtIndex(knownGood, i))))
      store(identity.get(), true);
}

// A stored false is an object of its own, so a null pointer from the dictionary can only mean that
// the application has not been judged. Callers rely on that difference.
std::optional<bool> _QBOpenWithPanelDelegate::lookUp(const kr::Object* identity) {
  std::lock_guard<std::mutex> guard(lock_);
  auto value = static_cast<KRBooleanRef>(KRDictionaryGetValue(recommended_.get(), identity));
  if (!value) return std::nullopt;
  return KRBooleanGetValue(value) != 0;
}

// Locks for the one write only. Between lookUp and store the lock is free, so two threads may
// judge the same application at once; the later write then simply replaces the earlier one.
void _QBOpenWithPanelDelegate::store(const kr::Object* identity, bool value) {
  std::lock_guard<std::mutex> guard(lock_);
  KRDictionarySetValue(recommended_.get(), identity, value ? kKRBooleanTrue : kKRBooleanFalse);
}

RZ_REGISTER_CLASS(_QBOpenWithPanelDelegate, RZObject);

// Asks for each item whether a binding exists once all other bundles are filtered out, and stops
// at the first item without one. With items A, B and C, an application that binds A and B but not
// C yields false. An empty list yields true.
bool canApplicationHandleAllItems(const State& state, QBContext* context, QBBundleID bundle) {
  for (const Item& item : state.items) {
    std::optional<BindingEvaluator> evaluator = item.makeBindingEvaluator();
    // An item that gives no evaluator is passed over and does not count against the application.
    if (!evaluator) continue;
    // The two flags are added to the options the item already set, so its own options stay in
    // force.
    evaluator->setOptions(evaluator->getOptions() | kQBBindAllowWildcardClaims | kQBBindSkipNodeCheck);
    evaluator->setFilter_NoIO(KRSTR("bundle unit"),
                              [bundle](QBContext*, const QBBinding& binding) { return binding.bundle == bundle; });
    // Only the existence of a binding matters, so the result is neither kept nor compared with
    // other applications.
    if (!BindingEvaluation::getBestBinding(context, *evaluator, nullptr)) return false;
  }
  return true;
}

// ---- Presenting the panel ----------------------------------------------------------------

namespace {

// The panel's message names what is to be opened: the number of items, the
// document, the URL or the type.
void setPanelMessage(const State& state, RZOpenPanel* panel) {
  // The count is tested first, then node, URL and type in that order, so a single item with both a
  // node and a URL is described as a document. If no name or description can be had, the panel's
  // message is left as it was.
  QB_LOG_DEBUG(getLog(), "Adding open panel message.");
  // front() needs at least one item. The state's validity is checked in presentOpenWithOtherPanel
  // before this function runs.
  const Item& first = state.items.front();
  if (state.items.size() > 1) {
    QB_LOG_DEBUG(getLog(), "Open panel handling %llu items.", static_cast<unsigned long long>(state.items.size()));
    // Three items give "Choose an application to open 3 items." in English. The number is inserted
    // as text, already formatted for the locale.
    panel->message = BindingEvaluation::formatKindString(localizedText("Choose an application to open %@ items.", "CHOOSE_APP_FOR_MULTI").get(),
                                      {decimalText(state.items.size()).get()});
  } else if (first.node) {
    QB_LOG_DEBUG(getLog(), "Open panel handling one file system object %{private}@", first.node.get());
    kr::Ref<KRStringRef> name;
    KRTypeRef localized = nullptr;
    // The localized name is preferred, and the node's own name is used when there is no URL or the
    // property cannot be read.
    if (first.node->URL() &&
        KRURLCopyResourcePropertyForKey(first.node->URL(), kKRURLLocalizedNameKey, &localized, nullptr) && localized)
      name = kr::adopt(static_cast<KRStringRef>(localized));
    if (!name) name = first.node->nameWithError(nullptr);
    if (name)
      panel->message = BindingEvaluation::formatKindString(
          localizedText("Choose an application to open the document \u201c%@\u201d.", "CHOOSE_APP_FOR_FILE").get(), {name.get()});
  } else if (first.url) {
    QB_LOG_DEBUG(getLog(), "Open panel handling one URL %{private}@", first.url.get());
    // A relative URL is resolved against its base so that the message shows the whole address; if
    // that fails, the URL's own string is shown.
    kr::Ref<KRURLRef> absolute = kr::adopt(KRURLCopyAbsoluteURL(first.url.get()));
    panel->message = BindingEvaluation::formatKindString(localizedText("Choose an application to open the URL \u201c%@\u201d.", "CHOOSE_APP_FOR_URL").get(),
                                      {absolute ? KRURLGetString(absolute.get()) : KRURLGetString(first.url.get())});
  } else if (first.contentType) {
    QB_LOG_DEBUG(getLog(), "Open panel handling one JWX %{private}@", first.contentType.get());
    if (kr::Ref<KRStringRef> description = kr::adopt(JWTypeCopyDescription(first.contentType.get())))
      panel->message = BindingEvaluation::formatKindString(
          localizedText("Choose an application to open items of type \u201c%@\u201d.", "CHOOSE_APP_FOR_JWX").get(),
          {description.get()});
  }
}

// The "Enable:" pop-up that switches the panel between the recommended and
// all applications.
kr::Ref<RZView> recommendedApplicationsFilter(const DeskcraftSymbols* dc, _QBOpenWithPanelDelegate* panelDelegate) {
  // Needs the text field, pop-up button and stack view classes; addAccessoryViews checks all three
  // before calling, since they are used here without a test.
  QB_LOG_DEBUG(getLog(), "Adding recommended applications menu.");
  kr::Ref<RZObject> labelMade = dc->textField->make();
  auto* label = static_cast<RZTextField*>(labelMade.get());
  label->stringValue = localizedText("Enable:", "FILTER_APPS_LABEL");
  kr::Ref<RZObject> popUpMade = dc->popUpButton->make();
  auto* popUp = static_cast<RZPopUpButton*>(popUpMade.get());
  // A pop-up, unlike a pull-down, shows the selected title and counts its choices from the first
  // title, which toggleAll depends on.
  popUp->pullsDown = false;
  popUp->frame = RZRect{0, 0, 200, 0};
  popUp->itemTitles = {localizedText("Recommended Applications", "FILTER_APPS_TO_RECOMMENDED"),
                       localizedText("All Applications", "FILTER_APPS_TO_ALL")};
  popUp->target = RZWeak<const RZObject>(panelDelegate);
  // The action captures a plain pointer and does not keep the delegate alive. The reference held
  // in presentOpenWithOtherPanel covers the whole modal run, during which the pop-up can be used.
  _QBOpenWithPanelDelegate* target = panelDelegate;
  popUp->action = [target](RZPopUpButton* sender) { target->toggleAll(sender); };
  kr::Ref<RZObject> stackMade = dc->stackView->make();
  auto* stack = static_cast<RZStackView*>(stackMade.get());
  stack->orientation = RZUserInterfaceLayoutOrientation::horizontal;
  stack->alignment = RZLayoutAttribute::centerY;
  stack->edgeInsets = RZEdgeInsets{};
  stack->views = {kr::Ref<RZView>(label), kr::Ref<RZView>(popUp)};
  return kr::Ref<RZView>(stack);
}

// The accessory views under the panel: the recommended-applications filter
// (not for a sandboxed process that may not open with any handler) and the
// caller's view, stacked.
void addAccessoryViews(const State& state, const DeskcraftSymbols* dc, RZOpenPanel* panel,
                       _QBOpenWithPanelDelegate* panelDelegate) {
  std::vector<kr::Ref<RZView>> views;
  // Outside a sandbox the entitlement is not consulted. This matches shouldEnableURL in part:
  // there the sandbox alone decides, so the all-applications choice enables no further
  // applications in a sandboxed process.
  const bool filterAllowed =
      !isSandboxed() ||
      _QBCheckEntitlementForAuditToken(_QBGetAuditTokenForSelf(), kr::constantString(Quaybell::entitlement::kAllowOpenWithAnyHandler));
  if (!filterAllowed) {
    QB_LOG_DEBUG(getLog(),
                 "This process is sandboxed and cannot launch anything with anything, so skipping the recommended "
                 "applications popup.");
  } else if (dc->textField && dc->popUpButton && dc->stackView) {
    views.push_back(recommendedApplicationsFilter(dc, panelDelegate));
  }
  if (RZViewController* controller = state.accessoryViewController.get()) {
    QB_LOG_DEBUG(getLog(), "Adding caller-supplied view (view controller: %@)", controller);
    // The controller comes from the caller, so its class is verified before its view is used. A
    // wrong class, or no view controller class to compare with, ends the process.
    if (!dc->viewController || !controller->isKindOfClass(dc->viewController->objectClass())) {
      QB_LOG_FAULT(getLog(), "Invalid parameter not satisfying: %{public}s", "[viewController isKindOfClass:viewControllerClass]");
      std::abort();
    }
    if (controller->view) views.push_back(controller->view);
  }
  // The filter was added first and so stands above the caller's view. Without a stack view class
  // there is no accessory at all, even when the caller supplied a view.
  if (!views.empty() && dc->stackView) {
    kr::Ref<RZObject> outerMade = dc->stackView->make();
    auto* outer = static_cast<RZStackView*>(outerMade.get());
    outer->orientation = RZUserInterfaceLayoutOrientation::vertical;
    outer->edgeInsets = RZEdgeInsets{8, 0, 8, 0};
    // A hidden view keeps its place in the stack, so the layout does not shift when the caller
    // hides its view.
    outer->detachesHiddenViews = false;
    outer->views = std::move(views);
    panel->accessoryView = kr::Ref<RZView>(outer);
    panel->accessoryViewDisclosed = true;
  }
}

// Runs the panel modally; the application chosen goes to the state's
// selection block.
void runPanel(const State& state, RZMenuItem* item, RZOpenPanel* panel) {
  // Captures the state by reference and the item by pointer, which holds only because the closure
  // is called before runPanel returns. Running it later would need copies or references that own
  // them.
  auto completion = [&state, item](RZOpenPanel* ran, int64_t response) {
    QB_LOG_DEBUG(getLog(), "Ran open with panel with response %lli", static_cast<long long>(response));
    // Cancelling ends here, so the selection block is not called and gets no sign of the
    // cancellation.
    if (response != kRZModalResponseOK) return;
    if (!state.selectionBlock) {
      QB_LOG_FAULT(getLog(),
                   "No handler block but we want to handle the Other menu item with it. This is likely a bug in "
                   "Quaybell' caller.");
      return;
    }
    state.selectionBlock(state, ran->URL(), item);
  };

  if (state.options.otherPanelAlwaysModal) {
    QB_LOG_DEBUG(getLog(), "Caller said Other panel should always be app-modal.");
  } else {
    // The window the menu is shown in: the presenting view's of the menu or
    // of a supermenu. The library has no windows, so none is found and the
    // panel runs modal.
    const RZView* view = nullptr;
    // Climbs from the item's menu through its supermenus and stops at the first one with a
    // presenting view. The loop's reference keeps each menu alive while it is examined.
    for (kr::Ref<RZMenu> menu = item->menu(); menu && !view; menu = menu->supermenu()) view = menu->presentingView();
    if (view) QB_LOG_DEBUG(getLog(), "Menu's presenting window does not have a title bar, so Other panel will present modally.");
  }
  // runModal blocks until the user is done, and its response is then passed straight to the
  // completion, so the selection block runs on this same call stack.
  completion(panel, panel->runModal());
}

}  // namespace

// A bad state or a missing item is a caller's error and ends the process, whereas a panel that
// cannot be created is only logged and the call returns.
void presentOpenWithOtherPanel(const State& state, RZMenuItem* item, KRArrayRef knownGood) {
  if (!state.isValid() || !item) {
    QB_LOG_FAULT(getLog(), "Invalid parameter not satisfying: %{public}s", !item ? "menuItem != nil" : "state.isValid()");
    std::abort();
  }
  QB_LOG_DEBUG(getLog(), "Presenting open panel to find another app for %{private}@", state.description().get());
  const DeskcraftSymbols* dc = getDeskcraftSymbols(nullptr);
  // A missing library, a missing panel class and a failed creation all end in an empty reference,
  // so one test below covers the three.
  kr::Ref<RZObject> made = dc && dc->openPanel ? dc->openPanel->make() : nullptr;
  if (!made) {
    QB_LOG_ERROR(getLog(), "Failed to create RZOpenPanel.");
    return;
  }
  auto panel = kr::Ref<RZOpenPanel>(static_cast<RZOpenPanel*>(made.get()));
  panel->title = localizedText("Choose Application", "CHOOSE_APP_TITLE");
  const void* types[] = {KRSTR("com.orvane.application")};
  panel->allowedFileTypes = kr::adopt(KRArrayCreate(nullptr, types, 1, &kKRTypeArrayCallBacks));
  // Starts the panel in the first local applications directory. With none found, directoryURL
  // stays unset.
  std::vector<std::string> applications = kr::places::searchPaths(kKRApplicationDirectory, kKRLocalDomainMask, true);
  if (!applications.empty())
    panel->directoryURL = kr::adopt(KRURLCreateWithFileSystemPath(nullptr, kr::makeString(applications.front()).get(),
                                                                  kKRURLPOSIXPathStyle, true));

  setPanelMessage(state, panel.get());

  {
    kr::Ref<const RZObject> keep;
    // The prompt is replaced only if the delegate implements the call and returns a text;
    // otherwise the panel keeps its own.
    if (QBOpenWithMenuDelegate* delegate = state.delegate.load(keep))
      if (delegate->respondsTo() & QBOpenWithMenuDelegate::kOtherPanelPrompt)
        if (kr::Ref<KRStringRef> prompt = delegate->openWithMenuOtherPanelPrompt()) panel->prompt = prompt;
  }

  kr::Ref<_QBOpenWithPanelDelegate> panelDelegate = _QBOpenWithPanelDelegate::initWithState(&state, knownGood);
  if (panelDelegate) {
    QB_LOG_DEBUG(getLog(), "Adding open panel delegate.");
    // The delegate must know the panel before the user can reach the filter, since toggleAll
    // revalidates through it.
    panelDelegate->setOpenPanel(panel.get());
    panel->setDelegate(panelDelegate.get(), panelDelegate.get());
    item->setAssociatedObject(otherPanelDelegateKey(), panelDelegate.get());

    // Comes after the delegate exists, because the filter's pop-up uses it as target.
    addAccessoryViews(state, dc, panel.get(), panelDelegate.get());
  }

  runPanel(state, item, panel.get());
}

}  // namespace Quaybell::OpenWithMenu
