// RZUserActivity.h — a user activity that an application may be asked to
// continue: its UUID, its type and, for web browsing, the page URL, with the
// data the activity carries.
//
// On this platform activities live in a per-process store: an activity is
// fetched by its UUID from the store (RZUserActivity::addToStore puts one
// there). The fetch calls its completion exactly once, with the activity or
// with an error (RZMochrelErrorDomain, RZFileNoSuchFileError) when the store
// has none for the UUID; it calls it before it returns, on the caller's
// thread. Any thread; the store takes a lock.
#pragma once

#include <functional>

#include "Kelvane/KRData.h"
#include "Kelvane/KRString.h"
#include "Kelvane/KRURL.h"
#include "Kelvane/KRUUID.h"
#include "Ostrabase/RZClass.h"
#include "Ostrabase/RZError.h"
#include "Ostrabase/RZObject.h"

KR_EXTERN_C_BEGIN
// The activity type of browsing a web page: "RZUserActivityTypeBrowsingWeb".
KR_EXPORT extern const KRStringRef RZUserActivityTypeBrowsingWeb;
KR_EXTERN_C_END

class KR_EXPORT RZUserActivity final : public RZObject {
  RZ_DECLARE_CLASS(RZUserActivity);

 public:
  // A new activity of the type (copied) with a fresh UUID; null without a type.
  static kr::Ref<RZUserActivity> make(KRStringRef activityType);

  KRUUIDRef uniqueIdentifier() const noexcept { return uuid_.get(); }
  KRStringRef activityType() const noexcept { return type_.get(); }
  KRURLRef webpageURL() const noexcept { return webpageURL_.get(); }
  void setWebpageURL(KRURLRef url) noexcept { webpageURL_ = kr::Ref<KRURLRef>(url); }
  KRDataRef data() const noexcept { return data_.get(); }
  void setData(KRDataRef data);

  // Puts the activity in the store (replacing one with its UUID) or takes it
  // out.
  static void addToStore(RZUserActivity* activity);
  static void removeFromStore(KRUUIDRef uuid);
  // Fetches the activity of the UUID (see above).
  static void _fetchUserActivityWithUUID(KRUUIDRef uuid,
                                         const std::function<void(RZUserActivity* activity, const RZError* error)>&
                                             completionHandler);

 private:
  RZUserActivity() noexcept = default;
  ~RZUserActivity() override;

  kr::Ref<KRUUIDRef> uuid_;
  kr::Ref<KRStringRef> type_;
  kr::Ref<KRURLRef> webpageURL_;
  kr::Ref<KRDataRef> data_;
};
