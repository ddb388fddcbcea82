/*
 * Turns phone file entries into what the screens show: icon names, drawn pixmaps, kind texts and
 * folder trails. An entry's file type becomes a suffix, the suffix ends an icon name, and the
 * drawing code reads the kind back from the end of that name, so both ends must use the same
 * words. Icons, glyphs and kind texts are made on the first request and then kept in static hashes
 * until the process ends. Those hashes are filled without a lock, so calls belong on the GUI
 * thread, where QPixmap has to be used anyway.
 */
#include "filemanager_ui/VLFileUiCommon.h"

#include <QHash>
#include <QMimeDatabase>
#include <QPainter>
#include <QPainterPath>
#include <QRegularExpression>

#include "app/VLLocalized.h"
#include "filemanager/model/VLFileDataSource.h"

QString VLFMText(const char* key) { return VLLocalizedText(key); }

QString VLFMFormat(const QString& format, const QStringList& args) { return VLLocalizedFormat(format, args); }

namespace {

// The words returned here are the keys that lookFor and drawDocument compare with. A new type
// needs its word in both places, or it is drawn as the neutral grey page.
const char* typeSuffix(int type) {
  switch (type) {
    case VLFile::kWord: return "word";
    case VLFile::kPdf: return "pdf";
    case VLFile::kExcel: return "excel";
    case VLFile::kPpt: return "ppt";
    case VLFile::kPicture: return "picture";
    case VLFile::kZip: return "zip";
    case VLFile::kVideo: return "video";
    case VLFile::kHtml: return "html";
    case VLFile::kApk: return "apk";
    case VLFile::kLog: return "log";
    case VLFile::kTxt: return "txt";
    case VLFile::kDmg: return "dmg";
    default: return "other";
  }
}

// An empty label means that the page carries a symbol or text lines instead of a coloured band
// with letters.
struct Look {
  QColor colour;
  QString label;
};

// An unknown kind, "other" included, ends at the grey look without a label, which drawDocument
// turns into a page with text lines.
Look lookFor(const QString& kind) {
  if (kind == "word") return {QColor(43, 103, 214), "DOC"};
  if (kind == "pdf") return {QColor(224, 62, 54), "PDF"};
  // A spreadsheet (also .csv) is drawn as a table, named by no one format.
  if (kind == "excel") return {QColor(31, 145, 83), ""};
  if (kind == "ppt") return {QColor(230, 109, 40), "PPT"};
  if (kind == "picture") return {QColor(22, 160, 170), ""};
  if (kind == "zip") return {QColor(142, 98, 60), "ZIP"};
  if (kind == "video") return {QColor(125, 72, 214), ""};
  if (kind == "html") return {QColor(236, 140, 20), "HTML"};
  if (kind == "apk") return {QColor(76, 175, 80), "APK"};
  if (kind == "log") return {QColor(96, 110, 130), "LOG"};
  if (kind == "txt") return {QColor(120, 130, 146), "TXT"};
  if (kind == "dmg") return {QColor(84, 92, 110), "IMG"};
  return {QColor(150, 158, 170), ""};
}

// All measures are fractions of the side s. At s = 100 the back starts at y 16 and the front at y
// 28, so a strip of 12 stays visible above the front. The tab reaches from 10 to 26 and overlaps
// the back, and uniting the two paths leaves no seam.
void drawFolder(QPainter& p, double s) {
  QPainterPath back;
  back.addRoundedRect(QRectF(s * 0.06, s * 0.16, s * 0.88, s * 0.70), s * 0.06, s * 0.06);
  QPainterPath tab;
  tab.addRoundedRect(QRectF(s * 0.06, s * 0.10, s * 0.38, s * 0.16), s * 0.05, s * 0.05);
  p.setPen(Qt::NoPen);
  p.setBrush(QColor(70, 141, 245));
  p.drawPath(back.united(tab));
  // The gradient runs over the same heights as the front panel, 0.28 to 0.86, so the panel shows
  // its whole colour range.
  QLinearGradient g(0, s * 0.28, 0, s * 0.86);
  g.setColorAt(0, QColor(118, 178, 255));
  g.setColorAt(1, QColor(88, 156, 250));
  p.setBrush(g);
  p.drawRoundedRect(QRectF(s * 0.06, s * 0.28, s * 0.88, s * 0.58), s * 0.06, s * 0.06);
}

// Draws the page and its folded corner first, then exactly one content: a picture, a play sign, a
// table, text lines, or the label band. At s = 100 the page covers 18 to 82 across and 6 to 94
// down.
void drawDocument(QPainter& p, double s, const Look& look, const QString& kind) {
  const double l = s * 0.18, t = s * 0.06, w = s * 0.64, h = s * 0.88, fold = s * 0.18;
  QPainterPath page;
  page.moveTo(l, t);
  page.lineTo(l + w - fold, t);
  page.lineTo(l + w, t + fold);
  page.lineTo(l + w, t + h);
  page.lineTo(l, t + h);
  page.closeSubpath();
  // The outline stays one pixel wide up to size 48 and then grows with the icon: 96 gives 2.
  p.setPen(QPen(QColor(208, 214, 224), std::max(1.0, s / 48)));
  p.setBrush(Qt::white);
  p.drawPath(page);
  QPainterPath corner;
  corner.moveTo(l + w - fold, t);
  corner.lineTo(l + w - fold, t + fold);
  corner.lineTo(l + w, t + fold);
  corner.closeSubpath();
  p.setBrush(QColor(226, 231, 238));
  p.drawPath(corner);
  // The outline pen was still needed for the corner; from here on the shapes are filled only.
  p.setPen(Qt::NoPen);
  p.setBrush(look.colour);
  if (kind == "picture") {
    const QRectF area(l + w * 0.14, t + h * 0.34, w * 0.72, h * 0.44);
    p.drawRoundedRect(area, s * 0.03, s * 0.03);
    p.setBrush(Qt::white);
    QPainterPath hill;
    hill.moveTo(area.left() + area.width() * 0.08, area.bottom() - area.height() * 0.12);
    hill.lineTo(area.left() + area.width() * 0.40, area.top() + area.height() * 0.40);
    hill.lineTo(area.left() + area.width() * 0.62, area.top() + area.height() * 0.66);
    hill.lineTo(area.left() + area.width() * 0.74, area.top() + area.height() * 0.52);
    hill.lineTo(area.right() - area.width() * 0.08, area.bottom() - area.height() * 0.12);
    hill.closeSubpath();
    p.drawPath(hill);
    p.drawEllipse(QPointF(area.right() - area.width() * 0.25, area.top() + area.height() * 0.28), area.width() * 0.08,
                  area.width() * 0.08);
    return;
  }
  if (kind == "video") {
    const QRectF area(l + w * 0.14, t + h * 0.34, w * 0.72, h * 0.44);
    p.drawRoundedRect(area, s * 0.04, s * 0.04);
    p.setBrush(Qt::white);
    QPainterPath play;
    const QPointF c = area.center();
    const double r = area.height() * 0.26;
    // The base lies 0.7r left of the centre and the tip r right of it, which keeps the triangle's
    // centre of mass close to the middle of the area.
    play.moveTo(c.x() - r * 0.7, c.y() - r);
    play.lineTo(c.x() + r, c.y());
    play.lineTo(c.x() - r * 0.7, c.y() + r);
    play.closeSubpath();
    p.drawPath(play);
    return;
  }
  if (kind == "excel") {
    const QRectF area(l + w * 0.16, t + h * 0.34, w * 0.68, h * 0.46);
    p.drawRoundedRect(area, s * 0.02, s * 0.02);
    p.setPen(QPen(Qt::white, std::max(1.0, s / 40)));
    // Three lines at the quarters make four table rows; the edge of the filled area closes the
    // outer ones.
    for (int i = 1; i < 4; ++i) {
      const double y = area.top() + area.height() * i / 4;
      p.drawLine(QPointF(area.left(), y), QPointF(area.right(), y));
    }
    const double x = area.left() + area.width() * 0.36;
    p.drawLine(QPointF(x, area.top()), QPointF(x, area.bottom()));
    return;
  }
  if (look.label.isEmpty()) {
    p.setBrush(look.colour);
    for (int i = 0; i < 4; ++i)
      p.drawRoundedRect(QRectF(l + w * 0.16, t + h * (0.36 + i * 0.13), w * (i == 3 ? 0.42 : 0.68), h * 0.05), 1, 1);
    return;
  }
  // The band starts 0.06s left of the page edge, so it seems to wrap around the sheet.
  const QRectF band(l - s * 0.06, t + h * 0.48, w * 0.86, h * 0.26);
  p.drawRoundedRect(band, s * 0.03, s * 0.03);
  QFont f;
  f.setBold(true);
  // Longer labels get smaller letters to fit the band. At s = 100 the band is 22.88 high, so "PDF"
  // gets 14 pixels and "HTML" 11. The floor of 6 keeps tiny icons at a valid font size.
  f.setPixelSize(std::max(6, static_cast<int>(band.height() * (look.label.size() > 3 ? 0.52 : 0.62))));
  p.setFont(f);
  p.setPen(Qt::white);
  p.drawText(band, Qt::AlignCenter, look.label);
}

QPixmap renderIcon(const QString& name, int size) {
  QPixmap pm(size, size);
  // A new pixmap has undefined content, so it is cleared before anything is drawn.
  pm.fill(Qt::transparent);
  QPainter p(&pm);
  p.setRenderHint(QPainter::Antialiasing);
  if (name.endsWith("folder")) {
    drawFolder(p, size);
  } else {
    // Takes the part after the last underscore: "list_icon_word" and "icon_word" both give "word",
    // so the list and the tiles share one drawing.
    const QString kind = name.section('_', -1);
    drawDocument(p, size, lookFor(kind), kind);
  }
  return pm;
}

// Coordinates run from 0 to 1 and are scaled by s. The caller sets pen and brush; an unknown name
// draws nothing.
void strokeGlyph(QPainter& p, const QString& name, double s) {
  auto line = [&](double x1, double y1, double x2, double y2) { p.drawLine(QPointF(x1 * s, y1 * s), QPointF(x2 * s, y2 * s)); };
  if (name == "back") {
    line(0.62, 0.22, 0.34, 0.5);
    line(0.34, 0.5, 0.62, 0.78);
  } else if (name == "forward") {
    line(0.38, 0.22, 0.66, 0.5);
    line(0.66, 0.5, 0.38, 0.78);
  } else if (name == "newfolder") {
    QPainterPath f;
    f.moveTo(0.12 * s, 0.28 * s);
    f.lineTo(0.40 * s, 0.28 * s);
    f.lineTo(0.48 * s, 0.36 * s);
    f.lineTo(0.88 * s, 0.36 * s);
    f.lineTo(0.88 * s, 0.80 * s);
    f.lineTo(0.12 * s, 0.80 * s);
    f.closeSubpath();
    p.drawPath(f);
    line(0.5, 0.48, 0.5, 0.70);
    line(0.39, 0.59, 0.61, 0.59);
  } else if (name == "import" || name == "export") {
    // Import and export share the tray and the shaft. Only the arrowhead differs: at the lower end
    // (0.66) for import, at the upper end (0.14) for export.
    line(0.16, 0.62, 0.16, 0.84);
    line(0.16, 0.84, 0.84, 0.84);
    line(0.84, 0.84, 0.84, 0.62);
    line(0.5, 0.14, 0.5, 0.66);
    if (name == "import") {
      line(0.32, 0.48, 0.5, 0.66);
      line(0.68, 0.48, 0.5, 0.66);
    } else {
      line(0.32, 0.32, 0.5, 0.14);
      line(0.68, 0.32, 0.5, 0.14);
    }
  } else if (name == "delete") {
    line(0.18, 0.26, 0.82, 0.26);
    line(0.40, 0.26, 0.42, 0.16);
    line(0.42, 0.16, 0.58, 0.16);
    line(0.58, 0.16, 0.60, 0.26);
    p.drawRoundedRect(QRectF(0.26 * s, 0.30 * s, 0.48 * s, 0.56 * s), 0.05 * s, 0.05 * s);
    line(0.42, 0.42, 0.42, 0.74);
    line(0.58, 0.42, 0.58, 0.74);
  } else if (name == "grid") {
    for (int i = 0; i < 2; ++i)
      for (int j = 0; j < 2; ++j)
        p.drawRoundedRect(QRectF((0.16 + i * 0.38) * s, (0.16 + j * 0.38) * s, 0.30 * s, 0.30 * s), 0.05 * s, 0.05 * s);
  } else if (name == "list") {
    for (int i = 0; i < 3; ++i) {
      line(0.16, 0.26 + i * 0.24, 0.22, 0.26 + i * 0.24);
      line(0.34, 0.26 + i * 0.24, 0.84, 0.26 + i * 0.24);
    }
  } else if (name == "search") {
    // On the diagonal the circle ends at about 0.44 + 0.24 * 0.71 = 0.61, just where the handle
    // begins.
    p.drawEllipse(QPointF(0.44 * s, 0.44 * s), 0.24 * s, 0.24 * s);
    line(0.62, 0.62, 0.82, 0.82);
  }
}

}  // namespace

