// Launched by the connection in place of the helper daemon: writes what it was started with to
// <its own path>.report, then exits without serving.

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
