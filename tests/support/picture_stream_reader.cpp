/*
 * Demuxes a NUT stream from a file descriptor through libavformat and hands out its raw pictures
 * one at a time. open builds a State whose custom I/O context pulls bytes with read_packet, then
 * checks that the stream has the expected shape. After that next reads one packet, turns its
 * timestamp into a slot number and copies its bytes, and take repeats next.
 */
#include "tests/support/picture_stream_reader.hpp"

#include <unistd.h>

#include <cerrno>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/pixdesc.h>
}

namespace zavo::test {

// The I/O context keeps a raw pointer to this State. It lives on the heap, so moving the reader
// moves just the owning pointer and that address stays valid. The descriptor is not closed here.
struct PictureStreamReader::State {
  int fd = -1;
  std::uint32_t fps = 1;
  AVFormatContext* context = nullptr;
  AVIOContext* io = nullptr;
  AVPacket* packet = nullptr;

  ~State() {
    av_packet_free(&packet);
    // Closing the input leaves a custom I/O context alone, so that is freed separately below. Its
    // buffer is taken from io, as libavformat may have replaced the one first allocated.
    if (context != nullptr) avformat_close_input(&context);
    if (io != nullptr) {
      av_freep(&io->buffer);
      avio_context_free(&io);
    }
  }

  // FFmpeg expects the end of input as AVERROR_EOF, not as 0. A short read is passed on as it is,
  // and a read interrupted by a signal is tried again.
  static int read_packet(void* opaque, std::uint8_t* buffer, int size) {
    auto* self = static_cast<State*>(opaque);
    for (;;) {
      const ssize_t n = ::read(self->fd, buffer, static_cast<std::size_t>(size));
      if (n > 0) return static_cast<int>(n);
      if (n == 0) return AVERROR_EOF;
      if (errno != EINTR) return AVERROR(errno);
    }
  }
};

PictureStreamReader::PictureStreamReader(std::unique_ptr<State> state) : state_(std::move(state)) {}
PictureStreamReader::PictureStreamReader(PictureStreamReader&&) noexcept = default;
PictureStreamReader& PictureStreamReader::operator=(PictureStreamReader&&) noexcept = default;
PictureStreamReader::~PictureStreamReader() = default;

Result<PictureStreamReader> PictureStreamReader::open(int fd, std::uint32_t fps) {
  auto state = std::make_unique<State>();
  state->fd = fd;
  // A rate of 0 becomes 1, because next uses it as the denominator of a time base.
  state->fps = fps == 0 ? 1 : fps;
  constexpr int kBuffer = 4096;
  auto* buffer = static_cast<unsigned char*>(av_malloc(kBuffer));
  state->io = avio_alloc_context(buffer, kBuffer, 0, state.get(), &State::read_packet, nullptr, nullptr);
  state->context = avformat_alloc_context();
  state->packet = av_packet_alloc();
  if (state->io == nullptr || state->context == nullptr || state->packet == nullptr)
    return fail(CoreError::invalid("no memory for the stream reader"));
  state->context->pb = state->io;
  state->context->flags |= AVFMT_FLAG_CUSTOM_IO;
  AVDictionary* options = nullptr;
  av_dict_set(&options, "probesize", "32", 0);
  const int opened = avformat_open_input(&state->context, nullptr, av_find_input_format("nut"), &options);
  av_dict_free(&options);
  if (opened < 0) {
    state->context = nullptr;  // freed by the failed open
    return fail(CoreError::invalid("the FIFO does not hold a picture stream"));
  }
  // The other methods read streams[0] without checking, so they rely on this test.
  if (state->context->nb_streams != 1 || state->context->streams[0]->codecpar->codec_id != AV_CODEC_ID_RAWVIDEO)
    return fail(CoreError::invalid("the picture stream does not hold one raw video stream"));
  return PictureStreamReader(std::move(state));
}

std::uint32_t PictureStreamReader::width() const {
  return static_cast<std::uint32_t>(state_->context->streams[0]->codecpar->width);
}
std::uint32_t PictureStreamReader::height() const {
  return static_cast<std::uint32_t>(state_->context->streams[0]->codecpar->height);
}
std::string PictureStreamReader::pixel_format() const {
  // NUT names raw pixels by their codec tag, as FFmpeg's raw decoder reads it.
  const std::uint32_t tag = state_->context->streams[0]->codecpar->codec_tag;
  for (const AVPixFmtDescriptor* d = av_pix_fmt_desc_next(nullptr); d != nullptr; d = av_pix_fmt_desc_next(d)) {
    const AVPixelFormat format = av_pix_fmt_desc_get_id(d);
    if (avcodec_pix_fmt_to_codec_tag(format) == tag) return d->name;
  }
  // No pixel format has this tag.
  return "";
}

std::optional<StreamedPicture> PictureStreamReader::next() {
  // A read error ends the stream for the caller just as its regular end does.
  if (av_read_frame(state_->context, state_->packet) < 0) return std::nullopt;
  const AVStream* stream = state_->context->streams[0];
  StreamedPicture picture;
  // Rescales to units of one frame period, rounded to the nearest: with a time base of 1/1000 and
  // 30 fps, a pts of 33 is 0.99 periods and gives slot 1.
  picture.slot = static_cast<std::uint64_t>(
      av_rescale_q(state_->packet->pts, stream->time_base, AVRational{1, static_cast<int>(state_->fps)}));
  const auto* data = reinterpret_cast<const std::byte*>(state_->packet->data);
  // The bytes are copied because the unref below gives up the packet's data so that the packet can
  // be used again.
  picture.bytes.assign(data, data + state_->packet->size);
  av_packet_unref(state_->packet);
  return picture;
}

std::vector<StreamedPicture> PictureStreamReader::take(std::size_t count) {
  std::vector<StreamedPicture> out;
  while (out.size() < count) {
    auto picture = next();
    if (!picture) break;
    out.push_back(std::move(*picture));
  }
  return out;
}

}  // namespace zavo::test
