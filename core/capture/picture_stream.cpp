/*
 * Wraps libavformat's NUT muxer around a caller's output function, so that raw pictures leave as
 * one timed video stream. Opening checks the format, builds the muxer over a custom I/O context
 * and sends the header, so writing needs a stream that opened successfully. Each write then points
 * one reused packet at the caller's pixels and pushes it through the muxer, whose bytes come back
 * through a static callback to the output function. Muxer, callback and writes share one
 * heap-allocated state, which records the picture in progress, the last slot and whether the
 * output has failed.
 */
#include "core/capture/picture_stream.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cerrno>
#include <limits>
#include <utility>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/pixdesc.h>
}

namespace zavo {

std::vector<std::string> picture_stream_input_options() { return {"-probesize", "32", "-f", "nut"}; }

namespace {

// Padding bits count, so bgr0 passes with 32 although only 24 carry colour, while yuv420p fails.
// An unknown name and a refused format both give AV_PIX_FMT_NONE.
AVPixelFormat four_byte_pixels(const std::string& name) {
  const AVPixelFormat pixels = av_get_pix_fmt(name.c_str());
  const AVPixFmtDescriptor* described = pixels == AV_PIX_FMT_NONE ? nullptr : av_pix_fmt_desc_get(pixels);
  if (described == nullptr || av_get_padded_bits_per_pixel(described) != 32 || av_pix_fmt_count_planes(pixels) != 1 ||
      (described->flags & (AV_PIX_FMT_FLAG_PAL | AV_PIX_FMT_FLAG_BITSTREAM | AV_PIX_FMT_FLAG_HWACCEL)) != 0)
    return AV_PIX_FMT_NONE;
  return pixels;
}

// libavformat gives its write callback a const buffer from version 61 on.
#if LIBAVFORMAT_VERSION_MAJOR >= 61
using WrittenBytes = const std::uint8_t*;
#else
using WrittenBytes = std::uint8_t*;
#endif

constexpr int kHeaderBufferBytes = 4096;

}  // namespace

bool is_picture_stream_pixel_format(const std::string& pixel_format) {
  return four_byte_pixels(pixel_format) != AV_PIX_FMT_NONE;
}

// The I/O context keeps this object's address as its opaque pointer. It lives on the heap so that
// moving a PictureStream leaves that address valid.
struct PictureStream::State {
  Out out;
  AVFormatContext* context = nullptr;
  AVIOContext* io = nullptr;
  AVStream* stream = nullptr;
  AVPacket* packet = nullptr;
  std::size_t bytes = 0;
  std::uint32_t fps = 1;
  // Starts below zero so that slot 0 counts as coming after it.
  std::int64_t last_slot = -1;
  bool failed = false;
  // The picture being written, so that the callback knows its bytes.
  const std::byte* picture = nullptr;
  std::size_t picture_size = 0;

  // Also cleans up after an open that stopped halfway, hence the null checks. A custom I/O context
  // is not freed with the format context, and its buffer is taken from io->buffer because
  // libavformat may have replaced the one it was given.
  ~State() {
    av_packet_free(&packet);
    if (context != nullptr) avformat_free_context(context);
    if (io != nullptr) {
      av_freep(&io->buffer);
      avio_context_free(&io);
    }
  }

