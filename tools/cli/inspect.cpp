// info, params and editor: open the plug-in and show what it is.
#include <fmt/core.h>
#include <signal.h>

#include <algorithm>
#include <charconv>
#include <chrono>
#include <memory>

#include "commands.hpp"
#include "display_session.hpp"
#include "recording.hpp"

namespace orvane::cli {

namespace {

using namespace std::chrono_literals;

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
  if (const auto* number = value->if_double()) return fmt::format("{}", *number);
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
  return seconds ? fmt::format("{:.3f} s", *seconds) : "-";
}

// "2 (current 0): Init, Bass, Lead"; only the count when the worker gave no names.
std::string programs_text(const host::Description& description) {
  std::string text = std::to_string(description.programs);
  if (description.program) text += fmt::format(" (current {})", *description.program);
  for (std::size_t i = 0; i < description.program_names.size(); ++i) {
    text += (i == 0 ? ": " : ", ") + description.program_names[i];
  }
  return text;
}

void print_description(const std::string& plugin, const host::Description& description) {
  const json::Value& raw = description.raw;
  auto field = [&](std::string_view key) { return member(raw, key); };
  print_table({
      {"file", plugin},
      {"name", text_of(field("name"))},
      {"vendor", text_of(field("vendor"))},
      {"product", text_of(field("product"))},
      {"vendor_version", text_of(field("vendor_version"))},
      {"unique_id", unique_id_text(field("unique_id"))},
      {"plugin_version", text_of(field("plugin_version"))},
      {"architecture", text_of(field("architecture"))},
      {"binary_sha256", text_of(field("binary_sha256"))},
      {"channels", text_of(field("inputs")) + " in, " + text_of(field("outputs")) + " out"},
      {"is_instrument", text_of(field("is_instrument"))},
      {"latency_frames", text_of(field("latency_frames"))},
      {"programs", programs_text(description)},
      {"native_editor_supported", text_of(field("native_editor_supported"))},
      {"state_kind", text_of(field("state_kind"))},
      {"sample_rate", text_of(field("sample_rate")) + " Hz"},
      {"block_size", text_of(field("block_size")) + " frames"},
      {"startup_seconds", seconds_text(field("startup_seconds"))},
  });
  fmt::print("\nparameters ({})\n", description.parameters.size());
  if (!description.parameters.empty()) print_parameters(description.parameters, false);
}

struct InspectOptions {
  OpenOptions open;
  bool json_output = false;
  std::optional<double> seconds;
  std::optional<std::string> record;  // the automation file the editor's changes go to
};

int run_info(const InspectOptions& options) {
  auto plugin = open_plugin(options.open);
  if (!plugin) return report(plugin.error());
  if (auto closed = plugin->close(); !closed) return report(closed.error());
  if (options.json_output) {
    fmt::print("{}\n", json::to_string(plugin->description().raw));
  } else {
    print_description(options.open.plugin, plugin->description());
  }
  return host::EXIT_OK;
}

int run_params(const InspectOptions& options) {
  auto plugin = open_plugin(options.open);
  if (!plugin) return report(plugin.error());
  auto parameters = plugin->parameters();
  if (!parameters) return report(parameters.error());
  if (auto closed = plugin->close(); !closed) return report(closed.error());
  print_parameters(*parameters, options.json_output);
  return host::EXIT_OK;
}

// The protocol has no request that tells whether the window is still open without changing it,
// so the editor stays "open" for this program until Ctrl+C, a termination signal, --seconds, or
// the worker's end, even after the user has closed the window.
constexpr auto EDITOR_POLL = 250ms;

// While recording, the worker is asked for the changes this often: the times in the file are
// as fine as this.
constexpr auto RECORD_POLL = 10ms;

// Waits for SIGINT, SIGTERM or SIGHUP (blocked by the caller), the deadline, or the worker's end;
// with a recorder, collects the plug-in's parameter changes meanwhile.
std::expected<void, host::Error> wait_while_editing(const sigset_t& stop_signals,
                                                    std::optional<double> seconds,
                                                    host::Plugin& plugin,
                                                    AutomationRecorder* recorder) {
  const auto start = std::chrono::steady_clock::now();
  const timespec poll{0, std::chrono::nanoseconds(recorder ? RECORD_POLL : EDITOR_POLL).count()};
  std::vector<host::ParameterChange> changes;
  for (;;) {
    const bool stop = sigtimedwait(&stop_signals, nullptr, &poll) > 0;
    if (plugin.exited()) return {};
    std::chrono::duration<double> elapsed = std::chrono::steady_clock::now() - start;
    if (recorder) {
      if (auto polled = plugin.poll(); !polled) return std::unexpected(polled.error());
      std::uint64_t dropped = 0;
      changes.clear();
      plugin.take_parameter_changes(changes, dropped);
      recorder->add(changes, elapsed.count());
    }
    if (stop || (seconds && elapsed.count() >= *seconds)) return {};
  }
}

// Opens the plug-in and its editor, in the Wine session `session` gives (none: the prefix's own).
struct OpenEditor {
  std::expected<host::Plugin, host::Error> plugin;
  std::expected<host::EditorState, host::Error> editor = std::unexpected(host::Error{});
};

OpenEditor open_editor(const InspectOptions& options, const DisplaySession* session) {
  auto settings = host_options(options.open.worker, host::ProcessGroup::new_session,
                               session ? session->environment() : Environment{});
  if (!settings) return {std::unexpected(std::move(settings.error()))};
  OpenEditor opened{host::Plugin::open(options.open.plugin, options.open.sample_rate,
                                       options.open.block_size, *settings)};
  if (opened.plugin) opened.editor = opened.plugin->toggle_editor();
  return opened;
}

int run_editor(const InspectOptions& options) {
  sigset_t stop_signals;
  sigemptyset(&stop_signals);
  for (int signal : {SIGINT, SIGTERM, SIGHUP}) sigaddset(&stop_signals, signal);
  pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);  // taken with sigtimedwait instead
  if (auto found = check_plugin_file(options.open.plugin); !found) {
    return report_failure("editor", found.error());
  }
  std::optional<std::string> display;
  if (const char* set = std::getenv("DISPLAY"); set != nullptr && *set != '\0') display = set;
  // Without a display the editor gets an X server and a Wine session of its own; with one, the
  // prefix's session is tried first (the plug-in may keep settings there), and a session of its
  // own only when that one was started without a display.
  std::optional<DisplaySession> session;
  const auto start_session = [&]() -> std::expected<void, std::string> {
    auto settings = host_options(options.open.worker);
    if (!settings) return std::unexpected(settings.error().text());
    auto started =
        DisplaySession::start(display, settings->launch->launcher, settings->launch->environment);
    if (!started) return std::unexpected(started.error());
    session.emplace(std::move(*started));
    return {};
  };
  if (!display) {
    if (auto started = start_session(); !started) return report_failure("editor", started.error());
  }
  OpenEditor opened = open_editor(options, session ? &*session : nullptr);
  if (opened.plugin && opened.editor && !opened.editor->open && !session) {
    fmt::print(stderr,
               "orvane-vst2 editor: the Wine session of {} has no display (a process without one "
               "started it): opening the editor in a session of its own on {}\n",
               main_wine_prefix(), *display);
    if (auto closed = opened.plugin->close(); !closed) return report(closed.error());
    if (auto started = start_session(); !started) return report_failure("editor", started.error());
    opened = open_editor(options, &*session);
  }
  auto& plugin = opened.plugin;
  if (!plugin) return report(plugin.error());
  auto& editor = opened.editor;
  if (!editor) return report(editor.error());
  if (!editor->open) {
    report_failure("editor", editor->error.empty() ? "the editor did not open" : editor->error);
    if (auto closed = plugin->close(); !closed) report(closed.error());
    return host::EXIT_FAILED;
  }
  std::optional<AutomationRecorder> recorder;
  if (options.record) {
    const host::Description& d = plugin->description();
    if (std::ranges::find(d.extensions, "plugin_events") == d.extensions.end()) {
      report_failure("editor", "this worker does not report the plug-in's parameter changes");
      if (auto closed = plugin->close(); !closed) report(closed.error());
      return host::EXIT_FAILED;
    }
    recorder.emplace(d.parameters);
  }
  fmt::print("editor of {} is open; press Ctrl+C to close it\n", options.open.plugin);
  std::fflush(stdout);
  auto waited =
      wait_while_editing(stop_signals, options.seconds, *plugin, recorder ? &*recorder : nullptr);
  if (!waited) return report(waited.error());
  if (auto closed = plugin->close(); !closed) return report(closed.error());
  fmt::print("editor closed\n");
  if (recorder) {
    if (auto written = write_json(*options.record, recorder->document()); !written) {
      return report_failure("editor", written.error());
    }
    fmt::print("recorded {} parameter changes in {}\n", recorder->changes(), *options.record);
  }
  return host::EXIT_OK;
}

