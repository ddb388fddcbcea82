#pragma once
// Dragging the selected media out of a pictures or videos page onto a folder of the desktop.
//
// The drag promises files: it carries no bytes until it lands. The desktop's file managers take
// file addresses rather than telling the source which folder a drop went to, so the drag offers
// the addresses of a fresh folder of its own. When the place the media are dropped first asks
// for them, "DRAG_AND_DROP_EMPORT_NOTIFACATION" {"url": that folder's path} is posted (the page
// shown exports its selection there, as into any folder the user picks) and the answer waits,
// the event loop running, until that export has ended. The addresses handed over are then the
// entries the export made in the folder: whole files, or album folders of whole files. A drop
// therefore never meets a partial file, and an export that brings nothing gives no addresses.
//
// Inside the application the drag is recognised by its own type, so the pages do not take their
// own tiles back as files to import.

#include <QMimeData>
#include <QString>

class VLMediaDragOut {
 public:
  // The data of one drag out; the folder is made when the drop first asks for the addresses.
  // An export that has not ended within waitMs() gives no addresses.
  static QMimeData* makePromise();
  // How long a drop waits for its export (ten minutes; the progress window can stop it sooner).
  static int& waitMs();
  // The export for the posted folder has ended (or will not run): a waiting drop goes on.
  static void exportFinished();
  // Whether a drag's data is one of these promises.
  static bool isPromise(const QMimeData* data);
};

inline constexpr const char* kVLMediaPromiseMime = "application/x-tavik-media-promise";
