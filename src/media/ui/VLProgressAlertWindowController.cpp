/*
 * Shows the progress of a media task in the shared file progress window. The constructor makes the
 * window its base's delegate and registers an adapter with the media manager, which then passes
 * each progress report to updateProgress. A cancel by button, close box or Escape ends in
 * progressCancleButtonClicked, which tells the page.
 */
#include "media/ui/VLProgressAlertWindowController.h"

#include <QCloseEvent>
#include <QKeyEvent>

#include "Utils/LanguageUtils.h"
#include "app/VLLocalized.h"

// Stands between the manager and the window: the destructor clears owner_, so a report arriving
// through an adapter that outlives the window does nothing.
class VLProgressAlertWindowController::Adapter : public VLMediaManagerProgresDelegate {
 public:
  explicit Adapter(VLProgressAlertWindowController* owner) : owner_(owner) {}
  void updateProgress(float progress, int64_t total) override {
    if (owner_) owner_->updateProgress(progress, total);
  }
  VLProgressAlertWindowController* owner_;
};

VLProgressAlertWindowController::VLProgressAlertWindowController(int option, int64_t maxCount, const QString& paramPath,
                                                                 const QString& message, QWidget* parent)
    : VLFileProgressAlertWindowController(parent), option_(option), maxCount_(maxCount), paramPath_(paramPath) {
  setObjectName("VLProgressAlertWindowController");
  // The file window's look; its texts are this window's own (its file option stays unset).
  VLFileProgressAlertWindowController::maxCount = 1;
  // Qualified because this class declares its own delegate, the page, which hides the base's
  // member of the same name.
  VLFileProgressAlertWindowController::delegate = this;
  ensureLoaded();
  setWindowTitle(VLLocalizedText("IDS_COMMON_PROGRESS_MAC"));
  setWindowModality(Qt::ApplicationModal);
  if (maxCount_ == 1) {
    setMessage(message);
  } else {
    // Clamped at 0, since a negative count cast to unsigned would become enormous.
    setProgressCount(static_cast<uint64_t>(std::max<int64_t>(maxCount_, 0)));
  }
  adapter_ = std::make_shared<Adapter>(this);
  VLMediaManager::sharedManager()->setProgressDelegate(adapter_);
}

VLProgressAlertWindowController::~VLProgressAlertWindowController() {
  adapter_->owner_ = nullptr;
  // The base part is destroyed after this one and must not call back into it.
  VLFileProgressAlertWindowController::delegate = nullptr;
}

void VLProgressAlertWindowController::setProgressCount(uint64_t count) {
  progressCount_ = count;
  QString text;
  if (option_ == 1 || option_ == 2) {
    const std::string key = LanguageUtils::simplePlural(count, "IDS_COMMON_PROMPT_COPY_ITEM_TO_STRING_MAC");
    text = VLLocalizedText(key.c_str(), {QString::number(count), paramPath_});
  } else if (option_ == 3) {
    const std::string key = LanguageUtils::simplePlural(count, "IDS_COMMON_PROMPT_DELTING_STRING_ITEM_MAC");
    text = VLLocalizedText(key.c_str(), {QString::number(count)});
  }
  setMessage(text);
}

void VLProgressAlertWindowController::setMessage(const QString& message) {
  VLFileProgressAlertWindowController::setMessage(message);
}

void VLProgressAlertWindowController::updateProgress(float progress, int64_t total) {
  // The count in the text follows total, at least 1; a single-item task keeps its message.
  // Progress 0.25 sets the bar to 25.
  if (maxCount_ > 1) setProgressCount(total < 2 ? 1 : static_cast<uint64_t>(total));
  setProgressValue(100.0 * progress);
}

void VLProgressAlertWindowController::progressCancleButtonClicked() {
  if (delegate) delegate->progressCancle();
}

void VLProgressAlertWindowController::fileProgressCancel(VLFileProgressAlertWindowController*) {
  progressCancleButtonClicked();
}

void VLProgressAlertWindowController::closeEvent(QCloseEvent* event) {
  // The close box cancels like the button; a close by the page after the result does not.
  if (!closing_ && event->spontaneous()) progressCancleButtonClicked();
  event->accept();
}

void VLProgressAlertWindowController::keyPressEvent(QKeyEvent* event) {
  if (event->key() != Qt::Key_Escape) return VLFileProgressAlertWindowController::keyPressEvent(event);
  progressCancleButtonClicked();
  // Set before close(), so closeEvent cannot report this cancel a second time.
  closing_ = true;
  close();
}
