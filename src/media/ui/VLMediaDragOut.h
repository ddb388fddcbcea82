#pragma once
// Dragging the selected media out of a pictures or videos page onto a folder of the desktop,
// or onto any other program that takes files.
//
// The drag promises files: it carries no bytes until it lands. Two roads lead to them:
// - On X, a target that speaks direct save (see filemanager_ui/VLDirectSave.h) names the
//   folder the drop went to; the media are exported straight into it and the target is told
//   'S' once they are there in full.
// - Every other target asks for file addresses. The drag then offers the entries of a fresh
//   folder of its own, filled before the addresses are handed over.
// Either way the folder is posted as "DRAG_AND_DROP_EMPORT_NOTIFACATION" {"url": path} (the page
// shown exports its selection there, as into any folder the user picks) and the answer waits,
// the event loop running, until that export has ended. A drop therefore never meets a partial
// file, and an export that brings nothing gives no addresses.
//
// Qt's platform drag keeps the drag and its data alive until the target has read them (a
// target in another program reads after the drag's loop has returned): the page must not
// delete the drag itself.
//
// Inside the application the drag is recognised by its own type, so the pages do not take their
// own tiles back as files to import.

#include <QMimeData>
#include <QString>
#include <optional>

#include "filemanager_ui/VLDirectSave.h"

class VLMediaDragOut {
 public:
  // The data of one drag out; the folder is made when the drop first asks for the addresses.
  // With the drag's source-window property, the data also answers the direct-save exchange.
  // An export that has not ended within waitMs() gives no addresses (and answers 'E').
  static QMimeData* makePromise(std::optional<VLDirectSaveExchange::Window> directSave = std::nullopt);
  // How long a drop waits for its export (ten minutes; the progress window can stop it sooner).
  static int& waitMs();
  // The export for the posted folder has ended (or will not run): a waiting drop goes on.
  static void exportFinished();
  // Whether a drag's data is one of these promises.
  static bool isPromise(const QMimeData* data);
};

inline constexpr const char* kVLMediaPromiseMime = "application/x-tavik-media-promise";
