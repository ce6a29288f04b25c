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
#include "settings/QBPrefsStorage.h"
#include "settings/QBPrefsStorageRequests.h"
#include "settings/QBSettingsSupport.h"
#include "tables/QBDModifyService.h"

namespace settingsroles {

using dbprocess::say;
using kr::Ref;
using Quaybell::PrefsStorage;
using namespace settingstest;

std::string statusText(const Ref<const RZError>& error) {
  return std::to_string(error ? _QBGetOSStatusFromRZError(error.get()) : 0);
}

// One line: the description with its line breaks turned into spaces.
std::string oneLine(KRTypeRef value) {
  std::string text = describe(value);
  for (char& c : text)
    if (c == '\n') c = ' ';
  return text;
}

Ref<FSNode> node(const std::string& path) { return FSNode::nodeWithPath(kr::makeString(path).get(), 0, nullptr); }

// "-" is none, digits a number, anything else a string.
Ref<KRTypeRef> valueOf(const std::string& word) {
  if (word == "-") return nullptr;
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
    Ref<KRTypeRef> value =
        PrefsStorage::GetShared().getValueForNode(kr::makeString(key).get(), node(app).get(), nullptr, &error);
    say(value ? "value " + oneLine(value.get()) : "none " + statusText(error));
    return true;
  }
  return false;
}

// The applications QBSET_REGISTERED names.
std::map<std::string, std::string>& registered() {
  static std::map<std::string, std::string> apps = [] {
    std::map<std::string, std::string> list;
    std::string all = std::getenv("QBSET_REGISTERED") ? std::getenv("QBSET_REGISTERED") : "";
    std::istringstream in(all);
    for (std::string entry; std::getline(in, entry, ':');)
      if (size_t equals = entry.find('='); equals != std::string::npos)
        list[entry.substr(0, equals)] = entry.substr(equals + 1);
    return list;
  }();
  return apps;
}

Ref<KRStringRef> registeredIdentifier(const FSNode* app) {
  Ref<KRStringRef> path = app->canonicalPathWithError(nullptr);
  auto found = registered().find(std::string(kr::utf8(path.get())));
  return found == registered().end() ? nullptr : kr::makeString(found->second);
}

void sayFile() {
  const fs::path file = fs::path(Quaybell::settings::pathOf(__QBDefaultsGetSharedInstance()->preferencesFileURL().get()));
  Ref<KRPropertyListRef> tree = fs::exists(file) ? readPlist(file) : nullptr;
  KRDictionaryApplyBlock(Quaybell::settings::asDictionary(tree.get()), [](const void* key, const void* perKey) {
    KRDictionaryApplyBlock(Quaybell::settings::asDictionary(perKey), [&](const void* bucket, const void* pairs) {
      KRArrayRef array = Quaybell::settings::asArray(pairs);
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
  say("ready");
  for (std::string line; std::getline(std::cin, line);) {
    std::istringstream in(line);
    std::string command;
    in >> command;
    if (command == "quit") break;
    if (!own(command, in) && !commonCommand(command, in)) say("unknown " + command);
  }
}

int runDaemon() {
  InfoPlistBundles bundles;
  dbprocess::becomeDaemon();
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

int runClient() {
  InfoPlistBundles bundles;
  commandLoop([](const std::string& command, std::istringstream& in) {
    if (command != "set") return false;
    std::string key, app, value;
    in >> key >> app >> value;
    Ref<const RZError> error;
    const bool ok = PrefsStorage::GetShared().setValueForNode(kr::makeString(key).get(), node(app).get(),
                                                              valueOf(value).get(), &error);
    say(ok ? "ok" : "err " + statusText(error));
    return true;
  });
  return 0;
}

const bool gRoles = dbprocess::registerRoles({{"settings-daemon", &runDaemon}, {"settings-client", &runClient}});

}  // namespace settingsroles
