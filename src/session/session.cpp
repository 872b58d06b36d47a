// The platform-independent half of opening (request settings, the effect record's checks, the
// start calls), the shutdown order, and the editor requests.
#include "session/session.hpp"

#include <algorithm>
#include <bit>
#include <climits>

#include "core/fail.hpp"
#include "core/schema.hpp"
#include "vst2/host_callback.hpp"

namespace orvane {
namespace {

constexpr double MIN_SAMPLE_RATE = 8000.0;
constexpr double MAX_SAMPLE_RATE = 384000.0;
constexpr std::uint64_t MAX_BLOCK_SIZE = 8192;
constexpr std::int32_t MAX_PARAMS = 4096;
constexpr std::int32_t MAX_CHANNELS = 2;

bool valid_effect_address(const vst2::Effect* effect) {
  return effect != nullptr && std::bit_cast<std::uintptr_t>(effect) % alignof(vst2::Effect) == 0 &&
         effect->magic == vst2::MAGIC;
}

bool supported_counts(const vst2::Effect& effect) {
  return effect.numParams >= 0 && effect.numParams <= MAX_PARAMS && effect.numInputs >= 0 &&
         effect.numInputs <= MAX_CHANNELS && effect.numOutputs >= 1 &&
         effect.numOutputs <= MAX_CHANNELS && effect.numPrograms >= 0;
}

// With the channel layout granted: the first count out of range, named with its limit.
std::optional<std::string> unsupported_layout(const vst2::Effect& effect) {
  const auto out_of = [](const char* what, std::int32_t count, std::int64_t low,
                         std::int64_t high) -> std::optional<std::string> {
    if (count >= low && count <= high) return std::nullopt;
    return schema::unsupported_count(what, count, low, high);
  };
  constexpr auto CHANNELS = static_cast<std::int64_t>(schema::MAX_LAYOUT_CHANNELS);
  if (auto bad = out_of("parameter", effect.numParams, 0, MAX_PARAMS)) return bad;
  if (auto bad = out_of("input", effect.numInputs, 0, CHANNELS)) return bad;
  if (auto bad = out_of("output", effect.numOutputs, 0, CHANNELS)) return bad;
  return out_of("program", effect.numPrograms, 0, INT32_MAX);
}

// Checks the record the entry point returned and copies what the worker keeps of it; later
// changes the plug-in makes to its record are not seen. On failure the module is released
// without any call into the plug-in.
std::expected<LoadedPlugin, std::string> take_effect(vst2::Effect* effect, Library library,
                                               const HostFeatures& features) {
  if (!valid_effect_address(effect)) return fail(schema::text::INVALID_EFFECT);
  if (!effect->dispatcher) return fail(schema::text::NO_DISPATCHER);
  if (!effect->processReplacing) return fail(schema::text::NO_PROCESS_REPLACING);
  if (features.channel_layout) {
    if (auto bad = unsupported_layout(*effect)) return fail(std::move(*bad));
  } else if (!supported_counts(*effect)) {
    return fail(schema::text::UNSUPPORTED_COUNTS);
  }
  LoadedPlugin plugin;
  plugin.effect = effect;
  plugin.dispatcher = effect->dispatcher;
  plugin.process_replacing = effect->processReplacing;
  plugin.set_parameter = effect->setParameter;
  plugin.get_parameter = effect->getParameter;
  plugin.num_params = static_cast<std::size_t>(effect->numParams);
  plugin.num_inputs = static_cast<std::size_t>(effect->numInputs);
  plugin.num_outputs = static_cast<std::size_t>(effect->numOutputs);
  plugin.library = std::move(library);
  plugin.num_programs = effect->numPrograms;
  plugin.flags = effect->flags;
  plugin.unique_id = effect->uniqueID;
  plugin.version = effect->version;
  return plugin;
}

// Frees what `owned` holds now, rather than when the member itself is destroyed.
template <class T>
void release_now(T& owned) noexcept {
  T().swap(owned);
}

json::Object editor_reply(bool open) { return json::Object{{"editor_open", open}}; }

json::Object editor_failure(std::string text) {
  return json::Object{{"editor_error", std::move(text)}, {"editor_open", false}};
}

}  // namespace

std::expected<OpenSettings, std::string> open_settings(const json::Object& request) {
  const json::Value* rate_value = json::find(request, "sample_rate");
  const std::optional<double> rate = rate_value ? rate_value->number() : std::nullopt;
  if (!rate || !(*rate >= MIN_SAMPLE_RATE && *rate <= MAX_SAMPLE_RATE)) {
    return fail(schema::text::SAMPLE_RATE);
  }
  const json::Value* block_value = json::find(request, "block_size");
  const std::uint64_t* block = block_value ? block_value->if_unsigned() : nullptr;
  if (!block || *block < 1 || *block > MAX_BLOCK_SIZE) return fail(schema::text::BLOCK_SIZE);
  using schema::Extension;
  const schema::ExtensionSet granted = schema::requested_extensions(request).granted;
  HostFeatures features{.transport = granted.has(Extension::transport),
                        .latency = granted.has(Extension::latency),
                        .plugin_events = granted.has(Extension::plugin_events),
                        .channel_layout = granted.has(Extension::channel_layout)};
  if (features.transport) {
    // An offline render: the process level says so to the plug-in.
    const json::Value* offline = json::find(request, schema::key::OFFLINE);
    features.offline = offline != nullptr && offline->if_bool() != nullptr && *offline->if_bool();
  }
  return OpenSettings{*rate, static_cast<std::size_t>(*block), features};
}

std::expected<std::unique_ptr<Session>, std::string> Session::start(vst2::EntryPoint entry,
                                                                    Library library,
                                                                    std::string title,
                                                                    std::string binary_sha256,
                                                                    OpenSettings settings) {
  // The callback answers what was granted from the entry point on; parameter changes only once
  // the parameter count is known.
  grant(settings.features, 0, settings.sample_rate);
  vst2::Effect* effect = call_plugin("the entry point", PluginSignature::entry, entry,
                                     static_cast<vst2::HostCallback>(host_callback));
  auto plugin = take_effect(effect, std::move(library), settings.features);
  if (!plugin) return fail(plugin.error());
  grant(settings.features, plugin->num_params, settings.sample_rate);
  std::unique_ptr<Session> session(
      new Session(std::move(*plugin), std::move(title), std::move(binary_sha256), settings));
  session->start_plugin();
  return session;
}

Session::Session(LoadedPlugin loaded, std::string title, std::string binary_sha256, OpenSettings settings)
    : plugin_(std::move(loaded)),
      title_(std::move(title)),
      binary_sha256_(std::move(binary_sha256)),
      event_block_(std::make_unique<vst2::Events>()),
      sample_rate_(settings.sample_rate),
      block_size_(settings.block_size),
      features_(settings.features),
      input_pointers_(std::max<std::size_t>(2, plugin_.num_inputs), nullptr),
      output_pointers_(std::max<std::size_t>(2, plugin_.num_outputs), nullptr) {
  // Processing never allocates: every buffer gets its full capacity here.
  input_buffer_.reserve(block_size_ * plugin_.num_inputs);
  output_buffer_.reserve(block_size_ * plugin_.num_outputs);
  midi_events_.reserve(vst2::EVENTS_CAPACITY);
  if (features_.plugin_events) {
    midi_out_.reserve(vst2::EVENTS_CAPACITY);
    plugin_changes_.reserve(CHANGE_QUEUE_CAPACITY);
  }
}

void Session::start_plugin() noexcept {
  plugin_.dispatch(vst2::effOpen, 0, 0, nullptr, 0.0f);
  plugin_.dispatch(vst2::effSetSampleRate, 0, 0, nullptr, static_cast<float>(sample_rate_));
  plugin_.dispatch(vst2::effSetBlockSize, 0, static_cast<std::intptr_t>(block_size_), nullptr,
                   0.0f);
  plugin_.dispatch(vst2::effMainsChanged, 0, 1, nullptr, 0.0f);
  plugin_.dispatch(vst2::effStartProcess, 0, 0, nullptr, 0.0f);
}

// The shutdown order is written out: C++ would release the members in reverse declaration
// order, after this body.
Session::~Session() {
  // 1. An open editor window goes first, so the plug-in gets effEditClose before it stops.
  editor_.hide(plugin_);
  // 2. Stop and close the plug-in.
  plugin_.dispatch(vst2::effStopProcess, 0, 0, nullptr, 0.0f);
  plugin_.dispatch(vst2::effMainsChanged, 0, 0, nullptr, 0.0f);
  plugin_.dispatch(vst2::effClose, 0, 0, nullptr, 0.0f);
  // 3. Unload the DLL. The editor holds no window any more, so it has nothing left to release.
  plugin_.library.reset();
  // 4. What the session kept for the plug-in, in declared order.
  release_now(title_);
  release_now(binary_sha256_);
  release_now(input_buffer_);
  release_now(output_buffer_);
  event_block_.reset();
  release_now(midi_events_);
}

json::Object Session::hide_editor() {
  editor_.hide(plugin_);
  return editor_reply(false);
}

json::Object Session::toggle_editor() {
  if ((plugin_.flags & vst2::effFlagsHasEditor) == 0) return editor_failure(schema::text::NO_EDITOR);
  auto toggled = editor_.toggle(title_, plugin_);
  if (!toggled) return editor_failure(std::move(toggled.error()));
  return editor_reply(*toggled);
}

void Session::pump_editor() {
  if (editor_.has_window()) editor_.pump(plugin_);
}

json::Object Session::diagnostics() { return json::Object{{"architecture", WORKER_ARCHITECTURE}}; }

}  // namespace orvane
