// QBBinding.h — one answer of binding evaluation: which bundle, and through
// which of its claims, handles an item; and the result of ranking two
// bindings against each other.
//
// What QBBinding guarantees: a result of evaluation always names a bundle
// (bundle != 0) with its stored data; the data pointers are borrowed from the
// mapped store and stay valid while the database stays mapped. claim is 0 and
// claimData null for a claimless binding (a bundle the user chose, found by
// bundle lookup or bound to itself). userInfo is never filled by evaluation
// and travels unchanged with copies; reason is filled only while reason
// tracking is on.
#pragma once

#include "Kelvane/KRBase.h"
#include "Kelvane/KRString.h"
#include "Quaybell/tables/QBBundleData.h"
#include "Quaybell/tables/QBClaimData.h"

struct QBBinding {
  QBBundleID bundle = 0;
  const QBBundleData* bundleData = nullptr;
  VXStoreUnitID claim = 0;
  const QBClaimData* claimData = nullptr;
  kr::Ref<KRTypeRef> userInfo;
  kr::Ref<KRStringRef> reason;
};

// 1: the first ranks higher; 0: no decision; -1: the second ranks higher.
typedef int8_t QBRelativePriority;
