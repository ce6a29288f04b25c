// QBApplicationWorkspaceObserver.h — the base of the objects that receive the
// workspace's events: it carries a UUID, made when the observer is made and
// kept through archiving, and answers each event with a debug log only; a
// subclass overrides the events it handles.
//
// What it guarantees:
// - The optional methods an observer implements are declared, not guessed:
//   implementedOptionalMethods() is a mask of QBWorkspaceObserverMethod bits
//   (the base: none). respondsTo answers YES for the events the base answers
//   and for the declared ones; the workspace subscribes by it.
// - actuallyOverridesYBRObserverMethod is YES exactly when a subclass
//   declares that it overrides fleetwardPolicyDidChange.
// - Secure-codable under "uuid" (a UUID only); a decoded observer has the
//   archived UUID.
#pragma once

#include <cstdint>

#include "Kelvane/KRArray.h"
#include "Kelvane/KRUUID.h"
#include "Ostrabase/RZClass.h"
#include "Ostrabase/RZCoder.h"
#include "Ostrabase/RZObject.h"
#include "Quaybell/base/QBBase.h"

typedef uint64_t QBWorkspaceObserverMethods;
enum : uint64_t {
  // The optional methods the base does not answer.
  QBWorkspaceObserverPluginsDidInstall = 1ULL << 0,
  QBWorkspaceObserverPluginsWillUninstall = 1ULL << 1,
  QBWorkspaceObserverPluginsDidUninstall = 1ULL << 2,
  QBWorkspaceObserverObserveLaunchProhibitedApps = 1ULL << 3,
  QBWorkspaceObserverDatabaseWasRebuilt = 1ULL << 4,
  QBWorkspaceObserverHelperPlaceholdersInstalled = 1ULL << 5,
  QBWorkspaceObserverHelperPlaceholdersUninstalled = 1ULL << 6,
  // A subclass's own fleetwardPolicyDidChange.
  QBWorkspaceObserverOverridesFleetwardPolicyDidChange = 1ULL << 7,
};

// The events, by the name of their method.
enum class QBWorkspaceObserverEvent : uint8_t {
  applicationInstallsDidStart,
  applicationInstallsDidChange,
  applicationInstallsDidUpdateIcon,
  applicationsDidInstall,
  applicationsWillInstall,
  applicationsWillUninstall,
  applicationsDidFailToInstall,
  applicationsDidFailToUninstall,
  applicationsDidUninstall,
  applicationInstallsArePrioritized,
  applicationInstallsDidPause,
  applicationInstallsDidResume,
  applicationInstallsDidCancel,
  applicationInstallsDidPrioritize,
  applicationStateDidChange,
  applicationIconDidChange,
  networkUsageChanged,
  fleetwardPolicyDidChange,
  applicationsDidChangePersonas,
  pluginsDidInstall,
  pluginsWillUninstall,
  pluginsDidUninstall,
  observeLaunchProhibitedApps,
  databaseWasRebuilt,
  helperPlaceholdersInstalled,
  helperPlaceholdersUninstalled,
};

class QB_EXPORT QBApplicationWorkspaceObserver : public RZObject {
  RZ_DECLARE_CLASS(QBApplicationWorkspaceObserver);

  // init: a new random UUID.
  static kr::Ref<QBApplicationWorkspaceObserver> make();
  static kr::Ref<const QBApplicationWorkspaceObserver> initWithCoder(RZCoder& coder);

  kr::Ref<KRUUIDRef> uuid() const;
  void setUuid(KRUUIDRef uuid) const;

  // ---- What the observer answers ----
  virtual QBWorkspaceObserverMethods implementedOptionalMethods() const { return 0; }
  bool respondsTo(QBWorkspaceObserverEvent event) const;
  bool actuallyOverridesYBRObserverMethod() const;

  // ---- The events the base answers (each a debug log, category
  // "appinstallation") ----
  virtual void applicationInstallsDidStart(KRArrayRef proxies) const;
  virtual void applicationInstallsDidChange(KRArrayRef proxies) const;
  virtual void applicationInstallsDidUpdateIcon(KRArrayRef proxies) const;
  virtual void applicationsDidInstall(KRArrayRef proxies) const;
  virtual void applicationsWillInstall(KRArrayRef proxies) const;
  virtual void applicationsWillUninstall(KRArrayRef proxies) const;
  virtual void applicationsDidFailToInstall(KRArrayRef proxies) const;
  virtual void applicationsDidFailToUninstall(KRArrayRef proxies) const;
  virtual void applicationsDidUninstall(KRArrayRef proxies) const;
  virtual void applicationInstallsArePrioritized(KRArrayRef prioritized, KRArrayRef paused) const;
  virtual void applicationInstallsDidPause(KRArrayRef proxies) const;
  virtual void applicationInstallsDidResume(KRArrayRef proxies) const;
  virtual void applicationInstallsDidCancel(KRArrayRef proxies) const;
  virtual void applicationInstallsDidPrioritize(KRArrayRef proxies) const;
  virtual void applicationStateDidChange(KRArrayRef proxies) const;
  virtual void applicationIconDidChange(KRArrayRef proxies) const;
  virtual void networkUsageChanged(bool inUse) const;
  virtual void fleetwardPolicyDidChange(const kr::Object* policy) const;
  virtual void applicationsDidChangePersonas(KRArrayRef proxies) const;

  // ---- The optional events the base does not answer (a subclass that
  // declares them overrides them; the base's do nothing) ----
  virtual void pluginsDidInstall(KRArrayRef) const {}
  virtual void pluginsWillUninstall(KRArrayRef) const {}
  virtual void pluginsDidUninstall(KRArrayRef) const {}
  virtual bool observeLaunchProhibitedApps() const { return false; }
  virtual void databaseWasRebuilt() const {}
  virtual void helperPlaceholdersInstalled(KRArrayRef) const {}
  virtual void helperPlaceholdersUninstalled(KRArrayRef) const {}

  void encodeWithCoder(RZCoder& coder) const override;

 protected:
  QBApplicationWorkspaceObserver();  // init: a new random UUID
  struct Decoded {};
  explicit QBApplicationWorkspaceObserver(Decoded) {}
  ~QBApplicationWorkspaceObserver() override;
  // The base's part of initWithCoder: into observer; false when refused.
  [[nodiscard]] static bool decodeObserverBase(RZCoder& coder, const QBApplicationWorkspaceObserver& observer);

 private:
  mutable kr::Ref<KRUUIDRef> uuid_;
};
