// VXStore.h — the store: one contiguous, position-independent memory image
// that holds tables of units, a pool of interned strings, arrays of 32-bit
// values, maps and string bindings.
//
// Kinds of store:
//   - mutable, made empty (VXStoreCreateMutable) or as a copy of another store
//     (VXStoreCreateMutableCopy). A copy of a store read from a file or
//     mapped from a descriptor is copy-on-write: it shares the sealed pages
//     until it writes them. The image lives in anonymous memory reserved once,
//     so it never moves while it grows.
//   - read-only, read from a saved file (_VXStoreCreateWithPath) or mapped
//     from an IPC descriptor (_VXStoreCreateWithDWQRepresentation). Both kinds
//     live in a sealed memfd that no other process can change or shrink, so
//     their pages never fault: a file is copied whole into one when it is
//     opened (a mapping of the file itself would fault wherever someone cut
//     the file short), and that memfd is also what the store, and every
//     unchanged copy of it, hands to clients. Mapping a descriptor costs one
//     mmap and a check of the header and the table directory; nothing is
//     parsed or copied, and a client's memory is the pages it touches. Such a
//     store stays read-only; make a mutable copy to change it.
//
// Trust: an image from a file or another process is never trusted. Every
// accessor checks each identifier and offset it follows against the bounds of
// the image and answers 0, NULL or kVXStoreErrMissing for anything that does not
// lead to a well-formed object; a damaged image gives wrong answers, never a
// read outside the image. _VXStoreValidate checks the whole image. A mutable
// copy of such an image is validated whole (kVXStoreValidateContents, with
// the checksum) before its first change; a damaged one refuses every change
// with kVXStoreErrValidation, so nothing is ever written through a damaged
// image, and a store that reads but never changes costs no validation. An
// unchanged image is written and handed over byte for byte, its checksum
// included, so damage stays visible downstream.
//
// Pointer lifetime: a pointer that the store hands out (unit bytes, a table
// header, a map value) stays valid until the store next changes — any call
// that writes, allocates, frees, interns, releases, collects garbage or
// changes a binding — or until the store is released, whichever comes first.
// Callers that keep bytes longer copy them.
//
// Threads: any number of threads may read a store at once while no thread
// changes it; a change needs exclusive access, which the access contexts of
// VXAccessContext.h coordinate. Retain and release are thread-safe.
//
// Byte order: every integer in the image is little-endian; units may hold
// fields at any offset, so callers read them with unaligned-safe loads.
#pragma once

#include "VXStore/VXStoreBase.h"

class RZClass;

#include <functional>

KR_EXTERN_C_BEGIN

// The class of store objects ("VXStore").
KR_EXPORT KRTypeID VXStoreGetTypeID(void);

// A new, empty, mutable store, or NULL with the status.
KR_EXPORT VXStoreRef VXStoreCreateMutable(OSStatus* outStatus);

// A private mutable copy of any store; changing either leaves the other as it
// was. NULL with the status when the image cannot be had.
KR_EXPORT VXStoreRef VXStoreCreateMutableCopy(VXStoreRef store, OSStatus* outStatus);

// Reads the store file at path into sealed memory of its own and opens it
// read-only; nothing done to the file afterwards reaches the store. The file
// is opened without waiting and without following a link: an entry that is
// not a regular file (a folder, a FIFO, a socket, a device, a link) is
// refused with kVXStoreErrBadFormat before anything is read from it.
// Statuses: kVXStoreErrFileNotFound, kVXStoreErrBadFormat,
// kVXStoreErrWrongVersion, kVXStoreErrCannotAllocate (no memory for the copy,
// or a file too large), or the open error (-54 permission, -36 other I/O).
KR_EXPORT VXStoreRef _VXStoreCreateWithPath(const char* path, OSStatus* outStatus);

// _VXStoreCreateWithPath for a file URL; kVXStoreErrParam for any other URL.
KR_EXPORT VXStoreRef _VXStoreCreateWithURL(KRURLRef url, OSStatus* outStatus);

// Options of _VXStoreWriteToPath. Every write is atomic and durable (a
// temporary file in the same folder, fsync, rename, fsync of the folder)
// whatever the options; the bits are accepted for the callers' sake.
enum : uint32_t {
  kVXStoreWriteOptionAtomic = 0x2,
};