QString VLListIconName(const VLFile& file) {
  if (file.directory) return QStringLiteral("icon_folder");
  return QStringLiteral("list_icon_") + typeSuffix(file.fileType());
}

QString VLTileIconName(const VLFile& file) {
  if (file.directory) return QStringLiteral("icon_folder");
  return QStringLiteral("icon_") + typeSuffix(file.fileType());
}

QPixmap VLFileIcon(const QString& name, int size) {
  static QHash<QString, QPixmap> cache;
  // The size is part of the key, as in "icon_zip@48", because a pixmap is drawn for one size and
  // not scaled later.
  const QString key = name + QLatin1Char('@') + QString::number(size);
  auto it = cache.find(key);
  if (it != cache.end()) return *it;
  QPixmap pm = renderIcon(name, size);
  cache.insert(key, pm);
  return pm;
}

QPixmap VLToolbarGlyph(const QString& name, int size, bool active) {
  static QHash<QString, QPixmap> cache;
  const QString key = name + QLatin1Char('@') + QString::number(size) + (active ? "a" : "i");
  auto it = cache.find(key);
  if (it != cache.end()) return *it;
  // Twice the pixels at ratio 2 keep the strokes sharp on dense screens. For size 20 the pixmap
  // has 40 by 40 pixels, but the painter still works in 20 units, so strokeGlyph gets the plain
  // size.
  QPixmap pm(size * 2, size * 2);
  pm.setDevicePixelRatio(2.0);
  pm.fill(Qt::transparent);
  QPainter p(&pm);
  p.setRenderHint(QPainter::Antialiasing);
  p.setPen(QPen(active ? QColor(37, 111, 255) : QColor(60, 66, 78, 150), size / 13.0, Qt::SolidLine, Qt::RoundCap,
                Qt::RoundJoin));
  p.setBrush(Qt::NoBrush);
  strokeGlyph(p, name, size);
  // Painting ends before the pixmap is copied into the cache, so the cached and the returned copy
  // share the finished image.
  p.end();
  cache.insert(key, pm);
  return pm;
}

