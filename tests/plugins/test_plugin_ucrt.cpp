// A minimal 2-in/2-out pass-through plug-in linked against ucrtbase.dll instead of msvcrt.dll,
// the way plug-ins built with other compilers are. Its only purpose is console output from a
// second C runtime: inside effOpen it writes "plugin-ucrt-puts" through puts and
// "plugin-ucrt-write" through _write(1, ...). Built without the mingw start-up code
// (-nostdlib, DllMain as the entry), so no C++ runtime features are used here.
#include <io.h>
#include <stdio.h>
#include <windows.h>

#include "vst2/vst2.hpp"

namespace {

using namespace orvane::vst2;

Effect g_effect;  // zero-initialised storage; filled by the entry point

void print_through_ucrt() {
  puts("plugin-ucrt-puts");
  fflush(stdout);
  static const char kText[] = "plugin-ucrt-write\n";
  _write(1, kText, sizeof kText - 1);
}

std::intptr_t dispatcher(Effect*, std::int32_t opcode, std::int32_t, std::intptr_t, void*, float) {
  if (opcode == effOpen) print_through_ucrt();
  return 0;
}

void process_replacing(Effect*, float** inputs, float** outputs, std::int32_t frames) {
  for (int c = 0; c < 2; ++c) {
    if (inputs[c] == nullptr || outputs[c] == nullptr) continue;
    for (std::int32_t i = 0; i < frames; ++i) outputs[c][i] = inputs[c][i];
  }
}

}  // namespace

extern "C" __declspec(dllexport) Effect* VSTPluginMain(HostCallback) {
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
