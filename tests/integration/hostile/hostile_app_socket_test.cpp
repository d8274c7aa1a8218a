// The application of this build against peers that make it hold things on its socket: frames
// that announce 16 MiB and send little, more connections than it serves, a peer that shuts its
// writing side after its calls. The app's memory is read from /proc as a bound, never timed.

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <linux/sockios.h>
#include <sys/ioctl.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "engine/app_socket_server.h"
#include "engine/decoded_size.h"
#include "support/app_connection.h"
#include "support/eventually.h"

namespace tvx {
namespace {

using sim::AppSocketServer;
using sim::DecodedSize;
using testing::Connection;
using testing::eventually;
using ::testing::HasSubstr;
using testing::kPatience;
using ::testing::Not;
using testing::Process;

constexpr const char* kVpn = "com.tarvenix.app/vpn";
constexpr std::size_t kMiB = 1024 * 1024;
// What the address sanitizer's red zones add to many small blocks: about as much again.
#ifdef __SANITIZE_ADDRESS__
constexpr std::size_t kSmallBlockOverhead = 2;
#else
constexpr std::size_t kSmallBlockOverhead = 1;
#endif

std::size_t occurrences(const std::string& text, const std::string& what) {
  std::size_t count = 0;
  for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++count;
  return count;
}

// A line of /proc/PID/status in bytes ("VmRSS", "VmHWM"); 0 when it cannot be read.
std::size_t statusBytes(pid_t pid, const std::string& key) {
  std::string status = testing::readFile("/proc/" + std::to_string(pid) + "/status");
  auto at = status.find(key + ":");
  if (at == std::string::npos) return 0;
  return std::stoull(status.substr(at + key.size() + 1)) * 1024;
}

// The process's open descriptors.
std::size_t descriptors(pid_t pid) {
  std::error_code error;
  std::size_t count = 0;
  for (std::filesystem::directory_iterator it("/proc/" + std::to_string(pid) + "/fd", error), end;
       !error && it != end; it.increment(error)) {
    ++count;
  }
  return count;
}

std::string mib(std::size_t bytes) {
  char text[32];
  std::snprintf(text, sizeof text, "%.1f MiB", static_cast<double>(bytes) / kMiB);
  return text;
}

// A bare connection that sends raw bytes and can tell when the app has read them.
class Peer {
 public:
  explicit Peer(const std::filesystem::path& path) {
    fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, path.c_str(), sizeof(address.sun_path) - 1);
    ok_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0;
  }
  ~Peer() { close(); }
  Peer(const Peer&) = delete;
  Peer& operator=(const Peer&) = delete;

  bool ok() const { return ok_; }
  void close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }
  // Sends all of `bytes`, waiting for room; false once the app has closed the connection.
  bool send(const Bytes& bytes) {
    std::size_t done = 0;
    while (done < bytes.size()) {
      ssize_t n = ::send(fd_, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
      if (n <= 0) return false;
      done += static_cast<std::size_t>(n);
    }
    return true;
  }
  void shutdownWriting() { ::shutdown(fd_, SHUT_WR); }
  void shutdownBoth() { ::shutdown(fd_, SHUT_RDWR); }
  // Waits until the app has read all that was sent, or closed the connection; false when
  // neither happens within the patience.
  bool sentIsTaken() {
    return eventually(
        [this] {
          int unread = 0;
          return ::ioctl(fd_, SIOCOUTQ, &unread) != 0 || unread == 0;
        },
        kPatience);
  }
  // Everything the app sends until it closes the connection; nullopt if it does not close it
  // within the patience.
  std::optional<Bytes> readUntilClosed() {
    Bytes all;
    std::uint8_t buffer[16 * 1024];
    for (;;) {
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(std::chrono::milliseconds(kPatience).count())) <= 0) {
        return std::nullopt;
      }
      ssize_t n = ::recv(fd_, buffer, sizeof buffer, 0);
      if (n <= 0) return all;
      all.insert(all.end(), buffer, buffer + n);
    }
  }

 private:
  int fd_ = -1;
  bool ok_ = false;
};

