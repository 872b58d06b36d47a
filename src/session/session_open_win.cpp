// Opening a plug-in on Windows: the path and file checks, the binary identity, loading the DLL
// and finding its entry point. The rest of opening is platform-independent (session.cpp).
#include <windows.h>

#include <array>
#include <bit>
#include <optional>
#include <span>
#include <string_view>

#include "codecs/sha256.hpp"
#include "core/fail.hpp"
#include "core/frame.hpp"
#include "core/schema.hpp"
#include "session/session.hpp"
#include "vst2/host_callback.hpp"
#include "win32/handles.hpp"
#include "win32/system_error.hpp"
#include "win32/wide.hpp"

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
constexpr char TITLE_SUFFIX[] = " \xC2\xB7 Orvane VST2";  // U+00B7 MIDDLE DOT in UTF-8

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
    if (*got == 0) return fail(SHORT_READ_TEXT);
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
  if (dos[0] != 'M' || dos[1] != 'Z') return fail(schema::text::EXPECTED_PE);
  if (auto moved = seek(file, load_le32(dos.data() + PE_OFFSET_FIELD)); !moved) return moved;
  std::array<std::uint8_t, 6> pe;
  if (auto read = read_exact(file, pe); !read) return fail("Read VST2 PE header: " + read.error());
  if (load_le32(pe.data()) != PE_SIGNATURE || load_le16(pe.data() + 4) != MACHINE_X86_64) {
    return fail(schema::text::BITNESS);
  }
  return {};
}

void free_library(void* module) noexcept { FreeLibrary(static_cast<HMODULE>(module)); }

std::expected<Library, std::string> load_library(const std::wstring& path) {
  // No error dialog box may appear for a DLL whose dependencies are missing.
  DWORD previous_mode = 0;
  const bool mode_set = SetThreadErrorMode(SEM_FAILCRITICALERRORS, &previous_mode);
  HMODULE module = LoadLibraryExW(path.c_str(), nullptr, LOAD_FLAGS);
  const DWORD error = module != nullptr ? ERROR_SUCCESS : GetLastError();
  if (mode_set) SetThreadErrorMode(previous_mode, nullptr);
  if (module != nullptr) return Library(module, free_library);
  return fail(error == ERROR_SUCCESS
                  ? "Load VST2 DLL: LoadLibraryExW failed, but system did not report the error"
                  : "Load VST2 DLL: LoadLibraryExW failed");
}

std::expected<vst2::EntryPoint, std::string> find_entry_point(const Library& library) {
  HMODULE module = static_cast<HMODULE>(library.get());
  FARPROC entry = GetProcAddress(module, "VSTPluginMain");
  if (!entry) entry = GetProcAddress(module, "main");
  if (entry) return std::bit_cast<vst2::EntryPoint>(entry);
  return fail(GetLastError() == ERROR_SUCCESS
                  ? "Find VST2 entry point: GetProcAddress failed, but system did not report the "
                    "error"
                  : "Find VST2 entry point: GetProcAddress failed");
}

// Lower-case hexadecimal SHA-256 of the DLL at `path` (a resolved, absolute path), after
// checking that it is an x86-64 PE file.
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

}  // namespace

std::expected<std::unique_ptr<Session>, std::string> Session::open(const json::Object& request) {
  const json::Value* plugin_value = json::find(request, "plugin");
  const std::string* path = plugin_value ? plugin_value->if_string() : nullptr;
  if (!path) return fail(schema::text::EXPECTED_PATH);
  const auto resolved = resolve_path(to_wide(*path));
  if (!resolved) return fail("Resolve VST2 path: " + resolved.error());
  if (!has_dll_extension(*resolved)) return fail(schema::text::EXPECTED_DLL);
  auto sha256 = binary_identity(*resolved);
  if (!sha256) return fail(sha256.error());
  const auto settings = open_settings(request);
  if (!settings) return fail(settings.error());
  // Set before loading, so the entry point and effOpen already see this open's values.
  publish_settings(settings->sample_rate, settings->block_size);

  auto library = load_library(*resolved);
  if (!library) return fail(library.error());
  const auto entry = find_entry_point(*library);
  if (!entry) return fail(entry.error());
  return start(*entry, std::move(*library), make_title(*resolved), std::move(*sha256), *settings);
}

}  // namespace orvane
