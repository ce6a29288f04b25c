// QBNodeTypeCodes.h — what kind of item a file is by its legacy codes and by
// its content: the type and creator codes of a node (the database's for a
// registered application, the file system's otherwise), whether the
// database knows a four-character type code or a MIME type, and the type of
// an executable sniffed from its first bytes.
//
// Nothing here keeps state except the sniffed-type table, built once. Every
// function may be called from any thread; results marked owned belong to
// the caller.
#pragma once

#include "Quaybell/base/QBBase.h"
#include "Quaybell/tables/QBBundleData.h"

class FSNodePropertyProviding;
struct QBContext;
struct ZKRBuf;

QB_EXTERN_C_BEGIN

// The codes of the node: those of the bundle data handed in (*data not
// null); else, with a context and an application node, those of its
// registered unit (found without registering; *data then receives the
// unit's data when data is given); else the file system's, both 0 when they
// cannot be read.
QB_EXPORT void _QBGetNodeTypeCreatorInfo(QBContext* context, const FSNodePropertyProviding* node,
                                         const QBBundleData** data, uint32_t* outType, uint32_t* outCreator);

// Whether the four characters of a type code, or a MIME type (compared
// without case), are bound in the database's type-code or MIME binding map.
// NO without a context or a buffer.
QB_EXPORT Boolean _QBIsKnownFileTypeCode(QBContext* context, const ZKRBuf* code);
QB_EXPORT Boolean _QBIsKnownMIMEType(QBContext* context, const ZKRBuf* mimeType);

// The extension the content sniffer reports for the file (or the bytes) and
// its type identifier from the sniffed-type table ("tool" →
// "com.orvane.hxo-executable", "elf" → "public.elf-binary", …; none for an
// extension outside the table). NO when nothing is sniffed, or with
// rejectRisky when the pair's download risk level is above 2 (then nothing
// is handed out). Outputs are owned.
QB_EXPORT Boolean _QBCopySniffedExtensionAndTypeIdentifierForURL(KRURLRef url, uint8_t rejectRisky,
                                                                 KRStringRef* outExtension, KRStringRef* outType);
QB_EXPORT Boolean _QBCopySniffedExtensionAndTypeIdentifierForFileData(KRDataRef data, uint8_t rejectRisky,
                                                                      KRStringRef* outExtension,
                                                                      KRStringRef* outType);

QB_EXTERN_C_END