class HostileAppSocketTest : public ::testing::Test {
 protected:
  void SetUp() override {
#ifdef __SANITIZE_ADDRESS__
    // The address sanitizer's quarantine would keep every freed buffer of the app for a while
    // and hide what the app gives back; the app of this test runs without it.
    std::string options = std::getenv("ASAN_OPTIONS") ? std::getenv("ASAN_OPTIONS") : "";
    options += ":quarantine_size_mb=0:thread_local_quarantine_size_kb=0";
    ::setenv("ASAN_OPTIONS", options.c_str(), 1);
#endif
    char pattern[] = "/tmp/tvx-hostile-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    dir = pattern;
    socket = dir / "root/var/run/com.tarvenix.mac.socket";
    app = std::make_unique<Process>(
        std::vector<std::string>{TVX_APP_EXECUTABLE, "--system-root", (dir / "root").string()}, dir,
        "app");
    good = testing::connectWhenListening(socket);
    ASSERT_NE(good, nullptr);
    ASSERT_TRUE(serves(*good));
  }
  void TearDown() override {
    good.reset();
    if (app) {
      app->signal(SIGTERM);
      app->exitStatus();
    }
    std::filesystem::remove_all(dir);
  }

  static bool serves(Connection& connection) {
    return connection.call(kVpn, "print", Value("still there")).has_value();
  }
  std::size_t rss() const {
    return statusBytes(app->pid(), "VmRSS");
  }

  std::filesystem::path dir;
  std::filesystem::path socket;
  std::unique_ptr<Process> app;
  std::unique_ptr<Connection> good;
};

// 200 connections each announce a 16 MiB frame and send 4 KiB of it: the connections beyond the
// limit are refused, a few lines for them all, and the app's memory hardly moves. Then the open
// ones send 2 MiB more each: the frames being received stay within their shared limit (the
// connections beyond it are closed) and the app's memory with them. Once they all close, the memory
// goes back to about where it was.
TEST_F(HostileAppSocketTest, ConnectionsAnnouncing16MiBKeepTheAppsMemoryBoundedAndGiveItBack) {
  const AppSocketServer::Settings limits{};
  constexpr int kPeers = 200;
  // Generous bounds: what the app may add on top of what it held before. The first one is far
  // below a single 16 MiB frame per connection; the second adds the input limit.
  const std::size_t kLittleBound = 32 * kMiB;
  const std::size_t kLargeBound =
      kLittleBound + limits.maxBufferedInput + limits.maxConnections * AppSocketServer::kSmallFrame;
  const std::size_t kBackBound = 16 * kMiB;

  const std::size_t before = rss();
  const std::size_t openBefore = descriptors(app->pid());
  ASSERT_GT(before, 0u);
  Bytes announce{0x00, 0x00, 0x00, 0x01};  // 16 MiB, the largest frame allowed
  announce.resize(4 + 4096, 0x0c);
  std::vector<std::unique_ptr<Peer>> peers;
  for (int i = 0; i < kPeers; ++i) {
    peers.push_back(std::make_unique<Peer>(socket));
    ASSERT_TRUE(peers.back()->ok());
    peers.back()->send(announce);
    if (i % 10 == 9) {
      // Stops early when the bound is broken, before the app can take the machine's memory.
      for (auto& peer : peers) ASSERT_TRUE(peer->sentIsTaken());
      ASSERT_LE(rss(), before + kLittleBound)
          << "after " << peers.size() << " connections, from " << mib(before);
    }
  }
  const std::size_t afterLittle = rss();
  EXPECT_TRUE(serves(*good));
  const std::size_t refused = kPeers - (limits.maxConnections - 1);  // `good` is open too
  // A line each for the first few of the window; the rest are counted when it closes.
  EXPECT_EQ(occurrences(app->errors(), "app socket: refused a connection:"),
            std::min<std::size_t>(refused, limits.refusalBurst))
      << app->errors();

  Bytes more(2 * kMiB, 0x0c);
  std::size_t closed = 0;
  for (auto& peer : peers) {
    if (!peer->send(more)) ++closed;
    ASSERT_TRUE(peer->sentIsTaken());
  }
  const std::size_t afterLarge = rss();
  EXPECT_LE(afterLarge, before + kLargeBound);
  EXPECT_LE(statusBytes(app->pid(), "VmHWM"), before + kLargeBound) << "the peak";
  EXPECT_GT(closed, refused) << "some open connections went over the input limit";
  EXPECT_GT(occurrences(app->errors(), "would take the input buffered over all connections"), 0u)
      << app->errors();
  EXPECT_TRUE(serves(*good));

  for (auto& peer : peers) peer->close();
  // The app closes its ends as it sees the peers go.
  EXPECT_TRUE(eventually([&] { return descriptors(app->pid()) <= openBefore; }, kPatience));
  ASSERT_EQ(descriptors(app->pid()), openBefore) << "every connection closed";
  const std::size_t afterClose = rss();
  EXPECT_LE(afterClose, before + kBackBound);
  EXPECT_TRUE(serves(*good));
  std::printf(
      "app RSS: %s before, %s with %d connections announcing 16 MiB, %s after 2 MiB more "
      "each (peak %s), %s once they closed\n",
      mib(before).c_str(), mib(afterLittle).c_str(), kPeers, mib(afterLarge).c_str(),
      mib(statusBytes(app->pid(), "VmHWM")).c_str(), mib(afterClose).c_str());
}

