// Application identities: writing, parsing and coding identity strings, and
// finding the application record an identity names.
#include "Quaybell/records/QBApplicationIdentity.h"

#include "Kelvane/KRNumber.h"
#include "QBIdentityString.h"
#include "Quaybell/base/QBErrors.h"
#include "Quaybell/base/QBLogging.h"
#include "Quaybell/records/QBApplicationRecord.h"
#include "Quaybell/database/QBDatabase.h"
#include "Quaybell/tables/QBBundleLookup.h"
#include "Quaybell/tables/QBBundleTable.h"
#include "System/Personarch.h"
#include "database/QBDatabaseContext.h"
#include "filesystem/FSNode.h"
#include "records/QBRecordContext.h"
#include "base/QBAssertions.h"
#include "base/QBErrors.h"
#include "base/QBSecureCoding.h"

// Names an application by bundle identifier, path or both, optionally for one persona, and finds
// its registered record again. An identity holds a bookmark used for lookups and a JSON text used
// as its written form; the creation routes build or receive these two and meet in
// initWithIdentityBookmark. Text from outside is checked field by field before a bookmark is made
// from it, and is then kept as it was given. Lookups go through the bookmark alone and do not read
// the text again. Coding, equality and hashing extend those of the base class by the bookmark.
RZ_REGISTER_CLASS(QBApplicationIdentity, QBBundleIdentity);

namespace {

using Quaybell::Identity::appendJSONString;

// Function and line are parameters so that an error can name the method the caller used and not
// the helper it arose in.
kr::Ref<const RZError> osStatusError(OSStatus status, const char* function, int32_t line) {
  return Quaybell::makeRZError(RZOSStatusErrorDomain, status, function, line);
}

// The application registered at the URL, found without registering
// anything: an identity string may come from anywhere, and the path it names
// must not make the database take a bundle in. Placeholders are not answered.
kr::Ref<QBApplicationRecord> registeredApplicationAt(KRURLRef url, kr::Ref<const RZError>* error) {
  // Declared before the context is taken from it and kept to the end of the function, since the
  // lookup and the making of the record both use that context.
  Quaybell::Database::Context scoped(_QBDatabaseContextGetCurrentContext());
  QBContext* context = Quaybell::Record::openContext(scoped, error);
  if (!context) return nullptr;
  kr::Ref<FSNode> node = FSNode::nodeWithURL(url, 0, error);
  if (!node) return nullptr;
  QBBundleID unit = 0;
  const QBBundleData* data = nullptr;
  // A zero result alone is not enough: the unit and its data must be set too. A placeholder gets
  // the same not-found error as a bundle that is not registered.
  if (_QBBundleFindWithNode(context, node.get(), &unit, &data) != 0 || !unit || !data ||
      (data->_bundleFlags & kQBBundleFlagPlaceholder)) {
    if (error)
      *error = osStatusError(kQBApplicationNotFoundErr,
                             "-[QBApplicationIdentity findApplicationRecordFetchingPlaceholder:error:]", __LINE__);
    return nullptr;
  }
  // The unit and data just found are passed along, so the record is made for exactly the bundle
  // that passed the placeholder test.
  return QBApplicationRecord::_initWithNode(node.get(), nullptr, context, context->db->schema()->bundleTable, unit,
                                            &data->base, error);
}

}  // namespace

// At least one of identifier and URL must be given, because the text before them ends in a comma.
// Identifier a.b alone gives {"v":2,"b":"a.b"}; with persona X of type 3 it gives {"v":2,"p":"X",
// "pt": 3, "b":"a.b"}. The uneven spacing is part of the result: identities keep the text as it
// is, so other spacing would give a different string for the same application.
kr::Ref<KRStringRef> QBApplicationIdentity::identityStringFor(KRStringRef bundleIdentifier, KRURLRef url,
                                                             const _QBPersonaWithAttributes* persona) {
  std::string text;
  text.reserve(160);
  text += "{\"v\":2,";
  if (persona) {
    // Written as a JSON string value like the others, so that quotes in the
    // persona string cannot add keys to the text.
    text += "\"p\":";
    if (!appendJSONString(text, persona->personaUniqueString())) text += "null";
    text += ", \"pt\": ";
    text += std::to_string(static_cast<unsigned long>(persona->personaType()));
    text += ", ";
  }
  if (bundleIdentifier) {
    text += "\"b\":";
    appendJSONString(text, bundleIdentifier);
  }
  if (url) {
    // The comma is needed only after an identifier; without one, the text so far already ends in a
    // comma.
    text += bundleIdentifier ? ",\"P\":" : "\"P\":";
    kr::Ref<KRStringRef> path = kr::adopt(KRURLCopyFileSystemPath(url, kKRURLPOSIXPathStyle));
    if (!appendJSONString(text, path.get())) {
      QB_LOG_ERROR(_QBRecordLog(), "could not escape bookmark path: %@", KRSTR("the URL has no file-system path"));
      // The key has been written by now, so a value must follow to keep the text well-formed JSON.
      text += "null";
    }
  }
  text += "}";
  return kr::makeString(text);
}

