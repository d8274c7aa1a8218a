#include "engine/app_socket_server.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <linux/sockios.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <fstream>
#include <mutex>
#include <optional>
#include <thread>

#include "engine/app_frame.h"
#include "runtime/asio_main_queue.h"
#include "support/eventually.h"
#include "support/unix_socket.h"

namespace tvx::sim {
namespace {

using ::testing::AllOf;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using Kind = WindowServerEvent::Kind;

// Waiting on a socket never takes this long unless something is broken; it only keeps a broken
// test from hanging.
constexpr int kPatienceMs = 10000;

// A blocking client of the app's socket.
class Client {
 public:
  explicit Client(const std::filesystem::path& path) {
    fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    connected_ = testing::connectUnixSocket(fd_, path);
  }
  ~Client() {
    if (fd_ >= 0) ::close(fd_);
  }
  bool connected() const { return connected_; }
  void close() {
    ::close(fd_);
    fd_ = -1;
  }
  void shutdownWriting() { ::shutdown(fd_, SHUT_WR); }

  // Waits until the server has read everything sent (or the connection is gone); false when
  // that does not happen in time.
  bool sentIsRead() {
    return testing::eventually([this] {
      int unread = 0;
      return ::ioctl(fd_, SIOCOUTQ, &unread) != 0 || unread == 0;
    });
  }

  // Reads whatever comes until the server closes the connection; false if it does not in time.
  bool drainUntilClosed() {
    std::uint8_t buffer[64 * 1024];
    for (;;) {
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, kPatienceMs) <= 0) return false;
      if (::recv(fd_, buffer, sizeof buffer, 0) <= 0) return true;
    }
  }

  // Every frame until the server closes the connection; nullopt when it does not close it in
  // time or a frame is cut.
  std::optional<std::vector<AppFrameBody>> readUntilClosed() {
    std::vector<AppFrameBody> frames;
    for (;;) {
      std::uint8_t header[4];
      std::size_t got = 0;
      if (!readSome(header, 4, got)) return got == 0 ? std::optional(frames) : std::nullopt;
      Bytes body(Frame::bodySize(header));
      if (!readExactly(body.data(), body.size())) return std::nullopt;
      auto frame = AppFrame::decode(body);
      if (!frame.ok()) return std::nullopt;
      frames.push_back(frame.value());
    }
  }

  bool writeAll(const Bytes& bytes) {
    std::size_t done = 0;
    while (done < bytes.size()) {
      ssize_t n = ::send(fd_, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
      if (n <= 0) return false;
      done += static_cast<std::size_t>(n);
    }
    return true;
  }
  bool send(const AppFrameBody& body) { return writeAll(AppFrame::encode(body)); }
  bool sendRaw(const Bytes& body) { return writeAll(Frame::around(body)); }

  // The next frame, or nullopt when the connection ended (or nothing came in time).
  std::optional<AppFrameBody> read() {
    std::uint8_t header[4];
    if (!readExactly(header, 4)) return std::nullopt;
    Bytes body(Frame::bodySize(header));
    if (!readExactly(body.data(), body.size())) return std::nullopt;
    auto frame = AppFrame::decode(body);
    if (!frame.ok()) return std::nullopt;
    return frame.value();
  }

  // Whether the server closed the connection.
  bool closedByPeer() {
    std::uint8_t byte;
    return !readExactly(&byte, 1);
  }

  // A round trip that proves the server has adopted this connection.
  bool ping() {
    if (!send(CallFrame{-1, "nobody/home", {}})) return false;
    auto reply = read();
    return reply && std::holds_alternative<ReplyFrame>(*reply);
  }

 private:
  bool readExactly(std::uint8_t* data, std::size_t size) {
    std::size_t done = 0;
    while (done < size) {
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, kPatienceMs) <= 0) return false;
      ssize_t n = ::recv(fd_, data + done, size - done, 0);
      if (n <= 0) return false;
      done += static_cast<std::size_t>(n);
    }
    return true;
  }

  // Like readExactly, but tells how much came before the end (`got`); false at the end or when
  // nothing comes in time (then `got` is SIZE_MAX).
  bool readSome(std::uint8_t* data, std::size_t size, std::size_t& got) {
    got = 0;
    while (got < size) {
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, kPatienceMs) <= 0) {
        got = SIZE_MAX;
        return false;
      }
      ssize_t n = ::recv(fd_, data + got, size - got, 0);
      if (n <= 0) return false;
      got += static_cast<std::size_t>(n);
    }
    return true;
  }

  int fd_ = -1;
  bool connected_ = false;
};

class AppSocketServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/tvx-sock-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    dir = pattern;
    socketPath = dir / "app.socket";
    mainThread = std::thread([this] { queue.run(); });
  }

  void TearDown() override {
    {
      std::lock_guard lock(mutex);
      for (auto& thread : answerers) thread.join();
    }
    server.reset();
    queue.stop();
    mainThread.join();
    std::filesystem::remove_all(dir);
  }

  void open(uid_t allowedUid = ::geteuid()) {
    AppSocketServer::Settings settings;
    settings.allowedUid = allowedUid;
    open(std::move(settings));
  }
  void open(AppSocketServer::Settings settings) {
    settings.diagnostics = [this](const std::string& line) {
      std::lock_guard lock(mutex);
      diagnostics.push_back(line);
      changed.notify_all();
    };
    auto opened = AppSocketServer::open(
        socketPath, messenger,
        [this](WindowServerEvent event, EventReceipt receipt) {
          std::lock_guard lock(mutex);
          events.push_back(event);
          if (holdEvents) heldReceipts.push_back(std::move(receipt));
          changed.notify_all();
        },
        std::move(settings));
    ASSERT_TRUE(opened.ok()) << opened.error();
    server = std::move(opened.value());
  }

  // Runs `answer` on a thread of its own, as a helper connection's queue would.
  void answerElsewhere(OnceCallback<void()> answer) {
    std::lock_guard lock(mutex);
    answerers.emplace_back([answer = std::move(answer)]() mutable { std::move(answer).run(); });
  }

  std::vector<std::string> diagnosticLines() {
    std::lock_guard lock(mutex);
    return diagnostics;
  }
  // Waits until there are `n` diagnostic lines; false when they do not come in time.
  bool diagnosticLinesReach(std::size_t n) {
    std::unique_lock lock(mutex);
    return changed.wait_for(lock, std::chrono::milliseconds(kPatienceMs),
                            [&] { return diagnostics.size() >= n; });
  }

  std::filesystem::path dir;
  std::filesystem::path socketPath;
  AsioMainQueue queue;
  std::thread mainThread;
  EngineMessenger messenger{queue};
  std::unique_ptr<AppSocketServer> server;
  std::mutex mutex;
  std::condition_variable changed;
  std::vector<std::string> diagnostics;
  std::vector<WindowServerEvent> events;
  // Events are handled at once unless the test holds their receipts.
  bool holdEvents = false;
  std::vector<EventReceipt> heldReceipts;
  std::vector<std::thread> answerers;
};

