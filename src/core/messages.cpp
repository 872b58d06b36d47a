#include "core/messages.hpp"

#include <iterator>
#include <utility>

namespace orvane {
namespace {

const std::uint64_t* unsigned_member(const json::Object& object, std::string_view key) {
  const json::Value* value = json::find(object, key);
  return value == nullptr ? nullptr : value->if_unsigned();
}

}  // namespace

namespace {

// The checks in their fixed order, on the envelope's members (null when absent or not of their
// kind).
std::expected<Envelope, RequestError> check_envelope(const std::uint64_t* id,
                                                     const std::uint64_t* version,
                                                     const std::string_view* name,
                                                     bool has_payload, bool session_held,
                                                     schema::ExtensionSet granted) {
  namespace text = schema::text;
  if (id == nullptr) return std::unexpected(RequestError{std::nullopt, text::REQUEST_ID});
  auto fail = [&](const char* error) { return std::unexpected(RequestError{*id, error}); };

  if (version == nullptr || *version != PROTOCOL_VERSION) return fail(text::BAD_VERSION);
  if (name == nullptr) return fail(text::MISSING_OPERATION);
  const schema::OperationInfo* info = schema::find_operation(*name, granted);
  if (has_payload && (info == nullptr || !info->payload)) {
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

}  // namespace

std::expected<Envelope, RequestError> check_request(const Request& request, bool session_held,
                                                    schema::ExtensionSet granted) {
  const bool has_payload = !request.payload.empty();
  if (request.plain) {
    const std::uint64_t version = PROTOCOL_VERSION;
    const std::string_view name = schema::operation_info(Operation::process).name;
    return check_envelope(&request.plain->id, &version, &name, has_payload, session_held,
                          granted);
  }
  const json::Object& control = request.control;
  const json::Value* op = json::find(control, schema::key::OP);
  const std::string* text = op == nullptr ? nullptr : op->if_string();
  const std::optional<std::string_view> name =
      text == nullptr ? std::nullopt : std::optional<std::string_view>(*text);
  return check_envelope(unsigned_member(control, schema::key::ID),
                        unsigned_member(control, schema::key::VERSION),
                        name ? &*name : nullptr, has_payload, session_held, granted);
}

json::Value success_reply(std::uint64_t id, json::Value result) {
  json::Object reply;
  reply.emplace(schema::key::ID, id);
  reply.emplace(schema::key::OK, true);
  reply.emplace(schema::key::RESULT, std::move(result));
  reply.emplace(schema::key::VERSION, PROTOCOL_VERSION);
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
    if (id_member->first == schema::key::ID && ok->first == schema::key::OK &&
        ok->second == json::Value(true) && result->first == schema::key::RESULT &&
        version->first == schema::key::VERSION &&
        version->second == json::Value(PROTOCOL_VERSION)) {
      id_member->second = json::Value(id);
      return result->second;
    }
  }
  reply = success_reply(id, json::Object{});
  return (*reply.if_object())[schema::key::RESULT];
}

const json::Value& ProcessReplies::reply(std::uint64_t id, schema::ProcessReply result) {
  if (!result.plain()) {
    other_ = success_reply(id, std::move(result).encode());
    return other_;
  }
  result.refill(reuse_success_reply(plain_, id));
  return plain_;
}

json::Value error_reply(const std::optional<std::uint64_t>& id, std::string text,
                        const json::Object* diagnostics) {
  json::Object reply;
  if (diagnostics != nullptr) reply.emplace(schema::key::DIAGNOSTICS, *diagnostics);
  reply.emplace(schema::key::ERROR_TEXT, std::move(text));
  reply.emplace(schema::key::ID, id ? json::Value(*id) : json::Value(nullptr));
  reply.emplace(schema::key::OK, false);
  reply.emplace(schema::key::VERSION, PROTOCOL_VERSION);
  return reply;
}

std::optional<std::uint64_t> MetadataCursor::next(const json::Object& request,
                                                  std::uint64_t num_params) {
  const json::Value* wanted = json::find(request, schema::key::PARAMETER_METADATA);
  const json::Value* updates = json::find(request, schema::key::PARAMETERS);
  return next(wanted != nullptr && wanted->if_bool() != nullptr && *wanted->if_bool(),
              updates != nullptr && updates->if_array() != nullptr && !updates->if_array()->empty(),
              num_params);
}

std::optional<std::uint64_t> MetadataCursor::next(const schema::ProcessRequest& request,
                                                  std::uint64_t num_params) {
  return next(request.parameter_metadata, !request.updates.empty(), num_params);
}

std::optional<std::uint64_t> MetadataCursor::next(bool wanted, bool updated,
                                                  std::uint64_t num_params) {
  if (!wanted) return std::nullopt;
  if (updated) index_ = 0;
  if (!index_ || *index_ >= num_params) return std::nullopt;
  std::uint64_t index = *index_;
  index_ = index + 1 < num_params ? std::optional<std::uint64_t>(index + 1) : std::nullopt;
  return index;
}

}  // namespace orvane
