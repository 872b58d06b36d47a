// VST 2 preset files: ".fxp" (one program, as a parameter list or an opaque chunk) and ".fxb"
// (a bank, as a list of programs or one chunk), big-endian as the format is. `read` checks every
// count against the bytes that are there before it allocates; `write` gives the bytes `read`
// takes back to an equal Preset. `documents_for` and `preset_from` translate between a file and
// the worker's state documents for one plug-in.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "core/json.hpp"

namespace orvane::preset {

// Larger files are refused unread; the worker takes chunks of at most 4 MiB.
inline constexpr std::size_t MAX_FILE_BYTES = 16 * 1024 * 1024;
inline constexpr std::size_t MAX_CHUNK_BYTES = 4 * 1024 * 1024;
// The most parameters the worker hosts, and the most programs a bank may list.
inline constexpr std::size_t MAX_PARAMETERS = 4096;
inline constexpr std::size_t MAX_PROGRAMS = 65536;
// A program's name field holds at most 27 bytes and a terminating zero.
inline constexpr std::size_t NAME_BYTES = 28;

enum class Kind { program, bank };

struct Program {
  std::string name;
  std::vector<float> values;
  bool operator==(const Program&) const = default;
};

struct Preset {
  Kind kind = Kind::program;
  std::int32_t unique_id = 0;
  std::int32_t plugin_version = 0;
  // A chunk file ("FPCh", "FBCh") carries `chunk`; a parameter file ("FxCk", "FxBk") carries
  // `programs`: exactly one for a program file, the bank's list for a bank. A program chunk
  // file keeps its name in `chunk_name`; `chunk_count` is the parameter (program file) or
  // program (bank) count a chunk file's header states, for information only.
  std::optional<std::vector<std::uint8_t>> chunk;
  std::vector<Program> programs;
  std::string chunk_name;
  std::int32_t chunk_count = 0;
  // Bank files of version 2 name the current program.
  std::int32_t bank_version = 2;
  std::int32_t current_program = 0;
  bool operator==(const Preset&) const = default;
};

// True when the bytes start as a preset file does ("CcnK").
bool is_preset(std::span<const std::uint8_t> bytes);

std::expected<Preset, std::string> read(std::span<const std::uint8_t> bytes);
std::vector<std::uint8_t> write(const Preset& preset);

// "'abcd' (1633837924)": a unique ID as the four characters it usually spells, and its number.
std::string id_text(std::int32_t id);

// What the translation needs to know of the plug-in.
struct Target {
  std::string binary_sha256;
  std::int32_t unique_id = 0;
  std::int32_t plugin_version = 0;
  std::size_t parameters = 0;
  std::int64_t programs = 0;
  bool chunks = false;  // keeps its state in chunks
};

// The Target of the worker's description of a plug-in (the "open" reply's result).
Target target_of(const json::Value& description);

// The state documents that put the preset into the plug-in, to be loaded in order: one for a
// program, a chunk or a bank of one program, one per program of a longer bank with the current
// program last. `current` is the plug-in's program now (a program, or a bank of one, is loaded
// into it). A preset for another unique ID is
// refused with both IDs named unless `ignore_id`.
std::expected<std::vector<json::Value>, std::string> documents_for(
    const Preset& preset, const Target& target, std::int64_t current, bool ignore_id);

// The preset of one state document: a program file or a bank of that one program. The name
// goes into the program's name field, cut to 27 bytes.
std::expected<Preset, std::string> preset_from(const json::Value& document, Kind kind,
                                               const Target& target, std::string name = {});

}  // namespace orvane::preset
