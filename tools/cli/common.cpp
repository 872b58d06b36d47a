#include "common.hpp"

#include <fcntl.h>
#include <fmt/core.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <chrono>
#include <cerrno>
#include <cmath>
#include <cstring>

#include "render/files.hpp"

namespace orvane::cli {

namespace {

std::chrono::milliseconds milliseconds(double seconds) {
  return std::chrono::milliseconds(static_cast<std::int64_t>(std::ceil(seconds * 1000)));
}

// A state document is far below the protocol's 8 MiB control limit.
constexpr std::size_t MAX_JSON_BYTES = 16u << 20;

}  // namespace

void add_worker_options(CLI::App& command, WorkerOptions& options) {
  const std::string group = "Worker";
  command
      .add_option("--worker", options.worker,
                  "Worker executable (default: $ORVANE_VST2_WORKER, else orvane-vst2-worker.exe "
                  "beside this program, in ../lib/orvane-vst2/ or in the windows build folder "
                  "beside this program's build)")
      ->group(group);
  command
      .add_option("--launcher", options.launcher,
                  "Command that runs the worker, split on spaces (default: "
                  "$ORVANE_VST2_LAUNCHER, else wine64)")
      ->group(group);
  command
      .add_option("--timeout", options.timeout_seconds,
                  "Seconds the worker may take to answer a request before it is killed")
      ->check(CLI::PositiveNumber)
      ->capture_default_str()
      ->group(group);
  command
      .add_option("--open-timeout", options.open_timeout_seconds,
                  "Seconds the worker may take to start and open the plug-in")
      ->check(CLI::PositiveNumber)
      ->capture_default_str()
      ->group(group);
}

void add_open_options(CLI::App& command, OpenOptions& options, bool rate_and_size) {
  command.add_option("plugin", options.plugin, "The plug-in DLL")->required();
  if (rate_and_size) {
    command.add_option("--sample-rate", options.sample_rate, "Sample rate to open the plug-in at")
        ->check(CLI::PositiveNumber)
        ->capture_default_str();
    command.add_option("--block-size", options.block_size, "Largest block in frames")
        ->check(CLI::Range(1u, 8192u))
        ->capture_default_str();
  }
  add_worker_options(command, options.worker);
}

std::expected<host::Options, host::Error> host_options(const WorkerOptions& options,
                                                       host::ProcessGroup group,
                                                       const Environment& extra) {
  host::Launch launch{.environment = host::launcher_environment(), .group = group};
  for (const auto& entry : extra) {
    std::erase_if(launch.environment, [&](const auto& e) { return e.first == entry.first; });
    launch.environment.push_back(entry);
  }
  auto worker = options.worker ? *options.worker : host::find_worker();
  if (!worker) return std::unexpected(std::move(worker.error()));
  launch.worker = std::move(*worker);
  auto launcher = options.launcher ? host::split_command(*options.launcher) : host::find_launcher();
  if (!launcher) return std::unexpected(std::move(launcher.error()));
  launch.launcher = std::move(*launcher);
  return host::Options{.launch = std::move(launch),
                       .open_timeout = milliseconds(options.open_timeout_seconds),
                       .request_timeout = milliseconds(options.timeout_seconds)};
}

std::expected<host::Plugin, host::Error> open_plugin(const OpenOptions& options,
                                                     host::ProcessGroup group) {
  auto settings = host_options(options.worker, group);
  if (!settings) return std::unexpected(std::move(settings.error()));
  return host::Plugin::open(options.plugin, options.sample_rate, options.block_size, *settings);
}

int report(const host::Error& error) {
  // The worker's own words for what it refused, and for a plug-in that crashed in it.
  if (error.kind == host::ErrorKind::refused || error.kind == host::ErrorKind::crashed) {
    fmt::print(stderr, "{}\n", error.message);
  } else {
    fmt::print(stderr, "orvane-vst2: {}\n", error.text());
    if (!error.error_output.empty()) {
      fmt::print(stderr, "worker standard error:\n{}", error.error_output);
      if (!error.error_output.ends_with('\n')) fmt::print(stderr, "\n");
    }
  }
  return host::exit_code(error);
}

int report_failure(std::string_view command, std::string_view text) {
  fmt::print(stderr, "orvane-vst2 {}: {}\n", command, text);
  return host::EXIT_FAILED;
}

std::size_t text_width(std::string_view text) {
  return static_cast<std::size_t>(
      std::ranges::count_if(text, [](char c) { return (c & 0xC0) != 0x80; }));
}

void print_table(const std::vector<std::vector<std::string>>& rows) {
  std::vector<std::size_t> widths;
  for (const auto& row : rows) {
    widths.resize(std::max(widths.size(), row.size()));
    for (std::size_t i = 0; i < row.size(); ++i) {
      widths[i] = std::max(widths[i], text_width(row[i]));
    }
  }
  for (const auto& row : rows) {
    std::string line;
    for (std::size_t i = 0; i < row.size(); ++i) {
      line += row[i];
      if (i + 1 < row.size()) line.append(widths[i] - text_width(row[i]) + 2, ' ');
    }
    line.erase(line.find_last_not_of(' ') + 1);
    fmt::print("{}\n", line);
  }
}

json::Value parameters_json(std::span<const host::Parameter> parameters) {
  json::Array list;
  for (const host::Parameter& p : parameters) {
    list.emplace_back(json::Object{{"display", p.display},
                                   {"index", p.index},
                                   {"name", p.name},
                                   {"units", p.units},
                                   {"value", p.value}});
  }
  return list;
}

void print_parameters(std::span<const host::Parameter> parameters, bool as_json) {
  if (as_json) {
    fmt::print("{}\n", json::to_string(parameters_json(parameters)));
    return;
  }
  std::vector<std::vector<std::string>> rows{{"index", "name", "value", "display", "units"}};
  for (const host::Parameter& p : parameters) {
    rows.push_back(
        {std::to_string(p.index), p.name, fmt::format("{:.6g}", p.value), p.display, p.units});
  }
  print_table(rows);
}

CLI::Validator input_path_check() {
  return CLI::Validator(
      [](std::string& text) -> std::string {
        if (text == "-") return {};
        if (access(text.c_str(), F_OK) == 0) return {};
        if (errno == ENOENT) return "File does not exist: " + text;
        return text + ": " + std::strerror(errno);
      },
      "FILE");
}

std::expected<void, std::string> check_plugin_file(const std::string& path) {
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::unexpected(path + ": " + std::strerror(errno));
  struct stat status{};
  const bool folder = fstat(fd, &status) == 0 && S_ISDIR(status.st_mode);
  close(fd);
  if (folder) return std::unexpected(path + ": is a folder, not a plug-in DLL");
  return {};
}

CLI::Validator parameter_setting_check() {
  return text_check([](std::string_view text) { return render::parse_parameter_setting(text); },
                    "INDEX_OR_NAME=VALUE");
}

std::expected<std::vector<render::ParameterUpdate>, std::string> resolve_settings(
    std::span<const std::string> texts, std::span<const host::Parameter> parameters) {
  std::vector<render::ParameterSetting> settings;
  for (const std::string& text : texts) {
    auto setting = render::parse_parameter_setting(text);
    if (!setting) return std::unexpected("--param " + text + ": " + setting.error());
    settings.push_back(std::move(*setting));
  }
  std::vector<std::string> names;
  for (const host::Parameter& p : parameters) names.push_back(p.name);
  auto resolved = render::resolve_parameters(settings, {}, 1, render::resolver_from_names(names));
  if (!resolved) return std::unexpected("--param: " + resolved.error());
  return std::move(resolved->fixed);
}

std::expected<std::uint64_t, std::string> resolve_program(std::string_view text,
                                                          const host::Description& description) {
  const auto& names = description.program_names;
  if (auto named = std::ranges::find(names, text); named != names.end()) {
    return static_cast<std::uint64_t>(named - names.begin());
  }
  std::uint64_t number = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), number);
  if (error == std::errc() && end == text.data() + text.size() && !text.empty() &&
      number < static_cast<std::uint64_t>(description.programs)) {
    return number;
  }
  return std::unexpected("--program " + std::string(text) + ": the plug-in has " +
                         std::to_string(description.programs) +
                         " programs, none of that number or name");
}

std::expected<json::Value, std::string> read_json(const std::string& path) {
  auto text = render::read_document(path, MAX_JSON_BYTES);
  if (!text) return std::unexpected(text.error());
  auto value = json::parse(*text);
  if (!value) return std::unexpected(path + ": " + value.error());
  return value;
}

std::expected<void, std::string> write_json(const std::string& path, const json::Value& value) {
  return render::write_document(path, json::to_string(value) + "\n");
}

}  // namespace orvane::cli
