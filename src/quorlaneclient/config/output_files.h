#pragma once

#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "platform/error.h"
#include "platform/file_writer.h"
#include "platform/rotating_writer.h"
#include "settings/ini.h"

namespace quorlaneclient {

// Makes sure the directory of the clients' output files exists, creating it
// with its parents when missing. Only a failed creation is an error.
platform::Status initOutputPath(const std::string& path);

// The output and log settings of a file: "verbose_log" and the limits of
// [Logging], "output_to_file" of [Settings] and [Output_File_Rotation].
struct OutputSettings {
  bool verbose = true;
  bool outputToFile = true;
  bool rotate = false;                            // the output file rotates by itself
  platform::RotatingWriterSettings logLimits;     // without a file name
  platform::RotatingWriterSettings outputLimits;  // without a file name
};

// The three limits shared by the log and the output rotation, read in this
// order from `section`; an invalid value is a problem, and its default stands
// in the record. Without a file name.
platform::RotatingWriterSettings readLimits(const ini::File& file, std::string_view section,
                                            ini::Problems& problems);

// Reads them, every invalid value a problem whose default stands in the
// record. A daemon file (`clientFile` false) has only the log limits.
OutputSettings readOutputSettings(const ini::File& file, bool clientFile, ini::Problems& problems);

struct OutputFileResult {
  std::shared_ptr<platform::FileWriter> file;  // null when not wanted or not opened
  std::optional<platform::Error> openError;    // why a wanted file was not opened
};

// Opens the output file for appending when output is wanted. A file that
// cannot be opened is logged and its error returned; the caller decides
// whether the client can go on without it.
OutputFileResult openOutputFile(const OutputSettings& settings, const std::string& outputPath);

// A rotating writer for a log file with the limits of [Logging]. Never fails.
std::shared_ptr<platform::RotatingWriter> rotatingLog(const OutputSettings& settings,
                                                      const std::string& logPath);

// A rotating writer for the output file with the limits of
// [Output_File_Rotation]; none unless output is wanted and rotation is on.
std::shared_ptr<platform::RotatingWriter> rotatingOutputFile(const OutputSettings& settings,
                                                             const std::string& outputPath);

}  // namespace quorlaneclient
