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

std::string_view ProcessReplies::text(std::uint64_t id, schema::ProcessReply result) {
  text_.clear();
  if (!result.plain()) {
    json::write(success_reply(id, std::move(result).encode()), text_);
    return text_;
  }
  // success_reply's members in the order of their keys, as the writer lays out an object.
  namespace key = schema::key;
  text_ += '{';
  json::write_key(key::ID, text_);
  json::write_unsigned(id, text_);
  text_ += ',';
  json::write_key(key::OK, text_);
  text_ += "true,";
  json::write_key(key::RESULT, text_);
  result.write_plain(text_);
  text_ += ',';
  json::write_key(key::VERSION, text_);
  json::write_unsigned(PROTOCOL_VERSION, text_);
  text_ += '}';
  return text_;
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
