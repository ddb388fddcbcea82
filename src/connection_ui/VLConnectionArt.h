#pragma once
// The connection screens' own artwork, drawn by code: the USB connect illustration, the
// frames of the connecting animation, the error and disconnected pictures, the navigation
// and device-panel icons, the guide's step buttons and touch point, and the phone mock-ups
// of the guide scenes.

#include <QColor>
#include <QImage>
#include <QPainter>
#include <QRectF>
#include <QString>

// The image of that name, or a null image for an unknown name. Mirrored variants ("_m"
// suffix, "mirror_" prefix) are drawn flipped.
QImage VLConnectionImage(const QString& name);

// Drawing helpers the guide scenes share.
namespace VLArt {
// A phone body with its screen area (returned) inside `outer`.
QRectF drawPhone(QPainter& p, const QRectF& outer, const QColor& screen = QColor(247, 248, 250));
// A computer screen with stand inside `outer`.
void drawComputer(QPainter& p, const QRectF& outer);
// A switch (on or off) in `r`.
void drawSwitch(QPainter& p, const QRectF& r, bool on);
// The grey panel behind the guide's step pictures, animated or not.
inline QColor guidePanelColour() { return QColor(246, 248, 251); }
// Where the install picture ("guide_install") draws the button of the phone's install sheet,
// in the picture's coordinates.
QRectF installPictureButton();
}  // namespace VLArt
