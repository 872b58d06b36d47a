// state save / state load: the plug-in's state document to and from a file.
#include <fmt/core.h>

#include <filesystem>
#include <memory>

#include "commands.hpp"
#include "state_files.hpp"

namespace orvane::cli {

namespace {

struct StateOptions {
  OpenOptions open;
  std::string file;
  std::vector<std::string> params;
  std::optional<std::string> format;
  bool ignore_id = false;
  bool json_output = false;
  bool accept_other_build = false;
};

int run_save(const StateOptions& o) {
  auto plugin = open_plugin(o.open);
  if (!plugin) return report(plugin.error());
  auto settings = resolve_settings(o.params, plugin->description().parameters);
  if (!settings) return report_failure("state save", settings.error());
  for (const render::ParameterUpdate& setting : *settings) {
    if (auto set = plugin->set_parameter(setting.index, setting.value); !set) {
      return report(set.error());
    }
  }
  if (auto saved = save_state_file(*plugin, o.file, state_format_for(o.file, o.format)); !saved) {
    return report("state save", saved.error());
  }
  if (auto closed = plugin->close(); !closed) return report(closed.error());
  fmt::print("wrote {}\n", std::filesystem::absolute(o.file).lexically_normal().string());
  return host::EXIT_OK;
}

int run_load(const StateOptions& o) {
  auto plugin = open_plugin(o.open);
  if (!plugin) return report(plugin.error());
  auto parameters = load_state_file(*plugin, o.file, o.ignore_id, o.accept_other_build);
  if (!parameters) return report("state load", parameters.error());
  if (auto closed = plugin->close(); !closed) return report(closed.error());
  print_parameters(*parameters, o.json_output);
  return host::EXIT_OK;
}

}  // namespace

Command add_state_command(CLI::App& program) {
  CLI::App* state = program.add_subcommand("state", "Save or load the plug-in's state document");
  state->require_subcommand(1);

  auto save_options = std::make_shared<StateOptions>();
  CLI::App* save = state->add_subcommand(
      "save", "Open the plug-in, apply --param settings and save its state to a file");
  add_open_options(*save, save_options->open);
  save->add_option("-o,--output", save_options->file, "The state file to write")->required();
  save->add_option("--format", save_options->format,
                   "json (a state document), fxp (a program preset) or fxb (a bank preset); "
                   "default: from the extension, else json")
      ->check(CLI::IsMember({"json", "fxp", "fxb"}));
  save->add_option("--param", save_options->params,
                   "Set a parameter before saving: INDEX_OR_NAME=VALUE, VALUE normalised 0 to 1 "
                   "(repeatable)")
      ->check(parameter_setting_check());

  auto load_options = std::make_shared<StateOptions>();
  CLI::App* load = state->add_subcommand(
      "load",
      "Load a state document or a preset file (.fxp, .fxb; read by its content) into the "
      "plug-in and print its parameters afterwards");
  add_open_options(*load, load_options->open);
  load->add_option("state", load_options->file, "The state file")
      ->required()
      ->check(CLI::ExistingFile);
  load->add_flag("--json", load_options->json_output, "Print the parameters as a JSON array");
  load->add_flag("--ignore-id", load_options->ignore_id,
                 "Load a preset saved for a plug-in of another unique ID");
  load->add_flag("--accept-other-build", load_options->accept_other_build,
                 "Also load a state saved from another build of the same plug-in (same unique "
                 "ID, and the same parameter count or chunk kind)");

  return {state,
          [=] { return save->parsed() ? run_save(*save_options) : run_load(*load_options); }};
}

}  // namespace orvane::cli
