// orvane-vst2: opens a VST 2 plug-in in the worker and reports what it found.
#include <signal.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <expected>
#include <filesystem>
#include <iostream>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.hpp"
#include "host/plugin.hpp"

namespace {

using namespace std::chrono_literals;
namespace host = orvane::host;
namespace json = orvane::json;

constexpr std::string_view USAGE = R"(Usage:
  orvane-vst2 info PLUGIN.dll [--sample-rate R] [--block-size N] [--json]
                              [--worker PATH] [--launcher CMD]
  orvane-vst2 editor PLUGIN.dll [--seconds S] [--sample-rate R] [--block-size N]
                                [--worker PATH] [--launcher CMD]
  orvane-vst2 --help

Commands:
  info               open the plug-in in the worker and print its description
  editor             open the plug-in and show its native editor until Ctrl+C (or until
                     --seconds have passed), then close the plug-in; closing the window
                     itself leaves the plug-in open until then

Options:
  --sample-rate R    sample rate to open the plug-in with (default 48000)
  --block-size N     largest block in frames (default 512)
  --json             print the description as one line of JSON
  --seconds S        editor: close the editor and the plug-in after S seconds
  --worker PATH      worker executable (default: $ORVANE_VST2_WORKER, else
                     orvane-vst2-worker.exe beside this program, in ../lib/orvane-vst2/
                     or in the windows build folder beside this program's build)
  --launcher CMD     command that runs the worker, split on spaces (default:
                     $ORVANE_VST2_LAUNCHER, else wine64)

Exit codes:
  0 success, 1 the worker refused or the command failed, 2 usage, 3 the worker timed out,
  4 the worker ended abnormally, 5 the worker could not be started
)";

struct Options {
  std::string plugin;
  double sample_rate = 48000;
  std::uint32_t block_size = 512;
  bool json_output = false;
  std::optional<std::string> worker;
  std::optional<std::string> launcher;
  std::optional<double> seconds;
};

struct UsageError {
  std::string text;  // empty for an explicit request for help
};

std::optional<double> parse_sample_rate(std::string_view text) {
  double value = 0;
  auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc() || end != text.data() + text.size() || !std::isfinite(value)) {
    return std::nullopt;
  }
  return value;
}