// The command with the options every inspecting command has; the caller adds its own to
// `options`, which the run function shares.
template <class Run>
Command inspect_command(CLI::App& program, const char* name, const char* description, Run run,
                        std::shared_ptr<InspectOptions>& options) {
  options = std::make_shared<InspectOptions>();
  CLI::App* command = program.add_subcommand(name, description);
  add_open_options(*command, options->open);
  return {command, [options, run] { return run(*options); }};
}

}  // namespace

Command add_info_command(CLI::App& program) {
  std::shared_ptr<InspectOptions> options;
  Command command =
      inspect_command(program, "info", "Open the plug-in in the worker and print its description",
                      run_info, options);
  command.app->add_flag("--json", options->json_output,
                        "Print the worker's description object as it is");
  return command;
}

Command add_params_command(CLI::App& program) {
  std::shared_ptr<InspectOptions> options;
  Command command = inspect_command(
      program, "params",
      "Print the plug-in's parameters: index, name, normalised value, display text and units",
      run_params, options);
  command.app->add_flag("--json", options->json_output, "Print them as a JSON array");
  return command;
}

Command add_editor_command(CLI::App& program) {
  std::shared_ptr<InspectOptions> options;
  Command command = inspect_command(
      program, "editor",
      "Open the plug-in and show its native editor until Ctrl+C (or --seconds), then close the "
      "plug-in; closing the window itself leaves the plug-in open until then",
      run_editor, options);
  command.app
      ->add_option("--seconds", options->seconds,
                   "Close the editor and the plug-in after S seconds")
      ->check(CLI::PositiveNumber);
  command.app->add_option("--record", options->record,
                          "Write the parameter changes made in the editor to this automation "
                          "file (JSON), for render --automation");
  return command;
}

}  // namespace orvane::cli
