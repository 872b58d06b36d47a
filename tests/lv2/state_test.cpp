// The bridge's state interface, driven the way a host saves and restores a session: the state
// of one instance, restored into another, gives the second the first one's sound. And the
// editor UI's side of it: a parameter that changes inside the plug-in (as in its editor)
// reaches the host as a control port write.
#include <lv2/atom/atom.h>
#include <lv2/instance-access/instance-access.h>
#include <lv2/state/state.h>
#include <lv2/ui/ui.h>

#include <map>

#include "mini_host.hpp"

namespace orvane::lv2_test {
namespace {

struct Stored {
  std::string value;
  std::uint32_t type = 0;
};
using Store = std::map<std::uint32_t, Stored>;

LV2_State_Status store(LV2_State_Handle handle, std::uint32_t key, const void* value,
                       std::size_t size, std::uint32_t type, std::uint32_t) {
  (*static_cast<Store*>(handle))[key] = {std::string(static_cast<const char*>(value), size), type};
  return LV2_STATE_SUCCESS;
}

const void* retrieve(LV2_State_Handle handle, std::uint32_t key, std::size_t* size,
                     std::uint32_t* type, std::uint32_t* flags) {
  auto& entries = *static_cast<Store*>(handle);
  auto found = entries.find(key);
  if (found == entries.end()) return nullptr;
  *size = found->second.value.size();
  *type = found->second.type;
  *flags = LV2_STATE_IS_POD | LV2_STATE_IS_PORTABLE;
  return found->second.value.data();
}

TEST(Lv2State, SavedStateRestoresIntoAnotherInstance) {
  Scratch scratch;
  const fs::path bundle = gain_bundle(scratch);

  Store saved;
  {
    Instance first(bundle);
    ASSERT_TRUE(first.ready());
    float gain = 0.75f;  // -6 dB
    first.connect_gain(&gain);
    first.run();
    EXPECT_NEAR(first.run()[63], 0.501187f, 1e-5);
    ASSERT_NE(first.state(), nullptr);
    ASSERT_EQ(first.state()->save(first.handle(), store, &saved, 0, nullptr), LV2_STATE_SUCCESS);
  }
  ASSERT_EQ(saved.size(), 1u);
  const Stored& document = saved.begin()->second;
  EXPECT_EQ(document.type, map_uri(nullptr, LV2_ATOM__String));
  EXPECT_NE(document.value.find("\"kind\""), std::string::npos) << document.value;

  Instance second(bundle);
  ASSERT_TRUE(second.ready());
  EXPECT_NEAR(second.run()[63], 1.0f, 1e-5);  // 0 dB, the default
  ASSERT_EQ(second.state()->restore(second.handle(), retrieve, &saved, 0, nullptr),
            LV2_STATE_SUCCESS);
  second.run();
  EXPECT_NEAR(second.run()[63], 0.501187f, 1e-5);

  Store wrong{{saved.begin()->first, {"not json", document.type}}};
  EXPECT_EQ(second.state()->restore(second.handle(), retrieve, &wrong, 0, nullptr),
            LV2_STATE_ERR_UNKNOWN);
  Store none;
  EXPECT_EQ(second.state()->restore(second.handle(), retrieve, &none, 0, nullptr),
            LV2_STATE_ERR_NO_PROPERTY);
  EXPECT_NEAR(second.run()[63], 0.501187f, 1e-5);  // a refused restore changed nothing
}

struct Written {
  std::uint32_t port;
  float value;
};

void record_write(LV2UI_Controller controller, std::uint32_t port, std::uint32_t size,
                  std::uint32_t format, const void* buffer) {
  ASSERT_EQ(size, sizeof(float));
  ASSERT_EQ(format, 0u);
  static_cast<std::vector<Written>*>(controller)->push_back({port, *static_cast<const float*>(buffer)});
}

TEST(Lv2Editor, ParameterChangedInsideThePluginIsWrittenToItsPort) {
  Scratch scratch;
  const fs::path bundle = gain_bundle(scratch);
  Store quieter;  // Gain at 0.5
  {
    Instance other(bundle);
    ASSERT_TRUE(other.ready());
    float gain = 0.5f;
    other.connect_gain(&gain);
    other.run();
    ASSERT_EQ(other.state()->save(other.handle(), store, &quieter, 0, nullptr), LV2_STATE_SUCCESS);
  }
  Instance instance(bundle);
  ASSERT_TRUE(instance.ready());
  float gain = 0.75f;
  instance.connect_gain(&gain);
  instance.run();

  auto entry = reinterpret_cast<const LV2UI_Descriptor* (*)(std::uint32_t)>(
      dlsym(instance.library(), "lv2ui_descriptor"));
  ASSERT_NE(entry, nullptr);
  const LV2UI_Descriptor* ui = entry(0);
  ASSERT_STREQ(ui->URI, "urn:orvane-vst2:editor");
  const LV2_Feature access{LV2_INSTANCE_ACCESS_URI, instance.handle()};
  const LV2_Feature* features[] = {&access, nullptr};
  std::vector<Written> written;
  LV2UI_Widget widget = nullptr;
  EXPECT_EQ(ui->instantiate(ui, "", "", record_write, &written, &widget, nullptr), nullptr)
      << "no UI without instance access";
  LV2UI_Handle editor = ui->instantiate(ui, "", "", record_write, &written, &widget, features);
  ASSERT_NE(editor, nullptr);
  const auto* idle = static_cast<const LV2UI_Idle_Interface*>(ui->extension_data(LV2_UI__idleInterface));
  const auto* show = static_cast<const LV2UI_Show_Interface*>(ui->extension_data(LV2_UI__showInterface));
  ASSERT_NE(idle, nullptr);
  ASSERT_NE(show, nullptr);
  // Without a display the worker cannot open the window: show fails, and nothing is written.
  if (std::getenv("DISPLAY") == nullptr) {
    EXPECT_NE(show->show(editor), 0);
    ui->cleanup(editor);
    GTEST_SKIP() << "no DISPLAY for the editor window";
  }
  ASSERT_EQ(show->show(editor), 0);
  EXPECT_EQ(idle->idle(editor), 0);  // reads the values the editor starts from
  EXPECT_TRUE(written.empty());
  ASSERT_EQ(instance.state()->restore(instance.handle(), retrieve, &quieter, 0, nullptr),
            LV2_STATE_SUCCESS);
  for (int polls = 0; polls < 50 && written.empty(); ++polls) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    idle->idle(editor);
  }
  ASSERT_EQ(written.size(), 1u);
  EXPECT_EQ(written[0].port, instance.ports().control(0));  // Gain's control port
  EXPECT_NEAR(written[0].value, 0.5f, 1e-6);
  EXPECT_EQ(show->hide(editor), 0);
  ui->cleanup(editor);
}

}  // namespace
}  // namespace orvane::lv2_test
