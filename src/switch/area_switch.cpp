// RowBinary form of AreaSwitch, derived from its fields.
#include "switch/area_switch.hpp"

namespace tarnwick {

void AreaSwitch::write_row(RowBinaryWriter& w) const { rowbinary::write_row(w, *this); }

Result<AreaSwitch> AreaSwitch::read_row(RowBinaryReader& r) { return rowbinary::read_row<AreaSwitch>(r); }

}  // namespace tarnwick
