// -check and -preview on the built program: every problem of broken files is
// listed, the sample files pass, and the preview of each sample client file
// is the checked-in one. Neither mode writes a file.
//
// The expected previews are tests/e2e/golden/<sample>.preview. After a change
// of a sample or of the formatting, rewrite them and review the difference:
//   QC_WRITE_GOLDEN=1 build/tests/e2e_tests --gtest_filter='Preview.*'
#include <gtest/gtest.h>

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <set>
#include <sstream>

#include "e2e/support/program.h"
#include "support/aurex_sim_process.h"

namespace e2e {
namespace {

namespace fs = std::filesystem;

// Sample client files are read from here by sampleFiles; each golden preview in kGolden takes its
// sample's stem, so "x.cfg" is compared with "x.preview".
const fs::path kSamples = fs::path(QC_SOURCE_DIR) / "samples";
const fs::path kGolden = fs::path(QC_SOURCE_DIR) / "tests/e2e/golden";

// A small syslog client that a start accepts; cases change single lines.
const std::string kClient =
    "[Settings]\n"
    "version=1\n"
    "api_url=https://api.example/streams/v1/discover\n"
    "api_username=u\n"
    "api_password=p\n"
    "client_id=\n"
    "client_secret=\n"
    "request_token_url=\n"
    "output_format=syslog\n"
    "output_path=out.txt\n"
    "offset_path=offsets\n"
    "output_to_file=true\n"
    "partition=all\n"
    "read_timeout=30\n"
    "enable_correlation_id=false\n"
    "format_floats_as_scientific=true\n"
    "[Syslog]\n"
    "send_to_syslog_server=false\n"
    "host=127.0.0.1\n"
    "port=514\n"
    "protocol=tcp\n"
    "use_tls=false\n"
    "ca_path=\n"
    "cert_path=\n"
    "key_path=\n"
    "retry_interval_secs=5\n"
    "header_prefix=CEF:0\n"
    "header_delim=|\n"
    "key_val_delim==\n"
    "field_delim=\n"
    "val_enclosure=\n"
    "max_length=80\n"
    "keys_ordered=true\n"
    "escape_header=\"\\\\\":\"\\\\\\\\\",\"|\":\"\\\\|\",\"\\n\":\" \",\"\\r\":\" \"\n"
    "escape_ext=\"\\\\\":\"\\\\\\\\\",\"=\":\"\\\\=\"\n"
    "time_fields=rt\n"
    "time_format=yyyy-MM-dd HH:mm:ss\n"
    "event_type_field=metadata.eventType\n"
    "event_subtype_field=metadata.eventSubType\n"
    "[EventTypeCollection]\n"
    "LoginEvent=true\n"
    "[LoginEvent]\n"
    "__header.0='Vantorel'\n"
    "__header.1=metadata.eventType\n"
    "rt=metadata.eventCreationTime\n"
    "suser=event.UserName\n"
    "msg=event.Detail\n";

// kClient with each "key=" line of `changes` replacing the line of that key;
// other lines (sections, new keys) are added at the end.
std::string clientWith(const std::vector<std::string>& changes) {
  // The search is for "\n" followed by the key and '=', so the key must start a line. A change
  // "format=..." therefore leaves output_format= and time_format= alone and is added at the end.
  // Only the first such line is replaced. A change with no '=' (a section header) is always added
  // at the end. Keys added after "[EventSubTypeCollection]" then fall in that new section, not in
  // [Settings].
  std::string text = kClient;
  for (const auto& change : changes) {
    const size_t eq = change.find('=');
    const size_t at =
        eq == std::string::npos ? std::string::npos : text.find("\n" + change.substr(0, eq + 1));
    if (at == std::string::npos) {
      text += change + "\n";
    } else {
      // The span from just after the found newline up to the next one is exactly the old line;
      // both newlines stay. With "\nport=514\n", the replaced span is "port=514". Every line of
      // kClient ends in '\n', so a found line always has an end.
      const size_t end = text.find('\n', at + 1);
      text.replace(at + 1, end - at - 1, change);
    }
  }
  return text;
}

// A self-signed certificate and its key, valid from `from` to `to` seconds
// from now, written to <name>.crt and <name>.key.
void makeCertificate(const Sandbox& sandbox, const std::string& name, long from, long to) {
  // An EC P-256 key. The certificate's issuer is its own subject and it is signed with its own
  // key. Version value 2 is X.509 v3, because the field counts from zero. Negative offsets put the
  // validity in the past: "expired" runs from two days ago to one day ago.
  EVP_PKEY* key = EVP_EC_gen("prime256v1");
  X509* cert = X509_new();
  X509_set_version(cert, 2);
  ASN1_INTEGER_set(X509_get_serialNumber(cert), 1);
  X509_gmtime_adj(X509_getm_notBefore(cert), from);
  X509_gmtime_adj(X509_getm_notAfter(cert), to);
  X509_set_pubkey(cert, key);
  X509_NAME* subject = X509_get_subject_name(cert);
  X509_NAME_add_entry_by_txt(subject, "CN", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>(name.c_str()), -1, -1, 0);
  X509_set_issuer_name(cert, subject);
  X509_sign(cert, key, EVP_sha256());
  BIO* out = BIO_new_file(sandbox.path(name + ".crt").c_str(), "w");
  PEM_write_bio_X509(out, cert);
  BIO_free(out);
  out = BIO_new_file(sandbox.path(name + ".key").c_str(), "w");
  // No cipher and no passphrase are given, so the key is written unencrypted and the program can
  // load it without asking for a password.
  PEM_write_bio_PrivateKey(out, key, nullptr, nullptr, 0, nullptr, nullptr);
  BIO_free(out);
  // The OpenSSL objects created here are freed only after both files are written. BIO_free closes
  // each file.
  X509_free(cert);
  EVP_PKEY_free(key);
}

// Full path strings from a recursive walk, so comparing the sets taken before and after a run
// catches a new file in any subdirectory as well.
std::set<std::string> filesIn(const std::string& dir) {
  std::set<std::string> names;
  for (const auto& entry : fs::recursive_directory_iterator(dir))
    names.insert(entry.path().string());
  return names;
}

// The sample's values to fill in (@NAME@) as an operator would: ports get a
// number, everything else a directory of the sandbox.
std::string filled(const std::string& text, const std::string& dir) {
  // Ports are replaced first because "@[A-Z_]+@" would also match a port placeholder.
  // "@SYSLOG_PORT@" becomes "6514", and every other @NAME@ becomes the same sandbox directory.
  const std::string ports = std::regex_replace(text, std::regex("@[A-Z_]*PORT@"), "6514");
  return std::regex_replace(ports, std::regex("@[A-Z_]+@"), dir);
}

// Only .cfg files directly in the directory are taken. They are sorted because directory_iterator
// gives no fixed order, and the tests and golden runs need a stable order.
std::vector<fs::path> sampleFiles() {
  std::vector<fs::path> files;
  for (const auto& entry : fs::directory_iterator(kSamples)) {
    if (entry.path().extension() == ".cfg")
      files.push_back(entry.path());
  }
  std::sort(files.begin(), files.end());
  return files;
}

std::string readFile(const fs::path& path) {
  // Binary mode keeps the bytes as they are, so a golden file compares with the preview output
  // exactly, line ends included.
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// The "good" and "other" certificates start a minute in the past, so a small clock difference
// cannot make them not yet valid. They stay valid for one day.
TEST(Check, ListsEveryProblemOfEachBrokenFileAndFails) {
  Sandbox sandbox;
  makeCertificate(sandbox, "good", -60, 86400);
  makeCertificate(sandbox, "other", -60, 86400);
  makeCertificate(sandbox, "expired", -2 * 86400, -86400);
  const std::string tls = "use_tls=true";
  const std::string toServer = "send_to_syslog_server=true";
  struct Case {
    std::string name;
    std::string content;
    // Expected problems, in the order the output gives them. Many stop before the reader's own
    // wording, so only the file, the section and the key are pinned. An empty string only requires
    // the "client.cfg: " prefix.
    std::vector<std::string> lines;  // each problem, after "FILE: "
    // A certificate may still be put in place: that start is tried again.
    bool startRetries = false;
  };
  // In "log and output settings", the embedded "\n" replaces the output_to_file line with two
  // lines, so statistics_interval_secs lands in [Settings] and not at the end. In "several
  // problems", the expected order differs from the order of the changes because it follows what
  // the program prints.
  const Case cases[] = {
      {"bad value", clientWith({"max_length=80x"}), {"[Syslog] max_length: "}},
      {"unknown escape",
       clientWith({"escape_ext=\"\\q\":\"x\""}),
       {"[Syslog] escape_ext: \"\\\\q\" is not valid escaped text"}},
      {"malformed escape pair",
       clientWith({"escape_header=\"|\"\"\\\\|\""}),
       {"[Syslog] escape_header: malformed escape pair"}},
      {"bad time pattern",
       clientWith({"time_format=yyyy-MM-dd HH:mm:s"}),
       {"[Syslog] time_format: the letter 's' is no element of a time pattern"}},
      {"time pattern without elements",
       clientWith({"time_format=UTC"}),
       {"[Syslog] time_format: the time pattern has no date or time element"}},
      {"missing mapping section",
       clientWith({"[EventSubTypeCollection]", "AuditEvent_login=true"}),
       {"[EventSubTypeCollection] AuditEvent_login: switched on, but there is no mapping section "
        "[AuditEvent_login]"}},
      {"unreadable certificate",
       clientWith({toServer, tls, "cert_path=missing.crt", "key_path=good.key"}),
       {"[Syslog] cert_path: failed to start - unable to load TLS cert missing.crt"},
       true},
      {"key of another certificate",
       clientWith({toServer, tls, "cert_path=good.crt", "key_path=other.key"}),
       {"[Syslog] key_path: failed to start - unable to load TLS cert good.crt and key other.key "
        "to create tls config for client.  reason: private key does not match the certificate"},
       true},
      {"expired certificate and authority",
       clientWith(
           {toServer, tls, "ca_path=expired.crt", "cert_path=expired.crt", "key_path=expired.key"}),
       {"[Syslog] ca_path: certificate /CN=expired in expired.crt expired on ",
        "[Syslog] cert_path: certificate /CN=expired in expired.crt expired on "},
       true},
      {"several problems",
       clientWith({"version=9", "partition=1,x", "read_timeout=soon", "protocol=sctp",
                   "retry_interval_secs=0", "keys_ordered=maybe", "LoginEvent=yes"}),
       {"[Syslog] protocol: unsupported protocol for Syslog",
        "[Syslog] keys_ordered: invalid value", "[EventTypeCollection] LoginEvent: ",
        "[Syslog] retry_interval_secs: ", "[Settings] version: version=\"9\" setting is invalid",
        "[Settings] read_timeout: invalid read_timeout configuration value: soon",
        "[Settings] partition: invalid partition configuration value: 1,x"}},
      {"log and output settings",
       clientWith({"output_to_file=maybe\nstatistics_interval_secs=often", "[Logging]",
                   "max_size=big", "[Output_File_Rotation]", "rotate_file=sometimes",
                   "max_age=old"}),
       {"[Logging] max_size: invalid value \"big\", 100 is used",
        "[Settings] output_to_file: invalid value \"maybe\": no output file is written",
        "[Output_File_Rotation] rotate_file: invalid value \"sometimes\", false is used",
        "[Output_File_Rotation] max_age: invalid value \"old\", 30 is used",
        "[Settings] statistics_interval_secs: \"often\" is not a whole number of seconds"}},
      {"no settings",
       "[Syslog]\nport=1\n",
       {"[Settings] output_path: ", "[Settings] offset_path: ",
        "[Settings] missing [Settings] section"}},
      {"syntax error", "[Settings\nversion=1\n", {""}},
  };
  // One sandbox serves all cases: client.cfg is overwritten each time, and the snapshot is taken
  // after the write so that the file itself is not counted as new.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    sandbox.write("client.cfg", c.content);
    const auto before = filesIn(sandbox.dir());
    auto [status, output] = runToEnd(sandbox, {"-check", "-config", "client.cfg"});
    EXPECT_EQ(status, 1) << output;
    std::vector<std::string> lines;
    for (const auto& line : c.lines)
      lines.push_back("client.cfg: " + line);
    EXPECT_EQ(firstMissingInOrder(output, lines), "") << output;
    // Only the captured standard error is new.
    auto after = filesIn(sandbox.dir());
    for (const auto& name : before)
      after.erase(name);
    // The snapshot is retaken each case, so captures from earlier cases, and files from earlier
    // starts, do not count. Exactly one new file is allowed.
    EXPECT_EQ(after.size(), 1u) << output;

    // The start agrees: a file -check fails does not start.
    if (c.startRetries)
      continue;
    Program start(sandbox, {"-nodaemon", "-config", "client.cfg"});
    // A start that refuses the file exits with status 1 within the 20 seconds.
    EXPECT_EQ(start.wait(std::chrono::seconds(20)), 1) << start.output();
  }
}

TEST(Check, ReadsEveryClientFileOfTheDirectory) {
  Sandbox sandbox;
  fs::create_directory(sandbox.path("clients"));
  sandbox.write("clients/a.cfg", kClient);
  sandbox.write("clients/b.cfg", clientWith({"port=x", "api_url="}));
  sandbox.write("clients/c.cfg", kClient);
  sandbox.write("clients/notes.txt", "[Settings\n");
  // The daemon file leaves out client_output_suffix and client_offset_path, so both are reported.
  // metrics_listen uses port 65536, one past the highest port, and client_start_pause_ms is one
  // above its maximum of 60000.
  sandbox.write("daemon.cfg",
                "[Daemon]\nclient_config_path=clients\nclient_output_path=out\n"
                "metrics_listen=127.0.0.1:65536\nclient_start_pause_ms=60001\n"
                "[Logging]\nmax_backups=many\n");
  auto [status, output] = runToEnd(sandbox, {"-check", "-config", "daemon.cfg"});
  EXPECT_EQ(status, 1) << output;
  // The daemon's own problems come first, then each client file in name order. The broken file
  // b.cfg is reported between the two OK files, so one bad client does not hide the others.
  EXPECT_EQ(firstMissingInOrder(
                output,
                {"daemon.cfg: [Daemon] client_output_suffix: ",
                 "daemon.cfg: [Daemon] client_offset_path: ",
                 "daemon.cfg: [Daemon] metrics_listen: ", "daemon.cfg: [Logging] max_backups: ",
                 "daemon.cfg: [Daemon] client_start_pause_ms: 60001 is out of range: 0 to 60000\n",
                 "clients/a.cfg: OK\n", "clients/b.cfg: [Syslog] port: ",
                 "clients/b.cfg: [Settings] api_url: api_url setting is required\n",
                 "clients/c.cfg: OK\n"}),
            "")
      << output;
  // notes.txt is broken, but it is no .cfg file, so it must not be read or named at all.
  EXPECT_EQ(output.find("notes.txt"), std::string::npos) << output;
  // -check with a daemon file must not create client_output_path.
  EXPECT_FALSE(fs::exists(sandbox.path("out"))) << "the output directory is not made";
}

// "[section] key" of every line of `text` whose value holds an @NAME@ to fill in.
std::set<std::string> keysToFill(const std::string& text) {
  // A line counts only when the whole line is "key=" with an @NAME@ somewhere in the value, so
  // comment lines do not match. Keys before any section header are given an empty section, "[]
  // key". Example: "port=@SYSLOG_PORT@" under [Syslog] gives "[Syslog] port".
  std::set<std::string> keys;
  std::istringstream lines(text);
  std::string line;
  std::string section;
  std::smatch m;
  while (std::getline(lines, line)) {
    if (std::regex_match(line, m, std::regex(R"(\[(\w+)\])")))
      section = m[1];
    else if (std::regex_match(line, m, std::regex(R"((\w+)=.*@[A-Z_]+@.*)")))
      keys.insert("[" + section + "] " + std::string(m[1]));
  }
  return keys;
}

// Each sample is first checked as shipped. It then goes, filled in, into clients/ for a final
// daemon check over all samples.
TEST(Check, EverySampleFilledInPasses) {
  Sandbox sandbox;
  fs::create_directory(sandbox.path("clients"));
  for (const auto& sample : sampleFiles()) {
    // As shipped, each value still to fill in is named, and nothing else.
    {
      SCOPED_TRACE(sample.filename().string() + " as shipped");
      sandbox.write("shipped.cfg", readFile(sample));
      auto [status, output] = runToEnd(sandbox, {"-check", "-config", "shipped.cfg"});
      std::set<std::string> named;
      std::smatch m;
      std::istringstream lines(output);
      for (std::string line; std::getline(lines, line);) {
        // Only lines of the form "shipped.cfg: [Section] key:" are collected. Because the result
        // is a set, a key named twice still counts once, and a key named that has no placeholder
        // makes the comparison fail.
        if (std::regex_search(line, m, std::regex(R"(^shipped\.cfg: (\[\w+\] \w+):)")))
          named.insert(m[1]);
      }
      EXPECT_EQ(status, 1) << output;
      EXPECT_EQ(named, keysToFill(readFile(sample))) << output;
    }
    const std::string text = filled(readFile(sample), sandbox.dir());
    sandbox.write("clients/" + sample.filename().string(), text);
    // A single-client configuration is checked as the daemon's too.
    if (text.find("\noffset_path=") != std::string::npos) {
      sandbox.write(sample.filename().string(), text);
      auto [status, output] = runToEnd(sandbox, {"-check", "-config", sample.filename().string()});
      EXPECT_EQ(status, 0) << output;
      EXPECT_NE(output.find(sample.filename().string() + ": OK\n"), std::string::npos) << output;
    }
  }
  sandbox.write("daemon.cfg",
                "[Daemon]\nclient_config_path=clients\nclient_output_path=out\n"
                "client_output_suffix=output.txt\nclient_offset_path=offsets\n");
  // The snapshot includes every file from the per-sample runs, so only the daemon check's single
  // captured error output may be new.
  const auto before = filesIn(sandbox.dir());
  auto [status, output] = runToEnd(sandbox, {"-check", "-config", "daemon.cfg"});
  EXPECT_EQ(status, 0) << output;
  for (const auto& sample : sampleFiles())
    EXPECT_NE(output.find("clients/" + sample.filename().string() + ": OK\n"), std::string::npos)
        << output;
  EXPECT_EQ(filesIn(sandbox.dir()).size(), before.size() + 1) << output;
}

// The sample filled in for `dir`, with the line of `key` replaced by `line`.
std::string sampleWith(const std::string& sample, const std::string& dir, const std::string& key,
                       const std::string& line) {
  // The line is found as it is in clientWith: "\n" plus the key and '=', first match only. A
  // missing key records a non-fatal failure and leaves the text as filled in, so the case still
  // runs.
  std::string text = filled(readFile(kSamples / sample), dir);
  const size_t at = text.find("\n" + key + "=");
  if (at == std::string::npos) {
    ADD_FAILURE() << sample << " has no line " << key << "=";
    return text;
  }
  // If the key's line is the last one and has no newline, find gives npos, and the count reaches
  // past the end. replace clamps it, so the rest of the text is replaced.
  text.replace(at + 1, text.find('\n', at + 1) - at - 1, line);
  return text;
}

// Each change of a sample that a start would take without a word, or that
// would start a client doing the wrong thing, fails the check and names its
// key, once.
TEST(Check, ReportsWhatTheTableOfKeysFinds) {
  Sandbox sandbox;
  const std::string cef = "vt.quorlaneclient_daemon.cfg";
  const std::string json = "vt.quorlaneclient_json.cfg";
  const std::string kafka = "vt.quorlaneclient_kafka.cfg";
  struct Case {
    std::string sample;
    std::string key;   // the line replaced
    std::string line;  // by this one
    std::string want;  // the problem, after "FILE: "
  };
  // Replacing a line with another key's line moves that key into the old line's section.
  // max_length=80 put over json's app_id line thus sits in [Settings]. "; no third header field"
  // removes __header.2 and leaves a gap before __header.3. In the Kafka sample, sasl_password over
  // use_tls gives a password without a mechanism.
  const Case cases[] = {
      {cef, "read_timeout", "read_timout=5",
       "[Settings] read_timout: unknown key, which nothing reads; did you mean read_timeout?"},
      {json, "app_id", "max_length=80",
       "[Settings] max_length: unknown key, which nothing reads; it belongs in [Syslog]"},
      {cef, "output_format", "output_format=sylog",
       "[Settings] output_format: \"sylog\" is not one of syslog, json; did you mean syslog?"},
      {cef, "verbose_log", "verbose_log=yes", "[Logging] verbose_log: \"yes\" is not a boolean"},
      {cef, "port", "port=99999", "[Syslog] port: 99999 is out of range: 1 to 65535"},
      {cef, "max_length", "max_length=0", "[Syslog] max_length: 0 is out of range: at least 1"},
      {json, "connection_timeout", "connection_timeout=0",
       "[Settings] connection_timeout: 0 is out of range: at least 1"},
      {cef, "max_backups", "max_backups=-1",
       "[Logging] max_backups: -1 is out of range: at least 0"},
      {cef, "host", "host=",
       "[Syslog] host: empty, but send_to_syslog_server is true: there is no server to send to"},
      {cef, "api_url", "api_url=htp:/x",
       "[Settings] api_url: \"htp:/x\" is not an http or https URL"},
      {json, "request_token_url", "request_token_url=http://127.0.0.1:@API_PORT@/oauth2/token",
       "[Settings] request_token_url: @API_PORT@ is still to be filled in"},
      // The reader's own text, and no second line for the placeholder.
      {cef, "port", "port=@SYSLOG_PORT@", "[Syslog] port: "},
      // Lines a SIEM would misread.
      {cef, "escape_ext",
       "escape_ext=", "[Syslog] escape_ext: with a CEF header_prefix a value can forge a key"},
      {cef, "escape_header",
       "escape_header=\"|\":\"\\\\|\",\"\\\\\":\"\\\\\\\\\",\"\\n\":\" \",\"\\r\":\" \"",
       "[Syslog] escape_header: with a CEF header_prefix a value can forge a header field"},
      {cef, "__header.2", "; no third header field",
       "[LoginEvent] __header.3: __header.2 is missing"},
      {cef, "suser", "source user=event.UserName",
       "[LoginEvent] source user: the output key has a blank"},
      // A Kafka topic: librdkafka's own property names are no keys, and the
      // secret's mistakes name it without its value.
      {kafka, "compression", "linger.ms=0",
       "[Kafka] linger.ms: unknown key, which nothing reads; did you mean linger_ms?"},
      {kafka, "acks", "acks=1", "[Kafka] acks: \"1\" is not one of all, leader"},
      {kafka, "use_tls", "sasl_password=hunter2",
       "[Kafka] sasl_mechanism: empty, but a SASL user name or password is given"},
      {kafka, "topic", "topic=", "[Kafka] topic: topic setting is required in [Kafka]"},
      {json, "output_path", "output_path=" + sandbox.path("missing/output.txt"),
       "[Settings] output_path: the directory \"" + sandbox.path("missing") + "\" does not exist"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    sandbox.write("client.cfg", sampleWith(c.sample, sandbox.dir(), c.key, c.line));
    auto [status, output] = runToEnd(sandbox, {"-check", "-config", "client.cfg"});
    EXPECT_EQ(status, 1) << output;
    EXPECT_NE(output.find("client.cfg: " + c.want), std::string::npos) << output;
    // The part of want up to its first colon: "[Syslog] port: 99999 is out..." gives "[Syslog]
    // port:". It must appear exactly once, so one mistake is not reported twice, for example once
    // for the placeholder and once for the value.
    const std::string named = c.want.substr(0, c.want.find(':') + 1);
    EXPECT_EQ(occurrences(output, "client.cfg: " + named), 1u) << output;
    // The secret value is checked in every case, not only in the one that sets sasl_password.
    EXPECT_EQ(output.find("hunter2"), std::string::npos) << "a secret is shown: " << output;

    // The start agrees: what -check fails does not start. A missing output
    // directory may still appear: that start waits for it instead.
    if (c.key == "output_path")
      continue;
    Program start(sandbox, {"-nodaemon", "-config", "client.cfg"});
    EXPECT_EQ(start.wait(std::chrono::seconds(20)), 1) << start.output();
    EXPECT_NE(
        start.output().find("FATAL[main]: found several errors in client config file: client"),
        std::string::npos)
        << start.output();
  }
}

// What a start takes but an operator should know is a warning: printed, and
// the file is still OK. The start shows the warnings of the file in its log.
TEST(Check, WarningsAreShownAndDoNotFailTheCheck) {
  Sandbox sandbox;
  // send_to_syslog_server with UDP on port 9 passes -reach only as a warning, because a UDP send
  // gets no reply. The [Daemon] line is added at the end, so metrics_listen sits in the client
  // file.
  sandbox.write(
      "client.cfg",
      clientWith({"send_to_syslog_server=true", "protocol=udp", "port=9",
                  "api_url=http://api.example/streams/v1/discover",
                  "escape_header=\"\\\\\":\"\\\\\\\\\",\"|\":\"\\\\|\"",
                  "time_format=yyyy-MM-dd'T'HH:mm:ssZ", "[EventTypeCollection]", "AuditEvent=true",
                  "[EventSubTypeCollection]", "AuditEvent_login=true", "[AuditEvent_login]",
                  "msg=event.Detail", "[Daemon]", "metrics_listen=0.0.0.0:9464"}));
  // The warnings that belong to the file itself. They are reused below, reworded, as the log lines
  // the start must write. The last ends with "\n", so nothing may follow it on its line.
  const std::vector<std::string> fileWarnings = {
      "[Syslog] time_format: warning: a literal 'Z' marks the time as UTC",
      "[EventTypeCollection] AuditEvent: warning: there is no mapping section [AuditEvent]: its "
      "events that come without a subtype give lines without fields",
      "[Settings] api_url: warning: uses http://: credentials and events cross the network "
      "unencrypted\n"};
  auto [status, output] = runToEnd(sandbox, {"-check", "-reach", "-config", "client.cfg"});
  EXPECT_EQ(status, 0) << output;
  EXPECT_EQ(firstMissingInOrder(
                output, {"client.cfg: [Daemon] metrics_listen: warning: \"0.0.0.0:9464\" is "
                         "reachable from other hosts",
                         "client.cfg: " + fileWarnings[0], "client.cfg: " + fileWarnings[1],
                         "client.cfg: [Syslog] escape_header: warning: a line break in a "
                         "header value is written \\n, which a CEF header does not allow",
                         "client.cfg: " + fileWarnings[2],
                         "client.cfg: [Syslog] protocol: warning: a UDP receiver cannot be "
                         "confirmed",
                         "client.cfg: OK\n"}),
            "")
      << output;

  // The second file keeps only the three changes behind fileWarnings. It no longer sends to a
  // server, so the start can run.
  sandbox.write("client.cfg",
                clientWith({"api_url=http://api.example/streams/v1/discover",
                            "time_format=yyyy-MM-dd'T'HH:mm:ssZ", "[EventTypeCollection]",
                            "AuditEvent=true", "[EventSubTypeCollection]", "AuditEvent_login=true",
                            "[AuditEvent_login]", "msg=event.Detail"}));
  Program start(sandbox, {"-nodaemon", "-config", "client.cfg"});
  std::vector<std::string> logged;
  for (const auto& warning : fileWarnings) {
    std::string line = warning;
    // "warning: " is 9 characters. "[Syslog] time_format: warning: a literal..." becomes
    // "WARN[config]: [Syslog] time_format: a literal...".
    line.erase(line.find("warning: "), 9);
    logged.push_back("WARN[config]: " + line);
  }
  // waitFor retries until the log exists and holds every warning in order. On failure, the start's
  // own output is shown if no log was written.
  EXPECT_TRUE(waitFor([&] {
    return sandbox.exists("client.log") &&
           firstMissingInOrder(sandbox.read("client.log"), logged).empty();
  })) << (sandbox.exists("client.log") ? sandbox.read("client.log") : start.output());
  // The client runs until signalled; a SIGTERM stop must end with status 0.
  start.signal(SIGTERM);
  EXPECT_EQ(start.wait(), 0) << start.output();

  // A URL that is wrong as well is named once, for what stops a start.
  sandbox.write("client.cfg", clientWith({"api_url=http://@API_HOST@/streams/v1/discover"}));
  std::tie(status, output) = runToEnd(sandbox, {"-check", "-config", "client.cfg"});
  EXPECT_EQ(status, 1) << output;
  EXPECT_EQ(occurrences(output, "client.cfg: [Settings] api_url: "), 1u) << output;
  EXPECT_EQ(output.find("api_url: warning"), std::string::npos) << output;
}

TEST(Check, AClientDirectoryWithoutClientFilesFails) {
  Sandbox sandbox;
  fs::create_directory(sandbox.path("clients"));
  // The ".disabled" extension makes this no client file, so the directory has none.
  sandbox.write("clients/a.cfg.disabled", kClient);
  sandbox.write("daemon.cfg",
                "[Daemon]\nclient_config_path=clients\nclient_output_path=out\n"
                "client_output_suffix=output.txt\nclient_offset_path=offsets\n");
  auto [status, output] = runToEnd(sandbox, {"-check", "-config", "daemon.cfg"});
  EXPECT_EQ(status, 1) << output;
  EXPECT_NE(output.find("daemon.cfg: [Daemon] client_config_path: no client file (*.cfg) in "
                        "\"clients\": the daemon would run without a client\n"),
            std::string::npos)
      << output;
}

// A loopback TCP socket that listens (a syslog server that takes the
// connection) or is closed again (a port where nothing listens).
struct LoopbackPort {
  // The zeroed address has port 0, so bind gets a free port, and getsockname reads back which one.
  // A closed socket leaves a port where, right after, nothing listens. fd -1 tells the destructor
  // there is nothing to close.
  explicit LoopbackPort(bool listening) {
    fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t size = sizeof address;
    ::bind(fd, reinterpret_cast<sockaddr*>(&address), size);
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &size);
    port = ntohs(address.sin_port);
    if (listening) {
      ::listen(fd, 4);
    } else {
      ::close(fd);
      fd = -1;
    }
  }
  ~LoopbackPort() {
    if (fd >= 0)
      ::close(fd);
  }
  int fd = -1;
  int port = 0;
};

TEST(Check, ReachTriesTheSyslogServerAndTheTokenEndpoint) {
  Sandbox sandbox;
  testsupport::AurexSimProcess sim;
  ASSERT_TRUE(sim.start()) << "the simulator did not start";
  const LoopbackPort server(true);
  const LoopbackPort nothing(false);
  // Both the token endpoint and the syslog port are set for each case. The simulator takes
  // "demo-secret" and, in the "token refused" case, refuses "wrong".
  auto client = [&](int port, const std::string& secret) {
    return clientWith({"version=3", "client_id=demo-client", "client_secret=" + secret,
                       "request_token_url=" + sim.tokenUrl(), "send_to_syslog_server=true",
                       "port=" + std::to_string(port)});
  };
  struct Case {
    std::string name;
    std::string content;
    std::vector<std::string> lines;  // empty: the file passes
  };
  const Case cases[] = {
      {"both answer", client(server.port, "demo-secret"), {}},
      {"no syslog server",
       client(nothing.port, "demo-secret"),
       {fmt::format("[Syslog] host: failed to start - unable to reach syslog (127.0.0.1:{})",
                    nothing.port)}},
      {"token refused", client(server.port, "wrong"), {"[Settings] request_token_url: "}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    sandbox.write("client.cfg", c.content);
    auto [status, output] = runToEnd(sandbox, {"-check", "-config", "client.cfg"});
    // Every case passes a plain -check, even the unreachable ones, which shows that only -reach
    // connects.
    EXPECT_EQ(status, 0) << "without -reach nothing is tried\n" << output;
    std::tie(status, output) = runToEnd(sandbox, {"-check", "-reach", "-config", "client.cfg"});
    EXPECT_EQ(status, c.lines.empty() ? 0 : 1) << output;
    std::vector<std::string> lines;
    for (const auto& line : c.lines)
      lines.push_back("client.cfg: " + line);
    // A passing case must print the file's OK line.
    if (lines.empty())
      lines.push_back("client.cfg: OK\n");
    EXPECT_EQ(firstMissingInOrder(output, lines), "") << output;
  }
}

// Runs -preview with the time zone fixed; (status, standard output, standard error).
std::tuple<int, std::string, std::string> preview(const Sandbox& sandbox,
                                                  std::vector<std::string> args,
                                                  const std::string& stdinPath = "") {
  // The counter gives each run its own capture file in the sandbox, so runs in one test do not
  // overwrite each other. The last test expects these "preview-" names.
  static int counter = 0;
  const std::string out = sandbox.path("preview-" + std::to_string(++counter) + ".txt");
  args.insert(args.begin(), "-preview");
  // TZ=UTC fixes how event times are printed, such as the rt value in the expected lines, whatever
  // the zone of the machine.
  auto [status, errors] = runToEnd(sandbox, args, RunIn{{}, {"TZ=UTC"}, stdinPath, out});
  return {status, sandbox.read(fs::path(out).filename().string()), errors};
}

TEST(Preview, EachSampleClientFileGivesItsGoldenOutput) {
  Sandbox sandbox;
  // With the variable set, each preview is written as the new golden file and not compared.
  const bool write = std::getenv("QC_WRITE_GOLDEN") != nullptr;
  for (const auto& sample : sampleFiles()) {
    SCOPED_TRACE(sample.filename().string());
    // The sample is passed by its path in the source tree. It is not filled in, so the preview
    // must work with placeholders left in.
    auto [status, out, errors] = preview(sandbox, {sample.string()});
    EXPECT_EQ(status, 0) << errors;
    const fs::path golden = kGolden / (sample.stem().string() + ".preview");
    if (write) {
      std::ofstream(golden, std::ios::binary) << out;
      continue;
    }
    ASSERT_TRUE(fs::exists(golden))
        << golden << " is missing: write it with QC_WRITE_GOLDEN=1 build/tests/e2e_tests "
        << "--gtest_filter='Preview.*', then review it before checking it in";
    EXPECT_EQ(out, readFile(golden)) << "rewrite with QC_WRITE_GOLDEN=1 if the change is meant";
  }
}

TEST(Preview, SaysWhyEachEventGivesNoLineAndWritesNothing) {
  Sandbox sandbox;
  sandbox.write("client.cfg", kClient);
  sandbox.write("json.cfg", clientWith({"output_format=json"}));
  sandbox.write("broken.cfg", clientWith({"port=x"}));
  // Event 1's user name holds '|' and '='. The blank line is no event. Event 4's 60-character
  // detail pushes the line past max_length=80. "not json" is refused, and the last event has no
  // type.
  sandbox.write("events.jsonl",
                "{\"metadata.eventType\":\"LoginEvent\",\"metadata.eventCreationTime\":"
                "1709798701000,\"event.UserName\":\"a|b=c\",\"event.Detail\":\"ok\"}\n"
                "\n"
                "{\"metadata.eventType\":\"LoginEvent\",\"metadata.eventSubType\":\"remote\"}\n"
                "{\"metadata.eventType\":\"AuditEvent\",\"metadata.eventSubType\":\"login\"}\n"
                "{\"metadata.eventType\":\"LoginEvent\",\"event.UserName\":\"bob\","
                "\"event.Detail\":\"" +
                    std::string(60, 'x') +
                    "\"}\n"
                    "not json\n"
                    "{\"event.UserName\":\"nobody\"}\n");
  const auto before = filesIn(sandbox.dir());
  // In event 1 only '=' is escaped, since escape_ext lists '\\' and '='. Event 4's line keeps
  // suser and loses msg, and a warning is logged. Event 3 is not sent because AuditEvent is off.
  const std::string want =
      "# send_to_syslog_server=false: the lines go to the output file only\n"
      "event 1: sent\n"
      "CEF:0|Vantorel|LoginEvent|rt=2024-03-07 08:05:01 suser=a|b\\=c msg=ok\n"
      "event 2: not sent\n"
      "  log: INFO[syslog]: Skipping event (sub)type: \"LoginEvent_remote\"\n"
      "event 3: not sent by the API: its type \"AuditEvent\" is not switched on in "
      "[EventTypeCollection]\n"
      "event 4: sent\n"
      "  log: WARN[syslog]: Syslog maximum length is exceeded for event: \"map[event.Detail:" +
      std::string(60, 'x') +
      " event.UserName:bob metadata.eventType:LoginEvent]\"\n"
      "CEF:0|Vantorel|LoginEvent|suser=bob\n"
      "event 5: refused: cannot decode event: syntax error\n"
      "  log: ERROR[syslog]: Failure unmarshalling json: cannot decode event: syntax error\n"
      "event 6: not sent\n"
      "  log: ERROR[syslog]: Unable to find eventType for event: \"map[event.UserName:nobody]\"\n"
      "  log: WARN[syslog]: Missing event configuration/section key for event "
      "\"map[event.UserName:nobody]\"\n"
      "  log: INFO[syslog]: Skipping event (sub)type: \"\"\n";
  {
    auto [status, out, errors] = preview(sandbox, {"client.cfg", "events.jsonl"});
    EXPECT_EQ(status, 0) << errors;
    EXPECT_EQ(out, want);
    EXPECT_EQ(errors.find("client.cfg"), std::string::npos) << "no problems: " << errors;
  }
  {
    // "-" makes the events come from standard input, which is taken from events.jsonl. The lines
    // must be the same.
    auto [status, out, errors] =
        preview(sandbox, {"client.cfg", "-"}, sandbox.path("events.jsonl"));
    EXPECT_EQ(out, want) << "from standard input";
  }
  {
    auto [status, out, errors] = preview(sandbox, {"json.cfg", "events.jsonl"});
    EXPECT_EQ(status, 0) << errors;
    // Event 6 has no type, but JSON output writes it anyway, while the syslog output skips it.
    EXPECT_EQ(firstMissingInOrder(out, {"event 1: written\n{\n    \"metadata.eventType\": "
                                        "\"LoginEvent\",\n",
                                        "event 3: not sent by the API: ", "event 5: refused: ",
                                        "event 6: written\n"}),
              "")
        << out;
  }
  // A broken file: its problems, and the events formatted with what was read.
  {
    // The port problem of the broken file goes to standard error only. The events are still
    // formatted with the values that were read, and the status stays 0.
    auto [status, out, errors] = preview(sandbox, {"broken.cfg", "events.jsonl"});
    EXPECT_EQ(status, 0) << errors;
    EXPECT_EQ(out, want);
    EXPECT_NE(errors.find("broken.cfg: [Syslog] port: "), std::string::npos) << errors;
  }
  // Nothing but the captured outputs is new.
  auto after = filesIn(sandbox.dir());
  for (const auto& name : before)
    after.erase(name);
  // Any new file other than the "stderr-" and "preview-" captures means a preview wrote something.
  for (const auto& name : after)
    EXPECT_TRUE(name.find("/stderr-") != std::string::npos ||
                name.find("/preview-") != std::string::npos)
        << name;
}

}  // namespace
}  // namespace e2e
