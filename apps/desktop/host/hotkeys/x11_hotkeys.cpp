#include "apps/desktop/host/hotkeys/x11_hotkeys.hpp"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <optional>
#include <set>
#include <vector>

#include <fmt/format.h>
#include <xcb/screensaver.h>
#include <xcb/xcb.h>
#include <xcb/xinput.h>
// xcb's XKB header names a field "explicit", a keyword of C++.
#define explicit explicit_field
#include <xcb/xkb.h>
#undef explicit
#include <xkbcommon/xkbcommon-x11.h>
#include <xkbcommon/xkbcommon.h>

namespace zavo::desktop {

namespace {

constexpr std::uint32_t kNumLock = 0xff7f, kSuperL = 0xffeb, kSuperR = 0xffec, kAltL = 0xffe9, kAltR = 0xffea,
                        kMetaL = 0xffe7, kMetaR = 0xffe8;

std::string no_key_text(const Hotkey& hotkey) { return fmt::format("no key of this keyboard gives {}", hotkey.text()); }

std::string x_error_text(const xcb_generic_error_t* e) {
  if (e->error_code == 10)  // BadAccess: another client holds the grab
    return "the key combination is already registered by another program";
  return fmt::format("X error {} on request {}", int(e->error_code), int(e->major_code));
}

}  // namespace

struct X11Hotkeys::Keyboard {
  std::uint8_t min_keycode = 8, max_keycode = 255;
  int per_keycode = 0;
  std::vector<std::uint32_t> keysyms;  // (max - min + 1) * per_keycode
  std::uint16_t alt = XCB_MOD_MASK_1, super = XCB_MOD_MASK_4, num_lock = XCB_MOD_MASK_2;
  std::map<std::uint8_t, std::uint16_t> modifier_keys;  // keycode -> modifier bit, Lock left out
  // The XKB keymap with every group (layout); none on a server without XKB,
  // where the core keymap's first group serves.
  std::shared_ptr<xkb_keymap> xkb;
  std::uint32_t group = 0;  // the locked group (the layout in use)

  // The key that gives `keysym`: in a group of the keymap, the unshifted
  // symbol first, then the shifted one, each looked for in the group in use
  // and then in the others in their order; where no group gives it, the key
  // at `position` (a key of the typing block, where the page recorded it). A
  // grab cannot name a group (the server refuses group bits in its
  // modifiers), so the key found holds in every group, and a change of the
  // group in use looks again.
  std::optional<std::uint8_t> keycode_of(std::uint32_t keysym, std::string_view position = {}) const {
    if (!xkb) {
      for (int column = 0; column < std::min(per_keycode, 2); ++column)
        for (int code = min_keycode; code <= max_keycode; ++code)
          if (keysyms[std::size_t((code - min_keycode) * per_keycode + column)] == keysym) return std::uint8_t(code);
      return std::nullopt;
    }
    xkb_keymap* map = xkb.get();
    const xkb_layout_index_t layouts = xkb_keymap_num_layouts(map);
    for (xkb_level_index_t level = 0; level < 2; ++level)
      for (xkb_layout_index_t i = 0; i < layouts; ++i) {
        const xkb_layout_index_t layout = (group + i) % layouts;
        for (int code = min_keycode; code <= max_keycode; ++code) {
          if (layout >= xkb_keymap_num_layouts_for_key(map, xkb_keycode_t(code))) continue;
          const xkb_keysym_t* syms = nullptr;
          const int n = xkb_keymap_key_get_syms_by_level(map, xkb_keycode_t(code), layout, level, &syms);
          for (int k = 0; k < n; ++k)
            if (syms[k] == keysym) return std::uint8_t(code);
        }
      }
    if (!position.empty()) {
      const xkb_keycode_t code = xkb_keymap_key_by_name(map, std::string(position).c_str());
      if (code != XKB_KEYCODE_INVALID && code >= min_keycode && code <= max_keycode) return std::uint8_t(code);
    }
    return std::nullopt;
  }
  bool has_symbol(std::uint8_t code, std::uint32_t keysym) const {
    if (code < min_keycode || code > max_keycode) return false;
    for (int c = 0; c < per_keycode; ++c)
      if (keysyms[std::size_t((code - min_keycode) * per_keycode + c)] == keysym) return true;
    return false;
  }

