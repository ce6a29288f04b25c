// QBProxyContext.h — the database context that one query enumeration or
// one proxy lookup opens on the caller's thread and releases at scope end.
#pragma once

#include "Ostrabase/RZError.h"
#include "Quaybell/database/QBContext.h"
#include "Quaybell/database/QBDatabase.h"
#include "Quaybell/tables/QBPluginData.h"
#include "VXStore/VXStoreTable.h"

namespace Quaybell::Proxies {

class OpenedContext {
 public:
  OpenedContext() { open_ = _QBContextInitReturningError(&context_, &error_) && context_.db; }
  ~OpenedContext() {
    if (open_) _QBContextDestroy(&context_);
  }
  OpenedContext(const OpenedContext&) = delete;
  OpenedContext& operator=(const OpenedContext&) = delete;

  explicit operator bool() const noexcept { return open_; }
  QBContext* get() noexcept { return &context_; }
  _QBDatabase* db() const noexcept { return context_.db.get(); }
  // The opening's error (one is made when the opening gave none).
  kr::Ref<const RZError> error() const;

 private:
  QBContext context_;
  kr::Ref<const RZError> error_;
  bool open_ = false;
};

// Every unit of the plug-in table with its data, in the store's order, until
// visit answers false.
template <class Visit>
void forEachPlugin(_QBDatabase* db, Visit&& visit) {
  _VXStoreEnumerateUnits(_QBDatabaseGetStore(db), db->schema()->pluginTable,
                         [&](VXStoreUnitID unit, const void*, uint32_t, bool* stop) {
                           if (!visit(QBPluginID(unit))) *stop = true;
                         });
}

}  // namespace Quaybell::Proxies
