// The settings daemon and client roles of SettingsProcessSupport.h.
#include <cstdlib>
#include <iostream>
#include <map>
#include <sstream>

#include "Kelvane/KRNumber.h"
#include "Quaybell/base/QBErrors.h"
#include "SettingsProcessSupport.h"
#include "SettingsTestSupport.h"
#include "database/QBDReadService.h"
#include "filesystem/FSNode.h"
#include "Quaybell/settings/QBArchitecturePreference.h"
#include "Quaybell/tables/QBAlias.h"
#include "Source/tables/ScratchDatabase.h"
#include "base/NotifyToken.h"
#include "filesystem/FSNodeBookmark.h"
#include "settings/QBCapability.h"
#include "settings/QBPrefsStorage.h"
#include "settings/QBPrefsStorageRequests.h"
#include "settings/QBSettingsSupport.h"
#include "Quaybell/settings/QBSettingsStore.h"
#include "tables/QBDModifyService.h"

namespace settingsroles {

using dbprocess::say;
using kr::Ref;
using Quaybell::PrefsStorage;
using namespace settingstest;

// A null error reads as 0, so an answer such as "none 0" means that there was no value and no
// error was reported either.
std::string statusText(const Ref<const RZError>& error) {
  return std::to_string(error ? _QBGetOSStatusFromRZError(error.get()) : 0);
}
// The status and, when the error has one, its debug description.
std::string errorText(const Ref<const RZError>& error) {
  KRStringRef debug = error ? Quaybell::settings::asString(error->userInfoValue(RZDebugDescriptionErrorKey)) : nullptr;
  return statusText(error) + (debug ? " " + std::string(kr::utf8(debug)) : "");
}

// One line: the description with its line breaks turned into spaces.
std::string oneLine(KRTypeRef value) {
  // An answer must stay on one line, and the description of a dictionary or array may span
  // several.
  std::string text = describe(value);
  for (char& c : text)
    if (c == '\n') c = ' ';
  return text;
}

Ref<FSNode> node(const std::string& path) { return FSNode::nodeWithPath(kr::makeString(path).get(), 0, nullptr); }

// "-" is none, digits a number, anything else a string.
Ref<KRTypeRef> valueOf(const std::string& word) {
  // This test comes first because "-" would otherwise fall through to the string case. A negative
  // number does so: "-5" holds a character that is not a digit and becomes a string, while "007"
  // becomes the number 7.
  if (word == "-") return nullptr;
  // A word missing from the command line arrives empty. Without the empty check it would pass the
  // digit test, and std::stoll would throw on it. Digits must also fit a long long, or stoll
  // throws as well.
  if (!word.empty() && word.find_first_not_of("0123456789") == std::string::npos)
    return Ref<KRTypeRef>(Quaybell::settings::makeNumber(std::stoll(word)).get());
  return Ref<KRTypeRef>(kr::makeString(word).get());
}

// The commands every role understands; false for one it does not know.
bool commonCommand(const std::string& command, std::istringstream& in) {
  if (command == "get") {
    std::string key, app;
    in >> key >> app;
    Ref<const RZError> error;
    // Both a missing value and a failed read come back as null; only the status after "none" tells
    // them apart.
    Ref<KRTypeRef> value =
        PrefsStorage::GetShared().getValueForNode(kr::makeString(key).get(), node(app).get(), nullptr, &error);
    say(value ? "value " + oneLine(value.get()) : "none " + statusText(error));
    return true;
  }
  return false;
}

// The applications QBSET_REGISTERED names.
std::map<std::string, std::string>& registered() {
  // The list is built once, on the first lookup, so a later change of the environment variable has
  // no effect. Entries look like "/a/A.app=com.a:/b/B.app=com.b".
  static std::map<std::string, std::string> apps = [] {
    std::map<std::string, std::string> list;
    // A std::string must not be built from a null pointer, so an unset variable becomes an empty
    // list.
    std::string all = std::getenv("QBSET_REGISTERED") ? std::getenv("QBSET_REGISTERED") : "";
    std::istringstream in(all);
    for (std::string entry; std::getline(in, entry, ':');)
      if (size_t equals = entry.find('='); equals != std::string::npos)
        list[entry.substr(0, equals)] = entry.substr(equals + 1);
    return list;
  }();
  return apps;
}

// The lookup compares text with the node's canonical path, so QBSET_REGISTERED must spell paths in
// that form. An application that is not listed gives null.
Ref<KRStringRef> registeredIdentifier(const FSNode* app) {
  Ref<KRStringRef> path = app->canonicalPathWithError(nullptr);
  auto found = registered().find(std::string(kr::utf8(path.get())));
  return found == registered().end() ? nullptr : kr::makeString(found->second);
}

// Reads the preferences file from disk rather than asking the store, so it shows what has really
// been written. The tree goes from preference key to bucket to a flat array in which bookmark and
// value alternate. The closing "end" line is said even without a file, so a reader knows where the
// answer stops.
void sayFile() {
  const fs::path file = fs::path(Quaybell::settings::pathOf(__QBDefaultsGetSharedInstance()->preferencesFileURL().get()));
  Ref<KRPropertyListRef> tree = fs::exists(file) ? readPlist(file) : nullptr;
  KRDictionaryApplyBlock(Quaybell::settings::asDictionary(tree.get()), [](const void* key, const void* perKey) {
    KRDictionaryApplyBlock(Quaybell::settings::asDictionary(perKey), [&](const void* bucket, const void* pairs) {
      KRArrayRef array = Quaybell::settings::asArray(pairs);
      // Stepping by two with i + 1 in range ignores an unpaired last element: five elements give
      // the pairs at 0 and 2. A bucket that holds no array gives no lines.
      for (KRIndex i = 0; array && i + 1 < KRArrayGetCount(array); i += 2)
        say("pair " + std::string(kr::utf8(static_cast<KRStringRef>(key))) + " [" +
            std::string(kr::utf8(static_cast<KRStringRef>(bucket))) + "] " +
            (Quaybell::settings::asData(KRArrayGetValueAtIndex(array, i)) ? "bookmark " : "other ") +
            oneLine(KRArrayGetValueAtIndex(array, i + 1)));
      return true;
    });
    return true;
  });
  say(std::string("end ") + (fs::exists(file) ? "file" : "no-file"));
}

// Reads commands until "quit" or the end of input: the role's own, then the
// common ones.
void commandLoop(const std::function<bool(const std::string&, std::istringstream&)>& own) {
  dbprocess::serveCommands([&](const std::string& command, std::istringstream& in) {
    // The tests run left to right, so a role's own command hides a common one of the same name. A
    // role must return false before it reads anything from the stream, or the common command would
    // miss its arguments.
    if (command != "quit" && !own(command, in) && !commonCommand(command, in)) say("unknown " + command);
  });
}

int runDaemon() {
  // Declared first so that it is destroyed last: its destructor clears the bundle objects, which
  // must stay in place while the services run.
  InfoPlistBundles bundles;
  dbprocess::becomeDaemon();
  // Installed before the services start, so that no request can arrive ahead of the lookup.
  Quaybell::PrefsRequests::setRegisteredApplicationLookup(&registeredIdentifier);
  std::shared_ptr<Quaybell::MapDB::ReadService> read = Quaybell::MapDB::ReadService::startForDaemon();
  std::shared_ptr<Quaybell::ModifyDB::ModifyService> modify = Quaybell::ModifyDB::ModifyService::startForDaemon();
  if (!read || !modify) return 3;
  commandLoop([](const std::string& command, std::istringstream&) {
    if (command != "file") return false;
    sayFile();
    return true;
  });
  modify->invalidate();
  read->invalidate();
  return 0;
}

// A bundle unit of the application in a database of the client's own: its
// identifier and bookmark, every capability capable and changeable.
struct BundleOf {
  // Both members are already initialised when this body runs, so the identifier and bookmark can
  // be added to the scratch database. An application without a node or identifier leaves
  // exactIdentifier at 0.
  explicit BundleOf(const std::string& app) {
    Ref<FSNode> n = node(app);
    Ref<KRStringRef> identifier = n ? n->bundleIdentifierWithError(nullptr) : nullptr;
    if (identifier) data.base.exactIdentifier = db.string(kr::utf8(identifier.get()));
    Ref<KRDataRef> bookmark = n ? FSNodeBookmarks::bookmarkDataRelativeToNode(*n, nullptr, nullptr) : nullptr;
    data.base.bookmark = _QBAliasAdd(db, bookmark.get(), nullptr);
    for (const Quaybell::PrefsCapabilityInfo& row : Quaybell::PrefsCapabilityInfo::rows())
      if (const uint8_t* flags = row.getBundleCapabilityFlags(&data))
        *const_cast<uint8_t*>(flags) = kQBBundleCapabilityCapable | kQBBundleCapabilityUserChangeable;
  }
  // The record holds ids of units in this database, so the two must be used together.
  tablestest::ScratchDatabase db;
  QBBundleData data{};
};

// Returns true for a known command even when it fails, since the failure is said as "err" or
// "none". Arguments are split at white space, so a path containing spaces cannot be given.
bool clientCommand(const std::string& command, std::istringstream& in) {
  if (command == "set") {
    std::string key, app, value;
    in >> key >> app >> value;
    Ref<const RZError> error;
    const bool ok = PrefsStorage::GetShared().setValueForNode(kr::makeString(key).get(), node(app).get(),
                                                              valueOf(value).get(), &error);
    say(ok ? "ok" : "err " + statusText(error));
  } else if (command == "cap-set" || command == "cap-get") {
    int row = 0;
    std::string app;
    int value = 0;
    in >> row >> app >> value;
    // Each command builds a new database and record, so a cap-get sees an earlier cap-set only if
    // the value was kept outside them.
    BundleOf bundle(app);
    // Rows count from 1 on the command line: 1 picks rows()[0]. The index is not checked, so the
    // row must lie between 1 and the number of rows.
    Quaybell::Capability capability(Quaybell::PrefsCapabilityInfo::rows()[size_t(row - 1)]);
    if (command == "cap-get") {
      say("cap " + std::to_string(int(*capability.getValueForBundle(bundle.db, &bundle.data, 0, nullptr))));
    } else {
      Ref<const RZError> error;
      const bool ok = capability.setValueForBundleWithNode(bundle.db, &bundle.data, 0, node(app).get(), value, &error);
      say(ok ? "ok" : "err " + statusText(error));
    }
  } else if (command == "keystate-set") {
    int enabled = 0;
    in >> enabled;
    Ref<const RZError> error;
    say(_QBSetPointerAuthKeyStatePreferenceForCurrentApplication(enabled, &error) ? "ok" : "err " + errorText(error));
  } else if (command == "keystate-get") {
    Boolean enabled = false;
    Ref<const RZError> error;
    say(_QBGetPointerAuthKeyStatePreferenceForCurrentApplication(&enabled, &error)
            ? "keystate " + std::to_string(int(enabled))
            : "none " + statusText(error));
  } else if (command == "self-set") {
    std::string key, value;
    in >> key >> value;
    Ref<const RZError> error;
    say(Quaybell::PrefsRequests::sendPreferenceValueForCallingApplication(valueOf(value).get(),
                                                                          kr::makeString(key).get(), &error)
            ? "ok"
            : "err " + errorText(error));
  } else if (command == "raw-set") {
    // A change for any URL text ("-": none) and key ("-": none).
    std::string key, url, value;
    in >> key >> url >> value;
    // The text goes into the URL as given, with no file path conversion, so URLs that name no file
    // can be sent too.
    Ref<KRURLRef> target = url == "-" ? nullptr : kr::adopt(KRURLCreateWithString(nullptr, kr::makeString(url).get(), nullptr));
    Ref<const RZError> error;
    // The key does not go through valueOf, which would turn a key made of digits into a number.
    say(Quaybell::PrefsRequests::sendPreferenceValue(valueOf(value).get(), key == "-" ? nullptr : kr::makeString(key).get(),
                                                     target.get(), &error)
            ? "ok"
            : "err " + errorText(error));
  } else if (command == "arch-set" || command == "arch-get") {
    std::string app, architecture;
    in >> app >> architecture;
    Ref<KRURLRef> url = Quaybell::settings::fileURL(app, true);
    Ref<const RZError> error;
    if (command == "arch-set") {
      Ref<KRStringRef> name = architecture == "-" ? nullptr : kr::makeString(architecture);
      say(_QBSetArchitecturePreferenceForApplicationURL(url.get(), name.get(), &error) ? "ok" : "err " + errorText(error));
    } else {
      // The copy function hands over a reference, which adopt takes on and releases at the end of
      // the block.
      Ref<KRStringRef> answer = kr::adopt(_QBCopyArchitecturePreferenceForApplicationURL(url.get(), &error));
      say(answer ? "arch " + std::string(kr::utf8(answer.get())) : "none " + statusText(error));
    }
  } else if (command == "elect-get") {
    std::string key;
    in >> key;
    say("election " + std::to_string(int(QBSettingsStore::sharedInstance()->userElectionForExtensionKey(kr::makeString(key).get()))));
  } else if (command == "elect-set") {
    int election = 0;
    std::string key;
    in >> election >> key;
    Ref<const RZError> error;
    // The cast keeps only the low eight bits, so 256 would be sent as 0.
    say(QBSettingsStore::sharedInstance()->setUserElection(uint8_t(election), kr::makeString(key).get(), &error)
            ? "ok"
            : "err " + statusText(error));
  } else if (command == "elect-reset") {
    Ref<const RZError> error;
    say(QBSettingsStore::sharedInstance()->resetUserElectionsWithError(&error) ? "ok" : "err " + statusText(error));
  } else if (command == "elect-watch") {
    // Being static, the observer is added by the first elect-watch only and kept until the process
    // ends. A repeated command answers "watching" again without doubling the "changed" lines.
    static Ref<const RZObject> observer = QBSettingsStore::sharedInstance()->addChangeObserver([] { say("changed"); });
    say("watching");
  } else if (command == "watch") {
    std::string name;
    in >> name;
    static std::vector<Quaybell::notifyd::NotifyToken> tokens;
    // The handler captures the name by value because it runs after this command has returned. It
    // runs on its own queue, so a "posted" line can appear between the answers to other commands.
    tokens.push_back(Quaybell::notifyd::NotifyToken::RegisterDispatch(kr::makeString(name).get(), dispatch::Queue::serial("watch"),
                                                                      [name] { say("posted " + name); }));
    say(tokens.back().isValid() ? "watching" : "err watch");
  } else {
    return false;
  }
  return true;
}

int runClient() {
  InfoPlistBundles bundles;
  commandLoop(&clientCommand);
  return 0;
}

// Initialising this constant registers the roles before main runs, so they are known by the time a
// role is looked up.
const bool gRoles = dbprocess::registerRoles({{"settings-daemon", &runDaemon}, {"settings-client", &runClient}});

}  // namespace settingsroles
