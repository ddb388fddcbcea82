#include "media/ui/VLProgressAlertWindowController.h"

#include <QCloseEvent>
#include <QHBoxLayout>
#include <QVBoxLayout>

#include "Utils/LanguageUtils.h"
#include "app/VLLocalized.h"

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
    : QDialog(parent), option_(option), maxCount_(maxCount), paramPath_(paramPath) {
  setWindowTitle(VLLocalizedText("IDS_COMMON_PROGRESS_MAC"));
  setWindowModality(Qt::ApplicationModal);
  setFixedSize(420, 150);
  auto* layout = new QVBoxLayout(this);
  layout->setContentsMargins(24, 20, 24, 18);
  messageTextField_ = new QLabel(this);
  messageTextField_->setWordWrap(true);
  if (VLIsUrduLanguage()) messageTextField_->setLayoutDirection(Qt::RightToLeft);
  pogressIndicator_ = new QProgressBar(this);
  pogressIndicator_->setRange(0, 100);
  pogressIndicator_->setTextVisible(false);
  cancel_ = new QPushButton(VLLocalizedText("IDS_COMMON_CANCEL"), this);
  connect(cancel_, &QPushButton::clicked, this, [this] { progressCancleButtonClicked(); });
  layout->addWidget(messageTextField_);
  layout->addWidget(pogressIndicator_);
  auto* row = new QHBoxLayout();
  row->addStretch();
  row->addWidget(cancel_);
  layout->addLayout(row);
  if (maxCount_ == 1) {
    messageTextField_->setText(message);
  } else {
    setProgressCount(static_cast<uint64_t>(std::max<int64_t>(maxCount_, 0)));
  }
  adapter_ = std::make_shared<Adapter>(this);
  VLMediaManager::sharedManager()->setProgressDelegate(adapter_);
}

VLProgressAlertWindowController::~VLProgressAlertWindowController() {
  adapter_->owner_ = nullptr;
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
  messageTextField_->setText(text);
}

void VLProgressAlertWindowController::setMessage(const QString& message) {
  if (!message.isEmpty()) messageTextField_->setText(message);
}

void VLProgressAlertWindowController::setProgressValue(double value) {
  pogressIndicator_->setValue(static_cast<int>(value));
}

void VLProgressAlertWindowController::updateProgress(float progress, int64_t total) {
  if (maxCount_ > 1) setProgressCount(total < 2 ? 1 : static_cast<uint64_t>(total));
  setProgressValue(100.0 * progress);
}

void VLProgressAlertWindowController::progressCancleButtonClicked() {
  if (delegate) delegate->progressCancle();
}

void VLProgressAlertWindowController::closeEvent(QCloseEvent* event) {
  // The close box cancels like the button; a close by the page after the result does not.
  if (!closing_ && event->spontaneous()) progressCancleButtonClicked();
  QDialog::closeEvent(event);
}

void VLProgressAlertWindowController::reject() {
  progressCancleButtonClicked();
  closing_ = true;
  QDialog::reject();
}
