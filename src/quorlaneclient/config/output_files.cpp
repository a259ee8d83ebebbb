#include "quorlaneclient/config/output_files.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>

#include "platform/logger.h"
#include "platform/text.h"

namespace quorlaneclient {
namespace {

constexpr int64_t kDefaultMaxSizeMb = 100;
constexpr int64_t kDefaultMaxBackups = 10;
constexpr int64_t kDefaultMaxAgeDays = 30;

bool missingOrEmpty(const std::string* value) {
  return value == nullptr || value->empty();
}

// The three limits shared by the log and the output rotation, in reading order.
// With `problems`, each invalid value is listed there too.
platform::RotatingWriterSettings readLimits(const ini::File& file, std::string_view section,
                                            const std::string& path,
                                            ini::Problems* problems = nullptr) {
  platform::RotatingWriterSettings s{path, kDefaultMaxSizeMb, kDefaultMaxBackups,
                                     kDefaultMaxAgeDays};
  auto invalid = [&](std::string_view key, const std::string& value, int64_t fallback) {
    if (problems != nullptr)
      problems->push_back(
          {std::string(section), std::string(key),
           fmt::format("invalid value {}, {} is used", platform::quote(value), fallback)});
  };
  if (const auto* v = file.get(section, "max_size"); missingOrEmpty(v)) {
    platform::logf("ERROR[config]: Unable to retrieve log max size, defaulting to {}MB",
                   kDefaultMaxSizeMb);
  } else if (const auto n = platform::parseInt64(*v)) {
    s.maxSizeMb = *n;
  } else {
    platform::logf("ERROR[config]: Invalid log max size, defaulting to {}MB", kDefaultMaxSizeMb);
    invalid("max_size", *v, kDefaultMaxSizeMb);
  }
  if (const auto* v = file.get(section, "max_backups"); !missingOrEmpty(v)) {
    if (const auto n = platform::parseInt64(*v))
      s.maxBackups = *n;
    else {
      platform::logf("ERROR[config]: Invalid log max backups, defaulting to {}",
                     kDefaultMaxBackups);
      invalid("max_backups", *v, kDefaultMaxBackups);
    }
  }
  if (const auto* v = file.get(section, "max_age"); !missingOrEmpty(v)) {
    if (const auto n = platform::parseInt64(*v))
      s.maxAgeDays = *n;
    else {
      platform::logf("ERROR[config]: Invalid log max backup age, defaulting to {} days",
                     kDefaultMaxAgeDays);
      invalid("max_age", *v, kDefaultMaxAgeDays);
    }
  }
  return s;
}

}  // namespace

platform::Status initOutputPath(const std::string& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) == 0 || errno != ENOENT)
    return {};
  platform::logf("WARN[config]: output path not found, output path is created: {}", path);
  // An empty path names no directory (the clients' files would land under "/").
  auto created = path.empty() ? platform::fail(platform::Error::system("mkdir", path, ENOENT))
                              : platform::createDirectories(path, 0777);
  if (!created) {
    platform::logf("ERROR[config]: It is not possible create the output path: {}, reason: {}", path,
                   created.error().text());
    return created;
  }
  return {};
}

OutputFileResult initOutputFile(const ini::File& file, const std::string& outputPath) {
  OutputFileResult result;
  if (const auto* v = file.get("Logging", "verbose_log"); !missingOrEmpty(v))
    result.verbose = platform::parseBool(*v).value_or(false);

  if (const auto* v = file.get("Settings", "output_to_file"); missingOrEmpty(v)) {
    platform::logf(
        "ERROR[config]: Unable to check if we want to output to file through output_to_file "
        "configuration");
  } else if (const auto b = platform::parseBool(*v)) {
    result.outputToFile = *b;
  } else {
    platform::logf("ERROR[config]: Invalid output_to_file configuration");
    result.outputToFile = false;
  }
  if (!result.outputToFile)
    return result;

  platform::logf("INFO[config]: Using {}", outputPath);
  // Appended to: what an earlier run wrote is events whose offsets are stored.
  auto opened =
      platform::FileWriter::open(outputPath, O_WRONLY | O_CREAT | O_APPEND, platform::kFileMode);
  if (!opened) {
    platform::logf("ERROR[config]: Can't create file: {} ; reason:  {}", outputPath,
                   opened.error().text());
    result.openError = opened.error();
    return result;
  }
  platform::logf("INFO[config]: Output feed to file: {}", outputPath);
  result.file = std::move(*opened);
  return result;
}

std::shared_ptr<platform::RotatingWriter> initRotatingLogger(const ini::File& file,
                                                             const std::string& logPath) {
  return std::make_shared<platform::RotatingWriter>(readLimits(file, "Logging", logPath));
}

std::pair<std::shared_ptr<platform::RotatingWriter>, bool> initRotatingOutputFile(
    const ini::File& file, const std::string& outputPath) {
  const auto* v = file.get("Output_File_Rotation", "rotate_file");
  if (missingOrEmpty(v))
    return {nullptr, false};
  const bool rotate = platform::parseBool(*v).value_or(false);
  return {std::make_shared<platform::RotatingWriter>(
              readLimits(file, "Output_File_Rotation", outputPath)),
          rotate};
}

ini::Problems outputSettingsProblems(const ini::File& file, bool clientFile) {
  ini::Problems problems;
  (void)readLimits(file, "Logging", "", &problems);
  if (!clientFile)
    return problems;
  if (const auto* v = file.get("Settings", "output_to_file");
      !missingOrEmpty(v) && !platform::parseBool(*v)) {
    problems.push_back(
        {"Settings", "output_to_file",
         fmt::format("invalid value {}: no output file is written", platform::quote(*v))});
  }
  if (const auto* v = file.get("Output_File_Rotation", "rotate_file"); !missingOrEmpty(v)) {
    if (!platform::parseBool(*v))
      problems.push_back({"Output_File_Rotation", "rotate_file",
                          fmt::format("invalid value {}, false is used", platform::quote(*v))});
    (void)readLimits(file, "Output_File_Rotation", "", &problems);
  }
  return problems;
}

}  // namespace quorlaneclient
