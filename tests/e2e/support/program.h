#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace e2e {

// A scratch directory that holds a link to the built program, so that the
// program's log files and PID file land there rather than beside the build.
class Sandbox {
 public:
  Sandbox();
  ~Sandbox();
  const std::string& dir() const { return dir_; }
  std::string path(const std::string& name) const { return dir_ + "/" + name; }
  void write(const std::string& name, const std::string& content) const;
  std::string read(const std::string& name) const;
  bool exists(const std::string& name) const;
  // The program as invoked from the sandbox ("<dir>/vt.quorlaneclient").
  std::string program() const { return path("vt.quorlaneclient"); }

 private:
  std::string dir_;
};

// Where and how the program runs, when not as usual: in the sandbox, with
// the test's environment.
struct RunIn {
  std::string dir;               // the working directory
  std::vector<std::string> env;  // "NAME=value", added to the environment
  std::string stdinPath;         // standard input from this file, not the null device
  std::string stdoutPath;        // standard output to this file, not with standard error
};

// One run of the program with its standard error captured to a file.
class Program {
 public:
  Program(const Sandbox& sandbox, std::vector<std::string> args, RunIn how = {});
  ~Program();

  // Waits up to timeout for the program to end; its exit status, or nothing.
  std::optional<int> wait(std::chrono::milliseconds timeout = std::chrono::seconds(20));
  void signal(int sig) const;
  // Waits until standard error holds the text.
  bool waitForOutput(const std::string& text,
                     std::chrono::milliseconds timeout = std::chrono::seconds(20)) const;
  std::string output() const;
  int pid() const { return pid_; }

 private:
  std::string stderrPath_;
  int pid_ = -1;
  std::optional<int> status_;
};

// Runs the program to its end and returns (exit status, standard error).
std::pair<int, std::string> runToEnd(const Sandbox& sandbox, std::vector<std::string> args,
                                     RunIn how = {});

// The first of the lines that the text does not hold after the one before
// it; empty when it holds them all in this order.
std::string firstMissingInOrder(const std::string& text, const std::vector<std::string>& lines);

// How often the text holds the part.
size_t occurrences(const std::string& text, const std::string& part);

// The text with every `from` replaced by `to`, as the sample files' @VALUES@
// are filled in.
std::string replaceAll(std::string text, const std::string& from, const std::string& to);

// Waits up to timeout for what only the running program can make true (a
// file it writes, an answer it serves); whether it came.
template <typename Done>
bool waitFor(Done done, std::chrono::milliseconds timeout = std::chrono::seconds(30)) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!done()) {
    if (std::chrono::steady_clock::now() >= deadline)
      return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return true;
}

}  // namespace e2e
