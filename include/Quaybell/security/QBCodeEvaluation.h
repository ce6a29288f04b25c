// QBCodeEvaluation.h — the interface through which another program (the
// component that evaluates code when a program is first opened) shows the
// user-visible side of an evaluation: progress, prompts and follow-up
// actions, all carried out by the code-evaluation UI service of the right
// user.
//
// QBCodeEvaluationClientManager (one per process, sharedManager()) keeps one
// connection per user to the service named by QBCE_SERVICE_NAME, else
// "com.orvane.stratabase.code-evaluation", and routes the service's answers
// back. A connection that breaks answers every waiting prompt of its user
// with response 0 ("Error") and an error of "QBCodeEvaluationPromptResponseDomain",
// marks that user's evaluations as having lost their UI, and is made again
// on the next request.
//
// An evaluation of a system process (user ID below 500, or no user) is shown
// to the user at the console when that user is an administrator: a member
// of the administrators' group, "sudo" unless the embedding program sets
// another (setAdministratorGroup). Otherwise it belongs to no user and shows
// nothing.
//
// QBCodeEvaluation drives one evaluation. Its progress UI appears only for
// work that lasts more than 2 seconds and is updated at most every 0.1
// second; the clock is injectable for tests (setClock).
#pragma once

#include "OstrabaseIPC/RZDWQConnection.h"
#include "OstrabaseIPC/RZDWQInterface.h"
#include "Quaybell/security/QBCodeEvaluationInfo.h"

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>

QB_EXTERN_C_BEGIN
QB_EXPORT extern const KRStringRef QBCodeEvaluationPromptResponseDomain;  // "QBCodeEvaluationPromptResponseDomain"
QB_EXTERN_C_END

class QBCodeEvaluation;

using QBCodeEvaluationPromptHandler = std::function<void(QBCEPromptResponse response, const RZError* error)>;

// The two protocols, as new interfaces without handlers: what the manager
// sends to the service, and what the service sends back.
QB_EXPORT kr::Ref<RZDWQInterface> QBCodeEvaluationServerInterface();
QB_EXPORT kr::Ref<RZDWQInterface> QBCodeEvaluationClientInterface();

// One prompt waiting for its answer.
class QB_EXPORT QBCodeEvaluationOperation final : public RZObject {
  RZ_DECLARE_CLASS(QBCodeEvaluationOperation);
  static kr::Ref<QBCodeEvaluationOperation> initWithInfo(QBCodeEvaluationInfo* info,
                                                         QBCodeEvaluationPromptHandler handler);
  KRUUIDRef identifier() const noexcept { return identifier_.get(); }
  QBCodeEvaluationInfo* info() const noexcept { return info_.get(); }
  const QBCodeEvaluationPromptHandler& handler() const noexcept { return handler_; }

 private:
  QBCodeEvaluationOperation() = default;
  kr::Ref<KRUUIDRef> identifier_;
  kr::Ref<QBCodeEvaluationInfo> info_;
  QBCodeEvaluationPromptHandler handler_;
};

class QB_EXPORT QBCodeEvaluationClientManager final : public RZObject {
  RZ_DECLARE_CLASS(QBCodeEvaluationClientManager);

  static QBCodeEvaluationClientManager* sharedManager();

  // Where system processes' alerts go: the console owner and the
  // administrators' group.
  void setAdministratorGroup(std::string name);
  // Replaces the console-owner lookup (tests); null restores the default.
  void setConsoleOwnerSource(std::function<bool(uid_t*)> source);

  void registerEvaluation(QBCodeEvaluation* evaluation);
  void unregisterEvaluation(QBCodeEvaluation* evaluation);
  void registerOperation(QBCodeEvaluationOperation* operation);
  void unregisterOperation(QBCodeEvaluationOperation* operation);
  kr::Ref<QBCodeEvaluationOperation> fetchOperationWithIdentifier(KRUUIDRef identifier);
  std::vector<kr::Ref<QBCodeEvaluationOperation>> opMapCopy();

  kr::Ref<RZDWQConnection> connectionForUID(uint32_t uid);
  void _cleanUpConnectionForUID(uint32_t uid);
  void _unregisterConnectionForUID(uint32_t uid);
  bool getUIDForSystemProcessAlertsForUID(uint32_t* outUID, uint32_t uid);

