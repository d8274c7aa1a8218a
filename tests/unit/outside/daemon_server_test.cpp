// What clients can make the helper daemon's server hold across its connections: connections at
// once, the frames being received, and partial frames left idle. The server runs on the test's
// own thread, and idle time is the test's clock.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstddef>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "fakes/temp_dir.h"
#include "helper_daemon/server.h"
#include "raw_client.h"

namespace tvx::daemon {
namespace {

using testing::RawClient;
using testing::TempDir;
using namespace std::chrono_literals;

class RefusingInstaller : public UpdateInstaller {
 public:
  std::optional<Refusal> start(Job, Done done) override {
    return Refusal{"refused", std::move(done)};
  }
};

std::size_t countOf(const std::string& text, const std::string& what) {
  std::size_t count = 0;
  for (std::size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) {
    ++count;
  }
  return count;
}

// The bytes of a frame whose body is `size` bytes long: a "setRule:rules:completion:" request
// without reply whose rules fill it.
std::vector<std::uint8_t> requestOfSize(std::size_t size) {
  std::vector<std::uint8_t> body = MessageCodec::encode(
      Value(ValueList{Value(0), Value("setRule:rules:completion:"), Value("/c"), Value("")}));
  // Grow the rules text until the body has the size asked for (its size prefix grows too).
  for (std::size_t rules = size > body.size() ? size - body.size() : 0;; --rules) {
    body = MessageCodec::encode(Value(ValueList{Value(0), Value("setRule:rules:completion:"),
                                                Value("/c"), Value(std::string(rules, 'r'))}));
    if (body.size() <= size) break;
  }
  return Frame::around(body);
}

class DaemonServerTest : public ::testing::Test {
 protected:
  explicit DaemonServerTest(ServerLimits limits = {}) {
    limits.now = [this] { return now; };
    server = std::make_unique<Server>(io, dir / "helper.socket", service, log, ReplyHold{},
                                      std::move(limits));
  }
  void SetUp() override {
    ASSERT_TRUE(server->listen());
    server->start();
  }

  // Runs the server until nothing more is ready (what the clients wrote has been read).
  void settle() {
    while (io.poll() > 0) {
    }
  }
  // Runs the server until `done`, for at most a few seconds (a bound, not a time limit tested).
  bool runUntil(const std::function<bool()>& done) {
    auto giveUp = std::chrono::steady_clock::now() + 5s;
    while (!done()) {
      if (std::chrono::steady_clock::now() > giveUp) return false;
      io.run_one_for(5ms);
    }
    settle();
    return true;
  }

  // Sends `bytes` from `client`, the server running whenever the socket is full; false when the
  // server closed the connection first.
  bool feed(RawClient& client, const std::vector<std::uint8_t>& bytes) {
    std::size_t sent = 0;
    auto giveUp = std::chrono::steady_clock::now() + 5s;
    while (sent < bytes.size() && std::chrono::steady_clock::now() < giveUp) {
      ssize_t n = ::send(client.fd(), bytes.data() + sent, bytes.size() - sent,
                         MSG_NOSIGNAL | MSG_DONTWAIT);
      if (n > 0) {
        sent += static_cast<std::size_t>(n);
      } else if (n < 0 && (errno == EAGAIN || errno == EINTR)) {
        io.run_one_for(5ms);
      } else {
        return false;
      }
    }
    settle();
    return sent == bytes.size();
  }
  std::vector<std::uint8_t> part(const std::vector<std::uint8_t>& bytes, std::size_t from,
                                 std::size_t to) {
    return {bytes.begin() + static_cast<std::ptrdiff_t>(from),
            bytes.begin() + static_cast<std::ptrdiff_t>(std::min(to, bytes.size()))};
  }

  std::unique_ptr<RawClient> connect() {
    auto client = std::make_unique<RawClient>(dir / "helper.socket");
    EXPECT_TRUE(client->connected());
    return client;
  }
  // Whether the server closed `client`'s connection (the end of its stream is there to read).
  static bool closed(RawClient& client) { return client.closedByPeer(0ms); }
  // A request and its reply, the server running meanwhile.
  bool answers(RawClient& client, int id) {
    if (!client.send({Value(id), Value("getVersionWithCompletion:")})) return false;
    if (!runUntil([&] {
          pollfd p{client.fd(), POLLIN, 0};
          return ::poll(&p, 1, 0) == 1;
        })) {
      return false;
    }
    // The reply is there to read: the bound is never waited for.
    return client.read(1s) == ValueList{Value(id), Value("1.0.0"), Value("100")};
  }
  std::string logText() const { return TempDir::read(dir / "helper.log"); }

