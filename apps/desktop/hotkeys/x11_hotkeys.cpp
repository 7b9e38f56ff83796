/*
 * Grabs key combinations on the X root window and reports their presses and releases to a handler.
 * Registering turns a hotkey into a keycode and a modifier mask, asks the server for the grabs,
 * and records the result in two maps. The event thread looks each key press up in one of those
 * maps, so a mutex guards them. Calls that wait for the server can pull events off the socket into
 * XCB's queue, where poll() cannot see them, so those calls end by waking the thread through an
 * eventfd.
 */
#include "apps/desktop/hotkeys/x11_hotkeys.hpp"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <optional>
#include <set>
#include <vector>

#include <fmt/format.h>
#include <xcb/xcb.h>

namespace zavo::desktop {

namespace {

// Keysyms of the modifier keys. load() looks for them to learn which of Mod1 to Mod5 carries Alt,
// Super and Num Lock on this server.
constexpr std::uint32_t kNumLock = 0xff7f, kSuperL = 0xffeb, kSuperR = 0xffec, kAltL = 0xffe9, kAltR = 0xffea,
                        kMetaL = 0xffe7, kMetaR = 0xffe8;

// Makes the caller's refusal text. Other errors keep their numbers: code 3 on request 33 gives "X
// error 3 on request 33".
std::string x_error_text(const xcb_generic_error_t* e) {
  if (e->error_code == 10)  // BadAccess: another client holds the grab
    return "the key combination is already registered by another program";
  return fmt::format("X error {} on request {}", int(e->error_code), int(e->major_code));
}

}  // namespace

// Filled once by the constructor, before the thread starts, and only read afterwards, so its
// readers take no lock. The initial masks stay in force for any modifier that load() does not
// find.
struct X11Hotkeys::Keyboard {
  std::uint8_t min_keycode = 8, max_keycode = 255;
  int per_keycode = 0;
  // One row of per_keycode symbols for each keycode. With min_keycode 8 and 7 symbols a key,
  // column 1 of keycode 38 is at (38 - 8) * 7 + 1 = 211.
  std::vector<std::uint32_t> keysyms;  // (max - min + 1) * per_keycode
  std::uint16_t alt = XCB_MOD_MASK_1, super = XCB_MOD_MASK_4, num_lock = XCB_MOD_MASK_2;

  // The column is the outer loop, so a key that gives the symbol unshifted wins over a lower
  // keycode that gives it only with Shift. With no mapping loaded, per_keycode is 0 and nothing is
  // found.
  std::optional<std::uint8_t> keycode_of(std::uint32_t keysym) const {
    // The unshifted symbol first, then the shifted one.
    for (int column = 0; column < std::min(per_keycode, 2); ++column)
      for (int code = min_keycode; code <= max_keycode; ++code)
        if (keysyms[std::size_t((code - min_keycode) * per_keycode + column)] == keysym) return std::uint8_t(code);
    return std::nullopt;
  }
  bool has_symbol(std::uint8_t code, std::uint32_t keysym) const {
    // Keeps the index below inside the table, as the code comes from a different reply, the
    // modifier mapping.
    if (code < min_keycode || code > max_keycode) return false;
    for (int c = 0; c < per_keycode; ++c)
      if (keysyms[std::size_t((code - min_keycode) * per_keycode + c)] == keysym) return true;
    return false;
  }

