// tarvenix-ui: the console UI layer. Connects to the app's socket and lets a person call every
// method of the app's channels, send window-server events and watch the tunnel status; runs a
// script of the same lines with --script. Also stops what runs on a system root (--stop),
// writes the support archive (--report) and tells whether an app runs there (--probe).
//
// Exit status: 0 done; 1 a step failed, the app went away or could not be reached; 2 the
// command line or the script is not valid (nothing was run).

#include <fcntl.h>
#include <langinfo.h>
#include <poll.h>
#include <unistd.h>

#include <CLI/CLI.hpp>
#include <atomic>
#include <clocale>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <memory>
#include <mutex>
#include <optional>

#include "ui_console/app_client.h"
#include "ui_console/call_warnings.h"
#include "ui_console/console_session.h"
#include "ui_console/helper_socket_client.h"
#include "ui_console/interrupt_signal.h"
#include "ui_console/known_secrets.h"
#include "ui_console/line_editor.h"
#include "ui_console/root_processes.h"
#include "ui_console/secret_mask.h"
#include "ui_console/support_report.h"
#include "ui_console/system_paths.h"
#include "ui_console/system_stop.h"
#include "ui_console/transcript.h"

namespace {

using tvx::ui::ConsoleSession;

constexpr const char* kPrompt = "tarvenix> ";

std::mutex outputMutex;

void printLine(const std::string& line) {
  std::lock_guard lock(outputMutex);
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fputc('\n', stdout);
  std::fflush(stdout);
}

// Where the console's lines go: the line editor (above the prompt) or standard output, and
// the transcript.
class Screen {
 public:
  explicit Screen(tvx::ui::Transcript& transcript) : transcript_(transcript) {}
  void useEditor(tvx::ui::LineEditor* editor) { editor_.store(editor); }
  // The session's known tokens and uids, masked in every line shown from now on.
  void useSecrets(const tvx::ui::KnownSecrets* secrets) {
    secrets_.store(secrets);
    transcript_.useSecrets(secrets);
  }
  void show(const std::string& raw) {
    const tvx::ui::KnownSecrets* secrets = secrets_.load();
    std::string line = secrets != nullptr ? secrets->maskValues(raw) : raw;
    if (auto* editor = editor_.load()) {
      editor->print(line);
    } else {
      printLine(line);
    }
    transcript_.shown(line);
  }

 private:
  tvx::ui::Transcript& transcript_;
  std::atomic<tvx::ui::LineEditor*> editor_{nullptr};
  std::atomic<const tvx::ui::KnownSecrets*> secrets_{nullptr};
};

// The values that the calls of `lines` give as tokens or uids (keys the mask takes for theirs).
std::vector<std::string> secretValues(const std::vector<std::string>& lines) {
  std::vector<std::string> values;
  for (const auto& line : lines) {
    if (!tvx::ui::isCommandLine(line)) continue;
    auto command = tvx::ui::parseCommand(line);
    if (!command.ok() || command.value().kind != tvx::ui::Command::Kind::call) continue;
    for (const auto& [key, value] : command.value().arguments) {
      if (tvx::ui::looksLikeSecretKey(key) && !value.empty()) values.push_back(value);
    }
  }
  return values;
}

// Reads the whole script and checks every line before any runs; with `strict`, warnings count
// as errors. The lines, or nullopt after the errors were written on standard error (the
// script's own tokens and uids masked in them).
std::optional<std::vector<std::string>> loadScript(const std::string& path, bool strict) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    std::fprintf(stderr, "tarvenix-ui: cannot read the script %s\n", path.c_str());
    return std::nullopt;
  }
  std::vector<std::string> lines;
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  const std::vector<std::string> secrets = secretValues(lines);
  int problems = 0;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (!tvx::ui::isCommandLine(lines[i])) continue;
    auto command = tvx::ui::parseCommand(lines[i]);
    std::vector<std::string> errors;
    if (!command.ok()) {
      errors.push_back(command.error());
    } else if (strict) {
      for (const auto& warning : tvx::ui::callWarnings(command.value())) {
        errors.push_back("warning: " + warning);
      }
    }
    for (const auto& error : errors) {
      std::string masked = tvx::ui::KnownSecrets::maskValues(error, secrets);
      std::fprintf(stderr, "tarvenix-ui: %s: line %zu: %s\n", path.c_str(), i + 1, masked.c_str());
      ++problems;
    }
  }
  if (problems > 0) {
    std::fprintf(stderr, "tarvenix-ui: %s: not run (%d problem%s)\n", path.c_str(), problems,
                 problems == 1 ? "" : "s");
    return std::nullopt;
  }
  return lines;
}

