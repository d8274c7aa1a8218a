/*
 * Drives a connection to the helper's socket through its proxy, against services that the tests
 * run themselves, and checks what reaches each side. The fixture opens a connection and gathers
 * replies, errors, interruptions and invalidations, which arrive on the connection's own thread: a
 * test sends, waits on a counter or on the service's record of requests, and only then compares.
 * Requests are seen by a service as an id, the operation and its arguments, with id 0 for a
 * message that wants no reply. Later tests put a dying listener, a launch probe or another user's
 * listener in the helper's place. Locals that handlers touch must outlive the proxy, since
 * dropping it is what ends the connection.
 */
#include "xpc/sim_xpc_connection.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <sstream>
#include <thread>

#include "fakes/event_counter.h"
#include "fakes/temp_dir.h"
#include "fakes/value_printer.h"
#include "support/eventually.h"
#include "support/foreign_listener.h"
#include "test_service.h"
#include "unit/xpc/launch_probe_report.h"
#include "xpc/process_ending.h"
#include "xpc/sim_xpc_connection_factory.h"

extern char** environ;

namespace tvx::sim {
namespace {

using testing::EventCounter;
using testing::TempDir;
using testing::TestService;

// A reply that does not decode to a list becomes a one-element marker list, so a test fails on the
// comparison and shows the marker instead of reading a value that is not there.
ValueList decode(const std::vector<std::uint8_t>& bytes) {
  auto decoded = MessageCodec::decode(bytes);
  return decoded && decoded.value().is<ValueList>() ? *decoded.value().getIf<ValueList>()
                                                    : ValueList{Value("(undecodable)")};
}

// Encodes the operation and its arguments without an id: the connection puts that in front, so a
// body of two values reaches the service as three.
std::vector<std::uint8_t> body(ValueList values) {
  return MessageCodec::encode(Value(values));
}

// Drops the proxy (ending the connection and its queue) when it goes out of scope: declared after
// a test's own locals that the handlers touch, it outlives none of them.
struct DropAtEnd {
  // A reference to the test's own pointer: a copy would keep the proxy alive past the reset.
  std::shared_ptr<XpcRemoteObject>& proxy;
  ~DropAtEnd() { proxy.reset(); }
};

// Waits, up to a bound, until the service has received `n` requests.
bool receivedRequests(const TestService& service, std::size_t n) {
  // Sending returns before the service has read anything, so a test must wait here before it
  // closes clients, answers by hand or inspects the requests.
  return testing::eventually([&] { return service.requests().size() >= n; });
}

// A connection with its proxy; records what the handlers see and on which thread.
class ConnectionTest : public ::testing::Test {
 protected:
  ConnectionTest() { root.createFolders(); }
  // The handlers use the counters, the mutex and the vectors, which are declared after the proxy
  // and so are destroyed before it. Dropping the proxy here, while all members still exist, keeps
  // a late handler from touching a dead one.
  ~ConnectionTest() override { proxy.reset(); }

  // Can be called again within a test: the new proxy replaces the old one, while the counters and
  // the recorded errors go on from where they were. The local connection pointer goes at the end,
  // so from then on the test holds the connection through its proxy alone.
  void open(std::string serviceName = "com.tarvenix.mac.helper",
            std::uint64_t options = XpcConnectionFactory::kPrivileged) {
    auto connection = factory.connectToMachService(serviceName, options);
    connection->setRemoteObjectInterface("TVXHelperProtocol");
    // The handlers are set before resume(), so that no event can come while one is still unset.
    connection->setInvalidationHandler([this] { invalidations.notify(); });
    connection->setInterruptionHandler([this] { interruptions.notify(); });
    connection->resume();
    proxy = connection->remoteObjectProxy([this](const XpcError& e) {
      std::lock_guard lock(mutex);
      // The kind is stored before the counter moves, so a test that has waited for n errors finds
      // at least n kinds.
      errorKinds.push_back(e.kind);
      errors.notify();
    });
  }

  // Sends [operation, text] expecting a reply; keeps the reply and its thread.
  void sendExpectingReply(const char* operation) {
    // The text is the same for every call; tests that look at requests by their text use it to
    // recognise these messages.
    proxy->send(body({Value(operation), Value("/core.dylib")}),
                [this](std::vector<std::uint8_t> bytes) {
                  std::lock_guard lock(mutex);
                  replyValues.push_back(decode(bytes));
                  // Kept so that a test can tell that the handler did not run on the thread that
                  // sent the message.
                  replyThreads.push_back(std::this_thread::get_id());
                  replies.notify();
                });
  }

  // The job description beside an installed helper (only its presence and ownership matter
  // to the launch).
  void writeJobDescription() {
    dir.write("Library/LaunchDaemons/com.tarvenix.mac.helper.plist",
              "<plist><dict><key>Label</key><string>com.tarvenix.mac.helper</string></dict>"
              "</plist>\n");
  }