  bool presentPrompt(QBCEPromptType type, QBCodeEvaluationPromptOptions options, QBCodeEvaluationInfo* info,
                     QBCodeEvaluationPromptHandler completion);
  bool updateQuarantineFlags(QBCodeEvaluationInfo* info, uint32_t setFlags, uint32_t clearFlags);
  void startProgress(QBCodeEvaluationInfo* info);
  void updateProgress(QBCodeEvaluationInfo* info);
  void finishProgress(QBCodeEvaluationInfo* info);

  // The forwarding family: one message to the record's user's service.
  void registerWithQuaybellForInfo(QBCodeEvaluationInfo* info);
  void moveItemToTrashForInfo(QBCodeEvaluationInfo* info);
  void moveItemToTrashForInfo(QBCodeEvaluationInfo* info, std::function<void(const RZError*, KRURLRef)> reply);
  void ejectVolumeForInfo(QBCodeEvaluationInfo* info);
  void showOriginForInfo(QBCodeEvaluationInfo* info);
  void showInPathwickForInfo(QBCodeEvaluationInfo* info);
  void showInTrialwingForInfo(QBCodeEvaluationInfo* info);
  void showSecurityPreferencesForInfo(QBCodeEvaluationInfo* info, KRStringRef anchor);
  void restoreOriginalNameAndIconForInfo(QBCodeEvaluationInfo* info);

  // What the service sends back.
  void handlePromptResponse(QBCEPromptResponse response, const QBCodeEvaluationInfo* info, KRUUIDRef identifier);
  void handleProgressCancelForIdentifier(KRUUIDRef identifier);

  static bool _checkAllowed32BitHostProcess(KRStringRef signingID);

  const dispatch::Queue& serialQueue() const noexcept { return serialQueue_; }

  ~QBCodeEvaluationClientManager() override;

 private:
  QBCodeEvaluationClientManager();
  void forward(const char* method, QBCodeEvaluationInfo* info, const char* selector, RZDWQArguments arguments,
               RZDWQReplyBlock reply = {});

  // Guards the maps, the evaluations and the settings; a connection is made under it, and an
  // evaluation's and its info's locks nest inside.
  std::mutex propertiesLock_;
  dispatch::Queue serialQueue_;
  kr::Ref<RZDWQInterface> clientInterface_;
  kr::Ref<RZDWQInterface> serverInterface_;
  std::map<uint32_t, kr::Ref<RZDWQConnection>> connMap_;
  std::map<std::string, kr::Ref<QBCodeEvaluationOperation>> opMap_;  // by the identifier's text
  std::set<QBCodeEvaluation*> evaluations_;
  std::string administratorGroup_ = "sudo";
  std::function<bool(uid_t*)> consoleOwner_;
};

class QB_EXPORT QBCodeEvaluation final : public RZObject {
  RZ_DECLARE_CLASS(QBCodeEvaluation);

  // Seconds on a monotonic clock; tests set their own (null: the default).
  using Clock = double (*)();
  static void setClock(Clock clock);

  static kr::Ref<QBCodeEvaluation> initWithURL(KRURLRef url, uint32_t userID, KRURLRef displayBundleURL,
                                               KRStringRef teamName);
  // An evaluation of "/" for user 0.
  static kr::Ref<QBCodeEvaluation> init();
  static kr::Ref<QBCodeEvaluation> initWithInfo(QBCodeEvaluationInfo* info);

  // Whether the item's file-manager information has its custom-icon flag
  // (0x400 in the 16-bit flags at byte 8); false when it cannot be read.
  static bool URLHasCustomIcon(KRURLRef url);
  // Whether the application at url was renamed; false until application
  // records tell.
  static bool URLIsRenamedApp(KRURLRef url);
  bool isRenamed() const;
  bool hasCustomIcon() const;

