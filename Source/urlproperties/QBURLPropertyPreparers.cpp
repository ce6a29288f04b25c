// QBURLPropertyPreparers.cpp — the shared conventions of the preparers, and
// the values of file, name, type and icon keys.
#include "urlproperties/QBURLPropertyPreparers.h"

#include <string>

#include "DWQ/DWQ.h"
#include "Kelvane/KRArray.h"
#include "Kelvane/KRNumber.h"
#include "Kelvane/KRString.h"
#include "Ostrabase/RZURLResourceKeys.h"
#include "Quaybell/base/KRValueReaders.h"
#include "Quaybell/base/QBCallerIdentity.h"
#include "Quaybell/base/QBDefaults.h"
#include "Quaybell/base/QBErrors.h"
#include "Quaybell/base/QBLogging.h"
#include "Quaybell/binding/QBStrongBinding.h"
#include "Quaybell/database/QBContext.h"
#include "Quaybell/filesystem/QBMimicPreparation.h"
#include "Quaybell/registration/QBFindOrRegister.h"
#include "Quaybell/security/QBQuarantine.h"
#include "Quaybell/session/QBAgentConnection.h"
#include "Quaybell/tables/QBBundleClassification.h"
#include "Quaybell/types/JWTypeFunctions.h"
#include "Quaybell/urlproperties/QBURLProperties.h"
#include "base/QBAssertions.h"
#include "binding/BindingEvaluator.h"
#include "filesystem/FSMimicPopulator.h"
#include "filesystem/FSNodeSandbox.h"
#include "urlproperties/QBDisplayNameFactories.h"

