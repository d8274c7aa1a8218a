#pragma once

#include <termios.h>

#include <cstdint>
#include <cwchar>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

struct editline;
struct history;

namespace tvx::ui {

// The console's line editor on a terminal, built on libedit (emacs keys): arrows and history,
// Ctrl-R searches the history, Ctrl-L clears the screen, Tab completes, Ctrl-D on an empty line
// ends the input. Lines printed from other threads while a line is being typed appear above the
// prompt, and the typed line is drawn again below them. The history lives in memory only.
//
// readLine and readSecret run on one thread, the owner; print, interrupt and stop may come from
// any thread (not from a signal handler).
class LineEditor {
 public:
  // Candidates for the word before the cursor, given the line up to the cursor; each is the
  // whole word as it would be written.
  using Completer = std::function<std::vector<std::string>(const std::string& beforeCursor)>;

  // Standard input and output must be a terminal.
  explicit LineEditor(std::string prompt);
  ~LineEditor();
  LineEditor(const LineEditor&) = delete;
  LineEditor& operator=(const LineEditor&) = delete;

  enum class Status {
    line,         // `line` holds what was typed
    interrupted,  // Ctrl-C: the typed line was dropped
    endOfInput,   // Ctrl-D on an empty line, or the terminal went away
    stopped,      // stop() was called
  };
  struct Read {
    Status status;
    std::string line;
  };
  Read readLine();

  // Asks with `prompt` and reads one line without showing what is typed; nullopt when the
  // person pressed Ctrl-C, the input ended or stop() was called.
  std::optional<std::string> readSecret(const std::string& prompt);

  // Adds a line (already masked) to the history.
  void addHistory(const std::string& line);
  void setCompleter(Completer completer) { completer_ = std::move(completer); }

  // Prints one line: above the prompt while a line is being typed, as it is otherwise.
  void print(const std::string& line);
  // Counts the Ctrl-C presses itself, unless given a count to follow (the session's), which
  // must have grown before interrupt() is called.
  void followInterrupts(std::function<std::uint64_t()> count) { count_ = std::move(count); }
  // Drops the line being typed (or the secret being asked for) if the count grew since it
  // began; nothing when neither is being read.
  void interrupt();
  // Ends readLine and readSecret, now and for good.
  void stop();

 private:
  static int readCharacter(editline* el, wchar_t* c);
  static char* promptText(editline* el);
  static unsigned char cancelLine(editline* el, int key);
  static unsigned char complete(editline* el, int key);

  // Owner thread, inside libedit: shows the lines other threads printed and redraws the line.
  void showPending(editline* el);
  int terminalColumns() const;
  // The terminal sequence that takes the cursor back to the prompt's first row and clears the
  // prompt and the typed line. Owner thread, inside libedit.
  std::string clearingInput(editline* el) const;
  // Waits until standard input can be read or the wake pipe is written; false when woken.
  bool waitForInput();
  // Between lines (while a command runs) the terminal reads key by key without echo, Ctrl-C
  // still a signal: keys typed ahead wait for the editor, whatever their number, and none is
  // taken by the terminal's own line editing.
  void waitBetweenLines();

  std::string prompt_;
  editline* el_ = nullptr;
  history* history_ = nullptr;
  Completer completer_;
  int wake_[2] = {-1, -1};
  std::mbstate_t decoding_{};
  termios original_{};
  bool terminal_ = false;

  std::mutex mutex_;
  std::vector<std::string> pending_;  // printed while a line was being read
  bool reading_ = false;              // readLine is inside libedit
  bool asking_ = false;               // readSecret waits for its line
  std::uint64_t interruptCount();     // with mutex_ held
  std::function<std::uint64_t()> count_;
  std::uint64_t interrupts_ = 0;  // Ctrl-C so far, without a count to follow
  std::uint64_t seen_ = 0;        // the count when this line or question began
  bool stopped_ = false;
  bool lineCancelled_ = false;  // owner thread only
};

}  // namespace tvx::ui