  // Gives a copy made under the lock, since the error handler may add to the vector while the test
  // compares.
  std::vector<XpcErrorKind> kinds() {
    std::lock_guard lock(mutex);
    return errorKinds;
  }

  // The order matters: the root is built from the folder's path and the factory from the root, and
  // destruction runs the other way, so the folder outlives both.
  TempDir dir;
  SystemRoot root{dir.path()};
  SimXpcConnectionFactory factory{root};
  std::shared_ptr<XpcRemoteObject> proxy;
  EventCounter invalidations, interruptions, errors, replies;
  std::mutex mutex;
  std::vector<XpcErrorKind> errorKinds;
  std::vector<ValueList> replyValues;
  std::vector<std::thread::id> replyThreads;
};

TEST_F(ConnectionTest, ConnectsWithTheFirstMessageAndRepliesOnItsOwnQueue) {
  // The service's function sees the whole request with its id in front, but gives back only the
  // values of the reply; an empty optional means no reply.
  TestService service(root.helperSocket(), [](const ValueList& request) {
    if (request[0] == Value(0)) return std::optional<ValueList>();
    return std::optional<ValueList>({Value("echo"), request[1]});
  });
  open();
  EXPECT_EQ(service.accepted(), 0u) << "nothing connects before the first message";
  EXPECT_TRUE(proxy->conformsTo("TVXHelperProtocol"));
  EXPECT_FALSE(proxy->conformsTo("OtherProtocol"));

  sendExpectingReply("getVersionWithCompletion:");
  proxy->send(body({Value("exitHelper")}), nullptr);
  sendExpectingReply("iosOff:completion:");
  // The message without a reply was sent between the two that are answered, so once the second
  // reply is here the service has received all three.
  ASSERT_TRUE(replies.waitFor(2));

  auto requests = service.requests();
  ASSERT_EQ(requests.size(), 3u);
  EXPECT_EQ(requests[0],
            (ValueList{Value(1), Value("getVersionWithCompletion:"), Value("/core.dylib")}));
  EXPECT_EQ(requests[1], (ValueList{Value(0), Value("exitHelper")})) << "no reply: id 0";
  // The id is 2, not 3: the message without a reply in between used up no number.
  EXPECT_EQ(requests[2], (ValueList{Value(2), Value("iosOff:completion:"), Value("/core.dylib")}));
  EXPECT_EQ(service.accepted(), 1u);
  EXPECT_TRUE(kinds().empty());
  std::lock_guard lock(mutex);
  EXPECT_EQ(replyValues[0], (ValueList{Value("echo"), Value("getVersionWithCompletion:")}));
  EXPECT_EQ(replyValues[1], (ValueList{Value("echo"), Value("iosOff:completion:")}));
  EXPECT_NE(replyThreads[0], std::this_thread::get_id());
}

TEST_F(ConnectionTest, RepliesInAnyOrderReachTheirOwnMessages) {
  // This service answers nothing by itself, which leaves the ids and the order of the replies to
  // the frames sent by hand below.
  TestService service(root.helperSocket(), [](const ValueList&) { return std::nullopt; });
  open();
  sendExpectingReply("first");
  sendExpectingReply("second");
  ASSERT_TRUE(receivedRequests(service, 2));
  service.sendFrame({Value(2), Value("to second")});
  // No message has id 99. The frame must be dropped without ending the connection, or the reply to
  // the first message, sent after it, would not arrive.
  service.sendFrame({Value(99), Value("to nobody")});
  service.sendFrame({Value(1), Value("to first")});
  ASSERT_TRUE(replies.waitFor(2));
  std::lock_guard lock(mutex);
  // The replies are in order of arrival, so the second message's comes first.
  EXPECT_EQ(replyValues, (std::vector<ValueList>{{Value("to second")}, {Value("to first")}}));
}

TEST_F(ConnectionTest, PeerClosingInterruptsOnceAndTheNextMessageConnectsAgain) {
  TestService service(root.helperSocket(), [](const ValueList& request) {
    if (request[1] == Value("hang")) return std::optional<ValueList>();
    return std::optional<ValueList>(ValueList{Value("ok")});
  });
  open();
  sendExpectingReply("hang");
  sendExpectingReply("hang");
  ASSERT_TRUE(receivedRequests(service, 2));
  // Two messages are waiting at this moment: each gets its own error, while the interruption
  // handler runs once for the connection.
  service.closeClients();
  ASSERT_TRUE(interruptions.waitFor(1));
  ASSERT_TRUE(errors.waitFor(2));
  EXPECT_EQ(kinds(),
            (std::vector<XpcErrorKind>{XpcErrorKind::interrupted, XpcErrorKind::interrupted}));

  // An interruption is not final: this message makes the second connection that the service
  // counts, with no call to resume() in between.
  sendExpectingReply("again");
  ASSERT_TRUE(replies.waitFor(1));
  EXPECT_EQ(service.accepted(), 2u);
  EXPECT_EQ(interruptions.count(), 1u);
  EXPECT_EQ(invalidations.count(), 0u);
}

// A process that listens on the helper's socket and has begun to exit (ending_listener.cpp),
// started by the test and killed when the object goes.
class EndingListener {
 public:
  // Starts the program at once but does not wait for it: the caller must wait until
  // processEnding() holds for its pid before relying on it. The strings are named locals because
  // argv needs writable pointers that stay valid until the spawn returns.
  EndingListener(const std::filesystem::path& socket, std::filesystem::path report)
      : report_(std::move(report)) {
    std::string program = TVX_ENDING_LISTENER;
    std::string socketPath = socket.string();
    std::string reportPath = report_.string();
    std::vector<char*> argv{program.data(), socketPath.data(), reportPath.data(), nullptr};
    if (::posix_spawn(&pid_, program.c_str(), nullptr, nullptr, argv.data(), environ) != 0) {
      // A failed spawn leaves the pid unspecified, so it is set back to the value that the
      // destructor and the tests take as not started.
      pid_ = -1;
    }
  }
  ~EndingListener() {
    // The guard matters: kill() with -1 would signal every process that the test may signal, and
    // with 0 the test's own group.
    if (pid_ <= 0) return;
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }

  pid_t pid() const { return pid_; }
  // The bytes that each connection it accepted brought, in order.
  std::vector<std::size_t> connections() const {
    std::vector<std::size_t> bytes;
    // The listener creates the report when its first connection has ended, so a report that does
    // not exist yet means no connections, not a failure.
    std::istringstream lines(std::filesystem::exists(report_) ? TempDir::read(report_) : "");
    for (std::string word; lines >> word;) {
      std::size_t n = 0;
      // From "connection 0" and "connection 12" on two lines this gives {0, 12}. A word with no
      // number after it adds nothing and ends the loop, as the failed read leaves the stream in
      // error.
      if (word == "connection" && lines >> n) bytes.push_back(n);
    }
    return bytes;
  }

 private:
  std::filesystem::path report_;
  pid_t pid_ = -1;
};

TEST(ProcessEndingTest, TellsARunningProcessFromOneWhoseExitHasBegun) {
  EXPECT_FALSE(processEnding(::getpid()));
  TempDir dir;
  EndingListener ending(dir.path() / "socket", dir.path() / "report");
  ASSERT_GT(ending.pid(), 0);
  // Polled, because the spawned program needs time to start, listen and end its main thread.
  EXPECT_TRUE(testing::eventually([&] { return processEnding(ending.pid()); }))
      << "its main thread has ended, another one still holds its descriptors";

  pid_t child = -1;
  char program[] = "/bin/true";
  char* argv[] = {program, nullptr};
  ASSERT_EQ(::posix_spawn(&child, program, nullptr, nullptr, argv, environ), 0);
  // The child has not been waited for yet, so its entry stays in the process table after it exits.
  // The waitpid() below must come after this check, as it removes that entry.
  EXPECT_TRUE(testing::eventually([&] { return processEnding(child); })) << "a zombie";
  ASSERT_EQ(::waitpid(child, nullptr, 0), child);
  EXPECT_FALSE(processEnding(child)) << "a process that is gone cannot be told from a hidden one";
}

// After an interruption the socket can still lead to the daemon that went away, whose exit has
// begun but whose listening socket is not closed yet (a killed process closes its descriptors
// one by one). The reconnection writes nothing to it and is no second interruption: it waits
// for the next listener, which gets every message sent meanwhile, with a reply or without, in
// its order.
TEST_F(ConnectionTest, AListenerWhoseProcessIsEndingGetsNothingAndTheNextOneGetsEveryMessage) {
  // Used for both services, so the one that comes later answers by the same rule: nothing for id 0
  // or for "hang", "ok" for the rest.
  auto respond = [](const ValueList& request) {
    if (request[0] == Value(0) || request[1] == Value("hang")) return std::optional<ValueList>();
    return std::optional<ValueList>(ValueList{Value("ok")});
  };
  TestService first(root.helperSocket(), respond);
  open();
  sendExpectingReply("hang");
  ASSERT_TRUE(receivedRequests(first, 1));
  // Started while the first service still holds its open connection: the program unlinks the
  // socket file and binds its own there. When the first connection is closed below, the path
  // already leads to the ending process, so the reconnection meets it and not the first service.
  EndingListener ending(root.helperSocket(), dir.path() / "ending.report");
  ASSERT_TRUE(testing::eventually([&] { return processEnding(ending.pid()); }));
  first.closeClients();
  ASSERT_TRUE(interruptions.waitFor(1));
  ASSERT_TRUE(errors.waitFor(1));
  // These three are sent while nobody can take them. The one that wants a reply gets id 2, because
  // "hang" had id 1; the other two carry 0.
  proxy->send(body({Value("note"), Value("before")}), nullptr);
  sendExpectingReply("again");
  proxy->send(body({Value("note"), Value("after")}), nullptr);
  // Two connections, not one, show that the attempt was repeated after the first was given up.
  ASSERT_TRUE(testing::eventually([&] { return ending.connections().size() >= 2; }))
      << "the connection tries the ending listener again and again";
  for (std::size_t bytes : ending.connections()) EXPECT_EQ(bytes, 0u) << "nothing written to it";

  TestService next(root.helperSocket(), respond);
  ASSERT_TRUE(replies.waitFor(1));
  // The reply answers the middle message, so the last one may still be on its way and has to be
  // waited for.
  ASSERT_TRUE(receivedRequests(next, 3)) << "a message without reply was lost";
  EXPECT_EQ(next.requests(), (std::vector<ValueList>{
                                 {Value(0), Value("note"), Value("before")},
                                 {Value(2), Value("again"), Value("/core.dylib")},
                                 {Value(0), Value("note"), Value("after")},
                             }));
  EXPECT_EQ(first.requests().size(), 1u);
  EXPECT_EQ(interruptions.count(), 1u);
  EXPECT_EQ(kinds(), std::vector<XpcErrorKind>{XpcErrorKind::interrupted}) << "only the hang";
}

// When the last proxy goes, every message that was neither answered nor delivered reaches its
// error handler, once; a message without reply that the daemon received does not.
TEST_F(ConnectionTest, WhatIsPendingWhenTheLastProxyGoesReachesItsErrorHandler) {
  // One way for a message to be pending when the proxy goes, with the number of errors its handler
  // must then see.
  struct Case {
    const char* what;
    bool resumed;
    bool withReply;
    std::size_t errors;
  };
  const Case cases[] = {
      {"not resumed, without reply", false, false, 1},
      {"not resumed, with reply", false, true, 1},
      {"waiting for its reply", true, true, 1},
      {"without reply, received", true, false, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TestService service(root.helperSocket(), [](const ValueList&) { return std::nullopt; });
    // Not made with open(), which always resumes: two of the cases need a connection that was not
    // resumed.
    auto connection =
        factory.connectToMachService("com.tarvenix.mac.helper", XpcConnectionFactory::kPrivileged);
    connection->setRemoteObjectInterface("TVXHelperProtocol");
    if (c.resumed) connection->resume();
    std::mutex m;
    std::vector<XpcErrorKind> seen;
    std::size_t answered = 0;
    // Declared after the mutex, the vector and the counter that its handler uses, so if an
    // assertion leaves the loop early the proxy goes before them.
    auto remote = connection->remoteObjectProxy([&](const XpcError& e) {
      std::lock_guard lock(m);
      seen.push_back(e.kind);
    });
    // Leaves the proxy as the last thing the test holds of the connection, so that resetting it
    // below is what ends it.
    connection.reset();
    XpcReplyHandler reply;
    if (c.withReply) {
      reply = [&](std::vector<std::uint8_t>) {
        std::lock_guard lock(m);
        ++answered;
      };
    }
    remote->send(body({Value("op")}), std::move(reply));
    // In the last case the outcome depends on delivery, so the request must have arrived before
    // the proxy goes. A connection that was not resumed delivers nothing, and waiting would only
    // run out.
    if (c.resumed) {
      ASSERT_TRUE(receivedRequests(service, 1));
    }
    remote.reset();  // ends the connection's queue, and waits for it
    std::lock_guard lock(m);
    // Built by count: one error gives a single "invalidated", zero gives an empty vector.
    EXPECT_EQ(seen, std::vector<XpcErrorKind>(c.errors, XpcErrorKind::invalidated));
    EXPECT_EQ(answered, 0u);
  }
}

TEST_F(ConnectionTest, MalformedReplyFrameInterrupts) {
  TestService service(root.helperSocket(), [](const ValueList&) { return std::nullopt; });
  open();
  sendExpectingReply("hang");
  ASSERT_TRUE(receivedRequests(service, 1));
  // A frame must begin with the number of the message it answers. This one begins with text, and
  // the connection ends as if the peer had closed it: interrupted, not invalidated.
  service.sendFrame({Value("not an id")});
  ASSERT_TRUE(interruptions.waitFor(1));
  ASSERT_TRUE(errors.waitFor(1));
  EXPECT_EQ(kinds(), std::vector<XpcErrorKind>{XpcErrorKind::interrupted});
}

TEST_F(ConnectionTest, UnreachableServiceWithoutProgramInvalidatesForGood) {
  // No service listens here and no helper is installed, so there is nothing to connect to and
  // nothing to launch.
  open();
  sendExpectingReply("first");
  ASSERT_TRUE(invalidations.waitFor(1));
  ASSERT_TRUE(errors.waitFor(1));
  // After an invalidation each message fails on its own, even one that wants no reply: with
  // "first" and "later" that makes three errors, while the invalidation handler is not called
  // again.
  proxy->send(body({Value("exitHelper")}), nullptr);
  sendExpectingReply("later");
  ASSERT_TRUE(errors.waitFor(3));
  EXPECT_EQ(kinds(), (std::vector<XpcErrorKind>(3, XpcErrorKind::invalidated)));
  EXPECT_EQ(invalidations.count(), 1u);
  EXPECT_EQ(replies.count(), 0u);
}

TEST_F(ConnectionTest, UnknownServiceInvalidates) {
  // A wrong name with the right option, then the right name without the option. Either is enough
  // to refuse the connection, though a service is listening on the helper's socket in both rounds.
  for (auto [name, options] : {std::pair<const char*, std::uint64_t>{
                                   "com.tarvenix.mac.other", XpcConnectionFactory::kPrivileged},
                               {"com.tarvenix.mac.helper", 0}}) {
    TestService service(root.helperSocket(), [](const ValueList&) { return std::nullopt; });
    // The counter runs on through the rounds, so each waits for one more than it found.
    std::size_t invalidated = invalidations.count();
    open(name, options);
    sendExpectingReply("x");
    ASSERT_TRUE(invalidations.waitFor(invalidated + 1)) << name;
    EXPECT_EQ(service.accepted(), 0u);
  }
}

TEST_F(ConnectionTest, ProgramThatCannotBeExecutedInvalidatesAtOnce) {
  dir.write("Library/PrivilegedHelperTools/com.tarvenix.mac.helper", "not a program");
  ::chmod(root.installedHelper().c_str(), 0644);
  // The job description is there and the file's mode gives no write access to others, so the
  // launch is not refused for these reasons and gets as far as the exec, which is what must fail.
  writeJobDescription();
  open();
  auto started = std::chrono::steady_clock::now();
  sendExpectingReply("x");
  ASSERT_TRUE(invalidations.waitFor(1));
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::milliseconds(1500))
      << "a failed exec is known without waiting for the socket";
  EXPECT_EQ(kinds(), std::vector<XpcErrorKind>{XpcErrorKind::invalidated});
}

TEST_F(ConnectionTest, LaunchesTheProgramDetachedWithNothingInheritedThenGivesUp) {
  std::filesystem::copy_file(TVX_LAUNCH_PROBE, root.installedHelper());
  writeJobDescription();
  open();
  sendExpectingReply("x");
  ASSERT_TRUE(invalidations.waitFor(1)) << "the probe never serves, so after the retries";
  // The probe names its report after its own argv[0], so finding it here also shows that it was
  // started by the path of the installed helper.
  std::filesystem::path reportFile = root.installedHelper().string() + ".report";
  // The probe writes under a temporary name and then renames, so a report that exists is complete
  // and can be read at once.
  ASSERT_TRUE(testing::eventually([&] { return std::filesystem::exists(reportFile); }));
  auto report = testing::readLaunchReport(reportFile);
  EXPECT_EQ(report["arg"], (std::vector<std::string>{"--socket", root.helperSocket().string()}));
  EXPECT_EQ(report["env"], std::vector<std::string>{"PATH=/usr/bin:/bin"});
  // The probe leaves out the descriptor it lists the folder with, so a fourth entry would be one
  // inherited from the test.
  EXPECT_EQ(report["fd"], (std::vector<std::string>{"0", "1", "2"}));
  EXPECT_EQ(report["stdin"], std::vector<std::string>{"/dev/null"});
  EXPECT_EQ(report["cwd"], std::vector<std::string>{"/"});
  ASSERT_EQ(report["sid"].size(), 1u);
  EXPECT_NE(report["sid"][0], std::to_string(::getsid(0))) << "a session of its own";
  // A process that calls setsid() leads the new session, and its sid equals its pid. Different
  // numbers mean that the probe is a later child of that leader.
  EXPECT_NE(report["sid"][0], report["pid"].at(0)) << "not the session leader: forked twice";
  EXPECT_EQ(kinds(), std::vector<XpcErrorKind>{XpcErrorKind::invalidated});
}

TEST_F(ConnectionTest, ProxyDroppedInsideItsOwnReplyEndsTheConnectionCleanly) {
  TestService service(root.helperSocket(),
                      [](const ValueList&) { return std::optional<ValueList>(ValueList{}); });
  open();
  // Shared: the queue's thread, joined only when the factory goes, may still be inside notify()
  // when the test's locals go.
  auto done = std::make_shared<EventCounter>();
  // The proxy moves out of the fixture into a holder shared with the handler, so the handler can
  // drop the last reference and the fixture's destructor finds nothing left to end.
  auto held = std::make_shared<std::shared_ptr<XpcRemoteObject>>(std::move(proxy));
  (*held)->send(body({Value("x")}), [held, done](std::vector<std::uint8_t>) {
    // Runs on the connection's own queue: ending the connection must not wait here for the thread
    // it is running on. Reaching the notify() below shows that the reset returned.
    held->reset();
    done->notify();
  });
  ASSERT_TRUE(done->waitFor(1));
}

// Several threads sending at once: whole frames, each thread's messages in its order, each reply
// to its message, every reply on the connection's queue.
TEST_F(ConnectionTest, MessagesFromManyThreadsArriveWholeInEachThreadsOrder) {
  TestService service(root.helperSocket(), [](const ValueList& request) {
    return std::optional<ValueList>(ValueList{request[2]});
  });
  open();
  // Makes the connection before the threads start, so that they all send on one that is already
  // up.
  sendExpectingReply("connect");
  ASSERT_TRUE(replies.waitFor(1));
  constexpr int kThreads = 4;
  constexpr int kEach = 300;
  std::mutex seenMutex;
  std::map<std::string, int> seen;  // reply text -> how many times
  std::set<std::thread::id> replyThreadIds;
  EventCounter answered;
  // Comes after everything the reply handlers touch, and before the lock taken near the end. That
  // lock is therefore released first, and a handler still running can finish while the proxy waits
  // for the queue.
  DropAtEnd drop{proxy};
  std::vector<std::thread> senders;
  for (int t = 0; t < kThreads; ++t) {
    // The thread number is captured by value, since the loop changes it while the thread runs.
    senders.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i) {
        std::string tag = std::to_string(t) + ":" + std::to_string(i);
        // The tag is copied into the handler because the reply comes after this turn of the loop,
        // and its string, are gone.
        proxy->send(body({Value("op"), Value(tag)}), [&, tag](std::vector<std::uint8_t> bytes) {
          {
            std::lock_guard lock(seenMutex);
            // Each tag is sent once, so a reply given to the wrong message lands under its own key
            // and one delivered twice shows as a count of 2.
            ++seen[decode(bytes).at(0) == Value(tag) ? tag : "(wrong reply)"];
            replyThreadIds.insert(std::this_thread::get_id());
          }
          answered.notify();
        });
      }
    });
  }
  for (auto& sender : senders) sender.join();
  ASSERT_TRUE(answered.waitFor(kThreads * kEach));

  std::lock_guard lock(seenMutex);
  // 4 threads with 300 messages each make 1200 different tags; fewer keys would mean that some
  // reply was doubled or mixed up.
  EXPECT_EQ(seen.size(), static_cast<std::size_t>(kThreads * kEach));
  EXPECT_EQ(seen.count("(wrong reply)"), 0u);
  for (const auto& [tag, count] : seen) EXPECT_EQ(count, 1) << tag;
  EXPECT_EQ(replyThreadIds.size(), 1u) << "every reply on the connection's one queue";
  EXPECT_EQ(replyThreadIds.count(std::this_thread::get_id()), 0u);
  std::map<int, int> next;  // thread -> index expected next
  for (const ValueList& request : service.requests()) {
    const auto* tag = request.at(2).getIf<std::string>();
    // Skips the message that made the connection, whose text is not a tag.
    if (tag == nullptr || *tag == "/core.dylib") continue;
    // The tag "2:17" is message 17 of thread 2: the map must hold 17 for that thread, and holds 18
    // afterwards. A thread not seen yet starts at 0, the map's default. Messages of different
    // threads may mix freely.
    int t = std::stoi(tag->substr(0, tag->find(':')));
    int i = std::stoi(tag->substr(tag->find(':') + 1));
    EXPECT_EQ(i, next[t]) << "thread " << t << " out of order";
    next[t] = i + 1;
  }
  EXPECT_EQ(service.accepted(), 1u);
}