TEST_F(AppSocketServerTest, TheSocketIsPrivateToItsUserAndReplacesAStaleOne) {
  // A stale socket file of an earlier run.
  {
    int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un address = testing::unixAddress(socketPath);
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)), 0);
    ::close(fd);
  }
  open();
  struct stat info {};
  ASSERT_EQ(::lstat(socketPath.c_str(), &info), 0);
  EXPECT_TRUE(S_ISSOCK(info.st_mode));
  EXPECT_EQ(info.st_mode & 0777, 0600u);
  Client client(socketPath);
  ASSERT_TRUE(client.connected());
  EXPECT_TRUE(client.ping());
  server.reset();
  EXPECT_FALSE(std::filesystem::exists(socketPath));
}

TEST_F(AppSocketServerTest, RefusesToReplaceSomethingThatIsNotASocket) {
  std::ofstream(socketPath) << "keep me";
  auto opened = AppSocketServer::open(
      socketPath, messenger, [](WindowServerEvent, EventReceipt) {},
      AppSocketServer::Settings{::geteuid(), 1 << 20, {}});
  ASSERT_FALSE(opened.ok());
  EXPECT_THAT(opened.error(), HasSubstr("not a socket"));
  std::ifstream in(socketPath);
  std::string kept;
  std::getline(in, kept);
  EXPECT_EQ(kept, "keep me");
}

TEST_F(AppSocketServerTest, EachCallGetsOneReplyWithItsIdFromWhicheverThreadAnswers) {
  messenger.setMessageHandler("test/now", [](Bytes message, BinaryReply reply) {
    message.push_back(1);
    std::move(reply).run(std::move(message));
  });
  messenger.setMessageHandler("test/later", [this](Bytes message, BinaryReply reply) {
    answerElsewhere([message = std::move(message), reply = std::move(reply)]() mutable {
      message.push_back(2);
      std::move(reply).run(std::move(message));  // the reply is used up: no second answer
    });
  });
  open();
  Client client(socketPath);
  ASSERT_TRUE(client.send(CallFrame{41, "test/later", Bytes{7}}));
  ASSERT_TRUE(client.send(CallFrame{42, "test/now", Bytes{8}}));
  ASSERT_TRUE(client.send(CallFrame{43, "test/none", Bytes{9}}));
  std::map<std::int64_t, Bytes> replies;
  for (int i = 0; i < 3; ++i) {
    auto frame = client.read();
    ASSERT_TRUE(frame.has_value());
    auto reply = std::get<ReplyFrame>(*frame);
    EXPECT_TRUE(replies.emplace(reply.id, reply.reply).second) << "one reply per call";
  }
  EXPECT_EQ(replies[41], (Bytes{7, 2}));
  EXPECT_EQ(replies[42], (Bytes{8, 1}));
  EXPECT_EQ(replies[43], Bytes{});  // no handler: zero bytes
  EXPECT_TRUE(client.ping());       // nothing else was queued before this reply
}

TEST_F(AppSocketServerTest, APeerOfAnotherUserIsClosedBeforeAByteIsRead) {
  bool reached = false;
  messenger.setMessageHandler("test/any", [&](Bytes, BinaryReply reply) {
    reached = true;
    std::move(reply).run({});
  });
  open(::geteuid() + 1);
  Client client(socketPath);
  ASSERT_TRUE(client.connected());
  client.send(CallFrame{1, "test/any", {}});
  EXPECT_TRUE(client.closedByPeer());
  EXPECT_FALSE(reached);
  // A peer may see the close before the line is written: wait for the line.
  ASSERT_TRUE(diagnosticLinesReach(1));
  EXPECT_THAT(diagnosticLines(), ElementsAre(HasSubstr("refused a connection from another user")));
}

TEST_F(AppSocketServerTest, AForeignProcessIsRefusedEvenWhenTheSocketIsOpenToIt) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to run a peer as another user";
  open();
  Client mine(socketPath);
  ASSERT_TRUE(mine.ping());
  // As if permissions were lost: the peer check still holds.
  ::chmod(dir.c_str(), 0755);
  ::chmod(socketPath.c_str(), 0666);
  pid_t child = ::fork();
  if (child == 0) {
    if (::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(10);
    int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    if (!testing::connectUnixSocket(fd, socketPath)) ::_exit(11);
    Bytes frame = AppFrame::encode(CallFrame{1, "nobody/home", {}});
    if (::send(fd, frame.data(), frame.size(), MSG_NOSIGNAL) < 0) ::_exit(0);  // already closed
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, kPatienceMs) <= 0) ::_exit(12);
    std::uint8_t byte;
    ::_exit(::recv(fd, &byte, 1, 0) <= 0 ? 0 : 13);  // 0: closed without a reply
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  EXPECT_TRUE(mine.ping());
}

