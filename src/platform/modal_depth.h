#pragma once
// How many modal sessions (dialogs, sheets) run right now, and delayed main-queue calls that
// wait until none runs: the "default mode" calls of a run loop, which a modal session holds
// back. Calls queued with mainQueue()->async or sync still run inside modal sessions.

#include "platform/dispatch.h"

namespace platform {

int modalDepth();
void enterModalSession();
void leaveModalSession();
// Queues the block on the main queue once the delay has passed and no modal session runs.
void afterOutsideModal(Duration delay, Block block);

}  // namespace platform
