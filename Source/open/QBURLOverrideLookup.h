// QBURLOverrideLookup.h — finding the override of one URL: the value class
// that holds it, the order in which the rewrites are tried, the entry points
// that run the lookup here or in the daemon, the book-store rewrite and the
// test rig's rewrites.
//
// Order of _QBURLOverride::make: the URL must split into components; the
// feature "disable_url_overrides" of "Quaybell" ends it; in the test rig the
// test rewrites (in the order added) see every URL first; then only HTTP,
// HTTPS and MLDK URLs go on: web URLs to the seven rewrites of
// QBURLOverrideFunctions.h, MLDK URLs to the book-store rewrite; with the
// availability check a replacement that no application opens is none.
// - The test-rig globals are read and written under one lock.
// - Any thread; getURLOverrideCommon blocks on the daemon where it asks it.
#pragma once

#include <functional>
#include <optional>

#include "Kelvane/KRURL.h"
#include "Ostrabase/RZObject.h"
#include "open/QBURLOverrideFunctions.h"

class _QBURLOverride final : public RZObject {
  RZ_DECLARE_CLASS(_QBURLOverride);

 public:
  // (components' URL, is HTTP, is HTTPS, is a cloud host) → replacement or null.
  using OverrideBlock = std::function<kr::Ref<KRURLRef>(KRURLRef url, bool isHTTP, bool isHTTPS, bool isNimbrelHost)>;

  // initWithOriginalURL:checkingForAvailableApplications: — null when there
  // is no override. applicationAvailable null: the workspace's answer
  // (open/QBApplicationAvailability.h).
  static kr::Ref<_QBURLOverride> make(KRURLRef url, bool checkingForAvailableApplications,
                                      std::function<bool(KRURLRef)> applicationAvailable = nullptr);
  // initWithOriginalURL: — the availability check on.
  static kr::Ref<_QBURLOverride> make(KRURLRef url) { return make(url, true); }

  KRURLRef originalURL() const noexcept { return originalURL_.get(); }
  KRURLRef overrideURL() const noexcept { return overrideURL_.get(); }

  // ---- Test rig (each does nothing outside it, apart from the block check)
  static void addOverrideBlock(OverrideBlock block);
  static void removeAllOverrideBlocks();
  static void setUseHaldenOverrides(bool use);
  static void resetPlatformFlag();

  // leafstandStoreAuthorizationURL: — an MLDK URL of the audiobook seller's
  // web host (exact case) in the "leafstand" scheme, while the desktop set of
  // rewrites is not in use; null otherwise.
  static kr::Ref<KRURLRef> leafstandStoreAuthorizationURL(const Quaybell::URLOverrides::State* state);

 private:
  _QBURLOverride(kr::Ref<KRURLRef> original, kr::Ref<KRURLRef> replacement)
      : originalURL_(std::move(original)), overrideURL_(std::move(replacement)) {}
  kr::Ref<KRURLRef> originalURL_, overrideURL_;
};

namespace Quaybell::URLOverrides {

// The override of the URL, or the URL itself: in a process that maps the
// database (not the daemon) looked up here with the availability check,
// elsewhere asked of the daemon's open service. Null for null.
kr::Ref<KRURLRef> getURLOverrideCommon(KRURLRef url);

// Where getURLOverrideCommon asks the daemon (the open subsystem installs
// the real request from its QBBodies.h, tests their own): the override, or
// none with or without an error. Absent: none, with the absent error.
struct OverrideRequest {
  std::optional<kr::Ref<KRURLRef>> (*askDaemon)(KRURLRef url, kr::Ref<const RZError>* error) =
      [](KRURLRef, kr::Ref<const RZError>* error) {
        setHookAbsentError(error, "askDaemonForOverride");
        return std::optional<kr::Ref<KRURLRef>>();
      };
  static std::optional<kr::Ref<KRURLRef>> askDaemonForOverride(KRURLRef url, kr::Ref<const RZError>* error);
};

// The test rig's switch of the desktop set of rewrites, if set.
std::optional<bool> testUseHaldenOverrides();

}  // namespace Quaybell::URLOverrides

// _QBCopyURLOverrideForURL: the override (owned), else the URL itself.
KRURLRef _QBCopyURLOverrideForURL(KRURLRef url);

QB_HOOKS_CONTRACT(Quaybell::URLOverrides::OverrideRequest, askDaemon);
