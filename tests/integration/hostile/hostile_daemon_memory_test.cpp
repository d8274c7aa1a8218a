// The installed helper daemon flooded by a client it serves (its installing user): connections
// that each announce a 16 MiB frame and send part of it. What the daemon holds stays within its
// limits while they are open, and goes back when they close.

#include <gtest/gtest.h>
#include <sys/socket.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iostream>
#include <memory>
#include <string>
#include <vector>

#include "helper_daemon/server.h"
#include "installed_daemon.h"
#include "support/sanitizer.h"

namespace tvx {
namespace {

using testing::Daemon;
using testing::eventually;
using testing::memoryKib;
using testing::RawClient;

using testing::kAllocatorKeepsFreedMemory;

// Resets the peak of process `pid`'s resident memory (VmHWM) to what it holds now; false when
// the kernel does not let this process do it.
bool resetPeak(pid_t pid) {
  std::ofstream out("/proc/" + std::to_string(pid) + "/clear_refs");
  out << "5";
  out.flush();
  return out.good();
}

TEST(HostileDaemonMemoryTest, ConnectionsHoldingPartsOfLargeFramesKeepTheDaemonWithinItsLimits) {
  const daemon::ServerLimits limits;
  if (kAllocatorKeepsFreedMemory) {
    // The address sanitizer's quarantine would keep every freed buffer of the daemon for a
    // while: the daemon of this test runs without it.
    std::string options = std::getenv("ASAN_OPTIONS") ? std::getenv("ASAN_OPTIONS") : "";
    options += ":quarantine_size_mb=0:thread_local_quarantine_size_kb=0";
    ::setenv("ASAN_OPTIONS", options.c_str(), 1);
  }
  Daemon daemon;
  ASSERT_TRUE(daemon.serving);
  const pid_t daemonPid = daemon.process->pid();
  ASSERT_TRUE(daemon.answersVersion());
  ASSERT_TRUE(daemon.access("/warm-up").has_value());
  const std::size_t ownAtRest = memoryKib(daemonPid, "RssAnon");
  ASSERT_GT(ownAtRest, 0u);

  struct Flood {
    const char* name;
    int connections;
    std::size_t sentEach;  // the header announcing the largest frame, then the rest of it
  };
  const Flood floods[] = {
      {"many connections, each with part of a small frame's room", 100, 60 * 1024},
      {"connections each sending 2 MiB of a 16 MiB frame", 100, 2u << 20},
  };
  // The shared limit, a small frame's buffer on every connection, and slack for the allocator.
  const std::size_t held =
      limits.maxBufferedInput + limits.maxConnections * FrameReader::kSmallFrame;
  const std::size_t boundKib = held / 1024 + 8 * 1024;
  for (const Flood& f : floods) {
    SCOPED_TRACE(f.name);
    const std::size_t residentAtRest = memoryKib(daemonPid, "VmRSS");
    const bool peakReset = resetPeak(daemonPid);
    std::vector<std::uint8_t> bytes(f.sentEach, 'x');
    const std::uint32_t announced = Frame::kMaxBodySize;
    std::memcpy(bytes.data(), &announced, sizeof announced);
    std::vector<std::unique_ptr<RawClient>> flood;
    int tookAll = 0;
    auto started = std::chrono::steady_clock::now();
    for (int i = 0; i < f.connections; ++i) {
      flood.push_back(std::make_unique<RawClient>(daemon.machine.socket()));
      if (flood.back()->sendWithin(bytes, std::chrono::seconds(2))) ++tookAll;
    }
    auto elapsed = std::chrono::steady_clock::now() - started;
    int closed = 0;
    for (auto& client : flood) {
      if (client->closedByPeer(std::chrono::milliseconds(10))) ++closed;
    }
    const std::size_t resident = memoryKib(daemonPid, "VmRSS");
    const std::size_t peak = memoryKib(daemonPid, "VmHWM");
    EXPECT_LT(peak, residentAtRest + boundKib)
        << "peak " << peak << " KiB, at rest " << residentAtRest;
    EXPECT_LE(static_cast<std::size_t>(tookAll) * f.sentEach, held + f.sentEach)
        << tookAll << " connections took all their bytes";
    // Another client is served meanwhile, once a place is free (the first connection was
    // served).
    flood.erase(flood.begin());
    EXPECT_TRUE(eventually([&] { return daemon.answersVersion(); }));
    flood.clear();
    // What large frames drew goes back to the system; small frames' buffers may stay with the
    // allocator, for the next connections.
    const std::size_t keptKib = limits.maxConnections * FrameReader::kSmallFrame / 1024 + 2 * 1024;
    if (kAllocatorKeepsFreedMemory) {
      std::cout << "memory after the flood not checked: the address sanitizer keeps it\n";
    } else {
      EXPECT_TRUE(eventually([&] { return memoryKib(daemonPid, "RssAnon") < ownAtRest + keptKib; }))
          << memoryKib(daemonPid, "RssAnon") << " KiB, at rest " << ownAtRest;
    }
    EXPECT_TRUE(daemon.answersVersion());
    std::cout << f.name << ": " << f.connections << " connections in "
              << std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count() << " ms, "
              << tookAll << " took all they were sent, " << closed
              << " closed by the daemon; resident " << residentAtRest << " KiB before, " << resident
              << " KiB with them open, peak " << peak << " KiB"
              << (peakReset ? "" : " (since the daemon started)") << "; own memory " << ownAtRest
              << " KiB at rest, " << memoryKib(daemonPid, "RssAnon") << " KiB after they closed\n";
  }
  std::string log = daemon.machine.log();
  EXPECT_NE(log.find(std::to_string(limits.maxConnections) + " connections open, the limit"),
            std::string::npos);
  EXPECT_NE(log.find("would take the input held for all connections past"), std::string::npos);
}

}  // namespace
}  // namespace tvx
