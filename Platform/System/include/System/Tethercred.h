// Tethercred.h — shared web credentials of this platform: which web hosts
// have approved which applications (a team prefix and a bundle identifier),
// and one settings store per application.
//
// The framework is a module of its own,
// "<root>/System/Library/PrivateFrameworks/Tethercred.framework/Tethercred",
// that nothing links: callers open it at run time and find, by name,
//   "_TKJServiceTypeAppLinks", "_TKJServiceTypeActivityContinuation",
//   "_TKJErrorDomain"          (const KRStringRef, the strings themselves)
//   "_TKJServiceSpecifier", "_TKJServiceDetailsTable",
//   "_TKJServiceSettingsTable" (the class tables below)
// so that a process without the module finds no associations at all.
// "_TKJServiceDetails" is also registered as an object class of that name
// (RZClass::named) for secure coding.
//
// Where it keeps its data (both files are property lists, replaced
// atomically; the folder is the user's data folder + "/Tethercred"):
// - "Associations.plist": {"services": [{"domain": host,
//   "applicationIdentifier": "TEAM.bundle.id", "approved": bool,
//   "alwaysEnabled": bool, "enabledByDefault": bool (optional),
//   "approval": "pending" | "refused" (optional)}]}. A pending service is
//   approved once the entry loses its "approval" and says "approved"; a
//   waiter re-reads the file every 10 ms for at most 10 s.
// - "Settings.plist": {"generation": n, "applications": {applicationId:
//   {key: value}}, "staleReads": k}. A settings object remembers the
//   generation it read; its commit fails with code 1000 when the file moved
//   on in between. "staleReads" (for tests: other writers) makes the next k
//   reads see an older generation, so their commits fail with 1000.
// Badly shaped files or entries count as empty; nothing here aborts.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "Kelvane/KRSet.h"
#include "Kelvane/KRString.h"
#include "Ostrabase/RZClass.h"
#include "Ostrabase/RZCoder.h"
#include "Ostrabase/RZError.h"
#include "Ostrabase/RZObject.h"
#include "System/AuditToken.h"

// The error code of a commit that lost against another writer.
inline constexpr int64_t kTKJErrorStaleSettings = 1000;

// A service type, an application identifier ("TEAM.bundle.id") and a domain;
// either of the last two may be null.
struct TKJServiceSpecifier {
  kr::Ref<KRStringRef> serviceType, applicationIdentifier, domain;

  // The team prefix: what precedes the first "."; null without one.
  kr::Ref<KRStringRef> applicationIdentifierPrefix() const {
    if (!applicationIdentifier) return nullptr;
    const std::string_view id = kr::utf8(applicationIdentifier.get());
    const size_t dot = id.find('.');
    return dot == id.npos || dot == 0 ? nullptr : kr::makeString(id.substr(0, dot));
  }
  // The bundle part: what follows the first "."; null when empty.
  kr::Ref<KRStringRef> bundleIdentifier() const {
    if (!applicationIdentifier) return nullptr;
    const std::string_view id = kr::utf8(applicationIdentifier.get());
    const size_t dot = id.find('.');
    return dot == id.npos || dot + 1 == id.size() ? nullptr : kr::makeString(id.substr(dot + 1));
  }
};

// The classes below keep every virtual function inline, so each library that
// uses them has their type information; the module registers them (and their
// coding) under their names.
//
// One approved (or pending) association of a host and an application.
class _TKJServiceDetails : public RZObject {
 public:
  const RZClass* rzClass() const noexcept override {
    static const RZClass* const cls = RZClass::named("_TKJServiceDetails");
    return cls;
  }

  TKJServiceSpecifier serviceSpecifier;
  bool isApproved = false;
  bool isAlwaysEnabled = false;
  std::optional<bool> isEnabledByDefault;
  bool isPending = false;   // waiting for the site's approval
  bool isRefused = false;   // the site refused the application

  static kr::Ref<_TKJServiceDetails> make();
  static kr::Ref<const _TKJServiceDetails> initWithCoder(RZCoder& coder);
  void encodeWithCoder(RZCoder& coder) const override {
    coder.encodeObject(rz::object(serviceSpecifier.serviceType.get()), kr::constantString("serviceType"));
    coder.encodeObject(rz::object(serviceSpecifier.applicationIdentifier.get()),
                       kr::constantString("applicationIdentifier"));
    coder.encodeObject(rz::object(serviceSpecifier.domain.get()), kr::constantString("domain"));
    coder.encodeBool(isApproved, kr::constantString("approved"));
    coder.encodeBool(isAlwaysEnabled, kr::constantString("alwaysEnabled"));
    if (isEnabledByDefault) coder.encodeBool(*isEnabledByDefault, kr::constantString("enabledByDefault"));
  }

 protected:
  _TKJServiceDetails() = default;
};

// The settings of one application: a snapshot of its values that a commit
// writes back when nobody wrote in between.
class _TKJServiceSettings : public RZObject {
 public:
  const RZClass* rzClass() const noexcept override {
    static const RZClass* const cls = RZClass::named("_TKJServiceSettings");
    return cls;
  }

  // The value under key when its type is typeID (any type for 0), or null.
  virtual kr::Ref<KRTypeRef> objectForKey(KRStringRef key, KRTypeID typeID) const = 0;
  // Sets (or, with null, removes) the value under key in the snapshot.
  virtual void setObject(KRTypeRef value, KRStringRef key) = 0;
  virtual bool commit(kr::Ref<const RZError>* error) = 0;

 protected:
  _TKJServiceSettings() = default;
};

using TKJApprovalHandler = std::function<void(kr::Ref<const _TKJServiceDetails> updated, kr::Ref<const RZError> error)>;

// The class tables the module exports.
struct TKJServiceSpecifierClass {
  TKJServiceSpecifier (*make)(KRStringRef serviceType, KRStringRef applicationIdentifier, KRStringRef domain);
};

struct TKJServiceDetailsClass {
  // The details of the specifier's domain (and application, when given) that
  // cover the URL's host, at most limit of them; null with an error when the
  // store cannot be read.
  KRArrayRef (*copyDetailsForURL)(const TKJServiceSpecifier* specifier, KRStringRef host, uint64_t limit,
                                  kr::Ref<const RZError>* error);
  // The same for the asking process's token; may be null (not answered).
  KRArrayRef (*copyDetailsForURLWithAuditToken)(const TKJServiceSpecifier* specifier, KRStringRef host,
                                                uint64_t limit, const audit_token_t* token,
                                                kr::Ref<const RZError>* error);
  // Every details of the specifier (a null domain or application matches any).
  KRArrayRef (*copyDetailsForSpecifier)(const TKJServiceSpecifier* specifier, kr::Ref<const RZError>* error);
  // Calls handler once, on a thread of its own, with the details as the site
  // approved them, or with null and an error.
  void (*waitForSiteApproval)(const _TKJServiceDetails* details, TKJApprovalHandler handler);
  const RZClass* (*objectClass)();
};

struct TKJServiceSettingsClass {
  // The settings of the specifier's application; null with an error.
  _TKJServiceSettings* (*copySettingsForSpecifier)(const TKJServiceSpecifier* specifier, kr::Ref<const RZError>* error);
  bool (*removeKeysForSpecifier)(KRSetRef keys, const TKJServiceSpecifier* specifier, kr::Ref<const RZError>* error);
  bool (*removeKeysForServiceType)(KRSetRef keys, KRStringRef serviceType, kr::Ref<const RZError>* error);
};
