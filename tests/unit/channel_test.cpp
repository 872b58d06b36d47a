#include "tests/unit/channel_tests.hpp"

namespace orvane {

INSTANTIATE_TYPED_TEST_SUITE_P(Std, ChannelTest, ::testing::Types<StdMonitor>);
INSTANTIATE_TYPED_TEST_SUITE_P(Std, ChannelPaceTest, ::testing::Types<StdMonitor>);

}  // namespace orvane
