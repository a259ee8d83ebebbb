#pragma once

#include <string>

#include "settings/ini.h"
#include "settings/key_table.h"

namespace settings {

// What the table of keys finds wrong in the fixed sections of one file, one
// problem per key: an unknown key (with the nearest known one when it is
// close), a value that is no boolean, no whole number, out of its range, not
// one of its choices, not an http or https URL, or an unfilled @PLACEHOLDER@;
// and a syslog server to send to without a host. Empty values are left to the
// readers, which decide what empty means for each key. Nothing is opened.
ini::Problems tableProblems(const ini::File& file);

// What is wrong with a non-empty value of the key, as tableProblems says it;
// empty when nothing is.
std::string valueProblem(const KeySpec& key, const std::string& value);

}  // namespace settings
