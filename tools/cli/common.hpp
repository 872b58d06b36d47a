// What every command of orvane-vst2 shares: the options that say how the worker starts, opening
// the plug-in, reporting a failure with the exit code of the host library's convention, tables
// and parameter settings.
#pragma once

#include <CLI/CLI.hpp>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/json.hpp"
#include "host/plugin.hpp"
#include "render/automation.hpp"

namespace orvane::cli {

// A command: its part of the command line, and what runs once that has been parsed.
struct Command {
  CLI::App* app = nullptr;
  std::function<int()> run;
};

struct WorkerOptions {
  std::optional<std::string> worker;
  std::optional<std::string> launcher;
  double timeout_seconds = 20;
  double open_timeout_seconds = 120;
};

// --worker, --launcher, --timeout and --open-timeout.
void add_worker_options(CLI::App& command, WorkerOptions& options);

// The plug-in, the rate and block size it opens with; the worker options.
struct OpenOptions {
  std::string plugin;
  double sample_rate = 48000;
  std::uint32_t block_size = 512;
  WorkerOptions worker;
};

// PLUGIN.dll, --sample-rate, --block-size and the worker options.
void add_open_options(CLI::App& command, OpenOptions& options, bool rate_and_size = true);

using Environment = std::vector<std::pair<std::string, std::string>>;

// The worker and launcher the options name, the library's discovery for the rest; `extra` is
// added to the worker's environment. `group` new_session keeps a Ctrl+C in the terminal from
// reaching the worker, so that this program can close the plug-in properly.
std::expected<host::Options, host::Error> host_options(
    const WorkerOptions& options, host::ProcessGroup group = host::ProcessGroup::inherit,
    const Environment& extra = {});

std::expected<host::Plugin, host::Error> open_plugin(
    const OpenOptions& options, host::ProcessGroup group = host::ProcessGroup::inherit);

// Prints why a call failed and returns the exit code for it. A refusal is the worker's own
// text; anything else comes with the tail of what the worker wrote to standard error.
int report(const host::Error& error);
// "orvane-vst2 COMMAND: TEXT" on standard error; returns host::EXIT_FAILED.
int report_failure(std::string_view command, std::string_view text);

// Display width: UTF-8 continuation bytes take no column.
std::size_t text_width(std::string_view text);
// Columns padded to their widest cell, two spaces apart, no trailing blanks.
void print_table(const std::vector<std::vector<std::string>>& rows);

// The parameters as a table (index, name, value, display, units) or as a JSON array.
void print_parameters(std::span<const host::Parameter> parameters, bool as_json);
json::Value parameters_json(std::span<const host::Parameter> parameters);

// A CLI11 check that `parse(text)` (returning std::expected<T, std::string>) accepts the text;
// its error becomes the message, after the option's name.
template <class Parse>
CLI::Validator text_check(Parse parse, std::string description) {
  return CLI::Validator(
      [parse](std::string& text) {
        auto parsed = parse(text);
        return parsed ? std::string() : parsed.error();
      },
      std::move(description));
}

// A CLI11 check that the text is a valid INDEX_OR_NAME=VALUE setting.
CLI::Validator parameter_setting_check();
// Resolves `--param` texts against the plug-in's parameter names.
std::expected<std::vector<render::ParameterUpdate>, std::string> resolve_settings(
    std::span<const std::string> texts, std::span<const host::Parameter> parameters);

// A CLI11 check for a file to read: "-" (standard input) or a path that exists (a file, a pipe,
// a process substitution), else its name and why not.
CLI::Validator input_path_check();

// The plug-in DLL is there and readable: "PATH: No such file or directory" otherwise.
std::expected<void, std::string> check_plugin_file(const std::string& path);
// A `--program` text, a program's number or its exact name, as the program's index.
std::expected<std::uint64_t, std::string> resolve_program(std::string_view text,
                                                          const host::Description& description);

// Reads a JSON document (a state file), capped in size.
std::expected<json::Value, std::string> read_json(const std::string& path);
// Writes one compact JSON document and a line feed, replacing the file in one step.
std::expected<void, std::string> write_json(const std::string& path, const json::Value& value);

}  // namespace orvane::cli