// A peer that sends its calls and shuts its writing side gets a reply to every one of them, and
// then the app closes the connection.
TEST_F(HostileAppSocketTest, CallsSentBeforeThePeerStopsSendingAreAllAnswered) {
  constexpr int kCalls = 300;
  Bytes calls;
  for (int id = 1; id <= kCalls; ++id) {
    Bytes frame = Connection::callFrame(id, kVpn, "print", Value("from a closing peer"));
    calls.insert(calls.end(), frame.begin(), frame.end());
  }
  Peer peer(socket);
  ASSERT_TRUE(peer.send(calls));
  peer.shutdownWriting();
  auto received = peer.readUntilClosed();
  ASSERT_TRUE(received.has_value()) << "the app closes the connection once it has answered";
  std::map<std::int64_t, int> replies;
  std::size_t at = 0;
  while (received->size() - at >= 4) {
    const std::uint8_t* header = received->data() + at;
    std::size_t size = Frame::bodySize(header);
    ASSERT_LE(at + 4 + size, received->size()) << "a cut frame";
    auto value = MessageCodec::decode(ByteView(received->data() + at + 4, size));
    ASSERT_TRUE(value.ok());
    const auto& list = *value.value().getIf<ValueList>();
    ASSERT_EQ(list.at(0), Value("reply"));
    ++replies[Frame::messageId(list.at(1)).value_or(-1)];
    at += 4 + size;
  }
  EXPECT_EQ(at, received->size());
  ASSERT_EQ(replies.size(), static_cast<std::size_t>(kCalls));
  for (const auto& [id, count] : replies) EXPECT_EQ(count, 1) << id;
  EXPECT_EQ(replies.begin()->first, 1);
  EXPECT_EQ(replies.rbegin()->first, kCalls);
  EXPECT_EQ(occurrences(app->errors(), "app socket: closing connection"), 0u) << app->errors();
  EXPECT_TRUE(serves(*good));
}

// A frame of a "print" call on the vpn channel whose arguments are `arguments`, already encoded.
Bytes callWithEncodedArguments(std::int64_t id, const std::string& method, const Bytes& arguments) {
  Bytes message = MessageCodec::encode(Value(method));
  message.insert(message.end(), arguments.begin(), arguments.end());
  Bytes body;
  MessageCodec::encodeListStartInto(4, body);
  MessageCodec::encodeTextInto("call", body);
  MessageCodec::encodeInto(Value::integer(id), body);
  MessageCodec::encodeTextInto(kVpn, body);
  MessageCodec::encodeBytesInto(message, body);
  return Frame::around(body);
}

