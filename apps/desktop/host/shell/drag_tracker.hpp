// DragTracker: turns the toolkit's drag-and-drop signals for files into the
// page's "shell://drag-drop" payloads {type, paths, position}. A path that is
// not valid UTF-8 is left out of `paths`; a drop that held such paths adds
// "refused", one sentence for each (`import_name_refusal`), for the page to
// show while it imports the others.
//
// Order on the page: "enter" (with the paths, once they are known), "over" on
// each motion after it, then "drop" (with the paths) or "leave". The toolkit
// reports a leave right before every drop, so a leave is only final once the
// owner calls `leave_settled` after the current signal has been handled and
// no drop came in between. Main loop only; no threads.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace zavo::shell {

class DragTracker {
 public:
  explicit DragTracker(std::function<void(nlohmann::json)> emit) : emit_(std::move(emit)) {}

  // A motion over the window; true when the owner must ask for the dragged
  // paths (the first motion of a drag).
  bool motion(int x, int y);
  // The toolkit's leave; true when the owner must call `leave_settled` later.
  bool leave();
  void leave_settled();
  // A drop; the owner then asks for the paths.
  void drop(int x, int y);
  // The dragged paths arrived (for the first motion or for the drop).
  void paths(std::vector<std::string> paths);

  bool active() const { return entered_; }

 private:
  void send(const char* type, const std::vector<std::string>* paths,
            const std::vector<std::string>* refused = nullptr);

  std::function<void(nlohmann::json)> emit_;
  bool entered_ = false;       // a drag is over the window
  bool announced_ = false;     // "enter" was sent
  bool dropping_ = false;      // waiting for the dropped paths
  bool leave_pending_ = false;
  int x_ = 0, y_ = 0;
};

}  // namespace zavo::shell
