/*
 * Starts a real rsyslogd in a temporary directory to receive test messages. There is one ruleset
 * per transport (UDP, TCP, TLS and, when relp is set, RELP and RELP over TLS), and each writes
 * every message raw and parsed to its own files. launch creates the directory and a two-day CA
 * with server and client certificates made by openssl, then picks the UDP and RELP ports.
 * writeConfig renders rsyslog.conf. run spawns the daemon and polls ready until it is up. After
 * kill, restart reuses the ports learnt on the first start. The destructor stops the daemon and
 * deletes the directory.
 */
#include "syslog/support/rsyslog.h"

#include "syslog/support/tcp_receiver.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include <fmt/format.h>

using namespace std::chrono_literals;

namespace testsupport {

namespace {

std::string slurp(const std::string& path) {
  // A missing file reads as an empty string, which ready relies on for absent port and probe
  // files.
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

std::vector<std::string> linesOf(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  // getline drops each newline, and a final newline adds no empty line.
  for (std::string line; std::getline(in, line);)
    lines.push_back(line);
  return lines;
}

std::string findRsyslogd() {
  for (const char* dir : {"/usr/sbin", "/sbin", "/usr/local/sbin", "/usr/bin"}) {
    const std::string path = std::string(dir) + "/rsyslogd";
    // Returns an empty string when none of the directories holds an executable rsyslogd; launch
    // reports that as not installed.
    if (::access(path.c_str(), X_OK) == 0)
      return path;
  }
  return "";
}

// A free loopback port of the socket type, for inputs that cannot report one
// they picked themselves (imudp, imrelp).
int freePort(int type) {
  // The port is read from a socket that boundLoopbackSocket returns bound, and that socket is
  // closed so rsyslogd can bind the same number itself.
  const int fd = boundLoopbackSocket(type);
  const int port = localPort(fd);
  ::close(fd);
  return port;
}

// Whether a socket listens on the loopback TCP port. Read from the kernel's
// table rather than by connecting, which rsyslog would log as a broken session.
bool listensOn(int port) {
  // Builds the table's hex form of the loopback address and port; for example, port 514 gives
  // "0100007F:0202". The state column must also read "0A". The header line and other sockets
  // simply fail the comparison.
  const std::string local = fmt::format("0100007F:{:04X}", port);
  std::istringstream table(slurp("/proc/net/tcp"));
  for (std::string line; std::getline(table, line);) {
    std::istringstream fields(line);
    std::string slot, localAddress, remoteAddress, state;
    fields >> slot >> localAddress >> remoteAddress >> state;
    if (localAddress == local && state == "0A")
      return true;
  }
  return false;
}

// Starts argv with stdout and stderr going to outputPath; the child dies with us.
pid_t spawn(const std::vector<std::string>& argv, const std::string& outputPath) {
  std::vector<char*> args;
  for (const auto& a : argv)
    args.push_back(const_cast<char*>(a.c_str()));
  // execvp needs a null-terminated vector; the pointers stay valid because argv outlives the call.
  args.push_back(nullptr);
  // O_CLOEXEC keeps this descriptor out of the exec'd program except through the dup2 copies,
  // which are not close-on-exec. If open fails, the child keeps the parent's outputs.
  const int out = ::open(outputPath.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (out >= 0) {
      ::dup2(out, STDOUT_FILENO);
      ::dup2(out, STDERR_FILENO);
    }
    // The exec'd program inherits the signal mask, so the mask is cleared; a blocked SIGTERM would
    // leave stop waiting on waitpid.
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    ::execvp(args[0], args.data());
    ::_exit(127);
  }
  if (out >= 0)
    ::close(out);
  return pid;
}

const char* transportName(Rsyslog::Transport t) {
  switch (t) {
    case Rsyslog::Transport::udp:
      return "udp";
    case Rsyslog::Transport::tcp:
      return "tcp";
    case Rsyslog::Transport::tls:
      return "tls";
    case Rsyslog::Transport::relp:
      return "relp";
    case Rsyslog::Transport::relpTls:
      return "relp-tls";
  }
  // Reached only for values outside the enum, which map to an empty name.
  return "";
}

// imrelp names the auth modes of the TLS input without its "x509/" prefix and
// has no name for "anon": no mode at all takes any client.
std::string relpAuthMode(const std::string& tlsAuthMode) {
  // For example, "x509/name" gives tls.authMode="name", while a mode without the prefix is passed
  // through as it is.
  if (tlsAuthMode == "anon")
    return "";
  const std::string prefix = "x509/";
  const std::string mode =
      tlsAuthMode.starts_with(prefix) ? tlsAuthMode.substr(prefix.size()) : tlsAuthMode;
  return fmt::format(R"( tls.authMode="{}")", mode);
}

}  // namespace

platform::Status runCommand(const std::vector<std::string>& argv) {
  // The pid and a thread-id hash in the name keep commands run from different processes or threads
  // out of each other's files.
  const std::string output = std::filesystem::temp_directory_path() /
                             fmt::format("qc-cmd-{}-{}.out", ::getpid(),
                                         std::hash<std::thread::id>{}(std::this_thread::get_id()));
  const pid_t pid = spawn(argv, output);
  int status = 0;
  // spawn gives a negative pid when fork fails.
  if (pid < 0 || ::waitpid(pid, &status, 0) != pid)
    return platform::fail(fmt::format("cannot run {}", argv[0]));
  const std::string said = slurp(output);
  std::filesystem::remove(output);
  // The message carries the full command line, the exit code (-1 when there was no normal exit)
  // and everything the command printed.
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
    return platform::fail(fmt::format("{} failed (status {}): {}", fmt::join(argv, " "),
                                      WIFEXITED(status) ? WEXITSTATUS(status) : -1, said));
  return {};
}

platform::Result<TestCertificates> TestCertificates::make(const std::string& dir,
                                                          const std::string& serverNames) {
  TestCertificates c{dir + "/ca.pem",     dir + "/ca.key",     dir + "/server.pem",
                     dir + "/server.key", dir + "/client.pem", dir + "/client.key"};
  const std::vector<std::string> ecKey = {"-newkey", "ec", "-pkeyopt",
                                          "ec_paramgen_curve:prime256v1", "-nodes"};
  // Each openssl req call gets a new P-256 EC key with no passphrase, placed between the command
  // head and its tail options.
  auto req = [&](std::vector<std::string> head, const std::vector<std::string>& tail) {
    head.insert(head.end(), ecKey.begin(), ecKey.end());
    head.insert(head.end(), tail.begin(), tail.end());
    return runCommand(head);
  };
  // First comes a self-signed CA, valid for two days.
  if (auto s = req({"openssl", "req", "-x509"}, {"-keyout", c.caKey, "-out", c.caFile, "-days", "2",
                                                 "-subj", "/CN=Test syslog CA"});
      !s)
    return platform::fail(s.error());
  const std::string serverExt = dir + "/server.ext";
  std::ofstream(serverExt) << "subjectAltName=" << serverNames << "\n";
  const std::string clientExt = dir + "/client.ext";
  std::ofstream(clientExt) << "extendedKeyUsage=clientAuth\n";
  // The server and the client each get a key and a signing request, then a certificate signed by
  // the CA with their own extension file; the client's certificate is marked for client
  // authentication.
  for (const auto& [cert, key, ext, cn] :
       {std::tuple{c.serverCert, c.serverKey, serverExt, "syslog server"},
        std::tuple{c.clientCert, c.clientKey, clientExt, "syslog client"}}) {
    const std::string csr = cert + ".csr";
    if (auto s = req({"openssl", "req"},
                     {"-keyout", key, "-out", csr, "-subj", std::string("/CN=") + cn});
        !s)
      return platform::fail(s.error());
    if (auto s =
            runCommand({"openssl", "x509", "-req", "-in", csr, "-CA", c.caFile, "-CAkey", c.caKey,
                        "-CAcreateserial", "-out", cert, "-days", "2", "-extfile", ext});
        !s)
      return platform::fail(s.error());
  }
  return c;
}

platform::Result<std::unique_ptr<Rsyslog>> Rsyslog::start(Options options) {
  // The object is returned only after launch succeeds; on failure, destroying r still stops any
  // child and removes the directory.
  std::unique_ptr<Rsyslog> r(new Rsyslog());
  r->options_ = std::move(options);
  if (auto s = r->launch(); !s)
    return platform::fail(s.error());
  return r;
}

platform::Status Rsyslog::launch() {
  if (findRsyslogd().empty())
    return platform::fail(
        "rsyslogd is not installed: the delivery tests need a real syslog server "
        "(scripts/install-deps installs rsyslog, rsyslog-openssl and rsyslog-relp)");
  // mkdtemp fills in the XXXXXX in place, so the buffer must be writable.
  char pattern[] = "/tmp/qc-rsyslog-XXXXXX";
  if (::mkdtemp(pattern) == nullptr)
    return platform::fail("mkdtemp failed");
  dir_ = pattern;
  std::filesystem::create_directory(dir_ + "/work");
  auto certs = TestCertificates::make(dir_, options_.serverNames);
  if (!certs)
    return platform::fail(certs.error());
  certs_ = *certs;

  // Only the UDP and RELP ports are chosen here; tcpPort_ and tlsPort_ are learnt by ready from
  // the port files.
  udpPort_ = freePort(SOCK_DGRAM);
  if (options_.relp) {
    relpPort_ = freePort(SOCK_STREAM);
    relpTlsPort_ = freePort(SOCK_STREAM);
  }
  writeConfig();
  return run();
}

// The TCP and TLS inputs pick their ports on the first start (port 0) and
// report them in a file; a restart asks for the same ports again.
void Rsyslog::writeConfig() const {
  std::ofstream conf(dir_ + "/rsyslog.conf");
  // The raw template writes each message exactly as received, and parsed writes priority,
  // hostname, tag and message joined by pipes, one line each.
  conf << fmt::format(R"(global(workDirectory="{0}/work"
  defaultNetstreamDriverCAFile="{1}"
  defaultNetstreamDriverCertFile="{2}"
  defaultNetstreamDriverKeyFile="{3}")
template(name="raw" type="string" string="%rawmsg%\n")
template(name="parsed" type="string" string="%pri%|%hostname%|%syslogtag%|%msg%\n")
module(load="imudp")
module(load="imptcp")
module(load="imtcp" StreamDriver.Name="ossl" StreamDriver.Mode="1" StreamDriver.AuthMode="{4}")
)",
                      dir_, certs_.caFile, certs_.serverCert, certs_.serverKey,
                      options_.tlsAuthMode);
  std::vector<Transport> inputs = {Transport::udp, Transport::tcp, Transport::tls};
  if (options_.relp) {
    // The main queue in direct mode runs the rules in the input's thread, and
    // no ruleset has a queue of its own, so imrelp answers only after the
    // actions ran. Its TLS goes through OpenSSL, as the client's does (Debian's
    // librelp defaults to GnuTLS, which wants a client certificate even with
    // no auth mode set).
    conf << R"(main_queue(queue.type="direct")
module(load="imrelp" tls.tlslib="openssl")
)";
    inputs.insert(inputs.end(), {Transport::relp, Transport::relpTls});
  }
  // Each file is flushed at the end of every transaction, written by the
  // action itself rather than by a background writer.
  for (const Transport t : inputs) {
    // Each ruleset writes a "qc-probe" message to its probe file and stops there, so ready's
    // probes never show up in the raw or parsed files.
    conf << fmt::format(
        R"(ruleset(name="{1}") {{
  if $rawmsg == "qc-probe" then {{ action(type="omfile" file="{0}/{1}.probe" template="raw") stop }}
  action(type="omfile" file="{0}/{1}.raw" template="raw" flushOnTXEnd="on" asyncWriting="off")
  action(type="omfile" file="{0}/{1}.parsed" template="parsed" flushOnTXEnd="on" asyncWriting="off")
}}
)",
        dir_, transportName(t));
  }
  // While tcpPort_ and tlsPort_ are 0, those inputs pick their own ports and write them to the
  // port files; on a restart the learnt ports are written instead.
  conf << fmt::format(
      R"(input(type="imudp" address="127.0.0.1" port="{1}" ruleset="udp")
input(type="imptcp" address="127.0.0.1" port="{2}" ruleset="tcp" listenPortFileName="{0}/tcp.port")
input(type="imtcp" address="127.0.0.1" port="{3}" ruleset="tls" listenPortFileName="{0}/tls.port")
)",
      dir_, udpPort_, tcpPort_, tlsPort_);
  if (options_.relp)
    conf << fmt::format(
        R"(input(type="imrelp" address="127.0.0.1" port="{0}" ruleset="relp")
input(type="imrelp" address="127.0.0.1" port="{1}" ruleset="relp-tls" tls="on"
  tls.caCert="{2}" tls.myCert="{3}" tls.myPrivKey="{4}"{5})
)",
        relpPort_, relpTlsPort_, certs_.caFile, certs_.serverCert, certs_.serverKey,
        relpAuthMode(options_.tlsAuthMode));
}

