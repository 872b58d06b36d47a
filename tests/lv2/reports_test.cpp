// What passes between the host and the plug-in besides audio and control ports, through the
// bridge as a host drives it: the host's time:Position as the plug-in's time info, the latency
// the plug-in sets while it processes, the MIDI it sends, the parameter changes it makes itself
// (to the host through the editor UI), layouts of many channels, and requests the worker
// refuses without ending.
#include <lv2/instance-access/instance-access.h>
#include <lv2/ui/ui.h>

#include "mini_host.hpp"

namespace orvane::lv2_test {
namespace {

using namespace std::chrono_literals;

const fs::path HOST_SERVICES = WINDOWS_BUILD / "tests/plugins/host_services_plugin.dll";

// The test plug-in's options for the bundle's command and the workers the bridge starts in
// this process; its call log for the workers started after log_to.
struct PluginOptions {
  explicit PluginOptions(const std::string& options) {
    setenv("ORVANE_TEST_PLUGIN", options.c_str(), 1);
  }
  void log_to(const fs::path& log) const { setenv("ORVANE_TEST_PLUGIN_LOG", log.c_str(), 1); }
  ~PluginOptions() {
    unsetenv("ORVANE_TEST_PLUGIN");
    unsetenv("ORVANE_TEST_PLUGIN_LOG");
  }
};

std::vector<std::string> lines_starting(const std::string& text, std::string_view start) {
  std::vector<std::string> found;
  std::istringstream lines(text);
  for (std::string line; std::getline(lines, line);) {
    if (line.starts_with(start)) found.push_back(line);
  }
  return found;
}

// The plug-in's time requests see the host's position: tempo, meter, sample and musical
// position, playing or not, at the block's first frame when the position comes later in it,
// and carried on by the worker in blocks without one.
TEST(Lv2Transport, HostPositionAnswersThePluginsTimeRequests) {
  Scratch scratch;
  const fs::path log = scratch / "calls.log";
  const PluginOptions options("time=0x2e00");  // PPQ, tempo, bars, time signature
  const fs::path bundle = bundle_of(scratch, HOST_SERVICES);
  options.log_to(log);
  Instance instance(bundle);
  ASSERT_TRUE(instance.ready());
  // Bar 5 (from 0) and a half beat in at 90 per minute in 3/4: 16.5 quarter notes.
  instance.add_position(0, {.tempo = 90, .beats_per_bar = 3, .bar_beat = 1.5, .beat_unit = 4,
                            .bar = 5, .frame = 96000});
  instance.run();
  instance.run();
  // Stopped, 6/8, the position given at frame 16 of the block.
  instance.add_position(16, {.speed = 0, .tempo = 60, .beats_per_bar = 6, .bar_beat = 0,
                             .beat_unit = 8, .bar = 2, .frame = 1000});
  instance.run();
  auto times = lines_starting(read_file(log), "time pos=");
  ASSERT_EQ(times.size(), 4u) << read_file(log);
  times.erase(times.begin());  // asked in effOpen
  EXPECT_NE(times[0].find("pos=96000.0 rate=48000.0 ppq=16.500000 tempo=90.000 bar=15.000000 sig=3/4"),
            std::string::npos)
      << times[0];
  EXPECT_NE(times[0].find("flags=0x2e03"), std::string::npos) << times[0];  // changed, playing
  // 64 frames later at 1.5 quarter notes a second.
  EXPECT_NE(times[1].find("pos=96064.0 rate=48000.0 ppq=16.502000 tempo=90.000"), std::string::npos)
      << times[1];
  EXPECT_NE(times[1].find("flags=0x2e02"), std::string::npos) << times[1];
  // Stopped: the position is the one given, at the block's start. Bar 2 of 6/8 starts 6 quarter
  // notes in.
  EXPECT_NE(times[2].find("pos=1000.0 rate=48000.0 ppq=6.000000 tempo=60.000 bar=6.000000 sig=6/8"),
            std::string::npos)
      << times[2];
  EXPECT_NE(times[2].find("flags=0x2e01"), std::string::npos) << times[2];
}

// The latency port follows what the plug-in sets while it processes.
TEST(Lv2Latency, PortShowsTheLatencyInForce) {
  Scratch scratch;
  {
    const PluginOptions options("latency=100@3");
    Instance instance(bundle_of(scratch, HOST_SERVICES));
    ASSERT_TRUE(instance.ready());
    std::vector<float> seen;
    for (int block = 1; block <= 4; ++block) {
      instance.run();
      seen.push_back(instance.latency());
    }
    EXPECT_EQ(seen, (std::vector<float>{0, 0, 100, 100}));
  }
  // ZaMaximX2 reports 0 when it opens and 480 after its first block.
  const fs::path zamaxim = shared_plugin("ZaMaximX2-vst.dll");
  if (!fs::exists(zamaxim)) GTEST_SKIP() << "no " << zamaxim;
  Instance instance(bundle_of(scratch, zamaxim), 256);
  ASSERT_TRUE(instance.ready());
  instance.run();
  instance.run();
  EXPECT_EQ(instance.latency(), 480.0f);
}

// A pipelined bundle answers each block with the reply to the one before: the first block is
// silent, the latency port counts the block held back, the sound and the MIDI come one block
// late, and a host block of another length is answered at once again.
TEST(Lv2Pipeline, EachBlockGetsTheReplyToTheOneBefore) {
  Scratch scratch;
  const PluginOptions options("echo");
  Instance instance(bundle_of(scratch, HOST_SERVICES, {"--pipeline", "--midi"}), 64);
  ASSERT_TRUE(instance.ready());
  std::ranges::fill(instance.input(0), 0.25f);
  instance.add_midi(5, {0x90, 60, 100});
  EXPECT_EQ(instance.run()[0], 0.0f);
  EXPECT_EQ(instance.latency(), 64.0f);
  EXPECT_TRUE(instance.midi_out().empty());
  std::ranges::fill(instance.input(0), 0.5f);
  EXPECT_EQ(instance.run()[63], 0.25f);
  EXPECT_EQ(instance.midi_out(), (std::vector<std::pair<std::int64_t, std::vector<std::uint8_t>>>{
                                     {5, {0x90, 60, 100}}}));
  EXPECT_EQ(instance.run()[63], 0.5f);
  EXPECT_EQ(instance.latency(), 64.0f);
}

// 32 inputs and 32 outputs: the worker's block holds fewer frames than the host's (the bridge
// splits it), each output carries its input, and the plug-in's echo of the notes comes back
// at the frames of the host's block on the MIDI output.
TEST(Lv2Channels, ThirtyTwoChannelsAndMidiSentBackAcrossSplitBlocks) {
  Scratch scratch;
  const PluginOptions options("inputs=32,outputs=32,echo");
  const fs::path bundle = bundle_of(scratch, HOST_SERVICES, {"--midi"});
  Instance instance(bundle, 1024);
  ASSERT_TRUE(instance.ready());
  ASSERT_EQ(instance.ports().audio_inputs, 32u);
  ASSERT_EQ(instance.ports().audio_outputs, 32u);
  ASSERT_TRUE(instance.ports().midi_output);
  for (std::uint32_t c = 0; c < 32; ++c) std::ranges::fill(instance.input(c), 0.5f * c / 32);
  const std::vector<std::pair<std::int64_t, std::vector<std::uint8_t>>> notes{
      {10, {0x90, 60, 100}}, {500, {0x90, 64, 90}}, {900, {0x80, 60, 0}}, {1023, {0xC0, 5}}};
  for (const auto& [frame, bytes] : notes) instance.add_midi(frame, bytes);
  instance.run();
  EXPECT_EQ(instance.midi_out(), notes);
  for (std::uint32_t c = 0; c < 32; ++c) {
    const float want = 0.5f * c / 32 + c / 64.0f;
    EXPECT_EQ(instance.output(c)[0], want) << c;
    EXPECT_EQ(instance.output(c)[1023], want) << c;
  }
  instance.run();
  EXPECT_TRUE(instance.midi_out().empty());
}

// A MIDI effect of no audio at all (d_midiThrough): the notes come back as they went in.
TEST(Lv2Channels, MidiEffectWithoutAudio) {
  const fs::path through = shared_plugin("d_midiThrough-noui-vst.dll");
  if (!fs::exists(through)) GTEST_SKIP() << "no " << through;
  Scratch scratch;
  Instance instance(bundle_of(scratch, through), 256);
  ASSERT_TRUE(instance.ready());
  EXPECT_EQ(instance.ports().audio_outputs, 0u);
  ASSERT_TRUE(instance.ports().midi_input && instance.ports().midi_output);
  const std::vector<std::pair<std::int64_t, std::vector<std::uint8_t>>> notes{
      {0, {0x90, 60, 100}}, {255, {0x80, 60, 64}}};
  for (const auto& [frame, bytes] : notes) instance.add_midi(frame, bytes);
  instance.run();
  EXPECT_EQ(instance.midi_out(), notes);
}

struct Touched {
  std::uint32_t port;
  bool grabbed;
};

struct UiHost {
  std::vector<std::pair<std::uint32_t, float>> writes;
  std::vector<Touched> touches;
  // Begin, value, end as the host saw them: "b1", "v1=0.5", "e1" by port.
  std::vector<std::string> sequence;
};

void record_write(LV2UI_Controller controller, std::uint32_t port, std::uint32_t size,
                  std::uint32_t, const void* buffer) {
  auto* host = static_cast<UiHost*>(controller);
  ASSERT_EQ(size, sizeof(float));
  const float value = *static_cast<const float*>(buffer);
  host->writes.emplace_back(port, value);
  host->sequence.push_back("v" + std::to_string(port) + "=" + std::to_string(value));
}

void record_touch(LV2UI_Feature_Handle handle, std::uint32_t port, bool grabbed) {
  auto* host = static_cast<UiHost*>(handle);
  host->touches.push_back({port, grabbed});
  host->sequence.push_back((grabbed ? "b" : "e") + std::to_string(port));
}

// The editor UI of an instance, with the host's touch feature.
class Ui {
 public:
  explicit Ui(Instance& instance) {
    auto entry = reinterpret_cast<const LV2UI_Descriptor* (*)(std::uint32_t)>(
        dlsym(instance.library(), "lv2ui_descriptor"));
    descriptor_ = entry(0);
    access_ = {LV2_INSTANCE_ACCESS_URI, instance.handle()};
    touch_feature_ = {LV2_UI__touch, &touch_};
    LV2UI_Widget widget = nullptr;
    handle_ = descriptor_->instantiate(descriptor_, "", "", record_write, &host, &widget, features_);
    idle_ = static_cast<const LV2UI_Idle_Interface*>(descriptor_->extension_data(LV2_UI__idleInterface));
  }
  ~Ui() {
    if (handle_ != nullptr) descriptor_->cleanup(handle_);
  }
  bool ready() const { return handle_ != nullptr && idle_ != nullptr; }
  // The UI passes on changes no more often than every 20 ms.
  void idle() {
    std::this_thread::sleep_for(25ms);
    idle_->idle(handle_);
  }
  UiHost host;

