// Running one block of audio and MIDI through the plug-in. This is the real-time path: every
// buffer it touches was sized at open, so a successful call allocates nothing. Only error texts
// are built on the heap.
#include <emmintrin.h>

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

// True when no sample has an all-ones exponent (an infinity or a NaN of either sign): with the
// sign bit masked off, such a sample's bits, as a signed integer, exceed the largest finite
// float's. Sixteen samples a round in four SSE2 lanes of four, then the last few one by one.
bool all_finite(const float* samples, std::size_t count) noexcept {
  constexpr std::int32_t MAGNITUDE = 0x7FFF'FFFF;
  constexpr std::int32_t LARGEST_FINITE = 0x7F7F'FFFF;
  const __m128i magnitude = _mm_set1_epi32(MAGNITUDE);
  const __m128i largest = _mm_set1_epi32(LARGEST_FINITE);
  const auto over = [&](std::size_t at) {
    const __m128i bits = _mm_loadu_si128(reinterpret_cast<const __m128i*>(samples + at));
    return _mm_cmpgt_epi32(_mm_and_si128(bits, magnitude), largest);
  };
  __m128i found = _mm_setzero_si128();
  std::size_t i = 0;
  for (; i + 16 <= count; i += 16) {
    found = _mm_or_si128(found, _mm_or_si128(_mm_or_si128(over(i), over(i + 4)),
                                             _mm_or_si128(over(i + 8), over(i + 12))));
  }
  for (; i + 4 <= count; i += 4) found = _mm_or_si128(found, over(i));
  bool finite = _mm_movemask_epi8(found) == 0;
  for (; i < count; ++i) {
    finite = finite && (std::bit_cast<std::int32_t>(samples[i]) & MAGNITUDE) <= LARGEST_FINITE;
  }
  return finite;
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

vst2::MidiEvent midi_event(const schema::MidiMessage& message) noexcept {
  vst2::MidiEvent event{};
  event.type = vst2::kVstMidiType;
  event.byteSize = sizeof(vst2::MidiEvent);
  event.deltaFrames = static_cast<std::int32_t>(message.delta);
  for (std::size_t k = 0; k < message.bytes.size(); ++k) {
    event.midiData[k] = message.bytes[k];
  }
  return event;
}

static_assert(schema::MAX_MIDI_EVENTS == vst2::EVENTS_CAPACITY);

}  // namespace

std::expected<void, std::string> Session::apply_updates(const schema::ProcessRequest& request) {
  for (const schema::ParameterUpdate& update : request.updates) {
    if (auto set = set_parameter(update.index, update.value); !set) return set;
  }
  if (request.updates_error != nullptr) return fail(request.updates_error);
  return {};
}

std::expected<void, std::string> Session::check_updates(
    const schema::ProcessRequest& request) const {
  for (const schema::ParameterUpdate& update : request.updates) {
    if (!parameter_update_allowed(update.index, update.value)) {
      return fail(schema::text::PARAMETER_UPDATE);
    }
  }
  if (request.updates_error != nullptr) return fail(request.updates_error);
  return {};
}

std::expected<ProcessedBlock, std::string> Session::process(const schema::ProcessRequest& request,
                                                            std::span<const std::uint8_t> payload) {
  // 1. Frame count.
  const std::optional<std::uint64_t> requested = request.frames;
  if (!requested || *requested < 1 || *requested > block_size_) {
    return fail(schema::text::FRAME_COUNT);
  }
  const std::size_t frames = *requested;

  // 2. Payload size, before any sample is read.
  const std::size_t input_samples = frames * plugin_.num_inputs;
  if (payload.size() != input_samples * sizeof(float)) return fail(schema::text::PAYLOAD_SIZE);

  // 3. Input conversion. Within capacity: resize never reallocates, and every sample it keeps
  // or adds is overwritten by the copy.
  if (request.non_finite_input_error != nullptr) return fail(request.non_finite_input_error);
  const schema::NonFiniteInput rule = request.non_finite_input;
  input_buffer_.resize(input_samples);
  if (input_samples != 0) std::memcpy(input_buffer_.data(), payload.data(), payload.size());
  std::optional<std::uint64_t> replaced;
  if (!all_finite(input_buffer_.data(), input_samples)) {
    if (rule == schema::NonFiniteInput::refuse) return fail(schema::text::NON_FINITE_INPUT);
    replaced = replace_non_finite(input_buffer_);
  } else if (rule == schema::NonFiniteInput::replace) {
    replaced = 0;
  }

  // 4. Parameter updates, each applied as soon as it is valid; with atomic requests, once every
  // update and every MIDI event has passed its checks.
  if (request.has_updates) {
    if (atomic_requests()) {
      if (auto checked = check_updates(request); !checked) {
        return std::unexpected(std::move(checked.error()));
      }
    } else if (auto applied = apply_updates(request); !applied) {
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
  if (request.midi_error != nullptr) return fail(request.midi_error);
  midi_events_.clear();
  for (const schema::MidiMessage& message : request.midi) {
    midi_events_.push_back(midi_event(message));  // within the capacity reserved at open
  }
  if (request.has_updates && atomic_requests()) {
    if (auto applied = apply_updates(request); !applied) {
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
    midi_out_messages_.clear();
    for (const vst2::MidiEvent& event : midi_out_) {
      schema::MidiMessage message{.delta = event.deltaFrames};
      for (std::size_t k = 0; k < message.bytes.size(); ++k) {
        message.bytes[k] = event.midiData[k];
      }
      midi_out_messages_.push_back(message);  // within the capacity reserved at open
    }
    block.midi_out = midi_out_messages_;
    block.midi_out_dropped = midi_out_dropped;
  }
  return block;
}

}  // namespace orvane
