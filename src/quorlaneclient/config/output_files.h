#pragma once

#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "platform/error.h"
#include "platform/file_writer.h"
#include "platform/rotating_writer.h"
#include "quorlaneclient/ini/ini.h"

namespace quorlaneclient {

// Makes sure the directory of the clients' output files exists, creating it
// with its parents when missing. Only a failed creation is an error.
platform::Status initOutputPath(const std::string& path);

struct OutputFileResult {
  std::shared_ptr<platform::FileWriter> file;  // null when not wanted or not opened
  std::optional<platform::Error> openError;    // why a wanted file was not opened
  bool verbose = true;
  bool outputToFile = true;
};

// Reads "verbose_log" of [Logging] and "output_to_file" of [Settings] and, when
// output is wanted, opens the output file for appending. A file that cannot be
// opened is logged and its error returned; the caller decides whether the
// client can go on without it.
OutputFileResult initOutputFile(const ini::File& file, const std::string& outputPath);

// A rotating writer for a log file with the limits of [Logging]. Never fails.
std::shared_ptr<platform::RotatingWriter> initRotatingLogger(const ini::File& file,
                                                             const std::string& logPath);

// A rotating writer for the output file with the limits of [Output_File_Rotation],
// and whether rotation is on. No writer when "rotate_file" is missing or empty.
std::pair<std::shared_ptr<platform::RotatingWriter>, bool> initRotatingOutputFile(
    const ini::File& file, const std::string& outputPath);

// The values of the output and log settings that the readers above replace:
// invalid limits of [Logging] and, for a client file, of [Output_File_Rotation]
// when it is set, and an invalid output_to_file. Nothing is opened or made.
ini::Problems outputSettingsProblems(const ini::File& file, bool clientFile);

}  // namespace quorlaneclient
