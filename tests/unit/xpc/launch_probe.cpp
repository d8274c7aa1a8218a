// Launched in place of the helper daemon (by the connection, or by a test of the clean start of
// a program): writes what it was started with to <its own path>.report, then exits without
// serving.

#include <dirent.h>
#include <unistd.h>

#include <cstdio>
#include <string>

extern char** environ;

int main(int argc, char** argv) {
  std::string report;
  for (int i = 1; i < argc; ++i) report += std::string("arg ") + argv[i] + "\n";
  for (char** e = environ; *e != nullptr; ++e) report += std::string("env ") + *e + "\n";
  DIR* fds = ::opendir("/proc/self/fd");
  if (fds != nullptr) {
    int own = ::dirfd(fds);
    while (dirent* entry = ::readdir(fds)) {
      if (entry->d_name[0] == '.') continue;
      if (std::stoi(entry->d_name) == own) continue;
      report += std::string("fd ") + entry->d_name + "\n";
    }
    ::closedir(fds);
  }
  char target[256] = {};
  if (::readlink("/proc/self/fd/0", target, sizeof target - 1) > 0) {
    report += std::string("stdin ") + target + "\n";
  }
  report += "sid " + std::to_string(::getsid(0)) + "\n";
  report += "pid " + std::to_string(::getpid()) + "\n";
  // The signals it was started with blocked and ignored, as masks in hexadecimal.
  if (FILE* status = std::fopen("/proc/self/status", "r")) {
    char line[256];
    while (std::fgets(line, sizeof line, status) != nullptr) {
      std::string text(line);
      if (text.rfind("SigBlk:", 0) == 0 || text.rfind("SigIgn:", 0) == 0) {
        std::string value = text.substr(text.find_first_not_of(" \t", 7));
        value.erase(value.find_last_not_of("\n") + 1);
        report += (text[3] == 'B' ? "sigblk " : "sigign ") + value + "\n";
      }
    }
    std::fclose(status);
  }
  char cwd[256] = {};
  if (::getcwd(cwd, sizeof cwd) != nullptr) report += std::string("cwd ") + cwd + "\n";

  std::string path = std::string(argv[0]) + ".report";
  std::string temporary = path + ".tmp";
  FILE* out = std::fopen(temporary.c_str(), "w");
  if (out == nullptr) return 1;
  std::fwrite(report.data(), 1, report.size(), out);
  std::fclose(out);
  std::rename(temporary.c_str(), path.c_str());
  return 0;
}