// The common end of the creation routes. It refuses a missing identity string, but does not
// compare the string with the bookmark; callers must pass two that describe the same application.
kr::Ref<const QBApplicationIdentity> QBApplicationIdentity::initWithIdentityBookmark(
    const QBHaldenApplicationIdentityBookmark* bookmark, KRStringRef identityString, KRStringRef personaUniqueString,
    QBPersonaType personaType) {
  if (!identityString) return nullptr;
  return kr::Ref<const QBApplicationIdentity>::adopt(
      new QBApplicationIdentity(bookmark, identityString, personaUniqueString, personaType));
}

kr::Ref<const QBApplicationIdentity> QBApplicationIdentity::initWithBundleIdentifier(KRStringRef bundleIdentifier,
                                                                                     KRURLRef url,
                                                                                     KRStringRef personaUniqueString,
                                                                                     QBPersonaType personaType) {
  // Without this check identityStringFor would have neither a name nor a path to write.
  if (!bundleIdentifier && !url)
    Quaybell::raiseAssertionFailure(
        "-[QBApplicationIdentity initWithBundleIdentifier:URL:personaUniqueString:personaType:]",
        "QBApplicationIdentity", "need at least one of bundleIdentifier and url when creating application identity");
  // A persona string and type that do not fit together are logged, and creation goes on. With a
  // type but no string, the text has no persona part while the identity still keeps the type.
  // Reading a text is stricter: initWithIdentityStringFields refuses one that has just one of the
  // two.
  if (personaUniqueString && personaType == QBPersonaTypeNone)
    QB_LOG_FAULT(_QBRecordLog(), "Persona unique string was provided but personaType was QBPersonaTypeNone!");
  if (!personaUniqueString && personaType != QBPersonaTypeNone)
    QB_LOG_FAULT(_QBRecordLog(), "No persona unique string provided but personaType was not QBPersonaTypeNone!");
  kr::Ref<const QBHaldenApplicationIdentityBookmark> bookmark =
      QBHaldenApplicationIdentityBookmark::initWithURL(url, bundleIdentifier);
  kr::Ref<const _QBPersonaWithAttributes> persona =
      personaUniqueString ? _QBPersonaWithAttributes::initWithPersonaType(personaType, personaUniqueString) : nullptr;
  kr::Ref<KRStringRef> identityString = identityStringFor(bundleIdentifier, url, persona.get());
  return initWithIdentityBookmark(bookmark.get(), identityString.get(), personaUniqueString, personaType);
}

// Takes location and identifier from the record itself, so the identity later leads back by URL
// where the record has one. A null persona gives a text without persona keys and the type
// QBPersonaTypeNone.
kr::Ref<const QBApplicationIdentity> QBApplicationIdentity::initForRecord(const QBApplicationRecord* record,
                                                                          const _QBPersonaWithAttributes* persona) {
  if (!record) return nullptr;
  kr::Ref<KRURLRef> url = record->URL();
  kr::Ref<const QBHaldenApplicationIdentityBookmark> bookmark =
      QBHaldenApplicationIdentityBookmark::initWithURL(url.get(), record->bundleIdentifier());
  // Checked before the text is written, so identityStringFor is not reached when there is nothing
  // to point at.
  if (!bookmark) return nullptr;
  kr::Ref<KRStringRef> identityString = identityStringFor(record->bundleIdentifier(), url.get(), persona);
  return initWithIdentityBookmark(bookmark.get(), identityString.get(),
                                  persona ? persona->personaUniqueString() : nullptr,
                                  persona ? persona->personaType() : QBPersonaTypeNone);
}

