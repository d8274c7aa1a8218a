#pragma once

#include <string>
#include <vector>

namespace tvx::common {

// A program to start in a clean child process. Everything the child needs is made here, in the
// parent, before fork(): between fork() and execve() the child of a process with threads may
// only make async-signal-safe calls, and the members below make no other.
//
// In the child, in this order: closeFrom() closes what the parent had open (the caller first
// moves what the program is to keep below the first descriptor closed), cleanSlate() resets what
// the child inherited, and exec() runs the program with the arguments given after its path and
// the environment PATH=/usr/bin:/bin alone. The caller adds what is its own between them (a new
// session, a process group, a last check).
class CleanExec {
 public:
  CleanExec(std::string program, std::vector<std::string> arguments);
  // The argument vector points into the object.
  CleanExec(const CleanExec&) = delete;
  CleanExec& operator=(const CleanExec&) = delete;

  const std::string& program() const { return program_; }

  // In the child: closes every descriptor from `first` up, except `keep` (-1: none).
  void closeFrom(int first, int keep = -1) const;
  // In the child: every signal at its default action and none blocked; standard input, output
  // and error on /dev/null; "/" as the working folder. 0, or errno on failure.
  int cleanSlate() const;
  // In the child: runs the program. Returns only when that failed, with errno.
  int exec() const;

 private:
  std::string program_;
  std::vector<std::string> arguments_;
  std::vector<const char*> argv_;
  long maxFd_;  // the limit of descriptors, where closing has to go one by one
};

}  // namespace tvx::common
