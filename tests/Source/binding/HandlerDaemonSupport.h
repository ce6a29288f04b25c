// HandlerDaemonSupport.h — what the handler-change roles and their tests
// share: a handler preference unit as one line of text, and versions given
// as words.
#pragma once

#include <string>

#include "Quaybell/base/QBVersionNumber.h"
#include "Quaybell/database/QBDatabase.h"
#include "Quaybell/database/QBDatabaseStrings.h"
#include "VXStore/VXString.h"
#include "binding/QBHandlerPref.h"

namespace handlerdaemon {

using kr::Ref;

// "slots <none> <viewer> <editor> <shell> <importer> | <all roles>" of the
// unit of the tag (looked up lower-cased) in the map, each "-" when empty,
// else the handler and "@version" when it has one; "slots none" without a
// unit.
inline std::string slotsText(_QBDatabase* db, uint32_t map, const std::string& tag) {
  const VXStringID string = db ? _QBDatabaseGetStringForKRString(db, kr::makeString(tag).get(), true) : 0;
  VXStoreUnitID unit = 0;
  const QBHandlerPrefData* data = string ? QBHandlerPref::GetHandlerPref(db, string, map, &unit) : nullptr;
  if (!data) return "slots none";
  std::string text = "slots";
  for (uint32_t k = 0; k < kQBHandlerPrefSlotCount; ++k) {
    if (k == kQBHandlerPrefAllRolesSlot) text += " |";
    if (!data->handlers[k]) {
      text += " -";
      continue;
    }
    Ref<KRStringRef> handler = kr::adopt(_VXStringCopyKRString(db->store(), data->handlers[k]));
    text += " " + std::string(kr::utf8(handler.get()));
    if (Ref<KRStringRef> version = kr::adopt(_QBVersionNumberCopyStringRepresentation(data->versions[k])))
      text += "@" + std::string(kr::utf8(version.get()));
  }
  return text;
}

// "" or "-": the null version.
inline QBVersionNumber version(const std::string& word) {
  return word.empty() || word == "-" ? _kQBVersionNumberNull : _QBGetVersionFromString(kr::makeString(word).get());
}

}  // namespace handlerdaemon
