// The system's message for an error code, as one line, followed by " (os error N)".
#pragma once

#include <cstdint>
#include <string>

namespace orvane {

std::string system_error_text(std::uint32_t code);
// The calling thread's last error code, formatted as above.
std::string last_system_error_text();

}  // namespace orvane
