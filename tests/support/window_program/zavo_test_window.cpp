// zavo_test_window: a small X client for the window tests. It runs as a
// process of its own and reads one command a line on its standard input;
// each command is answered with one line on standard output, "ok ..." or
// "error ...":
//
//   open NAME W H RRGGBB KIND [TITLE...]  a window of that size and colour,
//                                         mapped; answers "ok <window id>"
//                                         once the window manager shows it.
//                                         KIND: normal, tool, nopid (no
//                                         _NET_WM_PID), transient:OTHER,
//                                         untitled (no TITLE needed), game (an
//                                         override-redirect window over the
//                                         whole screen, as full-screen games
//                                         map one; W and H are ignored and no
//                                         window manager is needed: answers
//                                         once it is viewable)
//   colour NAME RRGGBB                    paints it anew
//   animate NAME                          from now on paints it anew every
//                                         20 ms in another colour, so that
//                                         no two pictures of it in a row
//                                         are alike
//   resize NAME W H
//   minimise NAME
//   fullscreen NAME [bypass]              asks the window manager for full
//                                         screen (with bypass also sets
//                                         _NET_WM_BYPASS_COMPOSITOR 1, as games
//                                         do); answers once it is full screen
//   activate NAME                         asks for it to be the active window;
//                                         answers once it is
//   close NAME                            destroys the window
//   grab NAME                             takes the keyboard with an active
//                                         grab on the window (XGrabKeyboard),
//                                         tried again until the server grants
//                                         it, as a game does; answers once it
//                                         holds it
//   ungrab NAME                           lets the keyboard go
//   presses NAME                          answers "ok N": the key presses the
//                                         window has received
//   probe                                 a small window, mapped again and
//                                         again until the window manager
//                                         manages it (one that has just
//                                         started can miss the first map);
//                                         answers once it does and destroys
//                                         it
//   exit                                  ends the program
//
// Each answer that waits for the window manager waits up to
// kWindowManagerWait (tests/support/window_manager_wait.hpp), else answers
// "error ...".
#include <poll.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <map>
#include <sstream>
#include <string>

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include "tests/support/window_manager_wait.hpp"