// A list of `count` nulls, encoded.
Bytes nullList(std::size_t count) {
  Bytes list;
  MessageCodec::encodeListStartInto(count, list);
  list.resize(list.size() + count, 0);
  return list;
}

// The largest arguments a 16 MiB frame may carry and still be decoded: a map holding a list of
// nulls as long as the bound on decoded values allows beside a text that fills the frame.
Bytes heaviestAcceptedArguments() {
  constexpr std::size_t kFrame = 16 * kMiB - 64;
  constexpr std::size_t kNulls = 1400 * 1000;  // 112 MB of values beside the text: under 8 times
  Bytes args;
  args.push_back(13);  // a map of two pairs
  args.push_back(2);
  MessageCodec::encodeTextInto("nulls", args);
  Bytes list = nullList(kNulls);
  args.insert(args.end(), list.begin(), list.end());
  MessageCodec::encodeTextInto("pad", args);
  MessageCodec::encodeTextInto(std::string(kFrame - args.size() - 8, 'p'), args);
  return args;
}

// A client sending at full speed from a thread of its own, until it has sent all or is stopped.
class Flooder {
 public:
  Flooder(const std::filesystem::path& socket, std::vector<Bytes> frames, int rounds)
      : peer_(socket), frames_(std::move(frames)), rounds_(rounds) {
    thread_ = std::thread([this] {
      for (int round = 0; round < rounds_ && !stop_; ++round) {
        for (const auto& frame : frames_) {
          if (stop_ || !peer_.send(frame)) {
            done_ = true;
            return;
          }
          sent_ += frame.size();
        }
      }
      done_ = true;
    });
  }
  ~Flooder() { stop(); }
  bool done() const { return done_; }
  std::size_t sent() const { return sent_; }
  void stop() {
    stop_ = true;
    peer_.shutdownBoth();
    if (thread_.joinable()) thread_.join();
  }
  Peer& peer() { return peer_; }

 private:
  Peer peer_;
  std::vector<Bytes> frames_;
  int rounds_;
  std::atomic<bool> stop_{false};
  std::atomic<bool> done_{false};
  std::atomic<std::size_t> sent_{0};
  std::thread thread_;
};

