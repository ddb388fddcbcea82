#pragma once
// The X side of the direct-save exchange (see VLDirectSave.h): the proposal written into the
// drag's source window and the target's address read back from it. Outside an X session
// (offscreen, Wayland) there is none, and drags go the temporary-folder route alone.

#include <optional>

#include "filemanager_ui/VLDirectSave.h"

namespace VLXdndDirectSave {

// Whether the application runs on X with a connection to reach the drag's windows.
bool available();

// For a drag about to start: once it has begun (its source window owns "XdndSelection"),
// writes the proposed name into that window's "XdndDirectSave0" property; answers the
// property's reader and remover for the exchange. None when not on X.
std::optional<VLDirectSaveExchange::Window> proposeOnceTheDragBegins(const QString& proposedName);

}  // namespace VLXdndDirectSave
