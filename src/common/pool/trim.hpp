// Giving the memory of an idle buffer pool back to the system; the runtime calls these
// periodically.
#pragma once

namespace ferrox::common::pool {

// When the process-wide pool saw no Get or Put since the previous call, frees the arrays in its
// shared depot, asks the C library to release its free pages and returns true (the caller then has
// each I/O thread run TrimThreadCache). False while the pool is in use.
bool TrimIdle();
// Asks the C library to hand its free heap pages back to the system (after a large release: a
// configuration replaced, geo data reloaded).
void ReleaseFreePages();
// Hands the calling thread's cached arrays to the shared depot, which the next idle TrimIdle frees.
void TrimThreadCache();

}  // namespace ferrox::common::pool
