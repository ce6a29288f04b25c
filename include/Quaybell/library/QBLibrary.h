// QBLibrary.h — the library's initialisation and the wiring it can report.
//
// - Loading libQuaybell.so installs every subsystem's bodies, lowest layer
//   first (Quaybell::Installation::installAllBodies, Source/library), and
//   registers the file-property provider with the URL layer: a program that
//   links the library has them before main runs. A program built on the
//   static test library calls installAllBodies itself (the test programs'
//   main does).
// - _QBCopyAbsentContractEntries answers, sorted, "<record>.<entry>" for
//   every entry of every contract record of the library (base/QBContracts.h)
//   that is still at its absent body in this process, plus
//   "URLPropertyProvider" while no file-property provider is registered.
//   _QBCopyContractRecordNames answers the records it looks at. Each
//   program reports the first with --absent-contracts, after installing
//   what it installs; the wiring test compares that with the reviewed list
//   of entries absent on purpose (docs/absent-contracts.txt).
#pragma once

#include "Kelvane/KRArray.h"
#include "Quaybell/base/QBBase.h"

QB_EXTERN_C_BEGIN

QB_EXPORT KRArrayRef _QBCopyAbsentContractEntries(void);
QB_EXPORT KRArrayRef _QBCopyContractRecordNames(void);
// Print _QBCopyAbsentContractEntries and _QBCopyContractRecordNames, one a
// line, to standard output.
QB_EXPORT void _QBPrintAbsentContractEntries(void);
QB_EXPORT void _QBPrintContractRecordNames(void);

QB_EXTERN_C_END

#ifdef __cplusplus
namespace Quaybell::Installation {
// Installs the bodies of every subsystem in layer order; once per process
// (later calls do nothing).
QB_EXPORT void installAllBodies();
}  // namespace Quaybell::Installation
#endif
