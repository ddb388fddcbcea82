/*
 * Provides the progress window, the question alerts and the file opener that the file manager
 * logic reaches through its services. VLQtProgressSheet fills a window's fields, loads it and
 * passes progress to it; a cancel comes back through the delegate to onCancel. Alerts run in a
 * modal loop of their own and return an answer. Two shared guarded pointers remember the open
 * alert and the current sheet, so that closeAlert finds the first and a new alert can be placed
 * over the second.
 */
#include "filemanager_ui/VLFileProgressAlertWindowController.h"

#include <QCloseEvent>
#include <QCoreApplication>
#include <algorithm>
#include <QDesktopServices>
#include <QHBoxLayout>
#include <QMimeDatabase>
#include <QProcess>
#include <QPointer>
#include <QUrl>
#include <QVBoxLayout>

#include "Utils/LanguageUtils.h"
#include "app/VLButtons.h"
#include "app/VLLocalized.h"
#include "filemanager_ui/VLDragOutData.h"
#include "filemanager_ui/VLFileUiCommon.h"
#include "platform/modal_depth.h"
#include "app/platform_qt/modal_session.h"
#include "filemanager/logic/VLFileManagerLogic.h"

VLFileProgressAlertWindowController::VLFileProgressAlertWindowController(QWidget* parent)
    : BaseAlertViewController(parent) {
  setObjectName("VLFileProgressAlertWindowController");
}

// Builds the widgets and the first text from fields that must already be set: option, maxCount,
// the paths and the storage type.
void VLFileProgressAlertWindowController::windowDidLoad() {
  BaseAlertViewController::windowDidLoad();
  setWindowTitle(VLFMText("IDS_HOME_FILE_MANAGER_MAC"));
  messageLabel_ = new QLabel(this);
  messageLabel_->setTextFormat(Qt::PlainText);
  messageLabel_->setWordWrap(true);
  messageLabel_->setStyleSheet("color:#1e2128;font-size:13px;");
  messageLabel_->setLayoutDirection(VLIsUrduLanguage() ? Qt::RightToLeft : Qt::LeftToRight);
  countLabel_ = new QLabel(this);
  countLabel_->setTextFormat(Qt::PlainText);
  countLabel_->hide();
  bar_ = new QProgressBar(this);
  bar_->setRange(0, 100);
  bar_->setTextVisible(false);
  bar_->setFixedHeight(6);
  bar_->setStyleSheet(
      "QProgressBar{background:#e3e7ee;border:none;border-radius:3px;}"
      "QProgressBar::chunk{background:#256fff;border-radius:3px;}");
  cancel_ = VLMakeSecondaryButton(VLFMText("IDS_COMMON_CANCEL"), this);
  cancel_->setFixedSize(96, 30);
  connect(cancel_, &QPushButton::clicked, this, &VLFileProgressAlertWindowController::progressCancleButtonClicked);

  body_->setContentsMargins(28, 26, 28, 20);
  body_->setSpacing(14);
  body_->addWidget(messageLabel_);
  body_->addWidget(countLabel_);
  body_->addWidget(bar_);
  auto* row = new QHBoxLayout();
  row->addStretch(1);
  row->addWidget(cancel_);
  body_->addLayout(row);
  setFixedSize(440, 150);

  if (maxCount != 1) {
    // Negative counts become 0 first, because a cast of -1 to an unsigned 64-bit value would show
    // 18446744073709551615.
    setProgressCount(static_cast<uint64_t>(std::max<int64_t>(0, maxCount)));
  } else {
    messageLabel_->setText(message_);
  }
}

void VLFileProgressAlertWindowController::setMessage(const QString& message) {
  message_ = message;
  // An empty message leaves the label's current text standing, which setProgressCount relies on
  // for options that build no text. Before the window loads there is no label and the message is
  // only stored.
  if (!message.isEmpty() && messageLabel_) messageLabel_->setText(message);
}

void VLFileProgressAlertWindowController::setProgressValue(double value) {
  // The fraction is cut off, so 99.9 shows as 99, and QProgressBar ignores values outside its
  // range of 0 to 100.
  if (bar_) bar_->setValue(static_cast<int>(value));
}