  void load(xcb_connection_t* conn) {
    const xcb_setup_t* setup = xcb_get_setup(conn);
    min_keycode = setup->min_keycode;
    max_keycode = setup->max_keycode;
    auto cookie = xcb_get_keyboard_mapping(conn, min_keycode, std::uint8_t(max_keycode - min_keycode + 1));
    if (auto* reply = xcb_get_keyboard_mapping_reply(conn, cookie, nullptr)) {
      per_keycode = reply->keysyms_per_keycode;
      const xcb_keysym_t* syms = xcb_get_keyboard_mapping_keysyms(reply);
      keysyms.assign(syms, syms + xcb_get_keyboard_mapping_keysyms_length(reply));
      std::free(reply);
    }
    auto mods = xcb_get_modifier_mapping(conn);
    // This must follow the keyboard mapping: has_symbol() reads the table filled above. If this
    // reply fails, the default masks remain.
    if (auto* reply = xcb_get_modifier_mapping_reply(conn, mods, nullptr)) {
      const int per = reply->keycodes_per_modifier;
      const xcb_keycode_t* codes = xcb_get_modifier_mapping_keycodes(reply);
      std::optional<std::uint16_t> found_alt, found_super, found_num;
      for (int mod = 3; mod < 8; ++mod) {  // Mod1 to Mod5
        // The bit position is the modifier's index: Mod1 is 3, giving 8, and Mod4 is 6, giving 64.
        const std::uint16_t mask = std::uint16_t(1u << mod);
        for (int i = 0; i < per; ++i) {
          const std::uint8_t code = codes[mod * per + i];
          // Zero marks an unused slot in a modifier's row, not a key.
          if (code == 0) continue;
          if (!found_num && has_symbol(code, kNumLock)) found_num = mask;
          if (!found_super && (has_symbol(code, kSuperL) || has_symbol(code, kSuperR))) found_super = mask;
          if (!found_alt && (has_symbol(code, kAltL) || has_symbol(code, kAltR) || has_symbol(code, kMetaL) ||
                             has_symbol(code, kMetaR)))
            found_alt = mask;
        }
      }
      std::free(reply);
      alt = found_alt.value_or(alt);
      super = found_super.value_or(super);
      num_lock = found_num.value_or(num_lock);
    }
  }

