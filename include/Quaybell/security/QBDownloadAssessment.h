// QBDownloadAssessment.h — how dangerous a downloaded or quarantined item is:
// its real content type, a corrected MIME type and file name, and a risk
// level (0 safe to 6 unsafe executable) with its category name, worked out
// from what a browser or mail client knows of the download, or from a file.
//
// An assessment holds no state between calls and may run on any thread; the
// risk policy is loaded by the first one of the process.
#pragma once

#include "Kelvane/KRDictionary.h"
#include "Kelvane/KRString.h"
#include "Quaybell/base/QBBase.h"
#include "Quaybell/security/QBRiskLevel.h"

class FSNode;
struct QBContext;

typedef uint64_t QBRiskAssessmentOptions;

QB_EXTERN_C_BEGIN

// Keys of the input dictionary (every one optional).
QB_EXPORT extern const KRStringRef kQBDownloadInitialDataKey;        // "QBDownloadInitialDataKey": data
QB_EXPORT extern const KRStringRef kQBDownloadMIMETypeKey;           // "QBDownloadMIMETypeKey": string
QB_EXPORT extern const KRStringRef kQBDownloadSourceURLKey;          // "QBDownloadSourceURLKey": URL
QB_EXPORT extern const KRStringRef kQBDownloadDestinationURLKey;     // "QBDownloadDestinationURLKey": URL
QB_EXPORT extern const KRStringRef kQBDownloadOpeningAppURL;         // "QBDownloadOpeningAppURL": URL
QB_EXPORT extern const KRStringRef kQBDownloadSuggestedFilenameKey;  // "QBDownloadSuggestedFilenameKey": string
QB_EXPORT extern const KRStringRef kQBDownloadFileTypeCodeKey;       // "QBDownloadFileTypeCodeKey": string
QB_EXPORT extern const KRStringRef kQBDownloadFileCreatorCodeKey;    // "QBDownloadFileCreatorCodeKey": string
QB_EXPORT extern const KRStringRef kQBDownloadDepressRisk;           // "QBDownloadDepressRisk": boolean
// Keys the result adds.
QB_EXPORT extern const KRStringRef kQBDownloadRiskLevelKey;          // "QBDownloadRiskLevelKey": number
QB_EXPORT extern const KRStringRef kQBDownloadRiskCategoryKey;       // "QBDownloadRiskCategoryKey": string
QB_EXPORT extern const KRStringRef kQBDownloadContentTypeKey;        // "QBDownloadContentTypeKey": string
QB_EXPORT extern const KRStringRef kQBDownloadCorrectedMIMETypeKey;  // "QBDownloadCorrectedMIMETypeKey": string

// The assessment of a download described by `options` (required): a mutable
// copy of it with the result keys added (owned), or NULL when an input value
// has the wrong kind. With "QBDownloadDepressRisk" other than the false
// boolean, a level of 3 or more is reported as 2 ("QBRiskCategoryUnknown").
QB_EXPORT KRMutableDictionaryRef _QBCopyDownloadAssessmentDictionary(KRDictionaryRef options);
// The risk level of a file that applicationNode (or NULL) will open; options
// are not consulted. -43 when no level could be worked out.
QB_NODISCARD QB_EXPORT OSStatus _QBGetNodeRiskLevel(QBContext* context, FSNode* node, FSNode* applicationNode,
                                       QBRiskAssessmentOptions options, QBRiskLevel* outLevel);

QB_EXTERN_C_END
