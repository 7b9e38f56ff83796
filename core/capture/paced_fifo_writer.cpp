/*
 * Writes the newest picture into FFmpeg's FIFO once per time slot, from a thread of its own.
 * Producers swap pictures into a mutex-guarded slot; the thread copies that slot, lends the
 * picture's bytes or a fitted copy to the pipe, and keeps the owner until the pipe's count of
 * consumed bytes has passed them. FramePacer decides which slot is due, and start has to succeed
 * before anything is written. The shared stop flag ends the loop, and each way out of the thread
 * goes through finish.
 */
#include "core/capture/paced_fifo_writer.hpp"

#include <algorithm>
#include <deque>
#include <span>
#include <system_error>
#include <utility>

#include <fmt/format.h>

#include "core/base/thread_name.hpp"
#include "core/capture/frame_fit.hpp"
#include "core/capture/picture_stream.hpp"

namespace zavo {

FramePacer::FramePacer(std::uint32_t fps, clock::time_point start) : fps_(std::max<std::uint32_t>(fps, 1)), start_(start) {}

std::uint64_t FramePacer::slot(clock::time_point now) const {
  const auto elapsed = std::chrono::duration_cast<std::chrono::nanoseconds>(now - start_).count();
  if (elapsed <= 0) return 0;
  // The product is taken in 128 bits so that a long run cannot overflow it, and the division
  // rounds down. At 60 fps, 16,666,666 ns still lies in slot 0 and 16,666,667 ns in slot 1.
  return static_cast<std::uint64_t>((static_cast<unsigned __int128>(elapsed) * fps_) / 1'000'000'000);
}

FramePacer::clock::time_point FramePacer::next() const {
  // Rounds up, the counterpart of the rounding down in slot: slot 1 at 60 fps begins at 16,666,667
  // ns. One nanosecond less would wake the writer while slot 0 still lasts, with nothing to write.
  const auto offset = std::chrono::nanoseconds(static_cast<std::int64_t>(
      (static_cast<unsigned __int128>(next_) * 1'000'000'000 + fps_ - 1) / fps_));
  return start_ + offset;
}

PacedPicture PacedPicture::of(std::shared_ptr<const std::vector<std::byte>> buffer, std::uint32_t width,
                              std::uint32_t height) {
  PacedPicture picture;
  // A missing or too small buffer leaves pixels null, and set_picture ignores such a picture, so
  // no read can pass the buffer's end.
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
    // A count of 1 means that only this pool holds the buffer, so resizing it, which may move its
    // memory, disturbs no reader. Its old bytes are not cleared; the caller has to overwrite them.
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

// Bytes the FIFO lends from memory that must stay as it is until FFmpeg has
// read up to `end` (a count of the pipe's bytes).
struct Lent {
  std::shared_ptr<const void> holder;
  std::uint64_t end = 0;
};

// Everything the thread works with. The raw pointers lead into the writer's Shared block, which
// the thread's lambda keeps alive by holding its shared_ptr.
struct WriterThread {
  platform::ServerPipe pipe;
  PacedFormat format;
  std::shared_ptr<audio::PaceClock> clock;
  std::shared_ptr<std::atomic<bool>> stop;
  std::shared_ptr<std::atomic<bool>> ended;
  std::shared_ptr<PictureCounts> counts;
  std::mutex* mutex = nullptr;
  PacedPicture* newest = nullptr;
  std::uint64_t* serial = nullptr;
  std::atomic<std::int64_t>* next_write = nullptr;

  // In the order written, so the ends only rise and letting go from the front is enough. With ends
  // at 1000 and 2000 and 1500 bytes read, only the first entry goes.
  std::deque<Lent> lent;
  // Fitted copies: the buffer of the newest, and the picture it was made of.
  PictureBuffers fitted_buffers;
  std::shared_ptr<std::vector<std::byte>> fitted;
  std::uint64_t fitted_serial = 0;

  // What FFmpeg has read is no longer lent.
  void let_go_of_read() {
    const std::uint64_t read = pipe.consumed();
    while (!lent.empty() && lent.front().end <= read) lent.pop_front();
  }

  // The bytes to write for `picture` and what keeps them: its own when it is
  // what the FIFO takes, else a fitted copy (made again only for a picture
  // set anew); black before any picture.
  std::pair<std::span<const std::byte>, std::shared_ptr<const void>> frame(
      const PacedPicture& picture, std::uint64_t picture_serial,
      const std::shared_ptr<const std::vector<std::byte>>& black) {
    const std::size_t row = std::size_t{format.width} * 4;
    if (picture.pixels == nullptr) return {*black, black};
    const std::size_t stride = picture.stride == 0 ? std::size_t{picture.width} * 4 : picture.stride;
    // All four conditions must hold to lend the producer's memory as it is; a padded row alone
    // would shift every row after it.
    if (picture.width == format.width && picture.height == format.height && stride == row &&
        picture.order == PixelOrder::bgrx) {
      return {{picture.pixels, row * format.height}, picture.owner};
    }
    if (!fitted || fitted_serial != picture_serial) {
      // The old copy is dropped before a buffer is taken, so the pool can reuse it at once if
      // FFmpeg has read it. If it is still lent, its entry in lent holds it and the pool gives
      // another.
      fitted.reset();
      auto buffer = fitted_buffers.take(row * format.height);
      copy_frame_fit({picture.pixels, stride * (picture.height - 1) + std::size_t{picture.width} * 4}, picture.width,
                     picture.height, stride, *buffer, format.width, format.height,
                     picture.order == PixelOrder::rgbx);
      fitted = std::move(buffer);
      fitted_serial = picture_serial;
    }
    return {*fitted, fitted};
  }

  void run() {
    name_this_thread("video-fifo");
    if (!pipe.connect(*stop) || !pipe.connected() || stop->load()) {
      finish();
      return;
    }
    // Slot 0 begins as FFmpeg opened the FIFO.
    FramePacer pacer(format.fps, clock->now());
    // The header goes as a copy, the pictures' bytes are lent to the pipe.
    auto stream = PictureStream::open(
        PictureStreamFormat{format.width, format.height, format.pixel_format, format.fps},
        [this](std::span<const std::byte> bytes, bool picture) {
          return static_cast<bool>(picture ? pipe.splice_all(bytes, *stop) : pipe.write_all(bytes, *stop));
        });
    if (!stream) {
      finish();
      return;
    }
    const auto black =
        std::make_shared<const std::vector<std::byte>>(std::size_t{format.width} * format.height * 4, std::byte{0});
    while (!stop->load()) {
      const time_point now = clock->now();
      // The slot is fixed before the write and stamps the picture, however long the write then
      // waits. Slot 0 already counts as one slot due, hence the + 1.
      const std::uint64_t slot = pacer.slot(now);
      counts->due.store(slot + 1);
      // Done before frame, so that buffers read by now are free for a new fitted copy.
      let_go_of_read();
      if (pacer.wants(now)) {
        PacedPicture picture;
        std::uint64_t picture_serial = 0;
        {
          // Only the description and its owner are copied under the lock. Fitting and writing
          // happen outside it, so a slow FFmpeg does not hold up set_picture.
          std::lock_guard lock(*mutex);
          picture = *newest;
          picture_serial = *serial;
        }
        auto [bytes, holder] = frame(picture, picture_serial, black);
        if (!stream->write(bytes, slot)) {
          finish();
          return;
        }
        // The count is read after the write, so it marks the end of this picture's bytes.
        lent.push_back({std::move(holder), pipe.written()});
        // Records the slot in which the write began. If it began in slot 3 and ended in slot 7,
        // slot 4 is next, so the loop does not sleep and writes slot 7; 4 to 6 are left out.
        pacer.wrote(slot);
        counts->taken.fetch_add(1);
      }
      next_write->store(to_ticks(pacer.next()));
      const time_point after = clock->now();
      if (pacer.next() > after) clock->sleep_for(pacer.next() - after);
    }
    finish();
  }

  // The pipe is closed before the lent memory is let go, and ended is set last, so whoever reads
  // it as true finds the FIFO closed.
  void finish() {
    pipe.close();
    lent.clear();
    fitted.reset();
    ended->store(true);
  }
};

}  // namespace

PacedFifoWriter::PacedFifoWriter(std::shared_ptr<audio::PaceClock> clock)
    : clock_(clock ? std::move(clock) : audio::steady_pace_clock()) {}

// The thread must be joined here, since destroying a joinable std::thread ends the program.
PacedFifoWriter::~PacedFifoWriter() { stop(); }

Result<void> PacedFifoWriter::start(platform::ServerPipe pipe, PacedFormat format) {
  if (started_) return fail(CoreError::invalid("the video pipe's writer was started before"));
  if (format.width == 0 || format.height == 0) {
    return fail(CoreError::invalid(fmt::format("the video pipe cannot carry pictures of {}x{}", format.width, format.height)));
  }
  if (!is_picture_stream_pixel_format(format.pixel_format)) {
    return fail(CoreError::invalid(fmt::format("the video pipe cannot carry pixels of {}", format.pixel_format)));
  }
  // Set only after the checks, so a refused format leaves the writer free for another start. From
  // here on a second start fails, even if no thread could be made.
  started_ = true;
  // A write to a FIFO without a reader would otherwise raise SIGPIPE, which by default ends the
  // process, instead of returning an error.
  platform::ignore_sigpipe();
  // Copied before the pipe moves to the thread, because stop still needs the path.
  path_ = pipe.path();
  auto body = std::make_shared<WriterThread>();
  body->pipe = std::move(pipe);
  body->format = format;
  body->clock = clock_;
  body->stop = stop_;
  body->ended = ended_;
  body->counts = counts_;
  body->mutex = &shared_->mutex;
  body->newest = &shared_->newest;
  body->serial = &shared_->serial;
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
    // The swap puts the old picture into the parameter, which outlives the lock, so an owner's
    // deleter never runs under the mutex.
    std::swap(shared_->newest, picture);
    // Raised even when the same memory is handed in again, which makes the writer fit it anew.
    ++shared_->serial;
  }
  // The picture replaced is let go here, outside the lock.
}

void PacedFifoWriter::stop() {
  // The flag comes first, so that a thread released from its wait finds it set; joining before the
  // release could wait for good.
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