void VLFileProgressAlertWindowController::setProgressCount(uint64_t n) {
  progressCount_ = n;
  if (countLabel_) countLabel_->hide();
  const QString count = QString::number(n);
  QString text;
  auto plural = [&](const char* key) {
    return VLLocalizedText(LanguageUtils::simplePlural(n, key));
  };
  switch (option) {
    case 1:
      // The target here is a storage of the phone, so its name replaces any paramPath set before;
      // storage type 0 is the internal storage.
      paramPath = VLFMText(selectStorageType != 0 ? "IDS_HOME_SDCARD" : "IDS_HOME_INTERNALSTORAGE");
      text = VLFMFormat(plural("IDS_COMMON_PROMPT_COPY_ITEM_TO_STRING_MAC"), {count, paramPath});
      break;
    case 2:
      // With a count of 1 the text stays empty, so the message given at the start remains on the
      // label.
      if (maxCount != 1) text = VLFMFormat(plural("IDS_COMMON_PROMPT_COPY_ITEM_TO_STRING_MAC"), {count, paramPath});
      break;
    case 3:
      text = VLFMFormat(VLFMText("IDS_COMMON_PROMPT_DELETING_STRING_MAC"), {paramPath});
      break;
    case 4:
      text = VLFMFormat(VLFMText("IDS_COMMON_OPENING_STRING_MAC"), {paramPath});
      if (countLabel_) countLabel_->setText(QString("(%1/%2)").arg(n).arg(maxCount));
      break;
    case 5:
      text = VLFMFormat(VLFMText("IDS_COMMON_PROMPT_COPY_TO_STRING_MAC"), {paramPath, destPath});
      break;
    default:
      break;
  }
  setMessage(text);
}

// A total of 5 gives a text for 5 items, while 1 and 0 both give 1, so the text does not fall to
// zero at the end. With a maxCount below 1 only the bar moves.
void VLFileProgressAlertWindowController::updateProgress(float progress, int64_t total) {
  // The tasks report what is still to do, so the text counts down.
  if (maxCount >= 1) setProgressCount(total < 2 ? 1 : static_cast<uint64_t>(total));
  // The progress is a fraction of one: 0.425 becomes 42.5, which the bar takes as 42.
  const float value = 100.0f * progress;
  setProgressValue(static_cast<double>(value));
}

void VLFileProgressAlertWindowController::progressCancleButtonClicked() {
  // The window does not hide itself here; that is left to the delegate, as in
  // CalculationCanceller.
  if (delegate) delegate->fileProgressCancel(this);
}

void VLFileProgressAlertWindowController::closeEvent(QCloseEvent* event) {
  // The window's own close box cancels like the button; closes by the owner pass through.
  if (event->spontaneous() && delegate) delegate->fileProgressCancel(this);
  event->accept();
}

// --- the controller's screens -------------------------------------------------------------------------

namespace {

// Collects the user's choice for runAlert: a button records its side and the check box state, then
// hides the window and stops the modal loop, which lets runAlert return.
class AlertAnswerer : public VLButtonAlertWindowControllerDelegate {
 public:
  VLAlertAnswer answer;
  QPointer<VLButtonAlertWindowController> window;
  void finish(VLAlertButton b, bool check) {
    answer = {b, check};
    if (window) {
      window->hide();
      platform::ModalSession::shared().stopModalForWindow(window);
    }
  }
  void windowCloseButtonClicked(int) override { finish(VLAlertButton::Close, false); }
  void leftButtonClicked(int, bool c) override { finish(VLAlertButton::Left, c); }
  void rightButtonClicked(int, bool c) override { finish(VLAlertButton::Right, c); }
  void anotherButtonClicked(int, bool c) override { finish(VLAlertButton::Other, c); }
  // Only records the answer; unlike finish, it neither hides the window nor stops the loop.
  void alertCancelled(int) override { answer = {VLAlertButton::Close, false}; }
};

QPointer<VLButtonAlertWindowController>& openAlert() {
  static QPointer<VLButtonAlertWindowController> a;
  return a;
}

QPointer<VLFileProgressAlertWindowController>& currentSheet() {
  static QPointer<VLFileProgressAlertWindowController> s;
  return s;
}

}  // namespace

// Blocks until the alert's modal loop ends. The answerer is declared before the alert and so
// outlives it. closeAlert can end the loop too, but sets no answer itself.
VLAlertAnswer VLQtFileDialogs::runAlert(const VLAlertRequest& request) {
  AlertAnswerer answerer;
  VLButtonAlertWindowController alert;
  alert.message = QString::fromStdString(request.message);
  alert.leftButtonTitle = QString::fromStdString(request.leftTitle);
  alert.rightButtonTitle = QString::fromStdString(request.rightTitle);
  alert.otherButtonTitle = QString::fromStdString(request.otherTitle);
  alert.isShowCheckBox = request.showCheckBox;
  alert.option = request.option;
  alert.delegate = &answerer;
  answerer.window = &alert;
  openAlert() = &alert;
  alert.ensureLoaded();
  // A task's question or its end's count comes while its progress window still shows: the
  // alert covers it whole.
  alert.centreOver(currentSheet());
  platform::ModalSession::shared().runModal(&alert);  // counts in the modal depth itself
  alert.delegate = nullptr;
  openAlert() = nullptr;
  return answerer.answer;
}

// Alerts are reported as held for as long as VLDragOutData is answering a drop target.
bool VLQtFileDialogs::holdsAlerts() const { return VLDragOutData::answeringTarget(); }

// Ends the waiting runAlert from outside; with no alert open it does nothing.
void VLQtFileDialogs::closeAlert() {
  if (auto a = openAlert()) {
    a->hide();
    platform::ModalSession::shared().stopModalForWindow(a);
  }
}

