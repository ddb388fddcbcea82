#pragma once
// Drains the platform's main queue on the Qt event loop, so that blocks that core code
// queues on the main queue run in the running application.

namespace platform {
// Installs the pump; call once on the main thread after the QApplication exists.
void installQtMainQueuePump();
void removeQtMainQueuePump();
}  // namespace platform
