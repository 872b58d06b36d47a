// What every test plug-in here needs besides its effect: the environment, the call log named by
// ORVANE_TEST_PLUGIN_LOG, printf-style formatting, the comma-separated option list of
// ORVANE_TEST_PLUGIN and a helper thread joined at once. Windows (mingw) only.
#pragma once

#include <windows.h>

#include <cstdarg>
#include <cstdio>
#include <string>
#include <string_view>

namespace orvane::test_plugin_support {

// One handle per DLL: each plug-in binary links its own copy of this inline variable.
inline HANDLE g_log = INVALID_HANDLE_VALUE;

inline std::wstring environment_w(const wchar_t* name) {
  DWORD size = GetEnvironmentVariableW(name, nullptr, 0);
  if (size == 0) return {};
  std::wstring value(size, L'\0');
  DWORD length = GetEnvironmentVariableW(name, value.data(), size);
  value.resize(length < size ? length : 0);
  return value;
}

inline std::string environment_a(const char* name) {
  DWORD size = GetEnvironmentVariableA(name, nullptr, 0);
  if (size == 0) return {};
  std::string value(size, '\0');
  DWORD length = GetEnvironmentVariableA(name, value.data(), size);
  value.resize(length < size ? length : 0);
  return value;
}

inline void close_log() {
  if (g_log != INVALID_HANDLE_VALUE) CloseHandle(g_log);
  g_log = INVALID_HANDLE_VALUE;
}

// Reopened at every entry-point call, so each load follows the current environment.
inline void open_log() {
  close_log();
  std::wstring path = environment_w(L"ORVANE_TEST_PLUGIN_LOG");
  if (path.empty()) return;
  if (path[0] == L'/') path.insert(0, L"Z:");  // a Unix path: Wine maps the file-system root to Z:
  g_log = CreateFileW(path.c_str(), FILE_APPEND_DATA,
                      FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_ALWAYS,
                      FILE_ATTRIBUTE_NORMAL, nullptr);
}

// One WriteFile per line: appends are atomic, so a reader never sees half a line and a killed
// process leaves only whole lines.
inline void log_text(std::string line) {
  if (g_log == INVALID_HANDLE_VALUE) return;
  line += '\n';
  DWORD written = 0;
  WriteFile(g_log, line.data(), static_cast<DWORD>(line.size()), &written, nullptr);
}

inline std::string format(const char* pattern, ...) {
  char buffer[512];
  va_list args;
  va_start(args, pattern);
  int n = std::vsnprintf(buffer, sizeof buffer, pattern, args);
  va_end(args);
  if (n < 0) return {};
  return std::string(buffer, static_cast<std::size_t>(n) < sizeof buffer ? n : sizeof buffer - 1);
}

// Hands each non-empty option of ORVANE_TEST_PLUGIN to apply(option); one it refuses is logged
// and otherwise ignored.
template <typename Apply>
void for_each_option(Apply apply) {
  std::string text = environment_a("ORVANE_TEST_PLUGIN");
  std::string_view rest(text);
  while (!rest.empty()) {
    std::size_t comma = rest.find(',');
    std::string_view option = rest.substr(0, comma);
    rest = comma == std::string_view::npos ? std::string_view{} : rest.substr(comma + 1);
    if (!option.empty() && !apply(option)) log_text("badoption " + std::string(option));
  }
}

// Runs body on a new thread and waits for it; false when the thread could not be started.
inline bool run_joined_thread(LPTHREAD_START_ROUTINE body) {
  HANDLE thread = CreateThread(nullptr, 0, body, nullptr, 0, nullptr);
  if (thread == nullptr) return false;
  WaitForSingleObject(thread, INFINITE);
  CloseHandle(thread);
  return true;
}

}  // namespace orvane::test_plugin_support