kr::Ref<const QBApplicationIdentity> QBApplicationIdentity::initWithBundleIdentifier(KRStringRef bundleIdentifier,
                                                                                     bool allowPlaceholder,
                                                                                     KRStringRef personaUniqueString,
                                                                                     kr::Ref<const RZError>* error) {
  // The lookup's own error is not asked for; any failure is reported below as application not
  // found.
  kr::Ref<QBApplicationRecord> record = QBApplicationRecord::initWithBundleIdentifier(bundleIdentifier, allowPlaceholder, nullptr);
  if (!record) {
    if (error)
      *error = osStatusError(kQBApplicationNotFoundErr,
                             "-[QBApplicationIdentity initWithBundleIdentifier:allowPlaceholder:personaUniqueString:error:]",
                             348);
    return nullptr;
  }
  // The caller gives only the persona string, so its type is recorded as unknown. The text still
  // gets a type number, which keeps the two persona keys together.
  kr::Ref<const _QBPersonaWithAttributes> persona =
      personaUniqueString ? _QBPersonaWithAttributes::initWithPersonaType(QBPersonaTypeUnknown, personaUniqueString)
                          : nullptr;
  return initForRecord(record.get(), persona.get());
}

kr::Ref<const QBApplicationIdentity> QBApplicationIdentity::initWithIdentityString(KRStringRef identityString) {
  kr::Ref<const RZError> error;
  Quaybell::Identity::Fields fields;
  kr::Ref<const QBApplicationIdentity> identity;
  // Reading sorts the text into three shapes. Text that is not JSON, or a null string, ends here
  // with no identity; JSON that is not an object goes on with null in place of a dictionary; an
  // object goes on with its fields. This overload has no error parameter, so failures of all three
  // kinds are logged once after the switch.
  switch (identityString ? Quaybell::Identity::read(identityString, &fields, &error) : Quaybell::Identity::Shape::NotJSON) {
    case Quaybell::Identity::Shape::NotJSON:
      break;
    case Quaybell::Identity::Shape::NotObject:
      identity = initWithIdentityString(identityString, nullptr, &error);
      break;
    case Quaybell::Identity::Shape::Object:
      identity = initWithIdentityStringFields(identityString, &fields, &error);
      break;
  }
  if (!identity) QB_LOG_ERROR(_QBRecordLog(), "Bad input initializing with identity string: %@", error.get());
  return identity;
}

// For callers that have already parsed the text. The fields live on this stack frame and are
// borrowed for the call; null is passed on when the parsed object does not yield them.
kr::Ref<const QBApplicationIdentity> QBApplicationIdentity::initWithIdentityString(KRStringRef identityString,
                                                                                   const kr::Object* parsed,
                                                                                   kr::Ref<const RZError>* error) {
  Quaybell::Identity::Fields fields;
  return initWithIdentityStringFields(identityString, Quaybell::Identity::fieldsOf(parsed, &fields) ? &fields : nullptr,
                                      error);
}

