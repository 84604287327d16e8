// RowBinary form of FenceSwitch, derived from its fields.
#include "switch/fence_switch.hpp"

namespace tarnwick {

void FenceSwitch::write_row(RowBinaryWriter& w) const { rowbinary::write_row(w, *this); }

Result<FenceSwitch> FenceSwitch::read_row(RowBinaryReader& r) { return rowbinary::read_row<FenceSwitch>(r); }

}  // namespace tarnwick
