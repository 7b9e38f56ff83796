// WaylandBus: a connection of its own to the Wayland stack's session bus,
// with blocking calls and signals collected for the caller to wait for. For
// tests only.
//
// Signals subscribed through it are delivered to a GMainContext of the
// connection's own, which `wait_signal` runs; nothing runs behind the
// caller's back. One thread uses an object. The connection is closed (with
// exit-on-close off) when the object goes; what the peers tied to this
// connection (a portal session, a mutter RemoteDesktop session) then close.
#pragma once

#include <chrono>
#include <deque>
#include <map>
#include <memory>
#include <string>

#include "core/base/error.hpp"

typedef struct _GDBusConnection GDBusConnection;
typedef struct _GMainContext GMainContext;
typedef struct _GVariant GVariant;
typedef struct _GUnixFDList GUnixFDList;

namespace zavo::test {

class WaylandStack;

struct VariantUnref {
  void operator()(GVariant* v) const;
};
// An owned GVariant reference.
using Variant = std::unique_ptr<GVariant, VariantUnref>;

class WaylandBus {
 public:
  static Result<WaylandBus> connect(const WaylandStack& stack);
  static Result<WaylandBus> connect(const std::string& address);
  WaylandBus(WaylandBus&& other) noexcept;
  WaylandBus& operator=(WaylandBus&&) = delete;
  WaylandBus(const WaylandBus&) = delete;
  ~WaylandBus();

  GDBusConnection* connection() const { return connection_; }
  // ":1.42".
  std::string unique_name() const;

  // A blocking call of at most WaylandStack::kCallLimit; the reply. `args` (a
  // floating tuple, or null) is consumed; `reply_type` is the reply's tuple
  // type ("(o)", "()"), or null for any. A D-Bus error is Invalid with its
  // name and message. `fds` go with the call; the reply's descriptors are put
  // in `*out_fds` (the caller unrefs it) when asked.
  Result<Variant> call(const char* destination, const char* path, const char* interface, const char* method,
                       GVariant* args, const char* reply_type, GUnixFDList* fds = nullptr,
                       GUnixFDList** out_fds = nullptr);

  // Collects the signals that match (null fields match any) from now on:
  // the bus has taken the subscription's rule when it answers (a round trip),
  // so a signal another connection causes afterwards comes too. Answers the
  // subscription's id.
  unsigned subscribe(const char* sender, const char* interface, const char* member, const char* path);
  void unsubscribe(unsigned id);
  // The parameters of the next collected signal of subscription `id`,
  // waiting up to `limit`; TimedOut (Io) when none came.
  Result<Variant> wait_signal(unsigned id, std::chrono::milliseconds limit);
  // Runs the connection's context for what has arrived, without waiting.
  void dispatch();

  struct Queue;

 private:
  WaylandBus() = default;
  GDBusConnection* connection_ = nullptr;
  GMainContext* context_ = nullptr;
  std::map<unsigned, std::unique_ptr<Queue>> queues_;
};

}  // namespace zavo::test