int runScript(ConsoleSession& session, Screen& screen, const std::string& path,
              const std::vector<std::string>& lines) {
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (!tvx::ui::isCommandLine(lines[i])) continue;
    auto first = lines[i].find_first_not_of(" \t\r");
    std::string line = lines[i].substr(first);
    // The transcript keeps it from here.
    screen.show("> " + session.knownSecrets().mask(line));
    auto outcome = session.runLine(line);
    if (outcome == ConsoleSession::Outcome::exit) return 0;
    if (outcome == ConsoleSession::Outcome::failed) {
      std::fprintf(stderr, "tarvenix-ui: %s: line %zu failed\n", path.c_str(), i + 1);
      return 1;
    }
  }
  return 0;
}

// Writes the support archive to `file` (under the system root when empty; `bundle` is described
// when no app runs, `secrets` are masked too) and shows its summary and where it went; the
// reason it was not written otherwise.
std::optional<std::string> writeReport(const tvx::ui::SystemPaths& paths, const std::string& bundle,
                                       const std::vector<std::string>& secrets,
                                       const std::string& file,
                                       const std::function<void(const std::string&)>& show) {
  tvx::ui::SupportReport::Settings settings;
  settings.fallbackBundle = bundle;
  settings.secrets = secrets;
  tvx::ui::SupportReport support(paths, settings);
  auto written = support.write(file);
  if (!written.file) return written.error;
  for (const auto& line : written.summary) show(line);
  // Without a session's values, only tokens and uids written with their key can be known.
  std::string checked = written.checkedValues > 0
                            ? "no token or uid inside: every file checked for the " +
                                  std::to_string(written.checkedValues) +
                                  " values given in this session"
                            : "every token and uid written with its key masked";
  show("wrote " + written.file->string() + " (" + std::to_string(written.files) + " files; " +
       checked + ")");
  return std::nullopt;
}

// The words Tab offers for the word before the cursor.
std::vector<std::string> completions(const std::string& before) {
  auto words = tvx::ui::splitWords(before + "x");  // the last word, even when empty
  std::vector<std::string> found;
  if (!words.ok() || words.value().empty()) return found;
  std::vector<std::string> all = words.value();
  std::string partial = all.back();
  partial.pop_back();
  auto offer = [&](const std::string& candidate) {
    if (candidate.rfind(partial, 0) == 0) found.push_back(candidate);
  };
  if (all.size() == 1) {
    for (const auto& info : tvx::ui::knownMethods()) offer(info.method);
    for (const char* name :
         {"call", "quit", "reopen", "close-windows", "open-url", "status", "watch", "wait-status",
          "sleep", "history", "help", "report", "exit"}) {
      offer(name);
    }
    return found;
  }
  for (const auto& info : tvx::ui::knownMethods()) {
    if (all[0] == info.method) {
      for (const char* key : info.keys) offer(std::string(key) + "=");
    }
    if (all[0] == "help" && all.size() == 2) offer(info.method);
  }
  return found;
}

int runTerminal(ConsoleSession& session, Screen& screen, tvx::ui::Transcript& transcript,
                tvx::ui::LineEditor& editor) {
  editor.setCompleter(completions);
  screen.useEditor(&editor);
  int status = 0;
  for (;;) {
    std::uint64_t mark = session.interruptMark();
    auto read = editor.readLine();
    if (read.status == tvx::ui::LineEditor::Status::interrupted) continue;
    if (read.status != tvx::ui::LineEditor::Status::line) break;
    if (!tvx::ui::isCommandLine(read.line)) continue;
    editor.addHistory(session.knownSecrets().mask(read.line));
    transcript.typed(read.line);
    if (session.runLine(read.line, mark) == ConsoleSession::Outcome::exit) break;
  }
  screen.useEditor(nullptr);
  if (session.appWentAway()) status = 1;
  return status;
}

