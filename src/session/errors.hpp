// The session's fixed error texts, each written once. Texts that carry a system's message are
// built where the system call fails.
#pragma once

#include <cstdint>
#include <string>

namespace orvane::errors {

// Opening.
inline constexpr char EXPECTED_PATH[] = "Expected a Windows VST2 plug-in path";
inline constexpr char EXPECTED_DLL[] = "Expected a Windows VST2 DLL";
inline constexpr char EXPECTED_PE[] = "Expected a Windows PE DLL";
inline constexpr char BITNESS[] = "VST2 DLL and Windows worker bitness must match";
inline constexpr char SAMPLE_RATE[] = "Invalid VST2 sample rate";
inline constexpr char BLOCK_SIZE[] = "Invalid VST2 block size";
inline constexpr char INVALID_EFFECT[] = "DLL did not return a valid VST2 effect";
inline constexpr char NO_DISPATCHER[] = "VST2 plug-in is missing its dispatcher";
inline constexpr char NO_PROCESS_REPLACING[] = "VST2 plug-in is missing processReplacing";
inline constexpr char UNSUPPORTED_COUNTS[] = "Unsupported VST2 channels, parameters, or programs";
// With the channel layout granted, the count that is out of range and its limits.
inline std::string unsupported_count(const char* what, std::int32_t count, std::int64_t low,
                                     std::int64_t high) {
  return std::string("Unsupported VST2 ") + what + " count " + std::to_string(count) +
         " (the limits are " + std::to_string(low) + " to " + std::to_string(high) + ")";
}

// Parameters.
inline constexpr char PARAMETER_INDEX[] = "Invalid VST2 parameter index";
inline constexpr char PARAMETER_UPDATE[] = "Invalid VST2 parameter update";
inline constexpr char PARAMETER_UPDATES[] = "Invalid VST2 parameter updates";
inline constexpr char PARAMETER_VALUE[] = "Invalid VST2 parameter value";

// Processing.
inline constexpr char FRAME_COUNT[] = "Invalid VST2 audio frame count";
inline constexpr char PAYLOAD_SIZE[] = "Invalid VST2 audio payload size";
inline constexpr char NON_FINITE_INPUT[] = "Non-finite input audio";
inline constexpr char MIDI_EVENT_COUNT[] = "Invalid VST2 MIDI event count";
inline constexpr char MIDI_EVENT[] = "Invalid VST2 MIDI event";
inline constexpr char NON_FINITE_OUTPUT[] = "Non-finite plug-in audio";
inline constexpr char TRANSPORT[] = "Invalid VST2 transport";

// State documents.
inline constexpr char STATE_INCOMPATIBLE[] = "State is incompatible with this VST2 DLL";
inline constexpr char STATE_KIND[] = "State representation is incompatible with this VST2 DLL";
inline constexpr char STATE_DATA[] = "Invalid or oversized VST2 state chunk";
inline constexpr char STATE_ENCODING[] = "Invalid VST2 state encoding";
inline constexpr char STATE_CHUNK_SIZE[] = "Invalid VST2 state chunk size";
inline constexpr char CHUNK_SCOPE[] = "Invalid VST2 chunk scope";
inline constexpr char PARAMETER_STATE[] = "Invalid VST2 parameter state";
inline constexpr char PROGRAM[] = "Invalid VST2 program";

// Editor.
inline constexpr char NO_EDITOR[] = "This VST2 plug-in has no native editor";

}  // namespace orvane::errors
