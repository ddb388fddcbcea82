#pragma once
// Dragging the selected media out of a pictures or videos page onto a folder of the desktop,
// or onto any other program that takes files.
//
// The drag promises files: it carries no bytes until it lands. It is the application's one
// drag out (filemanager_ui/VLDragOutData.h): the folder of the drop is posted as
// "DRAG_AND_DROP_EMPORT_NOTIFACATION" {"url": path}, the page shown exports its selection there
// and reports that export back. A direct-save target is answered at once; a target that asks
// for addresses gets those of whole files when the export ends within a short wait, and none
// otherwise (the export still ends, and the user is shown the folder).
//
// Qt's platform drag keeps the drag and its data alive until the target has read them (a
// target in another program reads after the drag's loop has returned): the page must not
// delete the drag itself.
//
// Inside the application the drag is recognised by its own type, so the pages do not take their
// own tiles back as files to import.

#include <QMimeData>
#include <optional>

#include "filemanager_ui/VLDirectSave.h"

class VLMediaDragOut {
 public:
  // The data of one drag out. With the drag's source-window property, the data also answers
  // the direct-save exchange.
  static QMimeData* makePromise(std::optional<VLDirectSaveExchange::Window> directSave = std::nullopt);
  // Whether a drag's data is one of these promises.
  static bool isPromise(const QMimeData* data);
};

inline constexpr const char* kVLMediaPromiseMime = "application/x-tavik-media-promise";
