/*
 * Produces RGBA thumbnails of an exact size from picture and video files. Pictures go through
 * QImageReader, which scales while it reads and applies the stored orientation. For videos, FFmpeg
 * decodes the first frame of the best video stream, swscale resizes it in the stream's own
 * orientation, and Qt then turns it upright. Both paths end in exactly(), which corrects a
 * remaining size difference and copies the pixels into an Image. A failure at any step gives an
 * empty result.
 */
#include "app/platform_qt/thumbnail_decoder.h"

#include <QImageReader>
#include <QTransform>
#include <cmath>
#include <cstring>
#include <memory>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/display.h>
#include <libavutil/imgutils.h>
#include <libswscale/swscale.h>
}

namespace platform {

QImage toQImage(const Image& image) {
  if (!image.isWellFormed()) return {};
  // This QImage constructor only borrows the caller's buffer, so copy() is needed for the result
  // to outlive `image`.
  return QImage(image.rgba.data(), image.width, image.height, image.width * 4, QImage::Format_RGBA8888).copy();
}

Image fromQImage(const QImage& source) {
  Image out;
  if (source.isNull()) return out;
  const QImage image = source.convertToFormat(QImage::Format_RGBA8888);
  out.width = image.width();
  out.height = image.height();
  const size_t row = static_cast<size_t>(out.width) * 4;
  out.rgba.resize(row * static_cast<size_t>(out.height));
  // Copied row by row because a QImage line may be longer than width * 4 bytes, while Image's rows
  // follow each other without gaps.
  for (int y = 0; y < out.height; ++y)
    std::memcpy(out.rgba.data() + row * static_cast<size_t>(y), image.constScanLine(y), row);
  return out;
}

namespace {

// The aspect ratio is ignored: the caller has already chosen the target size, so this only removes
// a difference left by decoding or turning. A null image, which is how failed reads and scalings
// arrive here, becomes nullopt.
std::optional<Image> exactly(const QImage& image, int width, int height) {
  if (image.isNull()) return std::nullopt;
  const QImage sized = image.size() == QSize(width, height)
                           ? image
                           : image.scaled(width, height, Qt::IgnoreAspectRatio, Qt::SmoothTransformation);
  if (sized.isNull()) return std::nullopt;
  return fromQImage(sized);
}

// --- Video -------------------------------------------------------------------------------

struct FormatCloser {
  // FFmpeg's free functions take the address of the pointer and null it; here that is the
  // deleter's own parameter, which is enough because unique_ptr drops its copy.
  void operator()(AVFormatContext* c) const { avformat_close_input(&c); }
};
struct CodecFreer {
  void operator()(AVCodecContext* c) const { avcodec_free_context(&c); }
};
struct PacketFreer {
  void operator()(AVPacket* p) const { av_packet_free(&p); }
};
struct FrameFreer {
  void operator()(AVFrame* f) const { av_frame_free(&f); }
};
struct ScalerFreer {
  void operator()(SwsContext* s) const { sws_freeContext(s); }
};

// How many packets are read at most while looking for the first frame, so that a damaged
// stream that never yields one ends.
constexpr int kMaxPacketsForFirstFrame = 1000;

// The clockwise turn, in quarter turns, that shows a frame upright: from the stream's
// display matrix, else from the frame's.
int quarterTurns(const AVStream* stream, const AVFrame* frame) {
  const int32_t* matrix = reinterpret_cast<const int32_t*>(
      av_stream_get_side_data(stream, AV_PKT_DATA_DISPLAYMATRIX, nullptr));
  if (!matrix) {
    if (const AVFrameSideData* sd = av_frame_get_side_data(frame, AV_FRAME_DATA_DISPLAYMATRIX))
      matrix = reinterpret_cast<const int32_t*>(sd->data);
  }
  if (!matrix) return 0;
  const double counterClockwise = av_display_rotation_get(matrix);
  if (std::isnan(counterClockwise)) return 0;
  // FFmpeg reports a counter-clockwise angle, hence the minus sign. An angle of -90 gives 1 turn;
  // an angle of 90 gives -1, which the next line brings into 0..3 as ((-1 % 4) + 4) % 4 = 3.
  const long turns = std::lround(-counterClockwise / 90.0);
  return static_cast<int>(((turns % 4) + 4) % 4);
}

// Decodes the first frame of the file's best video stream.
bool decodeFirstFrame(const std::string& path, AVFrame* frame, int* turns) {
  AVFormatContext* rawFormat = nullptr;
  if (avformat_open_input(&rawFormat, path.c_str(), nullptr, nullptr) < 0) return false;
  // Ownership starts only after a successful open, since avformat_open_input frees the context
  // itself when it fails.
  std::unique_ptr<AVFormatContext, FormatCloser> format(rawFormat);
  if (avformat_find_stream_info(format.get(), nullptr) < 0) return false;
  const AVCodec* codec = nullptr;
  const int index = av_find_best_stream(format.get(), AVMEDIA_TYPE_VIDEO, -1, -1, &codec, 0);
  if (index < 0 || !codec) return false;
  AVStream* stream = format->streams[index];

  std::unique_ptr<AVCodecContext, CodecFreer> decoder(avcodec_alloc_context3(codec));
  if (!decoder || avcodec_parameters_to_context(decoder.get(), stream->codecpar) < 0) return false;
  if (avcodec_open2(decoder.get(), codec, nullptr) < 0) return false;
  std::unique_ptr<AVPacket, PacketFreer> packet(av_packet_alloc());
  if (!packet) return false;

  auto received = [&] { return avcodec_receive_frame(decoder.get(), frame) == 0; };
  bool got = false;
  // Packets of other streams count towards the limit too, so a long run of audio also uses it up.
  for (int read = 0; !got && read < kMaxPacketsForFirstFrame; ++read) {
    if (av_read_frame(format.get(), packet.get()) < 0) break;
    // A decoder may need several packets before it yields a frame, so a packet without one simply
    // leads to the next read.
    if (packet->stream_index == index && avcodec_send_packet(decoder.get(), packet.get()) >= 0) got = received();
    av_packet_unref(packet.get());
  }
  // The null packet tells the decoder that no more input follows, which makes it release frames it
  // holds back for reordering.
  if (!got && avcodec_send_packet(decoder.get(), nullptr) >= 0) got = received();  // drain a buffered frame
  if (!got || frame->width <= 0 || frame->height <= 0) return false;
  *turns = quarterTurns(stream, frame);
  return true;
}

// The frame converted to RGBA at the given size.
QImage scaledFrame(const AVFrame* frame, int width, int height) {
  std::unique_ptr<SwsContext, ScalerFreer> scaler(
      sws_getContext(frame->width, frame->height, static_cast<AVPixelFormat>(frame->format), width, height,
                     AV_PIX_FMT_RGBA, SWS_AREA, nullptr, nullptr, nullptr));
  if (!scaler) return {};
  QImage out(width, height, QImage::Format_RGBA8888);
  if (out.isNull()) return {};
  // RGBA is a packed format, so only the first plane and stride are used.
  uint8_t* planes[4] = {out.bits(), nullptr, nullptr, nullptr};
  const int strides[4] = {static_cast<int>(out.bytesPerLine()), 0, 0, 0};
  // sws_scale returns the number of rows written; fewer than `height` would leave part of the
  // image uninitialised.
  if (sws_scale(scaler.get(), frame->data, frame->linesize, 0, frame->height, planes, strides) != height) return {};
  return out;
}

}  // namespace

std::optional<Image> QtThumbnailDecoder::pictureThumbnail(const std::string& path, int width, int height) const {
  if (width <= 0 || height <= 0) return std::nullopt;
  QImageReader reader(QString::fromStdString(path));
  reader.setAutoTransform(true);
  // The reader scales in the file's own orientation and turns the picture afterwards.
  QSize decoded(width, height);
  // The flag is also set for a 270 degree turn. For a 200x100 thumbnail of such a picture the
  // reader scales to 100x200, and the turn then makes it 200x100.
  if (reader.transformation() & QImageIOHandler::TransformationRotate90) decoded.transpose();
  reader.setScaledSize(decoded);
  return exactly(reader.read(), width, height);
}

std::optional<Image> QtThumbnailDecoder::videoThumbnail(const std::string& path, int width, int height) const {
  if (width <= 0 || height <= 0) return std::nullopt;
  std::unique_ptr<AVFrame, FrameFreer> frame(av_frame_alloc());
  int turns = 0;
  if (!frame || !decodeFirstFrame(path, frame.get(), &turns)) return std::nullopt;
  // Scaled first in the stream's orientation, then turned upright.
  const bool sideways = turns % 2 == 1;
  // For 160x90 with one quarter turn the frame is scaled to 90x160, and the rotation below brings
  // it to 160x90.
  QImage image = scaledFrame(frame.get(), sideways ? height : width, sideways ? width : height);
  if (image.isNull()) return std::nullopt;
  // Positive angles turn clockwise in Qt's image coordinates, where y points down, matching the
  // sense of `turns`.
  if (turns != 0) image = image.transformed(QTransform().rotate(90.0 * turns));
  return exactly(image, width, height);
}

// The log level is a process-wide FFmpeg setting, so it affects every other use of the library as
// well.
void installQtThumbnailDecoder() {
  // Damaged files are expected here; their decoders' complaints are of no use in the log.
  av_log_set_level(AV_LOG_FATAL);
  setThumbnailDecoder(std::make_shared<QtThumbnailDecoder>());
}

}  // namespace platform
