#include "connection_ui/guide/VLOlderGuideArt.h"

#include <QPainter>
#include <QPainterPath>
#include <QRegularExpression>

#include "connection_ui/VLConnectionArt.h"

namespace {

const QColor kBlue(0, 122, 255);

QImage blank(int w, int h) {
  QImage img(w, h, QImage::Format_ARGB32_Premultiplied);
  img.fill(Qt::transparent);
  return img;
}

// A settings-style list of rows on a phone screen; the row `highlight` is marked and, when
// `switchRow` is set, carries a switch turned on.
void drawSettingsList(QPainter& p, const QRectF& screen, int highlight, bool switchRow) {
  const double rowH = screen.height() / 8.0;
  for (int i = 0; i < 6; ++i) {
    QRectF row(screen.left() + 6, screen.top() + 10 + i * rowH, screen.width() - 12, rowH - 4);
    p.setPen(Qt::NoPen);
    p.setBrush(i == highlight ? QColor(220, 234, 255) : QColor(255, 255, 255));
    p.drawRoundedRect(row, 3, 3);
    p.setBrush(i == highlight ? kBlue : QColor(200, 204, 210));
    p.drawRect(QRectF(row.left() + 6, row.center().y() - 2, row.width() * 0.5, 4));
    if (i == highlight && switchRow)
      VLArt::drawSwitch(p, QRectF(row.right() - 26, row.center().y() - 6, 22, 12), true);
  }
}

// One step picture: a phone whose screen shows what the step asks for; `mirrored` puts the
// phone on the other side for right-to-left layouts.
QImage stepPicture(int step, bool mirrored, const QSize& size) {
  QImage img = blank(size.width(), size.height());
  QPainter p(&img);
  p.setRenderHint(QPainter::Antialiasing);
  const double w = size.width(), h = size.height();
  QRectF phone(w * 0.5 - h * 0.24, h * 0.08, h * 0.48, h * 0.84);
  if (step == 4) phone.moveLeft(mirrored ? w * 0.58 : w * 0.1);
  QRectF screen = VLArt::drawPhone(p, phone);
  switch (step) {
    case 1: drawSettingsList(p, screen, 5, false); break;   // the build number, tapped
    case 2: drawSettingsList(p, screen, 2, true); break;    // USB debugging turned on
    case 3: {                                                // the authorization prompt
      drawSettingsList(p, screen, -1, false);
      QRectF dlg(screen.left() + 6, screen.center().y() - 28, screen.width() - 12, 56);
      p.setPen(Qt::NoPen);
      p.setBrush(QColor(0, 0, 0, 60));
      p.drawRect(screen);
      p.setBrush(Qt::white);
      p.drawRoundedRect(dlg, 6, 6);
      p.setBrush(kBlue);
      QRectF ok(mirrored ? dlg.left() + 6 : dlg.right() - 36, dlg.bottom() - 18, 30, 12);
      p.drawRoundedRect(ok, 4, 4);
      break;
    }
    default: {                                               // installation done
      drawSettingsList(p, screen, -1, false);
      VLArt::drawComputer(p, QRectF(mirrored ? w * 0.06 : w * 0.52, h * 0.25, w * 0.4, h * 0.5));
      break;
    }
  }
  // The step number in a badge on the leading side.
  QRectF badge(mirrored ? w - 34 : 10, 10, 24, 24);
  p.setPen(Qt::NoPen);
  p.setBrush(kBlue);
  p.drawEllipse(badge);
  p.setPen(Qt::white);
  QFont f = p.font();
  f.setBold(true);
  f.setPixelSize(13);
  p.setFont(f);
  p.drawText(badge, Qt::AlignCenter, QString::number(step));
  return img;
}

// The selection arrow of a step row: a rounded bar with its point at the trailing side (the
// leading side for right to left).
QImage arrow(bool pointLeft) {
  const int w = 120, h = 32;
  QImage img = blank(w, h);
  QPainter p(&img);
  p.setRenderHint(QPainter::Antialiasing);
  QPainterPath path;
  if (pointLeft) {
    path.moveTo(0, h / 2.0);
    path.lineTo(30, 0);
    path.lineTo(w, 0);
    path.lineTo(w, h);
    path.lineTo(30, h);
  } else {
    path.moveTo(0, 0);
    path.lineTo(w - 30, 0);
    path.lineTo(w, h / 2.0);
    path.lineTo(w - 30, h);
    path.lineTo(0, h);
  }
  path.closeSubpath();
  p.fillPath(path, QColor(222, 236, 255));
  return img;
}

}  // namespace

QImage VLOlderGuideImage(const QString& name) {
  if (name == "background_arrow") return arrow(false);
  if (name == "background_arrow_left") return arrow(true);
  static const QRegularExpression tableStep("^img_step([1-4])(_l)?$");
  auto m = tableStep.match(name);
  if (m.hasMatch()) return stepPicture(m.captured(1).toInt(), !m.captured(2).isEmpty(), QSize(360, 260));
  static const QRegularExpression pageStep("^image_step([1-4])$");
  m = pageStep.match(name);
  if (m.hasMatch()) return stepPicture(m.captured(1).toInt(), false, QSize(420, 260));
  if (name == "1498115418632721.gif") return stepPicture(2, false, QSize(420, 260));
  return {};
}
