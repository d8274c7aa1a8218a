/*
 * Reads lines and secrets from a terminal while other threads print, interrupt or stop. Those
 * threads change state under mutex_ and write a byte to the wake pipe; the owner thread polls that
 * pipe together with standard input and then looks at the state again. During readLine, libedit
 * calls back into readCharacter, which handles resizes, queued lines, stopping and Ctrl-C before
 * it waits for a key. Outside readLine, print writes straight to the terminal.
 */
#include "ui_console/line_editor.h"

#include <fcntl.h>
#include <histedit.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstring>

#include "common/write_all.h"

namespace tvx::ui {

using common::writeAll;

namespace {

// Returned by readCharacter to run cancelLine: a control character nobody types (^]).
constexpr wchar_t kCancelKey = 0x1d;

// The window-size signal only writes to this pipe; the editor resizes on its own thread.
std::atomic<int> resizeWake{-1};
std::atomic<bool> resized{false};

void onWindowChange(int) {
  int saved = errno;
  // Set before the pipe is written, so that the woken reader finds it.
  resized.store(true);
  int fd = resizeWake.load();
  if (fd >= 0) {
    [[maybe_unused]] ssize_t n = ::write(fd, "w", 1);
  }
  errno = saved;
}

LineEditor* editorOf(EditLine* el) {
  void* data = nullptr;
  el_get(el, EL_CLIENTDATA, &data);
  return static_cast<LineEditor*>(data);
}

// The longest start shared by all the words: "start" and "status" give "sta".
std::string commonPrefix(const std::vector<std::string>& words) {
  if (words.empty()) return "";
  std::string prefix = words[0];
  for (const auto& word : words) {
    std::size_t n = 0;
    while (n < prefix.size() && n < word.size() && prefix[n] == word[n]) ++n;
    prefix.resize(n);
  }
  return prefix;
}

}  // namespace

LineEditor::LineEditor(std::string prompt) : prompt_(std::move(prompt)) {
  // Non-blocking at both ends: the drain loop in waitForInput stops once the pipe is empty, and a
  // full pipe never holds up a writer or the signal handler.
  if (::pipe2(wake_, O_CLOEXEC | O_NONBLOCK) != 0) wake_[0] = wake_[1] = -1;
  resizeWake.store(wake_[1]);
  struct sigaction action {};
  action.sa_handler = onWindowChange;
  sigemptyset(&action.sa_mask);
  action.sa_flags = SA_RESTART;
  ::sigaction(SIGWINCH, &action, nullptr);

  el_ = el_init("tarvenix-ui", stdin, stdout, stderr);
  // The callbacks are static functions; editorOf gets the object back from this pointer.
  el_set(el_, EL_CLIENTDATA, this);
  el_set(el_, EL_EDITOR, "emacs");
  el_set(el_, EL_SIGNAL, 0);  // signals stay the console's own
  el_set(el_, EL_PROMPT, &LineEditor::promptText);
  el_set(el_, EL_GETCFN, &LineEditor::readCharacter);
  history_ = history_init();
  HistEvent event;
  history(history_, &event, H_SETSIZE, 1000);
  history(history_, &event, H_SETUNIQUE, 1);
  el_set(el_, EL_HIST, history, history_);
  // Wide names: libedit keeps these pointers (narrow ones it copies and never frees).
  el_wset(el_, EL_ADDFN, L"tvx-cancel", L"drop the line being typed", &LineEditor::cancelLine);
  el_wset(el_, EL_ADDFN, L"tvx-complete", L"complete the word", &LineEditor::complete);
  el_set(el_, EL_BIND, "^]", "tvx-cancel", nullptr);
  el_set(el_, EL_BIND, "^C", "tvx-cancel", nullptr);
  el_set(el_, EL_BIND, "^I", "tvx-complete", nullptr);
  el_set(el_, EL_BIND, "^R", "em-inc-search-prev", nullptr);
  el_set(el_, EL_BIND, "^L", "ed-clear-screen", nullptr);
  // When the modes cannot be read, terminal_ stays false and no terminal modes are set from
  // original_.
  terminal_ = ::tcgetattr(STDIN_FILENO, &original_) == 0;
  waitBetweenLines();
}

void LineEditor::waitBetweenLines() {
  if (!terminal_) return;
  termios waiting = original_;
  waiting.c_lflag &= ~static_cast<tcflag_t>(ICANON | ECHO | IEXTEN);
  waiting.c_lflag |= ISIG;
  waiting.c_cc[VMIN] = 1;
  waiting.c_cc[VTIME] = 0;
  ::tcsetattr(STDIN_FILENO, TCSANOW, &waiting);
}

LineEditor::~LineEditor() {
  if (terminal_) ::tcsetattr(STDIN_FILENO, TCSANOW, &original_);
  // The handler must lose the descriptor before the pipe is closed, or a late resize could write
  // to a closed or reused one.
  resizeWake.store(-1);
  ::signal(SIGWINCH, SIG_DFL);
  el_end(el_);
  history_end(history_);
  if (wake_[0] >= 0) ::close(wake_[0]);
  if (wake_[1] >= 0) ::close(wake_[1]);
}

char* LineEditor::promptText(EditLine* el) {
  return const_cast<char*>(editorOf(el)->prompt_.c_str());
}

// CC_NEWLINE makes el_gets return as if Enter was pressed; the flag tells readLine to drop the
// text.
unsigned char LineEditor::cancelLine(EditLine* el, int) {
  editorOf(el)->lineCancelled_ = true;
  return CC_NEWLINE;
}

// Inserts only what the candidates share beyond the typed word. For "st" with "start" and
// "status", the first Tab adds "a"; the second finds nothing to add and lists both. With "start"
// alone it adds "art" and a space.
unsigned char LineEditor::complete(EditLine* el, int) {
  LineEditor* self = editorOf(el);
  if (!self->completer_) return CC_ERROR;
  const LineInfo* info = el_line(el);
  std::string before(info->buffer, info->cursor);
  auto space = before.find_last_of(" \t");
  std::string word = space == std::string::npos ? before : before.substr(space + 1);
  std::vector<std::string> candidates = self->completer_(before);
  if (candidates.empty()) return CC_REFRESH_BEEP;
  std::string prefix = commonPrefix(candidates);
  if (prefix.size() > word.size()) {
    std::string insert = prefix.substr(word.size());
    // After a '=' no space is added, so that the value can be typed right behind it.
    bool whole = candidates.size() == 1 && !insert.empty() && insert.back() != '=';
    if (whole) insert += ' ';
    el_insertstr(el, insert.c_str());
    return CC_REFRESH;
  }
  if (candidates.size() == 1) return CC_REFRESH;
  // Several: list them above the line.
  std::string list;
  for (const auto& candidate : candidates) list += (list.empty() ? "" : "  ") + candidate;
  {
    // The lock ends before showPending, which takes the same non-recursive mutex.
    std::lock_guard lock(self->mutex_);
    self->pending_.push_back(list);
  }
  self->showPending(el);
  return CC_NORM;
}

int LineEditor::terminalColumns() const {
  winsize size{};
  if (::ioctl(STDOUT_FILENO, TIOCGWINSZ, &size) == 0 && size.ws_col > 0) return size.ws_col;
  return 80;
}

void LineEditor::showPending(EditLine* el) {
  std::vector<std::string> lines;
  {
    std::lock_guard lock(mutex_);
    lines.swap(pending_);
  }
  if (lines.empty()) return;
  // Back to the first row of the prompt, clear from there, print, and let libedit draw the
  // prompt and the typed line again below.
  std::string text = clearingInput(el);
  for (const auto& line : lines) text += line + "\r\n";
  std::fflush(stdout);
  writeAll(STDOUT_FILENO, text);
  el_set(el, EL_REFRESH);
}

std::string LineEditor::clearingInput(EditLine* el) const {
  const LineInfo* info = el_line(el);
  std::size_t cursor = prompt_.size() + static_cast<std::size_t>(info->cursor - info->buffer);
  // Rows between the prompt's first row and the cursor: an 8-character prompt and a cursor 80
  // characters into the line give 88, and 88 / 80 columns is 1 row up.
  std::size_t up = cursor / static_cast<std::size_t>(terminalColumns());
  std::string text = "\r";
  if (up > 0) text += "\x1b[" + std::to_string(up) + "A";
  text += "\x1b[J";
  return text;
}

bool LineEditor::waitForInput() {
  pollfd fds[2] = {{STDIN_FILENO, POLLIN, 0}, {wake_[0], POLLIN, 0}};
  for (;;) {
    int ready = ::poll(fds, 2, -1);
    if (ready < 0 && errno == EINTR) continue;
    if (ready < 0) return true;  // let the read report it
    // The wake pipe goes first; a key that is ready too stays unread for the next call. One drain
    // may swallow several wakes, so callers must check all the shared state again after false.
    if (fds[1].revents != 0) {
      char drained[64];
      while (::read(wake_[0], drained, sizeof drained) > 0) {
      }
      return false;
    }
    return true;
  }
}

int LineEditor::readCharacter(EditLine* el, wchar_t* c) {
  LineEditor* self = editorOf(el);
  // The state is checked before each wait. A change made after the check still leaves its byte in
  // the pipe, so the poll returns at once and the change is not missed.
  for (;;) {
    if (resized.exchange(false)) el_resize(el);
    self->showPending(el);
    bool stopped;
    {
      std::lock_guard lock(self->mutex_);
      stopped = self->stopped_;
      // Stopping wins over an interrupt. Storing the count makes several presses seen together
      // cancel one line only.
      if (std::uint64_t count = self->interruptCount(); !stopped && count != self->seen_) {
        self->seen_ = count;
        *c = kCancelKey;
        return 1;
      }
    }
    if (stopped) {
      // Nothing more is read: the prompt and the typed line go, so that what is written next
      // (the console's last words, the shell) starts on a clean line.
      std::fflush(stdout);
      writeAll(STDOUT_FILENO, self->clearingInput(el));
      return 0;
    }
    if (!self->waitForInput()) continue;
    char byte;
    // Read past stdio, one byte at a time: bytes held in a stdio buffer would be invisible to
    // poll.
    ssize_t n = ::read(STDIN_FILENO, &byte, 1);
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (n <= 0) return n == 0 ? 0 : -1;
    wchar_t decoded;
    std::size_t used = std::mbrtowc(&decoded, &byte, 1, &self->decoding_);
    // decoding_ keeps the partial character between calls: in a UTF-8 locale the first byte of "é"
    // gives -2 and the second gives the character.
    if (used == static_cast<std::size_t>(-2)) continue;  // more bytes of this character
    // An invalid byte is passed on by its own value, with the state reset so that it does not
    // spoil the characters after it.
    if (used == static_cast<std::size_t>(-1)) {
      self->decoding_ = std::mbstate_t{};
      decoded = static_cast<unsigned char>(byte);
    }
    *c = decoded;
    return 1;
  }
}

LineEditor::Read LineEditor::readLine() {
  {
    std::lock_guard lock(mutex_);
    if (stopped_) return {Status::stopped, ""};
    reading_ = true;
    // Ctrl-C presses from before this line are taken as seen, so they do not cancel it.
    seen_ = interruptCount();
  }
  lineCancelled_ = false;
  int count = 0;
  const char* text = el_gets(el_, &count);
  waitBetweenLines();
  std::vector<std::string> late;
  bool stopped;
  {
    std::lock_guard lock(mutex_);
    reading_ = false;
    // Taken under the same lock that clears reading_: a concurrent print either queued its line
    // before this swap or writes it directly afterwards, so none is left behind.
    late.swap(pending_);
    stopped = stopped_;
  }
  std::fflush(stdout);
  for (const auto& line : late) writeAll(STDOUT_FILENO, line + "\n");
  // Checked before `text`, because a cancelled line comes back from el_gets like a finished one.
  if (lineCancelled_) {
    writeAll(STDOUT_FILENO, "^C\n");
    return {Status::interrupted, ""};
  }
  if (text == nullptr || count <= 0) {
    // After a stop, readCharacter has already cleared the prompt, so a newline would only leave an
    // empty row.
    if (!stopped) writeAll(STDOUT_FILENO, "\n");
    return {stopped ? Status::stopped : Status::endOfInput, ""};
  }
  std::string line(text, static_cast<std::size_t>(count));
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.pop_back();
  return {Status::line, line};
}

std::optional<std::string> LineEditor::readSecret(const std::string& prompt) {
  if (terminal_) {
    termios quiet = original_;
    quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
    // ICANON leaves erasing typed characters to the terminal, so the bytes arrive here once the
    // line is finished.
    quiet.c_lflag |= ICANON | ISIG;
    ::tcsetattr(STDIN_FILENO, TCSANOW, &quiet);
  }
  {
    std::lock_guard lock(mutex_);
    asking_ = true;
    seen_ = interruptCount();
  }
  std::fflush(stdout);
  writeAll(STDOUT_FILENO, prompt);
  std::optional<std::string> value = std::string();
  for (;;) {
    bool cancelled;
    {
      std::lock_guard lock(mutex_);
      std::uint64_t count = interruptCount();
      cancelled = stopped_ || count != seen_;
      seen_ = count;
    }
    if (cancelled) {
      value.reset();
      break;
    }
    if (!waitForInput()) continue;
    char byte;
    ssize_t n = ::read(STDIN_FILENO, &byte, 1);
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (n <= 0) {
      value.reset();
      break;
    }
    if (byte == '\n' || byte == '\r') break;
    *value += byte;
  }
  {
    std::lock_guard lock(mutex_);
    asking_ = false;
  }
  waitBetweenLines();
  writeAll(STDOUT_FILENO, "\n");
  return value;
}

void LineEditor::addHistory(const std::string& line) {
  HistEvent event;
  history(history_, &event, H_ENTER, line.c_str());
}

void LineEditor::print(const std::string& line) {
  // For a direct write the lock is held to the end, so lines from different threads do not mix and
  // readLine cannot start in between.
  std::unique_lock lock(mutex_);
  if (reading_) {
    pending_.push_back(line);
    lock.unlock();
    [[maybe_unused]] ssize_t n = ::write(wake_[1], "p", 1);
    return;
  }
  std::fflush(stdout);
  writeAll(STDOUT_FILENO, line + "\n");
}

// count_ runs with mutex_ held, so it must not call back into methods that lock it, such as print.
std::uint64_t LineEditor::interruptCount() {
  return count_ ? count_() : interrupts_;
}

void LineEditor::interrupt() {
  {
    std::lock_guard lock(mutex_);
    ++interrupts_;
    // With nothing being read no wake is needed: the next line or question starts from the new
    // count.
    if (!reading_ && !asking_) return;
  }
  [[maybe_unused]] ssize_t n = ::write(wake_[1], "i", 1);
}

void LineEditor::stop() {
  {
    std::lock_guard lock(mutex_);
    // Nothing sets this back, so later calls of readLine and readSecret give up without reading.
    stopped_ = true;
  }
  [[maybe_unused]] ssize_t n = ::write(wake_[1], "s", 1);
}

}  // namespace tvx::ui