std::optional<std::uint64_t> parse_unsigned(std::string_view text) {
  std::uint64_t value = 0;
  auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

// Applies one "--name value" option; false when the value is unusable.
bool apply_option(std::string_view name, std::string_view value, Options& options) {
  if (name == "--sample-rate") {
    auto rate = parse_sample_rate(value);
    if (rate) options.sample_rate = *rate;
    return rate.has_value();
  }
  if (name == "--block-size") {
    auto size = parse_unsigned(value);
    if (size && *size <= UINT32_MAX) options.block_size = static_cast<std::uint32_t>(*size);
    return size && *size <= UINT32_MAX;
  }
  if (name == "--seconds") {
    double seconds = 0;
    auto [end, error] = std::from_chars(value.data(), value.data() + value.size(), seconds);
    if (error != std::errc() || end != value.data() + value.size() || !(seconds > 0)) return false;
    options.seconds = seconds;
    return true;
  }
  if (name == "--worker") options.worker = std::string(value);
  if (name == "--launcher") options.launcher = std::string(value);
  return !value.empty();
}

std::expected<Options, UsageError> parse_options(std::span<const std::string_view> args) {
  static constexpr std::string_view VALUED[] = {"--sample-rate", "--block-size", "--worker",
                                                "--launcher", "--seconds"};
  Options options;
  for (std::size_t i = 0; i < args.size(); ++i) {
    std::string_view arg = args[i];
    if (arg == "--help" || arg == "-h") return std::unexpected(UsageError{});
    if (arg == "--json") {
      options.json_output = true;
      continue;
    }
    if (!arg.starts_with("--")) {
      if (!options.plugin.empty()) return std::unexpected(UsageError{"more than one plug-in"});
      options.plugin = std::string(arg);
      continue;
    }
    std::string_view name = arg.substr(0, arg.find('='));
    if (std::ranges::find(VALUED, name) == std::end(VALUED)) {
      return std::unexpected(UsageError{"unknown option " + std::string(name)});
    }
    std::optional<std::string_view> value;
    if (name.size() < arg.size()) {
      value = arg.substr(name.size() + 1);
    } else if (i + 1 < args.size()) {
      value = args[++i];
    }
    if (!value || !apply_option(name, *value, options)) {
      return std::unexpected(UsageError{"invalid value for " + std::string(name)});
    }
  }
  if (options.plugin.empty()) return std::unexpected(UsageError{"missing PLUGIN.dll"});
  return options;
}

// The worker and launcher the options name, the library's discovery for the rest.
// `own_session` starts the worker in a session of its own, so that a Ctrl+C in the terminal
// reaches only this program, which then closes the plug-in properly.
std::expected<host::Launch, host::Error> launch_for(const Options& options, bool own_session) {
  host::Launch launch{
      .environment = host::launcher_environment(),
      .group = own_session ? host::ProcessGroup::new_session : host::ProcessGroup::inherit};
  auto worker = options.worker ? *options.worker : host::find_worker();
  if (!worker) return std::unexpected(std::move(worker.error()));
  launch.worker = std::move(*worker);
  auto launcher = options.launcher ? host::split_command(*options.launcher) : host::find_launcher();
  if (!launcher) return std::unexpected(std::move(launcher.error()));
  launch.launcher = std::move(*launcher);
  return launch;
}

// Prints why a call failed and returns the exit code for it. A refusal is the worker's own
// text; anything else comes with whatever the worker wrote to standard error.
int report(const host::Error& error) {
  if (error.kind == host::ErrorKind::refused) {
    std::cerr << error.message << '\n';
  } else {
    std::cerr << "orvane-vst2: " << error.text() << '\n';
    if (!error.error_output.empty()) std::cerr << "worker output:\n" << error.error_output;
  }
  return host::exit_code(error);
}

const json::Value* member(const json::Value& value, std::string_view key) {
  const auto* object = value.if_object();
  return object ? json::find(*object, key) : nullptr;
}

// Readable text of a scalar member; "-" when it is missing.
std::string text_of(const json::Value* value) {
  if (value == nullptr || value->is_null()) return "-";
  if (const auto* text = value->if_string()) return *text;
  if (const auto* flag = value->if_bool()) return *flag ? "yes" : "no";
  if (const auto* number = value->if_unsigned()) return std::to_string(*number);
  if (const auto* number = value->if_signed()) return std::to_string(*number);
  if (const auto* number = value->if_double()) {
    char digits[32];
    auto end = std::to_chars(digits, digits + sizeof digits, *number).ptr;
    return std::string(digits, end);
  }
  return json::to_string(*value);
}

// The identifier as the four characters it is usually made of, when they are printable.
std::string unique_id_text(const json::Value* value) {
  std::string text = text_of(value);
  std::optional<std::int64_t> id;
  if (const auto* u = value ? value->if_unsigned() : nullptr) id = static_cast<std::int64_t>(*u);
  if (const auto* s = value ? value->if_signed() : nullptr) id = *s;
  if (!id) return text;
  auto bits = static_cast<std::uint32_t>(*id);
  std::string chars;
  for (int shift = 24; shift >= 0; shift -= 8) chars += static_cast<char>(bits >> shift & 0xFF);
  bool printable = std::ranges::all_of(chars, [](char c) { return c >= 0x20 && c < 0x7F; });
  return printable ? text + " ('" + chars + "')" : text;
}

std::string seconds_text(const json::Value* value) {
  auto seconds = value ? value->number() : std::nullopt;
  if (!seconds) return "-";
  char digits[64];
  std::snprintf(digits, sizeof digits, "%.3f s", *seconds);
  return digits;
}

// Display width in characters: UTF-8 continuation bytes take no column.
std::size_t width_of(std::string_view text) {
  return std::ranges::count_if(text, [](char c) { return (c & 0xC0) != 0x80; });
}

void print_row(std::span<const std::string> cells, std::span<const std::size_t> widths) {
  std::string line;
  for (std::size_t i = 0; i < cells.size(); ++i) {
    line += cells[i];
    if (i + 1 < cells.size()) line.append(widths[i] - width_of(cells[i]) + 2, ' ');
  }
  line.erase(line.find_last_not_of(' ') + 1);
  std::cout << line << '\n';
}

void print_table(const std::vector<std::vector<std::string>>& rows) {
  std::vector<std::size_t> widths;
  for (const auto& row : rows) {
    widths.resize(std::max(widths.size(), row.size()));
    for (std::size_t i = 0; i < row.size(); ++i) widths[i] = std::max(widths[i], width_of(row[i]));
  }
  for (const auto& row : rows) print_row(row, widths);
}

void print_parameters(const json::Value* parameters) {
  const json::Array* list = parameters ? parameters->if_array() : nullptr;
  std::size_t count = list ? list->size() : 0;
  std::cout << "\nparameters (" << count << ")\n";
  if (count == 0) return;
  std::vector<std::vector<std::string>> rows{{"index", "name", "display", "units"}};
  for (const auto& parameter : *list) {
    rows.push_back({text_of(member(parameter, "id")), text_of(member(parameter, "name")),
                    text_of(member(parameter, "display")), text_of(member(parameter, "units"))});
  }
  print_table(rows);
}

void print_description(const Options& options, const json::Value& description) {
  auto field = [&](std::string_view key) { return member(description, key); };
  std::vector<std::vector<std::string>> rows{
      {"file", options.plugin},
      {"unique_id", unique_id_text(field("unique_id"))},
      {"plugin_version", text_of(field("plugin_version"))},
      {"architecture", text_of(field("architecture"))},
      {"binary_sha256", text_of(field("binary_sha256"))},
      {"channels", text_of(field("inputs")) + " in, " + text_of(field("outputs")) + " out"},
      {"is_instrument", text_of(field("is_instrument"))},
      {"latency_frames", text_of(field("latency_frames"))},
      {"programs", text_of(field("programs"))},
      {"native_editor_supported", text_of(field("native_editor_supported"))},
      {"state_kind", text_of(field("state_kind"))},
      {"sample_rate", text_of(field("sample_rate")) + " Hz"},
      {"block_size", text_of(field("block_size")) + " frames"},
      {"startup_seconds", seconds_text(field("startup_seconds"))},
  };
  print_table(rows);
  print_parameters(field("parameters"));
}

std::expected<host::Plugin, host::Error> open_plugin(const Options& options,
                                                     bool own_session = false) {
  auto launch = launch_for(options, own_session);
  if (!launch) return std::unexpected(std::move(launch.error()));
  return host::Plugin::open(options.plugin, options.sample_rate, options.block_size,
                            host::Options{.launch = std::move(*launch)});
}

int run_info(const Options& options) {
  auto plugin = open_plugin(options);
  if (!plugin) return report(plugin.error());
  if (auto closed = plugin->close(); !closed) return report(closed.error());
  const json::Value& description = plugin->description().raw;
  if (options.json_output) {
    std::cout << json::to_string(description) << '\n';
  } else {
    print_description(options, description);
  }
  return host::EXIT_OK;
}

// ---------------------------------------------------------------------------------------------
// editor: the protocol has no request that tells whether the window is still open without
// changing it, so the editor stays "open" for this program until Ctrl+C, a termination signal,
// --seconds, or the worker's end, even after the user has closed the window.

constexpr auto EDITOR_POLL = 250ms;

// Waits for SIGINT, SIGTERM or SIGHUP (blocked by the caller), the deadline, or the worker's end.
void wait_while_editing(const sigset_t& stop_signals, const Options& options,
                        host::Plugin& plugin) {
  const auto start = std::chrono::steady_clock::now();
  const timespec poll{0, std::chrono::nanoseconds(EDITOR_POLL).count()};
  for (;;) {
    if (sigtimedwait(&stop_signals, nullptr, &poll) > 0) return;
    if (plugin.exited()) return;
    std::chrono::duration<double> elapsed = std::chrono::steady_clock::now() - start;
    if (options.seconds && elapsed.count() >= *options.seconds) return;
  }
}

int run_editor(const Options& options) {
  sigset_t stop_signals;
  sigemptyset(&stop_signals);
  for (int signal : {SIGINT, SIGTERM, SIGHUP}) sigaddset(&stop_signals, signal);
  pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);  // taken with sigtimedwait instead
  auto plugin = open_plugin(options, true);
  if (!plugin) return report(plugin.error());
  auto editor = plugin->toggle_editor();
  if (!editor) return report(editor.error());
  if (!editor->open) {
    std::cerr << "orvane-vst2: "
              << (editor->error.empty() ? "the editor did not open" : editor->error) << '\n';
    if (auto closed = plugin->close(); !closed) report(closed.error());
    return host::EXIT_FAILED;
  }
  std::cout << "editor of " << options.plugin << " is open; press Ctrl+C to close it" << std::endl;
  wait_while_editing(stop_signals, options, *plugin);
  if (auto closed = plugin->close(); !closed) return report(closed.error());
  std::cout << "editor closed" << std::endl;
  return host::EXIT_OK;
}

struct Command {
  std::string_view name;
  int (*run)(const Options&);
};

// One entry per subcommand; all share the option parser.
constexpr Command COMMANDS[] = {
    {"info", run_info},
    {"editor", run_editor},
};

int usage_error(std::string_view problem) {
  std::cerr << "orvane-vst2: " << problem << "\n\n" << USAGE;
  return host::EXIT_USAGE;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string_view> args(argv + 1, argv + argc);
  if (args.empty()) return usage_error("missing command");
  if (args[0] == "--help" || args[0] == "-h" || args[0] == "help") {
    std::cout << USAGE;
    return host::EXIT_OK;
  }
  auto command = std::ranges::find(COMMANDS, args[0], &Command::name);
  if (command == std::end(COMMANDS)) return usage_error("unknown command " + std::string(args[0]));
  auto options = parse_options(std::span(args).subspan(1));
  if (!options) {
    if (options.error().text.empty()) {
      std::cout << USAGE;
      return host::EXIT_OK;
    }
    return usage_error(options.error().text);
  }
  return command->run(*options);
}
