#pragma once

// What the benchmarks share: a temporary folder, the bare Unix-socket peer that gives each
// round trip its floor, and a process's resident memory.

#include <benchmark/benchmark.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace tvx::bench {

using Clock = std::chrono::steady_clock;

inline double secondsSince(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

// Durations of one kind, one per iteration. The machine is shared, so a figure is a median: a
// round trip that another process's work delayed moves a mean, not a median.
class Samples {
 public:
  void add(double seconds) { values_.push_back(seconds); }
  double median() { return quantile(0.5); }
  // The value below which the share `q` of the samples lie.
  double quantile(double q) {
    if (values_.empty()) return 0;
    auto at =
        values_.begin() + static_cast<std::ptrdiff_t>(q * static_cast<double>(values_.size() - 1));
    std::nth_element(values_.begin(), at, values_.end());
    return *at;
  }

 private:
  std::vector<double> values_;
};

// Puts the medians of a subject and of its floor into `state`'s counters, in `unit` (1e6:
// microseconds) under median_us or the like, their ratio under `ratio`, and the ratio of the
// fastest tenths (10th percentiles) under `p10_ratio`.
inline void reportAgainstFloor(benchmark::State& state, Samples& subject, Samples& floor,
                               const std::string& unitName = "us", double unit = 1e6,
                               const std::string& prefix = "") {
  double s = subject.median();
  double f = floor.median();
  state.counters[prefix + "median_" + unitName] = s * unit;
  state.counters[prefix + "floor_" + unitName] = f * unit;
  state.counters[prefix + "ratio"] = f > 0 ? s / f : 0;
  // The same at the fastest tenth: what the path costs when no other work delayed it.
  double s10 = subject.quantile(0.1);
  double f10 = floor.quantile(0.1);
  state.counters[prefix + "p10_ratio"] = f10 > 0 ? s10 / f10 : 0;
}

// A fresh folder under /tmp, removed with everything in it when the object goes away.
class TempFolder {
 public:
  TempFolder() {
    char pattern[] = "/tmp/tvx-bench-XXXXXX";
    if (::mkdtemp(pattern) == nullptr) throw std::runtime_error("mkdtemp failed");
    path_ = pattern;
  }
  ~TempFolder() {
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
  }
  TempFolder(const TempFolder&) = delete;
  TempFolder& operator=(const TempFolder&) = delete;

  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

inline bool writeAll(int fd, const std::uint8_t* data, std::size_t size) {
  while (size > 0) {
    ssize_t n = ::write(fd, data, size);
    if (n <= 0) return false;
    data += n;
    size -= static_cast<std::size_t>(n);
  }
  return true;
}

inline bool readAll(int fd, std::uint8_t* data, std::size_t size) {
  while (size > 0) {
    ssize_t n = ::read(fd, data, size);
    if (n <= 0) return false;
    data += n;
    size -= static_cast<std::size_t>(n);
  }
  return true;
}

// The floor of a round trip: a child process on the other end of a Unix stream socket that
// answers every `requestSize` bytes with `replySize` bytes, nothing else. Blocking reads and
// writes on both sides; no framing, no event loop, no thread. The child only reads, writes and
// exits, so forking from a process that has threads is safe.
class EchoPeer {
 public:
  EchoPeer(std::size_t requestSize, std::size_t replySize)
      : request_(requestSize, 0x5a), reply_(replySize, 0) {
    int fds[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) {
      throw std::runtime_error("socketpair failed");
    }
    pid_ = ::fork();
    if (pid_ < 0) throw std::runtime_error("fork failed");
    if (pid_ == 0) {
      ::close(fds[0]);
      std::vector<std::uint8_t> in(requestSize);
      std::vector<std::uint8_t> out(replySize, 0xa5);
      while (readAll(fds[1], in.data(), in.size()) && writeAll(fds[1], out.data(), out.size())) {
      }
      ::_exit(0);
    }
    ::close(fds[1]);
    fd_ = fds[0];
  }
  ~EchoPeer() {
    ::close(fd_);
    ::waitpid(pid_, nullptr, 0);
  }
  EchoPeer(const EchoPeer&) = delete;
  EchoPeer& operator=(const EchoPeer&) = delete;

  // One request out, its whole reply in.
  void roundTrip() {
    if (!writeAll(fd_, request_.data(), request_.size()) ||
        !readAll(fd_, reply_.data(), reply_.size())) {
      throw std::runtime_error("the echo peer went away");
    }
  }

 private:
  std::vector<std::uint8_t> request_;
  std::vector<std::uint8_t> reply_;
  int fd_ = -1;
  pid_t pid_ = -1;
};

// VmRSS of process `pid` in bytes; 0 when it cannot be read.
inline std::uint64_t residentBytes(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("VmRSS:", 0) == 0) return std::strtoull(line.c_str() + 6, nullptr, 10) * 1024;
  }
  return 0;
}

// Whether a Unix stream socket at `path` accepts a connection now.
inline bool accepting(const std::filesystem::path& path) {
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::strncpy(address.sun_path, path.c_str(), sizeof(address.sun_path) - 1);
  bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0;
  ::close(fd);
  return ok;
}

// Waits, polling every `step`, until `path` accepts; false after `patience`.
inline bool waitAccepting(const std::filesystem::path& path,
                          std::chrono::microseconds step = std::chrono::microseconds(100),
                          std::chrono::seconds patience = std::chrono::seconds(20)) {
  auto deadline = Clock::now() + patience;
  while (!accepting(path)) {
    if (Clock::now() > deadline) return false;
    std::this_thread::sleep_for(step);
  }
  return true;
}

}  // namespace tvx::bench