platform::Status Rsyslog::run() {
  // Removing the old probe file makes ready wait for a probe handled by the new daemon rather than
  // accept the previous run's.
  std::filesystem::remove(dir_ + "/udp.probe");
  pid_ = spawn({findRsyslogd(), "-n", "-f", dir_ + "/rsyslog.conf", "-i", dir_ + "/rsyslogd.pid"},
               dir_ + "/rsyslogd.out");
  if (pid_ < 0)
    return platform::fail("cannot start rsyslogd");
  const auto deadline = std::chrono::steady_clock::now() + 30s;
  for (;;) {
    int status = 0;
    // A daemon that exits during startup ends the wait at once; pid_ is cleared so that restart is
    // allowed, and its output is reported.
    if (::waitpid(pid_, &status, WNOHANG) == pid_) {
      pid_ = -1;
      break;
    }
    if (ready())
      return {};
    if (std::chrono::steady_clock::now() >= deadline)
      break;
    std::this_thread::sleep_for(50ms);
  }
  // The failure message carries rsyslogd's own output.
  return platform::fail(fmt::format("rsyslogd did not come up: {}", diagnostics()));
}

// Up when every stream input listens and a UDP probe came through the rules.
bool Rsyslog::ready() {
  // The port files are read until both hold positive numbers; a partial read resets both ports so
  // the next poll reads both files again.
  if (tcpPort_ == 0 || tlsPort_ == 0) {
    tcpPort_ = std::atoi(slurp(dir_ + "/tcp.port").c_str());
    tlsPort_ = std::atoi(slurp(dir_ + "/tls.port").c_str());
    if (tcpPort_ <= 0 || tlsPort_ <= 0) {
      tcpPort_ = tlsPort_ = 0;
      return false;
    }
  }
  // The RELP ports are 0 when relp is off and are skipped.
  for (const int port : {tcpPort_, tlsPort_, relpPort_, relpTlsPort_})
    if (port != 0 && !listensOn(port))
      return false;
  // A probe is sent on every poll, and any copy reaching the probe file shows the rules are
  // running.
  const int probe = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  const sockaddr_in udp = loopbackAddress(udpPort_);
  ::sendto(probe, "qc-probe", 8, 0, reinterpret_cast<const sockaddr*>(&udp), sizeof udp);
  ::close(probe);
  return !slurp(dir_ + "/udp.probe").empty();
}

