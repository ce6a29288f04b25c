// QBDownloadAssessment.h — the assessment behind the exported functions
// (Quaybell/security/QBDownloadAssessment.h).
//
// An assessment keeps its running state (level, the risk type that decided
// it, the doubt flag, the base type of tag lookups) for one call only; it
// reads the read-only policy tables and the caller's context, so several may
// run at once. A context that could not be opened (none) makes the node and
// binding steps count as none and sets the doubt flag.
#pragma once

#include "Quaybell/security/QBDownloadAssessment.h"
#include "security/QBRiskPolicy.h"

namespace Quaybell::security {

// The assessment of the dictionary (or none) and the node (or none) that the
// application node (or none) will open, under the policy: a mutable copy of
// the dictionary with the result keys, or none when an input value has the
// wrong kind.
kr::Ref<KRMutableDictionaryRef> assessDownload(QBContext* context, FSNode* node, FSNode* applicationNode,
                                               KRDictionaryRef dictionary, const RiskPolicy& policy);
// The same under the process's policy (loaded on first use).
kr::Ref<KRMutableDictionaryRef> _QBCopyDownloadAssessmentDictionaryInternal(QBContext* context, FSNode* node,
                                                                            FSNode* applicationNode,
                                                                            KRDictionaryRef dictionary);
// Lowers a level of 3 or more to 2 when the options ask for it.
void depressRisk(KRMutableDictionaryRef result, KRDictionaryRef options);

}  // namespace Quaybell::security
