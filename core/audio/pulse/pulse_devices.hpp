// The PulseAudio device layer (libpulse with a threaded main loop; PipeWire's
// PulseAudio service serves it too).
//
// Output devices are the sinks; their loopback is recorded from the sink's
// monitor source. Input devices are the sources that are not monitors. Device
// names are the descriptions the sound server gives (the names the settings
// page lists). A default input source that is a monitor is not an input
// device, so a "Microphone" track never records what the speakers play.
//
// Each open stream has a connection and a main-loop thread of its own; the
// data and error callbacks run on that thread. Every wait on the server ends
// at the caller's deadline. Streams do not follow a device that goes away:
// they fail, and the error reaches the queue's first-error slot.
#pragma once

#include <memory>

#include "core/audio/device_capture.hpp"

namespace zavo::audio::pulse {

// A new PulseAudio device layer (stateless: every call connects afresh).
std::shared_ptr<DeviceLayer> make_pulse_device_layer();

}  // namespace zavo::audio::pulse