// A missing or empty type name gives an empty text. A folder's type name is returned as it is; for
// other entries the type name serves as the extension to look up.
QString VLKindText(VLFile& file) {
  const auto type = file.typeName();
  if (!type || type->empty()) return QString();
  if (file.directory) return QString::fromStdString(*type);
  static QHash<QString, QString> cache;
  const QString ext = QString::fromStdString(*type);
  auto it = cache.find(ext);
  if (it != cache.end()) return *it;
  static const QMimeDatabase db;
  // The entry lies on the phone, so a made-up name such as "x.pdf" is matched by its extension
  // alone and no file content is read.
  const QMimeType mime = db.mimeTypeForFile(QStringLiteral("x.") + ext, QMimeDatabase::MatchExtension);
  // The default type means that nothing matched. Its general description is dropped, and the
  // extension in capitals is shown instead.
  QString text = mime.isValid() && !mime.isDefault() ? mime.comment() : QString();
  if (text.isEmpty()) text = ext.toUpper();
  // The desktop's descriptions start in lower case; the folder word and the headers do not.
  if (!text.isEmpty()) text[0] = text[0].toUpper();
  cache.insert(ext, text);
  return text;
}

VLFolderTrail VLFolderTrailOf(const std::string& path, int storageType) {
  auto& ds = VLFileDataSource::shareInstance();
  const std::string internal = ds.interanlRootPath(), external = ds.exteranlRootPath();
  // Compares whole path parts, so "/a/bc" does not count as lying in "/a/b". A root that is not
  // known yet is empty and must not match.
  auto within = [&path](const std::string& root) {
    if (root.empty()) return false;
    const auto r = QString::fromStdString(root).split('/', Qt::SkipEmptyParts);
    const auto p = QString::fromStdString(path).split('/', Qt::SkipEmptyParts);
    return p.size() >= r.size() && p.mid(0, r.size()) == r;
  };
  if (storageType != 0 && storageType != 1) {
    if (within(internal)) storageType = 0;
    else if (within(external)) storageType = 1;
  }
  VLFolderTrail t;
  if (storageType == 0) {
    t.storageName = VLFMText("IDS_HOME_INTERNALSTORAGE");
    t.rootPath = QString::fromStdString(internal);
  } else if (storageType == 1) {
    t.storageName = VLFMText("IDS_HOME_SDCARD");
    t.rootPath = QString::fromStdString(external);
  } else {
    return t;
  }
  const QStringList rootParts = t.rootPath.split('/', Qt::SkipEmptyParts);
  const QStringList parts = QString::fromStdString(path).split('/', Qt::SkipEmptyParts);
  // Drops as many leading parts as the root has: root "/a/b" and path "/a/b/c/d" leave "c" and
  // "d". The parts are not compared here, so a caller that names the storage must pass a path
  // below its root. The minimum keeps a shorter path at an empty list.
  t.folders = parts.mid(std::min<qsizetype>(rootParts.size(), parts.size()));
  return t;
}
