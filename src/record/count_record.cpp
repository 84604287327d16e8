// RowBinary decoding of CountRecord, derived from its fields.
#include "record/count_record.hpp"

namespace tarnwick {

Result<CountRecord> CountRecord::read_row(RowBinaryReader& r) { return rowbinary::read_row<CountRecord>(r); }

}  // namespace tarnwick
