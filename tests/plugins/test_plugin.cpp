// A configurable VST 2 plug-in for the worker's tests. Its shape (counts, flags, broken records,
// odd parameter values, chunks, host queries, console output) comes from the environment
// variable ORVANE_TEST_PLUGIN, read each time the entry point runs; every call it receives is
// appended as one line to the file named by ORVANE_TEST_PLUGIN_LOG, so a test can check the
// exact call sequence afterwards. README.md in this folder lists the options and the log format.
#include <windows.h>

#include <atomic>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "plugin_support.hpp"
#include "vst2/vst2.hpp"

namespace {

using namespace orvane::vst2;
using namespace orvane::test_plugin_support;

enum class EffectMode { normal, null, misaligned, badmagic };
enum class WriteMode { all, channel0, nan, inf };
enum class NamesMode { plain, long_name, cp1252 };
enum class ChunkMode { none, bank, program, bank_oversized, zero, null_data, huge };
// A crash on cue: what goes wrong, and in which call.
enum class CrashKind { none, access, illegal, divide, stack, cpp_throw, thread, thread_stack };
enum class Site { none, entry, open, process, getchunk, setchunk, editopen, close, setparam };

struct Config {
  std::int32_t inputs = 2;
  std::int32_t outputs = 2;
  std::int32_t params = 2;
  std::int32_t programs = 0;
  std::int32_t flags = 0;
  std::int32_t unique_id = 0x4F547374;  // 'OTst'
  std::int32_t version = 1;
  std::int32_t delay = 0;
  EffectMode effect = EffectMode::normal;
  bool no_dispatcher = false;
  bool no_process = false;
  bool no_getparam = false;
  bool no_setparam = false;
  bool has_getvalue = false;
  float getvalue = 0.0f;
  bool quantise = false;
  NamesMode names = NamesMode::plain;
  bool query_entry = false;
  bool query_open = false;
  bool query_close = false;
  bool print = false;
  bool print_entry = false;
  WriteMode write = WriteMode::all;
  bool synth = false;
  ChunkMode chunk = ChunkMode::none;
  std::size_t chunk_size = 0;
  bool sizequery_thread = false;
  bool log_unload = false;
  bool query_identity = false;
  bool program_params = false;
  bool has_open_delay = false;
  std::int32_t open_delay = 0;
  bool has_open_io = false;
  std::int32_t open_inputs = 0;
  std::int32_t open_outputs = 0;
  CrashKind crash = CrashKind::none;
  Site crash_site = Site::none;
  Site hang = Site::none;
  std::size_t spew = 0;  // bytes per burst of console output
  std::int32_t callback_threads = 0;
};

constexpr std::size_t kMaxStoredParams = 65536;
constexpr std::size_t kOversizedChunk = 5'000'000;
constexpr float kDefaultValue = 0.5f;

struct State {
  Config config;
  HostCallback host = nullptr;
  Effect effect{};
  std::vector<float> values;
  std::intptr_t program = 0;
  std::vector<std::uint8_t> chunks[2];
  bool chunk_present[2] = {false, false};
  std::vector<MidiEvent> pending;  // MIDI events of the last effProcessEvents
  std::int32_t sample_rate = 0;    // as effSetSampleRate gave it, truncated
  std::int32_t block_size = 0;     // as effSetBlockSize gave it
};

State g_state;
alignas(16) unsigned char g_misaligned[sizeof(Effect) + 16];
std::uint8_t g_empty_chunk = 0;  // non-null address for zero-length chunks

// ---------------------------------------------------------------------------------------------
// Call log

std::uint32_t fnv1a32(const std::uint8_t* data, std::size_t size) {
  std::uint32_t hash = 2166136261u;
  for (std::size_t i = 0; i < size; ++i) hash = (hash ^ data[i]) * 16777619u;
  return hash;
}

// ---------------------------------------------------------------------------------------------
// Configuration

bool parse_int(std::string_view text, std::int32_t& out) {
  std::string copy(text);
  if (copy.empty()) return false;
  char* end = nullptr;
  long long value = std::strtoll(copy.c_str(), &end, 0);
  if (*end != '\0' || value < INT32_MIN || value > UINT32_MAX) return false;
  out = static_cast<std::int32_t>(static_cast<std::uint32_t>(value));  // 0xFFFFFFFF allowed
  return true;
}

bool parse_size(std::string_view text, std::size_t& out) {
  std::int32_t value = 0;
  if (!parse_int(text, value) || value < 0) return false;
  out = static_cast<std::size_t>(value);
  return true;
}

bool parse_float(std::string_view text, float& out) {
  if (text == "nan")
    out = std::numeric_limits<float>::quiet_NaN();
  else if (text == "inf")
    out = std::numeric_limits<float>::infinity();
  else if (text == "-inf")
    out = -std::numeric_limits<float>::infinity();
  else {
    std::string copy(text);
    char* end = nullptr;
    out = std::strtof(copy.c_str(), &end);
    return !copy.empty() && *end == '\0';
  }
  return true;
}

bool parse_pair(std::string_view text, std::int32_t& a, std::int32_t& b) {
  std::size_t colon = text.find(':');
  return colon != std::string_view::npos && parse_int(text.substr(0, colon), a) &&
         parse_int(text.substr(colon + 1), b);
}

bool parse_chunk(std::string_view value, Config& c) {
  if (value == "bank_oversized") {
    c.chunk = ChunkMode::bank_oversized;
    return true;
  }
  if (value == "zero") {
    c.chunk = ChunkMode::zero;
    return true;
  }
  if (value == "huge") {
    c.chunk = ChunkMode::huge;
    return true;
  }
  if (value.starts_with("null:")) {
    c.chunk = ChunkMode::null_data;
    return parse_size(value.substr(5), c.chunk_size);
  }
  if (value.starts_with("bank:")) {
    c.chunk = ChunkMode::bank;
    return parse_size(value.substr(5), c.chunk_size);
  }
  if (value.starts_with("program:")) {
    c.chunk = ChunkMode::program;
    return parse_size(value.substr(8), c.chunk_size);
  }
  return false;
}

// The value named `text` in a table of names, into `out`.
template <typename T, std::size_t N>
bool find_named(std::string_view text, const std::pair<std::string_view, T> (&table)[N], T& out) {
  for (const auto& [name, value] : table) {
    if (text == name) {
      out = value;
      return true;
    }
  }
  return false;
}

bool parse_site(std::string_view text, Site& out) {
  static constexpr std::pair<std::string_view, Site> kSites[] = {
      {"entry", Site::entry},       {"open", Site::open},         {"process", Site::process},
      {"getchunk", Site::getchunk}, {"setchunk", Site::setchunk}, {"editopen", Site::editopen},
      {"close", Site::close},       {"setparam", Site::setparam},
  };
  return find_named(text, kSites, out);
}

// "KIND@SITE", e.g. "access@process".
bool parse_crash(std::string_view text, Config& c) {
  static constexpr std::pair<std::string_view, CrashKind> kKinds[] = {
      {"access", CrashKind::access},
      {"illegal", CrashKind::illegal},
      {"divide", CrashKind::divide},
      {"stack", CrashKind::stack},
      {"throw", CrashKind::cpp_throw},
      {"thread", CrashKind::thread},
      {"thread_stack", CrashKind::thread_stack},
  };
  std::size_t at = text.find('@');
  return at != std::string_view::npos && parse_site(text.substr(at + 1), c.crash_site) &&
         find_named(text.substr(0, at), kKinds, c.crash);
}

bool apply_flag_option(std::string_view key, Config& c) {
  struct Entry {
    std::string_view name;
    bool Config::*member;
  };
  static constexpr Entry kFlags[] = {
      {"no_dispatcher", &Config::no_dispatcher},
      {"no_process", &Config::no_process},
      {"no_getparam", &Config::no_getparam},
      {"no_setparam", &Config::no_setparam},
      {"quantise", &Config::quantise},
      {"query_entry", &Config::query_entry},
      {"query_open", &Config::query_open},
      {"query_close", &Config::query_close},
      {"print", &Config::print},
      {"print_entry", &Config::print_entry},
      {"synth", &Config::synth},
      {"sizequery_thread", &Config::sizequery_thread},
      {"log_unload", &Config::log_unload},
      {"query_identity", &Config::query_identity},
      {"program_params", &Config::program_params},
  };
  for (const Entry& entry : kFlags) {
    if (key == entry.name) {
      c.*(entry.member) = true;
      return true;
    }
  }
  return false;
}

bool apply_value_option(std::string_view key, std::string_view value, Config& c) {
  if (key == "inputs") return parse_int(value, c.inputs);
  if (key == "outputs") return parse_int(value, c.outputs);
  if (key == "params") return parse_int(value, c.params);
  if (key == "programs") return parse_int(value, c.programs);
  if (key == "flags") return parse_int(value, c.flags);
  if (key == "unique_id") return parse_int(value, c.unique_id);
  if (key == "version") return parse_int(value, c.version);
  if (key == "delay") return parse_int(value, c.delay);
  if (key == "open_delay") return c.has_open_delay = parse_int(value, c.open_delay);
  if (key == "open_io") return c.has_open_io = parse_pair(value, c.open_inputs, c.open_outputs);
  if (key == "getvalue") return c.has_getvalue = parse_float(value, c.getvalue);
  if (key == "chunk") return parse_chunk(value, c);
  if (key == "crash") return parse_crash(value, c);
  if (key == "hang") return parse_site(value, c.hang);
  if (key == "spew") return parse_size(value, c.spew);
  if (key == "callback_threads") return parse_int(value, c.callback_threads);
  if (key == "effect") {
    if (value == "null")
      c.effect = EffectMode::null;
    else if (value == "misaligned")
      c.effect = EffectMode::misaligned;
    else if (value == "badmagic")
      c.effect = EffectMode::badmagic;
    else
      return false;
    return true;
  }
  if (key == "names") {
    if (value == "long")
      c.names = NamesMode::long_name;
    else if (value == "cp1252")
      c.names = NamesMode::cp1252;
    else
      return false;
    return true;
  }
  if (key == "write") {
    if (value == "channel0")
      c.write = WriteMode::channel0;
    else if (value == "nan")
      c.write = WriteMode::nan;
    else if (value == "inf")
      c.write = WriteMode::inf;
    else
      return false;
    return true;
  }
  return false;
}

bool apply_option(std::string_view option, Config& c) {
  std::size_t equals = option.find('=');
  if (equals == std::string_view::npos) return apply_flag_option(option, c);
  return apply_value_option(option.substr(0, equals), option.substr(equals + 1), c);
}

Config read_config() {
  Config config;
  for_each_option([&](std::string_view option) { return apply_option(option, config); });
  if (config.synth) config.flags |= effFlagsIsSynth;
  if (config.chunk != ChunkMode::none) config.flags |= effFlagsProgramChunks;
  return config;
}

// ---------------------------------------------------------------------------------------------
// Host queries and console output

void query_host(Effect* effect) {
  static constexpr std::int32_t kOpcodes[] = {1, 16, 17, 0, 7, 13, 23, 32, 33, 37, 18, 99, -1};
  static char can_do[] = "receiveVstMidiEvent";
  for (std::int32_t opcode : kOpcodes) {
    char text[256] = {};
    void* ptr = nullptr;
    if (opcode == audioMasterGetVendorString || opcode == audioMasterGetProductString) ptr = text;
    if (opcode == audioMasterCanDo) ptr = can_do;
    std::intptr_t result = g_state.host ? g_state.host(effect, opcode, 0, 0, ptr, 0.0f) : 0;
    log_text(format("host %d %lld", opcode, static_cast<long long>(result)));
  }
}

// The host's vendor, product and version, texts included.
void query_identity(Effect* effect) {
  for (std::int32_t opcode : {32, 33}) {
    char text[64] = {};
    std::intptr_t result = g_state.host ? g_state.host(effect, opcode, 0, 0, text, 0.0f) : 0;
    log_text(format("host %d %lld %s", opcode, static_cast<long long>(result), text));
  }
  std::intptr_t version = g_state.host ? g_state.host(effect, 34, 0, 0, nullptr, 0.0f) : 0;
  log_text(format("host 34 %lld", static_cast<long long>(version)));
}

void print_stdout() {
  std::printf("plugin-stdout-crt\n");
  std::fflush(stdout);
  std::puts("plugin-stdout-crt");
  std::fflush(stdout);
  static constexpr char kText[] = "plugin-stdout-win32\n";
  DWORD written = 0;
  WriteFile(GetStdHandle(STD_OUTPUT_HANDLE), kText, sizeof kText - 1, &written, nullptr);
}

DWORD WINAPI size_query_thread(void*) {
  std::intptr_t result =
      g_state.host ? g_state.host(&g_state.effect, audioMasterSizeWindow, 640, 480, nullptr, 0.0f)
                   : 0;
  log_text(format("host 15 %lld thread", static_cast<long long>(result)));
  return 0;
}

// Joined before effOpen returns, so the log line is always there once the open is done.
void run_size_query_thread() {
  if (!run_joined_thread(size_query_thread)) log_text("host 15 none thread");
}

// ---------------------------------------------------------------------------------------------
// Hostile behaviour: crashes and hangs on cue, console noise, host calls from threads of its own

volatile std::uintptr_t g_bad_address = 0x10;  // volatile: the compiler cannot see the fault
volatile int g_zero = 0;
volatile int g_seven = 7;  // 1 / x would compile to a comparison, never to a division
volatile int g_sink = 0;

[[gnu::noinline]] int overflow_stack(int depth) {
  volatile char frame[4096];
  frame[0] = static_cast<char>(depth);
  if (g_zero == 1) return frame[0];  // never true; keeps the recursion from being folded away
  return overflow_stack(depth + 1) + frame[0];
}

void access_violation() { *reinterpret_cast<volatile int*>(g_bad_address) = 1; }

DWORD WINAPI crashing_thread(void*) {
  access_violation();
  return 0;
}

DWORD WINAPI overflowing_thread(void*) {
  g_sink = overflow_stack(0);
  return 0;
}

[[gnu::noinline]] void crash_now(CrashKind kind) {
  switch (kind) {
    case CrashKind::none:
      return;
    case CrashKind::access:
      access_violation();
      return;
    case CrashKind::illegal:
      asm volatile("ud2");
      return;
    case CrashKind::divide:
      g_sink = g_seven / g_zero;
      return;
    case CrashKind::stack:
      g_sink = overflow_stack(0);
      return;
    case CrashKind::cpp_throw:
      throw std::runtime_error("test plug-in exception");
    case CrashKind::thread:
      run_joined_thread(crashing_thread);  // the crash there ends the process meanwhile
      return;
    case CrashKind::thread_stack:
      run_joined_thread(overflowing_thread);
      return;
  }
}

// Called in each call the options can name: crashes or hangs there when asked to.
void hostile(Site site) {
  const Config& c = g_state.config;
  if (c.crash_site == site) {
    log_text("crash");
    crash_now(c.crash);
  }
  if (c.hang == site) {
    log_text("hang");
    for (;;) Sleep(INFINITE);
  }
}

// Lines of 64 bytes, "TAG xxx...\n", `bytes` of them rounded up to whole lines.
std::string noise_burst(std::string_view tag, std::size_t bytes) {
  constexpr std::size_t kLine = 64;
  std::string line(tag);
  line += ' ';
  line.resize(kLine - 1, 'x');
  line += '\n';
  std::string burst;
  burst.reserve(bytes + kLine);
  while (burst.size() < bytes) burst += line;
  return burst;
}

// One burst through the C runtime's stdout and one through the standard output handle.
void spew(std::string_view crt_tag, std::string_view win32_tag) {
  const std::size_t bytes = g_state.config.spew;
  if (bytes == 0) return;
  const std::string crt = noise_burst(crt_tag, bytes);
  std::fwrite(crt.data(), 1, crt.size(), stdout);
  std::fflush(stdout);
  const std::string win32 = noise_burst(win32_tag, bytes);
  DWORD written = 0;
  WriteFile(GetStdHandle(STD_OUTPUT_HANDLE), win32.data(), static_cast<DWORD>(win32.size()),
            &written, nullptr);
}

// Threads of the plug-in's own that run between two dispatcher calls, stopped and joined by
// `stop_threads`.
struct OwnThreads {
  std::vector<HANDLE> handles;
  std::atomic<bool> stop{false};
  std::atomic<long long> calls{0};
  std::atomic<long long> wrong{0};
};
OwnThreads g_noise_threads;
OwnThreads g_callback_threads;

void start_threads(OwnThreads& threads, LPTHREAD_START_ROUTINE body, std::int32_t count) {
  threads.stop = false;
  threads.calls = 0;
  threads.wrong = 0;
  for (std::int32_t i = 0; i < count; ++i) {
    HANDLE thread = CreateThread(nullptr, 0, body, nullptr, 0, nullptr);
    if (thread != nullptr) threads.handles.push_back(thread);
  }
}

void stop_threads(OwnThreads& threads) {
  threads.stop = true;
  for (HANDLE thread : threads.handles) {
    WaitForSingleObject(thread, INFINITE);
    CloseHandle(thread);
  }
  threads.handles.clear();
}

DWORD WINAPI noise_thread(void*) {
  while (!g_noise_threads.stop) {
    spew("plugin-noise-thread-crt", "plugin-noise-thread-win32");
    Sleep(1);
  }
  return 0;
}

// What the host must answer off the main thread: opcode 15 is refused there.
std::intptr_t expected_answer(std::int32_t opcode) {
  switch (opcode) {
    case audioMasterVersion:
      return 2400;
    case audioMasterGetSampleRate:
      return g_state.sample_rate;
    case audioMasterGetBlockSize:
      return g_state.block_size;
    default:
      return 0;
  }
}

DWORD WINAPI callback_thread(void*) {
  static constexpr std::int32_t kOpcodes[] = {1, 15, 16, 17, 0, 7, 13, 99, -1, 0x7FFFFFFF};
  while (!g_callback_threads.stop) {
    for (std::int32_t opcode : kOpcodes) {
      std::intptr_t answer = g_state.host(&g_state.effect, opcode, 640, 480, nullptr, 0.0f);
      if (answer != expected_answer(opcode)) ++g_callback_threads.wrong;
      ++g_callback_threads.calls;
    }
  }
  return 0;
}

void on_start_process() {
  if (g_state.config.callback_threads > 0 && g_state.host != nullptr) {
    start_threads(g_callback_threads, callback_thread, g_state.config.callback_threads);
  }
}

void on_stop_process() {
  if (g_callback_threads.handles.empty()) return;
  stop_threads(g_callback_threads);
  log_text(format("callbacks %lld %lld", g_callback_threads.calls.load(),
                  g_callback_threads.wrong.load()));
}

// ---------------------------------------------------------------------------------------------
// Parameters

float stored_value(std::int32_t index) {
  if (index < 0 || static_cast<std::size_t>(index) >= g_state.values.size()) return 0.0f;
  return g_state.values[index];
}

void write_text(void* ptr, const char* text) {
  if (ptr != nullptr) std::snprintf(static_cast<char*>(ptr), PARAM_TEXT_BYTES, "%s", text);
}

void write_param_name(std::int32_t index, void* ptr) {
  if (ptr == nullptr) return;
  switch (g_state.config.names) {
    case NamesMode::long_name:
      std::memset(ptr, 'a', PARAM_TEXT_BYTES);  // deliberately no terminating zero
      return;
    case NamesMode::cp1252:
      write_text(ptr, "Angle 90\xB0");  // a degree sign in a single-byte code page
      return;
    case NamesMode::plain:
      write_text(ptr, format("Param %d", index).c_str());
      return;
  }
}

void set_parameter(Effect*, std::int32_t index, float value) {
  log_text(format("set %d %.9g", index, static_cast<double>(value)));
  hostile(Site::setparam);
  if (index < 0 || static_cast<std::size_t>(index) >= g_state.values.size()) return;
  if (g_state.config.quantise) value = std::round(value * 4.0f) / 4.0f;
  g_state.values[index] = value;
}

float get_parameter(Effect*, std::int32_t index) {
  log_text(format("get %d", index));
  if (g_state.config.has_getvalue) return g_state.config.getvalue;
  return stored_value(index);
}

// ---------------------------------------------------------------------------------------------
// Chunks

void fill_pattern(std::vector<std::uint8_t>& bytes, std::size_t size) {
  bytes.resize(size);
  for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<std::uint8_t>((i * 7 + 3) & 0xFF);
}

void prepare_chunks() {
  const Config& c = g_state.config;
  switch (c.chunk) {
    case ChunkMode::none:
      return;
    case ChunkMode::bank:
      fill_pattern(g_state.chunks[0], c.chunk_size);
      g_state.chunk_present[0] = true;
      return;
    case ChunkMode::program:
      fill_pattern(g_state.chunks[1], c.chunk_size);
      g_state.chunk_present[1] = true;
      return;
    case ChunkMode::bank_oversized:
      fill_pattern(g_state.chunks[0], kOversizedChunk);
      g_state.chunk_present[0] = true;
      return;
    case ChunkMode::zero:
    case ChunkMode::null_data:
    case ChunkMode::huge:
      g_state.chunk_present[0] = g_state.chunk_present[1] = true;
      return;
  }
}

void release_chunks() {
  for (int scope = 0; scope < 2; ++scope) {
    std::vector<std::uint8_t>().swap(g_state.chunks[scope]);
    g_state.chunk_present[scope] = false;
  }
}

std::intptr_t get_chunk(std::int32_t index, void* ptr) {
  std::size_t length = 0;
  void* data = nullptr;
  if ((index == 0 || index == 1) && g_state.chunk_present[index]) {
    std::vector<std::uint8_t>& chunk = g_state.chunks[index];
    length = chunk.size();
    data = chunk.empty() ? &g_empty_chunk : chunk.data();
  }
  std::intptr_t reported = static_cast<std::intptr_t>(length);
  if (g_state.config.chunk == ChunkMode::null_data) {  // a size, but no data
    data = nullptr;
    reported = static_cast<std::intptr_t>(g_state.config.chunk_size);
  }
  if (g_state.config.chunk == ChunkMode::huge) {  // one byte of memory, claimed to be 1 TiB
    data = &g_empty_chunk;
    reported = std::intptr_t{1} << 40;
  }
  if (ptr != nullptr) *static_cast<void**>(ptr) = data;
  log_text(format("getchunk %d %lld", index, static_cast<long long>(reported)));
  hostile(Site::getchunk);
  return reported;
}

std::intptr_t set_chunk(std::int32_t index, std::intptr_t value, void* ptr) {
  const auto* bytes = static_cast<const std::uint8_t*>(ptr);
  std::size_t length = bytes != nullptr && value > 0 ? static_cast<std::size_t>(value) : 0;
  log_text(format("setchunk %lld %d %08x", static_cast<long long>(value), index,
                  fnv1a32(bytes, length)));
  hostile(Site::setchunk);
  if (index == 0 || index == 1) {
    g_state.chunks[index].assign(bytes, bytes + length);
    g_state.chunk_present[index] = true;
  }
  return 1;
}

// ---------------------------------------------------------------------------------------------
// Events and audio

std::string describe_event(const MidiEvent* event) {
  if (event == nullptr) return "null";
  if (event->type != kVstMidiType) return format("t%d", event->type);
  return format("%d:%u:%u:%u", event->deltaFrames, event->midiData[0], event->midiData[1],
                event->midiData[2]);
}

std::intptr_t process_events(void* ptr) {
  g_state.pending.clear();
  const auto* events = static_cast<const Events*>(ptr);
  if (events == nullptr) {
    log_text("events null");
    return 0;
  }
  std::int32_t count = events->num_events;
  std::string line = format("events %d", count);
  std::int32_t shown = count < 0 ? 0 : (count > 1024 ? 1024 : count);
  for (std::int32_t i = 0; i < shown; ++i) {
    const MidiEvent* event = events->events[i];
    line += ' ';
    line += describe_event(event);
    if (event != nullptr && event->type == kVstMidiType) g_state.pending.push_back(*event);
  }
  log_text(std::move(line));
  return 1;
}

void process_pass_through(float** inputs, float** outputs, std::int32_t frames) {
  const Effect& e = g_state.effect;
  float gain = e.numParams > 0 ? stored_value(0) * 2.0f : 1.0f;
  for (std::int32_t c = 0; c < 2 && c < e.numOutputs; ++c) {
    float* out = outputs[c];
    if (out == nullptr) continue;
    if (c > 0 && g_state.config.write == WriteMode::channel0) continue;
    std::int32_t source = c < e.numInputs ? c : e.numInputs - 1;
    const float* in = inputs != nullptr && source >= 0 && source < 2 ? inputs[source] : nullptr;
    for (std::int32_t i = 0; i < frames; ++i) out[i] = in != nullptr ? in[i] * gain : 0.0f;
  }
}

// Encodes each event as one exact integer sample: status * 16384 + data1 * 128 + data2.
void process_synth(float** outputs, std::int32_t frames) {
  const Effect& e = g_state.effect;
  for (std::int32_t c = 0; c < 2 && c < e.numOutputs; ++c) {
    if (outputs[c] == nullptr) continue;
    if (c > 0 && g_state.config.write == WriteMode::channel0) continue;
    for (std::int32_t i = 0; i < frames; ++i) outputs[c][i] = 0.0f;
  }
  if (outputs[0] == nullptr) return;
  for (const MidiEvent& event : g_state.pending) {
    if (event.deltaFrames < 0 || event.deltaFrames >= frames) continue;
    outputs[0][event.deltaFrames] =
        static_cast<float>(event.midiData[0] * 16384 + event.midiData[1] * 128 + event.midiData[2]);
  }
}

void process_replacing(Effect*, float** inputs, float** outputs, std::int32_t frames) {
  auto present = [](float** channels, int c) {
    return channels != nullptr && channels[c] != nullptr;
  };
  log_text(format("process %d %d %d %d %d", frames, present(inputs, 0), present(inputs, 1),
                  present(outputs, 0), present(outputs, 1)));
  hostile(Site::process);
  spew("plugin-noise-crt", "plugin-noise-win32");
  if (outputs == nullptr || frames <= 0) return;
  if (g_state.config.synth) {
    process_synth(outputs, frames);
  } else {
    process_pass_through(inputs, outputs, frames);
  }
  g_state.pending.clear();
  WriteMode write = g_state.config.write;
  if (outputs[0] != nullptr && (write == WriteMode::nan || write == WriteMode::inf)) {
    outputs[0][0] = write == WriteMode::nan ? std::numeric_limits<float>::quiet_NaN()
                                            : std::numeric_limits<float>::infinity();
  }
}

// ---------------------------------------------------------------------------------------------
// Dispatcher

void on_open() {
  const Config& c = g_state.config;
  prepare_chunks();
  if (c.query_open) query_host(&g_state.effect);
  if (c.query_identity) query_identity(&g_state.effect);
  if (c.print) print_stdout();
  if (c.sizequery_thread) run_size_query_thread();
  if (c.has_open_delay) g_state.effect.initialDelay = c.open_delay;
  if (c.has_open_io) {
    g_state.effect.numInputs = c.open_inputs;
    g_state.effect.numOutputs = c.open_outputs;
  }
  spew("plugin-noise-crt", "plugin-noise-win32");
  if (c.spew > 0) start_threads(g_noise_threads, noise_thread, 1);
  hostile(Site::open);
}

void on_close() {
  hostile(Site::close);
  if (g_state.config.query_close) query_host(&g_state.effect);
  stop_threads(g_noise_threads);
  release_chunks();
}

std::intptr_t dispatcher(Effect*, std::int32_t opcode, std::int32_t index, std::intptr_t value,
                         void* ptr, float opt) {
  log_text(format("dispatch %d %d %lld %.9g", opcode, index, static_cast<long long>(value),
                  static_cast<double>(opt)));
  switch (opcode) {
    case effOpen:
      on_open();
      return 0;
    case effClose:
      on_close();
      return 0;
    case effSetProgram:
      g_state.program = value;
      if (g_state.config.program_params) {
        for (float& stored : g_state.values) stored = static_cast<float>(value) / 8.0f;
      }
      return 0;
    case effGetProgramNameIndexed:
      if (index < 0 || index >= g_state.config.programs) return 0;
      write_text(ptr, format("Program %d", index).c_str());
      return 1;
    case effGetEffectName:
      write_text(ptr, "Orvane Test");
      return 1;
    case effGetVendorString:
      write_text(ptr, "Orvane Tests");
      return 1;
    case effGetProductString:
      write_text(ptr, "Test Plug-in");
      return 1;
    case effGetVendorVersion:
      return 1234;
    case effSetSampleRate:
      g_state.sample_rate = static_cast<std::int32_t>(opt);
      return 0;
    case effSetBlockSize:
      g_state.block_size = static_cast<std::int32_t>(value);
      return 0;
    case effEditOpen:
      hostile(Site::editopen);
      return 0;
    case effStartProcess:
      on_start_process();
      return 0;
    case effStopProcess:
      on_stop_process();
      return 0;
    case effGetProgram:
      return g_state.program;
    case effGetParamName:
      write_param_name(index, ptr);
      return 0;
    case effGetParamLabel:
      write_text(ptr, index % 2 == 0 ? "dB" : "%");
      return 0;
    case effGetParamDisplay:
      write_text(ptr, format("%.3f", static_cast<double>(stored_value(index))).c_str());
      return 0;
    case effGetChunk:
      return get_chunk(index, ptr);
    case effSetChunk:
      return set_chunk(index, value, ptr);
    case effProcessEvents:
      return process_events(ptr);
    default:
      return 0;  // editor and every other opcode: logged above, nothing else to do
  }
}

// ---------------------------------------------------------------------------------------------
// Entry point

void reset_state(HostCallback host) {
  release_chunks();
  g_state.config = read_config();
  g_state.host = host;
  g_state.program = 0;
  g_state.pending.clear();
  g_state.pending.reserve(EVENTS_CAPACITY);
  std::int32_t params = g_state.config.params;
  std::size_t stored = params <= 0 ? 0 : static_cast<std::size_t>(params);
  if (stored > kMaxStoredParams) stored = kMaxStoredParams;
  g_state.values.assign(stored, kDefaultValue);
}

void build_effect() {
  const Config& c = g_state.config;
  Effect& e = g_state.effect;
  e = Effect{};
  e.magic = c.effect == EffectMode::badmagic ? 0x50747356 : MAGIC;  // byte-swapped magic
  e.dispatcher = c.no_dispatcher ? nullptr : dispatcher;
  e.setParameter = c.no_setparam ? nullptr : set_parameter;
  e.getParameter = c.no_getparam ? nullptr : get_parameter;
  e.processReplacing = c.no_process ? nullptr : process_replacing;
  e.numPrograms = c.programs;
  e.numParams = c.params;
  e.numInputs = c.inputs;
  e.numOutputs = c.outputs;
  e.flags = c.flags;
  e.initialDelay = c.delay;
  e.uniqueID = c.unique_id;
  e.version = c.version;
}

}  // namespace

