/*
 * Paints the application's pictures on demand and cuts button and tab backgrounds to any width.
 * VLImageNamed looks a name up in a shared cache and on a miss asks makeImage, which maps the name
 * to a drawing function; each picture starts as a transparent tile from blank.
 * stretchableImageWithLeftCapWidth then builds a wider image from such a tile, leaving its ends
 * undistorted. The cache is guarded by a mutex, and names that yield no image are not stored.
 */
#include "app/VLImageDrawing.h"

#include <QHash>
#include <QLinearGradient>
#include <QMutex>
#include <QPainter>
#include <QPainterPath>
#include <QRadialGradient>
#include <cmath>

namespace {

QImage blank(int w, int h) {
  QImage img(w, h, QImage::Format_ARGB32_Premultiplied);
  // A new QImage holds uninitialised pixels, so it has to be cleared before anything is painted
  // with soft edges.
  img.fill(Qt::transparent);
  return img;
}

// A rounded button face: a 40 x 28 tile whose ends are the rounded caps.
QImage buttonFace(const QColor& top, const QColor& bottom, const QColor& border) {
  QImage img = blank(40, 28);
  QPainter p(&img);
  p.setRenderHint(QPainter::Antialiasing);
  QLinearGradient g(0, 0, 0, 28);
  g.setColorAt(0, top);
  g.setColorAt(1, bottom);
  QPainterPath path;
  // The half-pixel inset puts the 1-wide outline on whole pixels, 0 to 1 and 39 to 40. A radius of
  // 13.5 is half the height of 27, so the ends are half circles. They stop at x = 14 and x = 26,
  // inside caps of 15, so stretching the columns between the caps bends no curve.
  path.addRoundedRect(QRectF(0.5, 0.5, 39, 27), 13.5, 13.5);
  p.fillPath(path, g);
  // A fully transparent border means no outline, as the blue faces ask for.
  if (border.alpha() > 0) {
    p.setPen(QPen(border, 1));
    p.drawPath(path);
  }
  return img;
}

// Tab pieces: 40 x 30; kind 1 middle, 2 leftmost (rounded left end), 3 rightmost.
QImage tabPiece(int kind, bool selected) {
  QImage img = blank(40, 30);
  QPainter p(&img);
  p.setRenderHint(QPainter::Antialiasing);
  const QColor fill = selected ? VLAccentBlue() : QColor(255, 255, 255);
  const QColor border = selected ? VLAccentBlue() : QColor(0, 0, 0, 40);
  QPainterPath path;
  const QRectF r(0.5, 0.5, 39, 29);
  const double radius = 14.5;
  if (kind == 2) {
    // The shape is 29 longer than the tile on the right, reaching x = 68.5. Its right-hand
    // rounding starts at 54, outside the 40 columns, so this edge is cut straight and joins the
    // next piece.
    path.addRoundedRect(QRectF(r.x(), r.y(), r.width() + radius * 2, r.height()), radius, radius);
  } else if (kind == 3) {
    // The mirror case: the shape starts at x = -28.5 and its left-hand rounding ends at -14,
    // before the tile begins.
    path.addRoundedRect(QRectF(r.x() - radius * 2, r.y(), r.width() + radius * 2, r.height()), radius, radius);
  } else {
    // Runs from -1 to 41 so that the side borders fall outside and only the top and bottom lines
    // show. Kinds other than 2 and 3 end here, also the 0 that toInt gives for a name without a
    // final digit.
    path.addRect(QRectF(-1, r.y(), 42, r.height()));
  }
  p.setClipRect(QRectF(0, 0, 40, 30));
  p.fillPath(path, fill);
  p.setPen(QPen(border, 1));
  p.drawPath(path);
  return img;
}

// One frame of the loading animation: twelve spokes, the brightest one turned by `step`.
QImage loadingFrame(int number) {
  const int size = 48;
  QImage img = blank(size, size);
  QPainter p(&img);
  p.setRenderHint(QPainter::Antialiasing);
  p.translate(size / 2.0, size / 2.0);
  // Integer division, 12 degrees for each even number: 58 gives 29 * 12 = 348, and the following
  // frame 0 completes the circle without a jump.
  const double turn = (number / 2) * 12.0;  // 30 frames per full turn
  for (int i = 0; i < 12; ++i) {
    // Age 0 is the brightest spoke, with alpha 1; the faintest comes near 0.15. Brightness moves
    // along the spokes while the spokes themselves turn. For number 10, turn is 60 and i = 2 gives
    // (10 + 2) mod 12 = 0, so the brightest spoke is drawn at 2 * 30 + 60 = 120 degrees.
    const double age = std::fmod((12 - i) + turn / 30.0, 12.0) / 12.0;
    QColor c = VLAccentBlue();
    c.setAlphaF(static_cast<float>(0.15 + 0.85 * (1.0 - age)));
    p.save();
    p.rotate(i * 30.0 + turn);
    p.setPen(Qt::NoPen);
    p.setBrush(c);
    p.drawRoundedRect(QRectF(-2.5, -21, 5, 11), 2.5, 2.5);
    p.restore();
  }
  return img;
}

QImage backgroundTab() {
  QImage img = blank(320, 200);
  QPainter p(&img);
  QLinearGradient g(0, 0, 320, 200);
  g.setColorAt(0, QColor(226, 236, 255));
  g.setColorAt(1, QColor(246, 247, 250));
  p.fillRect(img.rect(), g);
  QRadialGradient r(QPointF(240, 40), 140);
  r.setColorAt(0, QColor(37, 111, 255, 70));
  // The same blue with alpha 0, so that the glow fades out without a visible rim.
  r.setColorAt(1, QColor(37, 111, 255, 0));
  p.fillRect(img.rect(), r);
  return img;
}

// A phone outline, used by the app icon and the connect page.
void drawPhone(QPainter& p, const QRectF& r, const QColor& body, const QColor& screen) {
  // All measures follow from the width, so the outline keeps its look at different sizes. A width
  // of 40 gives a corner radius of 6.4, side margins of 3.2, and 6.4 above and below the screen,
  // with the dot halfway up the top margin. The painter keeps the dot's brush and has no pen
  // afterwards, so callers must set their own.
  const double radius = r.width() * 0.16;
  QPainterPath outer;
  outer.addRoundedRect(r, radius, radius);
  p.fillPath(outer, body);
  const QRectF s = r.adjusted(r.width() * 0.08, r.width() * 0.16, -r.width() * 0.08, -r.width() * 0.16);
  QPainterPath inner;
  inner.addRoundedRect(s, radius * 0.4, radius * 0.4);
  p.fillPath(inner, screen);
  p.setBrush(body.darker(140));
  p.setPen(Qt::NoPen);
  const double dot = r.width() * 0.06;
  p.drawEllipse(QPointF(r.center().x(), r.top() + r.width() * 0.08), dot / 2, dot / 2);
}

QImage appIcon() {
  QImage img = blank(128, 128);
  QPainter p(&img);
  p.setRenderHint(QPainter::Antialiasing);
  QLinearGradient g(0, 0, 0, 128);
  g.setColorAt(0, QColor(67, 139, 255));
  g.setColorAt(1, QColor(25, 84, 214));
  QPainterPath bg;
  bg.addRoundedRect(QRectF(4, 4, 120, 120), 28, 28);
  p.fillPath(bg, g);
  drawPhone(p, QRectF(44, 22, 40, 72), QColor(255, 255, 255), QColor(37, 111, 255, 90));
  // A link swoosh under the phone.
  p.setPen(QPen(QColor(255, 255, 255, 220), 6, Qt::SolidLine, Qt::RoundCap));
  // Angles are in sixteenths of a degree, counter-clockwise from three o'clock. Starting at 200
  // and sweeping 140 passes 270, so this is the lower side of the ellipse.
  p.drawArc(QRectF(28, 70, 72, 36), 200 * 16, 140 * 16);
  return img;
}

QImage usbConnectPhone() {
  QImage img = blank(360, 260);
  QPainter p(&img);
  p.setRenderHint(QPainter::Antialiasing);
  // soft halo
  QRadialGradient halo(QPointF(180, 120), 150);
  halo.setColorAt(0, QColor(37, 111, 255, 45));
  halo.setColorAt(1, QColor(37, 111, 255, 0));
  p.fillRect(img.rect(), halo);
  // laptop
  QPainterPath screen;
  screen.addRoundedRect(QRectF(30, 60, 170, 112), 8, 8);
  p.fillPath(screen, QColor(52, 58, 70));
  p.fillRect(QRectF(38, 68, 154, 96), QColor(232, 240, 255));
  QPainterPath base;
  base.moveTo(14, 176);
  base.lineTo(216, 176);
  base.lineTo(206, 188);
  base.lineTo(24, 188);
  base.closeSubpath();
  p.fillPath(base, QColor(160, 168, 182));
  // app window on the laptop screen
  p.fillRect(QRectF(48, 78, 134, 14), QColor(37, 111, 255));
  // Panels at x = 52, 96 and 140, each 36 wide with gaps of 8; the last ends at 176, inside the
  // window's edge at 182.
  for (int i = 0; i < 3; ++i) p.fillRect(QRectF(52 + i * 44, 100, 36, 52), QColor(255, 255, 255));
  // cable
  QPainterPath cable;
  cable.moveTo(216, 150);
  cable.cubicTo(250, 150, 246, 214, 282, 210);
  p.setPen(QPen(QColor(90, 98, 112), 4, Qt::SolidLine, Qt::RoundCap));
  p.drawPath(cable);
  // The plug is painted over the start of the cable at x = 216 and hides its round end.
  p.fillRect(QRectF(206, 144, 14, 12), QColor(90, 98, 112));
  // phone
  drawPhone(p, QRectF(268, 70, 66, 126), QColor(40, 44, 54), QColor(37, 111, 255));
  p.fillRect(QRectF(292, 196, 18, 10), QColor(90, 98, 112));
  // a check on the phone's screen
  p.setBrush(Qt::NoBrush);
  // An open path is filled if a brush is set, and drawPhone leaves one behind, so the tick needs
  // the brush cleared as well as its own pen.
  p.setPen(QPen(Qt::white, 5, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
  QPainterPath tick;
  tick.moveTo(286, 134);
  tick.lineTo(297, 145);
  tick.lineTo(317, 120);
  p.drawPath(tick);
  return img;
}

QImage fileIcon() {
  QImage img = blank(128, 128);
  QPainter p(&img);
  p.setRenderHint(QPainter::Antialiasing);
  QPainterPath page;
  page.moveTo(28, 8);
  page.lineTo(80, 8);
  page.lineTo(104, 32);
  page.lineTo(104, 120);
  page.lineTo(28, 120);
  page.closeSubpath();
  p.fillPath(page, QColor(245, 247, 252));
  p.setPen(QPen(QColor(160, 170, 190), 2));
  p.drawPath(page);
  QPainterPath fold;
  fold.moveTo(80, 8);
  fold.lineTo(80, 32);
  fold.lineTo(104, 32);
  p.drawPath(fold);
  p.setPen(QPen(VLAccentBlue(), 4, Qt::SolidLine, Qt::RoundCap));
  // Text lines at y = 56, 70, 84 and 98; the last stops at 70 instead of 90, like the end of a
  // paragraph.
  for (int i = 0; i < 4; ++i) p.drawLine(QPointF(42, 56 + i * 14), QPointF(i == 3 ? 70 : 90, 56 + i * 14));
  return img;
}

// The pictures and videos pages' empty grid: a photo (hills under a sun) or a film frame with
// a play mark, in soft grey lines, 120 x 96.
QImage noDataImage(bool video) {
  QImage img = blank(120, 96);
  QPainter p(&img);
  p.setRenderHint(QPainter::Antialiasing);
  const QColor line(190, 196, 208), fill(236, 239, 244);
  QPainterPath frame;
  frame.addRoundedRect(QRectF(10, 10, 100, 76), 10, 10);
  p.fillPath(frame, fill);
  p.setPen(QPen(line, 3));
  p.drawPath(frame);
  if (video) {
    // perforations along both long edges
    p.setPen(Qt::NoPen);
    p.setBrush(line);
    for (int i = 0; i < 6; ++i) {
      // Six holes from x = 20 to 100.5, within the frame's 10 to 110.
      p.drawRoundedRect(QRectF(20 + i * 14.5, 16, 8, 6), 1.5, 1.5);
      p.drawRoundedRect(QRectF(20 + i * 14.5, 74, 8, 6), 1.5, 1.5);
    }
    QPainterPath play;
    play.moveTo(51, 36);
    play.lineTo(73, 48);
    play.lineTo(51, 60);
    play.closeSubpath();
    p.fillPath(play, line);
  } else {
    p.setPen(Qt::NoPen);
    p.setBrush(line);
    p.drawEllipse(QPointF(82, 32), 7, 7);
    QPainterPath hills;
    hills.moveTo(18, 78);
    hills.lineTo(44, 46);
    hills.lineTo(62, 66);
    hills.lineTo(74, 54);
    hills.lineTo(102, 78);
    hills.closeSubpath();
    p.fillPath(hills, line);
  }
  return img;
}

QImage makeImage(const QString& name) {
  if (name == "button_bluecolor_normal") return buttonFace(QColor(58, 128, 255), VLAccentBlue(), QColor(0, 0, 0, 0));
  if (name == "button_bluecolor_press") return buttonFace(QColor(29, 92, 220), QColor(24, 80, 200), QColor(0, 0, 0, 0));
  // The action buttons of the backup screens and the connection-error page.
  if (name == "backup_button_normal") return buttonFace(QColor(58, 128, 255), VLAccentBlue(), QColor(0, 0, 0, 0));
  if (name == "backup_button_hover") return buttonFace(QColor(84, 146, 255), QColor(61, 127, 255), QColor(0, 0, 0, 0));
  if (name == "backup_button_disable") return buttonFace(QColor(190, 208, 246), QColor(185, 205, 247), QColor(0, 0, 0, 0));
  if (name == "button_whitecolor_normal") return buttonFace(QColor(255, 255, 255), QColor(246, 246, 248), QColor(0, 0, 0, 50));
  if (name.startsWith("tab_background_normal_")) return tabPiece(name.right(1).toInt(), false);
  if (name.startsWith("tab_select_")) return tabPiece(name.right(1).toInt(), true);
  // The prefix has 16 characters, so a length of 18 leaves exactly two for the number.
  // "icon_loading_00007" is odd and gives a null image.
  if (name.startsWith("icon_loading_000") && name.size() == 18) {
    bool ok = false;
    const int n = name.right(2).toInt(&ok);
    if (ok && n >= 0 && n <= 58 && n % 2 == 0) return loadingFrame(n);
    return {};
  }
  if (name == "background_tab") return backgroundTab();
  if (name == "tab_background") {
    // A pill 36 high whose 18-point ends are its round caps.
    QImage img = blank(48, 36);
    QPainter p(&img);
    p.setRenderHint(QPainter::Antialiasing);
    QPainterPath path;
    // No outline is drawn here, so the pill fills its tile without the half-pixel inset of the
    // other faces.
    path.addRoundedRect(QRectF(0, 0, 48, 36), 18, 18);
    p.fillPath(path, VLAccentBlue());
    return img;
  }
  if (name == "app_icon") return appIcon();
  if (name == "usb_connect_phone") return usbConnectPhone();
  if (name == "preview_file_icon") return fileIcon();
  if (name == "icon_photo_nodata") return noDataImage(false);
  if (name == "icon_video_nodata") return noDataImage(true);
  return {};
}

}  // namespace

QImage VLImageNamed(const QString& name) {
  static QMutex mutex;
  static QHash<QString, QImage> cache;
  // Held while the picture is painted, so two threads asking for one name paint it once. QMutex is
  // not recursive: makeImage and what it calls must not come back to VLImageNamed, or the thread
  // would wait for itself.
  QMutexLocker lock(&mutex);
  auto it = cache.find(name);
  if (it != cache.end()) return it.value();
  QImage img = makeImage(name);
  if (!img.isNull()) cache.insert(name, img);
  // QImage shares its pixels until one copy is written to, so a caller may change its image
  // without altering the cached one.
  return img;
}

QImage stretchableImageWithLeftCapWidth(const QImage& source, float leftCap, float middleWidth,
                                        float rightCap) {
  const int h = source.height();
  const int L = static_cast<int>(std::lround(leftCap));
  const int M = static_cast<int>(std::lround(middleWidth));
  const int R = static_cast<int>(std::lround(rightCap));
  const int W = source.width();
  const int total = std::max(0, L) + std::max(0, M) + std::max(0, R);
  // A null source has height 0 and ends here, as does a request whose three widths are all zero or
  // negative.
  if (total <= 0 || h <= 0) return QImage();
  QImage out = blank(total, h);
  QPainter p(&out);
  p.setCompositionMode(QPainter::CompositionMode_SourceOver);
  p.setRenderHint(QPainter::SmoothPixmapTransform);
  int x = 0;
  if (L > 0) {
    p.drawImage(QRect(0, 0, L, h), source, QRect(0, 0, L, h));
    x += L;
  }
  if (M > 0) {
    // The source columns between the caps: a 40-wide face with caps of 15 has 10, and for a
    // 120-wide button they are stretched to 90. At least one column is taken, so a source no wider
    // than its caps still fills the middle.
    const int srcW = std::max(1, W - R - std::max(0, L));
    p.drawImage(QRect(x, 0, M, h), source, QRect(std::max(0, L), 0, srcW, h));
    x += M;
  }
  // Taken from the source's right edge without scaling; in the same example columns 25 to 39 go to
  // x = 105.
  if (R > 0) p.drawImage(QRect(x, 0, R, h), source, QRect(W - R, 0, R, h));
  return out;
}