 private:
  const LV2UI_Descriptor* descriptor_ = nullptr;
  LV2UI_Touch touch_{&host, record_touch};
  LV2_Feature access_{};
  LV2_Feature touch_feature_{};
  const LV2_Feature* features_[3] = {&access_, &touch_feature_, nullptr};
  LV2UI_Handle handle_ = nullptr;
  const LV2UI_Idle_Interface* idle_ = nullptr;
};

// Gestures the plug-in makes in its process calls reach the host in order, as port writes
// between touches; those of its own thread while no blocks run (as from its editor) too.
TEST(Lv2PluginChanges, ReachTheHostInOrderThroughTheUi) {
  Scratch scratch;
  {
    const PluginOptions options("automate=2");
    Instance instance(bundle_of(scratch, HOST_SERVICES));
    ASSERT_TRUE(instance.ready());
    Ui ui(instance);
    ASSERT_TRUE(ui.ready());
    for (int block = 0; block < 3; ++block) instance.run();
    ui.idle();
    const std::uint32_t p1 = instance.ports().control(1);
    std::vector<std::string> want;
    for (int k = 1; k <= 6; ++k) {
      want.push_back("b" + std::to_string(p1));
      want.push_back("v" + std::to_string(p1) + "=" + std::to_string(k / 1000.0f));
      want.push_back("e" + std::to_string(p1));
    }
    EXPECT_EQ(ui.host.sequence, want);
  }
  const PluginOptions options("automate_thread=300");
  Instance instance(bundle_of(scratch, HOST_SERVICES));
  ASSERT_TRUE(instance.ready());
  Ui ui(instance);
  ASSERT_TRUE(ui.ready());
  for (int polls = 0; polls < 200 && ui.host.writes.size() < 300; ++polls) ui.idle();
  ASSERT_EQ(ui.host.writes.size(), 300u);
  for (std::size_t k = 0; k < 300; ++k) {
    EXPECT_EQ(ui.host.writes[k].first, instance.ports().control(0));
    EXPECT_FLOAT_EQ(ui.host.writes[k].second, (k + 1) / 300.0f) << k;
  }
  EXPECT_EQ(ui.host.touches.size(), 600u);
}

// A value the worker would refuse never reaches it, and a state it refuses leaves it running:
// neither costs the worker, nor a block of sound.
TEST(Lv2Refusals, BadValuesCostNeitherTheWorkerNorTheSound) {
  Scratch scratch;
  Instance instance(gain_bundle(scratch));
  ASSERT_TRUE(instance.ready());
  instance.run();
  const std::vector<pid_t> workers = workers_of(getpid());
  ASSERT_EQ(workers.size(), 1u);
  float gain = std::numeric_limits<float>::quiet_NaN();
  instance.connect_gain(&gain);
  EXPECT_NEAR(instance.run()[63], 1.0f, 1e-6);  // 0 dB as before
  // A state document of another plug-in: refused, the worker keeps its state.
  const std::string other =
      R"({"binary_sha256":")" + std::string(64, '0') +
      R"(","kind":"parameters","program":null,"unique_id":1,"values":[0.5],"version":1})";
  const LV2_URID key = map_uri(nullptr, "urn:orvane-vst2:state");
  const LV2_URID text = map_uri(nullptr, LV2_ATOM__String);
  struct Retrieved {
    const std::string* value;
    LV2_URID key, type;
  } retrieved{&other, key, text};
  const auto retrieve = [](LV2_State_Handle handle, std::uint32_t asked, std::size_t* size,
                           std::uint32_t* type, std::uint32_t* flags) -> const void* {
    const auto* r = static_cast<const Retrieved*>(handle);
    if (asked != r->key) return nullptr;
    *size = r->value->size() + 1;
    *type = r->type;
    *flags = LV2_STATE_IS_POD;
    return r->value->c_str();
  };
  EXPECT_EQ(instance.state()->restore(instance.handle(), retrieve, &retrieved, 0, nullptr),
            LV2_STATE_ERR_UNKNOWN);
  EXPECT_NEAR(instance.run()[63], 1.0f, 1e-6);
  EXPECT_EQ(workers_of(getpid()), workers);
}

}  // namespace
}  // namespace orvane::lv2_test
