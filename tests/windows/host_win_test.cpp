// The host library's Windows backend under Wine: CreateProcessW with anonymous pipes, the reader
// and writer threads, and the job object that ends the worker with its controller.
#include <gtest/gtest.h>
#include <windows.h>

#include <array>
#include <cmath>
#include <string>

#include "host/plugin.hpp"

namespace orvane::host {
namespace {

using namespace std::chrono_literals;

constexpr std::uint32_t FRAMES = 64;

// A build path of the Unix side, through Wine's Z: drive.
std::string build_path(const std::string& relative) {
  return windows_path(std::string(ORVANE_WINDOWS_BUILD_DIR) + "/" + relative);
}

// `extensions` false: the worker speaks the base protocol, where a refusal is its last reply.
std::expected<Plugin, Error> open_test_plugin(const std::string& options, bool extensions = true) {
  Options settings{.launch = Launch{.worker = build_path("orvane-vst2-worker.exe"),
                                    .environment = {{"ORVANE_TEST_PLUGIN", options},
                                                    {"ORVANE_TEST_PLUGIN_LOG", ""}}},
                   .use_extensions = extensions};
  return Plugin::open(build_path("tests/plugins/test_plugin.dll"), 48000, FRAMES, settings);
}

struct Stereo {
  std::array<float, FRAMES> left{};
  std::array<float, FRAMES> right{};
  std::array<const float*, 2> in() const { return {left.data(), right.data()}; }
  std::array<float*, 2> out() { return {left.data(), right.data()}; }
};

Stereo ramp() {
  Stereo block;
  for (std::size_t i = 0; i < FRAMES; ++i) {
    block.left[i] = 0.01f * static_cast<float>(i);
    block.right[i] = -0.02f * static_cast<float>(i);
  }
  return block;
}

TEST(HostWindows, OpensProcessesAndCloses) {
  auto plugin = open_test_plugin("params=3");
  ASSERT_TRUE(plugin) << plugin.error().text();
  EXPECT_EQ(plugin->description().parameters.size(), 3u);
  EXPECT_EQ(plugin->set_parameter(0, 0.25).value_or(-1), 0.25);

  // Gain 2 × 0.25, one block at a time and then two in flight.
  const Stereo input = ramp();
  Stereo output;
  auto out = output.out();
  ASSERT_TRUE(plugin->process(input.in(), out, FRAMES));
  for (std::size_t i = 0; i < FRAMES; ++i) EXPECT_EQ(output.left[i], input.left[i] * 0.5f);
  const auto in = input.in();
  const ParameterUpdate full[] = {{0, 0.5}};
  ASSERT_TRUE(plugin->submit_process(Block{.inputs = in, .frames = FRAMES}));
  ASSERT_TRUE(plugin->submit_process(Block{.inputs = in, .frames = FRAMES, .updates = full}));
  for (float gain : {0.5f, 1.0f}) {
    auto block = plugin->collect(out);
    ASSERT_TRUE(block) << block.error().text();
    EXPECT_EQ(output.right[7], input.right[7] * gain);
  }
  auto state = plugin->save_state();
  ASSERT_TRUE(state) << state.error().text();
  ASSERT_TRUE(plugin->close());
  EXPECT_EQ(plugin->exited()->code, 0);
}

TEST(HostWindows, RefusalAndItsStopLine) {
  auto plugin = open_test_plugin("", false);
  ASSERT_TRUE(plugin) << plugin.error().text();
  Stereo input = ramp();
  input.right[1] = INFINITY;
  Stereo output;
  auto out = output.out();
  auto block = plugin->process(input.in(), out, FRAMES);
  ASSERT_FALSE(block);
  EXPECT_EQ(block.error().kind, ErrorKind::refused);
  EXPECT_EQ(block.error().message, "Non-finite input audio");
  EXPECT_EQ(block.error().exit->code, 1);
  EXPECT_EQ(block.error().error_output, "Orvane VST2 worker: Non-finite input audio\n");
}

class Owned {
 public:
  explicit Owned(HANDLE handle = nullptr) : handle_(handle) {}
  Owned(const Owned&) = delete;
  Owned& operator=(const Owned&) = delete;
  ~Owned() {
    if (handle_) CloseHandle(handle_);
  }
  HANDLE get() const { return handle_; }
  HANDLE* out() { return &handle_; }

 private:
  HANDLE handle_;
};

TEST(HostWindows, JobObjectEndsTheWorkerWithItsController) {
  // The controller is started outside the library (and outside any job of this test), so that
  // only its own job can end the sleeper it starts.
  SECURITY_ATTRIBUTES inheritable{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
  Owned read_end, write_end;
  ASSERT_TRUE(CreatePipe(read_end.out(), write_end.out(), &inheritable, 0));
  SetHandleInformation(read_end.get(), HANDLE_FLAG_INHERIT, 0);
  std::wstring command = L"\"" + std::wstring(ORVANE_HOST_JOB_HELPER) + L"\" controller";
  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  startup.dwFlags = STARTF_USESTDHANDLES;
  startup.hStdOutput = write_end.get();
  startup.hStdError = GetStdHandle(STD_ERROR_HANDLE);
  PROCESS_INFORMATION created{};
  ASSERT_TRUE(CreateProcessW(nullptr, command.data(), nullptr, nullptr, TRUE, 0, nullptr, nullptr,
                             &startup, &created))
      << GetLastError();
  Owned controller(created.hProcess), thread(created.hThread);
  CloseHandle(write_end.get());
  *write_end.out() = nullptr;

  char line[64] = {};
  DWORD got = 0;
  ASSERT_TRUE(ReadFile(read_end.get(), line, sizeof line - 1, &got, nullptr));
  long long sleeper_pid = 0;
  ASSERT_EQ(std::sscanf(line, "ready %lld", &sleeper_pid), 1) << line;
  Owned sleeper(
      OpenProcess(SYNCHRONIZE | PROCESS_TERMINATE, FALSE, static_cast<DWORD>(sleeper_pid)));
  ASSERT_TRUE(sleeper.get()) << GetLastError();
  EXPECT_EQ(WaitForSingleObject(sleeper.get(), 200), static_cast<DWORD>(WAIT_TIMEOUT));

  ASSERT_TRUE(TerminateProcess(controller.get(), 1));
  const DWORD ended = WaitForSingleObject(sleeper.get(), 10000);
  if (ended != WAIT_OBJECT_0) TerminateProcess(sleeper.get(), 1);
  EXPECT_EQ(ended, static_cast<DWORD>(WAIT_OBJECT_0));
}

}  // namespace
}  // namespace orvane::host
