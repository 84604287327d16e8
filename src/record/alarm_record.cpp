// RowBinary form of AlarmRecord, derived from its fields.
#include "record/alarm_record.hpp"

namespace tarnwick {

void AlarmRecord::write_row(RowBinaryWriter& w) const { rowbinary::write_row(w, *this); }

Result<AlarmRecord> AlarmRecord::read_row(RowBinaryReader& r) { return rowbinary::read_row<AlarmRecord>(r); }

}  // namespace tarnwick
