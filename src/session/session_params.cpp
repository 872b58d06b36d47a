// The description object and the parameter operations.
#include <array>
#include <cmath>

#include "codecs/text.hpp"
#include "core/fail.hpp"
#include "session/errors.hpp"
#include "session/session.hpp"

namespace orvane {
namespace {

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
      {"architecture", WORKER_ARCHITECTURE},
      {"binary_sha256", binary_sha256_},
      {"block_size", std::uint64_t{block_size_}},
      {"inputs", std::uint64_t{plugin_.num_inputs}},
      {"is_instrument", (flags & vst2::effFlagsIsSynth) != 0},
      {"latency_frames", latency},
      {"native_editor_supported", (flags & vst2::effFlagsHasEditor) != 0},
      {"outputs", std::uint64_t{plugin_.num_outputs}},
      {"plugin_version", std::int64_t{plugin_.version}},
      {"programs", std::int64_t{plugin_.num_programs}},
      {"sample_rate", sample_rate_},
      {"state_kind", (flags & vst2::effFlagsProgramChunks) != 0 ? "chunk" : "parameters"},
      {"unique_id", std::int64_t{plugin_.unique_id}},
  };
  description.emplace("parameters", std::move(*parameters));  // moved, not copied from a list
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
  if (!plugin_.get_parameter || index >= plugin_.num_params) return fail(errors::PARAMETER_INDEX);
  return normalised(plugin_.get(static_cast<std::int32_t>(index)));
}

std::expected<void, std::string> Session::set_parameter(std::uint64_t index, double value) {
  // Written so that NaN fails; a negative zero passes.
  const bool in_range = value >= 0.0 && value <= 1.0;
  if (!plugin_.set_parameter || index >= plugin_.num_params || !in_range) {
    return fail(errors::PARAMETER_UPDATE);
  }
  plugin_.set(static_cast<std::int32_t>(index), static_cast<float>(value));
  return {};
}

std::expected<json::Object, std::string> Session::describe_parameter(std::uint64_t index) {
  const auto value = get_parameter(index);
  if (!value) return std::unexpected(value.error());
  std::string name = parameter_text(vst2::effGetParamName, index);
  std::string units = parameter_text(vst2::effGetParamLabel, index);
  std::string display = parameter_text(vst2::effGetParamDisplay, index);
  return json::Object{
      {"display", std::move(display)},
      {"id", std::uint64_t{index}},
      {"name", std::move(name)},
      {"units", std::move(units)},
      {"value", static_cast<double>(*value)},  // widened exactly
  };
}

// `index` has passed the index check, so it fits 32 bits.
std::string Session::parameter_text(std::int32_t opcode, std::uint64_t index) {
  std::array<char, vst2::PARAM_TEXT_BYTES> buffer{};  // freshly zeroed for every call
  plugin_.dispatch(opcode, static_cast<std::int32_t>(index), 0, buffer.data(), 0.0f);
  return text_from_buffer(std::string_view(buffer.data(), buffer.size()));
}

}  // namespace orvane