  static int write_packet(void* opaque, WrittenBytes buffer, int size) {
    auto* self = static_cast<State*>(opaque);
    if (size <= 0) return 0;
    const auto* begin = reinterpret_cast<const std::byte*>(buffer);
    // Bytes count as lent only if the whole span lies inside the current picture. For a 32-byte
    // picture at p, the span p to p + 32 is lent, while header bytes from the muxer's own buffers
    // are not.
    const bool lent = self->picture != nullptr && begin >= self->picture &&
                      begin + size <= self->picture + self->picture_size;
    if (!self->out(std::span(begin, static_cast<std::size_t>(size)), lent)) {
      self->failed = true;
      return AVERROR(EPIPE);
    }
    return size;
  }
};

PictureStream::PictureStream(std::unique_ptr<State> state) : state_(std::move(state)) {}
PictureStream::PictureStream(PictureStream&&) noexcept = default;
PictureStream& PictureStream::operator=(PictureStream&&) noexcept = default;
PictureStream::~PictureStream() = default;

std::size_t PictureStream::picture_bytes() const { return state_->bytes; }

Result<PictureStream> PictureStream::open(const PictureStreamFormat& format, Out out) {
  const AVPixelFormat pixels = four_byte_pixels(format.pixel_format);
  // The packet's size is an int, which bounds a picture: 32768 x 16384 x 4 is 2147483648, one byte
  // too many.
  if (format.width == 0 || format.height == 0 ||
      std::uint64_t{format.width} * format.height * 4 > static_cast<std::uint64_t>(std::numeric_limits<int>::max())) {
    return fail(CoreError::invalid(fmt::format("a video stream cannot carry pictures of {}x{}", format.width,
                                               format.height)));
  }
  if (pixels == AV_PIX_FMT_NONE) {
    return fail(CoreError::invalid(fmt::format("a video stream cannot carry pixels of {}", format.pixel_format)));
  }
  auto state = std::make_unique<State>();
  state->out = std::move(out);
  state->bytes = std::size_t{format.width} * format.height * 4;
  // A zero rate would put a zero denominator into the time base.
  state->fps = std::max<std::uint32_t>(format.fps, 1);
  const auto no_memory = [] { return fail(CoreError::invalid("no memory for the video stream")); };
  if (avformat_alloc_output_context2(&state->context, av_guess_format("nut", nullptr, nullptr), nullptr, nullptr) <
      0) {
    return fail(CoreError::unsupported("this libavformat cannot write NUT"));
  }
  auto* header_buffer = static_cast<unsigned char*>(av_malloc(kHeaderBufferBytes));
  if (header_buffer == nullptr) return no_memory();
  state->io = avio_alloc_context(header_buffer, kHeaderBufferBytes, 1, state.get(), nullptr, &State::write_packet,
                                 nullptr);
  if (state->io == nullptr) {
    // Without an I/O context nothing owns this buffer yet, so the state's destructor would not
    // free it.
    av_free(header_buffer);
    return no_memory();
  }
  // Large writes (the pictures) reach the callback as they are, uncopied.
  state->io->direct = 1;
  state->io->seekable = 0;
  state->context->pb = state->io;
  // Custom I/O leaves closing pb to this code; bit-exact output keeps the library's version string
  // out of the header.
  state->context->flags |= AVFMT_FLAG_CUSTOM_IO | AVFMT_FLAG_BITEXACT;
  // NUT's pipe mode is of its version 4, which libavformat writes when asked.
  state->context->strict_std_compliance = FF_COMPLIANCE_EXPERIMENTAL;
  state->stream = avformat_new_stream(state->context, nullptr);
  state->packet = av_packet_alloc();
  if (state->stream == nullptr || state->packet == nullptr) return no_memory();
  AVCodecParameters* codec = state->stream->codecpar;
  codec->codec_type = AVMEDIA_TYPE_VIDEO;
  codec->codec_id = AV_CODEC_ID_RAWVIDEO;
  codec->format = pixels;
  codec->width = static_cast<int>(format.width);
  codec->height = static_cast<int>(format.height);
  codec->codec_tag = avcodec_pix_fmt_to_codec_tag(pixels);
  // This is only a request: writing the header may choose a finer time base, which is why write()
  // rescales slots instead of using them as timestamps.
  state->stream->time_base = AVRational{1, static_cast<int>(state->fps)};
  state->stream->avg_frame_rate = AVRational{static_cast<int>(state->fps), 1};
  AVDictionary* options = nullptr;
  av_dict_set(&options, "syncpoints", "none", 0);
  const int written = avformat_write_header(state->context, &options);
  av_dict_free(&options);
  if (written < 0 || state->failed) {
    return fail(state->failed ? CoreError::from_errno(EPIPE)
                              : CoreError::invalid("libavformat refused the video stream's header"));
  }
  // Pushes out any header bytes still buffered, so a refusal shows here and not at the first
  // picture.
  avio_flush(state->io);
  if (state->failed || state->io->error < 0) return fail(CoreError::from_errno(EPIPE));
  return PictureStream(std::move(state));
}

// The argument checks come before any state changes, so a call refused for its length or slot
// leaves the stream usable. A failed output is final.
Result<void> PictureStream::write(std::span<const std::byte> picture, std::uint64_t slot) {
  State& s = *state_;
  if (picture.size() != s.bytes) {
    return fail(CoreError::invalid(fmt::format("a picture of {} bytes in a stream of {}", picture.size(), s.bytes)));
  }
  // The upper bound keeps the cast to a signed number positive. After slot 0, slot 10 is accepted
  // and leaves a gap; a second slot 10 is refused.
  if (slot > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max() / 2) ||
      static_cast<std::int64_t>(slot) <= s.last_slot) {
    return fail(CoreError::invalid(fmt::format("slot {} does not come after {}", slot, s.last_slot)));
  }
  if (s.failed) return fail(CoreError::from_errno(EPIPE));
  const AVRational slots{1, static_cast<int>(s.fps)};
  AVPacket* packet = s.packet;
  // The packet points at the caller's memory; libavformat does not keep it.
  packet->data = const_cast<std::uint8_t*>(reinterpret_cast<const std::uint8_t*>(picture.data()));
  packet->size = static_cast<int>(picture.size());
  packet->pts = packet->dts = av_rescale_q(static_cast<std::int64_t>(slot), slots, s.stream->time_base);
  packet->duration = av_rescale_q(1, slots, s.stream->time_base);
  // Raw pictures do not depend on one another, so every one is a key frame.
  packet->flags = AV_PKT_FLAG_KEY;
  packet->stream_index = 0;
  s.picture = picture.data();
  s.picture_size = picture.size();
  // The interleaving variant would copy a packet that is not reference-counted in order to queue
  // it; this call hands the caller's memory straight to the muxer.
  const int written = av_write_frame(s.context, packet);
  // Flushed while s.picture is still set, so that the callback can still recognise picture bytes
  // and nothing of this picture waits for the next write.
  if (written >= 0) avio_flush(s.io);
  // The memory belongs to the caller and may be reused after the return, so no pointer to it stays
  // behind.
  s.picture = nullptr;
  s.picture_size = 0;
  packet->data = nullptr;
  packet->size = 0;
  // The callback's refusal may surface in the return value, the flag or the I/O context's error,
  // so all three are checked.
  if (written < 0 || s.failed || s.io->error < 0) {
    s.failed = true;
    return fail(CoreError::from_errno(EPIPE));
  }
  s.last_slot = static_cast<std::int64_t>(slot);
  return {};
}

}  // namespace zavo
