// The record of a unit of the schema's serviceTable: made from a unit or a
// persistent identifier of that table, decoded from an archive.
#include "Quaybell/records/QBServiceRecord.h"

#include "records/QBRecordClassSupport.h"

QB_DEFINE_UNIT_RECORD_CLASS(QBServiceRecord, serviceTable)