// Lines from standard input that is not a terminal (a pipe, a file): no prompt, no editing.
int runPlain(ConsoleSession& session, tvx::ui::Transcript& transcript, int wake) {
  std::string pending;
  for (;;) {
    pollfd fds[2] = {{STDIN_FILENO, POLLIN, 0}, {wake, POLLIN, 0}};
    int ready = ::poll(fds, 2, -1);
    if (ready < 0 && errno == EINTR) continue;
    if (ready < 0 || fds[1].revents != 0) break;
    char buffer[65536];
    ssize_t n = ::read(STDIN_FILENO, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      if (!pending.empty()) {
        transcript.typed(pending);
        session.runLine(pending);
      }
      break;
    }
    pending.append(buffer, static_cast<std::size_t>(n));
    std::size_t newline;
    bool leave = false;
    while (!leave && (newline = pending.find('\n')) != std::string::npos) {
      std::string line = pending.substr(0, newline);
      pending.erase(0, newline + 1);
      if (!tvx::ui::isCommandLine(line)) continue;
      transcript.typed(line);
      leave = session.runLine(line) == ConsoleSession::Outcome::exit;
    }
    if (leave) break;
  }
  return session.appWentAway() ? 1 : 0;
}

void chooseLocale() {
  std::setlocale(LC_CTYPE, "");
  std::string codeset = nl_langinfo(CODESET);
  if (codeset != "UTF-8") std::setlocale(LC_CTYPE, "C.UTF-8");
}

}  // namespace