// A frame larger than the socket can take at once arrives whole, what is sent after it follows
// it, in order, and both get their replies.
TEST_F(ConnectionTest, FrameLargerThanTheSocketBufferArrivesWholeBeforeTheNextMessage) {
  TestService service(root.helperSocket(), [](const ValueList& request) {
    // "exitHelper" arrives as an id and a name, two values, and gets no reply. The others have a
    // text in third place and are answered with its length.
    if (request.size() < 3) return std::optional<ValueList>();
    const auto* text = request[2].getIf<std::string>();
    return std::optional<ValueList>(
        ValueList{Value::integer(text ? static_cast<std::int64_t>(text->size()) : -1)});
  });
  open();
  sendExpectingReply("connect");
  ASSERT_TRUE(replies.waitFor(1));
  const std::string large(2 * 1024 * 1024, 'x');
  EventCounter answered;
  std::vector<ValueList> values;
  DropAtEnd drop{proxy};
  auto keep = [&](std::vector<std::uint8_t> bytes) {
    {
      // The fixture's mutex serves here for a local vector, and is taken again below for the
      // comparison.
      std::lock_guard lock(mutex);
      values.push_back(decode(bytes));
    }
    answered.notify();
  };
  proxy->send(body({Value("large"), Value(large)}), keep);
  proxy->send(body({Value("small"), Value("after")}), keep);
  proxy->send(body({Value("exitHelper")}), nullptr);
  proxy->send(body({Value("small"), Value("last")}), keep);
  // The last message was sent behind the one without a reply, so its answer shows that all five
  // requests, the connecting one included, have arrived.
  ASSERT_TRUE(answered.waitFor(3));

  auto requests = service.requests();
  ASSERT_EQ(requests.size(), 5u);
  EXPECT_EQ(requests[1].at(1), Value("large"));
  EXPECT_EQ(requests[1].at(2), Value(large)) << "the frame arrived whole";
  // The ids run on over the messages that want a reply: 1 connected, 2 was the large one, then 3
  // here and 4 below.
  EXPECT_EQ(requests[2], (ValueList{Value(3), Value("small"), Value("after")}));
  EXPECT_EQ(requests[3], (ValueList{Value(0), Value("exitHelper")}));
  EXPECT_EQ(requests[4], (ValueList{Value(4), Value("small"), Value("last")}));
  std::lock_guard lock(mutex);
  // The lengths of the three texts, in the order sent: 2097152 for the large one, 5 for "after"
  // and 4 for "last".
  EXPECT_EQ(values, (std::vector<ValueList>{
                        {Value::integer(large.size())}, {Value::integer(5)}, {Value::integer(4)}}));
  EXPECT_TRUE(errorKinds.empty());
}

