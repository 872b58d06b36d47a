#include "core/messages.hpp"

#include <utility>

namespace orvane {
namespace {

const std::uint64_t* unsigned_member(const json::Object& object, std::string_view key) {
  const json::Value* value = json::find(object, key);
  return value == nullptr ? nullptr : value->if_unsigned();
}

}  // namespace

std::expected<Envelope, RequestError> check_request(const Request& request, bool session_held,
                                                    schema::ExtensionSet granted) {
  namespace text = schema::text;
  const json::Object& control = request.control;
  const std::uint64_t* id = unsigned_member(control, schema::key::ID);
  if (id == nullptr) return std::unexpected(RequestError{std::nullopt, text::REQUEST_ID});
  auto fail = [&](const char* error) { return std::unexpected(RequestError{*id, error}); };

  const std::uint64_t* version = unsigned_member(control, schema::key::VERSION);
  if (version == nullptr || *version != PROTOCOL_VERSION) return fail(text::BAD_VERSION);
  const json::Value* op = json::find(control, schema::key::OP);
  const std::string* name = op == nullptr ? nullptr : op->if_string();
  if (name == nullptr) return fail(text::MISSING_OPERATION);
  const schema::OperationInfo* info = schema::find_operation(*name, granted);
  if (!request.payload.empty() && (info == nullptr || !info->payload)) {
    return fail(text::PAYLOAD_NOT_ALLOWED);
  }
  if (info != nullptr && info->session == schema::SessionRule::must_not_have) {
    if (session_held) return fail(text::ALREADY_OPEN);
    return Envelope{*id, info->operation, *name};
  }
  if (!session_held) return fail(text::NOT_OPEN);
  if (info == nullptr) return fail(text::UNKNOWN_OPERATION);
  return Envelope{*id, info->operation, *name};
}

json::Value success_reply(std::uint64_t id, json::Value result) {
  json::Object reply;
  reply.emplace("id", id);
  reply.emplace("ok", true);
  reply.emplace("result", std::move(result));
  reply.emplace("version", PROTOCOL_VERSION);
  return reply;
}

json::Value error_reply(const std::optional<std::uint64_t>& id, std::string text,
                        const json::Object* diagnostics) {
  json::Object reply;
  if (diagnostics != nullptr) reply.emplace("diagnostics", *diagnostics);
  reply.emplace(schema::key::ERROR_TEXT, std::move(text));
  reply.emplace("id", id ? json::Value(*id) : json::Value(nullptr));
  reply.emplace("ok", false);
  reply.emplace("version", PROTOCOL_VERSION);
  return reply;
}

std::optional<std::uint64_t> MetadataCursor::next(const json::Object& request,
                                                  std::uint64_t num_params) {
  const json::Value* wanted = json::find(request, schema::key::PARAMETER_METADATA);
  if (wanted == nullptr || wanted->if_bool() == nullptr || !*wanted->if_bool()) return std::nullopt;
  const json::Value* updates = json::find(request, schema::key::PARAMETERS);
  if (updates != nullptr && updates->if_array() != nullptr && !updates->if_array()->empty()) {
    index_ = 0;
  }
  if (!index_ || *index_ >= num_params) return std::nullopt;
  std::uint64_t index = *index_;
  index_ = index + 1 < num_params ? std::optional<std::uint64_t>(index + 1) : std::nullopt;
  return index;
}

}  // namespace orvane
