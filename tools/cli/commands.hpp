// The commands of orvane-vst2, each added to the program's command line by one function.
#pragma once

#include "common.hpp"

namespace orvane::cli {

Command add_info_command(CLI::App& program);
Command add_params_command(CLI::App& program);
Command add_editor_command(CLI::App& program);
Command add_render_command(CLI::App& program);
Command add_state_command(CLI::App& program);
Command add_validate_command(CLI::App& program);
Command add_analyze_command(CLI::App& program);
// Writes, lists and removes LV2 bundles that stand in for plug-in DLLs.
Command add_lv2_command(CLI::App& program);
// Hidden: writes a test signal (a sine or noise) to an audio file.
Command add_generate_command(CLI::App& program);

}  // namespace orvane::cli
