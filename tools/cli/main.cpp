// orvane-vst2: hosts a VST 2 plug-in DLL in the worker to describe, render, validate it and to
// save and load its state.
#include <fmt/core.h>

#include <algorithm>
#include <vector>

#include "commands.hpp"

namespace {

using namespace orvane::cli;
namespace host = orvane::host;

constexpr const char* EXIT_CODES =
    "Exit codes: 0 success, 1 the worker refused or the command failed, 2 usage, 3 the worker "
    "timed out, 4 the worker ended abnormally, 5 the worker could not be started.";

// "render" or "state save": the command whose part of the command line was being read.
std::string command_path(const CLI::App& program) {
  std::string path;
  for (const CLI::App* at = &program;;) {
    auto chosen = at->get_subcommands();
    if (chosen.empty()) return path;
    at = chosen.front();
    path += (path.empty() ? "" : " ") + at->get_name();
  }
}

}  // namespace

int main(int argc, char** argv) {
  CLI::App program(
      "Hosts one VST 2 plug-in DLL in the worker (through Wine) to describe, "
      "render and validate it.",
      "orvane-vst2");
  program.require_subcommand(1);
  program.footer(EXIT_CODES);
  const std::vector<Command> commands{
      add_info_command(program),     add_params_command(program), add_editor_command(program),
      add_render_command(program),   add_state_command(program),  add_validate_command(program),
      add_generate_command(program), add_analyze_command(program), add_lv2_command(program),
  };
  // Without this, a mistyped command reads as a missing one.
  if (argc > 1 && argv[1][0] != '-' && std::ranges::none_of(commands, [&](const Command& c) {
        return c.app->check_name(argv[1]);
      })) {
    fmt::print(stderr, "orvane-vst2: unknown command {}\nRun with --help for more information.\n",
               argv[1]);
    return host::EXIT_USAGE;
  }
  try {
    program.parse(argc, argv);
  } catch (const CLI::ParseError& error) {
    if (error.get_exit_code() == 0) return program.exit(error);  // --help
    const std::string path = command_path(program);
    fmt::print(stderr, "orvane-vst2{}{}: {}\nRun with --help for more information.\n",
               path.empty() ? "" : " ", path, error.what());
    return host::EXIT_USAGE;
  }
  for (const Command& command : commands) {
    if (command.app->parsed()) return command.run();
  }
  return host::EXIT_USAGE;
}
