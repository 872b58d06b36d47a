// Opening a plug-in (checks, binary identity, loading, validation, start) and shutting it down.
#include <array>
#include <bit>
#include <optional>
#include <span>
#include <string_view>

#include "protocol_io/system_error.hpp"
#include "session/host_callback.hpp"
#include "session/session.hpp"
#include "session/sha256.hpp"
#include "session/text.hpp"

namespace orvane {
namespace {

constexpr DWORD SHARE_ALL = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;
// Dependencies come from the DLL's own directory, then the default directories; never from the
// current directory or PATH. Needs an absolute path.
constexpr DWORD LOAD_FLAGS = LOAD_LIBRARY_SEARCH_DLL_LOAD_DIR | LOAD_LIBRARY_SEARCH_DEFAULT_DIRS;
static_assert(LOAD_FLAGS == 0x1100);
constexpr std::size_t HASH_CHUNK_BYTES = 8192;
constexpr std::uint16_t MACHINE_X86_64 = 0x8664;
constexpr std::uint32_t PE_SIGNATURE = 0x00004550;  // "PE\0\0"
constexpr std::size_t PE_OFFSET_FIELD = 0x3C;
constexpr double MIN_SAMPLE_RATE = 8000.0;
constexpr double MAX_SAMPLE_RATE = 384000.0;
constexpr std::uint64_t MAX_BLOCK_SIZE = 8192;
constexpr std::int32_t MAX_PARAMS = 4096;
constexpr std::int32_t MAX_CHANNELS = 2;
constexpr char SHORT_READ[] = "failed to fill whole buffer";
constexpr char TITLE_SUFFIX[] = " \xC2\xB7 Orvane VST2";  // U+00B7 MIDDLE DOT in UTF-8

std::unexpected<std::string> fail(std::string text) { return std::unexpected(std::move(text)); }

std::wstring to_wide(std::string_view text) {
  const std::u16string units = utf8_to_utf16(text);
  return std::wstring(units.begin(), units.end());
}

std::string from_wide(std::wstring_view text) {
  return utf16_to_utf8(std::u16string(text.begin(), text.end()));
}

std::uint16_t load_le16(const std::uint8_t* p) { return std::uint16_t(p[0] | (p[1] << 8)); }

std::uint32_t load_le32(const std::uint8_t* p) {
  return std::uint32_t{p[0]} | (std::uint32_t{p[1]} << 8) | (std::uint32_t{p[2]} << 16) |
         (std::uint32_t{p[3]} << 24);
}

// The final absolute path of an existing file or directory, links resolved, as the system
// reports it for an open handle (with its \\?\ prefix, which LoadLibraryExW accepts).
std::expected<std::wstring, std::string> resolve_path(const std::wstring& path) {
  // A zero inside the text would make the system see a different, shorter path.
  if (path.find(L'\0') != std::wstring::npos) return fail(system_error_text(ERROR_INVALID_NAME));
  File handle(CreateFileW(path.c_str(), 0, SHARE_ALL, nullptr, OPEN_EXISTING,
                          FILE_FLAG_BACKUP_SEMANTICS, nullptr));
  if (!handle) return fail(last_system_error_text());
  std::wstring resolved(MAX_PATH, L'\0');
  for (;;) {
    const DWORD length = GetFinalPathNameByHandleW(
        handle.get(), resolved.data(), static_cast<DWORD>(resolved.size()), FILE_NAME_NORMALIZED);
    if (length == 0) return fail(last_system_error_text());
    if (length < resolved.size()) {
      resolved.resize(length);
      return resolved;
    }
    resolved.resize(std::size_t{length} + 1);  // too small: the needed size came back
  }
}

std::wstring_view file_name(std::wstring_view path) {
  const std::size_t slash = path.find_last_of(L"\\/");
  return slash == std::wstring_view::npos ? path : path.substr(slash + 1);
}

// Position of the dot before the extension; a name that begins with its only dot has none.
std::optional<std::size_t> extension_dot(std::wstring_view name) {
  const std::size_t dot = name.rfind(L'.');
  if (dot == std::wstring_view::npos || dot == 0) return std::nullopt;
  return dot;
}

bool has_dll_extension(std::wstring_view path) {
  const std::wstring_view name = file_name(path);
  const std::optional<std::size_t> dot = extension_dot(name);
  if (!dot) return false;
  const std::wstring_view extension = name.substr(*dot + 1);
  constexpr std::wstring_view DLL = L"dll";
  if (extension.size() != DLL.size()) return false;
  for (std::size_t i = 0; i < DLL.size(); ++i) {
    const wchar_t c = extension[i];
    const wchar_t lower = (c >= L'A' && c <= L'Z') ? wchar_t(c - L'A' + L'a') : c;
    if (lower != DLL[i]) return false;
  }
  return true;
}

std::string make_title(std::wstring_view resolved) {
  const std::wstring_view name = file_name(resolved);
  const std::optional<std::size_t> dot = extension_dot(name);
  return from_wide(dot ? name.substr(0, *dot) : name) + TITLE_SUFFIX;
}

// One ReadFile; 0 at the end of the file. A read cancelled on the way (the Win32 form of an
// interrupted read) is retried.
std::expected<std::size_t, std::string> read_some(const File& file,
                                                  std::span<std::uint8_t> buffer) {
  for (;;) {
    DWORD got = 0;
    if (ReadFile(file.get(), buffer.data(), static_cast<DWORD>(buffer.size()), &got, nullptr)) {
      return got;
    }
    const DWORD error = GetLastError();
    if (error == ERROR_HANDLE_EOF) return 0;
    if (error != ERROR_OPERATION_ABORTED) return fail(system_error_text(error));
  }
}

std::expected<void, std::string> read_exact(const File& file, std::span<std::uint8_t> buffer) {
  while (!buffer.empty()) {
    const auto got = read_some(file, buffer);
    if (!got) return fail(got.error());
    if (*got == 0) return fail(SHORT_READ);
    buffer = buffer.subspan(*got);
  }
  return {};
}

std::expected<void, std::string> seek(const File& file, std::uint32_t offset) {
  LARGE_INTEGER position;
  position.QuadPart = offset;
  if (!SetFilePointerEx(file.get(), position, nullptr, FILE_BEGIN))
    return fail(last_system_error_text());
  return {};
}

// Streams the file from its current position to its end; it is never held in memory whole.
std::expected<std::string, std::string> hash_rest(const File& file) {
  Sha256 sha;
  std::array<std::uint8_t, HASH_CHUNK_BYTES> chunk;
  for (;;) {
    const auto got = read_some(file, chunk);
    if (!got) return fail(got.error());
    if (*got == 0) return to_lower_hex(sha.finish());
    sha.update(chunk.data(), *got);
  }
}

// Only an x86-64 PE image can load into this worker.
std::expected<void, std::string> check_pe_headers(const File& file) {
  std::array<std::uint8_t, 64> dos;
  if (auto read = read_exact(file, dos); !read) {
    return fail("Read VST2 DOS header: " + read.error());
  }
  if (dos[0] != 'M' || dos[1] != 'Z') return fail("Expected a Windows PE DLL");
  if (auto moved = seek(file, load_le32(dos.data() + PE_OFFSET_FIELD)); !moved) return moved;
  std::array<std::uint8_t, 6> pe;
  if (auto read = read_exact(file, pe); !read) return fail("Read VST2 PE header: " + read.error());
  if (load_le32(pe.data()) != PE_SIGNATURE || load_le16(pe.data() + 4) != MACHINE_X86_64) {
    return fail("VST2 DLL and Windows worker bitness must match");
  }
  return {};
}

std::optional<double> requested_sample_rate(const json::Object& request) {
  const json::Value* value = json::find(request, "sample_rate");
  const std::optional<double> rate = value ? value->number() : std::nullopt;
  if (!rate || !(*rate >= MIN_SAMPLE_RATE && *rate <= MAX_SAMPLE_RATE)) return std::nullopt;
  return rate;
}

std::optional<std::uint64_t> requested_block_size(const json::Object& request) {
  const json::Value* value = json::find(request, "block_size");
  const std::uint64_t* block = value ? value->if_unsigned() : nullptr;
  if (!block || *block < 1 || *block > MAX_BLOCK_SIZE) return std::nullopt;
  return *block;
}

std::expected<Library, std::string> load_library(const std::wstring& path) {
  // No error dialog box may appear for a DLL whose dependencies are missing.
  DWORD previous_mode = 0;
  const bool mode_set = SetThreadErrorMode(SEM_FAILCRITICALERRORS, &previous_mode);
  Library library(LoadLibraryExW(path.c_str(), nullptr, LOAD_FLAGS));
  const DWORD error = library ? ERROR_SUCCESS : GetLastError();
  if (mode_set) SetThreadErrorMode(previous_mode, nullptr);
  if (library) return library;
  return fail(error == ERROR_SUCCESS
                  ? "Load VST2 DLL: LoadLibraryExW failed, but system did not report the error"
                  : "Load VST2 DLL: LoadLibraryExW failed");
}

std::expected<vst2::EntryPoint, std::string> find_entry_point(const Library& library) {
  FARPROC entry = GetProcAddress(library.get(), "VSTPluginMain");
  if (!entry) entry = GetProcAddress(library.get(), "main");
  if (entry) return std::bit_cast<vst2::EntryPoint>(entry);
  return fail(GetLastError() == ERROR_SUCCESS
                  ? "Find VST2 entry point: GetProcAddress failed, but system did not report the "
                    "error"
                  : "Find VST2 entry point: GetProcAddress failed");
}

bool valid_effect_address(const vst2::Effect* effect) {
  return effect != nullptr && std::bit_cast<std::uintptr_t>(effect) % alignof(vst2::Effect) == 0 &&
         effect->magic == vst2::MAGIC;
}

bool supported_counts(const vst2::Effect& effect) {
  return effect.numParams >= 0 && effect.numParams <= MAX_PARAMS && effect.numInputs >= 0 &&
         effect.numInputs <= MAX_CHANNELS && effect.numOutputs >= 1 &&
         effect.numOutputs <= MAX_CHANNELS && effect.numPrograms >= 0;
}

// Checks the record the entry point returned and copies what the worker keeps of it. On failure
// the DLL is unloaded without any call into the plug-in.
std::expected<Plugin, std::string> take_effect(vst2::Effect* effect, Library library) {
  if (!valid_effect_address(effect)) return fail("DLL did not return a valid VST2 effect");
  if (!effect->dispatcher) return fail("VST2 plug-in is missing its dispatcher");
  if (!effect->processReplacing) return fail("VST2 plug-in is missing processReplacing");
  if (!supported_counts(*effect)) return fail("Unsupported VST2 channels, parameters, or programs");
  Plugin plugin;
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

}  // namespace

std::expected<std::string, std::string> binary_identity(const std::wstring& path) {
  const File file(CreateFileW(path.c_str(), GENERIC_READ, SHARE_ALL, nullptr, OPEN_EXISTING,
                              FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!file) return fail("Open VST2 DLL: " + last_system_error_text());
  if (auto checked = check_pe_headers(file); !checked) return fail(checked.error());
  if (auto rewound = seek(file, 0); !rewound) return fail(rewound.error());
  auto digest = hash_rest(file);
  if (!digest) return fail("Hash VST2 DLL: " + digest.error());
  return digest;
}

std::expected<std::unique_ptr<Session>, std::string> Session::open(const json::Object& request) {
  const json::Value* plugin_value = json::find(request, "plugin");
  const std::string* path = plugin_value ? plugin_value->if_string() : nullptr;
  if (!path) return fail("Expected a Windows VST2 plug-in path");
  const auto resolved = resolve_path(to_wide(*path));
  if (!resolved) return fail("Resolve VST2 path: " + resolved.error());
  if (!has_dll_extension(*resolved)) return fail("Expected a Windows VST2 DLL");
  auto sha256 = binary_identity(*resolved);
  if (!sha256) return fail(sha256.error());

  const std::optional<double> rate = requested_sample_rate(request);
  if (!rate) return fail("Invalid VST2 sample rate");
  const std::optional<std::uint64_t> block = requested_block_size(request);
  if (!block) return fail("Invalid VST2 block size");
  // Set before loading, so the entry point and effOpen already see this open's values.
  SAMPLE_RATE.store(static_cast<std::uint32_t>(*rate), std::memory_order_relaxed);
  BLOCK_SIZE.store(static_cast<std::uint32_t>(*block), std::memory_order_relaxed);

  auto library = load_library(*resolved);
  if (!library) return fail(library.error());
  const auto entry = find_entry_point(*library);
  if (!entry) return fail(entry.error());
  auto plugin = take_effect((*entry)(host_callback), std::move(*library));
  if (!plugin) return fail(plugin.error());

  std::unique_ptr<Session> session(
      new Session(std::move(*plugin), make_title(*resolved), std::move(*sha256), *rate, *block));
  session->start();
  return session;
}

Session::Session(Plugin loaded, std::string title_text, std::string sha256, double rate,
                 std::size_t block)
    : plugin(std::move(loaded)),
      title(std::move(title_text)),
      binary_sha256(std::move(sha256)),
      event_block(std::make_unique<vst2::Events>()),
      sample_rate(rate),
      block_size(block) {
  // Processing never allocates: every buffer gets its full capacity here.
  input_buffer.reserve(block_size * plugin.num_inputs);
  output_buffer.reserve(block_size * plugin.num_outputs);
  midi_events.reserve(vst2::EVENTS_CAPACITY);
}

void Session::start() noexcept {
  plugin.dispatch(vst2::effOpen, 0, 0, nullptr, 0.0f);
  plugin.dispatch(vst2::effSetSampleRate, 0, 0, nullptr, static_cast<float>(sample_rate));
  plugin.dispatch(vst2::effSetBlockSize, 0, static_cast<std::intptr_t>(block_size), nullptr, 0.0f);
  plugin.dispatch(vst2::effMainsChanged, 0, 1, nullptr, 0.0f);
  plugin.dispatch(vst2::effStartProcess, 0, 0, nullptr, 0.0f);
}

// Frees what `owned` holds now, rather than when the member itself is destroyed.
template <class T>
void release_now(T& owned) noexcept {
  T().swap(owned);
}

// The shutdown order is written out: C++ would release the members in reverse declaration
// order, after this body.
Session::~Session() {
  // 1. An open editor window goes first, so the plug-in gets effEditClose before it stops.
  editor.hide(plugin);
  // 2. Stop and close the plug-in.
  plugin.dispatch(vst2::effStopProcess, 0, 0, nullptr, 0.0f);
  plugin.dispatch(vst2::effMainsChanged, 0, 0, nullptr, 0.0f);
  plugin.dispatch(vst2::effClose, 0, 0, nullptr, 0.0f);
  // 3. Unload the DLL. The editor holds no window any more, so it has nothing left to release.
  plugin.library.reset();
  // 4. What the session kept for the plug-in, in declared order.
  release_now(title);
  release_now(binary_sha256);
  release_now(input_buffer);
  release_now(output_buffer);
  event_block.reset();
  release_now(midi_events);
}

json::Object Session::editor_command(std::string_view op) {
  if (op == "hide_editor") {
    editor.hide(plugin);
    return json::Object{{"editor_open", false}};
  }
  if ((plugin.flags & vst2::effFlagsHasEditor) == 0) {
    return json::Object{{"editor_error", "This VST2 plug-in has no native editor"},
                        {"editor_open", false}};
  }
  auto toggled = editor.toggle(title, plugin);
  if (!toggled) return json::Object{{"editor_error", toggled.error()}, {"editor_open", false}};
  return json::Object{{"editor_open", *toggled}};
}

bool Session::has_editor_window() const { return editor.has_window(); }

void Session::pump_editor() {
  if (editor.has_window()) editor.pump(plugin);
}

json::Object Session::diagnostics() { return json::Object{{"architecture", WORKER_ARCHITECTURE}}; }

}  // namespace orvane
