#pragma once
// Images of the application, drawn by code (this project's own artwork), and the three-part
// stretching with which buttons and tabs get backgrounds of any width.

#include <QColor>
#include <QImage>
#include <QString>

// The image of the application's resources with this name, or a null image for an unknown
// name. Names: "button_bluecolor_normal", "button_bluecolor_press", "button_whitecolor_normal",
// "tab_background_normal_1".."_3", "tab_select_1".."_3", "icon_loading_00000".."00058"
// (even numbers), "background_tab", "app_icon", "usb_connect_phone", "preview_file_icon",
// "icon_photo_nodata", "icon_video_nodata".
QImage VLImageNamed(const QString& name);

// Keeps the source's left L and right R columns and stretches its middle to M: the result is
// (L + M + R) wide and as high as the source. A part whose width is zero or less stays empty.
QImage stretchableImageWithLeftCapWidth(const QImage& source, float leftCap, float middleWidth,
                                        float rightCap);

// Device colour from 0..255 components.
inline QColor VLColor255(int r, int g, int b, double alpha = 1.0) {
  return QColor::fromRgbF(r / 255.0f, g / 255.0f, b / 255.0f, static_cast<float>(alpha));
}
// The application's accent blue (37, 111, 255).
inline QColor VLAccentBlue() { return VLColor255(37, 111, 255); }
