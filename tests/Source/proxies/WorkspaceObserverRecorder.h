// WorkspaceObserverRecorder.h — a workspace observer that writes down each
// event it gets as one line: "<event> <items>" where the items are the
// bundle identifiers of the proxies (or the strings) it was given, joined by
// ",", and "-" for none, followed by " @<queue label>". Tests wait for lines.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "Dispatch/Queue.h"
#include "Kelvane/KRArray.h"
#include "Quaybell/proxies/QBApplicationWorkspace.h"
#include "Quaybell/proxies/QBApplicationWorkspaceObserver.h"
#include "Quaybell/proxies/QBBundleProxy.h"
#include "Quaybell/proxies/QBHookwellProxy.h"

namespace workspacetest {

// Turns workspace callbacks into text lines that a test can compare or wait for. The callbacks
// pass their event name and arguments to note, which formats the items with itemsOf, adds the
// label of the current queue, hands the line to onLine_ and then appends it to lines_ under lock_.
// A test reads that same vector through lines, clear and waitFor, the last of which sleeps on
// changed_ until note signals an append.
inline std::string itemsOf(KRArrayRef items) {
  std::string out;
  const KRIndex count = items ? KRArrayGetCount(items) : 0;
  for (KRIndex i = 0; i < count; ++i) {
    // Elements must be kr::Object pointers, strings included, because the type tests below read
    // the object itself.
    const auto* item = static_cast<const kr::Object*>(KRArrayGetValueAtIndex(items, i));
    std::string one = "?";
    // The plug-in test comes first, so an item that passes both casts is written with its plug-in
    // identifier. An item with no usable identifier stays "?" and still holds its place in the
    // list.
    if (const auto* plugin = rz::cast<QBHookwellProxy>(item); plugin && plugin->pluginIdentifier())
      one = std::string(kr::utf8(plugin->pluginIdentifier()));
    else if (const auto* proxy = rz::cast<QBBundleProxy>(item); proxy && proxy->bundleIdentifier())
      one = std::string(kr::utf8(proxy->bundleIdentifier()));
    else if (item && item->typeID() == KRStringGetTypeID())
      one = std::string(kr::utf8(static_cast<KRStringRef>(static_cast<const void*>(item))));
    out += (out.empty() ? "" : ",") + one;
  }
  return out.empty() ? "-" : out;
}

class Recorder final : public QBApplicationWorkspaceObserver {
 public:
  // onLine, when given, also gets each line as it is written.
  static kr::Ref<Recorder> make(QBWorkspaceObserverMethods methods = 0,
                                std::function<void(const std::string&)> onLine = {}) {
    return kr::Ref<Recorder>::adopt(new Recorder(methods, std::move(onLine)));
  }
  // This mask is only what the recorder reports about itself. note does not consult it, so a
  // callback that arrives without its bit set is recorded all the same.
  QBWorkspaceObserverMethods implementedOptionalMethods() const override { return methods_; }
  bool observeLaunchProhibitedApps() const override {
    return methods_ & QBWorkspaceObserverObserveLaunchProhibitedApps;
  }

