// A minimal 2-in/2-out pass-through plug-in linked against ucrtbase.dll instead of msvcrt.dll,
// the way plug-ins built with other compilers are. Its only purpose is console output from a
// second C runtime: inside effOpen it writes "plugin-ucrt-puts" through puts and
// "plugin-ucrt-write" through _write(1, ...). Built without the mingw start-up code
// (-nostdlib, DllMain as the entry), so no C++ runtime features are used here.
#include <io.h>
#include <stdio.h>
#include <string.h>
#include <windows.h>

#include "vst2/vst2.hpp"

namespace {

using namespace orvane::vst2;

Effect g_effect;  // zero-initialised storage; filled by the entry point

constexpr int kLine = 64;
constexpr int kBurstLines = 1024;  // 64 KiB
bool g_spew = false;
volatile LONG g_stop = 0;
HANDLE g_thread = nullptr;

void print_through_ucrt() {
  puts("plugin-ucrt-puts");
  fflush(stdout);
  static const char kText[] = "plugin-ucrt-write\n";
  _write(1, kText, sizeof kText - 1);
}

// kBurstLines lines "TAG xxx...\n" of kLine bytes each, into `out`.
void fill_burst(char* out, const char* tag) {
  for (int line = 0; line < kBurstLines; ++line) {
    char* at = out + line * kLine;
    int i = 0;
    for (; tag[i] != '\0'; ++i) at[i] = tag[i];
    at[i++] = ' ';
    for (; i < kLine - 1; ++i) at[i] = 'x';
    at[kLine - 1] = '\n';
  }
}

// One burst through fwrite on stdout and one through _write(1, ...).
void spew(char* stream_burst, char* write_burst) {
  fwrite(stream_burst, 1, kLine * kBurstLines, stdout);
  fflush(stdout);
  _write(1, write_burst, kLine * kBurstLines);
}

char g_main_stream[kLine * kBurstLines];
char g_main_write[kLine * kBurstLines];
char g_thread_stream[kLine * kBurstLines];
char g_thread_write[kLine * kBurstLines];

DWORD WINAPI spew_thread(void*) {
  while (InterlockedCompareExchange(&g_stop, 0, 0) == 0) {
    spew(g_thread_stream, g_thread_write);
    Sleep(1);
  }
  return 0;
}

void read_options() {
  char text[512];
  DWORD length = GetEnvironmentVariableA("ORVANE_TEST_PLUGIN", text, sizeof text);
  g_spew = length > 0 && length < sizeof text && strstr(text, "spew") != nullptr;
}

void on_open() {
  print_through_ucrt();
  if (!g_spew) return;
  fill_burst(g_main_stream, "plugin-ucrt-noise-stream");
  fill_burst(g_main_write, "plugin-ucrt-noise-write");
  fill_burst(g_thread_stream, "plugin-ucrt-noise-thread-stream");
  fill_burst(g_thread_write, "plugin-ucrt-noise-thread-write");
  spew(g_main_stream, g_main_write);
  g_stop = 0;
  g_thread = CreateThread(nullptr, 0, spew_thread, nullptr, 0, nullptr);
}

void on_close() {
  if (g_thread == nullptr) return;
  InterlockedExchange(&g_stop, 1);
  WaitForSingleObject(g_thread, INFINITE);
  CloseHandle(g_thread);
  g_thread = nullptr;
}

std::intptr_t dispatcher(Effect*, std::int32_t opcode, std::int32_t, std::intptr_t, void*, float) {
  if (opcode == effOpen) on_open();
  if (opcode == effClose) on_close();
  return 0;
}

void process_replacing(Effect*, float** inputs, float** outputs, std::int32_t frames) {
  if (g_spew) spew(g_main_stream, g_main_write);
  for (int c = 0; c < 2; ++c) {
    if (inputs[c] == nullptr || outputs[c] == nullptr) continue;
    for (std::int32_t i = 0; i < frames; ++i) outputs[c][i] = inputs[c][i];
  }
}

}  // namespace

extern "C" __declspec(dllexport) Effect* VSTPluginMain(HostCallback) {
  read_options();
  g_effect.magic = MAGIC;
  g_effect.dispatcher = dispatcher;
  g_effect.processReplacing = process_replacing;
  g_effect.numInputs = 2;
  g_effect.numOutputs = 2;
  g_effect.uniqueID = 0x4F547563;  // 'OTuc'
  g_effect.version = 1;
  return &g_effect;
}

extern "C" BOOL WINAPI DllMain(HINSTANCE, DWORD, LPVOID) { return TRUE; }
