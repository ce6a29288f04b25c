// The open configuration: its defaults, copies and archive.
#include "Quaybell/open/QBOpenConfiguration.h"

#include "base/QBSecureCoding.h"

// Holds the settings of one open and carries them through copies and a keyed archive. The referrer
// setter and the copy both go through separateCopy, so a configuration normally has a URL object
// of its own. Encoding and decoding meet only in the key strings, which must stay the same on both
// sides or a stored setting is not found again.
RZ_REGISTER_CLASS(_QBOpenConfiguration, RZObject);

namespace {

// A URL object of its own with the same string and base, so that a copy
// shares nothing with its original.
kr::Ref<KRURLRef> separateCopy(KRURLRef url) {
  if (!url) return nullptr;
  kr::Ref<KRURLRef> copy = kr::adopt(KRURLCreateWithString(nullptr, KRURLGetString(url), KRURLGetBaseURL(url)));
  // If no second object can be made, the original is shared rather than the URL being lost.
  return copy ? copy : kr::Ref<KRURLRef>(url);
}

}  // namespace

kr::Ref<_QBOpenConfiguration> _QBOpenConfiguration::init() { return kr::adopt(new _QBOpenConfiguration()); }

void _QBOpenConfiguration::setReferrerURL(KRURLRef url) { referrerURL_ = separateCopy(url); }

void _QBOpenConfiguration::setProwDeckOptions(KRDictionaryRef options) {
  // The dictionary is copied, so a caller who goes on changing a mutable one does not alter the
  // configuration; null clears the field.
  prowDeckOptions_ = options ? kr::adopt(KRDictionaryCreateCopy(nullptr, options)) : nullptr;
}

kr::Ref<_QBOpenConfiguration> _QBOpenConfiguration::copyConfiguration() const {
  kr::Ref<_QBOpenConfiguration> copy = init();
  copy->ignoreAppLinkEnabledProperty_ = ignoreAppLinkEnabledProperty_;
  copy->referrerURL_ = separateCopy(referrerURL_.get());
  copy->sensitive_ = sensitive_;
  copy->allowURLOverrides_ = allowURLOverrides_;
  return copy;
}

void _QBOpenConfiguration::encodeWithCoder(RZCoder& coder) const {
  coder.encodeBool(ignoreAppLinkEnabledProperty_, KRSTR("ignoreAppLinkEnabledProperty"));
  coder.encodeObject(rz::object(referrerURL_.get()), KRSTR("referrerURL"));
  coder.encodeBool(sensitive_, KRSTR("sensitive"));
  coder.encodeBool(allowURLOverrides_, KRSTR("allowURLOverrides"));
}

kr::Ref<const _QBOpenConfiguration> _QBOpenConfiguration::initWithCoder(RZCoder& coder) {
  kr::Ref<_QBOpenConfiguration> configuration = init();
  configuration->ignoreAppLinkEnabledProperty_ = coder.decodeBoolForKey(KRSTR("ignoreAppLinkEnabledProperty"));
  // The decoded object is a temporary, so the Ref must hold its own reference before the statement
  // ends.
  configuration->referrerURL_ =
      kr::Ref<KRURLRef>(rz::handle<KRURLRef>(qb_decodeObjectOfClass(coder, RZClass::url(), KRSTR("referrerURL")).get()));
  configuration->sensitive_ = coder.decodeBoolForKey(KRSTR("sensitive"));
  // Absent means off here, not the default of a new configuration.
  configuration->allowURLOverrides_ = coder.decodeBoolForKey(KRSTR("allowURLOverrides"));
  // The error is read once, after the last decode, and a half-filled configuration is dropped
  // instead of returned.
  if (coder.error()) return nullptr;
  return configuration;
}