kr::Ref<const QBApplicationIdentity> QBApplicationIdentity::initWithIdentityStringFields(
    KRStringRef identityString, const Quaybell::Identity::Fields* fields, kr::Ref<const RZError>* error) {
  static constexpr const char* kFunction =
      "-[QBApplicationIdentity initWithIdentityString:parsedIdentityStringDictionary:error:]";
  // Writes the error and returns null in one step. Status 12 is singled out as a POSIX code and
  // goes into that domain; the other values are reported as OSStatus codes.
  auto fail = [&](OSStatus status, int32_t line) -> kr::Ref<const QBApplicationIdentity> {
    if (error) *error = status == 12 ? Quaybell::makeRZError(RZPOSIXErrorDomain, 12, kFunction, line)
                                     : osStatusError(status, kFunction, line);
    return nullptr;
  };
  if (!fields || !identityString) return fail(kQBParamErr, 319);
  KRStringRef bundleIdentifier = fields->bundleIdentifier.get();
  KRStringRef path = fields->path.get();
  KRStringRef persona = fields->persona.get();
  // One of the two is enough: a text with only a path or only an identifier passes.
  if (!bundleIdentifier && !path) {
    QB_LOG_ERROR(_QBRecordLog(),
                 "Neither path nor bundleID in identity string: the identity string %@ identifies nothing",
                 identityString);
    return fail(kQBParamErr, 319);
  }
  kr::Ref<KRURLRef> url =
      // Identities name bundles, which are folders.
      path ? kr::adopt(KRURLCreateWithFileSystemPath(nullptr, path, kKRURLPOSIXPathStyle, true)) : nullptr;
  kr::Ref<const QBHaldenApplicationIdentityBookmark> bookmark =
      QBHaldenApplicationIdentityBookmark::initWithURL(url.get(), bundleIdentifier);
  // A path that makes no URL and no identifier leave nothing to point at.
  if (!bookmark) return fail(kQBParamErr, 319);
  // Persona string and type must come together. Both absent passes (false equals false), as does a
  // string with a valid type; a string without a type, a type without a string, or an invalid type
  // fails. This check guards the cast below, which does no checking of its own.
  if ((persona != nullptr) != fields->hasPersonaType || fields->personaTypeInvalid) return fail(kQBParamErr, 319);
  const QBPersonaType personaType =
      fields->hasPersonaType ? static_cast<QBPersonaType>(fields->personaType) : QBPersonaTypeNone;
  // The text is stored as received and not rewritten from the fields, so its spacing, key order
  // and further keys survive.
  kr::Ref<const QBApplicationIdentity> identity =
      initWithIdentityBookmark(bookmark.get(), identityString, persona, personaType);
  if (!identity) return fail(12, 314);
  // Cleared on success, so an error left in the variable from an earlier call is not mistaken for
  // one of this call.
  if (error) *error = nullptr;
  return identity;
}

// Reads the identifier without building an identity, so the path and persona rules of
// initWithIdentityStringFields do not apply: a text with a persona but no type can still give its
// identifier. An object that names only a path gives null, so a null result by itself does not
// mean the text was unreadable.
kr::Ref<KRStringRef> QBApplicationIdentity::bundleIdentifierForIdentityString(KRStringRef identityString,
                                                                              kr::Ref<const RZError>* error) {
  kr::Ref<const RZError> jsonError;
  Quaybell::Identity::Fields fields;
  const Quaybell::Identity::Shape shape =
      identityString ? Quaybell::Identity::read(identityString, &fields, &jsonError) : Quaybell::Identity::Shape::NotJSON;
  // Assigned on every call, which also clears an old error when reading reported none.
  if (error) *error = jsonError;
  return shape == Quaybell::Identity::Shape::Object ? fields.bundleIdentifier : nullptr;
}

// Not supported here: whatever the identifier, the result is null with the unimplemented error.
kr::Ref<KRArrayRef> QBApplicationIdentity::identityStringsForApplicationWithBundleIdentifier(
    KRStringRef, kr::Ref<const RZError>* error) {
  if (error)
    *error = osStatusError(kQBUnimplementedErr,
                           "+[QBApplicationIdentity identityStringsForApplicationWithBundleIdentifier:error:]", 517);
  return nullptr;
}

bool QBApplicationIdentity::personaWithUniqueString(KRStringRef personaUniqueString, QBPersonaType* personaType,
                                                    kr::Ref<const RZError>* error) {
  std::shared_ptr<PZUserManager> manager = PZUserManager::sharedManager();
  kr::Ref<const RZError> frameworkError;
  // Without a manager or a persona string the framework is not asked. The method then returns
  // false with a null error, so callers must go by the return value.
  std::shared_ptr<const PZUserPersonaAttributes> attributes =
      manager && personaUniqueString
          ? manager->personaAttributesForPersonaUniqueString(std::string(kr::utf8(personaUniqueString)), &frameworkError)
          : nullptr;
  if (!attributes) {
    if (error) *error = frameworkError;
    return false;
  }
  // This platform has no mapping of persona attributes to types.
  if (personaType) *personaType = QBPersonaTypeUnknown;
  return true;
}

kr::Ref<QBApplicationRecord> QBApplicationIdentity::findApplicationRecordWithError(kr::Ref<const RZError>* error) const {
  return findApplicationRecordFetchingPlaceholder(false, error);
}

