/*
 * Runs the built client as a child process inside a throwaway directory and inspects what it
 * leaves behind. Sandbox creates the directory with a link to the binary and removes everything on
 * destruction. Program forks and execs that link with redirected descriptors and records the exit
 * status once wait sees it. If no status was recorded, its destructor kills and reaps the child.
 * The free functions search and rewrite captured output and sample text.
 */
#include "e2e/support/program.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

extern char** environ;

namespace e2e {

namespace fs = std::filesystem;

Sandbox::Sandbox() {
  // mkdtemp rewrites the XXXXXX in place, so pattern becomes the path of the created directory.
  std::string pattern = (fs::temp_directory_path() / "qc-e2e-XXXXXX").string();
  if (::mkdtemp(pattern.data()) == nullptr)
    throw std::runtime_error("mkdtemp failed");
  dir_ = pattern;
  fs::create_symlink(QC_BINARY_DIR "/vt.quorlaneclient", program());
}

Sandbox::~Sandbox() {
  std::error_code ec;
  // The error_code overload keeps a failed removal from throwing out of the destructor.
  fs::remove_all(dir_, ec);
}

void Sandbox::write(const std::string& name, const std::string& content) const {
  std::ofstream(path(name), std::ios::binary) << content;
}

std::string Sandbox::read(const std::string& name) const {
  std::ifstream in(path(name), std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

bool Sandbox::exists(const std::string& name) const {
  return fs::exists(path(name));
}

Program::Program(const Sandbox& sandbox, std::vector<std::string> args, RunIn how) {
  static int counter = 0;
  // The counter is shared by every Program in the process, so each run gets its own stderr file,
  // e.g. stderr-1.txt then stderr-2.txt, even within one sandbox.
  stderrPath_ = sandbox.path("stderr-" + std::to_string(++counter) + ".txt");
  const std::string program = sandbox.program();
  const std::string dir = how.dir.empty() ? sandbox.dir() : how.dir;
  // The added variables first: lookups take the first of a name.
  std::vector<char*> envp;
  for (auto& e : how.env)
    envp.push_back(e.data());
  for (char** e = environ; *e != nullptr; ++e)
    envp.push_back(*e);
  envp.push_back(nullptr);
  pid_ = ::fork();
  if (pid_ == 0) {
    // The child opens its files and duplicates them onto descriptors 0, 1 and 2. When stdoutPath
    // is empty, standard output shares the stderr file, so output() sees both streams.
    const int err = ::open(stderrPath_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    const int null = ::open("/dev/null", O_RDWR);
    const int in = how.stdinPath.empty() ? null : ::open(how.stdinPath.c_str(), O_RDONLY);
    const int out = how.stdoutPath.empty()
                        ? err
                        : ::open(how.stdoutPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    ::dup2(in, 0);
    ::dup2(out, 1);
    ::dup2(err, 2);
    // Exit status 126 reports a failed chdir, and 127 below reports a failed execve.
    if (::chdir(dir.c_str()) != 0)
      ::_exit(126);
    // The test runner may block signals; the program must start with a clean mask.
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    std::vector<char*> argv;
    argv.push_back(const_cast<char*>(program.c_str()));
    for (auto& a : args)
      argv.push_back(a.data());
    argv.push_back(nullptr);
    ::execve(program.c_str(), argv.data(), envp.data());
    ::_exit(127);
  }
}

Program::~Program() {
  // Only a child whose end wait never saw is killed; waitpid then reaps it so it does not linger
  // as a zombie.
  if (!status_ && pid_ > 0) {
    ::kill(pid_, SIGKILL);
    int st = 0;
    ::waitpid(pid_, &st, 0);
  }
}

std::optional<int> Program::wait(std::chrono::milliseconds timeout) {
  // Once reaped, the status is cached, because a second waitpid on the same pid would find no
  // child.
  if (status_)
    return status_;
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < deadline) {
    int st = 0;
    const pid_t r = ::waitpid(pid_, &st, WNOHANG);
    if (r == pid_) {
      // A child ended by a signal maps to 128 plus the signal number, e.g. SIGTERM (15) gives 143.
      status_ = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
      return status_;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return std::nullopt;
}

void Program::signal(int sig) const {
  ::kill(pid_, sig);
}

std::string Program::output() const {
  std::ifstream in(stderrPath_, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

bool Program::waitForOutput(const std::string& text, std::chrono::milliseconds timeout) const {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < deadline) {
    // The whole stderr file is reread on each 20 ms poll, so text written across several polls is
    // still found.
    if (output().find(text) != std::string::npos)
      return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return false;
}

std::pair<int, std::string> runToEnd(const Sandbox& sandbox, std::vector<std::string> args,
                                     RunIn how) {
  Program program(sandbox, std::move(args), std::move(how));
  const auto status = program.wait();
  // A run that outlasts the 20 s default wait yields -1, and the Program destructor then kills it.
  return {status.value_or(-1), program.output()};
}

std::string firstMissingInOrder(const std::string& text, const std::vector<std::string>& lines) {
  size_t from = 0;
  for (const auto& line : lines) {
    const size_t at = text.find(line, from);
    if (at == std::string::npos)
      return line;
    // The search resumes after the matched line, so lines must appear in order without
    // overlapping. E.g. text "ab" passes with {"a","b"} but returns "a" with {"b","a"}.
    from = at + line.size();
  }
  return "";
}

size_t occurrences(const std::string& text, const std::string& part) {
  size_t count = 0;
  // Restarting at at + 1 counts overlapping matches, so "aaa" holds "aa" twice.
  for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1))
    ++count;
  return count;
}

std::string replaceAll(std::string text, const std::string& from, const std::string& to) {
  // Restarting after the inserted `to` keeps a replacement that contains `from` from being
  // replaced again. E.g. replacing "a" with "aa" in "a" gives "aa".
  for (size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
    text.replace(at, from.size(), to);
  return text;
}

}  // namespace e2e
