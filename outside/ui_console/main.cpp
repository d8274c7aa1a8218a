// tarvenix-ui: the console UI layer. Connects to the app's socket and lets a person call every
// method of the app's channels, send window-server events and watch the tunnel status; runs a
// script of the same lines with --script. Also stops what runs on a system root (--stop),
// writes the support archive (--report) and tells whether an app or a helper daemon runs there
// (--probe, --helper-daemon). Each of these modes has its function below.
//
// Exit status (ExitStatus): 0 done; 1 a step failed, or the app could not be reached; 2 the
// command line or the script is not valid (nothing was run); 3 the app ended under the console.

#include <fcntl.h>
#include <langinfo.h>
#include <poll.h>
#include <unistd.h>

#include <CLI/CLI.hpp>
#include <atomic>
#include <clocale>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>

#include "ui_console/app_client.h"
#include "ui_console/app_ending.h"
#include "ui_console/completion.h"
#include "ui_console/console_session.h"
#include "ui_console/helper_socket_client.h"
#include "ui_console/interrupt_signal.h"
#include "ui_console/known_secrets.h"
#include "ui_console/line_editor.h"
#include "ui_console/reply_text.h"
#include "ui_console/root_processes.h"
#include "ui_console/script_file.h"
#include "ui_console/secret_mask.h"
#include "ui_console/support_report.h"
#include "ui_console/system_paths.h"
#include "ui_console/system_stop.h"
#include "ui_console/transcript.h"

namespace {

using tvx::ui::ConsoleSession;

constexpr const char* kPrompt = "tarvenix> ";

enum ExitStatus : int { kDone = 0, kFailed = 1, kInvalid = 2, kAppEnded = 3 };

// What the command line asked for.
struct Options {
  std::string systemRoot;
  std::string socket;
  std::string script;
  double patience = 60;
  bool strict = false;
  bool stop = false;
  bool probe = false;
  bool helperDaemon = false;
  bool report = false;
  std::string reportFile;
  std::string bundle;
  std::string appStatus;
};

std::mutex outputMutex;

void printLine(const std::string& line) {
  std::lock_guard lock(outputMutex);
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fputc('\n', stdout);
  std::fflush(stdout);
}

void printError(const std::string& line) {
  std::lock_guard lock(outputMutex);
  std::fprintf(stderr, "tarvenix-ui: %s\n", line.c_str());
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
  void show(const std::string& raw) { transcript_.shown(display(raw)); }
  // A line of help: the transcript keeps it as such.
  void showHelp(const std::string& raw) { transcript_.shownHelp(display(raw)); }

 private:
  std::string display(const std::string& raw) {
    const tvx::ui::KnownSecrets* secrets = secrets_.load();
    std::string line = secrets != nullptr ? secrets->maskValues(raw) : raw;
    if (auto* editor = editor_.load()) {
      editor->print(line);
    } else {
      printLine(line);
    }
    return line;
  }

  tvx::ui::Transcript& transcript_;
  std::atomic<tvx::ui::LineEditor*> editor_{nullptr};
  std::atomic<const tvx::ui::KnownSecrets*> secrets_{nullptr};
};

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

// --stop
int runStop(const tvx::ui::SystemPaths& paths) {
  return tvx::ui::stopSystem(paths, std::chrono::seconds(10), printLine) ? kDone : kFailed;
}

// --report [FILE]
int runReport(const tvx::ui::SystemPaths& paths, const Options& options) {
  if (auto error = writeReport(paths, options.bundle, {}, options.reportFile, printLine)) {
    printError(*error);
    return kFailed;
  }
  return kDone;
}

// --probe
int runProbe(const tvx::ui::SystemPaths& paths, const std::filesystem::path& socket) {
  auto app = tvx::ui::RootProcesses(paths).app();
  if (!app || !tvx::ui::HelperSocketClient::listening(socket)) return kFailed;
  printLine(tvx::ui::RootProcesses::describe(*app));
  return kDone;
}

// --helper-daemon
int runHelperDaemonProbe(const tvx::ui::SystemPaths& paths) {
  auto daemon = tvx::ui::RootProcesses(paths).helperDaemon();
  if (!daemon) return kFailed;
  printLine("pid " + std::to_string(*daemon));
  return kDone;
}

// The lines of a script, as if typed, each echoed masked; stops at the first that fails.
int runScript(ConsoleSession& session, Screen& screen, const std::string& path,
              const std::vector<std::string>& lines) {
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (!tvx::ui::isCommandLine(lines[i])) continue;
    auto first = lines[i].find_first_not_of(" \t\r");
    std::string line = lines[i].substr(first);
    screen.show("> " + tvx::ui::cutForShowing(session.knownSecrets().mask(line)));
    auto outcome = session.runLine(line);
    if (outcome == ConsoleSession::Outcome::exit) return kDone;
    if (outcome == ConsoleSession::Outcome::failed) {
      printError(path + ": line " + std::to_string(i + 1) + " failed");
      return kFailed;
    }
  }
  return kDone;
}

