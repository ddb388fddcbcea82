/*
 * Shows one local file in a reusable tool window and routes its keys to the page that asked for
 * it. The host keeps the path and a controlling flag; the panel only draws what reloadData is
 * given. Showing goes in a fixed order: make the panel, take control, load the file, centre it on
 * the primary screen, show it. Hiding or closing ends in endPreviewPanelControl, which forgets the
 * path and the key target but keeps the panel for next time.
 */
#include "app/VLPreviewHost.h"

#include <QApplication>
#include <QCloseEvent>
#include <QFile>
#include <QFileInfo>
#include <QImageReader>
#include <QKeyEvent>
#include <QMimeDatabase>
#include <QScreen>
#include <QTimer>
#include <QVBoxLayout>

#include "app/VLImageDrawing.h"

#ifdef TAVIK_HAVE_POPPLER
#include <poppler-qt6.h>
#endif
#include "app/platform_qt/modal_session.h"

VLPreviewPanel::VLPreviewPanel(QWidget* parent) : QWidget(parent, Qt::Tool) {
  setObjectName("VLPreviewPanel");
  // Closing only hides the panel, so the host can load another file into the same object and show
  // it again.
  setAttribute(Qt::WA_DeleteOnClose, false);
  setAutoFillBackground(true);
  QPalette pal = palette();
  pal.setColor(QPalette::Window, QColor(30, 32, 36));
  setPalette(pal);
  auto* layout = new QVBoxLayout(this);
  layout->setContentsMargins(12, 12, 12, 10);
  view_ = new QLabel(this);
  view_->setAlignment(Qt::AlignCenter);
  view_->setWordWrap(true);
  view_->setStyleSheet("color:#e8e8ea;");
  view_->setTextInteractionFlags(Qt::NoTextInteraction);
  view_->setMinimumSize(200, 160);
  caption_ = new QLabel(this);
  caption_->setAlignment(Qt::AlignCenter);
  caption_->setStyleSheet("color:rgba(255,255,255,0.7);");
  layout->addWidget(view_, 1);
  layout->addWidget(caption_);
  resize(640, 480);
}

// Tries a picture, then a PDF page, then text, and falls back to the icon; each success returns at
// once. Without a path the panel stays blank with kind "none".
void VLPreviewPanel::reloadData(const std::optional<QString>& path) {
  view_->clear();
  caption_->clear();
  kind_ = "none";
  if (!path) return;
  const QFileInfo info(*path);
  caption_->setText(info.fileName());
  setWindowTitle(info.fileName());
  view_->setAlignment(Qt::AlignCenter);
  QImageReader reader(*path);
  // Applies the orientation stored in the picture, so a photo taken sideways appears upright.
  reader.setAutoTransform(true);
  if (reader.canRead()) {
    const QImage img = reader.read();
    if (!img.isNull()) {
      // The 24 and 60 pixels leave room for the margins and the caption. At the initial 640 by 480
      // the picture is fitted into 616 by 420.
      view_->setPixmap(QPixmap::fromImage(img.scaled(width() - 24, height() - 60, Qt::KeepAspectRatio,
                                                     Qt::SmoothTransformation)));
      kind_ = "image";
      return;
    }
  }
  const QMimeType mime = QMimeDatabase().mimeTypeForFile(info);
#ifdef TAVIK_HAVE_POPPLER
  if (mime.inherits("application/pdf")) {
    // The first page, drawn to fit the panel.
    std::unique_ptr<Poppler::Document> doc = Poppler::Document::load(*path);
    // A password-locked or empty document is not drawn and falls through to the icon.
    if (doc && !doc->isLocked() && doc->numPages() > 0) {
      std::unique_ptr<Poppler::Page> page = doc->page(0);
      if (page) {
        const QSizeF pts = page->pageSizeF();
        // Page sizes are in points, 72 to the inch, so scale 1 means 72 dpi. An A4 page of 595 by
        // 842 in a 640 by 480 panel gets min(1.04, 0.50), about 36 dpi. The floor of 1.0 prevents
        // a division by zero.
        const double scale = std::min((width() - 24) / std::max(1.0, pts.width()),
                                      (height() - 60) / std::max(1.0, pts.height()));
        doc->setRenderHint(Poppler::Document::Antialiasing);
        doc->setRenderHint(Poppler::Document::TextAntialiasing);
        const QImage img = page->renderToImage(72.0 * scale, 72.0 * scale);
        if (!img.isNull()) {
          view_->setAlignment(Qt::AlignCenter);
          view_->setPixmap(QPixmap::fromImage(img));
          kind_ = "pdf";
          return;
        }
      }
    }
  }
#endif
  if (mime.inherits("text/plain")) {
    QFile f(*path);
    if (f.open(QIODevice::ReadOnly)) {
      view_->setAlignment(Qt::AlignLeft | Qt::AlignTop);
      // Only the first 64 KiB are read, so a huge log does not stall the window.
      view_->setText(QString::fromUtf8(f.read(64 * 1024)));
      kind_ = "text";
      return;
    }
  }
  view_->setAlignment(Qt::AlignCenter);
  view_->setPixmap(QPixmap::fromImage(VLImageNamed("preview_file_icon")));
  kind_ = "icon";
}