  void applicationInstallsDidStart(KRArrayRef p) const override { note("applicationInstallsDidStart", p); }
  void applicationInstallsDidChange(KRArrayRef p) const override { note("applicationInstallsDidChange", p); }
  void applicationsDidInstall(KRArrayRef p) const override { note("applicationsDidInstall", p); }
  void applicationInstallsDidUpdateIcon(KRArrayRef p) const override { note("applicationInstallsDidUpdateIcon", p); }
  void applicationsWillInstall(KRArrayRef p) const override { note("applicationsWillInstall", p); }
  void applicationsWillUninstall(KRArrayRef p) const override { note("applicationsWillUninstall", p); }
  void applicationsDidFailToInstall(KRArrayRef p) const override { note("applicationsDidFailToInstall", p); }
  void applicationsDidUninstall(KRArrayRef p) const override { note("applicationsDidUninstall", p); }
  void applicationsDidFailToUninstall(KRArrayRef p) const override { note("applicationsDidFailToUninstall", p); }
  void applicationInstallsDidPause(KRArrayRef p) const override { note("applicationInstallsDidPause", p); }
  void applicationInstallsDidResume(KRArrayRef p) const override { note("applicationInstallsDidResume", p); }
  void applicationInstallsDidCancel(KRArrayRef p) const override { note("applicationInstallsDidCancel", p); }
  void applicationInstallsDidPrioritize(KRArrayRef p) const override { note("applicationInstallsDidPrioritize", p); }
  // Both lists go on one line, the second already formatted: x and y with an empty second list
  // give "applicationInstallsArePrioritized x,y - @<label>".
  void applicationInstallsArePrioritized(KRArrayRef a, KRArrayRef b) const override {
    note("applicationInstallsArePrioritized", a, itemsOf(b));
  }
  void applicationStateDidChange(KRArrayRef p) const override { note("applicationStateDidChange", p); }
  void applicationIconDidChange(KRArrayRef p) const override { note("applicationIconDidChange", p); }
  void applicationsDidChangePersonas(KRArrayRef p) const override { note("applicationsDidChangePersonas", p); }
  // With null items the extra text takes the place of the list, as in "networkUsageChanged YES
  // @<label>".
  void networkUsageChanged(bool on) const override { note("networkUsageChanged", nullptr, on ? "YES" : "NO"); }
  void pluginsDidInstall(KRArrayRef p) const override { note("pluginsDidInstall", p); }
  void pluginsWillUninstall(KRArrayRef p) const override { note("pluginsWillUninstall", p); }
  void pluginsDidUninstall(KRArrayRef p) const override { note("pluginsDidUninstall", p); }
  void databaseWasRebuilt() const override { note("databaseWasRebuilt", nullptr); }
  void helperPlaceholdersInstalled(KRArrayRef p) const override { note("helperPlaceholdersInstalled", p); }
  void helperPlaceholdersUninstalled(KRArrayRef p) const override { note("helperPlaceholdersUninstalled", p); }

  // Returns a copy made under the lock, so the caller can walk it while more events arrive.
  std::vector<std::string> lines() const {
    std::lock_guard<std::mutex> guard(lock_);
    return lines_;
  }
  void clear() const {
    std::lock_guard<std::mutex> guard(lock_);
    lines_.clear();
  }
  // Waits until some line starts with the prefix; the line, or "" after the
  // time.
  std::string waitFor(const std::string& prefix, std::chrono::milliseconds limit = std::chrono::seconds(10)) const {
    std::unique_lock<std::mutex> guard(lock_);
    std::string found;
    // The condition is tested before the first sleep, so a line recorded before the call matches
    // at once. Lines are not consumed: a second wait for the same prefix returns the same earliest
    // match unless clear is called in between.
    changed_.wait_for(guard, limit, [&] {
      for (const std::string& line : lines_)
        if (line.rfind(prefix, 0) == 0) return !(found = line).empty();
      return false;
    });
    return found;
  }

 private:
  Recorder(QBWorkspaceObserverMethods methods, std::function<void(const std::string&)> onLine)
      : methods_(methods), onLine_(std::move(onLine)) {}
  void note(const char* event, KRArrayRef items, std::string extra = {}) const {
    // Null items with an extra write the extra alone. Otherwise the items are written, "-" when
    // null, and the next line appends an extra that came with a list.
    std::string line = std::string(event) + " " + (extra.empty() || items ? itemsOf(items) : extra);
    if (items && !extra.empty()) line += " " + extra;
    line += std::string(" @") + dispatch::currentQueueLabel();
    // Runs before lock_ is taken, so the handler may call lines or clear without deadlock, but it
    // will not find this line there yet. Once waitFor returns a line, the handler has finished
    // with it.
    if (onLine_) onLine_(line);
    std::lock_guard<std::mutex> guard(lock_);
    lines_.push_back(line);
    // Wakes all waiters, since each may be waiting for a different prefix.
    changed_.notify_all();
  }
  const QBWorkspaceObserverMethods methods_;
  const std::function<void(const std::string&)> onLine_;
  // Mutable, like the two members below, because the observer callbacks are const yet must record.
  mutable std::mutex lock_;
  mutable std::condition_variable changed_;
  mutable std::vector<std::string> lines_;
};

// Waits until every block submitted to the callback queue so far has run.
inline void drainCallbackQueue() { QBApplicationWorkspace::callbackQueue().sync([] {}); }

}  // namespace workspacetest