void Rsyslog::kill() {
  stop(SIGKILL);
}

platform::Status Rsyslog::restart() {
  // The old process must be gone first so the ports it held are free.
  if (pid_ > 0)
    return platform::fail("rsyslogd is still running: kill() it before restart()");
  writeConfig();
  return run();
}

void Rsyslog::stop(int signal) {
  if (pid_ > 0) {
    ::kill(pid_, signal);
    int status = 0;
    ::waitpid(pid_, &status, 0);
    pid_ = -1;
  }
}

Rsyslog::~Rsyslog() {
  // SIGTERM lets rsyslogd shut down before its directory is removed.
  stop(SIGTERM);
  if (!dir_.empty()) {
    std::error_code ignored;
    std::filesystem::remove_all(dir_, ignored);
  }
}

int Rsyslog::port(Transport t) const {
  switch (t) {
    case Transport::udp:
      return udpPort_;
    case Transport::tcp:
      return tcpPort_;
    case Transport::tls:
      return tlsPort_;
    case Transport::relp:
      return relpPort_;
    case Transport::relpTls:
      return relpTlsPort_;
  }
  return 0;
}

std::vector<std::string> Rsyslog::raw(Transport t) const {
  return linesOf(slurp(rawPath(t)));
}

std::string Rsyslog::rawPath(Transport t) const {
  return fmt::format("{}/{}.raw", dir_, transportName(t));
}

std::vector<std::string> Rsyslog::parsed(Transport t) const {
  return linesOf(slurp(fmt::format("{}/{}.parsed", dir_, transportName(t))));
}

// Polls the raw file every 20 ms and, at the deadline, returns whatever is there, possibly fewer
// than n lines, so callers check the count themselves.
std::vector<std::string> Rsyslog::waitForRaw(Transport t, size_t n,
                                             std::chrono::seconds timeout) const {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    auto lines = raw(t);
    if (lines.size() >= n || std::chrono::steady_clock::now() >= deadline)
      return lines;
    std::this_thread::sleep_for(20ms);
  }
}

std::string Rsyslog::diagnostics() const {
  return slurp(dir_ + "/rsyslogd.out");
}

}  // namespace testsupport