void VLPreviewPanel::keyPressEvent(QKeyEvent* event) {
  if (event->key() == Qt::Key_Escape) {
    close();
    return;
  }
  // Space, arrows and the rest belong to the page that drives the preview.
  if (keyTarget) {
    QKeyEvent copy(event->type(), event->key(), event->modifiers(), event->text());
    QCoreApplication::sendEvent(keyTarget, &copy);
    return;
  }
  QWidget::keyPressEvent(event);
}

// hide() sends no close event, so closedByUser comes from close() alone, Escape included.
void VLPreviewPanel::closeEvent(QCloseEvent* event) {
  event->accept();
  emit closedByUser();
}

VLPreviewHost::VLPreviewHost() = default;
// The panel has no parent widget, so the host must delete it; the QPointer is null if it was never
// made.
VLPreviewHost::~VLPreviewHost() { delete panel_.data(); }

void VLPreviewHost::togglePreviewPanelAtPath(const QString& path) {
  previewPath_ = path;
  if (panel_ && panel_->isVisible()) {
    platform::ModalSession::QuietHideScope quiet;
    panel_->hide();
    // The panel gives up control after it has left the screen.
    QTimer::singleShot(0, this, [this]() {
      // Checked again because the panel may have been shown anew before this timer ran.
      if (panel_ && !panel_->isVisible() && controlling_) endPreviewPanelControl();
    });
    return;
  }
  QTimer::singleShot(200, this, [this]() { showPreviewPanel(); });
}

void VLPreviewHost::previewPanelChangeImage(const QString& path) {
  previewPath_ = path;
  if (panel_) panel_->reloadData(previewPath_);
}

bool VLPreviewHost::isShowingPreviewPanel() const { return panel_ && panel_->isVisible(); }

void VLPreviewHost::hiddenPreviewPanel() {
  if (!isShowingPreviewPanel()) return;
  panel_->hide();
  if (controlling_) endPreviewPanelControl();
}

void VLPreviewHost::showPreviewPanel() {
  if (!panel_) {
    panel_ = new VLPreviewPanel();
    connect(panel_, &VLPreviewPanel::closedByUser, this, [this]() {
      if (controlling_) endPreviewPanelControl();
    });
  }
  if (!controlling_) beginPreviewPanelControl();
  panel_->reloadData(previewPath_);
  if (QScreen* screen = QGuiApplication::primaryScreen()) {
    const QRect g = screen->geometry();
    panel_->move(g.x() + (g.width() - panel_->width()) / 2, g.y() + (g.height() - panel_->height()) / 2);
  }
  panel_->show();
  panel_->raise();
  panel_->activateWindow();
}

void VLPreviewHost::beginPreviewPanelControl() {
  controlling_ = true;
  if (panel_) panel_->keyTarget = previewPanelDelegate_;
}

// Clearing controlling_ also makes previewPanel() return null, even though the panel object lives
// on.
void VLPreviewHost::endPreviewPanelControl() {
  previewAction_ = 1;
  controlling_ = false;
  previewPath_.reset();
  if (panel_) panel_->keyTarget = nullptr;
}