// While one client sends what the app works hardest on, at full speed and without reading (16
// MiB calls each holding 16 million nulls, calls carrying the heaviest values the app still
// decodes, and bursts of small calls), a call from another connection is answered within its
// time limit every time, and the app's memory stays under a bound and goes back afterwards.
TEST_F(HostileAppSocketTest, AnotherConnectionIsAnsweredInTimeWhileAClientFloods) {
  const AppSocketServer::Settings limits{};
  // What the flood may add: one frame being received, the connection's share in flight and
  // the frame over it, and the values of the one call being decoded, with room to spare.
  const std::size_t kBound = 16 * kMiB + limits.maxInFlightBytes + 16 * kMiB +
                             DecodedSize::limitFor(16 * kMiB) + 32 * kMiB;
  const std::size_t kBackBound = 16 * kMiB;
  constexpr auto kLimit = std::chrono::seconds(5);  // the app's limit for a call

  const std::size_t before = rss();
  std::vector<Bytes> frames;
  Bytes nulls = nullList(16 * kMiB - 64);
  Bytes heavy = heaviestAcceptedArguments();
  std::int64_t id = 1;
  for (int i = 0; i < 2; ++i) frames.push_back(callWithEncodedArguments(id++, "print", nulls));
  frames.push_back(callWithEncodedArguments(id++, "get_tunnel_version", heavy));
  for (int i = 0; i < 2000; ++i) {
    frames.push_back(Connection::callFrame(id++, kVpn, "print",
                                           Value(ValueMap{{Value("message"), Value("flood")}})));
  }
  ASSERT_LE(frames[0].size(), Frame::kHeaderSize + Frame::kMaxBodySize);
  ASSERT_LE(frames[2].size(), Frame::kHeaderSize + Frame::kMaxBodySize);
  Flooder flooder(socket, frames, 8);  // 16 calls of 16 million nulls, 8 of the heaviest values

  std::chrono::steady_clock::duration slowest{};
  std::size_t peak = before;
  int answered = 0;
  while (!flooder.done() || answered < 3) {
    auto start = std::chrono::steady_clock::now();
    auto reply = good->call(kVpn, "get_tunnel_version");
    auto took = std::chrono::steady_clock::now() - start;
    ASSERT_TRUE(reply.has_value()) << "after " << answered << " answers";
    ASSERT_TRUE(std::holds_alternative<SuccessReply>(*reply));
    slowest = std::max(slowest, took);
    ++answered;
    peak = std::max(peak, rss());
    // Stops early when a bound is broken, before the app can take the machine's memory.
    ASSERT_LE(took, kLimit) << "answer " << answered;
    ASSERT_LE(peak, before + kBound) << "after " << answered << " answers, from " << mib(before);
  }
  EXPECT_EQ(
      flooder.sent(), 8 *
                          [&] {
                            std::size_t all = 0;
                            for (const auto& frame : frames) all += frame.size();
                            return all;
                          }())
      << "everything was sent";
  const std::size_t hwm = statusBytes(app->pid(), "VmHWM");
  EXPECT_LE(hwm, before + kBound) << "the peak";
  EXPECT_EQ(occurrences(app->errors(), "would take more than"), 16u) << app->errors();

  flooder.stop();
  EXPECT_TRUE(eventually([&] { return rss() <= before + kBackBound; }, kPatience)) << mib(rss());
  EXPECT_TRUE(serves(*good));
  std::printf(
      "app RSS: %s before, %s at most while a client sent %.0f MiB (peak %s), %s after; %d "
      "calls of another connection answered, the slowest in %.0f ms\n",
      mib(before).c_str(), mib(peak).c_str(), static_cast<double>(flooder.sent()) / kMiB,
      mib(hwm).c_str(), mib(rss()).c_str(), answered,
      std::chrono::duration<double, std::milli>(slowest).count());
}

// 600,000 "open-url" events from a client that never reads: each link goes out as a call to
// every connection, and wants no answer. The app's memory stays bounded (what waits is the
// peers' unread output, under its caps) and goes back once the client has gone.
TEST_F(HostileAppSocketTest, AnOpenUrlFloodKeepsTheAppsMemoryBoundedAndGivesItBack) {
  const AppSocketServer::Settings limits{};
  const std::size_t kBound =
      (limits.maxQueuedOutputTotal + limits.maxInFlightBytes + 32 * kMiB) * kSmallBlockOverhead;
  constexpr int kEvents = 600 * 1000;

  const std::size_t before = rss();
  const std::size_t openBefore = descriptors(app->pid());
  Bytes events;
  for (int i = 0; i < 1000; ++i) {
    Bytes frame =
        Frame::of(Value(ValueList{Value("event"), Value("open-url"),
                                  Value("https://t.example/invite?c=" + std::to_string(i))}));
    events.insert(events.end(), frame.begin(), frame.end());
  }
  Flooder flooder(socket, {events}, kEvents / 1000);
  // The UI reads the links as they come.
  std::size_t links = 0;
  std::size_t peak = before;
  while (!flooder.done()) {
    auto frame = good->read(std::chrono::milliseconds(200));
    if (frame) ++links;
    if (links % 1000 == 0) {
      peak = std::max(peak, rss());
      ASSERT_LE(peak, before + kBound) << "after " << links << " links, from " << mib(before);
    }
  }
  EXPECT_EQ(flooder.sent(), events.size() * (kEvents / 1000));
  const std::size_t hwm = statusBytes(app->pid(), "VmHWM");
  EXPECT_LE(hwm, before + kBound) << "the peak";
  flooder.stop();
  // The app reads what the client had sent before it went, then closes its end; the UI reads
  // the links that are left.
  EXPECT_TRUE(eventually(
      [&] {
        while (good->read(std::chrono::milliseconds(10))) ++links;
        return descriptors(app->pid()) <= openBefore;
      },
      kPatience));
  while (good->read(std::chrono::milliseconds(500))) ++links;
  EXPECT_GT(links, 0u);
#ifndef __SANITIZE_ADDRESS__
  // (The address sanitizer's allocator keeps the pages of its small blocks for itself, whatever
  // the app frees: what goes back is measured in the other builds.)
  const std::size_t kBackBound = 16 * kMiB;
  EXPECT_TRUE(eventually([&] { return rss() <= before + kBackBound; }, kPatience)) << mib(rss());
#endif
  EXPECT_TRUE(serves(*good));
  std::printf("app RSS: %s before, %s at most during %d open-url events (peak %s), %s after\n",
              mib(before).c_str(), mib(peak).c_str(), kEvents, mib(hwm).c_str(),
              mib(rss()).c_str());
}