// Dismissing here keeps the modal depth balanced when a sheet is dropped without an explicit
// dismiss.
VLQtProgressSheet::~VLQtProgressSheet() {
  if (window_) window_->delegate = nullptr;
  dismiss();
}

void VLQtProgressSheet::show(const VLProgressSheetInfo& info) {
  window_ = std::make_unique<VLFileProgressAlertWindowController>();
  // Everything up to the storage type has to be in place before ensureLoaded, because loading
  // builds the first text from it.
  window_->option = info.kind;
  window_->maxCount = info.count;
  if (info.message) window_->setMessage(QString::fromStdString(*info.message));
  if (info.path) window_->paramPath = QString::fromStdString(*info.path);
  if (info.destPath) window_->destPath = QString::fromStdString(*info.destPath);
  window_->selectStorageType = info.storageType;
  window_->delegate = this;
  window_->ensureLoaded();
  window_->centreOnScreen();
  // Application modality blocks input to the other windows while show returns at once, so the task
  // can go on running.
  window_->setWindowModality(Qt::ApplicationModal);
  window_->show();
  currentSheet() = window_.get();
  // The flag pairs one enter with one leave, even if show is called again before dismiss.
  if (!inModal_) {
    inModal_ = true;
    platform::enterModalSession();
  }
}

void VLQtProgressSheet::updateProgress(float progress, int64_t total) {
  if (window_) window_->updateProgress(progress, total);
}

void VLQtProgressSheet::setParamPath(const std::string& path) {
  // Only stored: the label changes at the next progress update that rebuilds the text, so a new
  // path should be set before that update.
  if (window_) window_->paramPath = QString::fromStdString(path);
}

void VLQtProgressSheet::setDestPath(const std::string& path) {
  if (window_) window_->destPath = QString::fromStdString(path);
}

void VLQtProgressSheet::dismiss() {
  if (window_) {
    window_->delegate = nullptr;
    // The sheet runs no modal loop of its own: taking it away must not end the loop of a
    // question shown over it (another task's, asked while this one's sheet was still up).
    platform::ModalSession::QuietHideScope quiet;
    window_->hide();
    // The window may be dismissed from inside its own cancel click, so it is deleted once control
    // is back in the event loop. The unique pointer then gives it up, or it would be deleted
    // twice.
    window_->deleteLater();
    (void)window_.release();
  }
  // A second dismiss finds the flag cleared and does not lower the modal depth again.
  if (inModal_) {
    inModal_ = false;
    platform::leaveModalSession();
  }
}

void VLQtProgressSheet::fileProgressCancel(VLFileProgressAlertWindowController*) {
  if (onCancel) onCancel();
}

VLFileProgressAlertWindowController* VLQtProgressSheet::current() { return currentSheet().data(); }

// Returns without waiting for the query; the result comes through done. Path and callback are
// copied into the lambdas because the process outlives this call.
void VLQtFileOpener::openFile(const std::string& localPath, std::function<void(bool)> done) {
  const QString path = QString::fromStdString(localPath);
  auto open = [path, done] {
    const bool opened = QDesktopServices::openUrl(QUrl::fromLocalFile(path));
    if (done) done(opened);
  };
  // The desktop's table of default programs says whether one opens this kind of file; the
  // desktop's own opener would start and fail in the background without a word. Without that
  // table the desktop's opener answers alone.
  auto* query = new QProcess(qApp);
  QObject::connect(query, &QProcess::errorOccurred, query, [query, open](QProcess::ProcessError error) {
    // A process that fails to start emits no finished signal, so this handler takes that case.
    // Other errors, such as a crash, are left to finished, which keeps done from being called
    // twice.
    if (error != QProcess::FailedToStart) return;
    query->deleteLater();
    open();
  });
  QObject::connect(query, &QProcess::finished, query, [query, open, done](int code, QProcess::ExitStatus status) {
    query->deleteLater();
    // An exit code of 0 is not enough: output holding only a line break is empty after trimming
    // and means no default program, so done gets false and nothing is opened.
    const bool known = status == QProcess::NormalExit && code == 0 && !query->readAllStandardOutput().trimmed().isEmpty();
    if (known) open();
    else if (done) done(false);
  });
  // Keeps error text out of the standard output, where it would pass for a program's name.
  query->setProcessChannelMode(QProcess::SeparateChannels);
  query->start("xdg-mime", {"query", "default", QMimeDatabase().mimeTypeForFile(path).name()});
}

void VLInstallFileManagerScreens() {
  auto s = VLFileManagerLogic::services();
  s.dialogs = std::make_shared<VLQtFileDialogs>();
  // Each call makes a new sheet with its own window and cancel callback, while the dialogs and the
  // opener are single shared objects.
  s.makeSheet = [] { return std::make_shared<VLQtProgressSheet>(); };
  s.opener = std::make_shared<VLQtFileOpener>();
  s.isDropFolder = [](const std::string& folder) { return VLDragOutData::isDropFolder(folder); };
  VLFileManagerLogic::setServices(s);
}
