// Entitlement look-ups for tokens and connections, over System's tasks.
#include "DWQ/DWQEntitlements.h"

#include "DWQ/DWQConnection.h"
#include "Kelvane/KRPropertyList.h"
#include "Kelvane/KRString.h"
#include "System/WyrTask.h"

namespace {

KRTypeRef copyFromTask(WyrTaskRef task, const char* entitlement) {
  if (!task) return nullptr;
  kr::Ref<WyrTaskRef> owner = kr::adopt(task);
  kr::Ref<KRStringRef> name = kr::adopt(KRStringCreateWithCString(nullptr, entitlement, kKRStringEncodingUTF8));
  if (!name) return nullptr;
  return WyrTaskCopyValueForEntitlement(task, name, nullptr);
}

bool isNullToken(const audit_token_t& token) {
  for (unsigned word : token.val)
    if (word) return false;
  return true;
}

}  // namespace

KRTypeRef dwq_copy_entitlement_for_token(const char* entitlement, const audit_token_t* token) {
  if (!entitlement || !token || isNullToken(*token)) return nullptr;
  return copyFromTask(WyrTaskCreateWithAuditToken(nullptr, *token), entitlement);
}

KRTypeRef dwq_copy_entitlement_for_self(const char* entitlement) {
  if (!entitlement) return nullptr;
  return copyFromTask(WyrTaskCreateFromSelf(nullptr), entitlement);
}

KRTypeRef dwq_connection_copy_entitlement_value(dwq_connection_t connection, const char* entitlement) {
  if (!connection || !entitlement) return nullptr;
  audit_token_t token{};
  dwq_connection_get_audit_token(connection, &token);
  return dwq_copy_entitlement_for_token(entitlement, &token);
}

KRDataRef dwq_copy_entitlements_data_for_token(const audit_token_t* token) {
  if (!token || isNullToken(*token)) return nullptr;
  WyrTaskRef task = WyrTaskCreateWithAuditToken(nullptr, *token);
  if (!task) return nullptr;
  kr::Ref<WyrTaskRef> owner = kr::adopt(task);
  kr::Ref<KRDictionaryRef> all = kr::adopt(WyrTaskCopyEntitlements(task, nullptr));
  if (!all) return nullptr;
  return KRPropertyListCreateData(nullptr, static_cast<KRPropertyListRef>(static_cast<KRTypeRef>(all.get())),
                                  kKRPropertyListBinaryFormat_v1_0, 0, nullptr);
}
