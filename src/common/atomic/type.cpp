/*
 * Writes an atomic cell's value to a JSON writer from one load.
 */
#include "common/atomic/type.hpp"

#include "common/json/writer.hpp"

namespace ferrox::common::atomic {

void Bool::WriteJSON(json::Writer& w) const { w.Bool(Load()); }

void Int64::WriteJSON(json::Writer& w) const { w.Int(Load()); }

}  // namespace ferrox::common::atomic
