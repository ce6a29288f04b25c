// Identity bookmarks: the URL and bundle identifier an application identity
// points at.
#include "Quaybell/records/QBApplicationIdentityBookmark.h"

#include "QBIdentityString.h"
#include "Quaybell/base/QBLogging.h"
#include "base/QBSecureCoding.h"

// Builds, archives and compares a const pair of URL and bundle identifier, where either may be
// absent but not both. Decoding ends in initWithURL, so a bookmark read from an archive is made
// the same way as one made directly. Equality and hash draw on the same two fields, which keeps
// them consistent with each other.
RZ_REGISTER_CLASS(QBHaldenApplicationIdentityBookmark, RZObject);

kr::Ref<const QBHaldenApplicationIdentityBookmark> QBHaldenApplicationIdentityBookmark::initWithURL(
    KRURLRef url, KRStringRef bundleIdentifier) {
  if (!url && !bundleIdentifier) {
    QB_LOG_FAULT(_QBRecordLog(),
                 "making a QBHaldenApplicationIdentityBookmark with nil URL AND nil bundleIdentifier identifies nothing");
    return nullptr;
  }
  // Copied so that a later change to a mutable string held by the caller cannot alter the
  // bookmark.
  kr::Ref<KRStringRef> identifier = bundleIdentifier ? kr::adopt(KRStringCreateCopy(nullptr, bundleIdentifier)) : nullptr;
  return kr::Ref<const QBHaldenApplicationIdentityBookmark>::adopt(
      new QBHaldenApplicationIdentityBookmark(url, std::move(identifier)));
}

kr::Ref<const QBHaldenApplicationIdentityBookmark> QBHaldenApplicationIdentityBookmark::initWithCoder(RZCoder& coder) {
  kr::Ref<const kr::Object> identifier = qb_decodeObjectOfClass(coder, RZClass::string(), KRSTR("bundleIdentifier"));
  kr::Ref<const kr::Object> url = qb_decodeObjectOfClass(coder, RZClass::url(), KRSTR("URL"));
  if (coder.error()) return nullptr;
  KRURLRef u = kr::as<kr::URL>(url.get());
  KRStringRef b = kr::as<kr::String>(identifier.get());
  // Tested here as well, so that an archive holding neither value decodes to null without the
  // fault initWithURL would log.
  if (!u && !b) return nullptr;
  return initWithURL(u, b);
}

void QBHaldenApplicationIdentityBookmark::encodeWithCoder(RZCoder& coder) const {
  coder.encodeObject(rz::object(bundleIdentifier_.get()), KRSTR("bundleIdentifier"));
  coder.encodeObject(rz::object(URL_.get()), KRSTR("URL"));
}

bool QBHaldenApplicationIdentityBookmark::equals(const kr::Object& other) const noexcept {
  const auto* bookmark = rz::cast<QBHaldenApplicationIdentityBookmark>(&other);
  if (!bookmark) return false;
  using Quaybell::Identity::equalOrBothAbsent;
  // The identity test comes first and spares comparing the fields of a bookmark with itself.
  return bookmark == this || (equalOrBothAbsent(URL_.get(), bookmark->URL_.get()) &&
                              equalOrBothAbsent(bundleIdentifier_.get(), bookmark->bundleIdentifier_.get()));
}

KRHashCode QBHaldenApplicationIdentityBookmark::hash() const noexcept {
  using namespace Quaybell::Identity;
  return rotatedHash(hashOrZero(URL_.get()), hashOrZero(bundleIdentifier_.get()));
}
