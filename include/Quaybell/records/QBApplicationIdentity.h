// QBApplicationIdentity.h — the identity of one installed application,
// optionally as one persona sees it: an identity string that survives across
// processes and over time, and a bookmark of bundle identifier and path.
//
// What it guarantees:
// - Immutable once made; usable from any thread; a copy is the object itself.
// - The identity string is written byte-stable from identifier, path and
//   persona, in this order: {"v":2, then with a persona
//   "p":<string>, "pt": <type>, , then "b":<identifier>, then (a comma when
//   an identifier was written) "P":<path>, then }. Every value string is a
//   JSON string value, the persona's included, so no input can add keys.
// - A parsed identity keeps the given identity string byte for byte.
// - Resolving an identity (findApplicationRecord…) only looks records up,
//   never registers a bundle, and never answers a placeholder.
// - Secure-codable under the base keys, "version" and "identityBookmark"; an
//   archive whose bookmark is a plain string (older archives) takes it as the
//   bundle identifier; with neither the decoder fails with 118 of the
//   workspace domain.
// - Equal to an object of exactly this class that is equal under the base
//   equality and has an equal bookmark.
#pragma once

#include "Quaybell/records/QBApplicationIdentityBookmark.h"
#include "Quaybell/records/QBApplicationRecordEnumerator.h"
#include "Quaybell/records/QBBundleIdentity.h"
#include "Quaybell/records/QBPersona.h"

class QBApplicationRecord;
namespace Quaybell::Identity {
struct Fields;
}

class QB_EXPORT QBApplicationIdentity final : public QBBundleIdentity {
  RZ_DECLARE_CLASS(QBApplicationIdentity);

  static constexpr int32_t classVersion = 2;

  // Both identifier and URL null is an assertion failure.
  static kr::Ref<const QBApplicationIdentity> initWithBundleIdentifier(KRStringRef bundleIdentifier, KRURLRef url,
                                                                       KRStringRef personaUniqueString,
                                                                       QBPersonaType personaType);
  static kr::Ref<const QBApplicationIdentity> initWithIdentityBookmark(
      const QBHaldenApplicationIdentityBookmark* bookmark, KRStringRef identityString,
      KRStringRef personaUniqueString, QBPersonaType personaType);
  static kr::Ref<const QBApplicationIdentity> initForRecord(const QBApplicationRecord* record,
                                                            const _QBPersonaWithAttributes* persona);
  // No application with the identifier: null and -10814.
  static kr::Ref<const QBApplicationIdentity> initWithBundleIdentifier(KRStringRef bundleIdentifier,
                                                                       bool allowPlaceholder,
                                                                       KRStringRef personaUniqueString,
                                                                       kr::Ref<const RZError>* error);
  // Text that is not JSON, or an unusable identity string: null, logged.
  static kr::Ref<const QBApplicationIdentity> initWithIdentityString(KRStringRef identityString);
  // An unusable parsed value: null and -50.
  static kr::Ref<const QBApplicationIdentity> initWithIdentityString(KRStringRef identityString,
                                                                     const kr::Object* parsed,
                                                                     kr::Ref<const RZError>* error);
  // The same over the values of an identity string's keys (null: the text
  // is no JSON object).
  static kr::Ref<const QBApplicationIdentity> initWithIdentityStringFields(KRStringRef identityString,
                                                                           const Quaybell::Identity::Fields* fields,
                                                                           kr::Ref<const RZError>* error);
  static kr::Ref<const QBApplicationIdentity> initWithCoder(RZCoder& coder);

  // A new QBApplicationIdentityEnumerator over the applications the options
  // enumerate.
  static kr::Ref<QBEnumerator> enumeratorWithOptions(QBApplicationEnumerationOptions options);
  // The identity string of those values (persona may be null).
  static kr::Ref<KRStringRef> identityStringFor(KRStringRef bundleIdentifier, KRURLRef url,
                                                const _QBPersonaWithAttributes* persona);
  // "b" of an identity string when it is a JSON object with a string there;
  // else null with the JSON error (null when the JSON was fine).
  static kr::Ref<KRStringRef> bundleIdentifierForIdentityString(KRStringRef identityString,
                                                                kr::Ref<const RZError>* error);
  // Unsupported on this platform: null and -4.
  static kr::Ref<KRArrayRef> identityStringsForApplicationWithBundleIdentifier(KRStringRef bundleIdentifier,
                                                                              kr::Ref<const RZError>* error);
  // Asks the persona framework about the unique string; false with its error
  // when it knows no such persona.
  QB_NODISCARD static bool personaWithUniqueString(KRStringRef personaUniqueString, QBPersonaType* personaType,
                                                   kr::Ref<const RZError>* error);

  const QBHaldenApplicationIdentityBookmark* identityBookmark() const noexcept { return bookmark_.get(); }
  KRStringRef bundleIdentifier() const override { return bookmark_ ? bookmark_->bundleIdentifier() : nullptr; }
  bool needsMigration() const noexcept { return classVersion != 2; }

  kr::Ref<QBApplicationRecord> findApplicationRecordWithError(kr::Ref<const RZError>* error) const;
  // Placeholders are never answered, whatever fetchPlaceholder says.
  kr::Ref<QBApplicationRecord> findApplicationRecordFetchingPlaceholder(bool fetchPlaceholder,
                                                                        kr::Ref<const RZError>* error) const;

  bool equals(const kr::Object& other) const noexcept override;
  KRHashCode hash() const noexcept override;
  void encodeWithCoder(RZCoder& coder) const override;
  kr::Ref<const RZObject> copy() const override { return kr::Ref<const RZObject>(this); }

 private:
  QBApplicationIdentity(const QBHaldenApplicationIdentityBookmark* bookmark, KRStringRef identityString,
                        KRStringRef personaUniqueString, QBPersonaType personaType)
      : QBBundleIdentity(identityString, personaUniqueString, personaType), bookmark_(bookmark) {}
  kr::Ref<const QBHaldenApplicationIdentityBookmark> bookmark_;
};
