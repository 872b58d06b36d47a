// Running one block of audio and MIDI through the plug-in. This is the real-time path: every
// buffer it touches was sized at open, so a successful call allocates nothing. Only error texts
// are built on the heap.
#include <bit>
#include <cmath>
#include <cstring>

#include "core/fail.hpp"
#include "core/schema.hpp"
#include "session/session.hpp"

namespace orvane {
namespace {

// Payload bytes are little-endian floats, so on this target they are copied as they are.
static_assert(std::endian::native == std::endian::little);

// True when no sample has an all-ones exponent (an infinity or a NaN of either sign). Two
// samples per 64-bit word: with the sign bits masked off, adding 2^23 to a sample carries into
// its own sign bit exactly when its exponent is all ones, and never into the neighbour's.
bool all_finite(const float* samples, std::size_t count) noexcept {
  constexpr std::uint64_t MAGNITUDES = 0x7FFF'FFFF'7FFF'FFFFull;
  constexpr std::uint64_t EXPONENT_ONE = 0x0080'0000'0080'0000ull;
  constexpr std::uint64_t SIGNS = 0x8000'0000'8000'0000ull;
  std::uint64_t carries = 0;
  std::size_t i = 0;
  for (; i + 2 <= count; i += 2) {
    std::uint64_t pair;
    std::memcpy(&pair, samples + i, sizeof pair);
    carries |= (pair & MAGNITUDES) + EXPONENT_ONE;
  }
  if (i < count) {  // an odd count: the last sample alone, in the low half
    carries |= (std::bit_cast<std::uint32_t>(samples[i]) & 0x7FFF'FFFFu) + 0x0080'0000u;
  }
  return (carries & SIGNS) == 0;
}

// A JSON number written without sign, fraction or exponent.
const std::uint64_t* non_negative_integer(const json::Value& value) noexcept {
  return value.if_unsigned();
}

bool midi_byte_in(const json::Value& value, std::uint64_t low, std::uint64_t high,
                  std::uint8_t& out) noexcept {
  const std::uint64_t* number = non_negative_integer(value);
  if (number == nullptr || *number < low || *number > high) return false;
  out = static_cast<std::uint8_t>(*number);
  return true;
}

// One [delta, status, data1, data2] element as the VST 2 record, or false.
bool midi_event_from(const json::Value& element, std::size_t frames,
                     vst2::MidiEvent& event) noexcept {
  const json::Array* fields = element.if_array();
  if (fields == nullptr || fields->size() != 4) return false;
  const std::uint64_t* delta = non_negative_integer((*fields)[0]);
  if (delta == nullptr || *delta >= frames) return false;
  event = vst2::MidiEvent{};
  event.type = vst2::kVstMidiType;
  event.byteSize = sizeof(vst2::MidiEvent);
  event.deltaFrames = static_cast<std::int32_t>(*delta);
  return midi_byte_in((*fields)[1], 128, 255, event.midiData[0]) &&
         midi_byte_in((*fields)[2], 0, 127, event.midiData[1]) &&
         midi_byte_in((*fields)[3], 0, 127, event.midiData[2]);
}

// Replaces every non-finite sample by 0; returns how many there were.
std::uint64_t replace_non_finite(std::vector<float>& samples) noexcept {
  std::uint64_t replaced = 0;
  for (float& sample : samples) {
    if (!std::isfinite(sample)) {
      sample = 0.0f;
      ++replaced;
    }
  }
  return replaced;
}

// One [index, value] element: its shape, index and value kinds (not yet the plug-in's range).
std::expected<std::pair<std::uint64_t, double>, const char*> update_from(
    const json::Value& element) {
  const json::Array* pair = element.if_array();
  if (pair == nullptr || pair->size() != 2) return std::unexpected(schema::text::PARAMETER_UPDATE);
  const std::uint64_t* index = non_negative_integer((*pair)[0]);
  if (index == nullptr) return std::unexpected(schema::text::PARAMETER_INDEX);
  const std::optional<double> value = (*pair)[1].number();
  if (!value) return std::unexpected(schema::text::PARAMETER_VALUE);
  return std::pair{*index, *value};
}

}  // namespace

std::expected<void, std::string> Session::apply_updates(const json::Array& updates) {
  for (const json::Value& element : updates) {
    const auto update = update_from(element);
    if (!update) return fail(update.error());
    if (auto set = set_parameter(update->first, update->second); !set) return set;
  }
  return {};
}

std::expected<void, std::string> Session::check_updates(const json::Array& updates) const {
  for (const json::Value& element : updates) {
    const auto update = update_from(element);
    if (!update) return fail(update.error());
    if (!parameter_update_allowed(update->first, update->second)) {
      return fail(schema::text::PARAMETER_UPDATE);
    }
  }
  return {};
}

std::expected<ProcessedBlock, std::string> Session::process(const json::Object& request,
                                                            std::span<const std::uint8_t> payload) {
  // 1. Frame count.
  const json::Value* frames_value = json::find(request, schema::key::FRAMES);
  const std::uint64_t* requested = frames_value ? non_negative_integer(*frames_value) : nullptr;
  if (requested == nullptr || *requested < 1 || *requested > block_size_) {
    return fail(schema::text::FRAME_COUNT);
  }
  const std::size_t frames = *requested;

  // 2. Payload size, before any sample is read.
  const std::size_t input_samples = frames * plugin_.num_inputs;
  if (payload.size() != input_samples * sizeof(float)) return fail(schema::text::PAYLOAD_SIZE);

  // 3. Input conversion. Within capacity: resize never reallocates, and every sample it keeps
  // or adds is overwritten by the copy.
  const auto rule = schema::non_finite_input_rule(request, extensions_);
  if (!rule) return fail(rule.error());
  input_buffer_.resize(input_samples);
  if (input_samples != 0) std::memcpy(input_buffer_.data(), payload.data(), payload.size());
  std::optional<std::uint64_t> replaced;
  if (!all_finite(input_buffer_.data(), input_samples)) {
    if (*rule == schema::NonFiniteInput::refuse) return fail(schema::text::NON_FINITE_INPUT);
    replaced = replace_non_finite(input_buffer_);
  } else if (*rule == schema::NonFiniteInput::replace) {
    replaced = 0;
  }

  // 4. Parameter updates, each applied as soon as it is valid; with atomic requests, once every
  // update and every MIDI event has passed its checks.
  const json::Array* updates = nullptr;
  if (const json::Value* member = json::find(request, schema::key::PARAMETERS)) {
    updates = member->if_array();
    if (updates == nullptr) return fail(schema::text::PARAMETER_UPDATES);
    if (atomic_requests()) {
      if (auto checked = check_updates(*updates); !checked) {
        return std::unexpected(std::move(checked.error()));
      }
    } else if (auto applied = apply_updates(*updates); !applied) {
      return std::unexpected(std::move(applied.error()));
    }
  }

  // With time info granted: the block's transport, checked before anything reaches the plug-in.
  std::optional<TransportUpdate> transport;
  if (features_.transport) {
    auto next = next_transport(request);
    if (!next) return fail(next.error());
    transport = *next;
  }

  // 5. MIDI events, all validated before any reaches the plug-in.
  midi_events_.clear();
  if (const json::Value* midi = json::find(request, schema::key::MIDI)) {
    const json::Array* list = midi->if_array();
    if (list == nullptr || list->size() > vst2::EVENTS_CAPACITY)
      return fail(schema::text::MIDI_EVENT_COUNT);
    for (const json::Value& element : *list) {
      vst2::MidiEvent event;
      if (!midi_event_from(element, frames, event)) return fail(schema::text::MIDI_EVENT);
      midi_events_.push_back(event);  // within the capacity reserved at open
    }
  }
  if (updates != nullptr && atomic_requests()) {
    if (auto applied = apply_updates(*updates); !applied) {
      return std::unexpected(std::move(applied.error()));
    }
  }
  if (transport) commit_transport(*transport);

  // MIDI the plug-in sends from here to the end of its process call is kept for the reply.
  std::optional<ProcessCall> call;
  if (features_.plugin_events || features_.transport) call.emplace(midi_out_);

  // 6. Event delivery; no call at all for an empty list.
  if (!midi_events_.empty()) {
    event_block_->num_events = static_cast<std::int32_t>(midi_events_.size());
    for (std::size_t i = 0; i < midi_events_.size(); ++i)
      event_block_->events[i] = &midi_events_[i];
    plugin_.dispatch(vst2::effProcessEvents, 0, 0, event_block_.get(), 0.0f);
  }

  // 7. Output preparation: channels the plug-in leaves untouched come back silent.
  const std::size_t output_samples = frames * plugin_.num_outputs;
  output_buffer_.assign(output_samples, 0.0f);

  // 8. One pointer per existing channel; the rest (of at least two) stay null.
  for (std::size_t k = 0; k < plugin_.num_inputs; ++k)
    input_pointers_[k] = input_buffer_.data() + k * frames;
  for (std::size_t k = 0; k < plugin_.num_outputs; ++k) {
    output_pointers_[k] = output_buffer_.data() + k * frames;
  }

  // 9. Processing.
  plugin_.process(input_pointers_.data(), output_pointers_.data(),
                  static_cast<std::int32_t>(frames));
  const std::uint64_t midi_out_dropped = call ? call->dropped() : 0;
  call.reset();
  if (features_.transport) {
    transport_ = advanced(transport_, sample_rate_, frames);
    next_position_ = transport_.sample_position;
  }

  // 10. The output goes out as it is: never clamped or repaired.
  if (!all_finite(output_buffer_.data(), output_samples)) {
    return fail(schema::text::NON_FINITE_OUTPUT);
  }
  ProcessedBlock block{.frames = frames, .channels = plugin_.num_outputs, .output = output_buffer_};
  block.replaced_samples = replaced;
  if (features_.plugin_events) {
    block.midi_out = midi_out_;
    block.midi_out_dropped = midi_out_dropped;
  }
  return block;
}

}  // namespace orvane
