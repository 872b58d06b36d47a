#include "core/messages.hpp"

#include <array>
#include <iterator>
#include <utility>

namespace orvane {
namespace {

struct NamedOperation {
  std::string_view name;
  Operation operation;
};

// The operations that need an open session besides "close".
constexpr std::array<NamedOperation, 7> SESSION_OPERATIONS{{
    {"process", Operation::process},
    {"parameters", Operation::parameters},
    {"save_state", Operation::save_state},
    {"load_state", Operation::load_state},
    {"set_parameter", Operation::set_parameter},
    {"toggle_editor", Operation::toggle_editor},
    {"hide_editor", Operation::hide_editor},
}};

const std::uint64_t* unsigned_member(const json::Object& object, std::string_view key) {
  const json::Value* value = json::find(object, key);
  return value == nullptr ? nullptr : value->if_unsigned();
}

}  // namespace

std::expected<Envelope, RequestError> check_request(const Request& request, bool session_held) {
  const json::Object& control = request.control;
  const std::uint64_t* id = unsigned_member(control, "id");
  if (id == nullptr)
    return std::unexpected(RequestError{std::nullopt, "Invalid VST2 worker request ID"});
  auto fail = [&](const char* text) { return std::unexpected(RequestError{*id, text}); };

  const std::uint64_t* version = unsigned_member(control, "version");
  if (version == nullptr || *version != PROTOCOL_VERSION) {
    return fail("Invalid VST2 worker protocol version");
  }
  const json::Value* op = json::find(control, "op");
  const std::string* name = op == nullptr ? nullptr : op->if_string();
  if (name == nullptr) return fail("Missing VST2 worker operation");
  if (!request.payload.empty() && *name != "process") {
    return fail("Only process requests accept audio payloads");
  }
  if (*name == "open") {
    if (session_held) return fail("Worker already owns a plug-in");
    return Envelope{*id, Operation::open, *name};
  }
  if (!session_held) return fail("Worker must be opened first");
  if (*name == "close") return Envelope{*id, Operation::close, *name};
  for (const auto& entry : SESSION_OPERATIONS) {
    if (entry.name == *name) return Envelope{*id, entry.operation, *name};
  }
  return fail("Unknown VST2 worker operation");
}

json::Value success_reply(std::uint64_t id, json::Value result) {
  json::Object reply;
  reply.emplace("id", id);
  reply.emplace("ok", true);
  reply.emplace("result", std::move(result));
  reply.emplace("version", PROTOCOL_VERSION);
  return reply;
}

json::Value& reuse_success_reply(json::Value& reply, std::uint64_t id) {
  // A success reply's four members, in the map's order: id, ok, result, version.
  json::Object* members = reply.if_object();
  if (members != nullptr && members->size() == 4) {
    auto id_member = members->begin();
    auto ok = std::next(id_member);
    auto result = std::next(ok);
    auto version = std::next(result);
    if (id_member->first == "id" && ok->first == "ok" && ok->second == json::Value(true) &&
        result->first == "result" && version->first == "version" &&
        version->second == json::Value(PROTOCOL_VERSION)) {
      id_member->second = json::Value(id);
      return result->second;
    }
  }
  reply = success_reply(id, json::Object{});
  return (*reply.if_object())["result"];
}

json::Value error_reply(const std::optional<std::uint64_t>& id, std::string text,
                        const json::Object* diagnostics) {
  json::Object reply;
  if (diagnostics != nullptr) reply.emplace("diagnostics", *diagnostics);
  reply.emplace("error", std::move(text));
  reply.emplace("id", id ? json::Value(*id) : json::Value(nullptr));
  reply.emplace("ok", false);
  reply.emplace("version", PROTOCOL_VERSION);
  return reply;
}

std::optional<std::uint64_t> MetadataCursor::next(const json::Object& request,
                                                  std::uint64_t num_params) {
  const json::Value* wanted = json::find(request, "parameter_metadata");
  if (wanted == nullptr || wanted->if_bool() == nullptr || !*wanted->if_bool()) return std::nullopt;
  const json::Value* updates = json::find(request, "parameters");
  if (updates != nullptr && updates->if_array() != nullptr && !updates->if_array()->empty()) {
    index_ = 0;
  }
  if (!index_ || *index_ >= num_params) return std::nullopt;
  std::uint64_t index = *index_;
  index_ = index + 1 < num_params ? std::optional<std::uint64_t>(index + 1) : std::nullopt;
  return index;
}

}  // namespace orvane
