#include "core/capture/paced_fifo_writer.hpp"

#include <algorithm>
#include <span>
#include <system_error>
#include <utility>

#include <fmt/format.h>

#include "core/base/thread_name.hpp"
#include "core/capture/frame_fit.hpp"

namespace zavo {

FramePacer::FramePacer(std::uint32_t fps, clock::time_point start) : fps_(std::max<std::uint32_t>(fps, 1)), start_(start) {}

std::uint64_t FramePacer::due(clock::time_point now) const {
  const auto elapsed = std::chrono::duration_cast<std::chrono::nanoseconds>(now - start_).count();
  const std::uint64_t total =
      elapsed <= 0 ? 1 : static_cast<std::uint64_t>((static_cast<unsigned __int128>(elapsed) * fps_) / 1'000'000'000) + 1;
  return total > written_ ? total - written_ : 0;
}

FramePacer::clock::time_point FramePacer::next() const {
  const auto offset = std::chrono::nanoseconds(static_cast<std::int64_t>(
      (static_cast<unsigned __int128>(written_) * 1'000'000'000) / fps_));
  return start_ + offset;
}

PacedPicture PacedPicture::of(std::shared_ptr<const std::vector<std::byte>> buffer, std::uint32_t width,
                              std::uint32_t height) {
  PacedPicture picture;
  if (buffer && buffer->size() >= std::size_t{width} * height * 4) {
    picture.pixels = buffer->data();
    picture.width = width;
    picture.height = height;
  }
  picture.stride = std::size_t{width} * 4;
  picture.owner = std::move(buffer);
  return picture;
}

std::shared_ptr<std::vector<std::byte>> PictureBuffers::take(std::size_t bytes) {
  for (auto& buffer : buffers_) {
    if (buffer.use_count() == 1) {
      buffer->resize(bytes);
      return buffer;
    }
  }
  buffers_.push_back(std::make_shared<std::vector<std::byte>>(bytes));
  return buffers_.back();
}

namespace {

using time_point = audio::PaceClock::time_point;

std::int64_t to_ticks(time_point t) {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
}

struct WriterThread {
  platform::ServerPipe pipe;
  PacedFormat format;
  std::shared_ptr<audio::PaceClock> clock;
  std::shared_ptr<std::atomic<bool>> stop;
  std::shared_ptr<std::atomic<bool>> ended;
  std::mutex* mutex = nullptr;
  PacedPicture* newest = nullptr;
  std::uint64_t* serial = nullptr;
  std::atomic<std::uint64_t>* written = nullptr;
  std::atomic<std::int64_t>* next_write = nullptr;

  // The bytes to write for `picture`: its own when it is what the FIFO
  // takes, else the fitted copy in `fitted` (made again only for a picture
  // set anew); black before any picture.
  std::span<const std::byte> frame(const PacedPicture& picture, std::uint64_t picture_serial,
                                   std::vector<std::byte>& fitted, std::uint64_t& fitted_serial,
                                   const std::vector<std::byte>& black) {
    const std::size_t row = std::size_t{format.width} * 4;
    if (picture.pixels == nullptr) return black;
    const std::size_t stride = picture.stride == 0 ? std::size_t{picture.width} * 4 : picture.stride;
    if (picture.width == format.width && picture.height == format.height && stride == row &&
        picture.order == PixelOrder::bgrx) {
      return {picture.pixels, row * format.height};
    }
    if (fitted_serial != picture_serial || fitted.empty()) {
      fitted.resize(row * format.height);
      copy_frame_fit({picture.pixels, stride * (picture.height - 1) + std::size_t{picture.width} * 4}, picture.width,
                     picture.height, stride, fitted, format.width, format.height,
                     picture.order == PixelOrder::rgbx);
      fitted_serial = picture_serial;
    }
    return fitted;
  }

  void run() {
    name_this_thread("video-fifo");
    if (!pipe.connect(*stop) || !pipe.connected() || stop->load()) {
      finish();
      return;
    }
    const std::vector<std::byte> black(std::size_t{format.width} * format.height * 4, std::byte{0});
    std::vector<std::byte> fitted;
    std::uint64_t fitted_serial = 0;
    FramePacer pacer(format.fps, clock->now());
    while (!stop->load()) {
      std::uint64_t due = pacer.due(clock->now());
      if (due > 0) {
        PacedPicture picture;
        std::uint64_t picture_serial = 0;
        {
          std::lock_guard lock(*mutex);
          picture = *newest;
          picture_serial = *serial;
        }
        const std::span<const std::byte> bytes = frame(picture, picture_serial, fitted, fitted_serial, black);
        for (; due > 0; --due) {
          if (!pipe.write_all(bytes, *stop)) {
            finish();
            return;
          }
          pacer.wrote();
          written->fetch_add(1);
        }
      }
      next_write->store(to_ticks(pacer.next()));
      const time_point now = clock->now();
      if (pacer.next() > now) clock->sleep_for(pacer.next() - now);
    }
    finish();
  }

  void finish() {
    pipe.close();
    ended->store(true);
  }
};

}  // namespace

PacedFifoWriter::PacedFifoWriter(std::shared_ptr<audio::PaceClock> clock)
    : clock_(clock ? std::move(clock) : audio::steady_pace_clock()) {}

PacedFifoWriter::~PacedFifoWriter() { stop(); }

Result<void> PacedFifoWriter::start(platform::ServerPipe pipe, PacedFormat format) {
  if (started_) return fail(CoreError::invalid("the video pipe's writer was started before"));
  if (format.width == 0 || format.height == 0) {
    return fail(CoreError::invalid(fmt::format("the video pipe cannot carry pictures of {}x{}", format.width, format.height)));
  }
  started_ = true;
  platform::ignore_sigpipe();
  path_ = pipe.path();
  auto body = std::make_shared<WriterThread>();
  body->pipe = std::move(pipe);
  body->format = format;
  body->clock = clock_;
  body->stop = stop_;
  body->ended = ended_;
  body->mutex = &shared_->mutex;
  body->newest = &shared_->newest;
  body->serial = &shared_->serial;
  body->written = &shared_->written;
  body->next_write = &shared_->next_write;
  try {
    thread_ = std::thread([body, keep = shared_] { body->run(); });
  } catch (const std::system_error& e) {
    body->pipe.close();
    ended_->store(true);
    return fail(CoreError::unsupported(fmt::format("no thread could be started ({})", e.what())));
  }
  return {};
}

void PacedFifoWriter::set_picture(PacedPicture picture) {
  if (picture.pixels == nullptr || picture.width == 0 || picture.height == 0) return;
  {
    std::lock_guard lock(shared_->mutex);
    std::swap(shared_->newest, picture);
    ++shared_->serial;
  }
  // The picture replaced is let go here, outside the lock.
}

void PacedFifoWriter::stop() {
  stop_->store(true);
  if (!path_.empty()) platform::release_pipe_wait(path_);
  if (thread_.joinable()) thread_.join();
}

audio::PaceClock::time_point PacedFifoWriter::next_write() const {
  const std::int64_t ticks = shared_->next_write.load();
  if (ticks == 0) return clock_->now();
  return time_point(std::chrono::nanoseconds(ticks));
}

}  // namespace zavo
