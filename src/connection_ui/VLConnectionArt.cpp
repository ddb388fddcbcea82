/*
 * Paints the connection screens' pictures with QPainter and hands them out by name.
 * VLConnectionImage takes a mirror marker off the name, picks a painter function by what remains,
 * flips the result if asked and caches it, so a name is painted once. Several pictures build on
 * drawPhone and drawComputer, which place their parts from the rectangle they get. drawPhone
 * returns the screen rectangle, and callers that put content on the phone lay it out from there.
 */
#include "connection_ui/VLConnectionArt.h"

#include <QHash>
#include <QPainterPath>
#include <QRegularExpression>
#include <cmath>

namespace {

const QColor kBlue(37, 111, 255);
// Where the install picture draws its phone.
constexpr QRectF kInstallPhone(50, 10, 120, 236);

// The screen area of a phone drawn in `outer`.
QRectF phoneScreenIn(const QRectF& outer) {
  // The side margin is 5% of the width but at least 3, so it stops shrinking for phones narrower
  // than 60; top and bottom get 2.6 times as much. For kInstallPhone, 120 wide, the margins are 6
  // and 15.6, which leaves a screen at (56, 25.6) of 108 by 204.8.
  const double inset = std::max(3.0, outer.width() * 0.05);
  return outer.adjusted(inset, inset * 2.6, -inset, -inset * 2.6);
}

const QColor kInk(30, 33, 40);
const QColor kLine(213, 217, 224);
const QColor kSoft(236, 241, 252);

QImage canvas(int w, int h) {
  QImage img(w, h, QImage::Format_ARGB32_Premultiplied);
  // A QImage made from a size holds uninitialised pixels, so it must be cleared before anything is
  // blended onto it.
  img.fill(Qt::transparent);
  return img;
}

void setup(QPainter& p) {
  p.setRenderHint(QPainter::Antialiasing);
  p.setRenderHint(QPainter::SmoothPixmapTransform);
  p.setRenderHint(QPainter::TextAntialiasing);
}

// Draws one cubic curve whose control points share the middle x and hang 40 below their own ends,
// which makes the cable sag. From (268, 150) to (376, 226) they are (322, 190) and (322, 266); the
// curve itself dips to about y 237, so it just fits the 240 high hero picture.
void drawCable(QPainter& p, const QPointF& from, const QPointF& to, const QColor& colour, double width = 4) {
  QPainterPath path(from);
  const double dx = (to.x() - from.x()) * 0.5;
  path.cubicTo(QPointF(from.x() + dx, from.y() + 40), QPointF(to.x() - dx, to.y() + 40), to);
  p.setPen(QPen(colour, width, Qt::SolidLine, Qt::RoundCap));
  p.setBrush(Qt::NoBrush);
  p.drawPath(path);
}

QImage usbHero() {
  QImage img = canvas(460, 240);
  QPainter p(&img);
  setup(p);
  // Soft ground.
  p.setPen(Qt::NoPen);
  p.setBrush(kSoft);
  p.drawEllipse(QRectF(40, 196, 380, 34));
  VLArt::drawComputer(p, QRectF(48, 30, 220, 180));
  // Phone on the right.
  QRectF screen = VLArt::drawPhone(p, QRectF(330, 46, 92, 170));
  p.setPen(Qt::NoPen);
  p.setBrush(QColor(222, 232, 255));
  p.drawRoundedRect(screen.adjusted(10, 16, -10, -100), 6, 6);
  p.setBrush(QColor(232, 235, 240));
  for (int i = 0; i < 3; ++i) p.drawRoundedRect(QRectF(screen.x() + 10, screen.y() + 70 + i * 18, screen.width() - 20, 10), 4, 4);
  // Cable from the computer's side to the phone's bottom.
  drawCable(p, QPointF(268, 150), QPointF(376, 226), kBlue, 4);
  p.setBrush(kBlue);
  p.setPen(Qt::NoPen);
  // The plugs are painted after the cable to cover its round ends: the first is centred on (268,
  // 150), on the computer's right edge, and the second starts at the phone's lower edge, y 216,
  // and reaches down to the cable's end at 226.
  p.drawRoundedRect(QRectF(262, 142, 12, 16), 3, 3);
  p.drawRoundedRect(QRectF(370, 216, 12, 10), 3, 3);
  // Lightning badge.
  p.setBrush(kBlue);
  p.drawEllipse(QPointF(300, 96), 18, 18);
  QPainterPath bolt;
  bolt.moveTo(302, 84);
  bolt.lineTo(293, 98);
  bolt.lineTo(300, 98);
  bolt.lineTo(297, 109);
  bolt.lineTo(307, 93);
  bolt.lineTo(300, 93);
  bolt.closeSubpath();
  p.setBrush(Qt::white);
  p.drawPath(bolt);
  return img;
}

// Frame n (0..6) of the connecting animation: the dot n lit between computer and phone.
QImage connectingFrame(int n) {
  QImage img = canvas(360, 150);
  QPainter p(&img);
  setup(p);
  VLArt::drawComputer(p, QRectF(8, 10, 140, 120));
  QRectF screen = VLArt::drawPhone(p, QRectF(282, 14, 64, 120));
  p.setPen(Qt::NoPen);
  p.setBrush(QColor(222, 232, 255));
  p.drawRoundedRect(screen.adjusted(6, 10, -6, -60), 4, 4);
  // n is not clamped: 0 or a value above 6 paints all six dots grey. For n = 3 the dot at x 206 is
  // full blue with radius 6.5, those at 187 and 225 are 55% blue with radius 5, and the rest are
  // pale with radius 4.
  for (int i = 0; i < 6; ++i) {
    const double x = 168 + i * 19;
    const int dist = std::abs(i + 1 - n);
    QColor c = kBlue;
    double r = 4;
    if (n < 1 || n > 6) {
      c = kLine;
    } else if (dist == 0) {
      r = 6.5;
    } else if (dist == 1) {
      c.setAlphaF(0.55);
      r = 5;
    } else {
      c = QColor(200, 214, 245);
    }
    p.setBrush(c);
    p.drawEllipse(QPointF(x, 70), r, r);
  }
  return img;
}

QImage errorPicture() {
  QImage img = canvas(240, 180);
  QPainter p(&img);
  setup(p);
  p.setPen(Qt::NoPen);
  p.setBrush(kSoft);
  p.drawEllipse(QRectF(40, 146, 160, 26));
  QRectF screen = VLArt::drawPhone(p, QRectF(80, 10, 80, 150));
  // No pen is set here: the NoPen from before drawPhone still holds, because drawPhone restores
  // the painter's state.
  p.setBrush(QColor(232, 235, 240));
  for (int i = 0; i < 3; ++i) p.drawRoundedRect(QRectF(screen.x() + 8, screen.y() + 60 + i * 16, screen.width() - 16, 8), 3, 3);
  p.setBrush(QColor(245, 91, 80));
  p.drawEllipse(QPointF(160, 40), 22, 22);
  p.setPen(QPen(Qt::white, 4, Qt::SolidLine, Qt::RoundCap));
  p.drawLine(QPointF(160, 29), QPointF(160, 43));
  p.drawPoint(QPointF(160, 51));
  return img;
}

QImage disconnectedPicture() {
  QImage img = canvas(300, 180);
  QPainter p(&img);
  setup(p);
  p.setPen(Qt::NoPen);
  p.setBrush(kSoft);
  p.drawEllipse(QRectF(30, 146, 240, 26));
  VLArt::drawPhone(p, QRectF(180, 10, 80, 150));
  // A loose cable ending in a plug, away from the phone.
  drawCable(p, QPointF(20, 120), QPointF(130, 150), QColor(160, 166, 178), 4);
  p.setBrush(QColor(160, 166, 178));
  p.drawRoundedRect(QRectF(126, 140, 18, 14), 3, 3);
  p.setPen(QPen(QColor(160, 166, 178), 2, Qt::SolidLine, Qt::RoundCap));
  p.drawLine(QPointF(152, 136), QPointF(162, 128));
  p.drawLine(QPointF(154, 148), QPointF(166, 148));
  p.drawLine(QPointF(152, 160), QPointF(162, 168));
  return img;
}

QImage navIcon(const QString& name) {
  QImage img = canvas(24, 24);
  QPainter p(&img);
  setup(p);
  p.setPen(QPen(QColor(70, 76, 88), 1.8, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
  p.setBrush(Qt::NoBrush);
  if (name == "icon_photo") {
    p.drawRoundedRect(QRectF(3, 5, 18, 14), 3, 3);
    p.drawEllipse(QPointF(8.5, 10), 1.8, 1.8);
    QPainterPath m;
    m.moveTo(4, 17);
    m.lineTo(10, 12.5);
    m.lineTo(14, 15.5);
    m.lineTo(16.5, 13.5);
    m.lineTo(20, 17);
    p.drawPath(m);
  } else if (name == "icon_video") {
    p.drawRoundedRect(QRectF(3, 6, 13, 12), 3, 3);
    QPainterPath cam;
    cam.moveTo(16, 10.5);
    cam.lineTo(21, 7.5);
    cam.lineTo(21, 16.5);
    cam.lineTo(16, 13.5);
    p.drawPath(cam);
  } else if (name == "icon_file") {
    QPainterPath f;
    f.moveTo(3, 7);
    f.lineTo(3, 19);
    f.lineTo(21, 19);
    f.lineTo(21, 9);
    f.lineTo(11, 9);
    f.lineTo(9, 6);
    f.lineTo(4, 6);
    f.closeSubpath();
    p.drawPath(f);
  } else if (name == "icon_public") {
    p.drawEllipse(QPointF(12, 12), 8.5, 8.5);
    p.drawLine(QPointF(12, 7), QPointF(12, 12));
    p.drawLine(QPointF(12, 12), QPointF(15.5, 14.5));
    // QPainter counts arc angles in sixteenths of a degree, counter-clockwise from three o'clock,
    // so this arc runs from 100 to 160 degrees, at the upper left.
    p.drawArc(QRectF(1.5, 1.5, 21, 21), 100 * 16, 60 * 16);
  } else {
    return {};
  }
  return img;
}

QImage panelIcon(const QString& name) {
  QImage img = canvas(22, 22);
  QPainter p(&img);
  setup(p);
  const bool pressed = name.endsWith("_press");
  const QColor c = pressed ? kBlue : QColor(110, 116, 128);
  if (name.startsWith("icon_details")) {
    p.setPen(QPen(c, 1.6));
    p.setBrush(pressed ? QColor(37, 111, 255, 30) : Qt::transparent);
    p.drawEllipse(QPointF(11, 11), 8.5, 8.5);
    p.setPen(QPen(c, 2, Qt::SolidLine, Qt::RoundCap));
    p.drawLine(QPointF(11, 10), QPointF(11, 15.5));
    p.drawPoint(QPointF(11, 6.5));
  } else {
    // Eject / disconnect.
    p.setPen(Qt::NoPen);
    p.setBrush(c);
    QPainterPath tri;
    tri.moveTo(11, 4);
    tri.lineTo(18, 12);
    tri.lineTo(4, 12);
    tri.closeSubpath();
    p.drawPath(tri);
    p.drawRoundedRect(QRectF(4, 14.5, 14, 3), 1.5, 1.5);
  }
  return img;
}

QImage segmentImage(const QString& name) {
  if (name == "icon_vdb_combined") {
    QImage img = canvas(19, 19);
    QPainter p(&img);
    setup(p);
    p.setPen(QPen(kLine, 2, Qt::SolidLine, Qt::RoundCap));
    p.drawLine(QPointF(3, 10), QPointF(16, 10));
    return img;
  }
  QImage img = canvas(20, 20);
  QPainter p(&img);
  setup(p);
  // Only the exact name gets the filled disc. Every other name that reaches this point, such as
  // the ovals, gets a white disc with a grey outline.
  if (name == "icon_vdb_hover") {
    p.setPen(Qt::NoPen);
    p.setBrush(kBlue);
  } else {
    p.setPen(QPen(kLine, 1.5));
    p.setBrush(Qt::white);
  }
  p.drawEllipse(QRectF(1, 1, 18, 18));
  return img;
}

QImage touchPoint() {
  QImage img = canvas(40, 40);
  QPainter p(&img);
  setup(p);
  QRadialGradient g(QPointF(20, 20), 16);
  g.setColorAt(0, QColor(77, 164, 255, 230));
  g.setColorAt(0.6, QColor(77, 164, 255, 150));
  g.setColorAt(1, QColor(77, 164, 255, 0));
  p.setPen(Qt::NoPen);
  p.setBrush(g);
  p.drawEllipse(QPointF(20, 20), 16, 16);
  p.setBrush(Qt::white);
  p.drawEllipse(QPointF(20, 20), 6, 6);
  p.setBrush(QColor(37, 111, 255));
  p.drawEllipse(QPointF(20, 20), 4, 4);
  return img;
}

QImage installPicture() {
  QImage img = canvas(220, 260);
  QPainter p(&img);
  setup(p);
  QRectF screen = VLArt::drawPhone(p, kInstallPhone);
  p.setPen(Qt::NoPen);
  p.setBrush(QColor(0, 0, 0, 60));
  p.drawRect(screen);
  // installPictureButton computes this same sheet again, so a change to these numbers must be made
  // there too, or the button no longer sits where the sheet expects it.
  QRectF sheet(screen.x() + 8, screen.bottom() - 110, screen.width() - 16, 100);
  p.setBrush(Qt::white);
  p.drawRoundedRect(sheet, 10, 10);
  p.setBrush(kBlue);
  p.drawRoundedRect(QRectF(sheet.center().x() - 14, sheet.y() + 12, 28, 28), 7, 7);
  p.setBrush(QColor(232, 235, 240));
  p.drawRoundedRect(QRectF(sheet.x() + 14, sheet.y() + 48, sheet.width() - 28, 7), 3, 3);
  p.setBrush(kBlue);
  p.drawRoundedRect(VLArt::installPictureButton(), 11, 11);
  return img;
}

}  // namespace

namespace VLArt {

QRectF installPictureButton() {
  // The phone's screen as drawPhone lays it out, the install sheet at its foot and the
  // sheet's button.
  const QRectF screen = phoneScreenIn(kInstallPhone);
  // With the screen's bottom at 230.4, the sheet starts at (64, 120.4) and measures 92 by 100,
  // which puts the button at (84, 186.4) with 52 by 22.
  const QRectF sheet(screen.x() + 8, screen.bottom() - 110, screen.width() - 16, 100);
  return QRectF(sheet.x() + 20, sheet.y() + 66, sheet.width() - 40, 22);
}

// Saving and restoring the painter keeps the caller's pen and brush as they were. The shadow lies
// 3 below the body, so a canvas needs that much room under `outer`.
QRectF drawPhone(QPainter& p, const QRectF& outer, const QColor& screen) {
  p.save();
  p.setPen(Qt::NoPen);
  p.setBrush(QColor(0, 0, 0, 22));
  p.drawRoundedRect(outer.translated(0, 3), 14, 14);
  p.setBrush(QColor(38, 42, 52));
  p.drawRoundedRect(outer, 14, 14);
  // The small bar at the top starts one inset down and is 0.8 insets high, so it ends at 1.8
  // insets, inside the top margin of 2.6.
  const double inset = std::max(3.0, outer.width() * 0.05);
  const QRectF s = phoneScreenIn(outer);
  p.setBrush(screen);
  p.drawRoundedRect(s, 5, 5);
  p.setBrush(QColor(70, 76, 88));
  p.drawRoundedRect(QRectF(outer.center().x() - outer.width() * 0.12, outer.y() + inset, outer.width() * 0.24, inset * 0.8),
                    2, 2);
  p.restore();
  return s;
}

// Splits the height by share: the body takes 74%, the stem the next 16%, and the foot runs from
// 89% to 95%, so it overlaps the stem slightly and no gap shows between them.
void drawComputer(QPainter& p, const QRectF& outer) {
  p.save();
  p.setPen(Qt::NoPen);
  const QRectF body(outer.x(), outer.y(), outer.width(), outer.height() * 0.74);
  p.setBrush(QColor(38, 42, 52));
  p.drawRoundedRect(body, 10, 10);
  const QRectF screen = body.adjusted(7, 7, -7, -16);
  QLinearGradient g(screen.topLeft(), screen.bottomRight());
  g.setColorAt(0, QColor(233, 240, 255));
  g.setColorAt(1, QColor(210, 224, 255));
  p.setBrush(g);
  p.drawRoundedRect(screen, 4, 4);
  // A window on the screen.
  p.setBrush(Qt::white);
  QRectF win = screen.adjusted(screen.width() * 0.16, screen.height() * 0.18, -screen.width() * 0.16, -screen.height() * 0.14);
  p.drawRoundedRect(win, 4, 4);
  p.setBrush(QColor(37, 111, 255));
  p.drawRoundedRect(QRectF(win.x() + 6, win.y() + 6, win.width() * 0.28, win.height() - 12), 3, 3);
  p.setBrush(QColor(232, 235, 240));
  for (int i = 0; i < 3; ++i)
    p.drawRoundedRect(QRectF(win.x() + win.width() * 0.36, win.y() + 8 + i * (win.height() - 16) / 3.0,
                             win.width() * 0.56, std::max(3.0, win.height() / 10.0)), 2, 2);
  // Stand.
  p.setBrush(QColor(160, 166, 178));
  p.drawRect(QRectF(outer.center().x() - outer.width() * 0.07, body.bottom(), outer.width() * 0.14, outer.height() * 0.16));
  p.drawRoundedRect(QRectF(outer.center().x() - outer.width() * 0.22, body.bottom() + outer.height() * 0.15,
                           outer.width() * 0.44, outer.height() * 0.06), 3, 3);
  p.restore();
}

void drawSwitch(QPainter& p, const QRectF& r, bool on) {
  p.save();
  p.setPen(Qt::NoPen);
  p.setBrush(on ? QColor(37, 111, 255) : QColor(200, 204, 212));
  p.drawRoundedRect(r, r.height() / 2, r.height() / 2);
  p.setBrush(Qt::white);
  // The knob is 4 less than the height, which leaves a rim of 2. A switch 40 by 22 at x 0 has a
  // knob of 18 that starts at x 2 when off and at 20 when on.
  const double d = r.height() - 4;
  p.drawEllipse(QRectF(on ? r.right() - d - 2 : r.x() + 2, r.y() + 2, d, d));
  p.restore();
}

}  // namespace VLArt

QImage VLConnectionImage(const QString& rawName) {
  // The key is the name as given, so a picture and its mirrored form are separate entries. Unknown
  // names are cached too, as null images.
  static QHash<QString, QImage> cache;
  auto it = cache.find(rawName);
  if (it != cache.end()) return *it;
  QString name = rawName;
  bool mirror = false;
  // Just one marker is taken off: mirror_disconnected_m becomes disconnected_m, which no painter
  // knows, so the result is null.
  if (name.startsWith("mirror_")) {
    name = name.mid(7);
    mirror = true;
  } else if (name.endsWith("_m")) {
    name.chop(2);
    mirror = true;
  }
  QImage img;
  static const QRegularExpression frame("^icon_connecting(\\d+)$");
  // The match runs on the name without its marker, so icon_connecting3_m gives frame 3 flipped.
  // toInt gives 0 for a number too large for an int, which is the frame with no dot lit.
  const auto m = frame.match(name);
  if (name == "usb_connect_hero") {
    img = usbHero();
  } else if (m.hasMatch()) {
    img = connectingFrame(m.captured(1).toInt());
  } else if (name == "connection_error") {
    img = errorPicture();
  } else if (name == "disconnected") {
    img = disconnectedPicture();
  } else if (name.startsWith("icon_details") || name.startsWith("icon_rollout")) {
    img = panelIcon(name);
  } else if (name.startsWith("icon_vdb_oval") || name.startsWith("icon_vdb_hover") || name == "icon_vdb_combined") {
    img = segmentImage(name);
  } else if (name == "icon_vdb_touchpoint") {
    img = touchPoint();
  } else if (name == "guide_install") {
    img = installPicture();
  } else {
    img = navIcon(name);
  }
  if (mirror && !img.isNull()) img = img.mirrored(true, false);
  cache.insert(rawName, img);
  return img;
}
