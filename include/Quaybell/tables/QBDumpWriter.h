// QBDumpWriter.h — Quaybell::DumpWriter, the writer through which every
// table's display hook writes one unit's fields into a database dump: the
// store library's attributed-text writer (VXStore/VXAttributedStringWriter.h,
// whose rendering and marks apply) over a database's store, with four field
// writers for values of Quaybell's own.
//
// What a dump writer guarantees:
// - It holds a strong reference to its database (none for a writer over
//   text alone); a copy writes into the same text and holds its own
//   reference. Display code keeps writers in captured variables freely.
// - Each field writer writes exactly one field, or nothing when the writer
//   elides empty values and the value is empty; none reports failure. Every
//   field whose text is a name for a number (platforms, directory classes,
//   synthesized inodes) carries that number in
//   _VXVisualizerNumericValueAttributeName over the whole field.
// - A writer and its text are used by one thread at a time; the database
//   must stay readable while it writes (the caller holds a context).
#pragma once

#include "Quaybell/base/QBBase.h"
#include "Quaybell/base/QBVersionNumber.h"
#include "Quaybell/filesystem/QBDirectoryClass.h"
#include "VXStore/VXAttributedStringWriter.h"

#include <optional>
#include <span>

class _QBDatabase;

namespace Quaybell {

class QB_EXPORT DumpWriter : public VXStore2::AttributedStringWriter {
 public:
  // One member of a flag group as a table of names lists it: its mask (or,
  // in a bit-field group, its bit), its name and an optional colour.
  struct FlagName {
    uint64_t mask;
    const char* name;
    std::optional<Colour> colour;
  };
  // flag() for each row, in order.
  void flags(std::span<const FlagName> names);

  // Over the database's store (none for a null database) and text.
  DumpWriter(_QBDatabase* database, RZMutableAttributedString* text);
  // Over text alone: plain values and formats; no store, no database.
  explicit DumpWriter(RZMutableAttributedString* text);
  DumpWriter(const DumpWriter&) = default;
  DumpWriter& operator=(const DumpWriter&) = default;
  ~DumpWriter() override;

  _QBDatabase* database() const noexcept { return database_.get(); }

  // A platform number as the loader numbers platforms (System/LoaderPlatform.h):
  // 0 "#", 2 "WenOS", 6 "Halden Tressel"; a simulator platform
  // "simulator (<base platform>)"; the active platform "native"; any other
  // the number.
  void platform(KRStringRef title, uint32_t platform);
  // The location's name ("/Applications" … "ROSP-controlled"), "Other (%llu)"
  // for 10 and above.
  void directoryClass(KRStringRef title, QBDirectoryClass directoryClass);
  // A file identifier; a synthesized one (bits 32 to 59 all set) as its short
  // form and the full number: "4660 (1152921500311884340)".
  void inode(KRStringRef title, uint64_t inode);
  // "<text form> (<the 32 bytes in hexadecimal>)"; an empty value for the
  // null version.
  void version(KRStringRef title, QBVersionNumber version);

 private:
  kr::Ref<_QBDatabase> database_;
};

}  // namespace Quaybell
