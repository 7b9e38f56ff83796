// FileManagerDouble: org.freedesktop.FileManager1 on a test's private session
// bus (see StatusNotifierHost::start without a watcher), recording every
// ShowItems call as a real file manager would receive it.
//
// It connects to the bus at `address`, owns the name and serves the object
// "/org/freedesktop/FileManager1" (ShowItems, ShowFolders, ShowItemProperties:
// each takes an array of URIs and a startup id) on a thread of its own. With
// `answer` false it takes the calls but never answers them (a hung file
// manager). Threads: every public method from any thread; the destructor
// stops the thread and closes the connection, which frees the name.
#pragma once

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

typedef struct _GDBusConnection GDBusConnection;
typedef struct _GDBusMethodInvocation GDBusMethodInvocation;
typedef struct _GMainContext GMainContext;
typedef struct _GMainLoop GMainLoop;

namespace zavo::test {

class FileManagerDouble {
 public:
  struct Call {
    std::string method;
    std::vector<std::string> uris;
    std::string startup_id;
    bool operator==(const Call&) const = default;
  };

  static std::unique_ptr<FileManagerDouble> start(const std::string& address, std::string* why = nullptr,
                                                  bool answer = true);
  ~FileManagerDouble();
  FileManagerDouble(const FileManagerDouble&) = delete;
  FileManagerDouble& operator=(const FileManagerDouble&) = delete;

  std::vector<Call> calls() const;
  // Waits up to `limit` until at least `count` calls have come.
  bool wait_for_calls(std::size_t count, std::chrono::milliseconds limit) const;

 private:
  FileManagerDouble() = default;
  void received(Call call, GDBusMethodInvocation* invocation);

  GMainContext* context_ = nullptr;
  GMainLoop* loop_ = nullptr;
  GDBusConnection* connection_ = nullptr;
  unsigned object_id_ = 0;
  bool answer_ = true;
  std::thread thread_;
  std::vector<GDBusMethodInvocation*> unanswered_;

  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  std::vector<Call> calls_;

  friend struct FileManagerCalls;
};

}  // namespace zavo::test
