// QBCodeEvaluationInfo.h — the record of one evaluated item that travels with
// every message between a code evaluation and the code-evaluation UI
// service, and the name tables of the prompts that evaluation may ask.
//
// What the record guarantees:
// - A new record has a new random identifier; equality and hash are the
//   identifier's alone (any other value may differ).
// - Every property may be read and changed from any thread: each access is
//   atomic, and object values are copied in and out.
// - Secure coding: each key is read with its own class (the URLs as URLs, the
//   texts as strings, "notarizationDate" as a date, "identifier" as a UUID)
//   and "results" as a dictionary whose keys and values, at any depth, may
//   only be dictionaries, strings and numbers. A value of another class
//   fails the decoding (RZMochrelErrorDomain, 4864): nothing of the record
//   is made. A record without its identifier cannot be matched to anything
//   and fails too (4865).
#pragma once

#include "Ostrabase/RZCoder.h"
#include "Ostrabase/RZObject.h"
#include "Quaybell/base/QBBase.h"

#include <cstdint>
#include <mutex>

// The user ID that stands for no user.
inline constexpr uint32_t kQBCodeEvaluationNoUser = 0xFFFFFFFEu;

QB_EXTERN_C_BEGIN
// Keys of a record's results.
QB_EXPORT extern const KRStringRef _QBCEResultSubmitMalwareReportKey;    // "QBCEResultSubmitMalwareReport"
QB_EXPORT extern const KRStringRef _QBCEResultUnquarantineServerKey;     // "QBCEResultUnquarantineServer"
QB_EXPORT extern const KRStringRef _QBCEResultUnquarantineDiskImageKey;  // "QBCEResultUnquarantineDiskImage"
QB_EXPORT extern const KRStringRef _QBCEResultAlwaysAllowDeveloperKey;   // "QBCEResultAlwaysAllowDeveloper"
QB_EXTERN_C_END

// The prompts an evaluation may ask, and the user's answers to them.
using QBCEPromptType = int64_t;
using QBCEPromptResponse = int64_t;
using QBCodeEvaluationPromptOptions = uint64_t;

// The name of a prompt type ("Signature" … "InvalidBetaProfile"; "Unknown
// (<n>)" for any other value), of a response ("Error" … "Send to Orvane";
// "Unknown (<n>)"). New strings.
QB_EXPORT KRStringRef StringFromQBCEPromptType(QBCEPromptType type);
QB_EXPORT KRStringRef StringFromQBCEPromptResponse(QBCEPromptResponse response);
// True for no option and for exactly one option bit.
QB_EXPORT bool isOneOrNoneQBCodeEvaluationPromptOptionsSet(QBCodeEvaluationPromptOptions options);

class QB_EXPORT QBCodeEvaluationInfo final : public RZObject {
  RZ_DECLARE_CLASS(QBCodeEvaluationInfo);

  // A record with a new identifier and every other value empty.
  static kr::Ref<QBCodeEvaluationInfo> init();

  // The object properties, in coding order after "identifier".
  enum class Field : uint8_t {
    url,
    teamName,
    displayBundleURL,
    processURL,
    responsibleURL,
    signingID,
    processSigningID,
    responsibleSigningID,
    teamID,
    processTeamID,
    responsibleTeamID,
    malwareName,
    notarizationDate,
    trashedURL,
    count_
  };
  // The key of a field ("url", …); its class (URL, string or date).
  static KRStringRef keyOf(Field field) noexcept;
  static const RZClass* classOf(Field field) noexcept;

  KRUUIDRef identifier() const noexcept { return identifier_.get(); }  // never changes

  // A copy of the field's value (null when unset); setting stores a copy.
  // A value of another class than the field's is not stored (false).
  kr::Ref<const kr::Object> value(Field field) const;
  bool setValue(Field field, const kr::Object* value);

  // Typed forms of the fields.
  kr::Ref<KRURLRef> url() const { return urlValue(Field::url); }
  void setURL(KRURLRef url) { (void)setValue(Field::url, rz::object(url)); }
  kr::Ref<KRURLRef> displayBundleURL() const { return urlValue(Field::displayBundleURL); }
  kr::Ref<KRStringRef> teamName() const { return stringValue(Field::teamName); }
  kr::Ref<KRURLRef> urlValue(Field field) const;
  kr::Ref<KRStringRef> stringValue(Field field) const;

  uint32_t uid() const;
  void setUID(uint32_t uid);
  bool isNotarized() const;
  void setNotarized(bool value);
  bool isMovedToTrash() const;
  void setMovedToTrash(bool value);
  int64_t totalUnits() const;
  void setTotalUnits(int64_t value);
  int64_t completedUnits() const;
  void setCompletedUnits(int64_t value);
  bool isDeterminate() const { return totalUnits() > 0; }

  // The prompts' results (held, not copied).
  kr::Ref<KRDictionaryRef> results() const;
  void setResults(KRDictionaryRef results);

  // "path=<url's path> team=<team name> uid=<uid> bundle=<bundle's path>".
  KRStringRef copyDescription() const override;
  bool equals(const kr::Object& other) const noexcept override;
  KRHashCode hash() const noexcept override;

  void encodeWithCoder(RZCoder& coder) const override;
  static kr::Ref<const QBCodeEvaluationInfo> initWithCoder(RZCoder& coder);

 private:
  explicit QBCodeEvaluationInfo(kr::Ref<KRUUIDRef> identifier) : identifier_(std::move(identifier)) {}
  const kr::Ref<KRUUIDRef> identifier_;
  mutable std::mutex lock_;  // guards every field below; nothing nests inside
  kr::Ref<const kr::Object> fields_[size_t(Field::count_)];
  kr::Ref<KRDictionaryRef> results_;
  uint32_t uid_ = 0;
  bool notarized_ = false;
  bool movedToTrash_ = false;
  int64_t totalUnits_ = 0;
  int64_t completedUnits_ = 0;
};