// The bridge tells an old helper to exit and lets go of its proxy at once: the message goes out
// even when it waits behind one still being written (here a frame larger than the socket's
// buffer), and only the reply that nobody can receive any more fails.
TEST_F(ConnectionTest, AMessageSentJustBeforeTheLastProxyGoesIsWrittenBehindTheOneUnderWay) {
  TestService service(root.helperSocket(), [](const ValueList&) { return std::nullopt; });
  open();
  proxy->send(body({Value("connect")}), nullptr);
  ASSERT_TRUE(receivedRequests(service, 1));
  // The handler does nothing, but it is not null, so the message counts as one that wants a reply
  // and must fail when the proxy goes.
  proxy->send(body({Value("large"), Value(std::string(2 * 1024 * 1024, 'x'))}),
              [](std::vector<std::uint8_t>) {});
  proxy->send(body({Value("exitHelper")}), nullptr);
  proxy.reset();  // ends the connection's queue, and waits for it

  // The proxy's end covers the writing, not the reading: the service may still be taking the large
  // frame in.
  ASSERT_TRUE(receivedRequests(service, 3));
  auto requests = service.requests();
  EXPECT_EQ(requests[1].at(1), Value("large"));
  EXPECT_EQ(requests[2], (ValueList{Value(0), Value("exitHelper")}));
  // Exactly one error: "exitHelper" wanted no reply and was written, so it has nothing left to
  // fail.
  EXPECT_EQ(kinds(), std::vector<XpcErrorKind>{XpcErrorKind::invalidated})
      << "the large message's reply, which nobody awaits any more";
}

