// The album tiles of the album grid: the stack of three cards (size, place and opacity of
// each, the picture filling and centred in a card), the title with its count that is also the
// tooltip, and the white veil with the mark of a chosen album, as painted.

#include <gtest/gtest.h>

#include <QBuffer>
#include <QImage>
#include <QScrollBar>
#include <cmath>

#include "Utils/VLCacheManager.h"
#include "common/qt_spin.h"
#include "media/ui/MediaUiEnvironment.h"
#include "media/ui/VLMediaGridView.h"

using namespace mediatest;

namespace {

[[maybe_unused]] auto* g_env = ::testing::AddGlobalTestEnvironment(new MediaUiEnvironment());

TEST(AlbumTile, CardsShrinkByEightAndStepBackDownward) {
  struct Card {
    QRectF frame;     // y growing upward from the stack's foot
    QRectF painted;   // y growing downward from its top
    qreal opacity;
  };
  const Card cards[] = {
      {QRectF(0, 8, 112, 112), QRectF(0, 0, 112, 112), 1.0},
      {QRectF(4, 4, 104, 104), QRectF(4, 12, 104, 104), 0.6},
      {QRectF(8, 0, 96, 96), QRectF(8, 24, 96, 96), 0.2},
  };
  for (int i = 0; i < 3; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(VLMediaGridView::albumCardFrame(i, QSizeF(120, 120)), cards[i].frame);
    EXPECT_EQ(VLMediaGridView::albumCardRect(i, QSizeF(120, 120)), cards[i].painted);
    EXPECT_DOUBLE_EQ(VLMediaGridView::albumCardOpacity(i), cards[i].opacity);
  }
  // A stack that is not square keeps the same steps.
  EXPECT_EQ(VLMediaGridView::albumCardFrame(2, QSizeF(140, 100)), QRectF(8, 0, 116, 76));
}

TEST(AlbumTile, ThePictureFillsACardAndIsCentred) {
  struct Case {
    QSizeF image, card;
    QRectF expected;
  };
  const Case cases[] = {
      {{400, 300}, {112, 112}, {-56.0 / 3, 0, 448.0 / 3, 112}},   // landscape: cut at the sides
      {{300, 400}, {112, 112}, {0, -56.0 / 3, 112, 448.0 / 3}},   // portrait: cut at top and foot
      {{64, 64}, {96, 96}, {0, 0, 96, 96}},                        // square: scaled up whole
  };
  for (const auto& c : cases) {
    const QRectF got = VLMediaGridView::albumCardContentFrame(c.image, c.card);
    EXPECT_NEAR(got.x(), c.expected.x(), 0.01) << c.image.width() << "x" << c.image.height();
    EXPECT_NEAR(got.y(), c.expected.y(), 0.01);
    EXPECT_NEAR(got.width(), c.expected.width(), 0.01);
    EXPECT_NEAR(got.height(), c.expected.height(), 0.01);
  }
}

// An album of `count` records whose first one has a solid red thumbnail in the memory cache.
std::shared_ptr<VLMediaRoot> redAlbum(const std::string& title, int count, const std::string& thumbKey) {
  QImage red(200, 150, QImage::Format_RGB32);
  red.fill(QColor(255, 0, 0));
  QByteArray png;
  QBuffer buffer(&png);
  buffer.open(QIODevice::WriteOnly);
  red.save(&buffer, "PNG");
  VLCacheManager::memoryCacheWithData(VLCacheManager::Data(png.begin(), png.end()), thumbKey);
  VLMedia::List medias;
  for (int i = 0; i < count; ++i) {
    auto m = std::make_shared<VLMedia>();
    m->mediaType = 1;
    m->orignPath = "/storage/emulated/0/DCIM/" + title + "/p" + std::to_string(i) + ".jpg";
    m->setThumbPath(thumbKey);
    medias.push_back(m);
  }
  return std::make_shared<VLMediaRoot>(std::move(medias), title, false, false);
}

TEST(AlbumTile, TitleCountsTheAlbumAndIsItsTooltip) {
  VLMediaGridView grid(true, 3);
  grid.resize(700, 400);
  grid.setupDataList({redAlbum("Camera", 12, "/thumbs/title.png"), redAlbum("Trip", 1, "/thumbs/title.png")});
  const auto& albums = grid.dataList();
  EXPECT_EQ(VLMediaGridView::albumTitle(*albums[0]).toStdString(), "Camera(12)");
  EXPECT_EQ(VLMediaGridView::albumTitle(*albums[1]).toStdString(), "Trip(1)");
  const int top = grid.verticalScrollBar()->value();
  EXPECT_EQ(grid.toolTipAt(grid.tileRect(0, 0).center() - QPoint(0, top)).toStdString(), "Camera(12)");
  EXPECT_EQ(grid.toolTipAt(grid.tileRect(0, 1).center() - QPoint(0, top)).toStdString(), "Trip(1)");
  EXPECT_TRUE(grid.toolTipAt(QPoint(grid.viewport()->width() - 5, grid.viewport()->height() - 5)).isEmpty());
}

// The painted stack: every card shows the album's picture at its opacity, and a chosen album
// is veiled in white.
TEST(AlbumTile, PaintedCardsShowThePictureAndAChosenAlbumIsVeiled) {
  VLMediaGridView grid(true, 3);
  grid.resize(700, 400);
  grid.show();
  grid.setupDataList({redAlbum("Red", 3, "/thumbs/red.png"), redAlbum("Chosen", 2, "/thumbs/red.png")});
  grid.dataList()[1]->setSelected(true);
  // The first paint starts the thumbnail's decoding; the next ones show it.
  QImage shot;
  ASSERT_TRUE(testcommon::spinUntil(
      [&] {
        shot = grid.viewport()->grab().toImage();
        return grid.decodesInFlight() == 0 &&
               QColor(shot.pixel(VLMediaGridView::albumStackRect(grid.tileRect(0, 0)).center())) == QColor(255, 0, 0);
      }));
  auto colourAt = [&](size_t tile, int card, qreal fromFoot) {
    const QRect stack = VLMediaGridView::albumStackRect(grid.tileRect(0, tile));
    const QRectF r = VLMediaGridView::albumCardRect(card, stack.size()).translated(stack.topLeft());
    return QColor(shot.pixel(QPointF(r.center().x(), r.bottom() - fromFoot).toPoint()));
  };
  auto near = [](QColor got, QColor want) {
    return std::abs(got.red() - want.red()) <= 4 && std::abs(got.green() - want.green()) <= 4 &&
           std::abs(got.blue() - want.blue()) <= 4;
  };
  // `over` painted at `opacity` on `under`.
  auto blend = [](QColor over, QColor under, double opacity) {
    auto mix = [&](int a, int b) { return static_cast<int>(std::lround(opacity * a + (1 - opacity) * b)); };
    return QColor(mix(over.red(), under.red()), mix(over.green(), under.green()), mix(over.blue(), under.blue()));
  };
  const QColor red(255, 0, 0);
  const QColor background(shot.pixel(grid.viewport()->width() - 5, grid.viewport()->height() - 5));
  // Front card whole; card 1 below it at 0.6 over card 2 at 0.2; card 2 alone at its foot.
  const QColor front = colourAt(0, 0, 10);
  const QColor middle = colourAt(0, 1, 2);
  const QColor back = colourAt(0, 2, 2);
  EXPECT_TRUE(near(front, red)) << front.name().toStdString();
  EXPECT_TRUE(near(middle, blend(red, blend(red, background, 0.2), 0.6))) << middle.name().toStdString();
  EXPECT_TRUE(near(back, blend(red, background, 0.2))) << back.name().toStdString();
  // The chosen album: white at 40 % over its cards.
  const QColor veiled = colourAt(1, 0, 10);
  EXPECT_TRUE(near(veiled, blend(Qt::white, red, 0.4))) << veiled.name().toStdString();
  if (const char* dir = std::getenv("TAVIK_MEDIA_SHOTS")) grid.grab().save(QString("%1/album_tiles.png").arg(dir));
}

}  // namespace