// Three connections that never read while links of 3 MiB go out to every connection: they hold
// the output over all connections near its cap, and the link that takes it past is the one for
// the UI, which reads. The connection closed is one of those that hold most, never the UI.
TEST_F(HostileAppSocketTest, TheOutputCapClosesAConnectionThatDoesNotReadNotTheUi) {
  Peer sender(socket);  // sends the events, never reads; nor do `silent` and `good`
  Peer silent(socket);
  ASSERT_TRUE(sender.ok() && silent.ok());
  Connection ui(socket);  // connected last: each link reaches it after the others
  ASSERT_TRUE(serves(ui));
  constexpr int kLinks = 30;
  const std::string link = "https://t.example/" + std::string(3 * kMiB, 'l');
  Bytes event = Frame::of(Value(ValueList{Value("event"), Value("open-url"), Value(link)}));
  int links = 0;
  // Until the app closes the sender (it holds most of all once the UI's link took the output
  // past its cap, at about 14 links).
  while (links < kLinks && sender.send(event)) {
    for (;;) {
      auto frame = ui.read();
      ASSERT_TRUE(frame.has_value()) << "the UI's connection was closed after " << links;
      const auto& list = *frame->getIf<ValueList>();
      if (*list[0].getIf<std::string>() == "call") {
        ++links;
        break;
      }
    }
  }
  EXPECT_GE(links, 14);
  EXPECT_LT(links, kLinks) << "the cap was reached";
  EXPECT_GE(occurrences(app->errors(), "its output is the largest"), 1u) << app->errors();
  EXPECT_THAT(app->errors(), Not(HasSubstr("closing connection 4:"))) << app->errors();
  EXPECT_TRUE(serves(ui));
}

// One "print" writes one line of the app's output, whatever its message holds: a line feed or a
// terminal's escape sequence cannot forge a line of its own.
TEST_F(HostileAppSocketTest, APrintedMessageCannotForgeALineOfTheAppsOutput) {
  const std::string forged = "2026-12-14 12:00:00.000 Tarvenix[1:1] helper: installed";
  ASSERT_TRUE(good->call(kVpn, "print",
                         Value(ValueMap{
                             {Value("message"), Value("ok\n" + forged + "\r\x1b[2K\x1b]0;t\x07")}}))
                  .has_value());
  ASSERT_TRUE(serves(*good));
  std::string output = app->output();
  EXPECT_THAT(output, HasSubstr("ok\\n" + forged + "\\r\\x1b[2K\\x1b]0;t\\x07\n")) << output;
  EXPECT_THAT(output, Not(HasSubstr("\n" + forged))) << output;
  EXPECT_EQ(output.find('\x1b'), std::string::npos) << output;
}

}  // namespace
}  // namespace tvx