// Only what the administrator could have put there runs: a helper that another user could have
// placed or changed (the file, its job description, a folder on the way from the system root)
// is not launched, with one line, and the connection is invalidated.
TEST_F(ConnectionTest, AHelperThatAnotherUserCouldHaveChangedIsNotLaunched) {
  constexpr uid_t kOtherUser = 54321;
  std::filesystem::copy_file(TVX_LAUNCH_PROBE, root.installedHelper());
  writeJobDescription();
  // One thing wrong with an otherwise good installation, how to bring it about and put it right,
  // and the words that the refusal must end with.
  struct Case {
    const char* name;
    bool needsRoot;
    std::filesystem::path path;
    std::function<int(const char*)> change;  // gives 0 when done
    std::function<int(const char*)> undo;
    std::string reason;
  };
  auto widen = [](const char* p) { return ::chmod(p, 0777); };
  auto narrowFile = [](const char* p) { return ::chmod(p, 0755); };
  auto narrowFolder = [](const char* p) { return ::chmod(p, 0755); };
  // A group of -1 leaves the group as it is, so only the owner changes.
  auto giveAway = [](const char* p) { return ::chown(p, kOtherUser, static_cast<gid_t>(-1)); };
  auto takeBack = [](const char* p) { return ::chown(p, ::geteuid(), static_cast<gid_t>(-1)); };
  auto remove = [](const char* p) { return ::rename(p, (std::string(p) + ".away").c_str()); };
  auto restore = [](const char* p) { return ::rename((std::string(p) + ".away").c_str(), p); };
  const Case cases[] = {
      {"the helper open to all", false, root.installedHelper(), widen, narrowFile,
       "can be written by group or others"},
      {"the job description open to all", false, root.helperJobDescription(), widen, narrowFile,
       "can be written by group or others"},
      {"the helper's folder open to all", false, root.installedHelper().parent_path(), widen,
       narrowFolder, "can be written by group or others"},
      {"the system root open to all", false, root.root(), widen, narrowFolder,
       "can be written by group or others"},
      {"the helper another user's", true, root.installedHelper(), giveAway, takeBack,
       "is owned by another user"},
      {"the job description another user's", true, root.helperJobDescription(), giveAway, takeBack,
       "is owned by another user"},
      {"no job description", false, root.helperJobDescription(), remove, restore, "is missing"},
  };
  const std::filesystem::path report = root.installedHelper().string() + ".report";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Giving a file to another user takes root; without it these cases are passed over and the
    // rest still run.
    if (c.needsRoot && ::geteuid() != 0) continue;
    ASSERT_EQ(c.change(c.path.c_str()), 0);
    std::size_t invalidated = invalidations.count();
    ::testing::internal::CaptureStderr();
    open();
    sendExpectingReply("x");
    // Kept and checked later, not asserted here: leaving at this point would keep stderr captured
    // and the installation damaged.
    bool invalidatedNow = invalidations.waitFor(invalidated + 1);
    std::string said = ::testing::internal::GetCapturedStderr();
    // Undone before the checks, so that the next case starts with just its own fault.
    ASSERT_EQ(c.undo(c.path.c_str()), 0);
    EXPECT_TRUE(invalidatedNow);
    EXPECT_NE(said.find("xpc: not launching com.tarvenix.mac.helper: " + c.path.string() + " " +
                        c.reason),
              std::string::npos)
        << said;
    EXPECT_EQ(std::count(said.begin(), said.end(), '\n'), 1) << said;
    // A launch would be noticed only through the report, so its absence is watched for a short
    // time, not looked at once.
    EXPECT_FALSE(testing::eventually([&] { return std::filesystem::exists(report); },
                                     std::chrono::milliseconds(100)))
        << "the helper ran";
    proxy.reset();
  }
  // Put right, it is launched.
  open();
  sendExpectingReply("x");
  // Also the proof for the cases above: with the same files and no fault the report does appear,
  // so its absence there meant that nothing ran.
  EXPECT_TRUE(testing::eventually([&] { return std::filesystem::exists(report); }));
}