namespace {

struct Win {
  Window id = 0;
  unsigned long colour = 0;
  unsigned presses = 0;
  bool animated = false;
};

// The next colour of an animated window: each channel moves far enough that
// two pictures in a row differ plainly.
unsigned long next_colour(unsigned long colour) {
  const unsigned long r = ((colour >> 16) + 97) & 0xff, g = ((colour >> 8) + 59) & 0xff, b = (colour + 31) & 0xff;
  return (r << 16) | (g << 8) | b;
}

Display* dpy = nullptr;
std::map<std::string, Win> windows;

void paint(const Win& w) {
  GC gc = XCreateGC(dpy, w.id, 0, nullptr);
  XSetForeground(dpy, gc, w.colour);
  XWindowAttributes a{};
  XGetWindowAttributes(dpy, w.id, &a);
  XFillRectangle(dpy, w.id, gc, 0, 0, a.width, a.height);
  XFreeGC(dpy, gc);
  XFlush(dpy);
}

void pump() {
  while (XPending(dpy) > 0) {
    XEvent e;
    XNextEvent(dpy, &e);
    if (e.type == Expose || e.type == ConfigureNotify) {
      for (auto& [name, w] : windows)
        if (w.id == e.xany.window) paint(w);
    } else if (e.type == KeyPress) {
      for (auto& [name, w] : windows)
        if (w.id == e.xany.window) ++w.presses;
    }
  }
}

// One long of a root or window property; 0 when it is not there.
unsigned long long_property(Window w, const char* name) {
  Atom type = None;
  int format = 0;
  unsigned long n = 0, after = 0;
  unsigned char* data = nullptr;
  unsigned long value = 0;
  if (XGetWindowProperty(dpy, w, XInternAtom(dpy, name, False), 0, 1, False, AnyPropertyType, &type, &format, &n,
                         &after, &data) == Success &&
      format == 32 && n >= 1 && data != nullptr) {
    value = reinterpret_cast<unsigned long*>(data)[0];
  }
  if (data) XFree(data);
  return value;
}

bool has_state(Window w, const char* state) {
  Atom wanted = XInternAtom(dpy, state, False);
  Atom type = None;
  int format = 0;
  unsigned long n = 0, after = 0;
  unsigned char* data = nullptr;
  bool found = false;
  if (XGetWindowProperty(dpy, w, XInternAtom(dpy, "_NET_WM_STATE", False), 0, 64, False, XA_ATOM, &type, &format,
                         &n, &after, &data) == Success &&
      format == 32 && data != nullptr) {
    for (unsigned long i = 0; i < n; ++i) found = found || reinterpret_cast<Atom*>(data)[i] == wanted;
  }
  if (data) XFree(data);
  return found;
}

void send_to_root(Window w, const char* message, long a, long b, long c) {
  XEvent e{};
  e.xclient.type = ClientMessage;
  e.xclient.window = w;
  e.xclient.message_type = XInternAtom(dpy, message, False);
  e.xclient.format = 32;
  e.xclient.data.l[0] = a;
  e.xclient.data.l[1] = b;
  e.xclient.data.l[2] = c;
  XSendEvent(dpy, DefaultRootWindow(dpy), False, SubstructureRedirectMask | SubstructureNotifyMask, &e);
  XFlush(dpy);
}

// Waits until `done`, for as long as the window tests wait for the window
// manager.
template <typename F>
bool wait_for(F done) {
  const auto end = std::chrono::steady_clock::now() + zavo::test::kWindowManagerWait;
  for (;;) {
    pump();
    XSync(dpy, False);
    if (done()) return true;
    if (std::chrono::steady_clock::now() >= end) return false;
    usleep(10000);
  }
}

// Whether the window manager has put WM_STATE on the window.
bool managed(Window w) {
  Atom type = None;
  int format = 0;
  unsigned long n = 0, after = 0;
  unsigned char* data = nullptr;
  const bool found = XGetWindowProperty(dpy, w, XInternAtom(dpy, "WM_STATE", False), 0, 2, False, AnyPropertyType,
                                        &type, &format, &n, &after, &data) == Success &&
                     type != None;
  if (data) XFree(data);
  return found;
}

std::string answer(const std::string& line) {
  std::istringstream in(line);
  std::string command, name;
  in >> command >> name;
  if (command == "exit") std::exit(0);
  if (command == "probe") {
    const Window probe = XCreateSimpleWindow(dpy, DefaultRootWindow(dpy), 0, 0, 16, 16, 0, 0, 0);
    XStoreName(dpy, probe, "probe");
    auto next_map = std::chrono::steady_clock::now();
    const bool shown = wait_for([&] {
      if (managed(probe)) return true;
      if (std::chrono::steady_clock::now() >= next_map) {
        XMapWindow(dpy, probe);  // a map request the window manager missed is asked again
        next_map += std::chrono::milliseconds(250);
      }
      return false;
    });
    XDestroyWindow(dpy, probe);
    XSync(dpy, False);
    return shown ? "ok" : "error not managed";
  }
  if (command == "open") {
    unsigned w = 0, h = 0;
    std::string colour, kind;
    in >> w >> h >> colour >> kind;
    std::string title;
    std::getline(in, title);
    if (!title.empty() && title.front() == ' ') title.erase(0, 1);
    Win win;
    win.colour = std::stoul(colour, nullptr, 16);
    if (kind == "game") {
      XSetWindowAttributes attributes{};
      attributes.override_redirect = True;
      attributes.background_pixel = win.colour;
      attributes.event_mask = ExposureMask | StructureNotifyMask | KeyPressMask;
      Screen* screen = DefaultScreenOfDisplay(dpy);
      win.id = XCreateWindow(dpy, DefaultRootWindow(dpy), 0, 0, static_cast<unsigned>(WidthOfScreen(screen)),
                             static_cast<unsigned>(HeightOfScreen(screen)), 0, CopyFromParent, InputOutput,
                             CopyFromParent, CWOverrideRedirect | CWBackPixel | CWEventMask, &attributes);
      XStoreName(dpy, win.id, title.c_str());
      XMapRaised(dpy, win.id);
      windows[name] = win;
      if (!wait_for([&] {
            XWindowAttributes a{};
            return XGetWindowAttributes(dpy, win.id, &a) && a.map_state == IsViewable;
          }))
        return "error not viewable";
      paint(win);
      return "ok " + std::to_string(win.id);
    }
    win.id = XCreateSimpleWindow(dpy, DefaultRootWindow(dpy), 50, 50, w, h, 0, 0, win.colour);
    XSelectInput(dpy, win.id, ExposureMask | StructureNotifyMask | KeyPressMask);
    if (kind != "untitled") {
      XStoreName(dpy, win.id, title.c_str());
      Atom utf8 = XInternAtom(dpy, "UTF8_STRING", False);
      XChangeProperty(dpy, win.id, XInternAtom(dpy, "_NET_WM_NAME", False), utf8, 8, PropModeReplace,
                      reinterpret_cast<const unsigned char*>(title.data()), static_cast<int>(title.size()));
    }
    if (kind != "nopid") {
      long pid = getpid();
      XChangeProperty(dpy, win.id, XInternAtom(dpy, "_NET_WM_PID", False), XA_CARDINAL, 32, PropModeReplace,
                      reinterpret_cast<unsigned char*>(&pid), 1);
    }
    if (kind == "tool") {
      Atom type = XInternAtom(dpy, "_NET_WM_WINDOW_TYPE_UTILITY", False);
      XChangeProperty(dpy, win.id, XInternAtom(dpy, "_NET_WM_WINDOW_TYPE", False), XA_ATOM, 32, PropModeReplace,
                      reinterpret_cast<unsigned char*>(&type), 1);
    }
    if (kind.rfind("transient:", 0) == 0) {
      auto owner = windows.find(kind.substr(10));
      if (owner == windows.end()) return "error no such owner";
      XSetTransientForHint(dpy, win.id, owner->second.id);
    }
    XSizeHints hints{};
    hints.flags = PPosition | PSize | USPosition;
    hints.x = 50;
    hints.y = 50;
    hints.width = static_cast<int>(w);
    hints.height = static_cast<int>(h);
    XSetWMNormalHints(dpy, win.id, &hints);
    XMapWindow(dpy, win.id);
    XFlush(dpy);
    windows[name] = win;
    if (!wait_for([&] { return managed(win.id); })) return "error not managed";
    XSync(dpy, False);
    paint(win);
    return "ok " + std::to_string(win.id);
  }
  auto found = windows.find(name);
  if (found == windows.end()) return "error no such window";
  Win& win = found->second;
  if (command == "colour") {
    std::string colour;
    in >> colour;
    win.colour = std::stoul(colour, nullptr, 16);
    XSetWindowBackground(dpy, win.id, win.colour);
    paint(win);
  } else if (command == "animate") {
    win.animated = true;
  } else if (command == "resize") {
    unsigned w = 0, h = 0;
    in >> w >> h;
    XResizeWindow(dpy, win.id, w, h);
    XSync(dpy, False);
  } else if (command == "minimise") {
    XIconifyWindow(dpy, win.id, DefaultScreen(dpy));
    XSync(dpy, False);
  } else if (command == "fullscreen") {
    std::string bypass;
    in >> bypass;
    if (bypass == "bypass") {
      long one = 1;
      XChangeProperty(dpy, win.id, XInternAtom(dpy, "_NET_WM_BYPASS_COMPOSITOR", False), XA_CARDINAL, 32,
                      PropModeReplace, reinterpret_cast<unsigned char*>(&one), 1);
    }
    send_to_root(win.id, "_NET_WM_STATE", 1, static_cast<long>(XInternAtom(dpy, "_NET_WM_STATE_FULLSCREEN", False)),
                 0);
    if (!wait_for([&] { return has_state(win.id, "_NET_WM_STATE_FULLSCREEN"); })) return "error not full screen";
    paint(win);
  } else if (command == "activate") {
    send_to_root(win.id, "_NET_ACTIVE_WINDOW", 2, CurrentTime, 0);
    if (!wait_for([&] { return long_property(DefaultRootWindow(dpy), "_NET_ACTIVE_WINDOW") == win.id; })) {
      return "error not active";
    }
  } else if (command == "grab") {
    int status = GrabNotViewable;
    if (!wait_for([&] {
          status = XGrabKeyboard(dpy, win.id, False, GrabModeAsync, GrabModeAsync, CurrentTime);
          return status == GrabSuccess;
        }))
      return "error grab refused with status " + std::to_string(status);
  } else if (command == "ungrab") {
    XUngrabKeyboard(dpy, CurrentTime);
    XSync(dpy, False);
  } else if (command == "presses") {
    XSync(dpy, False);
    pump();
    return "ok " + std::to_string(win.presses);
  } else if (command == "close") {
    XDestroyWindow(dpy, win.id);
    XSync(dpy, False);
    windows.erase(found);
  } else {
    return "error unknown command";
  }
  return "ok";
}

}  // namespace

