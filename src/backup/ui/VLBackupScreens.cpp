#include "backup/ui/VLBackupScreens.h"

#include <QAction>
#include <QApplication>
#include <QCheckBox>
#include <QDateTime>
#include <QFileDialog>
#include <QFontDatabase>
#include <QFontMetrics>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QMouseEvent>
#include <QPainter>
#include <QPainterPath>
#include <QPointer>
#include <map>
#include <QProgressBar>
#include <QPushButton>
#include <QScrollArea>
#include <QScreen>
#include <QStackedWidget>
#include <QStyle>
#include <QThreadPool>
#include <QToolButton>
#include <QTreeWidget>
#include <QVBoxLayout>
#include <algorithm>
#include <filesystem>
#include <optional>

#include "Utils/LanguageUtils.h"
#include "Utils/VLLog.h"
#include "app/AppDelegate.h"
#include "app/AppResources.h"
#include "app/VLBaseViews.h"
#include "app/VLButtons.h"
#include "app/VLSegmentedControl.h"
#include "app/VLTextFields.h"
#include "app/VLLocalized.h"
#include "app/VLMessageAlerts.h"
#include "app/VLLoadingViewController.h"
#include "app/VLAlerts.h"
#include "app/VLOwnedModal.h"
#include "app/platform_qt/modal_session.h"
#include "app/platform_qt/thumbnail_decoder.h"
#include "backup/records/VLBackFileManager.h"
#include "backup/records/VLFileCryptoManager.h"

