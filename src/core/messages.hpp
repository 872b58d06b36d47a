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
  std::string_view name;  // points into the request's control object, or the schema's own name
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
// The replies to "process" requests as their texts, in a buffer kept from block to block. A
// plain one is written straight from its numbers, in the bytes that the JSON writer writes for
// success_reply of its encoded result: a block costs the reply no tree and no allocation
// (allocations are slow under Wine). Any other is encoded and written.
class ProcessReplies {
 public:
  // The whole reply's text for `id`, valid until the next call.
  std::string_view text(std::uint64_t id, schema::ProcessReply result);

 private:
  std::string text_;
};
// `diagnostics` is present exactly while a session is held.
json::Value error_reply(const std::optional<std::uint64_t>& id, std::string text,
                        const json::Object* diagnostics);

// Selects which parameter's metadata the next qualifying "process" reply carries.
class MetadataCursor {
 public:
  // Called for every successful "process" request; returns the index to describe, if any,
  // and advances the cursor. `num_params` is the plug-in's parameter count.
  std::optional<std::uint64_t> next(const json::Object& request, std::uint64_t num_params);
  // The same for a decoded request that passed its checks.
  std::optional<std::uint64_t> next(const schema::ProcessRequest& request,
                                    std::uint64_t num_params);

 private:
  // `wanted`: the request asks for metadata; `updated`: it carries at least one update.
  std::optional<std::uint64_t> next(bool wanted, bool updated, std::uint64_t num_params);

  std::optional<std::uint64_t> index_;
};

}  // namespace orvane