int main() {
  dpy = XOpenDisplay(nullptr);
  if (dpy == nullptr) {
    std::printf("error no display\n");
    return 1;
  }
  std::string pending;
  auto next_frame = std::chrono::steady_clock::now();
  for (;;) {
    pollfd fds[2] = {{0, POLLIN, 0}, {ConnectionNumber(dpy), POLLIN, 0}};
    pump();
    bool animating = false;
    for (const auto& [name, w] : windows) animating = animating || w.animated;
    if (animating && std::chrono::steady_clock::now() >= next_frame) {
      next_frame = std::chrono::steady_clock::now() + std::chrono::milliseconds(20);
      for (auto& [name, w] : windows) {
        if (!w.animated) continue;
        w.colour = next_colour(w.colour);
        paint(w);
      }
    }
    if (poll(fds, 2, animating ? 10 : 100) < 0) continue;
    if (fds[0].revents & (POLLIN | POLLHUP)) {
      char buffer[512];
      const ssize_t n = read(0, buffer, sizeof buffer);
      if (n <= 0) return 0;
      pending.append(buffer, static_cast<std::size_t>(n));
      for (std::size_t nl; (nl = pending.find('\n')) != std::string::npos;) {
        const std::string line = pending.substr(0, nl);
        pending.erase(0, nl + 1);
        std::printf("%s\n", answer(line).c_str());
        std::fflush(stdout);
      }
    }
    pump();
  }
}