TEST_F(AppSocketServerTest, BadFramesCloseOnlyTheirOwnConnection) {
  open();
  Client good(socketPath);
  ASSERT_TRUE(good.ping());
  const std::pair<Bytes, const char*> cases[] = {
      {Bytes{}, "does not decode"},
      {Bytes{0xFF, 0x00}, "does not decode"},
      {MessageCodec::encode(Value("call")), "not a non-empty list"},
      {MessageCodec::encode(Value(ValueList{Value("shout"), Value(1)})), "unknown frame kind"},
      {MessageCodec::encode(Value(ValueList{Value("event"), Value("dance")})), "unknown event"},
      {MessageCodec::encode(Value(ValueList{Value("call"), Value(1), Value("c")})),
       "needs id, channel and message"},
  };
  for (const auto& [body, expected] : cases) {
    Client bad(socketPath);
    ASSERT_TRUE(bad.sendRaw(body));
    EXPECT_TRUE(bad.closedByPeer()) << expected;
    ASSERT_TRUE(good.ping()) << "the other connection is still served";
    auto lines = diagnosticLines();
    ASSERT_FALSE(lines.empty());
    EXPECT_THAT(lines.back(), HasSubstr(expected));
  }
  EXPECT_EQ(diagnosticLines().size(), std::size(cases)) << "one line per bad frame";
}

TEST_F(AppSocketServerTest, FramesAreLimitedTo16MiB) {
  std::size_t seen = 0;
  messenger.setMessageHandler("test/size", [&](Bytes message, BinaryReply reply) {
    seen = message.size();
    std::move(reply).run({});
  });
  open();
  Client good(socketPath);
  ASSERT_TRUE(good.ping());

  Client over(socketPath);
  ASSERT_TRUE(over.writeAll(Bytes{0x01, 0x00, 0x00, 0x01}));  // 16 MiB + 1, no body needed
  EXPECT_TRUE(over.closedByPeer());
  EXPECT_THAT(diagnosticLines(), ElementsAre(HasSubstr("over the limit")));
  ASSERT_TRUE(good.ping());

  // A call whose frame is exactly at the limit is served.
  Bytes probe = AppFrame::encode(CallFrame{5, "test/size", Bytes(1000)});
  std::size_t overhead = probe.size() - 4 - 1000;
  // The byte list's size field grows from 3 to 5 bytes past 65535.
  std::size_t payload = Frame::kMaxBodySize - overhead - 2;
  Bytes frame = AppFrame::encode(CallFrame{5, "test/size", Bytes(payload)});
  ASSERT_EQ(frame.size() - 4, Frame::kMaxBodySize);
  Client atLimit(socketPath);
  ASSERT_TRUE(atLimit.writeAll(frame));
  auto reply = atLimit.read();
  ASSERT_TRUE(reply.has_value());
  EXPECT_EQ(std::get<ReplyFrame>(*reply).id, 5);
  EXPECT_EQ(seen, payload);
}

TEST_F(AppSocketServerTest, AHostCallGoesToEveryConnectionAndTheFirstReplyCounts) {
  open();
  Client a(socketPath);
  Client b(socketPath);
  ASSERT_TRUE(a.ping());
  ASSERT_TRUE(b.ping());
  std::mutex m;
  std::condition_variable answered;
  std::vector<Bytes> replies;
  messenger.send("com.tarvenix.plugins/deep_link", Bytes{1, 2, 3}, [&](Bytes reply) {
    std::lock_guard lock(m);
    replies.push_back(reply);
    answered.notify_all();
  });
  auto callA = a.read();
  auto callB = b.read();
  ASSERT_TRUE(callA && callB);
  auto ca = std::get<CallFrame>(*callA);
  auto cb = std::get<CallFrame>(*callB);
  EXPECT_EQ(ca, cb);
  EXPECT_EQ(ca.channel, "com.tarvenix.plugins/deep_link");
  EXPECT_EQ(ca.message, (Bytes{1, 2, 3}));
  ASSERT_TRUE(b.send(ReplyFrame{cb.id, Bytes{0xB}}));
  ASSERT_TRUE(a.send(ReplyFrame{ca.id, Bytes{0xA}}));
  ASSERT_TRUE(a.send(ReplyFrame{9999, Bytes{0xC}}));  // nobody asked: dropped quietly
  ASSERT_TRUE(a.ping());
  ASSERT_TRUE(b.ping());
  std::unique_lock lock(m);
  ASSERT_TRUE(answered.wait_for(lock, std::chrono::milliseconds(kPatienceMs),
                                [&] { return !replies.empty(); }));
  EXPECT_THAT(replies, ElementsAre(Bytes{0xB}));
  EXPECT_TRUE(diagnosticLines().empty());
}

TEST_F(AppSocketServerTest, AHostCallIsAnsweredWithZeroBytesWhenNoConnectionCanAnswer) {
  open();
  std::mutex m;
  std::condition_variable answered;
  std::vector<Bytes> replies;
  auto onReply = [&](Bytes reply) {
    std::lock_guard lock(m);
    replies.push_back(reply);
    answered.notify_all();
  };
  auto waitFor = [&](std::size_t count) {
    std::unique_lock lock(m);
    return answered.wait_for(lock, std::chrono::milliseconds(kPatienceMs),
                             [&] { return replies.size() >= count; });
  };
  messenger.send("c", Bytes{1}, onReply);  // nobody connected
  ASSERT_TRUE(waitFor(1));

  Client only(socketPath);
  ASSERT_TRUE(only.ping());
  messenger.send("c", Bytes{2}, onReply);
  ASSERT_TRUE(only.read().has_value());
  only.close();  // leaves without answering
  ASSERT_TRUE(waitFor(2));
  EXPECT_THAT(replies, ElementsAre(Bytes{}, Bytes{}));
}