// Lines typed at a terminal, with the line editor.
int runTerminal(ConsoleSession& session, Screen& screen, tvx::ui::Transcript& transcript,
                tvx::ui::LineEditor& editor) {
  editor.setCompleter(tvx::ui::completions);
  screen.useEditor(&editor);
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
  return kDone;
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
  return kDone;
}

// Whether the script may run against the app of the root: its "# mode:" line against the app's
// mode. Says why not on standard error.
bool scriptFitsApp(const tvx::ui::ScriptFile& script, const std::string& path,
                   const std::optional<tvx::ui::RootProcesses::App>& app) {
  if (!script.mode()) return true;
  if (!app || app->mode == tvx::ui::TunnelMode::unknown) {
    printError(path + ": the app's mode is not known here: its # mode: line is not checked");
    return true;
  }
  if (*script.mode() == app->mode) return true;
  std::string wanted = tvx::ui::modeName(*script.mode());
  printError(path + ": line " + std::to_string(script.modeLine()) + ": the script is for " +
             wanted + " mode, and the app runs in " + tvx::ui::modeName(app->mode) +
             " mode: not run (make run MODE=" + wanted + " SCRIPT=" + path +
             " starts the app in its mode)");
  return false;
}

// The console against the app: a script, the terminal, or lines from standard input.
int runConsole(const Options& options, const tvx::ui::SystemPaths& paths,
               const std::filesystem::path& socketPath) {
  std::optional<tvx::ui::ScriptFile> script;
  if (!options.script.empty()) {
    script = tvx::ui::ScriptFile::load(options.script, options.strict);
    if (!script->readable()) {
      printError("cannot read the script " + options.script);
      return kInvalid;
    }
    if (!script->runnable()) {
      for (const auto& line : script->listing()) printError(line);
      printError(options.script + ": not run (" + std::to_string(script->problems()) + " problem" +
                 (script->problems() == 1 ? "" : "s") + ")");
      return kInvalid;
    }
  }

  const bool terminal = options.script.empty() && ::isatty(STDIN_FILENO) && ::isatty(STDOUT_FILENO);
  std::unique_ptr<tvx::ui::LineEditor> editor;
  if (terminal) editor = std::make_unique<tvx::ui::LineEditor>(kPrompt);
  int wake[2] = {-1, -1};
  if (::pipe2(wake, O_CLOEXEC) != 0) return kFailed;

  const auto app = tvx::ui::RootProcesses(paths).app();
  std::optional<std::filesystem::path> statusFile;
  if (!options.appStatus.empty()) statusFile = options.appStatus;
  std::atomic<ConsoleSession*> sessionPointer{nullptr};
  auto client = tvx::ui::AppClient::connect(
      socketPath,
      [&sessionPointer](const std::string& channel, const tvx::Bytes& message) {
        ConsoleSession* session = sessionPointer.load();
        return session != nullptr ? session->handleIncoming(channel, message) : tvx::Bytes{};
      },
      [&](const std::string& why) {
        std::string ending = why;
        if (why == "the app closed the connection") {
          ending = tvx::ui::describeAppEnding(statusFile,
                                              app ? std::optional<pid_t>(app->pid) : std::nullopt,
                                              socketPath, std::chrono::seconds(2));
        }
        if (ConsoleSession* session = sessionPointer.load()) session->connectionEnded(ending);
        if (editor) editor->stop();
        [[maybe_unused]] ssize_t n = ::write(wake[1], "x", 1);
      });
  if (!client.ok()) {
    printError(client.error() + " (is the app running? make run starts it)");
    return kFailed;
  }
  if (script && !scriptFitsApp(*script, options.script, app)) return kInvalid;

  // The transcript lives in the app's system root; a console of a root that is not there (a
  // --socket elsewhere) keeps none.
  std::error_code rootError;
  tvx::ui::Transcript keepsNothing;
  std::optional<tvx::ui::Transcript> ofRoot;
  if (std::filesystem::is_directory(paths.root(), rootError)) ofRoot.emplace(paths.transcript());
  tvx::ui::Transcript& transcript = ofRoot ? *ofRoot : keepsNothing;
  Screen screen(transcript);

  ConsoleSession::Settings settings;
  settings.patience = std::chrono::milliseconds(static_cast<long>(options.patience * 1000));
  settings.strict = options.strict;
  ConsoleSession session(
      *client.value(), [&screen](const std::string& line) { screen.show(line); }, settings);
  session.setHelpOutput([&screen](const std::string& line) { screen.showHelp(line); });
  if (script) {
    // A script's tokens and uids are known from the start: masked even before the line that
    // gives them runs.
    for (const auto& value : script->secrets()) session.knownSecrets().add(value);
  }
  screen.useSecrets(&session.knownSecrets());
  if (app && app->mode != tvx::ui::TunnelMode::unknown) {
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
  session.setWriteReport([&paths, &options, &screen](const std::string& file,
                                                     const std::vector<std::string>& secrets) {
    auto show = [&screen](const std::string& line) { screen.show(line); };
    if (auto error = writeReport(paths, options.bundle, secrets, file, show)) {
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
  if (script) {
    status = runScript(session, screen, options.script, script->lines());
  } else if (editor) {
    screen.show("Connected to Tarvenix on " + paths.root().string() +
                ". Type help for the commands, exit or Ctrl-D to leave.");
    status = runTerminal(session, screen, transcript, *editor);
  } else {
    status = runPlain(session, transcript, wake[0]);
  }
  session.stopWatch();
  // The connection goes first: its thread may be inside the session.
  client.value()->close();
  sessionPointer = nullptr;
  if (session.appWentAway()) status = kAppEnded;
  return status;
}

void chooseLocale() {
  std::setlocale(LC_CTYPE, "");
  std::string codeset = nl_langinfo(CODESET);
  if (codeset != "UTF-8") std::setlocale(LC_CTYPE, "C.UTF-8");
}

}  // namespace

int main(int argc, char** argv) {
  CLI::App cli("tarvenix-ui: the console UI layer of Tarvenix");
  Options options;
  cli.add_option("--system-root", options.systemRoot,
                 "root folder of the simulated machine (default: TVX_SYSTEM_ROOT, else the "
                 "app's default)");
  cli.add_option("--socket", options.socket, "the app's socket (default: under the system root)");
  cli.add_option("--script", options.script,
                 "check the lines of FILE, then run them; stop at the first that fails");
  cli.add_option("--timeout", options.patience, "seconds to wait for each reply")
      ->check(CLI::Range(0.1, 3600.0));
  cli.add_flag("--strict", options.strict,
               "warnings are failures: the call is not sent (a script is checked for them "
               "before it runs)");
  cli.add_option("--app-status", options.appStatus,
                 "a file where the app's exit status will be written when it ends (make run "
                 "names one): the console then says how the app ended");
  auto* stopOption = cli.add_flag("--stop", options.stop,
                                  "quit the app of the system root, stop its helper daemon, "
                                  "remove stale sockets");
  auto* reportOption = cli.add_option("--report", options.reportFile,
                                      "write the support archive (to FILE, or under the "
                                      "system root) and show its summary")
                           ->expected(0, 1);
  cli.add_option("--bundle", options.bundle, "the bundle --report describes when no app runs");
  auto* probeOption = cli.add_flag("--probe", options.probe,
                                   "exit 0 and describe the app when one runs on the system "
                                   "root and takes connections; exit 1 otherwise");
  auto* daemonOption = cli.add_flag("--helper-daemon", options.helperDaemon,
                                    "exit 0 and show the helper daemon's pid when one runs on "
                                    "the system root; exit 1 otherwise");
  stopOption->excludes(reportOption)->excludes(probeOption)->excludes(daemonOption);
  reportOption->excludes(probeOption)->excludes(daemonOption);
  probeOption->excludes(daemonOption);
  try {
    cli.parse(argc, argv);
  } catch (const CLI::ParseError& error) {
    int status = cli.exit(error);
    return status == 0 ? kDone : kInvalid;
  }
  options.report = reportOption->count() > 0;
  chooseLocale();

  tvx::ui::SystemPaths paths(options.systemRoot.empty()
                                 ? tvx::ui::SystemPaths::defaultRoot()
                                 : std::filesystem::path(options.systemRoot));
  std::filesystem::path socketPath =
      options.socket.empty() ? paths.appSocket() : std::filesystem::path(options.socket);

  if (options.stop) return runStop(paths);
  if (options.report) return runReport(paths, options);
  if (options.probe) return runProbe(paths, socketPath);
  if (options.helperDaemon) return runHelperDaemonProbe(paths);
  return runConsole(options, paths, socketPath);
}
