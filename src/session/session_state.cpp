// State documents: saving the plug-in's state and loading it back. A document is bound to the
// DLL through its SHA-256 and is either the plug-in's own chunk (Base64) or its program and
// parameter values.
#include <optional>
#include <vector>

#include "codecs/base64.hpp"
#include "core/fail.hpp"
#include "core/schema.hpp"
#include "session/session.hpp"

namespace orvane {
namespace {

constexpr std::uint64_t STATE_DOCUMENT_VERSION = 1;
constexpr std::size_t MAX_STATE_CHUNK_BYTES = 4'194'304;
constexpr std::size_t MAX_STATE_DATA_CHARS = base64::encoded_size(MAX_STATE_CHUNK_BYTES);
static_assert(MAX_STATE_DATA_CHARS == 5'592'408);

// The plug-in's chunk memory as it handed it over; it stays the plug-in's.
struct Chunk {
  const void* data = nullptr;
  std::size_t size = 0;
};

std::optional<Chunk> read_chunk(const LoadedPlugin& plugin, std::int32_t scope) {
  void* data = nullptr;
  const std::intptr_t size = plugin.dispatch(vst2::effGetChunk, scope, 0, &data, 0.0f);
  if (data == nullptr || size < 1 || static_cast<std::uint64_t>(size) > MAX_STATE_CHUNK_BYTES) {
    return std::nullopt;
  }
  return Chunk{data, static_cast<std::size_t>(size)};
}

bool is_integer(const json::Value* value, std::uint64_t expected) {
  return value != nullptr && value->if_unsigned() != nullptr && *value->if_unsigned() == expected;
}

// "scope": absent means the bank chunk; otherwise exactly the integer 0 or 1.
std::optional<std::int32_t> chunk_scope(const json::Object& document) {
  const json::Value* scope = json::find(document, "scope");
  if (scope == nullptr) return 0;
  const std::uint64_t* number = scope->if_unsigned();
  if (number == nullptr || *number > 1) return std::nullopt;
  return static_cast<std::int32_t>(*number);
}

}  // namespace

// With state_other_build, a document names the plug-in it came from, so that another build of
// it can take the document.
void Session::mark_build(json::Object& document) const {
  if (extensions_.has(schema::Extension::state_other_build)) {
    document.emplace(schema::key::UNIQUE_ID, std::int64_t{plugin_.unique_id});
  }
}

// Every check passes before the plug-in sees the chunk; the decoded copy dies when
// effSetChunk returns.
std::expected<void, std::string> Session::load_chunk(const json::Object& document) {
  const json::Value* data = json::find(document, "data");
  const std::string* text = data != nullptr ? data->if_string() : nullptr;
  if (text == nullptr || text->size() > MAX_STATE_DATA_CHARS) return fail(schema::text::STATE_DATA);
  std::optional<std::vector<std::uint8_t>> bytes = base64::decode(*text);
  if (!bytes) return fail(schema::text::STATE_ENCODING);
  if (bytes->empty() || bytes->size() > MAX_STATE_CHUNK_BYTES)
    return fail(schema::text::STATE_CHUNK_SIZE);
  const std::optional<std::int32_t> scope = chunk_scope(document);
  if (!scope) return fail(schema::text::CHUNK_SCOPE);
  plugin_.dispatch(vst2::effSetChunk, *scope, static_cast<std::intptr_t>(bytes->size()),
                   bytes->data(), 0.0f);
  bytes.reset();
  return {};
}

// The program is set before the first value is looked at; values reach the plug-in one by one.
// With atomic requests every value is checked before the program or any value is set.
std::expected<void, std::string> Session::load_parameters(const json::Object& document) {
  const LoadedPlugin& plugin = plugin_;
  const json::Value* values = json::find(document, "values");
  const json::Array* list = values != nullptr ? values->if_array() : nullptr;
  if (list == nullptr || list->size() != plugin.num_params) {
    return fail(schema::text::PARAMETER_STATE);
  }
  std::optional<std::uint64_t> program;
  if (plugin.num_programs > 0) {
    const json::Value* member = json::find(document, "program");
    const std::uint64_t* number = member != nullptr ? member->if_unsigned() : nullptr;
    if (number == nullptr || *number >= static_cast<std::uint64_t>(plugin.num_programs)) {
      return fail(schema::text::PROGRAM);
    }
    program = *number;
  }
  if (atomic_requests()) {
    for (std::size_t i = 0; i < list->size(); ++i) {
      const std::optional<double> value = (*list)[i].number();
      if (!value) return fail(schema::text::PARAMETER_VALUE);
      if (!parameter_update_allowed(i, *value)) return fail(schema::text::PARAMETER_UPDATE);
    }
  }
  if (program) {
    plugin.dispatch(vst2::effSetProgram, 0, static_cast<std::intptr_t>(*program), nullptr, 0.0f);
  }
  for (std::size_t i = 0; i < list->size(); ++i) {
    const std::optional<double> value = (*list)[i].number();
    if (!value) return fail(schema::text::PARAMETER_VALUE);
    if (auto set = set_parameter(i, *value); !set) return set;
  }
  return {};
}

// A document of another build of the same plug-in: its unique ID, and its parameter count or
// its chunk kind, must match the open plug-in's.
std::expected<void, std::string> Session::check_document_build(const json::Object& document,
                                                               bool accept_other_build) const {
  const json::Value* sha = json::find(document, "binary_sha256");
  if (sha != nullptr && sha->if_string() != nullptr && *sha->if_string() == binary_sha256_) {
    return {};
  }
  if (!accept_other_build || !extensions_.has(schema::Extension::state_other_build)) {
    return fail(schema::text::STATE_INCOMPATIBLE);
  }
  const json::Value* unique_id = json::find(document, schema::key::UNIQUE_ID);
  const std::optional<double> id = unique_id != nullptr ? unique_id->number() : std::nullopt;
  if (unique_id == nullptr || unique_id->if_double() != nullptr || id != plugin_.unique_id) {
    return fail(schema::text::STATE_INCOMPATIBLE);
  }
  const json::Value* kind = json::find(document, "kind");
  const std::string* kind_text = kind != nullptr ? kind->if_string() : nullptr;
  if (kind_text != nullptr && *kind_text == "parameters") {
    const json::Value* values = json::find(document, "values");
    const json::Array* list = values != nullptr ? values->if_array() : nullptr;
    if (list == nullptr || list->size() != plugin_.num_params) {
      return fail(schema::text::STATE_INCOMPATIBLE);
    }
  } else if (kind_text == nullptr || *kind_text != "chunk" ||
             (plugin_.flags & vst2::effFlagsProgramChunks) == 0) {
    return fail(schema::text::STATE_INCOMPATIBLE);
  }
  return {};
}

std::expected<json::Value, std::string> Session::save_state() {
  if ((plugin_.flags & vst2::effFlagsProgramChunks) != 0) {
    std::uint64_t scope = 0;  // the bank chunk first, the program chunk only as a fallback
    std::optional<Chunk> chunk = read_chunk(plugin_, 0);
    if (!chunk) {
      scope = 1;
      chunk = read_chunk(plugin_, 1);
    }
    if (chunk) {
      // Encoded straight from the plug-in's memory; the text is the only copy.
      std::string data;
      base64::encode_append(chunk->data, chunk->size, data);
      json::Object document{{"binary_sha256", binary_sha256_},
                            {"kind", "chunk"},
                            {"scope", scope},
                            {"version", STATE_DOCUMENT_VERSION}};
      document.emplace("data", std::move(data));  // moved: a list initialiser would copy it
      mark_build(document);
      return json::Value(std::move(document));
    }
  }
  json::Value program;  // null without programs; effGetProgram is then not called
  if (plugin_.num_programs > 0) {
    const std::intptr_t current = plugin_.dispatch(vst2::effGetProgram, 0, 0, nullptr, 0.0f);
    program = current >= 0 ? json::Value(static_cast<std::uint64_t>(current))
                           : json::Value(static_cast<std::int64_t>(current));
  }
  json::Array values;
  values.reserve(plugin_.num_params);
  for (std::size_t i = 0; i < plugin_.num_params; ++i) {
    const auto value = get_parameter(i);
    if (!value) return std::unexpected(value.error());
    values.emplace_back(static_cast<double>(*value));  // widened exactly: loads back bit for bit
  }
  json::Object document{{"binary_sha256", binary_sha256_},
                        {"kind", "parameters"},
                        {"version", STATE_DOCUMENT_VERSION}};
  document.emplace("program", std::move(program));
  document.emplace("values", std::move(values));
  mark_build(document);
  return json::Value(std::move(document));
}

std::expected<json::Value, std::string> Session::load_state(const json::Value& state,
                                                            bool accept_other_build) {
  const json::Object* document = state.if_object();
  if (document == nullptr ||
      !is_integer(json::find(*document, "version"), STATE_DOCUMENT_VERSION)) {
    return fail(schema::text::STATE_INCOMPATIBLE);
  }
  if (auto same = check_document_build(*document, accept_other_build); !same) {
    return std::unexpected(std::move(same.error()));
  }
  const json::Value* kind = json::find(*document, "kind");
  const std::string* kind_text = kind != nullptr ? kind->if_string() : nullptr;
  std::expected<void, std::string> applied;
  if (kind_text != nullptr && *kind_text == "parameters") {
    applied = load_parameters(*document);
  } else if (kind_text != nullptr && *kind_text == "chunk" &&
             (plugin_.flags & vst2::effFlagsProgramChunks) != 0) {
    applied = load_chunk(*document);
  } else {
    return fail(schema::text::STATE_KIND);
  }
  if (!applied) return std::unexpected(std::move(applied.error()));
  auto parameters = parameter_info();
  if (!parameters) return std::unexpected(std::move(parameters.error()));
  return json::Value(std::move(*parameters));
}

}  // namespace orvane
