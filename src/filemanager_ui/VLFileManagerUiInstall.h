#pragma once
// Wires the file manager's screens into the application: the controller's alerts, progress
// sheet and "open file" on Qt, the clipboard as the file manager's pasteboard, the storage
// roots from the connected phone, and the file manager page inside the main page's files
// entry. Call once, before the application starts up.
void VLInstallFileManagerUi();
// The progress alert behind the developer window's calculation button: count 1, the
// "calculating" message, centred and run modally; its cancel closes it and ends the loop.
void VLRunCalculationProgressAlert();

class QWidget;
class VLFileManageViewController;
// Puts a file manager page into a main-page container; the page follows the container being
// shown and hidden (its "showing" state) and goes away with it.
VLFileManageViewController* VLInstallFileManagerPage(QWidget* container);
