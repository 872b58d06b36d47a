#include "worker/worker.hpp"

#include <chrono>

#include "worker/crash_report.hpp"

namespace orvane {
namespace {

using Clock = std::chrono::steady_clock;

constexpr std::chrono::nanoseconds EDITOR_PUMP_WAIT = std::chrono::milliseconds(15);

// A braced list would copy its elements: results can hold megabytes of state text.
json::Object single_member(const char* key, json::Value value) {
  json::Object object;
  object.emplace(key, std::move(value));
  return object;
}

// A session result as the single member `key` of the reply's result, or its error.
template <class T>
std::expected<json::Value, std::string> under(const char* key, std::expected<T, std::string> got) {
  if (!got) return std::unexpected(std::move(got.error()));
  return json::Value(single_member(key, json::Value(std::move(*got))));
}

double seconds_since(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

}  // namespace

std::expected<void, std::string> Worker::run(Inbox<ReaderMessage>& inbox) {
  for (;;) {
    std::optional<std::chrono::nanoseconds> wait;
    if (session_ && session_->has_editor_window()) {
      session_->pump_editor();
      if (session_->has_editor_window()) wait = EDITOR_PUMP_WAIT;
    }
    auto received = inbox.receive(wait);
    if (std::holds_alternative<Timeout>(received)) continue;
    if (std::holds_alternative<Disconnected>(received)) return {};

    ReaderMessage& message = std::get<ReaderMessage>(received);
    if (std::holds_alternative<EndOfInput>(message)) return {};
    if (auto* text = std::get_if<std::string>(&message)) {
      return std::unexpected(answer_error(std::nullopt, std::move(*text)));
    }
    auto handled = handle(std::get<Request>(message));
    if (!handled) return std::unexpected(std::move(handled.error()));
    if (*handled == Next::stop) return {};
  }
}

// Answers one request; an error has already been answered when this fails.
std::expected<Worker::Next, std::string> Worker::handle(Request& request) {
  auto envelope = check_request(request, session_ != nullptr);
  if (!envelope) {
    return std::unexpected(answer_error(envelope.error().id, std::move(envelope.error().text)));
  }
  // Until its reply is written, a crash inside the plug-in answers this request.
  const RequestInFlight in_flight(envelope->id, session_ != nullptr);
  auto handled = dispatch(*envelope, request);
  if (!handled) return std::unexpected(answer_error(envelope->id, std::move(handled.error())));

  const std::span<const std::uint8_t> payload(
      reinterpret_cast<const std::uint8_t*>(handled->audio.data()), handled->audio.size_bytes());
  auto sent = handled->in_process_reply
                  ? send(writer_, process_reply_, payload, process_reply_text_)
                  : send(writer_, success_reply(envelope->id, std::move(handled->result)), payload);
  if (!sent) return std::unexpected(answer_error(envelope->id, std::move(sent.error())));
  return handled->close ? Next::stop : Next::go_on;
}

std::string Worker::answer_error(const std::optional<std::uint64_t>& id, std::string text) {
  json::Object diagnostics;
  if (session_) diagnostics = Session::diagnostics();
  // A failure to write the error reply is never reported: the worker stops either way.
  (void)send(writer_, error_reply(id, text, session_ ? &diagnostics : nullptr), {});
  return text;
}

std::expected<Worker::Handled, std::string> Worker::dispatch(const Envelope& envelope,
                                                             Request& request) {
  switch (envelope.operation) {
    case Operation::open:
      return open(request);
    case Operation::close:
      session_.reset();
      return Handled{json::Object{}, {}, true};
    case Operation::process:
      return process(envelope.id, request);
    case Operation::parameters:
      return under("parameters", session_->parameter_info());
    case Operation::set_parameter:
      return set_parameter(request);
    case Operation::save_state:
      return under("state", session_->save_state());
    case Operation::load_state: {
      const json::Value* state = json::find(request.control, "state");
      return under("parameters", session_->load_state(state != nullptr ? *state : json::Value()));
    }
    case Operation::toggle_editor:
      return Handled{session_->toggle_editor()};
    case Operation::hide_editor:
      return Handled{session_->hide_editor()};
  }
  return std::unexpected(std::string("Unknown VST2 worker operation"));
}

std::expected<Worker::Handled, std::string> Worker::open(const Request& request) {
  auto start = Clock::now();
  auto session = opener_(request.control);
  if (!session) return std::unexpected(std::move(session.error()));
  // A failed description drops the new session, which shuts the plug-in down.
  auto description = (*session)->describe();
  if (!description) return std::unexpected(std::move(description.error()));
  session_ = std::move(*session);
  (*description)["startup_seconds"] = json::Value(seconds_since(start));
  return Handled{std::move(*description)};
}

std::expected<Worker::Handled, std::string> Worker::process(std::uint64_t id, Request& request) {
  auto start = Clock::now();
  auto block = session_->process(request.control, request.payload);
  if (!block) return std::unexpected(std::move(block.error()));
  const double seconds = seconds_since(start);
  auto fill = [&](json::Object& result) {
    result.insert_or_assign("process_seconds", json::Value(seconds));
    result.insert_or_assign("frames", json::Value(block->frames));
    result.insert_or_assign("channels", json::Value(block->channels));
  };
  auto index = metadata_cursor_.next(request.control, session_->parameter_count());
  if (!index) {
    json::Value& result = reuse_success_reply(process_reply_, id);
    if (result.if_object() == nullptr) result = json::Object{};
    fill(*result.if_object());
    Handled handled{json::Value(), block->output};
    handled.in_process_reply = true;
    return handled;
  }
  json::Object result;
  fill(result);
  const std::uint64_t indices[1] = {*index};
  auto info = session_->parameter_info(std::span<const std::uint64_t>(indices));
  if (!info) return std::unexpected(std::move(info.error()));
  result.emplace("parameter_info", info->empty() ? json::Value() : std::move(info->front()));
  return Handled{std::move(result), block->output};
}

std::expected<Worker::Handled, std::string> Worker::set_parameter(const Request& request) {
  const json::Value* index = json::find(request.control, "index");
  if (index == nullptr || index->if_unsigned() == nullptr) {
    return std::unexpected(std::string("Invalid parameter index"));
  }
  const json::Value* value = json::find(request.control, "value");
  std::optional<double> number = value != nullptr ? value->number() : std::nullopt;
  if (!number) return std::unexpected(std::string("Invalid parameter value"));
  if (auto set = session_->set_parameter(*index->if_unsigned(), *number); !set) {
    return std::unexpected(std::move(set.error()));
  }
  auto read_back = session_->get_parameter(*index->if_unsigned());
  if (!read_back) return std::unexpected(std::move(read_back.error()));
  return Handled{single_member("value", json::Value(static_cast<double>(*read_back)))};
}

}  // namespace orvane