// Writes the image to path with the given file mode (permission bits): a
// reader of path always finds the old file or the new one, whole. On failure
// the old file is left as it was, no temporary file remains, and errno holds
// the system's cause (the status alone does not tell a full disk, ENOSPC,
// from a full quota, EDQUOT, nor running out of descriptors, EMFILE, from
// running out of memory).
[[nodiscard]] KR_EXPORT OSStatus _VXStoreWriteToPath(VXStoreRef store, const char* path, uint32_t fileMode,
                                                     uint32_t options);
// _VXStoreWriteToPath for a file URL; kVXStoreErrParam for any other URL.
[[nodiscard]] KR_EXPORT OSStatus _VXStoreWriteToURL(VXStoreRef store, KRURLRef url, uint32_t fileMode,
                                                    uint32_t options);

// The IPC form: a new descriptor (the caller closes it) of a sealed memfd
// holding the image, which a receiver maps read-only. The memfd is made once
// per state of the store and shared by every descriptor handed out for it.
// -1 with the status on failure.
KR_EXPORT int _VXStoreCreateDWQRepresentation(VXStoreRef store, OSStatus* outStatus);

// Maps the store carried by a descriptor from _VXStoreCreateDWQRepresentation
// (the descriptor is not consumed). A descriptor that is not a memfd sealed
// against writing and shrinking is refused with kVXStoreErrCannotAllocate.
KR_EXPORT VXStoreRef _VXStoreCreateWithDWQRepresentation(int fd, OSStatus* outStatus);
// The class of the object that carries that descriptor inside the archive of
// a remote call: the remote-object layer's descriptor class
// ("RZDWQFileDescriptor"), found by name; null in a process without it.
KR_EXPORT const RZClass* _VXStoreGetDWQClass(void);

// Validation levels. Every level checks the whole structure: header, table
// directory, that the blocks tile the image and each is named by exactly one
// structure of the right kind, every table's identifier slots, units and
// headers, map and binding entries, the string index (every string in it
// once, each where a look-up finds it) and the free lists, and, for an image
// that came from a file or a descriptor and has not changed since, the
// checksum over the image. A check of a 50 MB store touches all of it.
enum : int {
  kVXStoreValidateStructure = 0,  // before a save
  // Also the contents: each string is valid UTF-8 with its stored hash; map
  // entries sit where a lookup finds them; every binding names a live string
  // and a live array.
  kVXStoreValidateContents = 2,    // a database check
  kVXStoreValidateEverything = 3,  // the same as 2
};
KR_EXPORT Boolean _VXStoreValidate(VXStoreRef store, int level);

// A read-only store refuses every change with kVXStoreErrReadOnly. Stores mapped
// from a file or descriptor are read-only for good: making them writable has
// no effect.
KR_EXPORT void _VXStoreSetMutable(VXStoreRef store, Boolean isMutable);
KR_EXPORT Boolean _VXStoreIsMutable(VXStoreRef store);

// Garbage collection rebuilds the image without free space and without the
// identifier slots below each table's lowest live unit; identifiers do not
// change. With flags 0 it runs only when the free space is worth it (a
// quarter of the image and at least 1 MiB), so it may be called after every
// change; with kVXStoreCollectAggressive alone when an eighth of the image is
// free (no floor), so that it too may be called after every change and the
// copying stays in proportion to the changes; with kVXStoreCollectNow (or any
// other bit) whenever there is free space. Identifier slots count as free
// space for every flag but 0. Answers whether the image changed.
enum : uint32_t {
  kVXStoreCollectNow = 0x1,
  kVXStoreCollectAggressive = 0x4,
};
KR_EXPORT Boolean _VXStoreGarbageCollect(VXStoreRef store, uint32_t flags);

// A number that changes with every change of the store (it wraps at 2^32).
KR_EXPORT uint32_t VXStoreGetGeneration(VXStoreRef store);

// The handler called when a table has handed out all of its identifiers; the
// allocation then fails (identifier 0). It runs inside the allocation and
// must not change the store. An empty function removes it.
KR_EXPORT void _VXStoreSetUnitIdentifierExhaustionHandler(VXStoreRef store,
                                                          std::function<void(VXStoreTableID table)> handler);

KR_EXTERN_C_END
