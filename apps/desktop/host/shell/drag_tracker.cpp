/*
 * Four flags and the last pointer position hold the state of one drag. `motion` opens a drag, and
 * `paths` announces it or, after `drop`, ends it. `leave` only marks a departure, which
 * `leave_settled` carries out unless a motion or a drop has cleared the mark first.
 */
#include "apps/desktop/host/shell/drag_tracker.hpp"

#include "apps/desktop/host/shell/chosen_names.hpp"

namespace zavo::shell {

void DragTracker::send(const char* type, const std::vector<std::string>* paths,
                       const std::vector<std::string>* refused) {
  nlohmann::json payload = nlohmann::json::object();
  payload["type"] = type;
  // Null `paths` become an empty array, so "over" and "leave" carry the field too.
  payload["paths"] = paths ? nlohmann::json(*paths) : nlohmann::json::array();
  payload["position"] = {{"x", x_}, {"y", y_}};
  if (refused && !refused->empty()) payload["refused"] = *refused;
  emit_(std::move(payload));
}

bool DragTracker::motion(int x, int y) {
  x_ = x;
  y_ = y;
  leave_pending_ = false;
  if (!entered_) {
    entered_ = true;
    announced_ = false;
    dropping_ = false;
    return true;
  }
  if (announced_) send("over", nullptr);
  return false;
}

bool DragTracker::leave() {
  if (!entered_ || leave_pending_) return false;
  leave_pending_ = true;
  return true;
}

void DragTracker::leave_settled() {
  if (!leave_pending_) return;
  leave_pending_ = false;
  if (!entered_ || dropping_) return;
  const bool was_announced = announced_;
  entered_ = announced_ = false;
  if (was_announced) send("leave", nullptr);
}

void DragTracker::drop(int x, int y) {
  x_ = x;
  y_ = y;
  // Cancels the leave reported just before, so a later `leave_settled` returns early and the drag
  // stays open until `paths` ends it.
  leave_pending_ = false;
  entered_ = true;
  dropping_ = true;
}

void DragTracker::paths(std::vector<std::string> paths) {
  // A name the page cannot read is kept from it; a drop says why.
  std::vector<std::string> readable;
  std::vector<std::string> refused;
  for (std::string& path : paths) {
    if (std::optional<std::string> refusal = import_name_refusal(path))
      refused.push_back(std::move(*refusal));
    else
      readable.push_back(std::move(path));
  }
  if (dropping_) {
    dropping_ = false;
    entered_ = announced_ = false;
    send("drop", &readable, &refused);
    return;
  }
  // Paths that arrive after the leave has settled, or a second time in one drag, send nothing.
  if (entered_ && !announced_) {
    announced_ = true;
    send("enter", &readable);
  }
}

}  // namespace zavo::shell
