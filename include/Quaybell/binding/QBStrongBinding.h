// QBStrongBinding.h — a document's strong binding: the one application that
// opens this document whatever the user's preferences and the claims of its
// type say. It is stored with the document, in its extended attribute
// "com.orvane.Quaybell.OpenWith" (the Linux attribute
// "user.com.orvane.Quaybell.OpenWith"), as a property list dictionary:
// "version" 0, "path" of the application, "bundleidentifier" when the
// application was registered at writing, "bundleversion" when it was not the
// newest registered bundle of its identifier.
//
// What the functions guarantee:
// - They run on the caller's thread; a null context means a context of the
//   default service domain, opened only when needed.
// - The attribute is always read and written on the document itself, never
//   through a symbolic link; a link, or a file system without user
//   attributes, has no strong binding.
// - The attribute is read bounded (kQBStrongBindingMaxAttributeSize) and
//   decoded by the property-list reader; a value that is not a dictionary
//   gives -10817, one whose "version" is missing, not a number or not 0 gives
//   -10650. Either way the document has no strong binding, and the node keeps
//   the answer: later reads through the same node fail with POSIX 93 without
//   reading the attribute again.
// - Reading never registers a bundle: only applications already registered
//   resolve, by path first, then by identifier (and version, then any
//   version). A document whose quarantine record the user has not approved
//   has no strong binding.
// - Writing or removing drops the node's kept answer.
#pragma once

#include "Kelvane/KRString.h"
#include "Ostrabase/RZError.h"
#include "Quaybell/base/QBBase.h"
#include "Quaybell/binding/QBBinding.h"
#include "Quaybell/tables/QBBundleData.h"

class FSNode;
struct QBContext;

// Reading flag: look up only; the application's node is made without the
// reachability check. No other bit is consulted.
enum : uint32_t { kQBStrongBindingLookupOnly = 0x80 };

// The largest attribute value read; a larger one is damaged (-10817).
inline constexpr size_t kQBStrongBindingMaxAttributeSize = 16 * 1024;

namespace Quaybell {

// Whether the call succeeded; *outAllowed tells whether the node may carry a
// strong binding. No node: -50 ("inNode").
QB_NODISCARD QB_EXPORT bool IsStrongBindingAllowedForNode(QBContext* context, const FSNode* node, uint32_t flags,
                                                          bool* outAllowed, kr::Ref<const RZError>* outError);

// True when the document has a valid strong binding to a registered
// application and may carry one; the binding names the application's bundle
// unit and its data (borrowed from the context's mapped store), no claim. Either output may be null, not both (-50,
// "invalid input parameters"); both are cleared at entry. Errors: -50 (no
// node, "inNode"), POSIX 93 (no attribute, or the kept answer is "none"),
// -10817, -10650, -10814 (no registered application, or the document may not
// carry a binding), and the errors of the attribute and node operations.
QB_NODISCARD QB_EXPORT bool CopyStrongBindingForNode(QBContext* context, const FSNode* node, uint32_t flags,
                                                     kr::Ref<FSNode>* outApplicationNode,
                                                     QBBinding* outBinding,
                                                     kr::Ref<const RZError>* outError);

// Writes a strong binding to the application, or removes the document's one
// when applicationNode is null. A document that may not carry one: -10823.
// An application that is not registered is written with its path only.
QB_NODISCARD QB_EXPORT bool SetStrongBindingForNode(QBContext* context, const FSNode* node, uint32_t flags,
                                                    const FSNode* applicationNode, kr::Ref<const RZError>* outError);

}  // namespace Quaybell