int main(int argc, char** argv) {
  CLI::App cli("tarvenix-ui: the console UI layer of Tarvenix");
  std::string systemRoot;
  std::string socket;
  std::string script;
  double patience = 60;
  bool strict = false;
  bool stop = false;
  bool probe = false;
  std::string report;
  std::string bundle;
  cli.add_option("--system-root", systemRoot,
                 "root folder of the simulated machine (default: TVX_SYSTEM_ROOT, else the "
                 "app's default)");
  cli.add_option("--socket", socket, "the app's socket (default: under the system root)");
  cli.add_option("--script", script,
                 "check the lines of FILE, then run them; stop at the "
                 "first that fails");
  cli.add_option("--timeout", patience, "seconds to wait for each reply")
      ->check(CLI::Range(0.1, 3600.0));
  cli.add_flag("--strict", strict,
               "warnings are failures: the call is not sent (a script is "
               "checked for them before it runs)");
  auto* stopOption = cli.add_flag("--stop", stop,
                                  "quit the app of the system root, stop its helper daemon, "
                                  "remove stale sockets");
  auto* reportOption = cli.add_option("--report", report,
                                      "write the support archive (to FILE, or under the "
                                      "system root) and show its summary")
                           ->expected(0, 1);
  cli.add_option("--bundle", bundle, "the bundle --report describes when no app runs");
  auto* probeOption = cli.add_flag("--probe", probe,
                                   "exit 0 and describe the app when one runs on the system "
                                   "root and takes connections; exit 1 otherwise");
  stopOption->excludes(reportOption)->excludes(probeOption);
  reportOption->excludes(probeOption);
  CLI11_PARSE(cli, argc, argv);
  chooseLocale();

  tvx::ui::SystemPaths paths(systemRoot.empty() ? tvx::ui::SystemPaths::defaultRoot()
                                                : std::filesystem::path(systemRoot));
  std::filesystem::path socketPath =
      socket.empty() ? paths.appSocket() : std::filesystem::path(socket);

  if (stop) {
    return tvx::ui::stopSystem(paths, std::chrono::seconds(10), printLine) ? 0 : 1;
  }
  if (reportOption->count() > 0) {
    if (auto error = writeReport(paths, bundle, {}, report, printLine)) {
      std::fprintf(stderr, "tarvenix-ui: %s\n", error->c_str());
      return 1;
    }
    return 0;
  }
  if (probe) {
    auto app = tvx::ui::RootProcesses(paths).app();
    if (!app || !tvx::ui::HelperSocketClient::listening(socketPath)) return 1;
    printLine(tvx::ui::RootProcesses::describe(*app));
    return 0;
  }

  std::optional<std::vector<std::string>> scriptLines;
  if (!script.empty()) {
    scriptLines = loadScript(script, strict);
    if (!scriptLines) return 2;
  }

  bool terminal = script.empty() && ::isatty(STDIN_FILENO) && ::isatty(STDOUT_FILENO);
  std::unique_ptr<tvx::ui::LineEditor> editor;
  if (terminal) editor = std::make_unique<tvx::ui::LineEditor>(kPrompt);
  int wake[2] = {-1, -1};
  if (::pipe2(wake, O_CLOEXEC) != 0) return 1;

  std::atomic<ConsoleSession*> sessionPointer{nullptr};
  auto client = tvx::ui::AppClient::connect(
      socketPath,
      [&sessionPointer](const std::string& channel, const tvx::Bytes& message) {
        ConsoleSession* session = sessionPointer.load();
        return session != nullptr ? session->handleIncoming(channel, message) : tvx::Bytes{};
      },
      [&sessionPointer, &editor, &wake](const std::string& why) {
        if (ConsoleSession* session = sessionPointer.load()) session->connectionEnded(why);
        if (editor) editor->stop();
        [[maybe_unused]] ssize_t n = ::write(wake[1], "x", 1);
      });
  if (!client.ok()) {
    std::fprintf(stderr, "tarvenix-ui: %s (is the app running? make run starts it)\n",
                 client.error().c_str());
    return 1;
  }
  // The transcript lives in the app's system root; a console of a root that is not there (a
  // --socket elsewhere) keeps none.
  std::error_code rootError;
  tvx::ui::Transcript keepsNothing;
  std::optional<tvx::ui::Transcript> ofRoot;
  if (std::filesystem::is_directory(paths.root(), rootError)) ofRoot.emplace(paths.transcript());
  tvx::ui::Transcript& transcript = ofRoot ? *ofRoot : keepsNothing;
  Screen screen(transcript);

  ConsoleSession::Settings settings;
  settings.patience = std::chrono::milliseconds(static_cast<long>(patience * 1000));
  settings.strict = strict;
  ConsoleSession session(
      *client.value(), [&screen](const std::string& line) { screen.show(line); }, settings);
  if (scriptLines) {
    // A script's tokens and uids are known from the start: masked even before the line that
    // gives them runs.
    for (const auto& value : secretValues(*scriptLines)) session.knownSecrets().add(value);
  }
  screen.useSecrets(&session.knownSecrets());
  if (auto app = tvx::ui::RootProcesses(paths).app();
      app && app->mode != tvx::ui::TunnelMode::unknown) {
    session.record().setMode(
        app->mode, std::string("its bundle ") +
                       (app->mode == tvx::ui::TunnelMode::packetTunnel ? "has" : "has no") +
                       " PlugIns/PacketTunnel.appex");
  }
  session.setAppFacts([paths] {
    std::vector<std::string> lines;
    auto app = tvx::ui::RootProcesses(paths).app();
    lines.push_back("app: " +
                    (app ? tvx::ui::RootProcesses::describe(*app)
                         : std::string("no process holds the app's lock")) +
                    ", system root " + paths.root().string());
    return lines;
  });
  session.setWriteReport(
      [&paths, &bundle, &screen](const std::string& file, const std::vector<std::string>& secrets) {
        auto show = [&screen](const std::string& line) { screen.show(line); };
        if (auto error = writeReport(paths, bundle, secrets, file, show)) {
          screen.show("report: " + *error);
          return false;
        }
        return true;
      });
  if (editor) {
    session.setAskSecret(
        [&editor](const std::string& prompt) { return editor->readSecret(prompt); });
  }
  sessionPointer = &session;
  // One count of Ctrl-C for both, grown before either is woken: a press ends the wait or the
  // line of its moment, never the next one.
  if (editor) editor->followInterrupts([&session] { return session.interruptMark(); });
  tvx::ui::InterruptSignal interrupts([&session, &editor] {
    session.interrupt();
    if (editor) editor->interrupt();
  });

  int status;
  if (scriptLines) {
    status = runScript(session, screen, script, *scriptLines);
  } else if (editor) {
    screen.show("Connected to Tarvenix on " + paths.root().string() +
                ". Type help for the commands, exit or Ctrl-D to leave.");
    status = runTerminal(session, screen, transcript, *editor);
  } else {
    status = runPlain(session, transcript, wake[0]);
  }
  session.stopWatch();
  // The connection goes first: its reading thread may be inside the session.
  client.value()->close();
  sessionPointer = nullptr;
  if (session.appWentAway() && status == 0) status = 1;
  return status;
}
