// Reading a bundle's bridge settings, capped in size.
#pragma once

#include <expected>
#include <string>

#include "lv2/bundle_format.hpp"

namespace orvane::lv2 {

std::expected<BridgeConfig, std::string> read_bundle_config(const std::string& bundle);

}  // namespace orvane::lv2
