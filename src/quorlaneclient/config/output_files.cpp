/*
 * Reads rotation limits and output switches from [Logging], [Settings] and [Output_File_Rotation],
 * and builds the writers a client uses from them. readOutputSettings calls readLimits once per
 * section and turns invalid values into problems, keeping the defaults. openOutputFile,
 * rotatingLog and rotatingOutputFile take the resulting OutputSettings and supply the file name,
 * which the limits lack. initOutputPath stands apart and only makes sure the output directory
 * exists.
 */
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

}  // namespace

platform::RotatingWriterSettings readLimits(const ini::File& file, std::string_view section,
                                            ini::Problems& problems) {
  // The file name stays empty; rotatingLog and rotatingOutputFile fill it in on a copy.
  platform::RotatingWriterSettings s{"", kDefaultMaxSizeMb, kDefaultMaxBackups, kDefaultMaxAgeDays};
  auto invalid = [&](std::string_view key, const std::string& value, int64_t fallback) {
    problems.push_back(
        {std::string(section), std::string(key),
         fmt::format("invalid value {}, {} is used", platform::quote(value), fallback)});
  };
  // A missing max_size is logged but not recorded as a problem. A missing max_backups or max_age
  // is neither logged nor recorded.
  if (const auto* v = file.get(section, "max_size"); missingOrEmpty(v)) {
    platform::logf("ERROR[config]: Unable to retrieve log max size, defaulting to {}MB",
                   kDefaultMaxSizeMb);
  } else if (const auto n = platform::parseInt64(*v)) {
    // Any integer parseInt64 accepts is kept as is; no range is applied.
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

platform::Status initOutputPath(const std::string& path) {
  struct stat st;
  // An existing entry, or a stat failure other than ENOENT, returns success without creating
  // anything.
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

OutputSettings readOutputSettings(const ini::File& file, bool clientFile, ini::Problems& problems) {
  OutputSettings out;
  out.logLimits = readLimits(file, "Logging", problems);
  // For a daemon file, verbose and outputToFile keep their defaults of true and the output limits
  // stay untouched.
  if (!clientFile)
    return out;
  if (const auto* v = file.get("Logging", "verbose_log"); !missingOrEmpty(v))
    out.verbose = platform::parseBool(*v).value_or(false);

  // A missing output_to_file keeps the default, true, and is only logged.
  if (const auto* v = file.get("Settings", "output_to_file"); missingOrEmpty(v)) {
    platform::logf(
        "ERROR[config]: Unable to check if we want to output to file through output_to_file "
        "configuration");
  } else if (const auto b = platform::parseBool(*v)) {
    out.outputToFile = *b;
  } else {
    platform::logf("ERROR[config]: Invalid output_to_file configuration");
    out.outputToFile = false;
    problems.push_back(
        {"Settings", "output_to_file",
         fmt::format("invalid value {}: no output file is written", platform::quote(*v))});
  }
  // Without rotate_file, rotate stays false and the output limits are not read.
  if (const auto* v = file.get("Output_File_Rotation", "rotate_file"); !missingOrEmpty(v)) {
    if (const auto b = platform::parseBool(*v))
      out.rotate = *b;
    else
      problems.push_back({"Output_File_Rotation", "rotate_file",
                          fmt::format("invalid value {}, false is used", platform::quote(*v))});
    // Read even when rotate_file was invalid and rotate stayed false.
    out.outputLimits = readLimits(file, "Output_File_Rotation", problems);
  }
  return out;
}

OutputFileResult openOutputFile(const OutputSettings& settings, const std::string& outputPath) {
  OutputFileResult result;
  if (!settings.outputToFile)
    return result;
  platform::logf("INFO[config]: Using {}", outputPath);
  // Appended to: what an earlier run wrote is events whose offsets are stored.
  auto opened =
      platform::FileWriter::open(outputPath, O_WRONLY | O_CREAT | O_APPEND, platform::kFileMode);
  if (!opened) {
    platform::logf("ERROR[config]: Can't create file: {} ; reason:  {}", outputPath,
                   opened.error().text());
    // result.file stays null, so a caller can tell the failure from "not wanted" by openError.
    result.openError = opened.error();
    return result;
  }
  platform::logf("INFO[config]: Output feed to file: {}", outputPath);
  result.file = std::move(*opened);
  return result;
}

std::shared_ptr<platform::RotatingWriter> rotatingLog(const OutputSettings& settings,
                                                      const std::string& logPath) {
  // Works on a copy, so the stored settings keep no file name and can serve further writers.
  auto limits = settings.logLimits;
  limits.filename = logPath;
  return std::make_shared<platform::RotatingWriter>(std::move(limits));
}

std::shared_ptr<platform::RotatingWriter> rotatingOutputFile(const OutputSettings& settings,
                                                             const std::string& outputPath) {
  // Both switches are needed; rotate alone gives nothing when outputToFile is false.
  if (!settings.outputToFile || !settings.rotate)
    return nullptr;
  auto limits = settings.outputLimits;
  limits.filename = outputPath;
  return std::make_shared<platform::RotatingWriter>(std::move(limits));
}

}  // namespace quorlaneclient