namespace {

QString T(const char* key) { return VLLocalizedText(key); }

// A typed password as its UTF-8 bytes in a secret holder; the UTF-8 copy made on the way is
// overwritten. The caller overwrites its own text once done with it.
platform::SecretBytes secretOf(const QString& typed) {
  QByteArray utf8 = typed.toUtf8();
  platform::SecretBytes out(std::string_view(utf8.constData(), static_cast<size_t>(utf8.size())));
  utf8.fill('\0');
  return out;
}

// The restore page's heading: "restoring" while its transfer screen shows, else the page's own
// title, at its first showing and after every run alike.
QString restoreHeading(bool restoring) { return T(restoring ? "IDS_HOME_RECOVERY" : "IDS_HOME_DATARECOVERY"); }
// The strip at the top of the restore page that its transfer screen leaves uncovered.
constexpr int kTransferHeaderStrip = 40;

const QColor kBlue(37, 111, 255);

QColor categoryColour(uint64_t c) {
  static const QColor colours[] = {QColor(76, 175, 80),  QColor(33, 150, 243), QColor(0, 150, 136),
                                   QColor(255, 167, 38), QColor(239, 83, 80),  QColor(126, 87, 194),
                                   QColor(255, 112, 67), QColor(236, 64, 122), QColor(92, 107, 192),
                                   QColor(41, 121, 255), QColor(255, 179, 0),  QColor(0, 172, 193),
                                   QColor(120, 144, 156)};
  return c <= 12 ? colours[c] : QColor(150, 150, 150);
}

// A small glyph for each category, drawn in white on its colour.
void drawGlyph(QPainter& p, uint64_t c, const QRectF& r) {
  p.setPen(QPen(Qt::white, r.width() * 0.07, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
  p.setBrush(Qt::NoBrush);
  const qreal x = r.x(), y = r.y(), w = r.width(), h = r.height();
  switch (c) {
    case 0:  // contacts: a head and shoulders
      p.drawEllipse(QPointF(x + w / 2, y + h * 0.38), w * 0.16, w * 0.16);
      p.drawArc(QRectF(x + w * 0.24, y + h * 0.58, w * 0.52, h * 0.4), 0, 180 * 16);
      break;
    case 1:  // messages: a speech bubble
      p.drawRoundedRect(QRectF(x + w * 0.2, y + h * 0.25, w * 0.6, h * 0.42), w * 0.08, w * 0.08);
      p.drawLine(QPointF(x + w * 0.35, y + h * 0.67), QPointF(x + w * 0.3, y + h * 0.8));
      break;
    case 2:  // call log: a clock face with its hands
      p.drawEllipse(QPointF(x + w / 2, y + h / 2), w * 0.26, w * 0.26);
      p.drawLine(QPointF(x + w / 2, y + h / 2), QPointF(x + w / 2, y + h * 0.34));
      p.drawLine(QPointF(x + w / 2, y + h / 2), QPointF(x + w * 0.62, y + h * 0.58));
      break;
    case 3:  // memo: lined page
      p.drawRoundedRect(QRectF(x + w * 0.28, y + h * 0.22, w * 0.44, h * 0.56), 3, 3);
      for (int i = 0; i < 3; ++i)
        p.drawLine(QPointF(x + w * 0.36, y + h * (0.36 + 0.12 * i)), QPointF(x + w * 0.64, y + h * (0.36 + 0.12 * i)));
      break;
    case 4:  // recordings: a microphone
      p.drawRoundedRect(QRectF(x + w * 0.41, y + h * 0.22, w * 0.18, h * 0.34), w * 0.09, w * 0.09);
      p.drawArc(QRectF(x + w * 0.32, y + h * 0.36, w * 0.36, h * 0.3), 180 * 16, 180 * 16);
      p.drawLine(QPointF(x + w / 2, y + h * 0.66), QPointF(x + w / 2, y + h * 0.78));
      break;
    case 5:  // calendar
      p.drawRoundedRect(QRectF(x + w * 0.24, y + h * 0.28, w * 0.52, h * 0.48), 3, 3);
      p.drawLine(QPointF(x + w * 0.24, y + h * 0.4), QPointF(x + w * 0.76, y + h * 0.4));
      p.drawLine(QPointF(x + w * 0.36, y + h * 0.22), QPointF(x + w * 0.36, y + h * 0.32));
      p.drawLine(QPointF(x + w * 0.64, y + h * 0.22), QPointF(x + w * 0.64, y + h * 0.32));
      break;
    case 6:  // pictures: mountains and sun
      p.drawRoundedRect(QRectF(x + w * 0.22, y + h * 0.26, w * 0.56, h * 0.48), 3, 3);
      p.drawPolyline(QPolygonF({QPointF(x + w * 0.26, y + h * 0.7), QPointF(x + w * 0.42, y + h * 0.5),
                                QPointF(x + w * 0.54, y + h * 0.62), QPointF(x + w * 0.62, y + h * 0.54),
                                QPointF(x + w * 0.74, y + h * 0.7)}));
      p.drawEllipse(QPointF(x + w * 0.64, y + h * 0.38), w * 0.05, w * 0.05);
      break;
    case 7:  // audio: a note
      p.drawLine(QPointF(x + w * 0.58, y + h * 0.26), QPointF(x + w * 0.58, y + h * 0.66));
      p.drawLine(QPointF(x + w * 0.58, y + h * 0.26), QPointF(x + w * 0.72, y + h * 0.32));
      p.drawEllipse(QPointF(x + w * 0.5, y + h * 0.68), w * 0.09, w * 0.07);
      break;
    case 8:  // video: a play mark
      p.drawRoundedRect(QRectF(x + w * 0.22, y + h * 0.28, w * 0.56, h * 0.44), 3, 3);
      p.setBrush(Qt::white);
      p.drawPolygon(QPolygonF({QPointF(x + w * 0.45, y + h * 0.4), QPointF(x + w * 0.45, y + h * 0.6),
                               QPointF(x + w * 0.6, y + h * 0.5)}));
      break;
    case 9:  // documents: page with a folded corner
      p.drawPolygon(QPolygonF({QPointF(x + w * 0.3, y + h * 0.22), QPointF(x + w * 0.58, y + h * 0.22),
                               QPointF(x + w * 0.7, y + h * 0.34), QPointF(x + w * 0.7, y + h * 0.78),
                               QPointF(x + w * 0.3, y + h * 0.78)}));
      p.drawLine(QPointF(x + w * 0.38, y + h * 0.5), QPointF(x + w * 0.62, y + h * 0.5));
      p.drawLine(QPointF(x + w * 0.38, y + h * 0.62), QPointF(x + w * 0.62, y + h * 0.62));
      break;
    case 10:  // keychain: a key
      p.drawEllipse(QPointF(x + w * 0.38, y + h * 0.42), w * 0.12, w * 0.12);
      p.drawLine(QPointF(x + w * 0.47, y + h * 0.5), QPointF(x + w * 0.72, y + h * 0.75));
      p.drawLine(QPointF(x + w * 0.62, y + h * 0.65), QPointF(x + w * 0.68, y + h * 0.59));
      break;
    case 11:  // apps: four squares
      for (int i = 0; i < 4; ++i)
        p.drawRoundedRect(QRectF(x + w * (0.26 + 0.26 * (i % 2)), y + h * (0.26 + 0.26 * (i / 2)), w * 0.2, h * 0.2),
                          2, 2);
      break;
    default:  // settings: a gear
      p.drawEllipse(QPointF(x + w / 2, y + h / 2), w * 0.1, w * 0.1);
      for (int i = 0; i < 8; ++i) {
        p.save();
        p.translate(x + w / 2, y + h / 2);
        p.rotate(45.0 * i);
        p.drawLine(QPointF(0, -w * 0.17), QPointF(0, -w * 0.26));
        p.restore();
      }
      p.drawEllipse(QPointF(x + w / 2, y + h / 2), w * 0.18, w * 0.18);
      break;
  }
}

QLabel* label(const QString& text, QWidget* parent, int px, bool bold = false, const char* colour = "#1f2329") {
  auto* l = new QLabel(text, parent);
  l->setStyleSheet(QString("color:%1;font-size:%2px;%3").arg(colour).arg(px).arg(bold ? "font-weight:600;" : ""));
  return l;
}

QPushButton* roundButton(const QString& title, QWidget* parent, int minWidth, const QString& style) {
  auto* b = new QPushButton(title, parent);
  b->setMinimumSize(minWidth, 36);
  b->setCursor(Qt::PointingHandCursor);
  b->setStyleSheet(style);
  return b;
}

QPushButton* blueButton(const QString& title, QWidget* parent) {
  return roundButton(
      title, parent, 140,
      "QPushButton{background:#256fff;color:white;border:none;border-radius:18px;font-size:14px;padding:0 24px;}"
      "QPushButton:hover{background:#1f5fe0;}QPushButton:disabled{background:#a8c3ff;}");
}

QPushButton* plainButton(const QString& title, QWidget* parent) {
  return roundButton(
      title, parent, 120,
      "QPushButton{background:white;color:#256fff;border:1px solid #c9d6f5;border-radius:18px;font-size:14px;"
      "padding:0 20px;}QPushButton:hover{background:#f1f5ff;}QPushButton:disabled{color:#b0b8c8;}");
}

// Check boxes: white when off, blue with a tick when on, a dash when partly on.
const QString& checkStyle() {
  static const QString style =
      QString("QCheckBox::indicator{width:18px;height:18px;border:1px solid #b8c0cc;border-radius:4px;"
              "background:white;}"
              "QCheckBox::indicator:checked{border:none;image:url(%1);}"
              "QCheckBox::indicator:indeterminate{border:none;image:url(%2);}"
              "QCheckBox::indicator:disabled{background:#eef0f3;}")
          .arg(AppResources::path("backup/check_on.svg"), AppResources::path("backup/check_mixed.svg"));
  return style;
}

std::string iniOf(const VLBackRecord& r) {
  if (!r.profilePath.empty()) return r.profilePath;
  return (std::filesystem::path(r.folderPath) / "backupinfo.ini").string();
}

// Answers a page's alert: its default (right) button is the first answer, its left button the
// second; the close box and a pull-out give the hidden last answer.
struct PageAlertAnswer : VLButtonAlertWindowControllerDelegate {
  QPointer<VLButtonAlertWindowController> alert;
  int answer = -1;
  void finish(int index) {
    answer = index;
    if (!alert) return;
    platform::ModalSession::shared().stopModalForWindow(alert);
    alert->close();
  }
  void rightButtonClicked(int, bool) override { finish(0); }
  void leftButtonClicked(int, bool) override { finish(1); }
  void windowCloseButtonClicked(int) override { finish(-1); }
  void alertCancelled(int) override { answer = -1; }
};

int defaultAlert(QWidget* parent, const QString& text, const std::vector<QString>& buttons) {
  if (!parent && buttons.size() == 1) {
    // A notice whose page has gone (the phone was pulled out): the app's own notice window.
    VLShowNotice(text, buttons.front());
    return 0;
  }
  // The alert is the page's own: when the page goes while it is open (the phone was pulled out)
  // the alert goes with it and answers with its hidden last button.
  VLOwnedModal<VLButtonAlertWindowController> alert(parent);
  const int hidden = static_cast<int>(buttons.size());
  PageAlertAnswer answer;
  answer.alert = alert.get();
  alert->setObjectName("backupPageAlert");
  alert->title = T("IDS_COMMON_PROMPT");
  alert->message = text;
  if (!buttons.empty()) alert->rightButtonTitle = buttons[0];
  if (buttons.size() > 1) alert->leftButtonTitle = buttons[1];
  alert->delegate = &answer;
  // The page's texts stay readable beside the alert's word: over a transfer screen its header
  // (the result and its counts) and its rows (what failed, and how many items).
  alert->placeOver(parent ? parent->window() : nullptr);
  const auto shown = alert.exec([](VLButtonAlertWindowController* a) {
    platform::ModalSession::shared().runModal(a);
    return 0;
  });
  if (!shown) return hidden;
  alert->delegate = nullptr;
  return answer.answer < 0 || answer.answer >= hidden ? hidden : answer.answer;
}

// A size title as shown: its full-width colon becomes a plain one where no installed font has
// that glyph (it would show as an empty box).
QString shownSizeTitle(QString title) {
  static const bool fullWidthColon = [] {
    for (const QString& family : QFontDatabase::families())
      if (QFontMetrics(QFont(family)).inFontUcs4(0xFF1A)) return true;
    return false;
  }();
  if (!fullWidthColon) title.replace(QChar(0xFF1A), ": ");
  return title;
}

}  // namespace

// The picture filling a square, centred with the longer side cut off.
static QImage VLFillSquare(const QImage& picture, int size) {
  const QImage filled = picture.scaled(size, size, Qt::KeepAspectRatioByExpanding, Qt::SmoothTransformation);
  return filled.copy((filled.width() - size) / 2, (filled.height() - size) / 2, size, size);
}

QImage VLSelectionRowPicture(uint64_t category, const VLSelectableItem& item, int size) {
  // An app row shows the phone's icon of the app once the sheet has it.
  if (category == 11 && size > 0) {
    const auto png = VLCachedAppIcon(item.id);
    const QImage icon = png.empty() ? QImage() : QImage::fromData(png.data(), static_cast<int>(png.size()));
    if (!icon.isNull()) return icon.scaled(size, size, Qt::KeepAspectRatio, Qt::SmoothTransformation);
  }
  // A restore row of pictures or videos shows its first file, drawn at 100 by 100 and filling the
  // icon. The phone's thumbnail of a backup row's folder comes later (the sheet's setRowPicture):
  // until then, and when no thumbnail can be made, the category's picture stands in.
  std::optional<platform::Image> thumb;
  if (!item.restoredFile.empty() && category == 6)
    thumb = VLBackFileManager::getthumbnailFromImageRestorePath(item.restoredFile, 100, 100);
  else if (!item.restoredFile.empty() && category == 8)
    thumb = VLBackFileManager::getthumbnailFromVideoRestorePath(item.restoredFile, 100, 100);
  const QImage picture = thumb ? platform::toQImage(*thumb) : QImage();
  if (picture.isNull() || size <= 0) return VLBackupIcon(vlbackup::categoryIcon(category), size);
  return VLFillSquare(picture, size);
}

QImage VLBackupIcon(const QString& name, int size) {
  QImage img(size, size, QImage::Format_ARGB32_Premultiplied);
  img.fill(Qt::transparent);
  QPainter p(&img);
  p.setRenderHint(QPainter::Antialiasing);
  const QRectF r(0, 0, size, size);
  if (name == "icon_ok" || name == "icon_ok2") {
    p.setPen(Qt::NoPen);
    p.setBrush(QColor(46, 182, 125));
    p.drawEllipse(r.adjusted(1, 1, -1, -1));
    p.setPen(QPen(Qt::white, size * 0.1, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
    p.drawPolyline(QPolygonF({QPointF(size * 0.28, size * 0.52), QPointF(size * 0.44, size * 0.68),
                              QPointF(size * 0.73, size * 0.36)}));
    return img;
  }
  if (name == "icon_no" || name == "icon_wrong") {
    p.setPen(Qt::NoPen);
    p.setBrush(QColor(234, 67, 53));
    p.drawEllipse(r.adjusted(1, 1, -1, -1));
    p.setPen(QPen(Qt::white, size * 0.1, Qt::SolidLine, Qt::RoundCap));
    p.drawLine(QPointF(size * 0.34, size * 0.34), QPointF(size * 0.66, size * 0.66));
    p.drawLine(QPointF(size * 0.66, size * 0.34), QPointF(size * 0.34, size * 0.66));
    return img;
  }
  if (name == "icon_eyes_show" || name == "icon_eyes_close") {
    // An eye: open while the password shows, struck through while it is hidden.
    p.setPen(QPen(QColor(110, 118, 130), std::max(1.0, size * 0.08), Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
    p.setBrush(Qt::NoBrush);
    QPainterPath eye;
    eye.moveTo(size * 0.08, size * 0.5);
    eye.quadTo(size * 0.5, size * 0.05, size * 0.92, size * 0.5);
    eye.quadTo(size * 0.5, size * 0.95, size * 0.08, size * 0.5);
    p.drawPath(eye);
    p.setBrush(QColor(110, 118, 130));
    p.drawEllipse(QPointF(size * 0.5, size * 0.5), size * 0.13, size * 0.13);
    if (name == "icon_eyes_close") p.drawLine(QPointF(size * 0.18, size * 0.82), QPointF(size * 0.82, size * 0.18));
    return img;
  }
  if (name == "icon_unfold" || name == "icon_foldaway") {
    // The failed-app list's toggle: a chevron down while the list is closed, up while it is open.
    p.setPen(QPen(kBlue, std::max(1.0, size * 0.12), Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
    const double top = name == "icon_unfold" ? 0.38 : 0.62, bottom = name == "icon_unfold" ? 0.62 : 0.38;
    p.drawPolyline(QPolygonF({QPointF(size * 0.25, size * top), QPointF(size * 0.5, size * bottom),
                              QPointF(size * 0.75, size * top)}));
    return img;
  }
  if (name == "icon_lock") {
    p.setPen(QPen(QColor(138, 146, 158), size * 0.1));
    p.setBrush(Qt::NoBrush);
    p.drawArc(QRectF(size * 0.3, size * 0.12, size * 0.4, size * 0.5), 0, 180 * 16);
    p.drawLine(QPointF(size * 0.3, size * 0.37), QPointF(size * 0.3, size * 0.45));
    p.drawLine(QPointF(size * 0.7, size * 0.37), QPointF(size * 0.7, size * 0.45));
    p.setPen(Qt::NoPen);
    p.setBrush(QColor(138, 146, 158));
    p.drawRoundedRect(QRectF(size * 0.2, size * 0.45, size * 0.6, size * 0.45), size * 0.08, size * 0.08);
    return img;
  }
  if (name == "icon_select_normal") {
    // A chosen tile's icon: the check mark.
    p.setPen(Qt::NoPen);
    p.setBrush(kBlue);
    p.drawRoundedRect(r.adjusted(1, 1, -1, -1), size * 0.26, size * 0.26);
    p.setPen(QPen(Qt::white, size * 0.09, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
    p.drawPolyline(QPolygonF({QPointF(size * 0.28, size * 0.52), QPointF(size * 0.44, size * 0.67),
                              QPointF(size * 0.73, size * 0.36)}));
    return img;
  }
  if (name.isEmpty()) return img;
  for (uint64_t c = 0; c <= 12; ++c) {
    if (!name.startsWith(vlbackup::categoryIcon(c))) continue;
    if (name.size() > vlbackup::categoryIcon(c).size() && name[vlbackup::categoryIcon(c).size()] != '_') continue;
    const bool disabled = name.endsWith("_disable") || name.endsWith("_disbale");
    p.setPen(Qt::NoPen);
    // Under the mouse ("_press") the colour deepens.
    p.setBrush(disabled ? QColor(200, 205, 212) : name.endsWith("_press") ? categoryColour(c).darker(120) : categoryColour(c));
    p.drawRoundedRect(r.adjusted(1, 1, -1, -1), size * 0.26, size * 0.26);
    drawGlyph(p, c, r);
    return img;
  }
  p.setPen(QPen(QColor(150, 150, 150), 2));
  p.drawRoundedRect(r.adjusted(2, 2, -2, -2), 6, 6);
  return img;
}

// ---- Texts --------------------------------------------------------------------------------------

std::chrono::milliseconds& VLRemovalTellDelay() {
  static std::chrono::milliseconds delay{1500};
  return delay;
}

void VLTellTransferCutByRemoval(const QString& text) {
  VLLOG_INFO(VLLogCommon, "a transfer was cut short by the phone's removal");
  // The removal closes the alerts and pages on screen first; the word comes after that.
  QTimer::singleShot(VLRemovalTellDelay(), qApp, [text] {
    if (auto& alert = VLBackupUiHooks::shared().alert) alert(nullptr, text, {T("IDS_COMMON_UNDERSTOOD")});
  });
}

VLMiddleCutLabel::VLMiddleCutLabel(QWidget* parent) : QLabel(parent) {
  setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
}

void VLMiddleCutLabel::setFullText(const QString& text) {
  full_ = text;
  setToolTip(text);
  setText(shownText());
}

QString VLMiddleCutLabel::shownText() const {
  return fontMetrics().elidedText(full_, Qt::ElideMiddle, std::max(0, contentsRect().width()));
}

QSize VLMiddleCutLabel::minimumSizeHint() const { return {0, QLabel::minimumSizeHint().height()}; }

void VLMiddleCutLabel::resizeEvent(QResizeEvent* event) {
  QLabel::resizeEvent(event);
  setText(shownText());
}

// ---- Tile flow ---------------------------------------------------------------------------------

VLTileFlow::VLTileFlow(QSize tile, int spacing, int maxColumns, QWidget* parent)
    : QWidget(parent), tile_(tile), spacing_(spacing), maxColumns_(std::max(1, maxColumns)) {
  QSizePolicy policy(QSizePolicy::Preferred, QSizePolicy::Preferred);
  policy.setHeightForWidth(true);
  setSizePolicy(policy);
}

void VLTileFlow::addTile(QWidget* tile) {
  tile->setParent(this);
  tiles_.push_back(tile);
  updateGeometry();
  place();
}

int VLTileFlow::columnsFor(int width) const {
  const int fit = (width + spacing_) / (tile_.width() + spacing_);
  return std::clamp(fit, 1, maxColumns_);
}

int VLTileFlow::heightForWidth(int width) const {
  if (tiles_.empty()) return 0;
  const int columns = columnsFor(width);
  const int rows = static_cast<int>((tiles_.size() + columns - 1) / columns);
  return rows * tile_.height() + (rows - 1) * spacing_;
}

QSize VLTileFlow::sizeHint() const {
  const int width = maxColumns_ * tile_.width() + (maxColumns_ - 1) * spacing_;
  return {width, heightForWidth(width)};
}

QSize VLTileFlow::minimumSizeHint() const { return {tile_.width(), tile_.height()}; }

void VLTileFlow::resizeEvent(QResizeEvent* event) {
  QWidget::resizeEvent(event);
  place();
}

void VLTileFlow::place() {
  const int columns = columnsFor(width());
  const int used = columns * tile_.width() + (columns - 1) * spacing_;
  const int left = std::max(0, (width() - used) / 2);
  for (size_t i = 0; i < tiles_.size(); ++i) {
    const int row = static_cast<int>(i) / columns;
    const int column = static_cast<int>(i) % columns;
    tiles_[i]->setGeometry(left + column * (tile_.width() + spacing_), row * (tile_.height() + spacing_),
                           tile_.width(), tile_.height());
  }
}

// ---- Tile ------------------------------------------------------------------------------------

VLCategoryTile::VLCategoryTile(uint64_t category, QWidget* parent) : QFrame(parent), category_(category) {
  setObjectName("VLCategoryTile");
  setFixedSize(168, 150);
  setStyleSheet("#VLCategoryTile{background:white;border:1px solid #e6e9ef;border-radius:12px;}");
  auto* l = new QVBoxLayout(this);
  l->setContentsMargins(10, 8, 10, 8);
  auto* top = new QHBoxLayout;
  top->addStretch(1);
  more_ = new QToolButton(this);
  more_->setText(T("IDS_BACKUP_MORE"));
  more_->setCursor(Qt::PointingHandCursor);
  more_->setStyleSheet("QToolButton{border:none;color:#256fff;font-size:12px;}QToolButton:disabled{color:#c0c6d0;}");
  // A hidden more button keeps its room: every tile's icon stands at the same height.
  QSizePolicy keep = more_->sizePolicy();
  keep.setRetainSizeWhenHidden(true);
  more_->setSizePolicy(keep);
  top->addWidget(more_);
  l->addLayout(top);
  // The category's icon is the tile's check box: its selected look is the check mark.
  check_ = new VLStateButton(this);
  check_->setObjectName("VLCategoryTileCheck");
  check_->setCheckable(true);
  check_->setFixedSize(56, 56);
  check_->index = static_cast<long long>(category);
  l->addWidget(check_, 0, Qt::AlignHCenter);
  name_ = label(vlbackup::categoryName(category).remove('\n'), this, 13, true);
  name_->setAlignment(Qt::AlignCenter);
  l->addWidget(name_);
  count_ = label("", this, 11, false, "#8a929e");
  count_->setAlignment(Qt::AlignCenter);
  l->addWidget(count_);
  connect(check_, &QAbstractButton::clicked, this, [this](bool on) { emit toggled(category_, on); });
  connect(more_, &QToolButton::clicked, this, [this] { emit moreClicked(category_); });
  // The icon lights up while the mouse rests on the tile's own box (not on a chosen or empty tile).
  QPointer<VLCategoryTile> self(this);
  hoverToken_ = VLNotify::observeOnMain(VLNotify::kStateButtonTrackEvent, [self](const VLNotify::Note& note) {
    if (self) self->trackEventChanged(note);
  });
}

void VLCategoryTile::trackEventChanged(const VLNotify::Note& note) {
  // Only the tile's own box counts (the sender's identity ties the notice to the tile).
  if (note.object.identity() != static_cast<const void*>(check_) || countTotal_ == 0 || check_->isChecked() ||
      !check_->text().isEmpty())
    return;
  const auto event = note.info("event").toString();
  if (!event) return;
  if (*event == "mouseEntered") currentImage_ = check_->imgHighlighted;
  else if (*event == "mouseExited") currentImage_ = check_->imgNormal;
  else return;
  check_->setImage(currentImage_);
}

void VLCategoryTile::setPressLook(bool pressLook) { pressLook_ = pressLook; }

void VLCategoryTile::show(bool available, bool selected, uint64_t count, uint64_t total, uint64_t size,
                          bool canNarrow) {
  const QString base = vlbackup::categoryIcon(category_);
  countTotal_ = total;
  check_->imgNormal = VLBackupIcon(base + "_normal", 56);
  check_->imgHighlighted = VLBackupIcon(base + (pressLook_ ? "_press" : "_normal"), 56);
  check_->imgDisabled = VLBackupIcon(base + "_disable", 56);
  check_->imgSelected = VLBackupIcon("icon_select_normal", 56);
  check_->setAlternateImage(check_->isDisSelected ? check_->imgNormal : check_->imgSelected);
  check_->setEnabled(available);
  // An inactive box shows its disabled image.
  check_->setActive(available);
  currentImage_ = available ? check_->imgNormal : check_->imgDisabled;
  check_->setChecked(available && selected);
  more_->setEnabled(available && canNarrow);
  more_->setVisible(canNarrow);
  count_->setText(vlbackup::tileCountText(count, total));
  count_->setWordWrap(false);
  // A tile that holds nothing is written in the dim grey.
  const bool holds = total > 0 || size != 0;
  count_->setStyleSheet(QString("color:%1;font-size:11px;").arg(holds ? "#8a929e" : "#b7b7b9"));
  name_->setStyleSheet(QString("color:%1;font-size:13px;font-weight:600;").arg(holds ? "#1f2329" : "#b7b7b9"));
  setStyleSheet(QString("#VLCategoryTile{background:white;border:%1;border-radius:12px;}")
                    .arg(available && selected ? "2px solid #256fff" : "1px solid #e6e9ef"));
}

void VLCategoryTile::setNote(const QString& note) {
  count_->setWordWrap(true);
  count_->setText(note);
}

// ---- Transfer rows and screen ------------------------------------------------------------------

VLTransportCellView::VLTransportCellView(QWidget* parent) : QFrame(parent) {
  setObjectName("VLTransportCellView");
  setStyleSheet("#VLTransportCellView{border-bottom:1px solid #eef0f3;}");
  setMinimumHeight(56);
  auto* l = new QHBoxLayout(this);
  l->setContentsMargins(16, 6, 16, 6);
  icon_ = new QLabel(this);
  l->addWidget(icon_);
  auto* texts = new QVBoxLayout;
  name_ = label("", this, 12, true);
  detail_ = label("", this, 11, false, "#999999");
  texts->addWidget(name_);
  texts->addWidget(detail_);
  l->addLayout(texts, 1);
  toggle_ = new QToolButton(this);
  toggle_->setCursor(Qt::PointingHandCursor);
  toggle_->setStyleSheet("QToolButton{border:none;color:#256fff;font-size:11px;}");
  toggle_->setToolButtonStyle(Qt::ToolButtonTextBesideIcon);
  // The image follows the title in left-to-right languages and leads it in right-to-left ones.
  toggle_->setLayoutDirection(LanguageUtils::isMirrorFlipLanguage() ? Qt::LeftToRight : Qt::RightToLeft);
  toggle_->hide();
  l->addWidget(toggle_);
  connect(toggle_, &QToolButton::clicked, this, [this] { emit detailToggled(); });
  spinner_ = label("…", this, 16, true, "#256fff");
  l->addWidget(spinner_);
  result_ = new QLabel(this);
  l->addWidget(result_);
}

void VLTransportCellView::showDetailToggle(bool visible, bool expanded) {
  toggle_->setVisible(visible);
  toggle_->setText(T(expanded ? "IDS_BACKUP_RESTORE_HIDE_DETAIL" : "IDS_BACKUP_RESTORE_SHOW_DETAIL"));
  const QString image = expanded ? "icon_foldaway" : "icon_unfold";
  toggle_->setProperty("image", image);
  toggle_->setIcon(QPixmap::fromImage(VLBackupIcon(image, 12)));
}

void VLTransportCellView::setFailedApp(const VLTransferPresenter::FailedApp& app) {
  icon_->clear();
  icon_->setFixedWidth(36);
  name_->setText(app.name);
  name_->setStyleSheet("color:#1f2329;font-size:12px;");
  detail_->setText(vlbackup::failedAppSizeText(app.size));
  detail_->setStyleSheet("color:#999999;font-size:11px;");
  spinner_->hide();
  toggle_->hide();
  result_->show();
  result_->setObjectName("icon_no");
  result_->setPixmap(QPixmap::fromImage(VLBackupIcon("icon_no", 22)));
}

void VLTransportCellView::setModel(const VLTransportCellModel& m) {
  setProperty("category", QVariant::fromValue<qulonglong>(m.category));
  icon_->setPixmap(QPixmap::fromImage(VLBackupIcon(m.icon, 36)));
  name_->setText(QString(m.name).remove('\n'));
  const auto look = VLTransportRowLookFor(m);
  detail_->setText(look.detail);
  detail_->setStyleSheet(QString("color:%1;font-size:11px;").arg(look.red ? "#e53935" : "#999999"));
  spinner_->setVisible(look.spinner);
  result_->setVisible(!look.resultIcon.isEmpty());
  result_->setObjectName(look.resultIcon);
  if (!look.resultIcon.isEmpty()) result_->setPixmap(QPixmap::fromImage(VLBackupIcon(look.resultIcon, 22)));
}

namespace {
// Answers a question: the action says yes; Cancel, the close box and a pull-out say no. The
// default button (Return) is the right one: the action's, or Cancel's when Cancel is the default.
struct QuestionAnswer : VLButtonAlertWindowControllerDelegate {
  QPointer<VLButtonAlertWindowController> alert;
  bool actionOnTheRight = true;
  bool yes = false;
  void finish(bool answer) {
    yes = answer;
    if (!alert) return;
    platform::ModalSession::shared().stopModalForWindow(alert);
    alert->close();
  }
  void rightButtonClicked(int, bool) override { finish(actionOnTheRight); }
  void leftButtonClicked(int, bool) override { finish(!actionOnTheRight); }
  void windowCloseButtonClicked(int) override { finish(false); }
  void alertCancelled(int) override { yes = false; }
};

// The stop question on screen, if any.
QPointer<VLButtonAlertWindowController>& openStopQuestion() {
  static QPointer<VLButtonAlertWindowController> question;
  return question;
}
}  // namespace

void VLCloseStopQuestion() {
  if (QPointer<VLButtonAlertWindowController> question = openStopQuestion()) question->buttonClicked();
}

std::function<void(VLButtonAlertWindowController*)>& VLQuestionHookForTesting() {
  static std::function<void(VLButtonAlertWindowController*)> hook;
  return hook;
}

void VLFillStopQuestion(VLButtonAlertWindowController& alert, uint64_t type) {
  alert.setObjectName("stopQuestion");
  alert.title = T("IDS_COMMON_PROMPT");
  alert.message = T(type == 0 ? "IDS_BACKUP_NEEDSTOP" : "IDS_BACKUP_AREYOUSUREGIVINGUPTHERECOVERY");
  alert.leftButtonTitle = T("IDS_CANCEL_PHONE_MAC");
  alert.rightButtonTitle = T("IDS_BACKUP_STOP");
}

bool VLAskQuestion(QWidget* owner, const QString& message, const QString& cancelTitle, const QString& actionTitle,
                   const QString& name, QPointer<VLButtonAlertWindowController>* open, VLQuestionDefault byDefault) {
  // The question is its owner's: when the page goes while it is open (the phone was pulled out)
  // the question goes with it, which ends its loop, and the answer is no.
  VLOwnedModal<VLButtonAlertWindowController> alert(owner);
  alert->setObjectName(name);
  alert->title = T("IDS_COMMON_PROMPT");
  alert->message = message;
  // The alert's right button is its default, the one Return presses.
  const bool actionOnTheRight = byDefault == VLQuestionDefault::Action;
  alert->leftButtonTitle = actionOnTheRight ? cancelTitle : actionTitle;
  alert->rightButtonTitle = actionOnTheRight ? actionTitle : cancelTitle;
  QuestionAnswer answer;
  answer.actionOnTheRight = actionOnTheRight;
  answer.alert = alert.get();
  alert->delegate = &answer;
  alert->placeOver(owner ? owner->window() : nullptr);
  if (open) *open = alert.get();
  const auto shown = alert.exec([](VLButtonAlertWindowController* a) {
    if (auto& hook = VLQuestionHookForTesting()) {
      a->show();
      hook(a);
    } else {
      platform::ModalSession::shared().runModal(a);
    }
    return 0;
  });
  if (!shown) return false;
  if (open) *open = nullptr;
  alert->delegate = nullptr;
  return answer.yes;
}

bool VLAskStopTransfer(QWidget* owner, uint64_t type) {
  VLButtonAlertWindowController texts;
  VLFillStopQuestion(texts, type);
  return VLAskQuestion(owner, texts.message, texts.leftButtonTitle, texts.rightButtonTitle, texts.objectName(),
                       &openStopQuestion());
}

std::function<bool(QWidget*, uint64_t)>& VLTransportViewController::stopConfirm() {
  static std::function<bool(QWidget*, uint64_t)> confirm = [](QWidget* owner, uint64_t type) {
    return VLAskStopTransfer(owner, type);
  };
  return confirm;
}

VLTransportViewController::VLTransportViewController(QWidget* parent) : QWidget(parent) {
  setObjectName("VLTransportViewController");
  setAttribute(Qt::WA_StyledBackground);
  setStyleSheet("#VLTransportViewController{background:white;}");
  auto* l = new QVBoxLayout(this);
  l->setContentsMargins(40, 24, 40, 20);

  runningHeader_ = new QWidget(this);
  auto* rh = new QVBoxLayout(runningHeader_);
  percent_ = label("0%", runningHeader_, 40, true, "#256fff");
  percent_->setAlignment(Qt::AlignCenter);
  rh->addWidget(percent_);
  bar_ = new VLSubProgressIndicator(runningHeader_);
  bar_->setRange(0, 10000);
  rh->addWidget(bar_);
  figures_ = new QWidget(runningHeader_);
  auto* figures = new QHBoxLayout(figures_);
  figures->setContentsMargins(0, 0, 0, 0);
  figures->addStretch(1);
  figures->addWidget(label(vlbackup::caption("IDS_BACKUP_SPEED"), figures_, 12,
                           false, "#8a929e"));
  speed_ = label("--", figures_, 12, true);
  figures->addWidget(speed_);
  figures->addSpacing(24);
  figures->addWidget(label(vlbackup::caption("IDS_OUTLOOK_CALENDAR_END_TIME"),
                           figures_, 12, false, "#8a929e"));
  left_ = label("--", figures_, 12, true);
  figures->addWidget(left_);
  figures->addStretch(1);
  rh->addWidget(figures_);
  busyLine_ = label("", runningHeader_, 12, false, "#8a929e");
  busyLine_->setAlignment(Qt::AlignCenter);
  busyLine_->hide();
  rh->addWidget(busyLine_);
  hint_ = label("", runningHeader_, 12, false, "#8a929e");
  hint_->setAlignment(Qt::AlignCenter);
  rh->addWidget(hint_);
  l->addWidget(runningHeader_);

  resultHeader_ = new QWidget(this);
  auto* res = new QVBoxLayout(resultHeader_);
  resultIcon_ = new QLabel(resultHeader_);
  resultIcon_->setAlignment(Qt::AlignCenter);
  res->addWidget(resultIcon_);
  result_ = label("", resultHeader_, 16, true);
  result_->setAlignment(Qt::AlignCenter);
  res->addWidget(result_);
  l->addWidget(resultHeader_);
  resultHeader_->hide();

  auto* scroll = new QScrollArea(this);
  VLApplyScrollBarLook(scroll);
  scroll->setWidgetResizable(true);
  scroll->setFrameShape(QFrame::NoFrame);
  auto* inner = new QWidget(scroll);
  inner->setObjectName("rows");
  inner->setAttribute(Qt::WA_StyledBackground);
  inner->setStyleSheet("#rows{background:white;}");
  rowsLayout_ = new QVBoxLayout(inner);
  rowsLayout_->setContentsMargins(0, 0, 0, 0);
  rowsLayout_->setSpacing(0);
  rowsLayout_->addStretch(1);
  scroll->setWidget(inner);
  l->addWidget(scroll, 1);

  button_ = plainButton(T("IDS_CANCEL_PHONE_MAC"), this);
  l->addWidget(button_, 0, Qt::AlignHCenter);
  connect(button_, &QPushButton::clicked, this, [this] {
    if (state_ != 2) {
      emit doneClicked();
      return;
    }
    // Stopping a running transfer is asked first; the transfer goes on unless the user confirms.
    QPointer<VLTransportViewController> alive(this);
    asking_ = true;
    const bool stop = stopConfirm()(this, type_);
    if (!alive) return;
    asking_ = false;
    if (stop && state_ == 2) emit cancelClicked();
  });
  // A quit asked for while the transfer runs is refused by the application and comes here.
  QPointer<VLTransportViewController> self(this);
  quitToken_ = VLNotify::observeOnMain(VLNotify::kAppTerminateNotifyKey, [self](const VLNotify::Note&) {
    if (!self || self->state_ != 2 || !self->isVisible()) return;
    self->asking_ = true;
    const bool stop = stopConfirm()(self, self->type_);
    if (!self) return;
    self->asking_ = false;
    if (stop) emit self->quitConfirmed();
  });
}

VLTransportViewController::~VLTransportViewController() {
  if (state_ == 2 && AppDelegate::instance()) AppDelegate::instance()->setInterceptAppTerminate(false);
}

void VLTransportViewController::setRunning(bool running) {
  runningHeader_->setVisible(running);
  resultHeader_->setVisible(!running);
  button_->setText(T(running ? "IDS_CANCEL_PHONE_MAC" : "IDS_COMMON_FULFIL"));
  button_->setStyleSheet(QString("QPushButton{background:white;color:%1;border:1px solid #c9d6f5;border-radius:18px;"
                                 "font-size:14px;padding:0 20px;}")
                             .arg(running ? "#e53935" : "#256fff"));
  if (AppDelegate::instance()) AppDelegate::instance()->setInterceptAppTerminate(running);
  if (!running) VLNotify::post(VLNotify::kControlStateChanged, true);
}

void VLTransportViewController::showTransfer(const VLTransferPresenter& t) {
  type_ = t.type();
  if (state_ != t.header()) {
    state_ = t.header();
    if (state_ == 2) VLLOG_INFO(VLLogUI, "The interface is 传输中！");
    else if (state_ == 3) VLLOG_INFO(VLLogUI, "The interface is 传输完成！！！");
    else if (state_ == 4) VLLOG_INFO(VLLogUI, "The interface is 传输失败！！！");
    setRunning(state_ == 2);
    hint_->setText(T(type_ ? "IDS_BACKUP_BEINGRESTOREDDONOTDISCONNECT" : "IDS_BACKUP_BACKINGUP"));
    // The run has ended: the question whether to stop it goes, answered as Cancel.
    if (state_ != 2 && asking_) VLCloseStopQuestion();
  }
  percent_->setText(t.percentText());
  bar_->setValue(static_cast<int>(t.percentValue() * 100));
  speed_->setText(t.speed().isEmpty() ? "--" : t.speed());
  left_->setText(t.timeLeft().isEmpty() ? "--" : t.timeLeft());
  busyLine_->setText(T(type_ ? "IDS_BACKUP_RECOVERINGDATA" : "IDS_BACKUP_BEINGBACKEDUP"));
  busyLine_->setVisible(t.busyLine());
  figures_->setVisible(!t.busyLine());
  resultIcon_->setPixmap(QPixmap::fromImage(VLBackupIcon(state_ == 3 ? "icon_ok2" : "icon_wrong", 72)));
  result_->setText(t.resultText());
  while (rows_.size() < t.rows().size()) {
    auto* v = new VLTransportCellView(this);
    rowsLayout_->insertWidget(static_cast<int>(rows_.size()), v);
    rows_.push_back(v);
    connect(v, &VLTransportCellView::detailToggled, this, [this] {
      expanded_ = !expanded_;
      layoutFailedApps();
    });
  }
  // A row the transfer no longer lists (a skipped category) goes.
  while (rows_.size() > t.rows().size()) {
    auto* gone = rows_.back();
    rows_.pop_back();
    rowsLayout_->removeWidget(gone);
    gone->hide();
    gone->deleteLater();
  }
  for (size_t i = 0; i < t.rows().size(); ++i) rows_[i]->setModel(t.rows()[i]);
  failedApps_ = t.running() ? std::vector<VLTransferPresenter::FailedApp>() : t.failedApps();
  layoutFailedApps();
}

void VLTransportViewController::layoutFailedApps() {
  // Once the transfer has ended, the apps row can list the apps that failed right below it.
  size_t appsRow = rows_.size();
  for (size_t i = 0; i < rows_.size(); ++i) {
    const bool apps = rows_[i]->property("category").toULongLong() == 11;
    if (apps && appsRow == rows_.size()) appsRow = i;
    rows_[i]->showDetailToggle(apps && !failedApps_.empty(), expanded_);
  }
  for (auto* v : failedRows_) {
    rowsLayout_->removeWidget(v);
    delete v;
  }
  failedRows_.clear();
  if (!expanded_ || appsRow == rows_.size()) return;
  for (size_t k = 0; k < failedApps_.size(); ++k) {
    auto* v = new VLTransportCellView(this);
    v->setFailedApp(failedApps_[k]);
    rowsLayout_->insertWidget(static_cast<int>(appsRow + 1 + k), v);
    failedRows_.push_back(v);
  }
}

// ---- Windows ---------------------------------------------------------------------------------

VLPageWindow::VLPageWindow(QWidget* parent) : QDialog(parent) {
  setAutoFillBackground(true);
  QPalette pal = palette();
  pal.setColor(QPalette::Window, Qt::white);
  setPalette(pal);
}

void VLPageWindow::paintEvent(QPaintEvent* event) {
  QDialog::paintEvent(event);
  VLDrawWindowEdge(this);
}

// ---- Item selection sheet ------------------------------------------------------------------------

VLItemSelectionSheet::VLItemSelectionSheet(uint64_t category, VLItemSelection selection, QWidget* parent)
    : VLPageWindow(parent), selection_(std::move(selection)) {
  setObjectName("VLItemSelectionSheet");
  setWindowTitle(vlbackup::categoryName(category));
  // An app row holds its name and two titled boxes side by side.
  setMinimumSize(selection_.apps() ? 680 : 460, 420);
  auto* l = new QVBoxLayout(this);
  l->setContentsMargins(24, 20, 24, 18);
  auto* head = new QHBoxLayout;
  auto* icon = new QLabel(this);
  icon->setPixmap(QPixmap::fromImage(VLBackupIcon(vlbackup::categoryIcon(category), 32)));
  head->addWidget(icon);
  // The sheet's own title keys; another category keeps its tile's name.
  static const std::map<uint64_t, const char*> kTitles = {
      {0, "IDS_BACKUP_CONTACTS"}, {6, "IDS_HOME_PICTURE"},         {7, "IDS_HOME_AUDIO"},
      {8, "IDS_HOME_VIDEO"},      {11, "IDS_BACKUP_APPLICATIONS"}, {12, "IDS_HOME_SYSTMES_SETTINGS"}};
  const auto title = kTitles.find(category);
  head->addWidget(label(title != kTitles.end() ? T(title->second) : vlbackup::categoryName(category).remove('\n'),
                        this, 16, true));
  head->addStretch(1);
  l->addLayout(head);
  VLLOG_INFO(VLLogUI, "dataType = %d", static_cast<int>(category));
  // The all box is on or off only: a part chosen leaves it off.
  all_ = new QCheckBox(T("IDS_COMMON_ALL"), this);
  all_->setStyleSheet(checkStyle());
  // An item that cannot be chosen (a system module the phone cannot restore) leaves the all box
  // off and inactive.
  all_->setEnabled(selection_.allBoxEnabled());
  auto* header = new QHBoxLayout;
  header->addWidget(all_);
  if (selection_.apps()) {
    all_->hide();
    header->addStretch(1);
    allApps_ = new QCheckBox(T("IDS_BACKUP_APPLICATIONS"), this);
    allData_ = new QCheckBox(T("IDS_BACKUP_APPDATA"), this);
    // With no app that can be chosen (a record of HAP apps only on a phone that takes none),
    // the header boxes have nothing to act on.
    for (auto* b : {allApps_, allData_}) {
      // A box of its own height: squeezed to the small font's line, an empty box lost its top and
      // bottom edges.
      b->setStyleSheet(checkStyle() + "QCheckBox{font-size:12px;min-height:24px;}");
      b->setMinimumWidth(150);
      b->setEnabled(selection_.appBoxesEnabled());
      header->addWidget(b);
    }
    connect(allApps_, &QCheckBox::clicked, this, [this](bool on) {
      selection_.selectAllApps(on);
      refresh();
    });
    connect(allData_, &QCheckBox::clicked, this, [this](bool on) {
      selection_.selectAllAppData(on);
      refresh();
    });
  }
  // The header's boxes stand over the rows' columns.
  header->setContentsMargins(4, 0, 4, 0);
  l->addLayout(header);
  auto* scroll = new QScrollArea(this);
  VLApplyScrollBarLook(scroll);
  scroll->setWidgetResizable(true);
  scroll->setFrameShape(QFrame::NoFrame);
  scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  auto* inner = new QWidget(scroll);
  inner->setObjectName("items");
  inner->setAttribute(Qt::WA_StyledBackground);
  inner->setStyleSheet("#items{background:white;}");
  auto* rows = new QVBoxLayout(inner);
  rows->setContentsMargins(0, 0, 0, 0);
  for (size_t i = 0; i < selection_.items().size(); ++i) {
    const auto& item = selection_.items()[i];
    auto* row = new QWidget(inner);
    row->setStyleSheet("border-bottom:1px solid #f0f2f5;");
    auto* rl = new QHBoxLayout(row);
    rl->setContentsMargins(4, 6, 4, 6);
    auto* icon = new QLabel(row);
    icon->setStyleSheet("border:none;");
    // A restore row's picture is drawn from its file off the main thread (setRowPicture when it is
    // made); the category's picture stands until then.
    icon->setPixmap(QPixmap::fromImage(item.restoredFile.empty() ? VLSelectionRowPicture(category, item, 28)
                                                                 : VLBackupIcon(vlbackup::categoryIcon(category), 28)));
    rl->addWidget(icon);
    pictures_.push_back(icon);
    if (selection_.apps()) {
      // An app row: its name, the app box and the data box, each titled with its size.
      auto* name = label(item.name, row, 13);
      name->setStyleSheet("font-size:13px;color:#1f2329;border:none;");
      // A long name wraps rather than pushing the boxes out of the sheet.
      name->setWordWrap(true);
      name->setMinimumWidth(80);
      name->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
      rl->addWidget(name, 1);
      auto* box = new QCheckBox(shownSizeTitle(vlbackup::appSizeTitle(item.size, true)), row);
      auto* data = new QCheckBox(shownSizeTitle(vlbackup::appSizeTitle(item.dataSize, false)), row);
      for (auto* b : {box, data}) {
        b->setStyleSheet(checkStyle() + "QCheckBox{font-size:12px;color:#5c6370;border:none;}");
        b->setMinimumWidth(150);
        rl->addWidget(b);
      }
      box->setEnabled(item.selectable);
      data->setEnabled(item.selectable && item.dataSize > 0);
      rows->addWidget(row);
      boxes_.push_back(box);
      dataBoxes_.push_back(data);
      connect(box, &QCheckBox::clicked, this, [this, i](bool on) {
        selection_.setSelected(i, on);
        refresh();
      });
      connect(data, &QCheckBox::clicked, this, [this, i](bool on) {
        selection_.setDataSelected(i, on);
        refresh();
      });
      continue;
    }
    auto* box = new QCheckBox(item.name, row);
    box->setStyleSheet(checkStyle() + "QCheckBox{font-size:13px;color:#1f2329;border:none;}");
    box->setEnabled(item.selectable);
    if (item.subtitle.isEmpty()) {
      rl->addWidget(box, 1);
    } else {
      // The count on a grey second line under the name (dimmer while the row cannot be chosen).
      auto* named = new QVBoxLayout;
      named->setSpacing(2);
      named->addWidget(box);
      auto* second = label(item.subtitle, row, 12, false, item.selectable ? "#8a929e" : "#b7b7b9");
      second->setObjectName("subtitle");
      second->setContentsMargins(24, 0, 0, 0);
      named->addWidget(second);
      rl->addLayout(named, 1);
    }
    rl->addWidget(label(item.size ? vlbackup::byteText(item.size) : QString(), row, 12, false, "#8a929e"));
    rows->addWidget(row);
    boxes_.push_back(box);
    connect(box, &QCheckBox::clicked, this, [this, i](bool on) {
      selection_.setSelected(i, on);
      refresh();
    });
  }
  rows->addStretch(1);
  scroll->setWidget(inner);
  drawRestoredPictures(category);
  l->addWidget(scroll, 1);
  summary_ = label("", this, 12, false, "#8a929e");
  l->addWidget(summary_);
  auto* buttons = new QHBoxLayout;
  buttons->addStretch(1);
  auto* cancel = plainButton(T("IDS_COMMON_RETURN"), this);
  ok_ = blueButton(T("IDS_COMMON_CONFIRM"), this);
  buttons->addWidget(cancel);
  buttons->addWidget(ok_);
  l->addLayout(buttons);
  connect(cancel, &QPushButton::clicked, this, &QDialog::reject);
  connect(ok_, &QPushButton::clicked, this, [this] {
    QStringList chosen;
    for (const auto& i : selection_.items())
      if (i.selected) chosen << QString::fromStdString(i.id);
    VLLOG_INFO(VLLogTask, "选中的数据 = %s", ("(" + chosen.join(", ") + ")").toUtf8().constData());
    accept();
  });
  QPointer<VLItemSelectionSheet> self(this);
  pullOut_ = VLNotify::observeOnMain(kCURRENT_DEVICE_PULLOUT_NOTIFICATION, [self](const VLNotify::Note&) {
    if (self) self->reject();
  });
  connect(all_, &QCheckBox::clicked, this, [this] {
    // A partly ticked box selects everything; a full one clears.
    selection_.selectAll(selection_.selectAllState() != 1);
    refresh();
  });
  refresh();
}

namespace {
// The phone's app icons fill the sheet's app rows once they are cached.
void preloadAppIcons(VLItemSelectionSheet* sheet, VLTransferPagePresenter& presenter,
                     const std::vector<VLSelectableItem>& apps) {
  std::vector<std::string> packages;
  for (const auto& a : apps) packages.push_back(a.id);
  QPointer<VLItemSelectionSheet> open(sheet);
  presenter.preloadAppIcons(std::move(packages), [open] {
    if (open) open->reloadAppIcons();
  });
}
}  // namespace

namespace {
// Draws the pictures of restore rows from their files, a few at a time, off the main thread.
QThreadPool& rowPicturePool() {
  static QThreadPool* pool = [] {
    auto* p = new QThreadPool;
    p->setMaxThreadCount(2);
    return p;
  }();
  return *pool;
}
}  // namespace

void VLItemSelectionSheet::drawRestoredPictures(uint64_t category) {
  QPointer<VLItemSelectionSheet> self(this);
  for (size_t i = 0; i < selection_.items().size(); ++i) {
    const VLSelectableItem& item = selection_.items()[i];
    if (item.restoredFile.empty()) continue;
    ++picturesPending_;
    rowPicturePool().start([self, category, i, item] {
      const QImage picture = VLSelectionRowPicture(category, item, 28);
      VLDefaultMainPoster()([self, i, picture] {
        if (!self) return;
        self->setRowPicture(i, picture);
        --self->picturesPending_;
      });
    });
  }
}

void VLItemSelectionSheet::reloadAppIcons() {
  if (!selection_.apps()) return;
  for (size_t i = 0; i < pictures_.size() && i < selection_.items().size(); ++i)
    pictures_[i]->setPixmap(QPixmap::fromImage(VLSelectionRowPicture(11, selection_.items()[i], 28)));
}

void VLItemSelectionSheet::setRowPicture(size_t row, const QImage& picture) {
  if (row >= pictures_.size() || picture.isNull()) return;
  pictures_[row]->setPixmap(QPixmap::fromImage(VLFillSquare(picture, 28)));
}

QImage VLItemSelectionSheet::rowPicture(size_t row) const {
  return row < pictures_.size() ? pictures_[row]->pixmap().toImage() : QImage();
}

void VLItemSelectionSheet::refresh() {
  for (size_t i = 0; i < boxes_.size(); ++i) boxes_[i]->setChecked(selection_.items()[i].selected);
  for (size_t i = 0; i < dataBoxes_.size(); ++i) {
    const auto& item = selection_.items()[i];
    dataBoxes_[i]->setChecked(item.selected && item.withData && item.dataSize > 0);
  }
  if (allApps_) allApps_->setChecked(selection_.allAppsState() == 1);
  if (allData_) allData_->setChecked(selection_.allAppDataState() == 1);
  all_->setChecked(selection_.selectAllState() == 1);
  summary_->setText(selection_.summary());
  ok_->setEnabled(selection_.selectedCount() > 0);
}

// ---- Password dialog -------------------------------------------------------------------------

namespace {
QLineEdit* passwordEdit(const QString& placeholder, QWidget* parent) {
  auto* e = new VLSecureTextField(parent);
  e->setPlaceholderText(placeholder);
  e->setMinimumHeight(34);
  e->setStyleSheet("QLineEdit{border:1px solid rgba(0,0,0,0.08);border-radius:5px;padding:0 8px;font-size:13px;}");
  return e;
}

// The reveal button at the end of a password field: the typed text shows in place of its dots
// ("icon_eyes_show") and hides again ("icon_eyes_close").
QAction* addRevealButton(QLineEdit* field) {
  auto* eye = field->addAction(QIcon(QPixmap::fromImage(VLBackupIcon("icon_eyes_close", 18))),
                               QLineEdit::TrailingPosition);
  eye->setObjectName("icon_eyes_close");
  eye->setCheckable(true);
  QObject::connect(eye, &QAction::toggled, field, [field, eye](bool shown) {
    field->setEchoMode(shown ? QLineEdit::Normal : QLineEdit::Password);
    const char* icon = shown ? "icon_eyes_show" : "icon_eyes_close";
    eye->setObjectName(icon);
    eye->setIcon(QIcon(QPixmap::fromImage(VLBackupIcon(icon, 18))));
  });
  return eye;
}

// The prompt frame the password and permission dialogs share; returns its column.
QVBoxLayout* promptFrame(QDialog* d, const char* name, int width) {
  d->setObjectName(name);
  d->setWindowTitle(T("IDS_COMMON_PROMPT"));
  d->setFixedWidth(width);
  auto* l = new QVBoxLayout(d);
  l->setContentsMargins(28, 22, 28, 20);
  return l;
}
}  // namespace

VLBackupSetPwdViewController::VLBackupSetPwdViewController(QWidget* parent) : VLPageWindow(parent) {
  auto* l = promptFrame(this, "VLBackupSetPwdViewController", 440);
  l->setSpacing(10);
  l->addWidget(label(T("IDS_MESSAGEBOX_SETPASSWORDTOBACKUPANDRESTORE"), this, 16, true));
  auto* sub = label(T("IDS_INPUT_PASSWORD_CONTENT_LENGTH_TIPS").arg(8).arg(32), this, 12, false, "#8a929e");
  sub->setWordWrap(true);
  l->addWidget(sub);
  pwd_ = passwordEdit(T("IDS_MESSAGEBOX_ENTERPASSWORD"), this);
  pwd_->setMaxLength(vlbackup::kMaxPasswordLength);
  confirm_ = passwordEdit(T("IDS_MESSAGEBOX_CONFIRMPASSWORD"), this);
  confirm_->setMaxLength(vlbackup::kMaxPasswordLength);
  l->addWidget(pwd_);
  l->addWidget(confirm_);
  revealPassword_ = addRevealButton(pwd_);
  revealConfirm_ = addRevealButton(confirm_);
  prompt_ = label("", this, 12, false, "#e53935");
  prompt_->setWordWrap(true);
  prompt_->hide();
  l->addWidget(prompt_);
  tip_ = new QLineEdit(this);
  tip_->setPlaceholderText(T("IDS_MESSAGEBOX_PASSWORDHINT"));
  tip_->setMinimumHeight(34);
  tip_->setStyleSheet(pwd_->styleSheet());
  l->addWidget(tip_);
  auto* remember = label(T("IDS_MESSAGEBOX_REMEMBERYOURPASSWORD"), this, 12, false, "#f08c00");
  remember->setWordWrap(true);
  l->addWidget(remember);
  auto* buttons = new QHBoxLayout;
  buttons->addStretch(1);
  auto* cancel = plainButton(T("IDS_COMMON_CANCEL"), this);
  ok_ = blueButton(T("IDS_COMMON_OK"), this);
  cancel->setAutoDefault(false);
  ok_->setDefault(true);  // Return confirms
  buttons->addWidget(cancel);
  buttons->addWidget(ok_);
  l->addLayout(buttons);
  for (auto* e : {pwd_, confirm_}) {
    connect(e, &QLineEdit::textChanged, this, [this] { prompt_->hide(); });
    // Leaving either field checks both and the pair, so a mismatch shows before OK.
    connect(e, &QLineEdit::editingFinished, this, [this] {
      const QString err = vlbackup::passwordInputError(pwd_->text(), confirm_->text());
      if (!err.isEmpty()) showError(err);
    });
  }
  connect(cancel, &QPushButton::clicked, this, [this] {
    pwd_->clear();
    confirm_->clear();
    reject();
  });
  connect(ok_, &QPushButton::clicked, this, &VLBackupSetPwdViewController::confirmClicked);
  QPointer<VLBackupSetPwdViewController> self(this);
  pullOut_ = VLNotify::observeOnMain(kCURRENT_DEVICE_PULLOUT_NOTIFICATION, [self](const VLNotify::Note&) {
    if (!self) return;
    self->pwd_->clear();
    self->confirm_->clear();
    self->reject();
  });
}

void VLBackupSetPwdViewController::showError(const QString& text) {
  prompt_->setText(text);
  prompt_->show();
}

void VLBackupSetPwdViewController::confirmClicked() {
  const QString err = vlbackup::passwordError(pwd_->text(), confirm_->text());
  if (!err.isEmpty()) {
    showError(err);
    return;
  }
  pwdTip_ = tip_->text();
  QString password = confirm_->text();
  // The fields are emptied before the dialog goes: the password lives on only in the start.
  pwd_->clear();
  confirm_->clear();
  if (completedHandler) completedHandler(std::move(password));
  accept();
}

// ---- Password prompt with lock-out -----------------------------------------------------------

VLInputPwdViewController::VLInputPwdViewController(std::string iniPath, QString pwdTip, QWidget* parent)
    : VLPageWindow(parent), iniPath_(std::move(iniPath)) {
  auto* l = promptFrame(this, "VLInputPwdViewController", 400);
  l->setSpacing(10);
  l->addWidget(label(T("IDS_MESSAGEBOX_ENTERPASSWORD"), this, 16, true));
  pwd_ = passwordEdit(T("IDS_MESSAGEBOX_ENTERPASSWORD"), this);
  l->addWidget(pwd_);
  reveal_ = addRevealButton(pwd_);
  prompt_ = label("", this, 12, false, "#e53935");
  prompt_->hide();
  l->addWidget(prompt_);
  tipLabel_ = label(QString("%1: %2").arg(T("IDS_MESSAGEBOX_PASSWORDHINT"), pwdTip), this, 12, false, "#8a929e");
  tipLabel_->setWordWrap(true);
  l->addWidget(tipLabel_);
  // A record without a hint shows no hint line at all.
  tipLabel_->setVisible(!pwdTip.trimmed().isEmpty());
  auto* buttons = new QHBoxLayout;
  buttons->addStretch(1);
  cancel_ = plainButton(T("IDS_COMMON_CANCEL"), this);
  ok_ = blueButton(T("IDS_COMMON_OK"), this);
  cancel_->setAutoDefault(false);
  ok_->setDefault(true);  // Return confirms the typed password
  buttons->addWidget(cancel_);
  buttons->addWidget(ok_);
  l->addLayout(buttons);
  // Cancel closes the prompt as its close box does: nothing is restored.
  connect(cancel_, &QPushButton::clicked, this, &VLInputPwdViewController::reject);
  connect(pwd_, &QLineEdit::textChanged, this, [this] { prompt_->hide(); });
  connect(ok_, &QPushButton::clicked, this, &VLInputPwdViewController::confirmClicked);
  timer_.setInterval(1000);
  connect(&timer_, &QTimer::timeout, this, &VLInputPwdViewController::cannotUseTime);
  if (const uint64_t left = lockout_.lockSecondsAtOpen(); left > 0) lock(left);
  QPointer<VLInputPwdViewController> self(this);
  pullOut_ = VLNotify::observeOnMain(kCURRENT_DEVICE_PULLOUT_NOTIFICATION, [self](const VLNotify::Note&) {
    if (self) self->reject();
  });
}

VLInputPwdViewController::~VLInputPwdViewController() {
  // However the window goes, the lock's remaining seconds stay stored.
  if (restTime_ > 0) lockout_.closed(restTime_);
}

void VLInputPwdViewController::lock(uint64_t seconds) {
  restTime_ = seconds;
  ok_->setEnabled(false);
  ok_->setText(QString::number(restTime_));
  timer_.start();
}

void VLInputPwdViewController::cannotUseTime() {
  if (restTime_ == 0) return;
  restTime_ = lockout_.tick(restTime_);
  if (restTime_ > 0) {
    ok_->setText(QString::number(restTime_));
    return;
  }
  timer_.stop();
  ok_->setEnabled(true);
  ok_->setText(T("IDS_COMMON_OK"));
}

void VLInputPwdViewController::confirmClicked() {
  if (restTime_ > 0) return;
  if (pwd_->text().isEmpty()) {
    prompt_->setText(T("IDS_MESSAGEBOX_CANNOTBEEMPTY"));
    prompt_->show();
    return;
  }
  VLFileCryptoManager crypto(iniPath_);
  QString typed = pwd_->text();
  // Emptied first: the text read above is then the only one left to overwrite.
  pwd_->clear();
  if (crypto.validateUserPassword(secretOf(typed).text())) {
    timer_.stop();
    lockout_.rightPassword();
    answered_ = true;
    if (completedHandler) completedHandler(std::move(typed));
    accept();
    return;
  }
  typed.fill(QChar(0));
  prompt_->setText(T("IDS_MESSAGEBOX_PASSWORDERROR"));
  prompt_->show();
  if (const uint64_t len = lockout_.wrongTry(); len > 0) lock(len);
}

void VLInputPwdViewController::reject() {
  timer_.stop();
  lockout_.closed(restTime_);
  if (!answered_ && completedHandler) completedHandler(std::nullopt);
  answered_ = true;
  QDialog::reject();
}

// ---- Permission prompt -----------------------------------------------------------------------

VLPermissionAlert::VLPermissionAlert(QWidget* parent) : VLPageWindow(parent) {
  auto* l = promptFrame(this, "VLPermissionAlert", 420);
  QString text = T("IDS_BACKUP_PERMISSION_TIP");
  text.replace("%1", T("IDS_BACKUP_APK_PERMISSION_AUTHORIZED"));
  auto* msg = label(text, this, 13);
  msg->setWordWrap(true);
  l->addWidget(msg);
  auto* buttons = new QHBoxLayout;
  buttons->addStretch(1);
  cancel_ = plainButton(T("IDS_COMMON_CANCEL_MAC"), this);
  sure_ = blueButton(T("IDS_COMMON_CONTINUE"), this);
  buttons->addWidget(cancel_);
  buttons->addWidget(sure_);
  l->addLayout(buttons);
  connect(sure_, &QPushButton::clicked, this, &QDialog::accept);
  connect(cancel_, &QPushButton::clicked, this, &QDialog::reject);
  QPointer<VLPermissionAlert> self(this);
  pullOut_ = VLNotify::observeOnMain(kDEVICE_PULLOUT_NOTIFICATION, [self](const VLNotify::Note&) {
    if (self) self->reject();
  });
}

// ---- Hooks -----------------------------------------------------------------------------------

VLBackupUiHooks& VLBackupUiHooks::shared() {
  static VLBackupUiHooks hooks{
      [](QDialog* d) { return d->exec(); },
      [](QWidget* parent, const QString& start) {
        // The panel is the page's own (it goes with the page) and closes when the phone goes.
        QPointer<QFileDialog> panel = new QFileDialog(parent, T("IDS_BACKUP_CHOOSE_FOLDER"), start);
        panel->setFileMode(QFileDialog::Directory);
        panel->setOption(QFileDialog::ShowDirsOnly);
        const auto pullOut = VLNotify::observeOnMain(kCURRENT_DEVICE_PULLOUT_NOTIFICATION, [panel](const VLNotify::Note&) {
          if (panel) panel->reject();
        });
        const int answer = panel->exec();
        if (!panel) return QString();
        const QStringList files = panel->selectedFiles();
        const QString chosen = answer == QDialog::Accepted && !files.isEmpty() ? files.first() : QString();
        delete panel.data();
        return chosen;
      },
      defaultAlert,
      [](QWidget* page) {
        // Only the page's own alert: another screen's alert on the way out is not this page's.
        if (!page) return;
        for (auto* box : page->findChildren<VLButtonAlertWindowController*>("backupPageAlert"))
          if (box->isVisible()) {
            platform::ModalSession::shared().stopModalForWindow(box);
            box->close();
          }
      },
      [](QWidget* page) {
        // The pages' own question, as every other, but Cancel is its default: Return keeps the
        // records.
        return VLAskQuestion(page, T("IDS_COMMON_DELETE_SELECTED_ITEMS_MAC"), T("IDS_COMMON_CANCEL_MAC"),
                             T("IDS_COMMON_DELETE"), "deleteQuestion", nullptr, VLQuestionDefault::Cancel);
      },
  };
  return hooks;
}

// ---- Pages -----------------------------------------------------------------------------------

namespace {
// Sees the events of the object it is installed on and lets every one through.
class VLEventWatcher : public QObject {
 public:
  VLEventWatcher(QObject* parent, std::function<void(QEvent*)> seen) : QObject(parent), seen_(std::move(seen)) {}
  bool eventFilter(QObject*, QEvent* event) override {
    seen_(event);
    return false;
  }

 private:
  std::function<void(QEvent*)> seen_;
};
}  // namespace

VLTransferHostPage::VLTransferHostPage(QWidget* parent) : QWidget(parent) {
  auto* outer = new QVBoxLayout(this);
  outer->setContentsMargins(0, 0, 0, 0);
  outer->setSpacing(0);  // a page's header strip lies right above the stack
  stack_ = new QStackedWidget(this);
  outer->addWidget(stack_);
  // The main page that holds this one is retired soon after the phone goes: the word about a
  // running transfer is given now, before the engine's own report, which may find no page.
  QPointer<VLTransferHostPage> self(this);
  pullOut_ = VLNotify::observeOnMain(kCURRENT_DEVICE_PULLOUT_NOTIFICATION, [self](const VLNotify::Note&) {
    if (!self || self->dying_) return;
    // The alert on screen is answered with its hidden last button, which does nothing.
    if (auto& close = VLBackupUiHooks::shared().closeAlert) close(self);
    if (auto* t = self->currentTransfer(); t && t->running()) {
      if (t->type() == 0) VLLOG_INFO(VLLogCommon, "备份中断开连接");
      self->tellCutByRemoval(t->type());
    }
  });
}

void VLTransferHostPage::tellCutByRemoval(uint64_t type) {
  if (removalTold_) return;
  removalTold_ = true;
  VLTellTransferCutByRemoval(T(type == 0 ? "IDS_BACKUP_CUT_BY_REMOVAL" : "IDS_BACKUP_RESTORE_CUT_BY_REMOVAL"));
}

void VLTransferHostPage::transferShown(bool shown) {
  if (shown) {
    removalTold_ = false;
    delete transport_;
    transport_ = new VLTransportViewController(stack_);
    stack_->addWidget(transport_);
    stack_->setCurrentWidget(transport_);
    connect(transport_, &VLTransportViewController::cancelClicked, this, [this] { cancelTransfer(); });
    connect(transport_, &VLTransportViewController::doneClicked, this, [this] { closeTransfer(); });
    connect(transport_, &VLTransportViewController::quitConfirmed, this, [this] {
      // The user chose to quit: the connection to the phone closes (no cancel request goes to
      // it) and the run stops and removes what it made before the application goes; the page
      // then ends its transfer (the engine has no run left to cancel).
      VLBackupManager::manager().quitTransfer(30);
      cancelTransfer();
      if (auto* app = AppDelegate::instance()) {
        app->setInterceptAppTerminate(false);
        app->terminate();
      }
    });
  } else if (transport_) {
    stack_->setCurrentIndex(0);
    transport_->deleteLater();
    transport_ = nullptr;
  }
  transferScreenShown(shown);
  reportBusy();
}

QHBoxLayout* VLTransferHostPage::addHeaderStrip(const char* name) {
  auto* header = new QWidget(this);
  header->setObjectName(name);
  header->setFixedHeight(kTransferHeaderStrip);
  auto* row = new QHBoxLayout(header);
  row->setContentsMargins(32, 16, 32, 0);
  static_cast<QVBoxLayout*>(layout())->insertWidget(0, header);
  return row;
}

void VLTransferHostPage::showLoading(bool shown) {
  if (shown == !loading_.isNull()) return;
  if (!shown) {
    loading_->hiddenLoading();  // its completion takes the overlay away
    return;
  }
  auto* overlay = new VLLoadingViewController();
  overlay->setParent(this);
  loading_ = overlay;
  QPointer<VLTransferHostPage> self(this);
  QPointer<VLLoadingViewController> done(overlay);
  // Called as the overlay hides: by the page, or by its own time-out.
  overlay->callBack = [self, done](bool) {
    if (!done) return;
    if (QWidget* view = done->view()) {
      view->hide();
      view->deleteLater();
    }
    done->deleteLater();
    if (!self || self->dying_ || self->loading_ != done) return;
    self->loading_ = nullptr;
    self->reportBusy();
  };
  overlay->showLoading(this);
  reportBusy();
}

void VLTransferHostPage::reportBusy() {
  if (isbackup) isbackup(!loading_.isNull() || transport_ != nullptr);
}

VLTransferPageHooks VLTransferHostPage::pageHooks() {
  QPointer<VLTransferHostPage> self(this);
  auto live = [self] { return self && !self->dying_; };
  VLTransferPageHooks h;
  h.changed = [self, live] {
    if (live()) self->refresh();
  };
  h.alert = [self, live](const VLBackupAlert& a) {
    if (live()) self->showAlert(a);
  };
  h.closeAlert = [self, live] {
    if (live() && VLBackupUiHooks::shared().closeAlert) VLBackupUiHooks::shared().closeAlert(self);
  };
  h.transferShown = [self, live](bool shown) {
    if (live()) self->transferShown(shown);
  };
  h.transferChanged = [self, live] {
    if (live()) self->transferChanged(self->currentTransfer());
  };
  return h;
}

void VLTransferHostPage::transferChanged(VLTransferPresenter* transfer) {
  if (transport_ && transfer) transport_->showTransfer(*transfer);
}

// ---- Backup page -----------------------------------------------------------------------------

VLBackupPage::VLBackupPage(std::shared_ptr<VLBackupEngineApi> engine, QWidget* parent) : VLTransferHostPage(parent) {
  setObjectName("VLBackupPage");
  VLBackupPagePresenter::Hooks hooks;
  static_cast<VLTransferPageHooks&>(hooks) = pageHooks();
  presenter_ = std::make_unique<VLBackupPagePresenter>(std::move(engine), VLDefaultMainPoster(), hooks);

  // The page's title stays in view above the transfer screen during a backup.
  QHBoxLayout* head = addHeaderStrip("VLBackupHeader");
  title_ = label(T("IDS_HOME_BACKUP"), head->parentWidget(), 16, true, "#1f2329");
  head->addWidget(title_);
  head->addStretch(1);

  auto* main = new QWidget(stack_);
  stack_->addWidget(main);
  auto* l = new QVBoxLayout(main);
  l->setContentsMargins(32, 6, 32, 20);
  auto* top = new QHBoxLayout;
  all_ = new QCheckBox(T("IDS_COMMON_ALL"), main);
  all_->setStyleSheet(checkStyle() + "QCheckBox{font-size:13px;}");
  top->addWidget(all_);
  top->addStretch(1);
  summary_ = label("", main, 12, false, "#5c6370");
  top->addWidget(summary_);
  l->addLayout(top);
  spaceWarning_ = label("", main, 12, false, "#e53935");
  spaceWarning_->setAlignment(Qt::AlignRight);
  spaceWarning_->setWordWrap(true);
  l->addWidget(spaceWarning_);

  // The tiles take as many columns as the page's width allows and scroll when the rows do not fit,
  // so the page never asks its window for more room than it has.
  auto* scroll = new QScrollArea(main);
  VLApplyScrollBarLook(scroll);
  scroll->setWidgetResizable(true);
  scroll->setFrameShape(QFrame::NoFrame);
  scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  flow_ = new VLTileFlow(QSize(168, 150), 14, 5, scroll);
  for (uint64_t c = 0; c <= 12; ++c) {
    auto* tile = new VLCategoryTile(c, flow_);
    flow_->addTile(tile);
    tiles_.push_back(tile);
    connect(tile, &VLCategoryTile::toggled, this, [this](uint64_t cat, bool on) { presenter_->setTileSelected(cat, on); });
    connect(tile, &VLCategoryTile::moreClicked, this, &VLBackupPage::openSheet);
  }
  scroll->setWidget(flow_);
  // The tiles stand on the page's own background.
  scroll->viewport()->setAutoFillBackground(false);
  flow_->setAutoFillBackground(false);
  l->addWidget(scroll, 1);

  auto* bottom = new QHBoxLayout;
  bottom->addWidget(label(T("IDS_BACKUP_BACKUPTOCOMPUTER"), main, 12, false, "#8a929e"));
  // A long path is cut in its middle rather than widening the page; the tip shows it whole.
  folder_ = new VLMiddleCutLabel(main);
  folder_->setStyleSheet("color:#1f2329;font-size:12px;");
  folder_->setTextInteractionFlags(Qt::TextSelectableByMouse);
  bottom->addWidget(folder_, 1);
  // Refresh reads the phone's lists again.
  refreshButton_ = new QPushButton(T("IDS_COMMON_REFRESH"), main);
  refreshButton_->setCursor(Qt::PointingHandCursor);
  refreshButton_->setStyleSheet("QPushButton{border:none;color:#256fff;font-size:12px;padding:0 8px;}"
                                "QPushButton:disabled{color:#b0b8c8;}");
  bottom->addWidget(refreshButton_);
  folderButton_ = plainButton(T("IDS_BACKUP_CHANGE_FOLDER"), main);
  bottom->addWidget(folderButton_);
  start_ = blueButton(T("IDS_BACKUP_STARTBACKUP"), main);
  bottom->addWidget(start_);
  l->addLayout(bottom);

  connect(all_, &QCheckBox::clicked, this, [this] { presenter_->selectAll(presenter_->selectAllState() != 1); });
  connect(start_, &QPushButton::clicked, this, &VLBackupPage::startClicked);
  connect(refreshButton_, &QPushButton::clicked, this, &VLBackupPage::reloadModules);
  connect(folderButton_, &QPushButton::clicked, this, [this] {
    QPointer<VLBackupPage> self(this);
    const QString chosen =
        VLBackupUiHooks::shared().chooseFolder(this, QString::fromStdString(presenter_->folder()));
    if (!self || chosen.isEmpty()) return;
    if (!presenter_->setFolder(chosen.toStdString()))
      showAlert({VLBackupAlert::Message, "IDS_BACKUP_FOLDER_UNUSABLE", {"IDS_COMMON_UNDERSTOOD"}, false});
  });
  refresh();
}

void VLBackupPage::showEvent(QShowEvent* event) {
  VLTransferHostPage::showEvent(event);
  // The phone's lists are read each time the page shows (not when the main page builds it), so
  // the tiles hold what the phone holds now.
  reloadModules();
}

VLBackupPage::~VLBackupPage() {
  dying_ = true;
  presenter_->cancel();
}

void VLBackupPage::reloadModules() { presenter_->load(); }

void VLBackupPage::refresh() {
  for (auto* tile : tiles_) {
    const auto& t = presenter_->tiles()[tile->category()];
    // A tile is live (its box usable, its icon in colour) once it holds something.
    tile->show(t.choosable(), t.selected, t.selectedCount(), t.count(), t.selectedSize(),
               vlbackup::tileOffersMore(t.category, t.count()));
    // A tile whose items count nothing cannot be ticked.
    tile->checkBox()->setEnabled(t.choosable());
  }
  // On only while everything is chosen; a part of it (some tiles, an app without its data) leaves
  // the box off.
  all_->setChecked(presenter_->selectAllState() == 1);
  summary_->setText(presenter_->summary());
  spaceWarning_->setText(presenter_->spaceWarning());
  spaceWarning_->setVisible(!spaceWarning_->text().isEmpty());
  folder_->setFullText(QString::fromStdString(presenter_->folder()));
  if (presenter_->loading()) summary_->setText(T("IDS_BACKUP_LOADING"));
  showLoading(presenter_->overlayShown());
  start_->setEnabled(presenter_->selectedCount() > 0 && presenter_->spaceWarning().isEmpty() && !presenter_->busy() &&
                     !presenter_->loading());
  refreshButton_->setEnabled(!presenter_->busy() && !presenter_->loading());
}

void VLBackupPage::openSheet(uint64_t category) {
  const auto& t = presenter_->tiles()[category];
  // An unticked tile offers its items with none chosen.
  auto offered = t.items;
  if (!t.selected)
    for (auto& i : offered) i.selected = false;
  VLOwnedModal<VLItemSelectionSheet> sheet(this, category, VLItemSelection(std::move(offered), category == 11));
  // The phone's thumbnails of the folders' first files replace the category's icon as they come.
  QPointer<VLItemSelectionSheet> open(sheet.get());
  if (category == 11) preloadAppIcons(sheet.get(), *presenter_, t.items);
  for (size_t i = 0; i < t.items.size(); ++i) {
    if (t.items[i].thumbnailSource.empty()) continue;
    presenter_->engine().mediaThumbnail(t.items[i].thumbnailSource, [open, i](std::vector<uint8_t> bytes) {
      if (!open) return;
      open->setRowPicture(i, QImage::fromData(bytes.data(), static_cast<int>(bytes.size())));
    });
  }
  // A sheet closed by the phone's removal (or gone with this page) changes nothing.
  if (sheet.exec(VLBackupUiHooks::shared().runModal) == QDialog::Accepted)
    presenter_->applySelection(category, sheet->selection());
}

void VLBackupPage::startClicked() {
  const QString blocker = presenter_->startBlocker();
  if (!blocker.isEmpty()) {
    presenter_->start({});  // measures the space again and reports the reason
    return;
  }
  VLLOG_INFO(VLLogUI, "Click the button to start backup!");
  VLOwnedModal<VLBackupSetPwdViewController> dialog(this);
  std::optional<platform::SecretBytes> password;
  dialog->completedHandler = [&password](QString typed) {
    password = secretOf(typed);
    typed.fill(QChar(0));
  };
  // Closed by the phone's removal, or gone with this page: nothing starts.
  if (dialog.exec(VLBackupUiHooks::shared().runModal) != QDialog::Accepted || !password) return;
  // The hint goes into the record's description; the restore's prompt shows it.
  presenter_->start(std::move(*password), dialog->pwdTip().toStdString());
}

void VLBackupPage::showAlert(const VLBackupAlert& a) {
  if (a.kind == VLBackupAlert::PhoneGone) {
    // The window shows the connect page by now: the word does not wait for this page.
    tellCutByRemoval(0);
    return;
  }
  if (!isVisible()) {
    // Another page is on screen: the list is read again, with its question, when this page shows.
    return;
  }
  if (a.kind == VLBackupAlert::Permission) {
    // Continue: the phone's backup service starts again and the module list is asked again.
    VLOwnedModal<VLPermissionAlert> prompt(this);
    if (prompt.exec(VLBackupUiHooks::shared().runModal) == QDialog::Accepted) {
      presenter_->closeTransfer();
      presenter_->load();
    }
    return;
  }
  std::vector<QString> buttons;
  for (const auto& key : a.buttonKeys) buttons.push_back(VLLocalizedText(key.toStdString()));
  if (a.kind == VLBackupAlert::Keychain) buttons.pop_back();  // its last button stays hidden
  QPointer<VLBackupPage> self(this);
  const int answer = VLBackupUiHooks::shared().alert(this, VLLocalizedText(a.textKey.toStdString()), buttons);
  if (!self) return;  // the page went with the phone while the alert was open
  if (a.kind == VLBackupAlert::Keychain) {
    if (answer == 0) presenter_->skipKeychain();
    return;
  }
  if (a.kind == VLBackupAlert::Busy && a.buttonKeys.size() > 1 && answer <= 1) {
    // Retry and Cancel end a transfer that the busy phone failed (its screen goes); with no
    // transfer, Retry asks the phone for its module list again (the hidden answer does nothing).
    const bool hadTransfer = presenter_->transfer() != nullptr;
    if (hadTransfer) presenter_->closeTransfer();
    else if (answer == 0) reloadModules();
  }
  if ((a.kind == VLBackupAlert::UpdateApp || a.kind == VLBackupAlert::InstallApp) && answer == 0) {
    presenter_->closeTransfer();
    presenter_->installBackupApp([this] { presenter_->load(); });
  }
}

// ---- Restore page ----------------------------------------------------------------------------

VLRecordDetail::VLRecordDetail(QWidget* parent) : QWidget(parent) {
  setObjectName("VLRecordDetail");
  auto* l = new QVBoxLayout(this);
  l->setContentsMargins(4, 4, 12, 12);
  l->setSpacing(6);
  // The record's folder, cut in its middle: its own name, which tells records of one minute
  // apart, stays in view.
  path_ = new VLMiddleCutLabel(this);
  path_->setStyleSheet("color:#8a929e;font-size:12px;");
  l->addWidget(path_);
  flow_ = new VLTileFlow(QSize(168, 150), 12, 6, this);
  flow_->setAutoFillBackground(false);  // the tiles stand on the list's own background
  l->addWidget(flow_);
  keychainTip_ = label(T("IDS_RESTORE_KEYCHAIN_TIP"), this, 12, false, "#f08c00");
  keychainTip_->setWordWrap(true);
  keychainTip_->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
  keychainTip_->hide();
  l->addWidget(keychainTip_);
}

int VLRecordDetail::heightForWidth(int width) const { return layout()->totalHeightForWidth(width); }

void VLRecordDetail::mousePressEvent(QMouseEvent* event) { event->accept(); }

VLRestorePage::VLRestorePage(std::shared_ptr<VLBackupEngineApi> engine, QWidget* parent)
    : VLTransferHostPage(parent) {
  setObjectName("VLRestorePage");
  presenter_ = std::make_unique<VLRestorePagePresenter>(std::move(engine), VLDefaultMainPoster(), pageHooks());

  // The page's heading stays in view above the transfer screen during a restore.
  QHBoxLayout* head = addHeaderStrip("VLRestoreHeader");
  QWidget* header = head->parentWidget();
  title_ = label(restoreHeading(false), header, 14, true);
  head->addWidget(title_);
  head->addStretch(1);
  // Marks every record for deletion, or none.
  selectAll_ = new QCheckBox(T("IDS_COMMON_SELECTALL"), header);
  selectAll_->setStyleSheet(checkStyle() + "QCheckBox{font-size:12px;}");
  head->addWidget(selectAll_);

  auto* main = new QWidget(stack_);
  stack_->addWidget(main);
  auto* l = new QVBoxLayout(main);
  l->setContentsMargins(32, 6, 32, 20);
  list_ = new QTreeWidget(main);
  list_->setObjectName("VLRecordOutline");
  list_->setColumnCount(1);
  list_->setHeaderHidden(true);
  list_->setRootIsDecorated(true);
  list_->setUniformRowHeights(false);
  list_->setExpandsOnDoubleClick(false);
  list_->setSelectionMode(QAbstractItemView::SingleSelection);
  list_->setVerticalScrollMode(QAbstractItemView::ScrollPerPixel);
  list_->setMinimumWidth(330);
  // A long row is cut in its middle at the list's edge (its time at the start and its folder at
  // the end stay in view), so the list never scrolls sideways; the details fit their tiles to it.
  list_->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  list_->setTextElideMode(Qt::ElideMiddle);
  list_->setWordWrap(false);
  list_->setItemDelegate(new VLRecordRowDelegate(list_));
  list_->setStyleSheet(
      "QTreeWidget{border:1px solid #e6e9ef;border-radius:10px;background:white;font-size:13px;}"
      "QTreeWidget::item{padding:10px 0px;color:#1f2329;}"
      "QTreeWidget::item:selected{background:#eaf1ff;color:#1f2329;}");
  VLApplyScrollBarLook(list_);
  list_->viewport()->installEventFilter(this);
  l->addWidget(list_, 1);
  empty_ = label(T("IDS_BACKUP_NO_RECORDS"), main, 12, false, "#8a929e");
  l->addWidget(empty_);
  // The backup folder whose records are listed, on a line of its own, cut in its middle where it
  // does not fit (the page never holds its window wider than it is).
  auto* rootLine = new QHBoxLayout;
  folderCaption_ = label(T("IDS_RESTORE_RECORD") + ":", main, 12, false, "#8a929e");
  rootLine->addWidget(folderCaption_);
  root_ = new VLMiddleCutLabel(main);
  root_->setStyleSheet("color:#1f2329;font-size:12px;");
  root_->setTextInteractionFlags(Qt::TextSelectableByMouse);
  rootLine->addWidget(root_, 1);
  l->addLayout(rootLine);
  auto* bottom = new QHBoxLayout;
  folderButton_ = plainButton(T("IDS_BACKUP_CHANGE_FOLDER"), main);
  delete_ = plainButton(T("IDS_COMMON_DELETE"), main);
  restore_ = blueButton(T("IDS_RESTORE_STARTRECOVERY"), main);
  bottom->addWidget(folderButton_);
  bottom->addStretch(1);
  bottom->addWidget(delete_);
  bottom->addWidget(restore_);
  l->addLayout(bottom);

  // A click on a record picks it with every category chosen.
  connect(list_, &QTreeWidget::currentItemChanged, this, [this](QTreeWidgetItem* item) {
    if (!refreshing_ && item && !item->parent()) presenter_->select(list_->indexOfTopLevelItem(item));
  });
  // A click on the picked record (not on its box, nor on its arrow) leaves no record picked:
  // whether the press found it picked is noted before the list makes the pressed row current.
  auto click = std::make_shared<std::pair<bool, bool>>(false, false);  // pressed on the picked one, box ticked
  list_->viewport()->installEventFilter(new VLEventWatcher(list_, [this, click](QEvent* e) {
    if (e->type() != QEvent::MouseButtonPress) return;
    QTreeWidgetItem* item = list_->itemAt(static_cast<QMouseEvent*>(e)->position().toPoint());
    const int row = item && !item->parent() ? list_->indexOfTopLevelItem(item) : -1;
    *click = {row >= 0 && row == presenter_->current(), false};
  }));
  connect(list_, &QTreeWidget::itemClicked, this, [this, click](QTreeWidgetItem* item) {
    const bool again = click->first && !click->second && !item->parent() &&
                       list_->indexOfTopLevelItem(item) == presenter_->current();
    *click = {false, false};
    if (again) QMetaObject::invokeMethod(this, [this] { presenter_->unselect(); }, Qt::QueuedConnection);
  });
  // Ticking a record for deletion only changes the buttons (the list stays as it is).
  connect(list_, &QTreeWidget::itemChanged, this, [this, click] {
    if (refreshing_) return;
    click->second = true;
    markingChanged();
  });
  // An opened record shows its detail made again from what the page holds; its separator goes
  // while it is open.
  connect(list_, &QTreeWidget::itemExpanded, this, [this](QTreeWidgetItem* item) {
    if (refreshing_ || item->parent()) return;
    const int row = list_->indexOfTopLevelItem(item);
    presenter_->recordShown(row);
    updateDetail(row);
    fitDetailHeights();
  });
  connect(selectAll_, &QCheckBox::clicked, this, [this](bool on) {
    if (list_->topLevelItemCount() == 0) return;
    refreshing_ = true;
    for (int k = 0; k < list_->topLevelItemCount(); ++k)
      list_->topLevelItem(k)->setCheckState(0, on ? Qt::Checked : Qt::Unchecked);
    refreshing_ = false;
    markingChanged();
  });
  connect(restore_, &QPushButton::clicked, this, &VLRestorePage::restoreClicked);
  connect(delete_, &QPushButton::clicked, this, &VLRestorePage::deleteClicked);
  connect(folderButton_, &QPushButton::clicked, this, [this] {
    QPointer<VLRestorePage> self(this);
    const QString chosen = VLBackupUiHooks::shared().chooseFolder(this, QString::fromStdString(VLBackupFolder()));
    if (!self || chosen.isEmpty() || !VLSetBackupFolder(chosen.toStdString())) return;
    reload();
  });
  reload();
}

void VLRestorePage::transferScreenShown(bool shown) {
  title_->setText(restoreHeading(shown));
  // The select-all box marks records, which a run's screen hides: it goes with them.
  selectAll_->setVisible(!shown);
}

VLRestorePage::~VLRestorePage() {
  dying_ = true;
  presenter_->cancel();
}

void VLRestorePage::reload() {
  presenter_->reload(VLBackupFolder());
  presenter_->checkHapSupport();
}

bool VLRestorePage::eventFilter(QObject* watched, QEvent* event) {
  if (watched == list_->viewport()) {
    // The details follow the outline's width.
    if (event->type() == QEvent::Resize) fitDetailHeights();
    // A click on a detail row beside its detail (its indent) neither moves the pick nor clears
    // the picked record's highlight.
    const auto type = event->type();
    if (type == QEvent::MouseButtonPress || type == QEvent::MouseButtonRelease || type == QEvent::MouseButtonDblClick) {
      const QTreeWidgetItem* item = list_->itemAt(static_cast<QMouseEvent*>(event)->position().toPoint());
      if (item && item->parent()) return true;
    }
  }
  return VLTransferHostPage::eventFilter(watched, event);
}

VLRecordDetail* VLRestorePage::detailOf(int row) const {
  if (row < 0 || row >= static_cast<int>(details_.size())) return nullptr;
  return details_[static_cast<size_t>(row)];
}

std::vector<VLCategoryTile*> VLRestorePage::detailTiles() const {
  const auto* detail = detailOf(presenter_->current());
  return detail ? detail->tiles() : std::vector<VLCategoryTile*>{};
}

QLabel* VLRestorePage::keychainTipLabel() const {
  const auto* detail = detailOf(presenter_->current());
  return detail ? detail->keychainTip() : nullptr;
}

VLMiddleCutLabel* VLRestorePage::recordPathLabel() const {
  const auto* detail = detailOf(presenter_->current());
  return detail ? detail->pathLabel() : nullptr;
}

int VLRestorePage::rowOf(const std::string& recordPath) const {
  const auto& records = presenter_->records();
  for (size_t k = 0; k < records.size(); ++k)
    if (records[k]->folderPath == recordPath) return static_cast<int>(k);
  return -1;
}

VLRecordRowDelegate::VLRecordRowDelegate(QAbstractItemView* view) : QStyledItemDelegate(view), view_(view) {}

QString VLRecordRowDelegate::fitLine(const QString& line, const QFontMetrics& metrics, int width) {
  if (metrics.horizontalAdvance(line) <= width) return line;
  // The time at the start (its first two words, date and time) stays whole: it tells records
  // apart. The rest is cut in its middle, so its end (a folder's name) stays too.
  const int timeEnd = line.indexOf(' ', line.indexOf(' ') + 1);
  const int rest = timeEnd > 0 ? width - metrics.horizontalAdvance(line.left(timeEnd)) : 0;
  if (timeEnd <= 0 || rest <= metrics.horizontalAdvance(QString(QChar(0x2026))) * 2)
    return metrics.elidedText(line, Qt::ElideMiddle, width);
  return line.left(timeEnd) + metrics.elidedText(line.mid(timeEnd), Qt::ElideMiddle, rest);
}

QString VLRecordRowDelegate::shownText(const QStyleOptionViewItem& option) const {
  const QStyle* style = option.widget ? option.widget->style() : QApplication::style();
  const int width = style->subElementRect(QStyle::SE_ItemViewItemText, &option, option.widget).width() - 6;
  // The item's line breaks come as line separators.
  QStringList lines = QString(option.text).replace(QChar::LineSeparator, '\n').split('\n');
  for (QString& line : lines) line = fitLine(line, option.fontMetrics, width);
  return lines.join('\n');
}

QString VLRecordRowDelegate::shownText(const QModelIndex& index) const {
  QStyleOptionViewItem option;
  option.initFrom(view_);
  option.widget = view_;
  option.rect = view_->visualRect(index);
  initStyleOption(&option, index);
  return shownText(option);
}

void VLRecordRowDelegate::paint(QPainter* painter, const QStyleOptionViewItem& option, const QModelIndex& index) const {
  // A record's separator runs under its row, or under its detail while it is open.
  const auto* tree = qobject_cast<const QTreeView*>(view_);
  const bool detail = index.parent().isValid();
  if (!detail) {
    QStyleOptionViewItem shown = option;
    initStyleOption(&shown, index);
    shown.text = shownText(shown).replace('\n', QChar::LineSeparator);
    shown.textElideMode = Qt::ElideNone;
    // The picked record shows by its highlight alone: no focus frame round its text.
    shown.state &= ~QStyle::State_HasFocus;
    const QStyle* style = option.widget ? option.widget->style() : QApplication::style();
    style->drawControl(QStyle::CE_ItemViewItem, &shown, painter, option.widget);
  }
  if (tree && (detail || !tree->isExpanded(index))) {
    painter->save();
    painter->setPen(QColor(240, 240, 240));
    painter->drawLine(QPoint(0, option.rect.bottom()), QPoint(view_->viewport()->width(), option.rect.bottom()));
    painter->restore();
  }
}

void VLRecordRowDelegate::updateEditorGeometry(QWidget* editor, const QStyleOptionViewItem& option,
                                               const QModelIndex& index) const {
  // A record's detail fills its whole row.
  if (index.parent().isValid()) editor->setGeometry(option.rect);
  else QStyledItemDelegate::updateEditorGeometry(editor, option, index);
}

QSize VLRecordRowDelegate::sizeHint(const QStyleOptionViewItem& option, const QModelIndex& index) const {
  // As wide as the list shows it: the text is cut to the row rather than the row widened.
  QSize size = QStyledItemDelegate::sizeHint(option, index);
  if (const auto* view = qobject_cast<const QAbstractItemView*>(option.widget))
    size.setWidth(std::min(size.width(), view->viewport()->width()));
  return size;
}

namespace {
// The names of the listed records: the record's own name (time, phone name and model), with the
// time to the second where two would read the same, and the folder's name where even that does.
std::vector<QString> recordNames(const std::vector<VLBackRecordPtr>& records) {
  std::vector<QString> names;
  for (const auto& r : records) {
    QString name = QString::fromStdString(r->suggestName);
    if (name.isEmpty()) name = QString::fromStdString(std::filesystem::path(r->folderPath).filename().string());
    names.push_back(name);
  }
  std::vector<QString> out = names;
  for (size_t i = 0; i < records.size(); ++i) {
    if (std::count(names.begin(), names.end(), names[i]) < 2 || !records[i]->backupDate) continue;
    const QString minute = QString::fromStdString(VLBackFileManager::formatDate(*records[i]->backupDate));
    // The name begins with the time to the minute ("yyyy-MM-dd hh:mm"): it gains its seconds.
    if (out[i].startsWith(minute.left(16))) out[i] = minute + out[i].mid(16);
  }
  std::vector<bool> same(out.size());
  for (size_t i = 0; i < out.size(); ++i) same[i] = std::count(out.begin(), out.end(), out[i]) > 1;
  for (size_t i = 0; i < out.size(); ++i)
    if (same[i])
      out[i] += QString(" · %1").arg(QString::fromStdString(std::filesystem::path(records[i]->folderPath).filename().string()));
  return out;
}
}  // namespace

void VLRestorePage::rebuildOutline(const std::vector<std::vector<uint64_t>>& categories) {
  // The marks for deletion and the opened records stay with their records.
  std::set<std::string> ticked, opened;
  for (int i = 0; i < list_->topLevelItemCount(); ++i) {
    const auto* item = list_->topLevelItem(i);
    const std::string path = item->data(0, Qt::UserRole).toString().toStdString();
    if (item->checkState(0) == Qt::Checked) ticked.insert(path);
    if (item->isExpanded()) opened.insert(path);
  }
  // The old details go once the click that led here is over (a tile may be its sender).
  list_->clear();
  details_.clear();
  shownRecords_.clear();
  const auto& records = presenter_->records();
  for (size_t k = 0; k < records.size(); ++k) {
    const auto& r = records[k];
    auto* item = new QTreeWidgetItem(list_);
    item->setIcon(0, QIcon(QPixmap::fromImage(VLBackupIcon(r->isencrypt ? "icon_lock" : "", 20))));
    if (r->isencrypt) item->setToolTip(0, T("IDS_BACKUP_ENCRYPTED_RECORD"));
    item->setData(0, Qt::UserRole, QString::fromStdString(r->folderPath));
    item->setFlags(item->flags() | Qt::ItemIsUserCheckable);
    item->setCheckState(0, ticked.count(r->folderPath) ? Qt::Checked : Qt::Unchecked);
    shownRecords_.push_back(r->folderPath);
    VLRecordDetail* detail = nullptr;
    // A record with categories opens onto its detail; one without them is a leaf.
    if (!categories[k].empty()) {
      auto* child = new QTreeWidgetItem(item);
      child->setFlags(Qt::ItemIsEnabled);
      detail = new VLRecordDetail;
      for (uint64_t cat : categories[k]) {
        auto* tile = new VLCategoryTile(cat, detail);
        detail->flow()->addTile(tile);
        detail->tiles().push_back(tile);
        const std::string path = r->folderPath;
        connect(tile, &VLCategoryTile::toggled, this, [this, path](uint64_t c, bool on) {
          presenter_->setCategoryChosen(rowOf(path), c, on);
        });
        connect(tile, &VLCategoryTile::moreClicked, this, [this, path](uint64_t c) { openSheet(rowOf(path), c); });
      }
      list_->setItemWidget(child, 0, detail);
      item->setExpanded(opened.count(r->folderPath) > 0);
    }
    details_.push_back(detail);
  }
  shownCategories_ = categories;
}

void VLRestorePage::updateDetail(int row) {
  VLRecordDetail* detail = detailOf(row);
  if (!detail) return;
  const auto& r = presenter_->records()[static_cast<size_t>(row)];
  detail->pathLabel()->setFullText(QString::fromStdString(r->folderPath));
  const bool picked = row == presenter_->current();
  // Live under the picked record, and under every record while none is picked.
  const bool live = presenter_->tilesLive(row) && !presenter_->busy() && !presenter_->deletingRecords();
  const auto categories = presenter_->categoriesOf(row);
  bool keychainTip = false;
  for (size_t k = 0; k < categories.size() && k < detail->tiles().size(); ++k) {
    const auto [cat, count] = categories[k];
    auto* tile = detail->tiles()[k];
    const bool chosen = picked && presenter_->categoryChosen(cat);
    // A category narrowed in the sheet shows how many of its items go back, of all the record
    // holds of it (HAP apps and modules this phone cannot take included).
    const uint64_t chosenCount = chosen ? presenter_->chosenCount(cat) : 0;
    const uint64_t total = presenter_->recordCount(row, cat);
    const bool choosable = presenter_->categoryChoosable(row, cat);
    const bool narrowable = presenter_->categoryNarrowable(row, cat);
    // Items the phone can take none of (HAP apps, system modules it cannot restore): the tile
    // shows them in colour with their number and their sheet, but its box cannot be ticked and
    // has no ticked look.
    const bool unrestorable = presenter_->categoryUnrestorable(row, cat);
    tile->setPressLook(false);
    tile->checkBox()->isDisSelected = unrestorable;
    tile->show(choosable || (unrestorable && total > 0), chosen, chosenCount, total, 0, narrowable);
    tile->moreButton()->setEnabled(narrowable && live);
    tile->checkBox()->setEnabled(choosable && live);
    // System settings the phone can restore none of: the box says why it cannot be ticked.
    tile->checkBox()->setToolTip(cat == 12 && unrestorable ? T("IDS_RESTORE_SETTING_NOT_RESTORABLE") : QString());
    // A keychain made on another phone cannot go back to this one: the tile and the tip say so.
    if (cat == 10 && presenter_->keychainFromAnotherPhone(row)) {
      keychainTip = true;
      if (count > 0) tile->setNote(T("IDS_BACKUP_KEYCHAIN_OTHER_PHONE"));
    }
  }
  detail->keychainTip()->setVisible(keychainTip);
}

void VLRestorePage::fitDetailHeights() {
  // A detail row stands two steps in: the records' arrows, then its own.
  const int width = list_->viewport()->width() - list_->indentation() * 2;
  for (int k = 0; k < list_->topLevelItemCount(); ++k) {
    QTreeWidgetItem* item = list_->topLevelItem(k);
    VLRecordDetail* detail = detailOf(k);
    if (!detail || item->childCount() == 0) continue;
    const QSize size(width, detail->heightForWidth(width));
    if (item->child(0)->sizeHint(0) != size) item->child(0)->setSizeHint(0, size);
  }
}

void VLRestorePage::refresh() {
  refreshing_ = true;
  const auto& records = presenter_->records();
  std::vector<std::string> paths;
  std::vector<std::vector<uint64_t>> categories;
  for (size_t k = 0; k < records.size(); ++k) {
    paths.push_back(records[k]->folderPath);
    categories.emplace_back();
    for (const auto& [cat, count] : presenter_->categoriesOf(static_cast<int>(k))) categories.back().push_back(cat);
  }
  // Other records, or other categories: the rows are made anew. The same ones are updated in
  // place, so a tick or a closed sheet leaves the outline where the user scrolled it.
  if (paths != shownRecords_ || categories != shownCategories_) rebuildOutline(categories);
  const auto names = recordNames(records);
  for (size_t k = 0; k < records.size(); ++k) {
    auto* item = list_->topLevelItem(static_cast<int>(k));
    // A record that cannot prove what it holds says so on its row.
    QString second = vlbackup::byteText(records[k]->fileSize);
    if (records[k]->damaged) second += QString(" · %1").arg(T("IDS_RESTORE_RECORD_DAMAGED_MARK"));
    item->setText(0, QString("%1\n%2").arg(names[k], second));
    if (records[k]->damaged) item->setToolTip(0, T("IDS_RESTORE_RECORD_DAMAGED"));
    updateDetail(static_cast<int>(k));
  }
  const int picked = presenter_->current();
  if (picked >= 0) {
    list_->setCurrentItem(list_->topLevelItem(picked));
  } else {
    list_->setCurrentItem(nullptr);
    list_->clearSelection();
  }
  // A record the page picks (a new list) or the user picks opens onto its categories; the others
  // stay as the user left them.
  const std::string pickedPath = picked >= 0 ? records[static_cast<size_t>(picked)]->folderPath : std::string();
  const bool newlyOpened = pickedPath != openedPick_ && picked >= 0;
  if (pickedPath != openedPick_) {
    if (picked >= 0) list_->topLevelItem(picked)->setExpanded(true);
    openedPick_ = pickedPath;
  }
  fitDetailHeights();
  if (newlyOpened) {
    // A record picked low in the list opens below the visible rows: its tiles come into view
    // once the outline has laid out its detail.
    QPointer<QTreeWidget> list(list_);
    QMetaObject::invokeMethod(
        list_,
        [list, pickedPath, this] {
          if (!list || openedPick_ != pickedPath) return;
          const int row = rowOf(pickedPath);
          QTreeWidgetItem* item = row >= 0 ? list->topLevelItem(row) : nullptr;
          if (!item || item->childCount() == 0) return;
          list->scrollToItem(item->child(0), QAbstractItemView::EnsureVisible);
          list->scrollToItem(item, QAbstractItemView::EnsureVisible);
        },
        Qt::QueuedConnection);
  }
  empty_->setVisible(records.empty());
  root_->setFullText(QString::fromStdString(VLBackupFolder()));
  markingChanged();
  bool anyChosen = false;
  for (const auto& [cat, count] : presenter_->categories()) anyChosen |= presenter_->categoryChosen(cat);
  restore_->setEnabled(picked >= 0 && anyChosen && !presenter_->busy() && !presenter_->deletingRecords());
  showLoading(presenter_->loading());
  refreshing_ = false;
}

void VLRestorePage::markingChanged() {
  const int count = list_->topLevelItemCount();
  int ticked = 0;
  for (int k = 0; k < count; ++k) ticked += list_->topLevelItem(k)->checkState(0) == Qt::Checked ? 1 : 0;
  const bool idle = !presenter_->busy() && !presenter_->deletingRecords();
  delete_->setEnabled(ticked > 0 && idle);
  // On when every record is marked; off and inactive with no record to mark.
  selectAll_->setEnabled(count > 0 && idle);
  selectAll_->setChecked(count > 0 && ticked == count);
}

void VLRestorePage::openSheet(uint64_t category) { openSheet(presenter_->current(), category); }

void VLRestorePage::openSheet(int row, uint64_t category) {
  if (row < 0 || !presenter_->tilesLive(row) || !presenter_->categoryNarrowable(row, category) || presenter_->busy())
    return;
  const std::string path = presenter_->records()[static_cast<size_t>(row)]->folderPath;
  VLOwnedModal<VLItemSelectionSheet> sheet(this, category,
                                           VLItemSelection(presenter_->categoryItems(row, category), category == 11));
  if (category == 11) preloadAppIcons(sheet.get(), *presenter_, sheet->selection().items());
  // The list may have been read again while the sheet was open: the choice goes to its record.
  if (sheet.exec(VLBackupUiHooks::shared().runModal) == QDialog::Accepted && rowOf(path) >= 0)
    presenter_->applySelection(rowOf(path), category, sheet->selection());
}

void VLRestorePage::restoreClicked() {
  auto rec = presenter_->currentRecord();
  if (!rec) return;
  if (!presenter_->needsPassword()) {
    presenter_->start({});
    return;
  }
  std::string tip;
  if (rec->currentBackupTempModel && rec->currentBackupTempModel->headerinfo)
    tip = rec->currentBackupTempModel->headerinfo->pwdtip.value_or("");
  VLOwnedModal<VLInputPwdViewController> prompt(this, iniOf(*rec), QString::fromStdString(tip));
  std::optional<platform::SecretBytes> password;
  prompt->completedHandler = [&password](std::optional<QString> typed) {
    if (!typed) return;
    password = secretOf(*typed);
    typed->fill(QChar(0));
  };
  // Closed by the phone's removal, or gone with this page: nothing is restored.
  const bool stillHere = prompt.exec(VLBackupUiHooks::shared().runModal).has_value();
  if (password && stillHere) presenter_->start(std::move(*password));
}

void VLRestorePage::deleteClicked() {
  std::vector<std::string> paths;
  for (int i = 0; i < list_->topLevelItemCount(); ++i)
    if (list_->topLevelItem(i)->checkState(0) == Qt::Checked)
      paths.push_back(list_->topLevelItem(i)->data(0, Qt::UserRole).toString().toStdString());
  // Records being deleted are asked about no more.
  if (paths.empty() || presenter_->deletingRecords()) return;
  QPointer<VLRestorePage> self(this);
  const bool confirmed = VLBackupUiHooks::shared().confirmDelete(this);
  if (self && confirmed) presenter_->deleteRecords(paths);
}

void VLRestorePage::showAlert(const VLBackupAlert& a) {
  if (a.kind == VLBackupAlert::PhoneGone) {
    tellCutByRemoval(1);
    return;
  }
  if (a.kind == VLBackupAlert::Permission) {
    // Continue: the records and the phone's abilities are fetched again.
    VLOwnedModal<VLPermissionAlert> prompt(this);
    if (prompt.exec(VLBackupUiHooks::shared().runModal) == QDialog::Accepted) {
      presenter_->closeTransfer();
      reload();
    }
    return;
  }
  std::vector<QString> buttons;
  for (const auto& key : a.buttonKeys) buttons.push_back(VLLocalizedText(key.toStdString()));
  // A text made from its key (the delete result) shows under the key's title.
  const QString text = a.text.isEmpty() ? VLLocalizedText(a.textKey.toStdString())
                                        : VLLocalizedText(a.textKey.toStdString()) + "\n" + a.text;
  QPointer<VLRestorePage> self(this);
  const int answer = VLBackupUiHooks::shared().alert(this, text, buttons);
  if (!self) return;  // the page went with the phone while the alert was open
  // Understood on the busy alert ends the transfer the busy phone failed: its screen goes.
  if (a.kind == VLBackupAlert::Busy && answer == 0 && presenter_->transfer()) presenter_->closeTransfer();
  if ((a.kind == VLBackupAlert::UpdateApp || a.kind == VLBackupAlert::InstallApp) && answer == 0) {
    presenter_->closeTransfer();
    presenter_->installBackupApp([this] { reload(); });
  }
}

// ---- Tab -------------------------------------------------------------------------------------

VLBackupAndRestoreController::VLBackupAndRestoreController(std::shared_ptr<VLBackupEngineApi> engine, QWidget* parent)
    : QWidget(parent) {
  setObjectName("VLBackupAndRestoreController");
  setAttribute(Qt::WA_StyledBackground);
  setStyleSheet("#VLBackupAndRestoreController{background:white;}");
  auto* l = new QVBoxLayout(this);
  l->setContentsMargins(0, 12, 0, 0);
  // The two tabs: the application's segmented control, centred.
  segment_ = new VLSegmentedControl(this);
  segment_->setFixedSize(240, 32);
  l->addWidget(segment_, 0, Qt::AlignHCenter);
  engine_ = std::move(engine);
  stack_ = new QStackedWidget(this);
  backup_ = new VLBackupPage(engine_, stack_);
  stack_->addWidget(backup_);
  l->addWidget(stack_, 1);
  backup_->isbackup = [this](bool b) { setIsBackUping(b); };
  segment_->delegate = this;
  segment_->creatSegment(2, {T("IDS_HOME_BACKUP"), T("IDS_HOME_RECOVERY")});
  showPage(0);
}

VLRestorePage* VLBackupAndRestoreController::restoreView() {
  if (restore_) return restore_;
  // The page starts reading its records as it is made, before it has its busy report.
  restore_ = new VLRestorePage(engine_, stack_);
  stack_->addWidget(restore_);
  restore_->isbackup = [this](bool r) { setIsRestoring(r); };
  if (restore_->loadingOverlay()) setIsRestoring(true);
  return restore_;
}

QPushButton* VLBackupAndRestoreController::tabButton(int index) const {
  // The segment's buttons go by their place from the left; a right-to-left language mirrors them.
  return segment_->buttonAtPosition(segment_->checkSpecialLanguage() ? 1 - index : index);
}

void VLBackupAndRestoreController::buttonClicked(long long index) {
  if (!syncingSegment_) showPage(static_cast<int>(index));
}

void VLBackupAndRestoreController::showPage(int index) {
  if (backup_->presenter().busy() || (restore_ && restore_->presenter().busy())) index = currentPage();
  // The segment already shown stays as it is: its page does not read the phone again.
  const bool again = index == shown_;
  shown_ = index;
  // The restore page is made the first time its segment is chosen; it reads its records then.
  const bool made = index == 1 && !restore_;
  if (index == 1) restoreView();
  stack_->setCurrentIndex(index);
  // The segment shows the page shown (a busy page keeps its segment whatever was clicked).
  if (segment_->selectedIndex() != index || !tabButton(index)->isChecked()) {
    syncingSegment_ = true;
    segment_->setSelectedIndex(segment_->checkSpecialLanguage() ? 1 - index : index);
    syncingSegment_ = false;
  }
  if (index == 1 && !again && !made) restore_->reload();
}

int VLBackupAndRestoreController::currentPage() const { return stack_->currentIndex(); }

void VLBackupAndRestoreController::setIsBackUping(bool busy) {
  isBackUping_ = busy;
  if (busy) isRestoring_ = false;
  refreshControlState(busy, isRestoring_);
}

void VLBackupAndRestoreController::setIsRestoring(bool busy) {
  isRestoring_ = busy;
  if (busy) isBackUping_ = false;
  refreshControlState(isBackUping_, busy);
}

void VLBackupAndRestoreController::refreshControlState(bool backingUp, bool restoring) {
  const bool busy = backingUp || restoring;
  controlEnable_ = !busy;
  for (long long p = 0; p < segment_->buttonCount(); ++p) segment_->isEnableButton(!busy, p);
  VLNotify::post(VLNotify::kControlStateChanged, !busy);
}

void VLInstallBackupTab(QWidget* placeholder) {
  if (!placeholder) return;
  // The placeholder's own content goes; the tab fills it.
  for (QWidget* w : placeholder->findChildren<QWidget*>(QString(), Qt::FindDirectChildrenOnly)) w->deleteLater();
  delete placeholder->layout();
  auto* l = new QVBoxLayout(placeholder);
  l->setContentsMargins(0, 0, 0, 0);
  l->addWidget(new VLBackupAndRestoreController(VLRealBackupEngine(), placeholder));
}
