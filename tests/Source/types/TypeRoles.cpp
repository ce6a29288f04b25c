// The type roles of TypeProcessTests.cpp: a daemon that loads the built-in
// types into its database (as registration will, with class-11 bundle units
// and the core, trusted, exported flags), declares applications' types,
// saves and serves its store, and archives type records; a client that asks
// type questions of the store it maps and decodes records sent to it.
#include <gtest/gtest.h>

#include <iostream>
#include <sstream>
#include <string>

#include "Ostrabase/RZKeyedArchiver.h"
#include "Ostrabase/RZKeyedUnarchiver.h"
#include "Quaybell/database/QBContext.h"
#include "Quaybell/database/QBDBExecutionContext.h"
#include "Quaybell/database/QBDatabaseSave.h"
#include "Quaybell/database/QBSession.h"
#include "Quaybell/types/JWTypeConformance.h"
#include "Quaybell/types/JWTypeFunctions.h"
#include "Quaybell/types/JWTypeRecord.h"
#include "Source/database/DaemonProcessSupport.h"
#include "Source/types/TypeTestSupport.h"
#include "TypeProcessSupport.h"
#include "database/QBDReadService.h"
#include "database/QBDatabaseContext.h"

namespace {

using namespace Quaybell;
using dbprocess::inWrite;
using dbprocess::say;
using typesprocess::fromHex;
using typesprocess::toHex;

// Stores a bundle unit holding nothing but its class, every other field zero, so that a
// declaration has a unit to name as its declarer. It allocates in the store, so both callers run
// it inside inWrite.
VXStoreUnitID addBundle(_QBDatabase* db, QBBundleClass bundleClass) {
  QBBundleData data{};
  data._clas = bundleClass;
  return VXStoreAllocUnitWithData(db->store(), db->schema()->bundleTable, sizeof data, &data);
}

// Each command answers with say, and the tests compare those lines word for word. The read service
// is held in a local for as long as commands are served; if it does not start, the process returns
// 3 before serving any.
int runDaemon() {
  dbprocess::becomeDaemon();
  std::shared_ptr<MapDB::ReadService> service = MapDB::ReadService::startForDaemon();
  if (!service) return 3;
  const dbprocess::Commands commands = [&](const std::string& command, std::istringstream& in) {
    if (command == "seed-begin") {
      dbprocess::beginSeeding();
      say("ok");
    } else if (command == "seed-end") {
      dbprocess::endSeeding();
      say("ok");
    } else if (command == "pellmark") {
      int added = 0;
      // The count is filled in by reference inside the write and reported only after it. An
      // unreadable property list or a missing key leaves list null, so the loop runs zero times
      // and the reply is "ok 0", which fails the test's check for more than 100.
      inWrite([&](_QBDatabase* db) {
        kr::Ref<KRPropertyListRef> info = typestest::propertyListFromFile(typestest::pellmarkInfoPath());
        const auto list = info ? static_cast<KRArrayRef>(KRDictionaryGetValue(
                                     reinterpret_cast<KRDictionaryRef>(info.get()), kJWExportedTypeDeclarationsKey))
                               : nullptr;
        // One bundle unit declares the whole list.
        const VXStoreUnitID bundle = addBundle(db, kQBBundleClassPellmark);
        for (KRIndex i = 0, n = list ? KRArrayGetCount(list) : 0; i < n; ++i) {
          JWTypeID unit = 0;
          // A status of 0 means the type was added, so refused declarations are left out of the
          // count without stopping the loop.
          if (!_JWTypeAddWithDeclarationDictionary(db, static_cast<KRDictionaryRef>(KRArrayGetValueAtIndex(list, i)),
                                                   nullptr, typestest::kPellmarkFlags, bundle, &unit))
            ++added;
        }
      });
      say("ok " + std::to_string(added));
    } else if (command == "declare") {
      // declare <identifier> <extension> <parent>: an application's export.
      std::string identifier, extension, parent;
      in >> identifier >> extension >> parent;
      // Stays -1 unless the write block runs, so "declared 0" can only come from the add itself.
      OSStatus status = -1;
      inWrite([&](_QBDatabase* db) {
        JWTypeID unit = 0;
        status = _JWTypeAddWithDeclarationDictionary(
            db, typestest::declaration(identifier, {parent}, {typestest::extensions({extension})}).get(), nullptr,
            kJWTypeFlagExported | kJWTypeFlagTrusted, addBundle(db, kQBBundleClassApplication), &unit);
      });
      say("declared " + std::to_string(status));
    } else if (command == "save") {
      // The reply comes from the completion block, not from this branch, which is why the tests
      // use send and then waitFor("saved 1") here instead of ask.
      _QBArmSaveTimerWithTimeout(kQBSaveDatabaseChanged, 0.01, [](bool completed, _QBDatabase*, const RZError*) {
        say(std::string("saved ") + (completed ? "1" : "0"));
      });
    } else if (command == "archive") {
      // archive <identifier>: the record's archive and persistent identifier.
      std::string identifier;
      in >> identifier;
      // Remains "none" when the context, the record or either of its two encodings is missing; the
      // test then finds "none" where it expects the word "archive".
      std::string reply = "none";
      QBDBExecutionContext::sharedServerInstance()->syncRead([&](QBDBExecutionContext*, const RZError*) {
        Database::Context context;
        QBContext* c = context;
        kr::Ref<JWTypeRecord> record =
            c ? JWTypeRecord::_typeRecordWithContext(c, typestest::str(identifier).get(), true) : nullptr;
        if (!record) return;
        kr::Ref<KRDataRef> archive = RZKeyedArchiver::archivedDataWithRootObject(record.get(), true, nullptr);
        kr::Ref<KRDataRef> pi = record->persistentIdentifier();
        // Hexadecimal keeps each run of bytes a single word without spaces, so the test can split
        // the line with >> and pass either word on to the client.
        if (archive && pi) reply = "archive " + toHex(archive.get()) + " " + toHex(pi.get());
      });
      say(reply);
    } else if (command == "quit") {
      say("bye");
    }
  };
  dbprocess::serveCommands(commands);
  return 0;
}

// Names the record's runtime class, so declared, dynamic and undeclared records read differently:
// "record _JWDeclaredTypeRecord public.jpeg attached data". A null record gives "record none".
std::string describe(const JWTypeRecord* record) {
  if (!record) return "record none";
  return "record " + std::string(kr::utf8(record->rzClass()->nameString())) + " " +
         std::string(kr::utf8(record->identifier().get())) + " " + (record->isAttached() ? "attached" : "detached") +
         " " + (record->conformsToTypeIdentifier(KRSTR("public.data")) ? "data" : "not-data");
}

int runClient() {
  const dbprocess::Commands commands = [&](const std::string& command, std::istringstream& in) {
    // Commands with fewer words leave the rest empty: "type jpg" sets a to "jpg" and b to "".
    std::string a, b;
    in >> a >> b;
    if (command == "type") {
      kr::Ref<KRStringRef> identifier = kr::adopt(
          JWTypeCreatePreferredIdentifierForTag(kJWTagClassFilenameExtension, typestest::str(a).get(), nullptr));
      say("type " + (identifier ? std::string(kr::utf8(identifier.get())) : std::string("none")));
    } else if (command == "conforms") {
      // Order matters: a is the type asked about and b the possible parent, so public.jpeg then
      // public.image gives 1 and the reverse 0.
      say(std::string("conforms ") + (JWTypeConformsTo(typestest::str(a).get(), typestest::str(b).get()) ? "1" : "0"));
    } else if (command == "decode") {
      kr::Ref<KRDataRef> data = fromHex(a);
      kr::Ref<const kr::Object> object =
          RZKeyedUnarchiver::unarchivedObjectOfClasses(_JWTypeRecordGetClasses(), data.get(), nullptr);
      // The class is checked before the cast; a null or an object of another class becomes "record
      // none".
      const JWTypeRecord* record = object && rz::isKindOf(object.get(), JWTypeRecord::staticClass())
                                       ? static_cast<const JWTypeRecord*>(object.get())
                                       : nullptr;
      say(describe(record));
    } else if (command == "pi") {
      kr::Ref<QBRecord> record = QBRecord::initWithPersistentIdentifier(fromHex(a).get());
      // The identifier yields a general QBRecord, so it needs the same check before describe may
      // treat it as a type record.
      say(describe(record && rz::isKindOf(record.get(), JWTypeRecord::staticClass())
                       ? static_cast<const JWTypeRecord*>(record.get())
                       : nullptr));
    } else if (command == "quit") {
      say("bye");
    }
  };
  dbprocess::serveCommands(commands);
  return 0;
}

// Registration happens while this constant is initialised. The names must match those the tests
// pass to startRole.
const bool gRoles = dbprocess::registerRoles({{"types-daemon", &runDaemon}, {"types-client", &runClient}});

}  // namespace