  TempDir dir;
  ServerLimits::Clock::time_point now{};
  DaemonLog log = DaemonLog::open(dir / "helper.log");
  Journal journal{UniqueFd(::open("/dev/null", O_WRONLY | O_CLOEXEC))};
  RefusingInstaller installer;
  HelperService service{HelperService::Settings{"1.0.0", "100", std::nullopt, ::geteuid()}, log,
                        journal, installer, [] {}};
  asio::io_context io;
  std::unique_ptr<Server> server;
};

TEST_F(DaemonServerTest, APartialFrameIdleForTheLimitClosesItsConnectionAndOnlyIt) {
  const auto idle = ServerLimits{}.partialFrameIdle;
  auto partial = connect();
  auto silent = connect();  // holds no partial frame: never closed for being idle
  auto served = connect();
  std::vector<std::uint8_t> frame = requestOfSize(1000);
  ASSERT_TRUE(feed(*partial, part(frame, 0, 100)));
  ASSERT_TRUE(runUntil([&] { return server->held().partialFrames == 1; }));
  EXPECT_EQ(server->held().connections, 3u);

  // Nothing before the limit; bytes that come reset it.
  now += idle - 1s;
  server->closeIdleConnections();
  settle();
  EXPECT_FALSE(closed(*partial));
  ASSERT_TRUE(feed(*partial, part(frame, 100, 101)));
  now += 1s;
  server->closeIdleConnections();
  settle();
  EXPECT_FALSE(closed(*partial)) << "closed although its last byte came 1 s ago";
  now += idle - 2s;
  server->closeIdleConnections();
  settle();
  EXPECT_FALSE(closed(*partial));

  // At the limit.
  now += 1s;
  server->closeIdleConnections();
  settle();
  EXPECT_TRUE(closed(*partial));
  EXPECT_EQ(
      countOf(logText(), ": a partial frame idle for " + std::to_string(idle.count()) + " s\n"), 1u)
      << logText();
  EXPECT_EQ(server->held().connections, 2u);
  EXPECT_EQ(server->held().partialFrames, 0u);

  now += 10 * idle;
  server->closeIdleConnections();
  settle();
  EXPECT_FALSE(closed(*silent));
  EXPECT_TRUE(answers(*served, 7));
  EXPECT_TRUE(answers(*silent, 8));
}

class SmallLimitsTest : public DaemonServerTest {
 protected:
  static ServerLimits small() {
    ServerLimits limits;
    limits.maxConnections = 4;
    limits.maxBufferedInput = 1u << 20;
    return limits;
  }
  SmallLimitsTest() : DaemonServerTest(small()) {}
};

TEST_F(SmallLimitsTest, FramesBeingReceivedShareOneLimitBeyondASmallFrameEach) {
  const std::vector<std::uint8_t> large = requestOfSize(900 * 1024);
  auto first = connect();
  auto second = connect();
  auto small = connect();
  // The first takes most of the shared room.
  ASSERT_TRUE(feed(*first, part(large, 0, 800 * 1024)));
  ASSERT_EQ(server->held().partialFrames, 1u);
  // The second would take the room in use past the limit: its connection closes.
  feed(*second, part(large, 0, 300 * 1024));
  EXPECT_TRUE(closed(*second));
  EXPECT_EQ(countOf(logText(), " bytes would take the input held for all connections past " +
                                   std::to_string(1u << 20) + " bytes\n"),
            1u)
      << logText();
  // Small frames need none of it; the first finishes its frame.
  EXPECT_TRUE(answers(*small, 1));
  ASSERT_TRUE(feed(*first, part(large, 800 * 1024, large.size())));
  EXPECT_EQ(server->held().partialFrames, 0u);
  EXPECT_TRUE(answers(*first, 2));
  // The room is free again for a frame as large.
  auto third = connect();
  ASSERT_TRUE(feed(*third, large));
  EXPECT_TRUE(answers(*third, 3));
}

TEST_F(SmallLimitsTest, ConnectionsBeyondTheLimitAreClosedAtOnceWithABoundedNumberOfLines) {
  std::vector<std::unique_ptr<RawClient>> served;
  for (int i = 0; i < 4; ++i) served.push_back(connect());
  settle();
  ASSERT_EQ(server->held().connections, 4u);
  for (int i = 0; i < 20; ++i) {
    auto extra = connect();
    settle();
    EXPECT_TRUE(closed(*extra)) << i;
  }
  EXPECT_EQ(server->held().connections, 4u);
  EXPECT_EQ(countOf(logText(), ": 4 connections open, the limit\n"), Server::kRefusalBurst)
      << logText();
  for (int i = 0; i < 4; ++i) EXPECT_TRUE(answers(*served[i], i + 1));
  // One goes: one more is served.
  served.pop_back();
  settle();
  auto next = connect();
  settle();
  EXPECT_TRUE(answers(*next, 9));
}

}  // namespace
}  // namespace tvx::daemon
