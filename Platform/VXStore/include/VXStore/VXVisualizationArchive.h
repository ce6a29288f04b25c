// VXVisualizationArchive.h — a visualizer's output kept in a file: the
// archiver writes a store's catalog and chosen units (each with its table,
// unit, summary and description) to a stream as they are described, and the
// unarchiver reads such a stream back and hands each record to a delegate,
// so the units can be rendered later, on another machine, without the store.
//
// The archive format (this library's own; little-endian throughout):
//   "VXVZ" (4 bytes), version (u32, 1), then records: kind (u8), payload
//   length (u32), payload. Kinds:
//     1 catalog: the catalog table's ID (u32), then that table's units as
//       unit records (each catalog unit is a table; its summary the table's
//       name).
//     2 unit: table (u32), unit (u32), presence (u8: 1 summary, 2
//       description), the summary as a string, the description as text.
//     3 end: empty; nothing may follow.
//   A string is a length (u32) and that many bytes of UTF-8. A text is its
//   string, an attribute count (u32) and per attribute its location and
//   length (u32 each, UTF-16 units, inside the text), its name (a string)
//   and its value: a tag (u8) and 1 string, 2 unsigned number (u64),
//   3 signed number (i64), 4 double (8 bytes), 5 URL (its string),
//   6 boolean (u8). A value of any other kind is kept as its description.
//   An archive reads back to texts equal to the ones written.
//
// Reading trusts nothing: every length is checked against what the stream
// actually holds and what its record holds before anything is read, and
// memory grows only with bytes actually read. A damaged or truncated archive
// ends the read with an error (kVXStoreErrBadFormat) naming the offset of the
// damaged record, after the delegate has had every record before it.
#pragma once

#include <cstdio>
#include <functional>
#include <memory>

#include "Ostrabase/RZError.h"
#include "Ostrabase/RZMutableAttributedString.h"
#include "Ostrabase/RZPredicate.h"
#include "VXStore/VXStoreBase.h"

class _VXVisualizer;

class KR_EXPORT _VXVisualizationArchiver {
 public:
  // An archiver writing to out, whose catalog it writes at once; null with
  // the error when writing fails. With closeWhenDone, finishWriting (or the
  // destructor) closes out.
  static std::unique_ptr<_VXVisualizationArchiver> initWithVisualizer(_VXVisualizer* visualizer, FILE* out,
                                                                      bool closeWhenDone,
                                                                      kr::Ref<const RZError>* error);
  ~_VXVisualizationArchiver();

  // Units whose description's text does not satisfy the predicate are left
  // out (the catalog is always written whole).
  void setUnitDescriptionPredicate(const RZPredicate* predicate) { predicate_ = kr::Ref<const RZPredicate>(predicate); }
  // Writes every described unit of the table (a unit without a description
  // is left out); block, when given, is called
  // after each unit written and may stop the table. false when writing fails.
  bool writeAllUnitsInTable(VXStoreTableID table, const std::function<void(VXStoreUnitID unit, bool* stop)>& block);
  // Writes the end record and flushes; false with the error when that fails.
  bool finishWriting(kr::Ref<const RZError>* error = nullptr);

 private:
  _VXVisualizationArchiver(_VXVisualizer* visualizer, FILE* out, bool closeWhenDone);
  bool writeUnit(VXStoreTableID table, VXStoreUnitID unit, bool filtered);
  bool writeRecord(uint8_t kind, const std::string& payload);
  void close();

  kr::Ref<_VXVisualizer> visualizer_;
  FILE* out_;
  bool closeWhenDone_;
  bool failed_ = false;
  bool finished_ = false;
  kr::Ref<const RZPredicate> predicate_;
};

// What an unarchiver hands over; every answer is YES to go on, NO to stop.
class KR_EXPORT _VXVisualizationUnarchiverDelegate {
 public:
  virtual ~_VXVisualizationUnarchiverDelegate() = default;
  virtual bool visualizationUnarchiverDidReadCatalog(VXStoreTableID catalog) = 0;
  // summary and description may be null.
  virtual bool visualizationUnarchiverDidReadUnit(VXStoreUnitID unit, VXStoreTableID table, KRStringRef summary,
                                                  const RZMutableAttributedString* description) = 0;
};

class KR_EXPORT _VXVisualizationUnarchiver {
 public:
  // An unarchiver over in with its delegate (not retained: it must outlive
  // the unarchiver); null with the error without a stream or a delegate.
  static std::unique_ptr<_VXVisualizationUnarchiver> initForReadingWithFileHandle(
      FILE* in, bool closeWhenDone, _VXVisualizationUnarchiverDelegate* delegate, kr::Ref<const RZError>* error);
  ~_VXVisualizationUnarchiver();

  // Reads every record to the end record. false with the error for a
  // damaged or truncated archive (the delegate has had every record before
  // the damage) or a stream that fails; true when the delegate stops early.
  bool readAllUnitsReturningError(kr::Ref<const RZError>* error);

 private:
  _VXVisualizationUnarchiver(FILE* in, bool closeWhenDone, _VXVisualizationUnarchiverDelegate* delegate)
      : in_(in), closeWhenDone_(closeWhenDone), delegate_(delegate) {}
  FILE* in_;
  bool closeWhenDone_;
  _VXVisualizationUnarchiverDelegate* delegate_;
};

// The text encoding of the archive, on its own: appends text to out, and
// reads one text from [bytes, bytes + size) into *text, answering the bytes
// taken (0 for damaged bytes).
KR_EXPORT void _VXAppendArchivedText(std::string& out, const RZMutableAttributedString* text);
KR_EXPORT size_t _VXReadArchivedText(const uint8_t* bytes, size_t size, kr::Ref<RZMutableAttributedString>* text);
