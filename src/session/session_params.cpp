// The description object and the parameter operations.
#include <algorithm>
#include <array>
#include <cmath>

#include "codecs/text.hpp"
#include "core/fail.hpp"
#include "core/schema.hpp"
#include "session/session.hpp"

namespace orvane {
namespace {

namespace key = schema::key;

// Non-finite values read as 0; the rest is clamped to 0 … 1 (a negative zero passes as it is).
float normalised(float value) {
  if (!std::isfinite(value)) return 0.0f;
  if (value < 0.0f) return 0.0f;
  if (value > 1.0f) return 1.0f;
  return value;
}

}  // namespace

std::expected<json::Object, std::string> Session::describe() {
  const std::uint64_t latency = live_latency();
  reported_latency_ = latency;
  auto parameters = parameter_info();
  if (!parameters) return std::unexpected(std::move(parameters.error()));
  const std::int32_t flags = plugin_.flags;
  json::Object description{
      {key::ARCHITECTURE, WORKER_ARCHITECTURE},
      {key::BINARY_SHA256, binary_sha256_},
      {key::BLOCK_SIZE, std::uint64_t{block_size_}},
      {key::INPUTS, std::uint64_t{plugin_.num_inputs}},
      {key::IS_INSTRUMENT, (flags & vst2::effFlagsIsSynth) != 0},
      {key::LATENCY_FRAMES, latency},
      {key::NATIVE_EDITOR_SUPPORTED, (flags & vst2::effFlagsHasEditor) != 0},
      {key::OUTPUTS, std::uint64_t{plugin_.num_outputs}},
      {key::PLUGIN_VERSION, std::int64_t{plugin_.version}},
      {key::PROGRAMS, std::int64_t{plugin_.num_programs}},
      {key::SAMPLE_RATE, sample_rate_},
      {key::STATE_KIND, (flags & vst2::effFlagsProgramChunks) != 0 ? "chunk" : "parameters"},
      {key::UNIQUE_ID, std::int64_t{plugin_.unique_id}},
  };
  description.emplace("parameters", std::move(*parameters));  // moved, not copied from a list
  if (extensions_.has(schema::Extension::plugin_info)) describe_identity(description);
  return description;
}

std::expected<json::Array, std::string> Session::parameter_info(
    std::optional<std::span<const std::uint64_t>> indices) {
  json::Array described;
  const std::size_t count = indices ? indices->size() : plugin_.num_params;
  described.reserve(count);
  for (std::size_t i = 0; i < count; ++i) {
    auto parameter = describe_parameter(indices ? (*indices)[i] : i);
    if (!parameter) return std::unexpected(std::move(parameter.error()));
    described.emplace_back(std::move(*parameter));
  }
  return described;
}

std::expected<float, std::string> Session::get_parameter(std::uint64_t index) {
  if (!plugin_.get_parameter || index >= plugin_.num_params) return fail(schema::text::PARAMETER_INDEX);
  return normalised(plugin_.get(static_cast<std::int32_t>(index)));
}

bool Session::parameter_update_allowed(std::uint64_t index, double value) const noexcept {
  // Written so that NaN fails; a negative zero passes.
  const bool in_range = value >= 0.0 && value <= 1.0;
  return plugin_.set_parameter && index < plugin_.num_params && in_range;
}

std::expected<void, std::string> Session::set_parameter(std::uint64_t index, double value) {
  if (!parameter_update_allowed(index, value)) return fail(schema::text::PARAMETER_UPDATE);
  plugin_.set(static_cast<std::int32_t>(index), static_cast<float>(value));
  return {};
}

std::expected<json::Object, std::string> Session::describe_parameter(std::uint64_t index) {
  const auto value = get_parameter(index);
  if (!value) return std::unexpected(value.error());
  // `index` has passed the index check, so it fits 32 bits.
  const auto at = static_cast<std::int32_t>(index);
  std::string name = plugin_text(vst2::effGetParamName, at);
  std::string units = plugin_text(vst2::effGetParamLabel, at);
  std::string display = plugin_text(vst2::effGetParamDisplay, at);
  return json::Object{
      {key::DISPLAY, std::move(display)},
      {key::ID, std::uint64_t{index}},
      {key::NAME, std::move(name)},
      {key::UNITS, std::move(units)},
      {key::VALUE, static_cast<double>(*value)},  // widened exactly
  };
}

std::string Session::plugin_text(std::int32_t opcode, std::int32_t index) {
  std::array<char, vst2::PARAM_TEXT_BYTES> buffer{};  // freshly zeroed for every call
  plugin_.dispatch(opcode, index, 0, buffer.data(), 0.0f);
  return text_from_buffer(std::string_view(buffer.data(), buffer.size()));
}

// The plug-in's names and programs: dispatcher calls that the base description never makes.
void Session::describe_identity(json::Object& description) {
  description.emplace(key::NAME, plugin_text(vst2::effGetEffectName, 0));
  description.emplace(key::VENDOR, plugin_text(vst2::effGetVendorString, 0));
  description.emplace(key::PRODUCT, plugin_text(vst2::effGetProductString, 0));
  description.emplace(key::VENDOR_VERSION, std::int64_t{plugin_.dispatch(
                                               vst2::effGetVendorVersion, 0, 0, nullptr, 0.0f)});
  const auto listed = static_cast<std::int32_t>(std::min<std::int64_t>(
      plugin_.num_programs, std::int64_t{schema::MAX_LISTED_PROGRAMS}));
  json::Array names;
  names.reserve(static_cast<std::size_t>(listed));
  for (std::int32_t i = 0; i < listed; ++i) {
    names.emplace_back(plugin_text(vst2::effGetProgramNameIndexed, i));
  }
  description.emplace(key::PROGRAM_NAMES, std::move(names));
  json::Value program;  // null without programs
  if (plugin_.num_programs > 0) {
    program = std::int64_t{plugin_.dispatch(vst2::effGetProgram, 0, 0, nullptr, 0.0f)};
  }
  description.emplace(key::PROGRAM, std::move(program));
}

std::expected<schema::SelectProgramReply, std::string> Session::select_program(
    std::uint64_t program) {
  if (program >= static_cast<std::uint64_t>(plugin_.num_programs)) {
    return fail(schema::text::PROGRAM);
  }
  plugin_.dispatch(vst2::effSetProgram, 0, static_cast<std::intptr_t>(program), nullptr, 0.0f);
  schema::SelectProgramReply reply;
  reply.program = std::int64_t{plugin_.dispatch(vst2::effGetProgram, 0, 0, nullptr, 0.0f)};
  auto parameters = parameter_info();
  if (!parameters) return std::unexpected(std::move(parameters.error()));
  reply.parameters = std::move(*parameters);
  return reply;
}

}  // namespace orvane