// No listener of another user receives a byte: neither on a socket file that another user owns,
// nor behind a socket file of root's when the process listening runs as another user. Nobody
// else serves here, so the connection is then invalidated.
TEST_F(ConnectionTest, AListenerOfAnotherUserGetsNothing) {
  if (::geteuid() != 0) GTEST_SKIP() << "a listener of another user needs root";
  constexpr uid_t kOtherUser = 54321;
  // Who owns what in each round, and how far the connection may get before it finds out.
  struct Case {
    const char* name;
    bool ownsFile;
    std::size_t connections;  // that the listener sees: made to learn who listens
    std::string reason;
  };
  // The owner of the socket file can be seen without connecting, so the first listener sees no
  // connection. In the second round the file passes, and who listens is learned only from a
  // connection made, so there is one, closed with nothing sent.
  const Case cases[] = {
      {"the socket file another user's", true, 0,
       root.helperSocket().string() + " is owned by another user"},
      {"the listener another user's", false, 1,
       "the listener on " + root.helperSocket().string() + " runs as another user"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testing::ForeignListener planted(root.helperSocket(), kOtherUser, kOtherUser, c.ownsFile);
    ASSERT_TRUE(planted.listening());
    std::size_t invalidated = invalidations.count();
    ::testing::internal::CaptureStderr();
    open();
    sendExpectingReply("setToken:app:uid:token:device:version:completion:");
    // Stored and not asserted, so that the capture of stderr is ended in any case.
    bool invalidatedNow = invalidations.waitFor(invalidated + 1);
    std::string said = ::testing::internal::GetCapturedStderr();
    EXPECT_TRUE(invalidatedNow);
    // The line's end is part of the search, so nothing may follow the reason.
    EXPECT_NE(said.find("xpc: not connecting to com.tarvenix.mac.helper: " + c.reason + "\n"),
              std::string::npos)
        << said;
    EXPECT_EQ(std::count(said.begin(), said.end(), '\n'), 1) << said;
    // Every connection made has been closed, and the listener has read up to its end.
    EXPECT_TRUE(testing::eventually([&] {
      // The listener's counts are brought up to date on each try. Waiting until as many
      // connections have ended as were made is what makes the check for bytes below final.
      planted.update();
      return planted.connections() == c.connections && planted.ended() == c.connections;
    }));
    EXPECT_EQ(planted.readsWithBytes(), 0u);
    proxy.reset();
  }
}

}  // namespace
}  // namespace tvx::sim
