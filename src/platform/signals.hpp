// Process-wide signal dispositions.
#pragma once

namespace ferrox::platform {

// Ignores SIGPIPE for the whole process: a write to a socket or pipe whose reader went away then
// fails with EPIPE instead of killing the engine. The entry point calls it before any I/O.
void IgnoreSigpipe();

}  // namespace ferrox::platform