TEST_F(AppSocketServerTest, EventsReachTheSinkInOrder) {
  open();
  Client client(socketPath);
  for (const auto& event :
       {WindowServerEvent{Kind::reopen, std::nullopt}, WindowServerEvent{Kind::openURL, "x:y"},
        WindowServerEvent{Kind::openURL, std::nullopt},
        WindowServerEvent{Kind::closeWindows, std::nullopt},
        WindowServerEvent{Kind::quit, std::nullopt}}) {
    ASSERT_TRUE(client.send(EventFrame{event}));
  }
  std::unique_lock lock(mutex);
  ASSERT_TRUE(changed.wait_for(lock, std::chrono::milliseconds(kPatienceMs),
                               [&] { return events.size() == 5; }));
  EXPECT_THAT(events, ElementsAre(WindowServerEvent{Kind::reopen, std::nullopt},
                                  WindowServerEvent{Kind::openURL, "x:y"},
                                  WindowServerEvent{Kind::openURL, std::nullopt},
                                  WindowServerEvent{Kind::closeWindows, std::nullopt},
                                  WindowServerEvent{Kind::quit, std::nullopt}));
}

TEST_F(AppSocketServerTest, ManyClientsCallingAtOnceEachGetTheirOwnReplies) {
  messenger.setMessageHandler("test/echo", [this](Bytes message, BinaryReply reply) {
    answerElsewhere([message = std::move(message), reply = std::move(reply)]() mutable {
      std::move(reply).run(message);
    });
  });
  open();
  constexpr int kClients = 4;
  constexpr int kCalls = 50;
  std::vector<std::thread> threads;
  std::atomic<int> good{0};
  for (int c = 0; c < kClients; ++c) {
    threads.emplace_back([&, c] {
      Client client(socketPath);
      for (int i = 0; i < kCalls; ++i) {
        client.send(CallFrame{i, "test/echo", Bytes{static_cast<std::uint8_t>(c)}});
      }
      std::set<std::int64_t> ids;
      for (int i = 0; i < kCalls; ++i) {
        auto frame = client.read();
        if (!frame) return;
        auto reply = std::get<ReplyFrame>(*frame);
        if (reply.reply != Bytes{static_cast<std::uint8_t>(c)}) return;
        ids.insert(reply.id);
      }
      if (ids.size() == kCalls) ++good;
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(good.load(), kClients);
}

// Replies larger than the socket takes at once, given on several threads at the same time,
// arrive whole and each with its own call.
TEST_F(AppSocketServerTest, LargeRepliesFromManyThreadsArriveWhole) {
  constexpr std::size_t kSize = 512 * 1024;
  messenger.setMessageHandler("test/large", [this](Bytes message, BinaryReply reply) {
    answerElsewhere([fill = message.at(0), reply = std::move(reply)]() mutable {
      std::move(reply).run(Bytes(kSize, fill));
    });
  });
  open();
  Client client(socketPath);
  constexpr int kCalls = 8;
  for (int i = 0; i < kCalls; ++i) {
    ASSERT_TRUE(client.send(CallFrame{i, "test/large", Bytes{static_cast<std::uint8_t>(i + 1)}}));
  }
  std::set<std::int64_t> ids;
  for (int i = 0; i < kCalls; ++i) {
    auto frame = client.read();
    ASSERT_TRUE(frame.has_value()) << "reply " << i;
    auto reply = std::get<ReplyFrame>(*frame);
    EXPECT_EQ(reply.reply, Bytes(kSize, static_cast<std::uint8_t>(reply.id + 1)));
    ids.insert(reply.id);
  }
  EXPECT_EQ(ids.size(), static_cast<std::size_t>(kCalls));
  EXPECT_TRUE(client.ping());
}

// A peer that sends its calls and then shuts down its writing side gets every reply, whoever
// answers and whenever (a reply dropped unanswered counts as zero bytes), and only then is its
// connection closed; so does one whose input ends inside a frame, with one line for that.
TEST_F(AppSocketServerTest, APeerThatStopsSendingGetsEveryReplyThenItsConnectionCloses) {
  std::mutex heldMutex;
  std::condition_variable heldChanged;
  std::vector<BinaryReply> held;
  messenger.setMessageHandler(
      "test/now", [](Bytes message, BinaryReply reply) { std::move(reply).run(message); });
  messenger.setMessageHandler("test/later", [this](Bytes message, BinaryReply reply) {
    answerElsewhere([message = std::move(message), reply = std::move(reply)]() mutable {
      std::move(reply).run(message);
    });
  });
  messenger.setMessageHandler("test/drop", [](Bytes, BinaryReply) {});
  messenger.setMessageHandler("test/held", [&](Bytes, BinaryReply reply) {
    std::lock_guard lock(heldMutex);
    held.push_back(std::move(reply));
    heldChanged.notify_all();
  });
  open();
  const char* channels[] = {"test/now", "test/later", "test/drop"};
  Bytes cut = AppFrame::encode(CallFrame{999, "test/now", Bytes(100)});
  cut.resize(cut.size() / 2);
  struct Case {
    const char* what;
    Bytes trailing;
    std::size_t lines;
  };
  const Case cases[] = {{"the peer ends after a whole frame", {}, 0},
                        {"the peer ends inside a frame", cut, 1}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::size_t linesBefore = diagnosticLines().size();
    {
      std::lock_guard lock(heldMutex);
      held.clear();
    }
    Client client(socketPath);
    ASSERT_TRUE(client.send(CallFrame{100, "test/held", {}}));
    for (std::int64_t id = 1; id <= 60; ++id) {
      ASSERT_TRUE(
          client.send(CallFrame{id, channels[id % 3], Bytes{static_cast<std::uint8_t>(id)}}));
    }
    ASSERT_TRUE(client.writeAll(c.trailing));
    client.shutdownWriting();
    {
      std::unique_lock lock(heldMutex);
      ASSERT_TRUE(heldChanged.wait_for(lock, std::chrono::milliseconds(kPatienceMs),
                                       [&] { return held.size() == 1; }));
    }
    // A host call does not wait for a peer that sends nothing more.
    std::mutex m;
    std::condition_variable answered;
    std::optional<Bytes> hostReply;
    messenger.send("c", Bytes{1}, [&](Bytes reply) {
      std::lock_guard lock(m);
      hostReply = reply;
      answered.notify_all();
    });
    {
      std::unique_lock lock(m);
      ASSERT_TRUE(answered.wait_for(lock, std::chrono::milliseconds(kPatienceMs),
                                    [&] { return hostReply.has_value(); }));
      EXPECT_EQ(*hostReply, Bytes{});
    }
    {
      std::lock_guard lock(heldMutex);
      answerElsewhere(
          [reply = std::move(held[0])]() mutable { std::move(reply).run(Bytes{0x48}); });
    }

    auto frames = client.readUntilClosed();
    ASSERT_TRUE(frames.has_value()) << "every frame whole, then the connection closed";
    std::map<std::int64_t, Bytes> replies;
    for (const auto& frame : *frames) {
      if (std::holds_alternative<CallFrame>(frame)) continue;  // the host call, if it came first
      const auto& reply = std::get<ReplyFrame>(frame);
      EXPECT_TRUE(replies.emplace(reply.id, reply.reply).second) << "twice: " << reply.id;
    }
    ASSERT_EQ(replies.size(), 61u);
    EXPECT_EQ(replies[100], Bytes{0x48});
    for (std::int64_t id = 1; id <= 60; ++id) {
      Bytes expected = id % 3 == 2 ? Bytes{} : Bytes{static_cast<std::uint8_t>(id)};
      EXPECT_EQ(replies[id], expected) << id;
    }
    auto lines = diagnosticLines();
    ASSERT_EQ(lines.size() - linesBefore, c.lines);
    if (c.lines != 0) {
      EXPECT_THAT(lines.back(), HasSubstr("ended inside a frame"));
    }
  }
}

// A peer that goes away altogether before its replies is no fault: its connection closes once
// they are answered, without a line.
TEST_F(AppSocketServerTest, APeerThatLeavesBeforeItsRepliesIsClosedQuietly) {
  std::mutex heldMutex;
  std::condition_variable heldChanged;
  std::vector<BinaryReply> held;
  messenger.setMessageHandler("test/held", [&](Bytes, BinaryReply reply) {
    std::lock_guard lock(heldMutex);
    held.push_back(std::move(reply));
    heldChanged.notify_all();
  });
  open();
  {
    Client client(socketPath);
    for (std::int64_t id = 1; id <= 3; ++id)
      ASSERT_TRUE(client.send(CallFrame{id, "test/held", {}}));
    std::unique_lock lock(heldMutex);
    ASSERT_TRUE(heldChanged.wait_for(lock, std::chrono::milliseconds(kPatienceMs),
                                     [&] { return held.size() == 3; }));
  }
  EXPECT_EQ(server->connectionCount(), 1u) << "open until its calls are answered";
  {
    std::lock_guard lock(heldMutex);
    for (auto& reply : held) {
      answerElsewhere(
          [reply = std::move(reply)]() mutable { std::move(reply).run(Bytes(100, 1)); });
    }
  }
  EXPECT_TRUE(testing::eventually([&] { return server->connectionCount() == 0; }))
      << server->connectionCount();
  EXPECT_TRUE(diagnosticLines().empty());
}

TEST_F(AppSocketServerTest, ConnectionsBeyondTheLimitAreRefusedWhileTheOthersAreServed) {
  AppSocketServer::Settings settings;
  settings.allowedUid = ::geteuid();
  settings.maxConnections = 3;
  open(std::move(settings));
  std::vector<std::unique_ptr<Client>> open;
  for (int i = 0; i < 3; ++i) {
    open.push_back(std::make_unique<Client>(socketPath));
    ASSERT_TRUE(open.back()->ping());
  }
  for (int i = 0; i < 2; ++i) {
    Client beyond(socketPath);
    ASSERT_TRUE(beyond.connected()) << "accepted by the kernel, then closed by the server";
    EXPECT_TRUE(beyond.closedByPeer());
  }
  for (auto& client : open) EXPECT_TRUE(client->ping());
  EXPECT_THAT(diagnosticLines(),
              ElementsAre(HasSubstr("refused a connection: 3 connections are open"),
                          HasSubstr("refused a connection: 3 connections are open")));

  // A connection that goes makes room for another.
  open.front()->close();
  ASSERT_TRUE(testing::eventually([&] { return server->connectionCount() == 2; }))
      << server->connectionCount();
  Client next(socketPath);
  EXPECT_TRUE(next.ping());
}

// A frame's buffer grows with the bytes that arrived. Beyond the first kSmallFrame bytes of each
// connection, the frames being received share one limit: the connection whose frame would take
// them past it is closed; small frames are served all the while, and the room comes back when
// a frame is done.
TEST_F(AppSocketServerTest, FramesBeingReceivedShareOneLimitBeyondASmallFrameEach) {
  std::mutex seenMutex;
  std::vector<std::size_t> seen;
  messenger.setMessageHandler("test/size", [&](Bytes message, BinaryReply reply) {
    {
      std::lock_guard lock(seenMutex);
      seen.push_back(message.size());
    }
    std::move(reply).run({});
  });
  AppSocketServer::Settings settings;
  settings.allowedUid = ::geteuid();
  settings.maxBufferedInput = 1024 * 1024;
  open(std::move(settings));
  constexpr std::size_t kPayload = 900 * 1024;  // about 836 KiB of the limit
  Bytes frame = AppFrame::encode(CallFrame{1, "test/size", Bytes(kPayload)});

  Client first(socketPath);
  ASSERT_TRUE(first.writeAll(Bytes(frame.begin(), frame.begin() + 600 * 1024)));
  ASSERT_TRUE(first.sentIsRead());

  Client second(socketPath);  // its frame does not fit beside the first one's
  second.writeAll(frame);     // fails once the server has closed it
  EXPECT_TRUE(second.closedByPeer());
  EXPECT_THAT(diagnosticLines(),
              ElementsAre(HasSubstr("would take the input buffered over all connections past "
                                    "1048576 bytes")));

  Client small(socketPath);
  EXPECT_TRUE(small.ping());

  ASSERT_TRUE(first.writeAll(Bytes(frame.begin() + 600 * 1024, frame.end())));
  auto reply = first.read();
  ASSERT_TRUE(reply.has_value());
  EXPECT_EQ(std::get<ReplyFrame>(*reply).id, 1);

  Client third(socketPath);  // the first frame's room is free again
  ASSERT_TRUE(third.writeAll(frame));
  reply = third.read();
  ASSERT_TRUE(reply.has_value());
  EXPECT_EQ(std::get<ReplyFrame>(*reply).id, 1);
  {
    std::lock_guard lock(seenMutex);
    EXPECT_EQ(seen, (std::vector<std::size_t>{kPayload, kPayload}));
  }
  EXPECT_EQ(diagnosticLines().size(), 1u);
}

// Replies queued for peers that do not read are bounded over all connections too: when they
// pass the limit, the connection that holds most of them is closed, whichever connection the
// reply that passed it was for; a UI that reads keeps its connection.
TEST_F(AppSocketServerTest, OutputOverAllConnectionsOverItsLimitClosesTheConnectionThatHoldsMost) {
  constexpr std::size_t kReply = 2 * 1024 * 1024;
  std::mutex m;
  std::condition_variable changed;
  std::size_t answered = 0;
  messenger.setMessageHandler("test/large", [&](Bytes message, BinaryReply reply) {
    std::move(reply).run(Bytes(kReply, message.at(0)));
    std::lock_guard lock(m);
    ++answered;
    changed.notify_all();
  });
  auto waitAnswered = [&](std::size_t n) {
    std::unique_lock lock(m);
    return changed.wait_for(lock, std::chrono::milliseconds(kPatienceMs),
                            [&] { return answered >= n; });
  };
  AppSocketServer::Settings settings;
  settings.allowedUid = ::geteuid();
  settings.maxQueuedOutput = 16 * 1024 * 1024;
  settings.maxQueuedOutputTotal = 8 * 1024 * 1024;
  open(std::move(settings));

  Client ui(socketPath);       // reads its replies
  Client stalled(socketPath);  // does not read until it is closed
  ASSERT_TRUE(ui.ping());
  for (std::uint8_t i = 1; i <= 3; ++i) ASSERT_TRUE(stalled.send(CallFrame{i, "test/large", {i}}));
  ASSERT_TRUE(waitAnswered(3));
  EXPECT_TRUE(diagnosticLines().empty()) << "about 6 MiB queued: within the limit";

  // The UI's reply takes the output over all connections past the limit.
  ASSERT_TRUE(ui.send(CallFrame{7, "test/large", {7}}));
  ASSERT_TRUE(diagnosticLinesReach(1));
  EXPECT_TRUE(stalled.drainUntilClosed());
  EXPECT_THAT(diagnosticLines(),
              ElementsAre(AllOf(HasSubstr("closing connection 2: peer stopped reading"),
                                HasSubstr("largest while the output over all connections"))));
  auto frame = ui.read();
  ASSERT_TRUE(frame.has_value());
  EXPECT_EQ(std::get<ReplyFrame>(*frame), (ReplyFrame{7, Bytes(kReply, 7)}));
  for (std::uint8_t i = 1; i <= 3; ++i) {
    ASSERT_TRUE(ui.send(CallFrame{i, "test/large", {i}}));
    frame = ui.read();
    ASSERT_TRUE(frame.has_value()) << int(i);
    EXPECT_EQ(std::get<ReplyFrame>(*frame).id, i);
  }
  EXPECT_TRUE(ui.ping());
  EXPECT_EQ(diagnosticLines().size(), 1u);
}

// Calls held by a handler until the test answers them, with what each one carried.
class HeldCalls {
 public:
  void hold(Bytes message, BinaryReply reply) {
    {
      std::lock_guard lock(mutex_);
      ++count_;
      changed_.notify_all();
      if (!released_) {
        held_.push_back({std::move(message), std::move(reply)});
        return;
      }
    }
    std::move(reply).run(message);
  }
  // Answers every call held, and every later one as it comes.
  void release() {
    {
      std::lock_guard lock(mutex_);
      released_ = true;
    }
    answer(SIZE_MAX);
  }
  // The number of calls handed to the handler so far.
  std::size_t count() {
    std::lock_guard lock(mutex_);
    return count_;
  }
  bool reach(std::size_t n) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, std::chrono::milliseconds(kPatienceMs),
                             [&] { return count_ >= n; });
  }
  // Answers the `n` oldest calls still held, with their own message.
  void answer(std::size_t n) {
    std::vector<std::pair<Bytes, BinaryReply>> taken;
    {
      std::lock_guard lock(mutex_);
      for (std::size_t i = 0; i < n && !held_.empty(); ++i) {
        taken.push_back(std::move(held_.front()));
        held_.erase(held_.begin());
      }
    }
    for (auto& [message, reply] : taken) std::move(reply).run(message);
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<std::pair<Bytes, BinaryReply>> held_;
  std::size_t count_ = 0;
  bool released_ = false;
};

// A connection is not read beyond its share of calls in flight: the calls it sent after them
// wait in the app until answers come back, and then go on in order, each answered once. Another
// connection is served all the while. Over all connections, the total is a bound too.
TEST_F(AppSocketServerTest, CallsInFlightAreBoundedPerConnectionAndOverAll) {
  HeldCalls calls;
  messenger.setMessageHandler("test/held", [&](Bytes message, BinaryReply reply) {
    calls.hold(message, std::move(reply));
  });
  AppSocketServer::Settings settings;
  settings.allowedUid = ::geteuid();
  settings.maxInFlight = 4;
  settings.maxInFlightTotal = 6;
  open(std::move(settings));

  Client greedy(socketPath);
  Client other(socketPath);
  ASSERT_TRUE(other.ping());
  for (std::uint8_t id = 1; id <= 10; ++id) {
    ASSERT_TRUE(greedy.send(CallFrame{id, "test/held", {id}}));
  }
  ASSERT_TRUE(calls.reach(4));
  // A round trip of the other connection: the server has had every chance to hand on more.
  EXPECT_TRUE(other.ping());
  EXPECT_EQ(calls.count(), 4u) << "the connection is over its share";

  calls.answer(2);
  ASSERT_TRUE(calls.reach(6));
  EXPECT_TRUE(other.ping());
  EXPECT_EQ(calls.count(), 6u);

  // The other connection takes two more, reaching the total: now neither is read.
  for (std::uint8_t id = 21; id <= 23; ++id) {
    ASSERT_TRUE(other.send(CallFrame{id, "test/held", {id}}));
  }
  ASSERT_TRUE(calls.reach(8));
  Client third(socketPath);
  ASSERT_TRUE(third.send(CallFrame{31, "test/held", {31}}));
  calls.answer(1);  // one drains: one more goes on, no more
  ASSERT_TRUE(calls.reach(9));
  std::map<std::int64_t, int> replies;
  for (int i = 0; i < 3; ++i) {  // the replies of the calls answered so far
    auto frame = greedy.read();
    ASSERT_TRUE(frame.has_value()) << i;
    ++replies[std::get<ReplyFrame>(*frame).id];
  }
  EXPECT_EQ(calls.count(), 9u);

  // Everything drains: every call is handed on and answered once.
  calls.release();
  for (int i = 3; i < 10; ++i) {
    auto frame = greedy.read();
    ASSERT_TRUE(frame.has_value()) << i;
    ++replies[std::get<ReplyFrame>(*frame).id];
  }
  for (int i = 0; i < 3; ++i) {
    auto frame = other.read();
    ASSERT_TRUE(frame.has_value()) << i;
    ++replies[std::get<ReplyFrame>(*frame).id];
  }
  auto last = third.read();
  ASSERT_TRUE(last.has_value());
  ++replies[std::get<ReplyFrame>(*last).id];
  EXPECT_EQ(replies.size(), 14u);
  for (const auto& [id, count] : replies) EXPECT_EQ(count, 1) << id;
  EXPECT_EQ(calls.count(), 14u);
  EXPECT_TRUE(diagnosticLines().empty());
}

// The share counts the frames' bytes as well: a few large calls reach it long before their
// number would.
TEST_F(AppSocketServerTest, TheBytesOfCallsInFlightAreBoundedToo) {
  HeldCalls calls;
  messenger.setMessageHandler("test/held", [&](Bytes message, BinaryReply reply) {
    calls.hold(message, std::move(reply));
  });
  AppSocketServer::Settings settings;
  settings.allowedUid = ::geteuid();
  settings.maxInFlightBytes = 1024 * 1024;
  open(std::move(settings));

  Client client(socketPath);
  Client other(socketPath);
  constexpr std::size_t kPayload = 300 * 1024;
  // The last calls wait in the socket, whose buffer they fill: sent from a thread of their own.
  std::atomic<bool> sent{true};
  std::thread sender([&] {
    for (std::uint8_t id = 1; id <= 6; ++id) {
      if (!client.send(CallFrame{id, "test/held", Bytes(kPayload, id)})) sent = false;
    }
  });
  ASSERT_TRUE(calls.reach(4));  // the fourth takes it to 1.2 MiB, past the share
  EXPECT_TRUE(other.ping());
  EXPECT_EQ(calls.count(), 4u);
  calls.release();
  sender.join();
  EXPECT_TRUE(sent.load());
  std::map<std::int64_t, Bytes> replies;  // they may come in any order
  for (int i = 0; i < 6; ++i) {
    auto frame = client.read();
    ASSERT_TRUE(frame.has_value()) << i;
    const auto& reply = std::get<ReplyFrame>(*frame);
    EXPECT_TRUE(replies.emplace(reply.id, reply.reply).second) << reply.id;
  }
  for (std::uint8_t id = 1; id <= 6; ++id) {
    EXPECT_EQ(replies[id], Bytes(kPayload, id)) << int(id);
  }
}

// Events count as in flight until whoever handles them drops their receipt: a flood of them
// waits in the peer's socket, not in the app.
TEST_F(AppSocketServerTest, EventsInFlightAreBoundedUntilTheirReceiptsAreDropped) {
  AppSocketServer::Settings settings;
  settings.allowedUid = ::geteuid();
  settings.maxInFlight = 3;
  holdEvents = true;
  open(std::move(settings));
  Client client(socketPath);
  Client other(socketPath);
  for (int i = 0; i < 10; ++i) {
    ASSERT_TRUE(client.send(EventFrame{{Kind::openURL, "https://t.example/" + std::to_string(i)}}));
  }
  auto eventsReach = [this](std::size_t n) {
    std::unique_lock lock(mutex);
    return changed.wait_for(lock, std::chrono::milliseconds(kPatienceMs),
                            [&] { return events.size() >= n; });
  };
  ASSERT_TRUE(eventsReach(3));
  EXPECT_TRUE(other.ping());
  {
    std::lock_guard lock(mutex);
    EXPECT_EQ(events.size(), 3u);
    heldReceipts.erase(heldReceipts.begin());  // one handled
  }
  ASSERT_TRUE(eventsReach(4));
  EXPECT_TRUE(other.ping());
  {
    std::lock_guard lock(mutex);
    EXPECT_EQ(events.size(), 4u);
    holdEvents = false;
    heldReceipts.clear();
  }
  ASSERT_TRUE(eventsReach(10));
  std::lock_guard lock(mutex);
  EXPECT_EQ(events.back(), (WindowServerEvent{Kind::openURL, "https://t.example/9"}));
}

// A call whose message would take many times its frame's bytes once decoded (a list of nulls,
// 80 bytes of values for each byte) is answered with zero bytes without reaching its handler;
// a frame whose own body would is refused as a body that does not decode. Large values that
// decode to about their size pass.
TEST_F(AppSocketServerTest, ValuesThatWouldDecodeToManyTimesTheirFrameAreRefused) {
  std::atomic<int> handled{0};
  messenger.setMessageHandler("test/count", [&](Bytes message, BinaryReply reply) {
    ++handled;
    std::move(reply).run(Bytes{static_cast<std::uint8_t>(message.size() % 251)});
  });
  open();
  Client client(socketPath);
  auto nulls = [](std::size_t count) {
    Bytes list;
    MessageCodec::encodeListStartInto(count, list);
    list.resize(list.size() + count, 0);
    return list;
  };
  Bytes call = MessageCodec::encode(Value("print"));
  Bytes heavy = call;
  Bytes list = nulls(1000 * 1000);
  heavy.insert(heavy.end(), list.begin(), list.end());
  ASSERT_TRUE(client.send(CallFrame{1, "test/count", heavy}));
  Bytes text = call;
  MessageCodec::encodeTextInto(std::string(4 * 1024 * 1024, 't'), text);
  ASSERT_TRUE(client.send(CallFrame{2, "test/count", text}));
  std::map<std::int64_t, Bytes> replies;
  for (int i = 0; i < 2; ++i) {
    auto frame = client.read();
    ASSERT_TRUE(frame.has_value());
    replies[std::get<ReplyFrame>(*frame).id] = std::get<ReplyFrame>(*frame).reply;
  }
  EXPECT_EQ(replies[1], Bytes{});
  EXPECT_EQ(replies[2], Bytes{static_cast<std::uint8_t>(text.size() % 251)});
  EXPECT_EQ(handled.load(), 1);
  EXPECT_THAT(diagnosticLines(),
              ElementsAre(HasSubstr("call 1 on connection 1: its message would take more than")));

  // The frame itself: a fifth element of a million nulls.
  Bytes body;
  MessageCodec::encodeListStartInto(5, body);
  MessageCodec::encodeTextInto("call", body);
  MessageCodec::encodeInto(Value(3), body);
  MessageCodec::encodeTextInto("test/count", body);
  MessageCodec::encodeBytesInto(call, body);
  body.insert(body.end(), list.begin(), list.end());
  ASSERT_TRUE(client.sendRaw(body));
  EXPECT_TRUE(client.closedByPeer());
  ASSERT_TRUE(diagnosticLinesReach(2));
  EXPECT_THAT(diagnosticLines()[1], HasSubstr("bytes once decoded"));
  EXPECT_EQ(handled.load(), 1);
}

// The host's calls that want an answer wait for one up to a bound: beyond it the oldest gets
// zero bytes at once. One that wants no answer leaves nothing waiting.
TEST_F(AppSocketServerTest, HostCallsWaitingForAnAnswerAreBounded) {
  AppSocketServer::Settings settings;
  settings.allowedUid = ::geteuid();
  settings.maxHostCallsWaiting = 3;
  open(std::move(settings));
  Client silent(socketPath);  // reads the calls, never answers
  ASSERT_TRUE(silent.ping());
  // Shared with the answers, which may come after a failed check has ended the test.
  struct Answers {
    std::mutex m;
    std::condition_variable changed;
    std::vector<int> zero;
    bool reach(std::size_t n) {
      std::unique_lock lock(m);
      return changed.wait_for(lock, std::chrono::milliseconds(kPatienceMs),
                              [&] { return zero.size() >= n; });
    }
  };
  auto answers = std::make_shared<Answers>();
  for (int i = 1; i <= 5; ++i) {
    messenger.send("c", Bytes{static_cast<std::uint8_t>(i)}, [answers, i](Bytes reply) {
      std::lock_guard lock(answers->m);
      if (reply.empty()) answers->zero.push_back(i);
      answers->changed.notify_all();
    });
  }
  for (int i = 0; i < 50; ++i) messenger.send("c", Bytes{0}, nullptr);
  for (int i = 0; i < 55; ++i) ASSERT_TRUE(silent.read().has_value()) << i;
  ASSERT_TRUE(answers->reach(2));
  {
    std::lock_guard lock(answers->m);
    EXPECT_THAT(answers->zero, ElementsAre(1, 2));
  }
  silent.close();
  ASSERT_TRUE(answers->reach(5));
  std::lock_guard lock(answers->m);
  EXPECT_THAT(answers->zero, ElementsAre(1, 2, 3, 4, 5));
}

// A flood of connections beyond the limit costs a few lines, then one line with the count.
TEST_F(AppSocketServerTest, RefusedConnectionsCostABoundedNumberOfLines) {
  AppSocketServer::Settings settings;
  settings.allowedUid = ::geteuid();
  settings.maxConnections = 1;
  settings.refusalBurst = 2;
  open(std::move(settings));
  Client only(socketPath);
  ASSERT_TRUE(only.ping());
  constexpr int kRefused = 300;
  for (int i = 0; i < kRefused; ++i) {
    Client beyond(socketPath);
    ASSERT_TRUE(beyond.closedByPeer());
  }
  EXPECT_TRUE(only.ping());
  EXPECT_THAT(diagnosticLines(),
              ElementsAre(HasSubstr("refused a connection: 1 connections are open"),
                          HasSubstr("refused a connection: 1 connections are open")));
  server.reset();  // the count of the window still open is written when the server ends
  EXPECT_THAT(diagnosticLines(),
              ElementsAre(HasSubstr("refused a connection"), HasSubstr("refused a connection"),
                          HasSubstr("refused " + std::to_string(kRefused - 2) +
                                    " more connections within 10 s")));
}

}  // namespace
}  // namespace tvx::sim