  std::uint16_t mask_of(std::uint8_t modifiers) const {
    std::uint16_t m = 0;
    if (modifiers & kShift) m |= XCB_MOD_MASK_SHIFT;
    if (modifiers & kCtrl) m |= XCB_MOD_MASK_CONTROL;
    if (modifiers & kAlt) m |= alt;
    if (modifiers & kSuper) m |= super;
    return m;
  }
  // The bits of an event's state that tell hotkeys apart; the lock keys are left out. With the
  // default masks this is 0x4d, so Ctrl+Alt with Num Lock on, 0x1c, becomes 0x0c, the mask that
  // mask_of() gives for Ctrl+Alt.
  std::uint16_t relevant() const {
    return std::uint16_t(XCB_MOD_MASK_SHIFT | XCB_MOD_MASK_CONTROL | alt | super);
  }
  // The order is fixed: register_hotkey() pairs the answers with these masks by index.
  std::vector<std::uint16_t> lock_variants() const {
    return {0, XCB_MOD_MASK_LOCK, num_lock, std::uint16_t(XCB_MOD_MASK_LOCK | num_lock)};
  }
};

std::expected<std::unique_ptr<X11Hotkeys>, std::string> X11Hotkeys::open(const std::string& display,
                                                                         HotkeyHandler handler) {
  int screen_number = 0;
  xcb_connection_t* conn = xcb_connect(display.empty() ? nullptr : display.c_str(), &screen_number);
  // xcb_connect() returns an object even when it fails, and that object too must be given to
  // xcb_disconnect().
  if (xcb_connection_has_error(conn)) {
    xcb_disconnect(conn);
    return std::unexpected(fmt::format("cannot open the X display \"{}\"", display));
  }
  xcb_screen_iterator_t it = xcb_setup_roots_iterator(xcb_get_setup(conn));
  for (int i = 0; i < screen_number && it.rem; ++i) xcb_screen_next(&it);
  if (!it.rem) {
    xcb_disconnect(conn);
    return std::unexpected(std::string("the X display has no such screen"));
  }
  // From here the object owns the connection, so the error return below needs no disconnect of its
  // own.
  auto self = std::unique_ptr<X11Hotkeys>(new X11Hotkeys(conn, it.data->root, std::move(handler)));
  if (self->wake_fd_ < 0) return std::unexpected(std::string("cannot make the hotkey thread's wake-up descriptor"));
  // Started last, when every member is set. The raw pointer stays valid when the unique_ptr is
  // moved, and the destructor joins the thread before the object goes.
  self->thread_ = std::thread([p = self.get()] { p->run(); });
  return self;
}

X11Hotkeys::X11Hotkeys(xcb_connection_t* conn, std::uint32_t root, HotkeyHandler handler)
    : conn_(conn), root_(root), handler_(std::move(handler)), keyboard_(std::make_unique<Keyboard>()) {
  keyboard_->load(conn_);
  wake_fd_ = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
}

// Adds one to the eventfd's counter. Several wakes before the thread reads it merge into one,
// which is enough, since the thread then drains the whole event queue.
void X11Hotkeys::wake() {
  const std::uint64_t one = 1;
  (void)!write(wake_fd_, &one, sizeof one);
}

X11Hotkeys::~X11Hotkeys() {
  if (thread_.joinable()) {
    // Set before the wake-up, so that the thread finds the flag when it reads the eventfd. The
    // join comes before the closing below because run() uses both descriptors.
    stopping_ = true;
    wake();
    thread_.join();
  }
  if (wake_fd_ >= 0) close(wake_fd_);
  xcb_disconnect(conn_);  // the server releases every grab of the connection
}

std::expected<void, std::string> X11Hotkeys::register_hotkey(const Hotkey& hotkey) {
  if (xcb_connection_has_error(conn_)) return std::unexpected(std::string("the X connection is closed"));
  const auto keycode = keyboard_->keycode_of(hotkey.keysym());
  if (!keycode) return std::unexpected(fmt::format("no key of this keyboard gives {}", hotkey.text()));
  const std::uint16_t mask = keyboard_->mask_of(hotkey.modifiers);
  // Held until the maps are filled. A press that arrives as soon as the server grants the grab
  // waits in run() for this lock and then finds its id.
  std::lock_guard lock(mutex_);
  // Registering the same id again succeeds without asking the server.
  if (grabs_.contains(hotkey.id())) return {};
  std::vector<xcb_void_cookie_t> cookies;
  // All four requests go out before any answer is awaited, which saves a round trip for each.
  for (std::uint16_t extra : keyboard_->lock_variants())
    cookies.push_back(xcb_grab_key_checked(conn_, 1, root_, std::uint16_t(mask | extra), *keycode,
                                           XCB_GRAB_MODE_ASYNC, XCB_GRAB_MODE_ASYNC));
  std::optional<std::string> refusal;
  std::vector<std::uint16_t> taken;
  const auto variants = keyboard_->lock_variants();
  // The loop goes on after a refusal, to learn which variants were granted and must be released.
  for (std::size_t i = 0; i < cookies.size(); ++i) {
    if (xcb_generic_error_t* e = xcb_request_check(conn_, cookies[i])) {
      if (!refusal) refusal = x_error_text(e);
      std::free(e);
    } else {
      taken.push_back(variants[i]);
    }
  }
  if (refusal) {
    for (std::uint16_t extra : taken) xcb_ungrab_key(conn_, *keycode, root_, std::uint16_t(mask | extra));
    // Nothing waits for an answer to these unchecked requests, so they must be flushed to leave
    // the output buffer.
    xcb_flush(conn_);
    wake();
    return std::unexpected(*refusal);
  }
  grabs_[hotkey.id()] = {*keycode, mask};
  by_key_[{*keycode, mask}] = hotkey.id();
  wake();  // waiting for the answers may have queued events for the thread
  return {};
}

// Both callers hold mutex_ and drop the map entries only after success, so a failed hotkey stays
// recorded and can be tried again.
std::expected<void, std::string> X11Hotkeys::ungrab(std::uint8_t keycode, std::uint16_t mask) {
  std::vector<xcb_void_cookie_t> cookies;
  for (std::uint16_t extra : keyboard_->lock_variants())
    cookies.push_back(xcb_ungrab_key_checked(conn_, keycode, root_, std::uint16_t(mask | extra)));
  std::optional<std::string> failure;
  for (auto c : cookies)
    if (xcb_generic_error_t* e = xcb_request_check(conn_, c)) {
      if (!failure) failure = x_error_text(e);
      std::free(e);
    }
  wake();  // waiting for the answers may have queued events for the thread
  if (failure) return std::unexpected(*failure);
  // xcb_request_check() also returns null on a broken connection, so the absence of an error alone
  // does not prove success.
  if (xcb_connection_has_error(conn_)) return std::unexpected(std::string("the X connection is closed"));
  return {};
}

std::expected<void, std::string> X11Hotkeys::unregister_hotkey(const Hotkey& hotkey) {
  std::lock_guard lock(mutex_);
  auto it = grabs_.find(hotkey.id());
  if (it == grabs_.end()) return {};
  auto done = ungrab(it->second.keycode, it->second.mask);
  if (!done) return done;
  by_key_.erase({it->second.keycode, it->second.mask});
  grabs_.erase(it);
  return {};
}

// Stops at the first failure; that hotkey and those after it stay registered.
std::expected<void, std::string> X11Hotkeys::unregister_all() {
  std::lock_guard lock(mutex_);
  while (!grabs_.empty()) {
    auto it = grabs_.begin();
    auto done = ungrab(it->second.keycode, it->second.mask);
    if (!done) return done;
    by_key_.erase({it->second.keycode, it->second.mask});
    grabs_.erase(it);
  }
  return {};
}

void X11Hotkeys::run() {
  std::map<std::uint8_t, std::uint32_t> down;              // keycode -> id of the hotkey held
  std::map<std::uint8_t, xcb_timestamp_t> last_release;    // keycode -> time of its last release
  xcb_generic_event_t* pending = nullptr;                  // an event read ahead while looking for a repeat
  const int x_fd = xcb_get_file_descriptor(conn_);
  // Frees the event read ahead on every return. It holds a reference, so it sees the value at that
  // moment, which may be null.
  struct FreePending {
    xcb_generic_event_t*& e;
    ~FreePending() { std::free(e); }
  } free_pending{pending};
  while (true) {
    // The event read ahead goes first, which keeps the server's order.
    xcb_generic_event_t* ev = pending ? std::exchange(pending, nullptr) : xcb_poll_for_event(conn_);
    if (ev == nullptr) {
      if (xcb_connection_has_error(conn_)) return;
      pollfd fds[2] = {{x_fd, POLLIN, 0}, {wake_fd_, POLLIN, 0}};
      if (poll(fds, 2, -1) < 0 && errno != EINTR) return;
      if (fds[1].revents & POLLIN) {
        // Reading resets the counter; otherwise poll() would return at once every time.
        std::uint64_t n;
        (void)!read(wake_fd_, &n, sizeof n);
        if (stopping_) return;
      }
      continue;
    }
    // The top bit only marks events sent by another client with SendEvent.
    const std::uint8_t type = ev->response_type & 0x7f;
    if (type == XCB_KEY_PRESS) {
      auto* k = reinterpret_cast<xcb_key_press_event_t*>(ev);
      const std::uint16_t mods = k->state & keyboard_->relevant();
      std::optional<std::uint32_t> id;
      {
        // The lock covers only the lookup, so the handler runs without it and may itself register
        // or unregister hotkeys.
        std::lock_guard lock(mutex_);
        if (auto it = by_key_.find({k->detail, mods}); it != by_key_.end()) id = it->second;
      }
      if (id) {
        auto rel = last_release.find(k->detail);
        // The second test catches a repeat whose press was not yet queued when its release was
        // handled: release and press both at time 5000 still match here.
        const bool repeat = down.contains(k->detail) || (rel != last_release.end() && rel->second == k->time);
        down[k->detail] = *id;
        if (repeat)
          repeats_ignored_.fetch_add(1);
        else if (handler_)
          handler_(*id, KeyState::Pressed);
      }
    } else if (type == XCB_KEY_RELEASE) {
      auto* k = reinterpret_cast<xcb_key_release_event_t*>(ev);
      // Matched by keycode alone, as the modifiers may be let go before the key. The id comes from
      // `down`, not from by_key_, which may have changed since the press.
      if (auto it = down.find(k->detail); it != down.end()) {
        // Auto-repeat sends a release and a press with the same time.
        xcb_generic_event_t* next = xcb_poll_for_queued_event(conn_);
        auto* np = reinterpret_cast<xcb_key_press_event_t*>(next);
        // A repeat drops both events and leaves the key in `down`, so the handler hears nothing.
        if (next && (next->response_type & 0x7f) == XCB_KEY_PRESS && np->detail == k->detail && np->time == k->time) {
          repeats_ignored_.fetch_add(1);
          std::free(next);
        } else {
          pending = next;
          const std::uint32_t id = it->second;
          down.erase(it);
          last_release[k->detail] = k->time;
          if (handler_) handler_(id, KeyState::Released);
        }
      }
    }
    std::free(ev);
  }
}

}  // namespace zavo::desktop