namespace Quaybell::urlproperties {

using kr::Ref;

// ---- Shared conventions ---------------------------------------------------------

void store(_KRURLFileCacheRef cache, KRStringRef key, KRTypeRef value) {
  // A null value is a legitimate argument here: several preparers pass one to record that the
  // question was answered and the property has no value, which differs from returning false.
  _KRURLFileCacheSetPropertyValueForKey(cache, key, value);
}

// Stores one of the two shared Boolean constants, so there is no new object whose ownership has to
// be managed.
void storeBoolean(_KRURLFileCacheRef cache, KRStringRef key, bool value) {
  store(cache, key, value ? kKRBooleanTrue : kKRBooleanFalse);
}

void failWithStatus(OSStatus status, const char* function, ErrorOut error) {
  // The line number recorded is the one of this statement, the same for each caller, so the
  // function name is what tells one failing preparer from another.
  if (error) *error = makeRZError(RZOSStatusErrorDomain, status, function, __LINE__);
}

void failWithStatus(OSStatus status, const char* function, const char* debugDescription, ErrorOut error) {
  // Leaves before building the string and dictionary, which are needed only when the caller wants
  // an error.
  if (!error) return;
  Ref<KRStringRef> text = kr::makeString(debugDescription);
  const void* keys[] = {RZDebugDescriptionErrorKey};
  const void* values[] = {text.get()};
  // The count of 1 must match the length of both arrays above. The dictionary comes from a create
  // call, so it is adopted and released when the function ends.
  Ref<KRDictionaryRef> info = kr::adopt(
      KRDictionaryCreate(nullptr, keys, values, 1, &kKRTypeDictionaryKeyCallBacks, &kKRTypeDictionaryValueCallBacks));
  *error = makeRZError(RZOSStatusErrorDomain, status, function, __LINE__, info.get());
}

// The result reads the other way round from the name: true means go on, false means refused.
// Callers therefore write "if (!refuseMimic(...)) return false;". Some of them then use
// liveNode(node) without a null test, so a node that answers true to canIssueIO() must also be an
// FSNode.
bool refuseMimic(const Node* node, const char* function, ErrorOut error) {
  if (node->canIssueIO()) return true;
  QB_LOG_ERROR(_QBDefaultLog(), "Can't provide property in %s with mimic", function);
  failWithStatus(kQBParamErr, function, "can't provide with mimic", error);
  return false;
}

QBContext* openDatabase(Context& context, ErrorOut error) {
  // The conversion to a pointer yields the database or null; callers must test the result before
  // using it.
  QBContext* opened = context;
  if (!opened && error) {
    // A context can be null without having an error of its own. In that case kQBDataUnavailableErr
    // is reported, so a caller that asked for an error still gets one.
    const RZError* cause = context.error();
    *error = cause ? Ref<const RZError>(cause) : _QBMakeRZError(RZOSStatusErrorDomain, kQBDataUnavailableErr, nullptr);
  }
  return opened;
}

bool readValue(const Node* node, KRStringRef key, FSNodeResourceValueOptions options, Ref<const kr::Object>* out,
               ErrorOut error) {
  return node->getResourceValue(out, key, options, error);
}

std::optional<bool> readBoolean(const Node* node, KRStringRef key) {
  Ref<const kr::Object> value;
  // With the AllowNil option a read can succeed and still give no value, so both the result and
  // the pointer are tested. The error slot is null because an unreadable value and an absent one
  // lead to the same answer.
  if (!node->getResourceValue(&value, key, kFSNodeResourceValueAllowIO | kFSNodeResourceValueAllowNil, nullptr) ||
      !value)
    return std::nullopt;
  return _QBGetBooleanFromKRType(value.get()) != 0;
}

// Takes a node of either kind, live or captured, which is why findOrRegisterBundle can fall back
// to it.
OSStatus findBundle(QBContext* context, const Node* node, QBBundleID* unit, const QBBundleData** data) {
  return _QBFindOrFindOrRegisterBundleNode(context, node, nullptr, kBundleLookupOptions, nullptr, unit, data);
}

OSStatus findOrRegisterBundle(QBContext* context, const Node* node, QBBundleID* unit, const QBBundleData** data) {
  // Captured facts never register anything: they are only looked up.
  if (FSNode* live = liveNode(node))
    return _QBFindOrRegisterBundleNode(context, live, nullptr, kBundleLookupOptions, nullptr, unit, data);
  // Reached when the dynamic cast in liveNode gave null. The caller gets the same kind of status
  // and the same outputs as from the registering call.
  return findBundle(context, node, unit, data);
}

namespace {

// Status of a request for icon data that is not available.
constexpr OSStatus kNoIconDataStatus = kQBNoIconDataErr;

// The preparers for bindings and icon data reach the icon code through this hook object, not by
// direct calls.
const URLPropertyIconServices& iconServices() { return Hooks<URLPropertyIconServices>::get(); }

Ref<KRStringRef> stringValue(const kr::Object* value) {
  // The type is checked before the cast, so null and objects of another type both come back as
  // null and the caller needs a single test. The cast passes through const void* because the two
  // pointer types are not related for static_cast.
  return value && KRGetTypeID(value) == KRStringGetTypeID() ? Ref<KRStringRef>(static_cast<KRStringRef>(
                                                                  static_cast<const void*>(value)))
                                                            : nullptr;
}

// The node's binding as the URL holds it ("_RZURLBindingKey", computed at
// most once per URL).
Ref<const kr::Object> bindingOf(const Node* node) {
  Ref<const kr::Object> binding;
  // The error is dropped on purpose of the callers' contract: a failed read and a missing binding
  // both give null, and the icon preparers then store "no value" and succeed.
  if (!node->getResourceValue(&binding, bindingKey(), kFSNodeResourceValueAllowIO | kFSNodeResourceValueAllowNil,
                              nullptr))
    return nullptr;
  return binding;
}

// The name the UI agent gives the item, for a process that cannot read it.
Ref<KRStringRef> nameFromAgent(const Node* node, KRStringRef suffix) {
  // Each early return in this function gives null without an error. prepareLocalizedNameValue
  // takes null as "no answer" and builds the name locally instead.
  Ref<KRStringRef> path = node->pathWithError(nullptr);
  if (!path) return nullptr;
  dwq_connection_t agent = _QBAgentGetConnection();
  if (!agent) return nullptr;
  dwq_object_t request = dwq_dictionary_create(nullptr, nullptr, 0);
  if (!request) return nullptr;
  // Kept in a named string so that the pointer from c_str() stays valid while the request is
  // filled in.
  const std::string pathText(kr::utf8(path.get()));
  dwq_dictionary_set_int64(request, "cmd", kQBAgentCommandLocalizedName);
  dwq_dictionary_set_string(request, "path", pathText.c_str());
  _QBAgentMessageAddPreferredLanguages(request);
  // The send is synchronous: the calling thread waits here until the agent answers. The request is
  // not needed after that and is released at once, while the reply is kept until its text has been
  // read.
  dwq_object_t reply = dwq_connection_send_message_with_reply_sync(agent, request);
  dwq_release(request);
  Ref<KRStringRef> name;
  // Only a dictionary with status 0 counts as an answer. Any other reply leaves the name null.
  if (reply && dwq_get_type(reply) == DWQ_TYPE_DICTIONARY &&
      static_cast<int32_t>(dwq_dictionary_get_int64(reply, kQBAgentStatusKey)) == 0) {
    if (const char* text = dwq_dictionary_get_string(reply, "displayName")) {
      // The text belongs to the reply, so the string has to be made from it before the reply is
      // released below.
      name = kr::makeString(text);
      if (name && suffix) {
        // The suffix goes on the end of the agent's name through a mutable copy: "Notes" with the
        // suffix "-R" becomes "Notes-R". The result is then copied again so that callers get an
        // immutable string.
        Ref<KRMutableStringRef> joined = kr::adopt(KRStringCreateMutableCopy(nullptr, 0, name.get()));
        KRStringAppend(joined.get(), suffix);
        name = kr::adopt(KRStringCreateCopy(nullptr, joined.get()));
      }
    }
  }
  if (reply) dwq_release(reply);
  return name;
}

}  // namespace

// ---- Package and application -------------------------------------------------------

bool prepareIsPackageValue(Context& context, const Node* node, _KRURLFileCacheRef cache, KRStringRef key, State&,
                           ErrorOut error) {
  QBContext* db = openDatabase(context, error);
  if (!db) return false;
  // The answer is stored as it comes, with no error slot passed, so failing to open the database
  // is the one way this preparer fails.
  storeBoolean(cache, key, _QBNodeIsPackage(db, node, nullptr));
  return true;
}

bool prepareIsApplicationValue(Context& context, const Node* node, _KRURLFileCacheRef cache, KRStringRef key, State&,
                               ErrorOut error) {
  // The first question is asked without a database. Items that are plainly not applications get
  // their false here, and the cost or failure of opening the database is avoided for them.
  if (_QBGetBundleClassForNode(nullptr, node) != kQBBundleClassApplication) {
    storeBoolean(cache, key, false);
    return true;
  }
  QBContext* db = openDatabase(context, error);
  if (!db) return false;
  // Asked again, now with the database, and this second answer decides. An item that passed the
  // first test can still be stored as false here.
  QBBundleClass bundleClass = _QBGetBundleClassForNode(db, node);
  if (bundleClass != kQBBundleClassApplication) {
    storeBoolean(cache, key, false);
    return true;
  }
  // The value is stored before any registration is queued, so the answer does not depend on how
  // the background work turns out.
  storeBoolean(cache, key, true);
  // Captured facts and items in the trash are never queued for registration.
  if (FSNode* live = liveNode(node); live && !node->isInTrash())
    _QBFindOrRegisterBundleNodeInBackground(db, live, &bundleClass, 0);
  return true;
}

// ---- Names ------------------------------------------------------------------------------------

bool prepareLocalizedNameValue(Context& context, const Node* node, _KRURLFileCacheRef cache, KRStringRef key,
                               State& state, ErrorOut error) {
  Ref<KRStringRef> name;
  // The name constructor and the agent route are both skipped in this state. The node's own name
  // is used because it is obtained without going through the context.
  if (_QBContextIsCurrentThreadInitializing()) {
    QB_LOG_DEBUG(_QBDefaultLog(),
                 "Not localizing name for %{private}@ because we are in _QBContextInit() and recursion/deadlock would "
                 "occur.",
                 node->URL());
    name = node->nameWithError(error);
  } else {
    Ref<KRStringRef> suffix = _QBDisplayNameConstructor::suffixForRemoteVettrigs();
    bool askAgent = false;
    // The agent must not send a request to itself, a server process does not ask either, and a
    // node without I/O has nothing to check. These tests come before the sandbox question, which
    // needs a live node.
    if (!_QBIsAgent() && !__QBDefaultsGetSharedInstance()->isServer() && node->canIssueIO()) {
      const FSNode* live = liveNode(node);
      askAgent = live && !FSNodeSandbox::canReadFromSandboxWithAuditToken(live, nullptr);
    }
    // A suffix is reason enough by itself to ask the agent; otherwise the agent is asked only when
    // the sandbox keeps this process from reading the item.
    if (suffix || askAgent) name = nameFromAgent(node, suffix.get());
    // Also covers an agent that was asked and gave nothing: its failure is not reported, and the
    // name is built in this process.
    if (!name) {
      if (const _QBDisplayNameConstructor* dnc =
              URLPropertyProvider::getDisplayNameConstructor(context, node, state, error))
        name = dnc->unlocalizedNameWithContextIfNeeded(context);
    }
  }
  // When a constructor was found but produced no name, nothing here has filled in the error. The
  // shared convention allows false without one.
  if (!name) return false;
  store(cache, key, name.get());
  return true;
}

bool prepareDistinctLocalizedNameValue(Context&, const Node* node, _KRURLFileCacheRef cache, KRStringRef key, State&,
                                       ErrorOut error) {
  if (!refuseMimic(node, "prepareDistinctLocalizedNameValue", error)) return false;
  Ref<const kr::Object> name, localized;
  if (!readValue(node, RZURLNameKey, kFSNodeResourceValueAllowIO, &name, error)) return false;
  if (!readValue(node, RZURLLocalizedNameKey, kFSNodeResourceValueAllowIO, &localized, error)) return false;
  // Both pointers are tested first, so KREqual never receives null.
  const bool equal = name && localized && KREqual(name.get(), localized.get());
  // A localized name is stored only if it adds something. With the name "Music" and the localized
  // name "Music" the result is no value; with "Music" and "Musik" it is "Musik".
  store(cache, key, equal ? nullptr : localized.get());
  return true;
}

bool prepareLocalizedNameDictionaryValue(Context& context, const Node* node, _KRURLFileCacheRef cache, KRStringRef key,
                                         State&, ErrorOut error) {
  if (!refuseMimic(node, "prepareLocalizedNameDictionaryValue", error)) return false;
  // The result maps each localization to a name constructor; the loop below turns every usable
  // constructor into a pair of names.
  Ref<KRDictionaryRef> constructors = displaynames::displayNameConstructorsWithContextIfNeeded(context, node, error);
  if (!constructors) return false;
  const KRIndex count = KRDictionaryGetCount(constructors.get());
  // Two parallel arrays: the entry at index i of one belongs to index i of the other. With a count
  // of 0 they stay empty and the copy call is skipped, yet two empty dictionaries are still
  // stored.
  std::vector<const void*> localizations(static_cast<size_t>(count)), values(static_cast<size_t>(count));
  if (count) KRDictionaryGetKeysAndValues(constructors.get(), localizations.data(), values.data());
  Ref<KRMutableDictionaryRef> shown = kr::adopt(
      KRDictionaryCreateMutable(nullptr, count, &kKRTypeDictionaryKeyCallBacks, &kKRTypeDictionaryValueCallBacks));
  Ref<KRMutableDictionaryRef> hidden = kr::adopt(
      KRDictionaryCreateMutable(nullptr, count, &kKRTypeDictionaryKeyCallBacks, &kKRTypeDictionaryValueCallBacks));
  if (!shown || !hidden)
    raiseAssertionFailure("prepareLocalizedNameDictionaryValue", "QBURLPropertyPreparers",
                          "Failed to create localized name dictionary.");
  for (KRIndex i = 0; i < count; ++i) {
    const _QBDisplayNameConstructor* dnc = displaynames::constructorFromValue(values[static_cast<size_t>(i)]);
    // A value that is not a constructor is passed over, so its localization appears in neither
    // dictionary.
    if (!dnc) continue;
    // The flag chooses whether the extension is part of the name: an item might give "report.txt"
    // for true and "report" for false. The first goes into shown, the second into hidden.
    Ref<KRStringRef> withExtension = dnc->unlocalizedNameWithContextIfNeeded(context, true);
    Ref<KRStringRef> withoutExtension = dnc->unlocalizedNameWithContextIfNeeded(context, false);
    // When both forms read the same, as for a name without an extension, both dictionaries are
    // given the same string object instead of two equal ones.
    if (withExtension && withoutExtension && KREqual(withExtension.get(), withoutExtension.get()))
      withoutExtension = withExtension;
    if (withExtension) KRDictionarySetValue(shown.get(), localizations[static_cast<size_t>(i)], withExtension.get());
    if (withoutExtension)
      KRDictionarySetValue(hidden.get(), localizations[static_cast<size_t>(i)], withoutExtension.get());
  }
  // The cache is given immutable copies, not the dictionaries that were filled in here.
  Ref<KRDictionaryRef> shownCopy = kr::adopt(KRDictionaryCreateCopy(nullptr, shown.get()));
  Ref<KRDictionaryRef> hiddenCopy = kr::adopt(KRDictionaryCreateCopy(nullptr, hidden.get()));
  (void)key;
  // Both keys are filled whichever of them was asked for, since one pass over the constructors
  // yields both. That is why the key argument is not consulted.
  store(cache, _kKRURLLocalizedNameDictionaryKey, shownCopy.get());
  store(cache, _kKRURLLocalizedNameWithExtensionsHiddenDictionaryKey, hiddenCopy.get());
  return true;
}

bool prepareLocalizedNameComponentsValue(Context& context, const Node* node, _KRURLFileCacheRef cache, KRStringRef key,
                                         State& state, ErrorOut error) {
  const _QBDisplayNameConstructor* dnc = URLPropertyProvider::getDisplayNameConstructor(context, node, state, error);
  if (!dnc) return false;
  // Room for two entries, the base name and then the extension. A part that is missing is left
  // out, not replaced by a placeholder, so readers must check the count.
  Ref<KRMutableArrayRef> components = kr::adopt(KRArrayCreateMutable(nullptr, 2, &kKRTypeArrayCallBacks));
  if (!components) {
    failWithStatus(kQBOutOfMemoryErr, "prepareLocalizedNameComponentsValue", error);
    return false;
  }
  Ref<KRStringRef> baseName, extension;
  bool requiresBiDi = false;
  dnc->getUnlocalizedBaseName(&baseName, &extension, &requiresBiDi);
  if (baseName) KRArrayAppendValue(components.get(), baseName.get());
  if (extension) KRArrayAppendValue(components.get(), extension.get());
  Ref<KRArrayRef> copy = kr::adopt(KRArrayCreateCopy(nullptr, components.get()));
  store(cache, key, copy.get());
  return true;
}

bool prepareCanSetHiddenExtensionValue(Context& context, const Node* node, _KRURLFileCacheRef cache, KRStringRef key,
                                       State& state, ErrorOut) {
  // This preparer returns true on every path. It passes no error slot and turns its two obstacles
  // into stored values: no constructor gives false, no database gives no value.
  const _QBDisplayNameConstructor* dnc = URLPropertyProvider::getDisplayNameConstructor(context, node, state, nullptr);
  if (!dnc) {
    storeBoolean(cache, key, false);
    return true;
  }
  // Converts the context directly instead of calling openDatabase, because there is no error to
  // hand back.
  QBContext* db = context;
  if (!db) {
    store(cache, key, nullptr);
    return true;
  }
  storeBoolean(cache, key, dnc->canSetExtensionHiddenWithContext(db));
  return true;
}

// ---- Types ------------------------------------------------------------------------------------

bool prepareTypeIdentifierAndObjectValue(Context& context, const Node* node, _KRURLFileCacheRef cache, KRStringRef key,
                                         State& state, ErrorOut error) {
  QBContext* db = openDatabase(context, error);
  if (!db) return false;
  // The type result lives in the state and can be left from an earlier preparer call. Its data
  // pointer is fetched again from the database now open; if the unit is no longer found, the
  // result is dropped and evaluated anew below. A result without a unit skips this check.
  if (state.typeResult && state.typeResult->unit) {
    const _JWTypeData* data = _JWTypeGet(db->db.get(), state.typeResult->unit);
    if (data)
      state.typeResult->unitData = data;
    else
      state.typeResult.reset();
  }
  // Evaluated only when the state holds no usable result. The new one stays in the state, so a
  // later call with the same state can start from it.
  if (!state.typeResult) {
    TypeEvaluator evaluator(*node);
    state.typeResult = evaluator.evaluateType(db, error);
    if (!state.typeResult) return false;
  }
  Ref<KRStringRef> identifier = state.typeResult->getTypeIdentifier(db);
  // The type object is built only on request for the content type key. The identifier is stored
  // either way, so a request for the content type fills two keys and a request for the identifier
  // fills one.
  if (KREqual(key, _kKRURLContentTypeKey)) {
    Ref<const kr::Object> type;
    if (const _QBJWTypeClassMessages* messages = _QBGetJWTypeClassMessages()) {
      // First choice is a constant type looked up by identifier, tried only when the result has a
      // unit. If that gives nothing, the type is built from the type record.
      if (state.typeResult->unit && identifier)
        type = messages->constantTypeForURLPropertyProviderWithIdentifier(identifier.get());
      if (!type) {
        if (Ref<JWTypeRecord> record = state.typeResult->getTypeRecord(db))
          type = messages->typeForURLPropertyProviderWithTypeRecord(record.get());
      }
    }
    // The type may still be null here, for instance when the class messages are not available; the
    // key then records no value and the call succeeds.
    store(cache, _kKRURLContentTypeKey, type.get());
  }
  // Stored under the fixed identifier key, not under the key argument, which may be the content
  // type key.
  store(cache, kKRURLTypeIdentifierKey, identifier.get());
  return true;
}

namespace {

// Common frame of the kind-string preparers: open the database, make an evaluator for the node,
// let the callable ask its question and store the answer. A null answer is a failure here, never a
// stored "no value".
template <class Ask>
QB_NODISCARD bool prepareKind(Context& context, const Node* node, _KRURLFileCacheRef cache, KRStringRef key, ErrorOut error,
                 Ask ask) {
  QBContext* db = openDatabase(context, error);
  if (!db) return false;
  BindingEvaluator evaluator = BindingEvaluator::CreateWithNode(node);
  // The callable always gets a real error slot, even if the caller passed none. The error is
  // copied out only on failure and only when wanted.
  Ref<const RZError> kindError;
  Ref<const kr::Object> answer = ask(evaluator, db, &kindError);
  if (!answer) {
    if (error) *error = kindError;
    return false;
  }
  store(cache, key, answer.get());
  return true;
}

}  // namespace

bool prepareLocalizedTypeDescriptionWithPlatformInfoValue(Context& context, const Node* node, _KRURLFileCacheRef cache,
                                                          KRStringRef key, State&, ErrorOut error) {
  return prepareKind(context, node, cache, key, error, [](BindingEvaluator& e, QBContext* db, ErrorOut err) {
    // The string returned by the evaluator is a temporary that lives to the end of the return
    // statement, so the Ref that is handed back must be built from it within that same statement.
    return Ref<const kr::Object>(rz::object(e.getLocalizedKindStringWithArchitectureDescription(db, nullptr, err).get()));
  });
}

bool prepareLocalizedTypeDescriptionValue(Context& context, const Node* node, _KRURLFileCacheRef cache,
                                          KRStringRef key, State&, ErrorOut error) {
  // Same path as the preparer above, but the question leaves out the architecture description.
  return prepareKind(context, node, cache, key, error, [](BindingEvaluator& e, QBContext* db, ErrorOut err) {
    return Ref<const kr::Object>(rz::object(e.getLocalizedKindString(db, nullptr, err).get()));
  });
}

bool prepareLocalizedTypeDescriptionDictionaryValue(Context& context, const Node* node, _KRURLFileCacheRef cache,
                                                    KRStringRef key, State&, ErrorOut error) {
  // Unlike the two single-string preparers above, the dictionary one does not work from captured
  // facts.
  if (!refuseMimic(node, "prepareLocalizedTypeDescriptionDictionaryValue", error)) return false;
  return prepareKind(context, node, cache, key, error, [](BindingEvaluator& e, QBContext* db, ErrorOut err) {
    return Ref<const kr::Object>(rz::object(e.getLocalizedKindStringDictionary(db, err).get()));
  });
}

// ---- Binding and icons ------------------------------------------------------------------------

bool prepareBindingValue(Context&, const Node* node, _KRURLFileCacheRef cache, KRStringRef key, State&,
                         ErrorOut error) {
  if (!refuseMimic(node, "prepareBindingValue", error)) return false;
  KRTypeRef flattened = nullptr;
  Ref<const kr::Object> flattenedData;
  // Flattened icon data already in the cache serves as input for the binding. It is used once: the
  // entry is cleared after being picked up, so a later call does not see it again.
  if (_KRURLFileCacheGetPropertyValueForKey(cache, _kKRURLEffectiveIconFlattenedReferenceDataKey, &flattened) &&
      flattened) {
    // A reference is taken before the cache entry is cleared; in the other order the pointer could
    // be left without an owner.
    flattenedData = Ref<const kr::Object>(rz::object(flattened));
    _KRURLFileCacheClearPropertyValueForKey(cache, _kKRURLEffectiveIconFlattenedReferenceDataKey);
  }
  KRTypeRef binding = nullptr;
  if (!iconServices().copyBindingForNode(node, flattenedData.get(), &binding, error)) return false;
  // The hook hands over a copy, so it is adopted, not retained again. It must stay owned until the
  // store below is done.
  Ref<const kr::Object> owned = kr::adopt(rz::object(binding));
  store(cache, key, owned.get());
  return true;
}

bool prepareEffectiveIconValue(Context&, const Node*, _KRURLFileCacheRef cache, KRStringRef key, State&, ErrorOut) {
  // Answers without looking at the node, so it succeeds for live and captured nodes alike.
  store(cache, key, nullptr);
  return true;
}

bool prepareEffectiveIconValue_NS(Context&, const Node* node, _KRURLFileCacheRef cache, KRStringRef key, State&,
                                  ErrorOut error) {
  if (!refuseMimic(node, "prepareEffectiveIconValue_NS", error)) return false;
  Ref<const kr::Object> binding = bindingOf(node);
  // Without a binding the hook is not called and the image stays null, which is stored as "no
  // value" and not reported as an error.
  Ref<const kr::Object> image =
      binding ? kr::adopt(rz::object(iconServices().copyImageForBinding(binding.get()))) : nullptr;
  store(cache, key, image.get());
  return true;
}

bool prepareEffectiveIconImageDataValue(Context&, const Node* node, _KRURLFileCacheRef, KRStringRef, State&,
                                        ErrorOut error) {
  // This preparer has no success path. A captured node fails with the parameter error, a live one
  // with the status for missing icon data, and nothing is written to the cache.
  if (!refuseMimic(node, "prepareEffectiveIconImageDataValue", error)) return false;
  // Icon image data comes from an icon framework this platform lacks: no data.
  failWithStatus(kNoIconDataStatus, "prepareEffectiveIconImageDataValue", error);
  return false;
}

bool prepareEffectiveIconFlattenedReferenceDataValue(Context&, const Node* node, _KRURLFileCacheRef cache,
                                                     KRStringRef key, State&, ErrorOut error) {
  if (!refuseMimic(node, "prepareEffectiveIconFlattenedReferenceDataValue", error)) return false;
  Ref<const kr::Object> binding = bindingOf(node);
  // Follows the same steps as the icon image: a missing binding or missing data is stored as "no
  // value". prepareBindingValue is the reader of this key's cached data.
  Ref<const kr::Object> data =
      binding ? kr::adopt(rz::object(iconServices().copyFlattenedDataForBinding(binding.get()))) : nullptr;
  store(cache, key, data.get());
  return true;
}

bool prepareTypeBindingValue(Context&, const Node* node, _KRURLFileCacheRef cache, KRStringRef key, State&,
                             ErrorOut error) {
  // Refused before the binding is read, because bindingOf hides its errors and the refusal would
  // otherwise look like an item without a binding.
  if (!refuseMimic(node, "prepareTypeBindingValue", error)) return false;
  Ref<const kr::Object> binding = bindingOf(node);
  Ref<const kr::Object> data =
      binding ? kr::adopt(rz::object(iconServices().copyTypeBindingDataForBinding(binding.get()))) : nullptr;
  store(cache, key, data.get());
  return true;
}

// ---- Labels -------------------------------------------------------------------------------------

namespace {

// Label names and colours come from a human-interface library this platform
// lacks; a label other than 0 has no name or colour to give (-4).
QB_NODISCARD bool getLocalizedLabelAndColor(const Node* node, const char* function, ErrorOut error) {
  Ref<const kr::Object> label;
  if (!readValue(node, RZURLLabelNumberKey, kFSNodeResourceValueAllowIO | kFSNodeResourceValueAllowNil, &label, error))
    return false;
  // Starts at 0 so that a missing label, or one that is not a number, counts as no label. Label 0
  // returns true and the caller stores no value; label 6 returns false with kQBUnimplementedErr.
  int32_t number = 0;
  if (label && KRGetTypeID(label.get()) == KRNumberGetTypeID())
    KRNumberGetValue(static_cast<KRNumberRef>(static_cast<const void*>(label.get())), kKRNumberSInt32Type, &number);
  if (number == 0) return true;
  failWithStatus(kQBUnimplementedErr, function, error);
  return false;
}

}  // namespace

bool prepareLabelColorValue(Context&, const Node* node, _KRURLFileCacheRef cache, KRStringRef key, State&,
                            ErrorOut error) {
  if (!refuseMimic(node, "prepareLabelColorValue", error)) return false;
  // Passes its own name along so that the error names this preparer and not the shared helper.
  // Success means there is no label, hence the null stored next.
  if (!getLocalizedLabelAndColor(node, "prepareLabelColorValue", error)) return false;
  store(cache, key, nullptr);
  return true;
}

bool prepareLocalizedLabelValue(Context&, const Node* node, _KRURLFileCacheRef cache, KRStringRef key, State&,
                                ErrorOut error) {
  if (!refuseMimic(node, "prepareLocalizedLabelValue", error)) return false;
  // Same rule as for the colour: the helper succeeds only for label 0, and then there is no text
  // to store.
  if (!getLocalizedLabelAndColor(node, "prepareLocalizedLabelValue", error)) return false;
  store(cache, key, nullptr);
  return true;
}

// ---- Volume, quarantine, strong binding ----------------------------------------------------------

bool prepareVolumeLocalizedNameValue(Context&, const Node* node, _KRURLFileCacheRef cache, KRStringRef key, State&,
                                     ErrorOut error) {
  if (!refuseMimic(node, "prepareVolumeLocalizedNameValue", error)) return false;
  // The result of liveNode is used without a null test, which depends on the refusal just above
  // having run first.
  Ref<FSNode> volume = liveNode(node)->volumeNodeWithFlags(kFSNodeFlagNoCacheExpiry, error);
  if (!volume) return false;
  Ref<const kr::Object> name;
  // The name is read from the volume's node, not from the node asked about. AllowNil lets a volume
  // without a localized name end as "no value" instead of a failure.
  if (!readValue(volume.get(), RZURLLocalizedNameKey, kFSNodeResourceValueAllowIO | kFSNodeResourceValueAllowNil,
                 &name, error))
    return false;
  store(cache, key, name.get());
  return true;
}

bool prepareQuarantineValue(Context&, const Node* node, _KRURLFileCacheRef cache, KRStringRef key, State&,
                            ErrorOut error) {
  if (!refuseMimic(node, "prepareQuarantineValue", error)) return false;
  Boolean quarantined = false;
  KRDictionaryRef properties = nullptr;
  OSStatus status;
  // One preparer serves two keys: for the volume key it looks up the mount point's properties, for
  // any other key those of the item itself.
  if (KREqual(key, _kKRURLVolumeQuarantinePropertiesKey)) {
    Ref<const kr::Object> mountPoint;
    (void)readValue(node, _kKRURLVolumeMountPointStringKey, kFSNodeResourceValueAllowIO | kFSNodeResourceValueAllowNil,
                    &mountPoint, nullptr);
    // A mount point that could not be read and one that is not a string both give a null path,
    // which becomes kQBDataErr on the next line.
    Ref<KRStringRef> path = stringValue(mountPoint.get());
    status = path ? _QBCopyMountPointQuarantineProperties(path.get(), &quarantined, &properties) : kQBDataErr;
  } else {
    status = _QBCopyNodeQuarantineProperties(liveNode(node), &quarantined, &properties);
  }
  // Adopted before the status is looked at, so a dictionary that came back is released on the
  // failing path too.
  Ref<KRDictionaryRef> owned = kr::adopt(properties);
  if (status != 0) {
    failWithStatus(status, "prepareQuarantineValue", error);
    return false;
  }
  // The flag decides, not the dictionary: if the item is not quarantined, no value is stored even
  // when properties were returned.
  store(cache, key, quarantined ? owned.get() : nullptr);
  return true;
}

bool prepareCanSetStrongBindingValue(Context& context, const Node* node, _KRURLFileCacheRef cache, KRStringRef key,
                                     State&, ErrorOut error) {
  if (!refuseMimic(node, "prepareCanSetStrongBindingValue", error)) return false;
  QBContext* db = openDatabase(context, error);
  if (!db) return false;
  bool allowed = false;
  // The return value says whether the question could be answered, and allowed holds the answer. A
  // "no" is stored as false and is not an error.
  if (!IsStrongBindingAllowedForNode(db, liveNode(node), 0, &allowed, error)) return false;
  storeBoolean(cache, key, allowed);
  return true;
}

bool prepareStrongBindingValue(Context& context, const Node* node, _KRURLFileCacheRef cache, KRStringRef key, State&,
                               ErrorOut error) {
  if (!refuseMimic(node, "prepareStrongBindingValue", error)) return false;
  QBContext* db = openDatabase(context, error);
  if (!db) return false;
  Ref<FSNode> application;
  Ref<const RZError> bindingError;
  if (!CopyStrongBindingForNode(db, liveNode(node), 0, &application, nullptr, &bindingError)) {
    // Having no application is a normal answer and is stored as "no value". Every other status is
    // passed on as a failure with its error.
    if (_QBGetOSStatusFromRZError(bindingError.get()) == kQBApplicationNotFoundErr) {
      store(cache, key, nullptr);
      return true;
    }
    if (error) *error = bindingError;
    return false;
  }
  // Guards the URL() call below: success without an application is turned into an error instead of
  // a null dereference.
  if (!application) {
    failWithStatus(kQBUnknownError, "prepareStrongBindingValue", error);
    return false;
  }
  store(cache, key, application->URL());
  return true;
}

// ---- Mimic preparers ---------------------------------------------------------------------------

bool prepareIsPackageMimic(FSMimicPopulator* populator, _KRURLFileCacheRef, KRStringRef, State&, ErrorOut error) {
  // Like the other mimic preparers here, this one works on the populator alone and leaves the
  // cache, key and state untouched. The facts are captured for a later answer; no value is stored
  // now.
  return _QBPrepareMimicForIsPackage(populator, error);
}

bool prepareIsApplicationMimic(FSMimicPopulator* populator, _KRURLFileCacheRef, KRStringRef, State&, ErrorOut error) {
  // Captures what the bundle class question needs, the question prepareIsApplicationValue asks of
  // its node.
  return _QBPrepareMimicForBundleClass(populator, error);
}

bool prepareAppFlagsMimic(FSMimicPopulator* populator, _KRURLFileCacheRef, KRStringRef, State&, ErrorOut error) {
  return _QBPrepareMimicForBundleLookup(populator, error);
}

bool prepareMimicForBundleLookup(FSMimicPopulator* populator, _KRURLFileCacheRef, KRStringRef, State&,
                                 ErrorOut error) {
  // Does the same work as prepareAppFlagsMimic, so a change to what a bundle lookup captures
  // reaches both.
  return _QBPrepareMimicForBundleLookup(populator, error);
}

bool prepareDNCMimic(FSMimicPopulator* populator, _KRURLFileCacheRef, KRStringRef, State&, ErrorOut error) {
  return displaynames::prepareMimicWithPopulator(populator, error);
}

bool prepareTypeMimic(FSMimicPopulator* populator, _KRURLFileCacheRef, KRStringRef, State&, ErrorOut error) {
  // Capture is left to TypeEvaluator, the class that prepareTypeIdentifierAndObjectValue evaluates
  // with, so both sides follow the same class.
  return TypeEvaluator::PrepareMimicForTypeEvaluation(populator, error);
}

bool prepareBindingMimic(FSMimicPopulator* populator, _KRURLFileCacheRef, KRStringRef, State&, ErrorOut error) {
  // BindingEvaluator is also what prepareKind uses, so its captured facts suit the kind strings;
  // prepareBindingValue itself refuses captured nodes.
  return BindingEvaluator::PrepareMimicForBinding(populator, error);
}

}  // namespace Quaybell::urlproperties
