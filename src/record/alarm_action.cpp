// RowBinary form of AlarmAction, derived from its fields.
#include "record/alarm_action.hpp"

namespace tarnwick {

void AlarmAction::write_row(RowBinaryWriter& w) const { rowbinary::write_row(w, *this); }

Result<AlarmAction> AlarmAction::read_row(RowBinaryReader& r) { return rowbinary::read_row<AlarmAction>(r); }

}  // namespace tarnwick
