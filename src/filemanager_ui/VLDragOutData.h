#pragma once
// The data a drag out of the application carries to another program, and how the export of
// the page shown gives it files. The file pages and the media pages drag out through it alike.
//
// The drag carries no bytes: when it lands, its folder is posted as
// "DRAG_AND_DROP_EMPORT_NOTIFACATION" {"url": path}; the page shown exports its selection there,
// 0.2 s later, with its progress window, and reports that export with exportStarted().
// - On X, a target that speaks direct save (VLDirectSave.h) names its folder: it is answered
//   'S' at once and the export then writes into that folder.
// - Any other target asks for file addresses. The drag then posts a fresh folder of its own in
//   the user's download folder and keeps the target waiting, the event loop running, for at
//   most addressWaitMs() (well inside the few seconds a target waits): an export that has ended
//   by then gives the addresses of its whole files, and the folder goes once the target is done
//   with it (at the next drop, or when the application ends). A longer one gives none; it still
//   runs to its end, and the folder with its whole files is then the user's: kept for good, and
//   the user is told where it is (revealFolder). A folder the export left without files goes.
//   Until then the folder is the run's own, named in its mark: a run killed meanwhile leaves it
//   to the next start, which removes it.
//
// Everything the export reaches lives in a state of its own that the export's watch shares, never
// in the drag's data: the platform deletes the data when the target is done with it, which may
// happen while the answer waits (a question of the export kept open past the target's wait).

#include <QByteArray>
#include <QMimeData>
#include <QString>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "filemanager_ui/VLDirectSave.h"

namespace platform {
class Operation;
}

class VLDragOutData {
 public:
  // The data of one drag: `ownFormat` with `ownBytes` for the application's own views, file
  // addresses for other programs, and the direct-save exchange over the given source-window
  // property when there is one.
  static QMimeData* make(const QString& ownFormat, const QByteArray& ownBytes,
                         std::optional<VLDirectSaveExchange::Window> directSave = std::nullopt);

  // The page's export into a posted folder has started (`task`), or none runs (null): a drop
  // waiting on that folder goes on once the task has finished.
  static void exportStarted(const std::string& folder, std::shared_ptr<platform::Operation> task);

  // A folder a drop of this run posted (either road): the export into it names it in its
  // progress window by its full path, so the user knows where the files go.
  static bool isDropFolder(const std::string& folder);

  // How long a target asking for addresses is kept waiting for the export (2 s).
  static int& addressWaitMs();
  // True while a target is kept waiting for addresses: an alert that ran now would hold the
  // answer until the user closed it, past the target's wait, so alerts wait until it is answered.
  static bool answeringTarget();
  // Tells the user where a drop's files were kept: by default a notice with the folder's full
  // path and a button that opens it on the desktop.
  static std::function<void(const QString& folder)>& revealFolder();
};
