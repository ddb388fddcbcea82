// The application's thumbnail decoder over pictures made by Qt and clips encoded here with
// FFmpeg: exact sizes, stretching, the files' own rotation, and damaged files.
#include <QBuffer>
#include <QByteArray>
#include <QDir>
#include <QImage>
#include <QPainter>
#include <QTemporaryDir>
#include <gtest/gtest.h>

#include <fstream>
#include <memory>
#include <string>

#include "app/platform_qt/thumbnail_decoder.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/display.h>
}

namespace {

// Pixels are packed with red in the top byte and blue in bits 8 to 15. The wide limits allow for
// the colour shifts of lossy coding and scaling.
bool reddish(uint32_t px) { return (px >> 24) > 150 && ((px >> 8) & 0xff) < 100; }
bool bluish(uint32_t px) { return (px >> 24) < 100 && ((px >> 8) & 0xff) > 150; }

// Left half red, right half blue.
QImage halves(int width, int height) {
  QImage image(width, height, QImage::Format_RGB32);
  QPainter p(&image);
  p.fillRect(0, 0, width / 2, height, Qt::red);
  // Taking the rest of the width, not half of it, also covers the last column of an odd width: 7
  // gives 3 red and 4 blue.
  p.fillRect(width / 2, 0, width - width / 2, height, Qt::blue);
  return image;
}

void writeBytes(const std::string& path, const QByteArray& bytes) {
  // The stream is a temporary, so the file is flushed and closed when this statement ends, before
  // a decoder opens it.
  std::ofstream(path, std::ios::binary | std::ios::trunc).write(bytes.constData(), bytes.size());
}

QByteArray encoded(const QImage& image, const char* format) {
  QByteArray bytes;
  QBuffer buffer(&bytes);
  buffer.open(QIODevice::WriteOnly);
  image.save(&buffer, format);
  return bytes;
}

// A JPEG whose Exif orientation says "turn 90 degrees clockwise to show" (orientation 6).
QByteArray jpegTurnedClockwise(const QImage& image) {
  QByteArray jpeg = encoded(image, "JPG");
  const char tiff[] = "II*\0\x08\0\0\0"        // little-endian TIFF header, first directory at 8
                      "\x01\0"                 // one entry
                      "\x12\x01\x03\0\x01\0\0\0\x06\0\0\0"  // Orientation, SHORT, 1, value 6
                      "\0\0\0\0";              // no next directory
  // The lengths are given because the data holds zero bytes, at which a plain C string would end;
  // the -1 drops the literal's own terminator.
  QByteArray app1 = QByteArray("Exif\0\0", 6) + QByteArray(tiff, sizeof(tiff) - 1);
  // The segment's length counts its own two bytes but not the marker: 6 + 26 + 2 = 34, written
  // high byte first as 0x00 0x22.
  const int length = app1.size() + 2;
  QByteArray segment("\xff\xe1", 2);
  segment.append(char(length >> 8)).append(char(length & 0xff)).append(app1);
  return jpeg.insert(2, segment);  // right after the start-of-image marker
}

// Encodes `frames` frames of halves() as MPEG-4 in an MP4 file. When `clockwise` (degrees) is
// not 0, the track's display matrix says to turn the frames that much clockwise to show them.
bool writeClip(const std::string& path, int width, int height, int frames, double clockwise) {
  AVFormatContext* out = nullptr;
  if (avformat_alloc_output_context2(&out, nullptr, "mp4", path.c_str()) < 0) return false;
  // Frees the muxer on every return path, closing the output file first if it was opened.
  std::unique_ptr<AVFormatContext, void (*)(AVFormatContext*)> outGuard(out, [](AVFormatContext* c) {
    if (c->pb) avio_closep(&c->pb);
    avformat_free_context(c);
  });
  const AVCodec* codec = avcodec_find_encoder(AV_CODEC_ID_MPEG4);
  AVStream* stream = codec ? avformat_new_stream(out, nullptr) : nullptr;
  AVCodecContext* enc = stream ? avcodec_alloc_context3(codec) : nullptr;
  if (!enc) return false;
  std::unique_ptr<AVCodecContext, void (*)(AVCodecContext*)> encGuard(enc, [](AVCodecContext* c) {
    avcodec_free_context(&c);
  });
  enc->width = width;
  enc->height = height;
  enc->pix_fmt = AV_PIX_FMT_YUV420P;
  enc->time_base = AVRational{1, 25};
  enc->framerate = AVRational{25, 1};
  enc->bit_rate = 400000;
  // MP4 keeps the codec's headers once in the file's header, not in the packets. The encoder has
  // to know this before it is opened.
  if (out->oformat->flags & AVFMT_GLOBALHEADER) enc->flags |= AV_CODEC_FLAG_GLOBAL_HEADER;
  if (avcodec_open2(enc, codec, nullptr) < 0 || avcodec_parameters_from_context(stream->codecpar, enc) < 0)
    return false;
  // Only a request: writing the header may change the stream's time base, so drain() rescales each
  // packet to the one in force.
  stream->time_base = enc->time_base;
  if (clockwise != 0) {
    // The matrix has to be attached before the header is written, for it is stored with the track.
    auto* matrix = reinterpret_cast<int32_t*>(
        av_stream_new_side_data(stream, AV_PKT_DATA_DISPLAYMATRIX, sizeof(int32_t) * 9));
    if (!matrix) return false;
    av_display_rotation_set(matrix, clockwise);
  }
  if (avio_open(&out->pb, path.c_str(), AVIO_FLAG_WRITE) < 0 || avformat_write_header(out, nullptr) < 0)
    return false;

  std::unique_ptr<AVFrame, void (*)(AVFrame*)> frame(av_frame_alloc(), [](AVFrame* f) { av_frame_free(&f); });
  std::unique_ptr<AVPacket, void (*)(AVPacket*)> packet(av_packet_alloc(), [](AVPacket* p) { av_packet_free(&p); });
  frame->format = enc->pix_fmt;
  frame->width = width;
  frame->height = height;
  // The buffers are sized from the format, width and height set just above. Rows may be padded, so
  // the loops below step by linesize and not by the width.
  if (av_frame_get_buffer(frame.get(), 0) < 0) return false;
  // Studio-range YUV of pure red (81, 90, 240) and pure blue (41, 240, 110).
  for (int y = 0; y < height; ++y)
    for (int x = 0; x < width; ++x) frame->data[0][y * frame->linesize[0] + x] = x < width / 2 ? 81 : 41;
  // In 4:2:0 the colour planes have half the width and height, so the border lies at a quarter of
  // the picture's width: for 64 pixels, column 16 of 32, which matches luma column 32.
  for (int y = 0; y < height / 2; ++y)
    for (int x = 0; x < width / 2; ++x) {
      const bool left = x < width / 4;
      frame->data[1][y * frame->linesize[1] + x] = left ? 90 : 240;
      frame->data[2][y * frame->linesize[2] + x] = left ? 240 : 110;
    }
  // Writes out the packets the encoder has ready and stops when it wants more input or is
  // finished. It returns false only when a write fails. The write takes over the packet's data and
  // leaves the packet blank for the next round.
  auto drain = [&] {
    while (avcodec_receive_packet(enc, packet.get()) == 0) {
      av_packet_rescale_ts(packet.get(), enc->time_base, stream->time_base);
      packet->stream_index = stream->index;
      if (av_interleaved_write_frame(out, packet.get()) < 0) return false;
    }
    return true;
  };
  // The same picture is sent each time with only its time changed, in units of 1/25 second: 5
  // frames last 0.2 seconds.
  for (int i = 0; i < frames; ++i) {
    frame->pts = i;
    if (avcodec_send_frame(enc, frame.get()) < 0 || !drain()) return false;
  }
  // A null frame tells the encoder that no more will come, so it gives up the packets it still
  // holds.
  if (avcodec_send_frame(enc, nullptr) < 0 || !drain()) return false;
  // The trailer completes the MP4 with the index that readers need, so it comes after the last
  // packet.
  return av_write_trailer(out) == 0;
}

// Each test gets a new folder, which is removed with the fixture, and a decoder of its own.
class ThumbnailDecoder : public ::testing::Test {
 protected:
  QTemporaryDir dir;
  platform::QtThumbnailDecoder decoder;
  std::string path(const char* name) const { return dir.filePath(name).toStdString(); }
};

TEST_F(ThumbnailDecoder, PicturesAreStretchedToExactlyTheSizeAsked) {
  ASSERT_TRUE(halves(40, 20).save(dir.filePath("p.png")));
  // None of these sizes keeps the source's 2:1 shape, so a decoder that preserved the proportions
  // would miss them. They cover shrinking, enlarging and odd sizes.
  for (auto [w, h] : {std::pair{10, 30}, std::pair{100, 100}, std::pair{7, 3}}) {
    SCOPED_TRACE(std::to_string(w) + "x" + std::to_string(h));
    auto image = decoder.pictureThumbnail(path("p.png"), w, h);
    ASSERT_TRUE(image);
    EXPECT_EQ(image->width, w);
    EXPECT_EQ(image->height, h);
    EXPECT_TRUE(image->isWellFormed());
    // The samples are taken at the outer columns, far from the middle where scaling may blend the
    // two colours.
    EXPECT_TRUE(reddish(image->pixel(0, h / 2)));
    EXPECT_TRUE(bluish(image->pixel(w - 1, h / 2)));
  }
}

TEST_F(ThumbnailDecoder, PicturesAreTurnedAsTheirFileSays) {
  // Turned clockwise, the 64x32 picture becomes 32x64 with red above blue; squeezed to 16x16, the
  // border lies at row 8.
  writeBytes(path("turned.jpg"), jpegTurnedClockwise(halves(64, 32)));
  auto image = decoder.pictureThumbnail(path("turned.jpg"), 16, 16);
  ASSERT_TRUE(image);
  EXPECT_EQ(image->width, 16);
  EXPECT_EQ(image->height, 16);
  // The red left half is on top once turned.
  EXPECT_TRUE(reddish(image->pixel(8, 1)));
  EXPECT_TRUE(bluish(image->pixel(8, 14)));
  // Unturned, the right one of these two would be blue; both being red shows that the turn was
  // made.
  EXPECT_TRUE(reddish(image->pixel(1, 1)) && reddish(image->pixel(14, 1)));
}

TEST_F(ThumbnailDecoder, VideosGiveTheirFirstFrameUprightAtTheSizeAsked) {
  ASSERT_TRUE(writeClip(path("clip.mp4"), 64, 32, 5, 0));
  auto image = decoder.videoThumbnail(path("clip.mp4"), 16, 12);
  ASSERT_TRUE(image);
  EXPECT_EQ(image->width, 16);
  EXPECT_EQ(image->height, 12);
  // The border lies at column 8 of 16, so columns 2 and 13 are well inside their halves.
  EXPECT_TRUE(reddish(image->pixel(2, 6)));
  EXPECT_TRUE(bluish(image->pixel(13, 6)));

  // A phone held upright records sideways and notes a quarter turn clockwise.
  ASSERT_TRUE(writeClip(path("portrait.mp4"), 64, 32, 5, 90));
  image = decoder.videoThumbnail(path("portrait.mp4"), 12, 16);
  ASSERT_TRUE(image);
  EXPECT_EQ(image->width, 12);
  EXPECT_EQ(image->height, 16);
  // Turned, the frame is 32x64 with red on top, so at 12x16 the border is at row 8, between the
  // rows sampled here.
  EXPECT_TRUE(reddish(image->pixel(6, 2)));
  EXPECT_TRUE(bluish(image->pixel(6, 13)));
}

TEST_F(ThumbnailDecoder, DamagedOrForeignFilesGiveNothing) {
  ASSERT_TRUE(writeClip(path("clip.mp4"), 64, 32, 5, 0));
  std::ifstream clip(path("clip.mp4"), std::ios::binary);
  // The extra parentheses around the first argument keep this from being parsed as a function
  // declaration.
  std::string clipBytes((std::istreambuf_iterator<char>(clip)), std::istreambuf_iterator<char>());
  const QByteArray png = encoded(halves(40, 20), "PNG");
  writeBytes(path("cut.png"), png.left(png.size() / 3));
  writeBytes(path("text.jpg"), "not a picture at all");
  writeBytes(path("empty.mp4"), "");
  // The index is written at the end of the clip, so the first half has frame data but nothing that
  // describes it.
  writeBytes(path("cut.mp4"), QByteArray::fromStdString(clipBytes.substr(0, clipBytes.size() / 2)));
  writeBytes(path("text.mp4"), "not a video at all, only some text to read");
  ASSERT_TRUE(QDir(dir.path()).mkdir("folder.mp4"));

  // The last name is never created. Every name goes through both decoders, whatever its extension,
  // and each must give an empty result rather than a partial picture.
  for (const char* name : {"cut.png", "text.jpg", "cut.mp4", "text.mp4", "empty.mp4", "folder.mp4", "missing"}) {
    SCOPED_TRACE(name);
    EXPECT_FALSE(decoder.pictureThumbnail(path(name), 16, 16));
    EXPECT_FALSE(decoder.videoThumbnail(path(name), 16, 16));
  }
}

TEST(ThumbnailImages, ConvertToAndFromQtImages) {
  const QImage source = halves(6, 4);
  const platform::Image image = platform::fromQImage(source);
  ASSERT_TRUE(image.isWellFormed());
  // Opaque red and opaque blue in red, green, blue, alpha order, read from the first and the last
  // pixel.
  EXPECT_EQ(image.pixel(0, 0), 0xff0000ffu);
  EXPECT_EQ(image.pixel(5, 3), 0x0000ffffu);
  // QImage's comparison also looks at the format, so the result is brought back to the source's
  // before comparing.
  EXPECT_EQ(platform::toQImage(image).convertToFormat(QImage::Format_RGB32), source);
  // An image that claims 3x3 but holds no pixels turns into a null QImage.
  EXPECT_TRUE(platform::toQImage(platform::Image{3, 3, {}}).isNull());
}

}  // namespace
