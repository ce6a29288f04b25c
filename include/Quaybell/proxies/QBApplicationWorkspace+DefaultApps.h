// QBApplicationWorkspace+DefaultApps.h — the workspace's default
// applications: the default web browser, mail client and URL-scheme handler,
// which categories an application holds, and the removal of every handler
// preference.
//
// What it guarantees:
// - Every setter returns at once; its work and its completion run on the
//   process's one serial setter queue "QB default app setter queue", so the
//   changes one process asks for apply in the order it asked for them.
//   The only exceptions are the web-browser and mail-client setters given a
//   record that is no browser (no mail client) with the flag below off: they
//   complete at once on the caller's thread with -50.
// - "newDefaultApps2024" of the feature domain "Quaybell" (QB_FEATURE_FLAGS)
//   is asked on every call. On, the browser and the mail client are the
//   default-application categories 1 and 2, stored as the handler of their
//   category's content type (-105 in the workspace domain for an application
//   that does not claim it, -54 for a process not entitled to change it);
//   off, they are the handlers of "https"/"http" and "mailto".
// - A record without a bundle identifier is 118 in the workspace domain; the
//   daemon's statuses come back in the OSStatus domain unchanged. A change
//   that was made drops the process's mapped database, so its next query
//   sees it.
// - Nothing is retried; the mixin holds no state.
#pragma once

#include <cstdint>
#include <functional>

#include "Dispatch/Queue.h"
#include "Kelvane/KRString.h"
#include "Ostrabase/RZError.h"
#include "Quaybell/base/QBBase.h"
#include "Quaybell/records/QBApplicationRecord.h"

struct QB_EXPORT QBApplicationWorkspaceDefaultApps {
  // (succeeded, error or null).
  using Completion = std::function<void(bool, const RZError*)>;

  // The setter queue, made once per process.
  static const dispatch::Queue& _defaultAppQueue();

  void setDefaultApplicationForCategory(uint64_t category, const QBApplicationRecord* record,
                                        Completion completionHandler) const;
  void setDefaultWebBrowserToApplicationRecord(const QBApplicationRecord* record, Completion completionHandler) const;
  void setDefaultMailClientToApplicationRecord(const QBApplicationRecord* record, Completion completionHandler) const;
  void setDefaultURLHandlerForScheme(KRStringRef scheme, const QBApplicationRecord* record,
                                     Completion completion) const;

  // The category's current default, or null with the error (either pointer
  // may be null).
  kr::Ref<const QBApplicationRecord> defaultApplicationForCategory(uint64_t category,
                                                                   kr::Ref<const RZError>* error) const;
  // The mask of the categories whose default the record is.
  QB_NODISCARD bool getDefaultApplicationCategories(uint64_t* outCategories, const QBApplicationRecord* record,
                                       kr::Ref<const RZError>* error) const;
  bool canChangeDefaultAppForCategory(uint64_t) const { return true; }
  // Not supported: the completion, when given, gets NO and -4 (at once).
  void relaxApplicationTypeRequirements(bool relax, const QBApplicationRecord* record,
                                        Completion completionHandler) const;
  // Asks the daemon to forget every handler preference of the user; the
  // completion runs with its answer, off the caller's thread.
  void removeAllDefaultApplicationPreferencesWithCompletionHandler(Completion completionHandler) const;
};
