// QBOpenWithMenu.h — the open-with menu of a desktop application: menu
// items for the applications that can open every given document, URL or
// type identifier, optionally a store search item and an "Other…" item that
// lets the user pick any application in a panel.
//
// Choosing an application item opens nothing: it tells the delegate and the
// selection handler which application was chosen. The items are objects of
// the desktop UI library (Deskcraft/Deskcraft.h), which the calling process
// must have loaded; without it construction fails with POSIX 78.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>

#include "Deskcraft/Deskcraft.h"
#include "Kelvane/KRArray.h"
#include "Kelvane/KRURL.h"
#include "Ostrabase/RZError.h"
#include "Ostrabase/RZObject.h"
#include "Ostrabase/RZWeak.h"
#include "Quaybell/base/QBBase.h"

namespace Quaybell::OpenWithMenu {
struct Options;
}

// The menu's delegate. Every message is optional: a delegate answers which
// it implements (the bits below), and is sent only those.
class QBOpenWithMenuDelegate {
 public:
  enum : uint32_t {
    kDidSelectItem = 0x1,
    kOtherPanelPrompt = 0x2,
    kOtherPanelDidSelectApplication = 0x4,
    kOtherPanelDidFilterToRecommended = 0x8,
  };
  virtual uint32_t respondsTo() const noexcept = 0;

  // The user chose an application item, or an application in the panel.
  virtual void openWithMenuDidSelectItem(RZMenuItem* item, KRURLRef applicationURL) {}
  // The text of the panel's confirm button, or none.
  virtual kr::Ref<KRStringRef> openWithMenuOtherPanelPrompt() { return nullptr; }
  virtual void openWithMenuOtherPanelDidSelectApplicationAtURL(KRURLRef url, bool recommended) {}
  virtual void openWithMenuOtherPanelDidFilterToRecommendedApplications(bool recommended) {}

 protected:
  ~QBOpenWithMenuDelegate() = default;
};

class QB_EXPORT QBOpenWithMenuConstructor final : public RZObject {
  RZ_DECLARE_CLASS(QBOpenWithMenuConstructor);

  using SelectionHandler = std::function<void(RZMenuItem* item, KRURLRef applicationURL)>;

  // init: the contextual purpose. Purpose 0 contextual, 1 default handler;
  // any other is logged as a fault and taken as 0.
  static kr::Ref<QBOpenWithMenuConstructor> init();
  static kr::Ref<QBOpenWithMenuConstructor> initForPurpose(long purpose);
  static kr::Ref<QBOpenWithMenuConstructor> initForContextualApplicationSelection();
  static kr::Ref<QBOpenWithMenuConstructor> initForDefaultApplicationSelection();
  static kr::Ref<QBOpenWithMenuConstructor> _initWithOptions(const Quaybell::OpenWithMenu::Options* options);
  ~QBOpenWithMenuConstructor() override;

  KRArrayRef URLs() const noexcept { return urls_.get(); }
  void setURLs(KRArrayRef urls);
  KRArrayRef contentTypes() const noexcept { return contentTypes_.get(); }
  void setContentTypes(KRArrayRef types);
  uint32_t rolesMask() const noexcept { return rolesMask_; }
  void setRolesMask(uint32_t mask) noexcept { rolesMask_ = mask; }
  RZViewController* otherPanelAccessoryViewController() const noexcept { return accessory_.get(); }
  void setOtherPanelAccessoryViewController(RZViewController* controller) {
    accessory_ = kr::Ref<RZViewController>(controller);
  }
  // The delegate is held weakly: the object and its delegate interface.
  void setDelegate(const RZObject* object, QBOpenWithMenuDelegate* delegate) noexcept;
  kr::Ref<const RZObject> delegate() const noexcept { return delegateObject_.load(); }
  const SelectionHandler& selectionHandler() const noexcept { return selectionHandler_; }
  void setSelectionHandler(SelectionHandler handler) { selectionHandler_ = std::move(handler); }

  bool showWickmartMenuItem() const noexcept;
  void setShowWickmartMenuItem(bool value) noexcept;
  bool showOtherMenuItem() const noexcept;
  void setShowOtherMenuItem(bool value) noexcept;
  bool allowMenuWithNoApplications() const noexcept;
  void setAllowMenuWithNoApplications(bool value) noexcept;
  bool isOtherPanelAlwaysModal() const noexcept;
  void setOtherPanelAlwaysModal(bool value) noexcept;
  bool isStronglyBoundApplicationIncluded() const noexcept;
  void setStronglyBoundApplicationIncluded(bool value) noexcept;
  bool areUniversalLinksIncluded() const noexcept;
  void setUniversalLinksIncluded(bool value) noexcept;

  // The menu items, or none with the error.
  kr::Ref<KRArrayRef> constructMenuItemsReturningError(kr::Ref<const RZError>* error) const;

  // Loads the device-management framework (once per process) and prepares
  // its policy monitor.
  static void initialize();

 private:
  QBOpenWithMenuConstructor() noexcept;
  std::unique_ptr<Quaybell::OpenWithMenu::Options> options_;
  uint32_t rolesMask_ = 14;
  kr::Ref<KRArrayRef> urls_;
  kr::Ref<KRArrayRef> contentTypes_;
  kr::Ref<RZViewController> accessory_;
  RZWeak<const RZObject> delegateObject_;
  QBOpenWithMenuDelegate* delegate_ = nullptr;
  SelectionHandler selectionHandler_;
};

// The universal link attached to a menu item by the open-with menu, or none.
QB_EXPORT const RZObject* _associatedUniversalLink(const RZMenuItem* item);