  QBCodeEvaluationInfo* info() const noexcept { return info_.get(); }
  // The record's properties: copies of its values (null when unset), and
  // setters that store copies. identifier, url, uid, teamName and
  // displayBundleURL are read-only here.
  KRUUIDRef identifier() const noexcept { return info_->identifier(); }
  kr::Ref<KRURLRef> url() const { return info_->url(); }
  uint32_t uid() const { return info_->uid(); }
  kr::Ref<KRStringRef> teamName() const { return info_->teamName(); }
  kr::Ref<KRURLRef> displayBundleURL() const { return info_->displayBundleURL(); }
  kr::Ref<KRURLRef> processURL() const { return info_->urlValue(Field::processURL); }
  void setProcessURL(KRURLRef value) { (void)info_->setValue(Field::processURL, rz::object(value)); }
  kr::Ref<KRURLRef> responsibleURL() const { return info_->urlValue(Field::responsibleURL); }
  void setResponsibleURL(KRURLRef value) { (void)info_->setValue(Field::responsibleURL, rz::object(value)); }
  // The same property under its other name.
  kr::Ref<KRURLRef> responsibleBundleURL() const { return responsibleURL(); }
  void setResponsibleBundleURL(KRURLRef value) { setResponsibleURL(value); }
  kr::Ref<KRStringRef> signingID() const { return info_->stringValue(Field::signingID); }
  void setSigningID(KRStringRef value) { (void)info_->setValue(Field::signingID, rz::object(value)); }
  kr::Ref<KRStringRef> processSigningID() const { return info_->stringValue(Field::processSigningID); }
  void setProcessSigningID(KRStringRef value) { (void)info_->setValue(Field::processSigningID, rz::object(value)); }
  kr::Ref<KRStringRef> responsibleSigningID() const { return info_->stringValue(Field::responsibleSigningID); }
  void setResponsibleSigningID(KRStringRef value) {
    (void)info_->setValue(Field::responsibleSigningID, rz::object(value));
  }
  kr::Ref<KRStringRef> malwareName() const { return info_->stringValue(Field::malwareName); }
  void setMalwareName(KRStringRef value) { (void)info_->setValue(Field::malwareName, rz::object(value)); }
  kr::Ref<KRStringRef> teamID() const { return info_->stringValue(Field::teamID); }
  void setTeamID(KRStringRef value) { (void)info_->setValue(Field::teamID, rz::object(value)); }
  kr::Ref<KRStringRef> processTeamID() const { return info_->stringValue(Field::processTeamID); }
  void setProcessTeamID(KRStringRef value) { (void)info_->setValue(Field::processTeamID, rz::object(value)); }
  kr::Ref<KRStringRef> responsibleTeamID() const { return info_->stringValue(Field::responsibleTeamID); }
  void setResponsibleTeamID(KRStringRef value) { (void)info_->setValue(Field::responsibleTeamID, rz::object(value)); }
  bool isNotarized() const { return info_->isNotarized(); }
  void setNotarized(bool value) { info_->setNotarized(value); }
  kr::Ref<KRDateRef> notarizationDate() const;
  void setNotarizationDate(KRDateRef value) { (void)info_->setValue(Field::notarizationDate, rz::object(value)); }
  bool isMovedToTrash() const { return info_->isMovedToTrash(); }
  void setMovedToTrash(bool value) { info_->setMovedToTrash(value); }
  kr::Ref<KRURLRef> trashedURL() const { return info_->urlValue(Field::trashedURL); }
  void setTrashedURL(KRURLRef value) { (void)info_->setValue(Field::trashedURL, rz::object(value)); }
  bool mayPresentUI() const noexcept { return true; }
  bool haveProgress() const;
  bool lostUIConnection() const;
  void setLostUIConnection();
  std::function<void()> cancellationHandler() const;

  void startWithCancellationHandler(std::function<void()> handler);
  void finish();
  bool presentPrompt(QBCEPromptType type, QBCodeEvaluationPromptOptions options,
                     QBCodeEvaluationPromptHandler completion);
  bool setQuarantineFlags(uint32_t setFlags, uint32_t clearFlags);
  void registerWithQuaybell();
  void moveItemToTrash();
  void moveItemToTrashWithReply(std::function<void(const RZError*, KRURLRef)> reply);
  void ejectVolume();
  void showOrigin();
  void showInPathwick();
  void showInTrialwing();
  void showSecurityPreferencesAnchor(KRStringRef anchor);
  void restoreOriginalNameAndIcon();
  void finishProgress();

  int64_t totalUnits() const;
  void setTotalUnits(int64_t value);
  int64_t completedUnits() const;
  void setCompletedUnits(int64_t value);

  ~QBCodeEvaluation() override;

 private:
  using Field = QBCodeEvaluationInfo::Field;
  explicit QBCodeEvaluation(kr::Ref<QBCodeEvaluationInfo> info) : info_(std::move(info)) {}
  QBCodeEvaluationClientManager* currentManager() const;
  void _refreshProgress();
  void _finishProgress();

  const kr::Ref<QBCodeEvaluationInfo> info_;
  mutable std::mutex stateLock_;  // manager_ and the cancellation handler
  QBCodeEvaluationClientManager* manager_ = nullptr;
  std::function<void()> cancellationHandler_;
  mutable std::mutex progressLock_;  // guards the three fields below; stateLock_ nests inside
  bool haveLastUpdate_ = false;
  double lastUpdate_ = 0;
  bool haveProgress_ = false;
  std::atomic<bool> lostUIConnection_{false};
};
