// DumpText.h — what the tables' dump tests share: a context and a dump
// writer over a scratch database, and the text of a dump with its attribute
// runs, as the golden files hold it.
#pragma once

#include <string>

#include "Ostrabase/RZMutableAttributedString.h"
#include "Quaybell/database/QBContext.h"
#include "Quaybell/tables/QBDumpWriter.h"

namespace tablestest {

// The text, then "---- runs ----" and one line per attribute run.
inline std::string textAndRuns(const RZMutableAttributedString* out) {
  kr::Ref<KRStringRef> runs = kr::adopt(out->copyDebugDescription());
  return std::string(out->utf8()) + "---- runs ----\n" + std::string(kr::utf8(runs.get()));
}

// A context over the database and a writer into a new text.
struct Dump {
  explicit Dump(_QBDatabase* db) : context{kr::Ref<_QBDatabase>(db)}, writer(db, text.get()) {}
  std::string written() const { return textAndRuns(text.get()); }

  QBContext context;
  kr::Ref<RZMutableAttributedString> text = RZMutableAttributedString::create();
  Quaybell::DumpWriter writer;
};

}  // namespace tablestest