  // The XKB keymap of the core keyboard, and the group in use; left without
  // one when the server has no XKB (`device` below 0).
  void load_xkb(xcb_connection_t* conn, std::int32_t device, xkb_context* context) {
    if (device < 0 || !context) return;
    if (xkb_keymap* map = xkb_x11_keymap_new_from_device(context, conn, device, XKB_KEYMAP_COMPILE_NO_FLAGS))
      xkb.reset(map, xkb_keymap_unref);
    auto* state = xcb_xkb_get_state_reply(conn, xcb_xkb_get_state(conn, xcb_xkb_device_spec_t(device)), nullptr);
    if (state) {
      group = state->lockedGroup;
      std::free(state);
    }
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
    if (auto* reply = xcb_get_modifier_mapping_reply(conn, mods, nullptr)) {
      const int per = reply->keycodes_per_modifier;
      const xcb_keycode_t* codes = xcb_get_modifier_mapping_keycodes(reply);
      std::optional<std::uint16_t> found_alt, found_super, found_num;
      for (int mod = 0; mod < 8; ++mod) {  // Shift, Lock, Control, Mod1 to Mod5
        if (mod == 1) continue;           // Caps Lock never counts
        const std::uint16_t mask = std::uint16_t(1u << mod);
        for (int i = 0; i < per; ++i) {
          const std::uint8_t code = codes[mod * per + i];
          if (code == 0) continue;
          modifier_keys.emplace(code, mask);
          if (mod < 3) continue;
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
  std::uint16_t relevant() const {
    return std::uint16_t(XCB_MOD_MASK_SHIFT | XCB_MOD_MASK_CONTROL | alt | super);
  }
  std::vector<std::uint16_t> lock_variants() const {
    return {0, XCB_MOD_MASK_LOCK, num_lock, std::uint16_t(XCB_MOD_MASK_LOCK | num_lock)};
  }
};


std::expected<std::unique_ptr<X11Hotkeys>, std::string> X11Hotkeys::open(const std::string& display,
                                                                         HotkeyHandler handler) {
  int screen_number = 0;
  xcb_connection_t* conn = xcb_connect(display.empty() ? nullptr : display.c_str(), &screen_number);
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
  auto self = std::unique_ptr<X11Hotkeys>(new X11Hotkeys(conn, it.data->root, std::move(handler)));
  if (self->wake_fd_ < 0) return std::unexpected(std::string("cannot make the hotkey thread's wake-up descriptor"));
  self->thread_ = std::thread([p = self.get()] { p->run(); });
  return self;
}

X11Hotkeys::X11Hotkeys(xcb_connection_t* conn, std::uint32_t root, HotkeyHandler handler)
    : conn_(conn), root_(root), handler_(std::move(handler)), keyboard_(std::make_unique<Keyboard>()) {
  select_xkb();
  keyboard_->load(conn_);
  keyboard_->load_xkb(conn_, xkb_device_, xkb_context_.get());
  keymaps_read_ = 1;
  filter_.set_modifier_keys(keyboard_->modifier_keys, keyboard_->relevant());
  select_extensions();
  read_held_modifiers();
  wake_fd_ = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
}

// XKB on this connection: the keymap with all its groups, and its
// notifications of a new keymap (setxkbmap, another keyboard), of a changed
// one and of another group put in use. Without XKB the core keymap and its
// MappingNotify serve.
void X11Hotkeys::select_xkb() {
  std::uint8_t first_event = 0;
  if (!xkb_x11_setup_xkb_extension(conn_, XKB_X11_MIN_MAJOR_XKB_VERSION, XKB_X11_MIN_MINOR_XKB_VERSION,
                                   XKB_X11_SETUP_XKB_EXTENSION_NO_FLAGS, nullptr, nullptr, &first_event, nullptr))
    return;
  const std::int32_t device = xkb_x11_get_core_keyboard_device_id(conn_);
  if (device < 0) return;
  xkb_context* context = xkb_context_new(XKB_CONTEXT_NO_FLAGS);
  if (!context) return;
  xkb_context_.reset(context, xkb_context_unref);
  const std::uint16_t events =
      XCB_XKB_EVENT_TYPE_NEW_KEYBOARD_NOTIFY | XCB_XKB_EVENT_TYPE_MAP_NOTIFY | XCB_XKB_EVENT_TYPE_STATE_NOTIFY;
  const std::uint16_t map_parts = XCB_XKB_MAP_PART_KEY_TYPES | XCB_XKB_MAP_PART_KEY_SYMS |
                                  XCB_XKB_MAP_PART_MODIFIER_MAP | XCB_XKB_MAP_PART_EXPLICIT_COMPONENTS |
                                  XCB_XKB_MAP_PART_KEY_ACTIONS | XCB_XKB_MAP_PART_VIRTUAL_MODS |
                                  XCB_XKB_MAP_PART_VIRTUAL_MOD_MAP;
  xcb_xkb_select_events_details_t details{};
  details.affectNewKeyboard = XCB_XKB_NKN_DETAIL_KEYCODES;
  details.newKeyboardDetails = XCB_XKB_NKN_DETAIL_KEYCODES;
  details.affectState = XCB_XKB_STATE_PART_GROUP_LOCK;
  details.stateDetails = XCB_XKB_STATE_PART_GROUP_LOCK;
  if (xcb_generic_error_t* e = xcb_request_check(
          conn_, xcb_xkb_select_events_aux_checked(conn_, xcb_xkb_device_spec_t(device), events, 0, 0, map_parts,
                                                   map_parts, &details))) {
    std::free(e);
    return;
  }
  xkb_device_ = device;
  xkb_event_ = first_event;
}

// Raw key events on the root window, and the screen saver's changes. XInput
// 2.1 or later is asked for: from 2.1 on the server sends raw events whatever
// the grabs (2.0 sent them only while nobody grabbed).
void X11Hotkeys::select_extensions() {
  const xcb_query_extension_reply_t* xi = xcb_get_extension_data(conn_, &xcb_input_id);
  if (xi && xi->present) {
    auto* version = xcb_input_xi_query_version_reply(conn_, xcb_input_xi_query_version(conn_, 2, 2), nullptr);
    const bool usable = version && (version->major_version > 2 || (version->major_version == 2 && version->minor_version >= 1));
    std::free(version);
    if (usable) {
      struct {
        xcb_input_event_mask_t head;
        std::uint32_t bits;
      } mask{{XCB_INPUT_DEVICE_ALL_MASTER, 1},
             XCB_INPUT_XI_EVENT_MASK_RAW_KEY_PRESS | XCB_INPUT_XI_EVENT_MASK_RAW_KEY_RELEASE};
      if (xcb_generic_error_t* e = xcb_request_check(conn_, xcb_input_xi_select_events_checked(conn_, root_, 1, &mask.head)))
        std::free(e);
      else
        xi_opcode_ = xi->major_opcode;
    }
  }
  const xcb_query_extension_reply_t* ss = xcb_get_extension_data(conn_, &xcb_screensaver_id);
  if (ss && ss->present) {
    xcb_screensaver_select_input(conn_, root_, XCB_SCREENSAVER_EVENT_NOTIFY_MASK);
    saver_event_ = ss->first_event;
    if (auto* info = xcb_screensaver_query_info_reply(conn_, xcb_screensaver_query_info(conn_, root_), nullptr)) {
      if (info->state == XCB_SCREENSAVER_STATE_ON || info->state == XCB_SCREENSAVER_STATE_CYCLE)
        filter_.screen_saver(true, true, 0);
      std::free(info);
    }
  }
}

// The modifier keys held now, so that raw presses see the modifiers pressed
// before raw events were selected or before a mapping change.
void X11Hotkeys::read_held_modifiers() {
  auto* keymap = xcb_query_keymap_reply(conn_, xcb_query_keymap(conn_), nullptr);
  if (!keymap) return;
  std::vector<std::uint8_t> held;
  for (const auto& [code, mask] : keyboard_->modifier_keys)
    if (keymap->keys[code / 8] & (1u << (code % 8))) held.push_back(code);
  std::free(keymap);
  filter_.set_held_modifiers(held);
}

void X11Hotkeys::wake() {
  const std::uint64_t one = 1;
  (void)!write(wake_fd_, &one, sizeof one);
}

X11Hotkeys::~X11Hotkeys() {
  if (thread_.joinable()) {
    stopping_ = true;
    wake();
    thread_.join();
  }
  if (wake_fd_ >= 0) close(wake_fd_);
  xcb_disconnect(conn_);  // the server releases every grab of the connection
}

std::uint64_t X11Hotkeys::repeats_ignored() const {
  std::lock_guard lock(mutex_);
  return filter_.repeats_ignored();
}

std::uint64_t X11Hotkeys::presses_while_saver() const {
  std::lock_guard lock(mutex_);
  return filter_.presses_while_saver();
}

std::uint32_t X11Hotkeys::group() const {
  std::lock_guard lock(mutex_);
  return keyboard_->group;
}

std::uint64_t X11Hotkeys::keymaps_read() const {
  std::lock_guard lock(mutex_);
  return keymaps_read_;
}

std::expected<void, std::string> X11Hotkeys::grab(std::uint8_t keycode, std::uint16_t mask) {
  const auto variants = keyboard_->lock_variants();
  std::vector<xcb_void_cookie_t> cookies;
  for (std::uint16_t extra : variants)
    cookies.push_back(xcb_grab_key_checked(conn_, 1, root_, std::uint16_t(mask | extra), keycode, XCB_GRAB_MODE_ASYNC,
                                           XCB_GRAB_MODE_ASYNC));
  std::optional<std::string> refusal;
  std::vector<std::uint16_t> taken;
  for (std::size_t i = 0; i < cookies.size(); ++i) {
    if (xcb_generic_error_t* e = xcb_request_check(conn_, cookies[i])) {
      if (!refusal) refusal = x_error_text(e);
      std::free(e);
    } else {
      taken.push_back(variants[i]);
    }
  }
  if (refusal) {
    for (std::uint16_t extra : taken) xcb_ungrab_key(conn_, keycode, root_, std::uint16_t(mask | extra));
    xcb_flush(conn_);
  }
  wake();  // waiting for the answers may have queued events for the thread
  if (refusal) return std::unexpected(*refusal);
  return {};
}

std::expected<void, std::string> X11Hotkeys::register_hotkey(const Hotkey& hotkey) {
  if (xcb_connection_has_error(conn_)) return std::unexpected(std::string("the X connection is closed"));
  std::lock_guard lock(mutex_);
  if (grabs_.contains(hotkey.id())) return {};
  const auto keycode = keyboard_->keycode_of(hotkey.keysym(), hotkey.position());
  if (!keycode) return std::unexpected(no_key_text(hotkey));
  const std::uint16_t mask = keyboard_->mask_of(hotkey.modifiers);
  if (auto grabbed = grab(*keycode, mask); !grabbed) return grabbed;
  grabs_[hotkey.id()] = {hotkey, *keycode, mask, true};
  filter_.bind(*keycode, mask, hotkey.id());
  return {};
}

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
  if (xcb_connection_has_error(conn_)) return std::unexpected(std::string("the X connection is closed"));
  return {};
}

std::expected<void, std::string> X11Hotkeys::unregister_hotkey(const Hotkey& hotkey) {
  std::lock_guard lock(mutex_);
  auto it = grabs_.find(hotkey.id());
  if (it == grabs_.end()) return {};
  if (it->second.grabbed) {
    auto done = ungrab(it->second.keycode, it->second.mask);
    if (!done) return done;
    filter_.unbind(it->second.keycode, it->second.mask);
  }
  grabs_.erase(it);
  return {};
}

std::expected<void, std::string> X11Hotkeys::unregister_all() {
  std::lock_guard lock(mutex_);
  while (!grabs_.empty()) {
    auto it = grabs_.begin();
    if (it->second.grabbed) {
      auto done = ungrab(it->second.keycode, it->second.mask);
      if (!done) return done;
      filter_.unbind(it->second.keycode, it->second.mask);
    }
    grabs_.erase(it);
  }
  return {};
}

// A new keyboard mapping (another layout): the symbols may sit on other keys
// and the modifiers on other masks, so the keymap is read again and each
// hotkey whose key or masks changed is grabbed anew where its symbol now is.
// The others keep their grabs untouched: the server also sends this for
// mappings that change nothing for them (a keyboard of another device taking
// over), and a grab released and taken again would let a press slip through
// to the focused program meanwhile.
void X11Hotkeys::remap() {
  auto fresh = std::make_unique<Keyboard>();
  fresh->load(conn_);
  fresh->load_xkb(conn_, xkb_device_, xkb_context_.get());
  regrab(std::move(fresh));
}

// Another group in use: the keymap stays, the keys that give the symbols may not.
void X11Hotkeys::use_group(std::uint32_t group) {
  std::unique_ptr<Keyboard> fresh;
  {
    std::lock_guard lock(mutex_);
    if (keyboard_->group == group) return;
    fresh = std::make_unique<Keyboard>(*keyboard_);
  }
  fresh->group = group;
  regrab(std::move(fresh));
}

void X11Hotkeys::regrab(std::unique_ptr<Keyboard> fresh) {
  bool changed = false;  // whether a hotkey went out of force or came back
  std::unique_lock lock(mutex_);
  struct Place {
    std::optional<std::uint8_t> keycode;
    std::uint16_t mask;
  };
  std::map<std::uint32_t, Place> places;
  for (auto& [id, g] : grabs_) {
    const Place now{fresh->keycode_of(g.hotkey.keysym(), g.hotkey.position()), fresh->mask_of(g.hotkey.modifiers)};
    places[id] = now;
    const bool same = g.grabbed && now.keycode == g.keycode && now.mask == g.mask &&
                      fresh->lock_variants() == keyboard_->lock_variants();
    if (same || !g.grabbed) continue;
    for (std::uint16_t extra : keyboard_->lock_variants())
      xcb_ungrab_key(conn_, g.keycode, root_, std::uint16_t(g.mask | extra));
    g.grabbed = false;
  }
  keyboard_ = std::move(fresh);
  ++keymaps_read_;
  filter_.clear_bindings();
  filter_.set_modifier_keys(keyboard_->modifier_keys, keyboard_->relevant());
  for (auto& [id, g] : grabs_) {
    const Place& now = places[id];
    const std::optional<std::string> before = g.idle;
    if (!g.grabbed) {
      if (!now.keycode) {  // no key gives it now; a later mapping may
        g.idle = no_key_text(g.hotkey);
      } else if (auto taken = grab(*now.keycode, now.mask); !taken) {  // another client has it on this key
        g.idle = taken.error();
      } else {
        g.keycode = *now.keycode;
        g.mask = now.mask;
        g.grabbed = true;
        g.idle.reset();
      }
    }
    changed = changed || g.idle != before;
    if (g.grabbed) filter_.bind(g.keycode, g.mask, id);
  }
  xcb_flush(conn_);
  read_held_modifiers();
  const std::function<void()> notify = changed ? on_change_ : nullptr;
  lock.unlock();
  if (notify) notify();
}

std::optional<std::string> X11Hotkeys::not_in_force(const Hotkey& hotkey) const {
  std::lock_guard lock(mutex_);
  auto it = grabs_.find(hotkey.id());
  if (it == grabs_.end()) return std::nullopt;
  return it->second.idle;
}

void X11Hotkeys::set_change_handler(std::function<void()> on_change) {
  std::lock_guard lock(mutex_);
  on_change_ = std::move(on_change);
}

void X11Hotkeys::run() {
  xcb_generic_event_t* pending = nullptr;  // an event read ahead while looking for a repeat
  const int x_fd = xcb_get_file_descriptor(conn_);
  struct FreePending {
    xcb_generic_event_t*& e;
    ~FreePending() { std::free(e); }
  } free_pending{pending};
  while (true) {
    xcb_generic_event_t* ev = pending ? std::exchange(pending, nullptr) : xcb_poll_for_event(conn_);
    if (ev == nullptr) {
      if (xcb_connection_has_error(conn_)) return;
      pollfd fds[2] = {{x_fd, POLLIN, 0}, {wake_fd_, POLLIN, 0}};
      if (poll(fds, 2, -1) < 0 && errno != EINTR) return;
      if (fds[1].revents & POLLIN) {
        std::uint64_t n;
        (void)!read(wake_fd_, &n, sizeof n);
        if (stopping_) return;
      }
      continue;
    }
    std::optional<PressFilter::Delivery> delivery;
    const std::uint8_t type = ev->response_type & 0x7f;
    if (type == XCB_KEY_PRESS) {
      auto* k = reinterpret_cast<xcb_key_press_event_t*>(ev);
      std::lock_guard lock(mutex_);
      delivery = filter_.core_press(k->detail, k->state, k->time);
    } else if (type == XCB_KEY_RELEASE) {
      auto* k = reinterpret_cast<xcb_key_release_event_t*>(ev);
      // Auto-repeat sends a release and a press with the same time.
      xcb_generic_event_t* next = xcb_poll_for_queued_event(conn_);
      auto* np = reinterpret_cast<xcb_key_press_event_t*>(next);
      std::lock_guard lock(mutex_);
      if (next && (next->response_type & 0x7f) == XCB_KEY_PRESS && np->detail == k->detail && np->time == k->time) {
        filter_.core_repeat(k->detail);
        std::free(next);
      } else {
        pending = next;
        delivery = filter_.core_release(k->detail, k->time);
      }
    } else if (type == XCB_GE_GENERIC && xi_opcode_ &&
               reinterpret_cast<xcb_ge_generic_event_t*>(ev)->extension == *xi_opcode_) {
      // Looked at only as far as the filter's bound and modifier keys go; never kept or logged.
      auto* raw = reinterpret_cast<xcb_input_raw_key_press_event_t*>(ev);
      std::lock_guard lock(mutex_);
      if (raw->event_type == XCB_INPUT_RAW_KEY_PRESS)
        delivery = filter_.raw_press(std::uint8_t(raw->detail), raw->time);
      else if (raw->event_type == XCB_INPUT_RAW_KEY_RELEASE)
        delivery = filter_.raw_release(std::uint8_t(raw->detail));
    } else if (xkb_event_ && type == *xkb_event_) {
      // XKB's events share one code; the second byte tells them apart.
      const std::uint8_t xkb_type = reinterpret_cast<const std::uint8_t*>(ev)[1];
      if (xkb_type == XCB_XKB_NEW_KEYBOARD_NOTIFY || xkb_type == XCB_XKB_MAP_NOTIFY)
        remap();
      else if (xkb_type == XCB_XKB_STATE_NOTIFY)
        use_group(reinterpret_cast<xcb_xkb_state_notify_event_t*>(ev)->lockedGroup);
    } else if (type == XCB_MAPPING_NOTIFY && !xkb_event_) {
      auto* m = reinterpret_cast<xcb_mapping_notify_event_t*>(ev);
      if (m->request == XCB_MAPPING_KEYBOARD || m->request == XCB_MAPPING_MODIFIER) remap();
    } else if (saver_event_ && type == *saver_event_ + XCB_SCREENSAVER_NOTIFY) {
      auto* n = reinterpret_cast<xcb_screensaver_notify_event_t*>(ev);
      const bool on = n->state == XCB_SCREENSAVER_STATE_ON || n->state == XCB_SCREENSAVER_STATE_CYCLE;
      std::lock_guard lock(mutex_);
      filter_.screen_saver(on, n->forced != 0, n->time);
    }
    std::free(ev);
    if (delivery && handler_) handler_(delivery->id, delivery->state);
  }
}

}  // namespace zavo::desktop