// Exported under the names "VSTPluginMain" and/or "main" by the .def file of each build.
extern "C" Effect* orvane_test_entry(HostCallback host) {
  open_log();
  log_text("entry");
  reset_state(host);
  const Config& c = g_state.config;
  if (c.print_entry) print_stdout();
  if (c.query_entry) query_host(nullptr);
  hostile(Site::entry);
  build_effect();
  switch (c.effect) {
    case EffectMode::null:
      return nullptr;
    case EffectMode::misaligned:
      // A complete record, only at an address that is 4 bytes off an 8-byte boundary.
      std::memcpy(g_misaligned + 4, &g_state.effect, sizeof(Effect));
      return reinterpret_cast<Effect*>(g_misaligned + 4);
    default:
      return &g_state.effect;
  }
}

// The options are read at attach too, so that an unload is logged even when no entry point ran.
// A null `reserved` on detach means FreeLibrary, not the end of the process.
extern "C" BOOL WINAPI DllMain(HINSTANCE, DWORD reason, LPVOID reserved) {
  namespace support = orvane::test_plugin_support;
  if (reason == DLL_PROCESS_ATTACH) g_state.config = read_config();
  if (reason == DLL_PROCESS_DETACH) {
    if (reserved == nullptr && g_state.config.log_unload) {
      if (support::g_log == INVALID_HANDLE_VALUE) support::open_log();
      support::log_text("unload");
    }
    support::close_log();
  }
  return TRUE;
}
