// RowBinary decoding of PendingCount, derived from its fields.
#include "record/pending_count.hpp"

namespace tarnwick {

Result<PendingCount> PendingCount::read_row(RowBinaryReader& r) { return rowbinary::read_row<PendingCount>(r); }

}  // namespace tarnwick
