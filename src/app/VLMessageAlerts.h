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

// Tests: runs instead of the modal loop of VLRunConfirmAlert with the alert on screen.
void VLSetConfirmAlertHookForTesting(std::function<void(VLButtonAlertWindowController*)> hook);
