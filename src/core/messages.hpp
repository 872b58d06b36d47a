// The request envelope, the order in which requests are checked, and reply building.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "core/framing.hpp"
#include "core/json.hpp"
#include "core/schema.hpp"

namespace orvane {

using schema::Operation;

struct Envelope {
  std::uint64_t id;
  Operation operation;
  std::string_view name;  // points into the request's control object
};

struct RequestError {
  std::optional<std::uint64_t> id;  // empty when the "id" check failed
  std::string text;
};

// Runs the envelope and session-state checks in their fixed order. Operations that an
// extension adds exist only when `granted` has it.
std::expected<Envelope, RequestError> check_request(const Request& request, bool session_held,
                                                    schema::ExtensionSet granted = {});

json::Value success_reply(std::uint64_t id, json::Value result);
// `diagnostics` is present exactly while a session is held.
json::Value error_reply(const std::optional<std::uint64_t>& id, std::string text,
                        const json::Object* diagnostics);

// Selects which parameter's metadata the next qualifying "process" reply carries.
class MetadataCursor {
 public:
  // Called for every successful "process" request; returns the index to describe, if any,
  // and advances the cursor. `num_params` is the plug-in's parameter count.
  std::optional<std::uint64_t> next(const json::Object& request, std::uint64_t num_params);

 private:
  std::optional<std::uint64_t> index_;
};

}  // namespace orvane
