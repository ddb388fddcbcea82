/*
 * Builds and recognises the drag's promise by its own type; the payload is empty because only
 * presence counts.
 */
#include "media/ui/VLMediaDragOut.h"

#include "filemanager_ui/VLDragOutData.h"

QMimeData* VLMediaDragOut::makePromise(std::optional<VLDirectSaveExchange::Window> directSave) {
  return VLDragOutData::make(kVLMediaPromiseMime, QByteArray(), std::move(directSave));
}

bool VLMediaDragOut::isPromise(const QMimeData* data) { return data && data->hasFormat(kVLMediaPromiseMime); }
