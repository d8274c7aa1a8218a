// tarvenix-ui: the console UI layer. Connects to the app's socket and lets a person call every
// method of the app's channels, send window-server events and watch the tunnel status; runs a
// script of the same lines with --script.

#include <poll.h>
#include <unistd.h>

#include <CLI/CLI.hpp>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <mutex>

#include "app_client.h"
#include "console_session.h"
#include "secret_mask.h"

namespace {

std::filesystem::path defaultSystemRoot() {
  if (const char* state = std::getenv("XDG_STATE_HOME"); state != nullptr && *state != '\0') {
    return std::filesystem::path(state) / "tarvenix/system";
  }
  const char* home = std::getenv("HOME");
  return std::filesystem::path(home != nullptr ? home : ".") / ".local/state/tarvenix/system";
}

std::mutex outputMutex;

void printLine(const std::string& line) {
  std::lock_guard lock(outputMutex);
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fputc('\n', stdout);
  std::fflush(stdout);
}

int runScript(tvx::ui::ConsoleSession& session, const std::string& path) {
  std::ifstream in(path);
  if (!in) {
    std::fprintf(stderr, "tarvenix-ui: cannot read the script %s\n", path.c_str());
    return 2;
  }
  std::string line;
  int number = 0;
  while (std::getline(in, line)) {
    ++number;
    auto first = line.find_first_not_of(" \t\r");
    if (first == std::string::npos || line[first] == '#') continue;
    printLine("> " + tvx::ui::maskSecrets(line.substr(first)));
    auto outcome = session.runLine(line);
    if (outcome == tvx::ui::ConsoleSession::Outcome::exit) return 0;
    if (outcome == tvx::ui::ConsoleSession::Outcome::failed) {
      std::fprintf(stderr, "tarvenix-ui: %s: line %d failed\n", path.c_str(), number);
      return 1;
    }
  }
  return 0;
}

// Reads lines from standard input, checking every quarter second whether the app has gone.
int runInteractive(tvx::ui::ConsoleSession& session, const std::atomic<bool>& appGone) {
  printLine("Connected to Tarvenix. Type help for the commands, exit to leave.");
  std::string pending;
  bool prompt = true;
  for (;;) {
    if (prompt) {
      std::lock_guard lock(outputMutex);
      std::fputs("tarvenix> ", stdout);
      std::fflush(stdout);
      prompt = false;
    }
    if (appGone) return 0;
    pollfd p{STDIN_FILENO, POLLIN, 0};
    int ready = ::poll(&p, 1, 250);
    if (ready <= 0) continue;
    char buffer[4096];
    ssize_t n = ::read(STDIN_FILENO, buffer, sizeof(buffer));
    if (n <= 0) {
      printLine("");
      return 0;
    }
    pending.append(buffer, static_cast<std::size_t>(n));
    std::size_t newline;
    while ((newline = pending.find('\n')) != std::string::npos) {
      std::string line = pending.substr(0, newline);
      pending.erase(0, newline + 1);
      if (session.runLine(line) == tvx::ui::ConsoleSession::Outcome::exit) return 0;
      prompt = true;
    }
  }
}

}  // namespace

int main(int argc, char** argv) {
  CLI::App cli("tarvenix-ui: the console UI layer of Tarvenix");
  std::string systemRoot;
  std::string socket;
  std::string script;
  double patience = 60;
  cli.add_option("--system-root", systemRoot, "root folder of the simulated machine");
  cli.add_option("--socket", socket, "the app's socket (default: under the system root)");
  cli.add_option("--script", script, "run the lines of FILE, stop at the first that fails");
  cli.add_option("--timeout", patience, "seconds to wait for each reply")
      ->check(CLI::Range(0.1, 3600.0));
  CLI11_PARSE(cli, argc, argv);

  std::filesystem::path socketPath =
      !socket.empty()
          ? std::filesystem::path(socket)
          : (systemRoot.empty() ? defaultSystemRoot() : std::filesystem::path(systemRoot)) /
                "var/run/com.tarvenix.mac.socket";

  std::atomic<bool> appGone{false};
  std::atomic<tvx::ui::ConsoleSession*> sessionPointer{nullptr};
  auto client = tvx::ui::AppClient::connect(
      socketPath,
      [&sessionPointer](const std::string& channel, const tvx::Bytes& message) {
        tvx::ui::ConsoleSession* session = sessionPointer.load();
        return session != nullptr ? session->handleIncoming(channel, message) : tvx::Bytes{};
      },
      [&appGone](const std::string& why) {
        appGone = true;
        printLine("");
        printLine(why);
      });
  if (!client.ok()) {
    std::fprintf(stderr, "tarvenix-ui: %s\n", client.error().c_str());
    return 1;
  }
  tvx::ui::ConsoleSession::Settings settings;
  settings.patience = std::chrono::milliseconds(static_cast<long>(patience * 1000));
  tvx::ui::ConsoleSession session(*client.value(), printLine, settings);
  sessionPointer = &session;
  int status = script.empty() ? runInteractive(session, appGone) : runScript(session, script);
  session.stopWatch();
  // The connection goes first: its reading thread may be inside the session.
  client.value().reset();
  sessionPointer = nullptr;
  return status;
}
