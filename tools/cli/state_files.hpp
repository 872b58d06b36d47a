// State files of every kind the tool reads and writes: the worker's JSON state documents and
// the standard preset files (.fxp for a program, .fxb for a bank). A file is read by its
// content, whatever its name.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <vector>

#include "common.hpp"
#include "preset/preset.hpp"

namespace orvane::cli {

enum class StateFormat { json, fxp, fxb };

// "json", "fxp" or "fxb"; from a file name's extension when no format is given (JSON for any
// other extension).
std::expected<StateFormat, std::string> parse_state_format(std::string_view text);
StateFormat state_format_for(const std::string& path, const std::optional<std::string>& format);

// What stopped a state file: the worker's failure, or a text about the file.
struct StateFileError {
  std::optional<host::Error> worker;
  std::string text;
};
// Prints the failure as `report` and `report_failure` do and returns the exit code.
int report(std::string_view command, const StateFileError& error);

// Loads a state document or a preset file into the plug-in and returns its parameters then.
// A preset for a plug-in of another unique ID is refused unless `ignore_id`; a state document
// saved from another build of the plug-in loads only with `accept_other_build`.
std::expected<std::vector<host::Parameter>, StateFileError> load_state_file(
    host::Plugin& plugin, const std::string& path, bool ignore_id,
    bool accept_other_build = false);

// Saves the plug-in's state to `path` in `format`; a preset's program is named after the file.
std::expected<void, StateFileError> save_state_file(host::Plugin& plugin, const std::string& path,
                                                    StateFormat format);

}  // namespace orvane::cli