// The flag is unnamed and has no effect: the lookup by URL turns placeholders away, and the lookup
// by identifier passes false for them.
kr::Ref<QBApplicationRecord> QBApplicationIdentity::findApplicationRecordFetchingPlaceholder(
    bool, kr::Ref<const RZError>* error) const {
  // Both lookups only find registered applications: resolving an identity
  // string from elsewhere never registers the bundle it names.
  if (!bookmark_) {
    if (error) *error = osStatusError(kQBParamErr, "-[QBApplicationIdentity findApplicationRecordFetchingPlaceholder:error:]", __LINE__);
    return nullptr;
  }
  // A URL takes precedence, and there is no second try by identifier. If an identity holds both
  // and no application is registered at the path, the result is an error even when the identifier
  // is registered elsewhere.
  if (bookmark_->URL()) return registeredApplicationAt(bookmark_->URL(), error);
  return QBApplicationRecord::initWithBundleIdentifier(bookmark_->bundleIdentifier(), false, error);
}

kr::Ref<const QBApplicationIdentity> QBApplicationIdentity::initWithCoder(RZCoder& coder) {
  // The base fields are decoded first, because the identity string and persona are needed to build
  // the object at the end.
  Decoded base;
  if (!decodeBase(coder, base)) return nullptr;
  // Both classes have to be allowed, since the same key may hold a bookmark or a plain string.
  kr::Ref<KRSetRef> classes = rz::classSet({QBHaldenApplicationIdentityBookmark::staticClass(), RZClass::string()});
  kr::Ref<const kr::Object> value = qb_decodeObjectOfClasses(coder, classes.get(), KRSTR("identityBookmark"));
  // Tested before the value is looked at, so that a decoding error already set on the coder is not
  // replaced by the missing-identity error below.
  if (coder.error()) return nullptr;
  kr::Ref<const QBHaldenApplicationIdentityBookmark> bookmark(rz::cast<QBHaldenApplicationIdentityBookmark>(value.get()));
  if (!bookmark) {
    // Older archives keep the bundle identifier alone.
    if (KRStringRef identifier = kr::as<kr::String>(value.get()))
      bookmark = QBHaldenApplicationIdentityBookmark::initWithURL(nullptr, identifier);
  }
  if (!bookmark) {
    coder.failWithError(Quaybell::makeRZErrorWithDebugDescription(QBApplicationWorkspaceErrorDomain, 118,
                                                                  "-[QBApplicationIdentity initWithCoder:]", 414,
                                                                  "could not decode identity (missing bundleID?)")
                            .get());
    return nullptr;
  }
  // The decoded text is used as it stands. If the archive held none, initWithIdentityBookmark
  // returns null.
  return initWithIdentityBookmark(bookmark.get(), base.identityString.get(), base.personaUniqueString.get(),
                                  base.personaType);
}

void QBApplicationIdentity::encodeWithCoder(RZCoder& coder) const {
  // The base class writes its part first. The bookmark's key must match the one read in
  // initWithCoder, which accepts a bookmark or a string there.
  QBBundleIdentity::encodeWithCoder(coder);
  coder.encodeInt32(classVersion, KRSTR("version"));
  coder.encodeObject(bookmark_.get(), KRSTR("identityBookmark"));
}

bool QBApplicationIdentity::equals(const kr::Object& other) const noexcept {
  // Requires exactly this class. That makes the cast below valid and keeps the comparison the same
  // in both directions, which accepting subclasses might not.
  if (!rz::isMemberOf(&other, staticClass())) return false;
  const auto& identity = static_cast<const QBApplicationIdentity&>(other);
  // Two identities that both lack a bookmark can be equal; one with and one without cannot.
  return isEqualToBundleIdentity(identity) &&
         Quaybell::Identity::equalOrBothAbsent(bookmark_.get(), identity.bookmark_.get());
}

// Built from the same two parts that equals compares, so equal identities get equal hashes. A part
// added to one of the methods must be considered in the other. A missing bookmark counts as zero.
KRHashCode QBApplicationIdentity::hash() const noexcept {
  return Quaybell::Identity::rotatedHash(QBBundleIdentity::hash(), Quaybell::Identity::hashOrZero(bookmark_.get()));
}
