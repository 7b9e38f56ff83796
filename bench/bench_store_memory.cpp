// Store memory: the resident memory of this process while the in-memory
// store holds a 120 s buffer of about 12 Mbit/s, against the bytes it holds.
// Target: at most 1.1 × the held bytes + 32 MB.
//
//   bench_store_memory [work folder]     (default: /tmp/zavo-bench)
#include <arpa/inet.h>
#include <fmt/format.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <string>

#include "bench/bench_common.hpp"
#include "core/pipeline/segment_store.hpp"

using namespace zavo;
namespace fs = std::filesystem;

namespace {

std::uint64_t resident_bytes() {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("VmRSS:", 0) == 0) return std::stoull(line.substr(6)) * 1024;
  }
  return 0;
}

// One PUT to the store, as FFmpeg's segment muxer sends it.
bool put(const MemStore& store, const std::string& name, const std::string& body) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(store.port());
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return false;
  }
  const std::string request = fmt::format("PUT /{}/{} HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: {}\r\n"
                                          "Connection: close\r\n\r\n",
                                          store.token(), name, body.size()) +
                              body;
  std::size_t sent = 0;
  while (sent < request.size()) {
    const ssize_t n = ::send(fd, request.data() + sent, request.size() - sent, MSG_NOSIGNAL);
    if (n <= 0) break;
    sent += static_cast<std::size_t>(n);
  }
  char buffer[512];
  while (::recv(fd, buffer, sizeof buffer, 0) > 0) {
  }
  ::close(fd);
  return sent == request.size();
}

}  // namespace

int main(int argc, char** argv) {
  const fs::path work = argc > 1 ? fs::path(argv[1]) : fs::path("/tmp/zavo-bench");
  const fs::path folder = work / "segments-120";
  if (!bench::make_segments(folder, 120)) return 1;
  auto store = MemStore::start();
  if (!store) {
    std::fprintf(stderr, "store: %s\n", store.error().fmt().c_str());
    return 1;
  }
  const std::uint64_t before = resident_bytes();
  for (int i = 0; i < 120; ++i) {
    const std::string name = fmt::format("seg_{:08}.ts", i);
    std::ifstream in(folder / name, std::ios::binary);
    const std::string body((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (!put(**store, name, body)) {
      std::fprintf(stderr, "upload of %s failed\n", name.c_str());
      return 1;
    }
  }
  const std::uint64_t after = resident_bytes();
  const double held = static_cast<double>((*store)->held_bytes());
  const double grown = static_cast<double>(after - before);
  std::printf("store memory: held %.1f MB in %zu segments, resident %.1f MB (grew %.1f MB), limit %.1f MB "
              "(1.1 x held + 32 MB): %s\n",
              held / 1e6, (*store)->segment_count(), after / 1e6, grown / 1e6, (1.1 * held + 32e6) / 1e6,
              after <= 1.1 * held + 32e6 ? "within" : "over");
  return 0;
}
