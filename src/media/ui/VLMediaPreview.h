#pragma once
// The media pages' way to the application's preview window (the application delegate's, or
// one of their own when there is no application delegate, as in tests).

#include <QObject>
#include <QString>
#include <QWidget>

namespace mediapreview {

bool isShowing();
// Hides the window when it shows.
void hide();
// Shows the file 0.2 s later, or hides the window when it shows; keys pressed in the window
// go to keyTarget.
void toggleAt(const QString& path, QObject* keyTarget);
// Switches a shown window to another file.
void changeImage(const QString& path);
// The file the window shows or is about to show ("" when none).
QString path();
// The window while it shows, else null.
QWidget* window();

}  // namespace mediapreview
