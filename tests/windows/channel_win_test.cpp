#include "tests/unit/channel_tests.hpp"
#include "win32/monitor.hpp"

namespace orvane {

using WindowsMonitors = ::testing::Types<StdMonitor, SrwMonitor>;
INSTANTIATE_TYPED_TEST_SUITE_P(Win32, ChannelTest, WindowsMonitors);

}  // namespace orvane
