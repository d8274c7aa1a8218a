#include "common/write_all.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <thread>

namespace tvx::common {
namespace {

// A pipe holds far less than the text: the writes come back short until the reader has taken
// everything, and the reader gets the text whole and in order.
TEST(WriteAll, GoesOnAfterShortWritesUntilEverythingIsWritten) {
  int pipe[2];
  ASSERT_EQ(::pipe2(pipe, O_CLOEXEC), 0);
  ASSERT_GE(::fcntl(pipe[1], F_SETPIPE_SZ, 4096), 0);
  std::string text;
  for (int i = 0; text.size() < 1 << 20; ++i) text += std::to_string(i) + ",";
  std::string received;
  std::thread reader([&] {
    char buffer[1000];
    for (ssize_t n; (n = ::read(pipe[0], buffer, sizeof buffer)) > 0;) received.append(buffer, n);
  });
  EXPECT_TRUE(writeAll(pipe[1], text));
  ::close(pipe[1]);
  reader.join();
  ::close(pipe[0]);
  EXPECT_EQ(received, text);
}

TEST(WriteAll, AFailedWriteSaysWhy) {
  struct sigaction ignore {};
  struct sigaction before {};
  ignore.sa_handler = SIG_IGN;
  ASSERT_EQ(::sigaction(SIGPIPE, &ignore, &before), 0);
  int pipe[2];
  ASSERT_EQ(::pipe2(pipe, O_CLOEXEC), 0);
  ::close(pipe[0]);
  errno = 0;
  EXPECT_FALSE(writeAll(pipe[1], "nobody reads this"));
  EXPECT_EQ(errno, EPIPE);
  ::close(pipe[1]);
  ::sigaction(SIGPIPE, &before, nullptr);

  int readOnly = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  ASSERT_GE(readOnly, 0);
  errno = 0;
  EXPECT_FALSE(writeAll(readOnly, "x", 1));
  EXPECT_EQ(errno, EBADF);
  ::close(readOnly);
  EXPECT_TRUE(writeAll(readOnly, "", 0)) << "nothing to write is written at once";
}

}  // namespace
}  // namespace tvx::common
