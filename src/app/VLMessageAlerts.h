#pragma once
// Small questions and notices in the app's own alert window (VLButtonAlertWindowController),
// run as modal sessions: a yes/no confirmation, and a notice whose text the user can select
// and copy (with a Copy button that puts it on the clipboard).

#include <QString>
#include <functional>

class QWidget;
class VLButtonAlertWindowController;

// Runs the alert modally; true when the user chose `confirmTitle`. The close box, a pull-out
// or Escape count as cancel.
bool VLRunConfirmAlert(const QString& message, const QString& confirmTitle, const QString& cancelTitle);

// A file fetched to be opened that no program of the computer opens: says so and offers to
// export it instead. True when the user chose Export.
bool VLRunNoProgramToOpenAlert();

// Shows `message` with `copyText` below it, selectable, an OK button and a Copy button.
// Returns the alert (it deletes itself when closed).
VLButtonAlertWindowController* VLShowCopyableAlert(const QString& message, const QString& copyText);

// A notice with one button that closes it, centred on the screen, not modal: for words that
// come after the page they concern has gone (the phone was pulled out). Returns the alert (it
// deletes itself when closed).
VLButtonAlertWindowController* VLShowNotice(const QString& message, const QString& buttonTitle);

// A notice that names a folder the application put files in for the user: `message`, then the
// folder's full path (selectable), an Open folder button that asks the desktop to open it (and
// says so when it cannot: the path stays to be copied) and OK. Not modal; returns the alert (it
// deletes itself when closed).
VLButtonAlertWindowController* VLShowFolderNotice(const QString& message, const QString& folder);

// Asks the desktop to open a folder in its file browser; false when it cannot (no opener
// installed, say). Tests replace the opener (VLFolderOpener).
bool VLOpenFolderOnDesktop(const QString& folder);
std::function<bool(const QString& folder)>& VLFolderOpener();

// Tests: runs instead of the modal loop of VLRunConfirmAlert with the alert on screen.
void VLSetConfirmAlertHookForTesting(std::function<void(VLButtonAlertWindowController*)> hook);
