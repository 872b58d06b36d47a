#include "worker/worker.hpp"

#include <chrono>

#include "vst2/host_callback.hpp"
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
  // A request that was read whole, has a usable id and fails its own checks leaves the worker
  // running when the controller asked for that; framing errors and write failures never do.
  const bool recoverable = extensions_.has(schema::Extension::recoverable_errors);
  auto envelope = check_request(request, session_ != nullptr, extensions_);
  if (!envelope) {
    const bool recovered = recoverable && envelope.error().id.has_value();
    std::string text =
        answer_error(envelope.error().id, std::move(envelope.error().text), recovered);
    if (recovered) return Next::go_on;
    return std::unexpected(std::move(text));
  }
  // Until its reply is written, a crash inside the plug-in answers this request.
  const RequestInFlight in_flight(envelope->id, session_ != nullptr);
  auto handled = dispatch(*envelope, request);
  if (!handled) {
    const bool recovered = recoverable && !schema::fails_the_plugin(handled.error());
    std::string text = answer_error(envelope->id, std::move(handled.error()), recovered);
    if (recovered) return Next::go_on;
    return std::unexpected(std::move(text));
  }
  if (session_ && envelope->operation != Operation::open) add_plugin_reports(handled->result);

  const std::span<const std::uint8_t> payload(
      reinterpret_cast<const std::uint8_t*>(handled->audio.data()), handled->audio.size_bytes());
  auto sent = send(writer_, success_reply(envelope->id, std::move(handled->result)), payload);
  if (!sent) return std::unexpected(answer_error(envelope->id, std::move(sent.error())));
  return handled->close ? Next::stop : Next::go_on;
}

std::string Worker::answer_error(const std::optional<std::uint64_t>& id, std::string text,
                                 bool recovered) {
  json::Object diagnostics;
  if (session_) diagnostics = Session::diagnostics();
  json::Value reply = error_reply(id, text, session_ ? &diagnostics : nullptr);
  if (recovered) (*reply.if_object())[schema::key::RECOVERED] = json::Value(true);
  // A failure to write the error reply is not reported here: the worker stops either way, or
  // finds the broken pipe at its next reply.
  (void)send(writer_, reply, {});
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
      return process(request);
    case Operation::parameters:
      return under(schema::key::PARAMETERS, session_->parameter_info());
    case Operation::set_parameter:
      return set_parameter(request);
    case Operation::save_state:
      return under(schema::key::STATE, session_->save_state());
    case Operation::load_state: {
      const auto decoded = schema::LoadStateRequest::decode(request.control, extensions_);
      return under(schema::key::PARAMETERS,
                   session_->load_state(decoded.state, decoded.accept_other_build));
    }
    case Operation::select_program:
      return select_program(request);
    case Operation::toggle_editor:
      return Handled{session_->toggle_editor()};
    case Operation::hide_editor:
      return Handled{session_->hide_editor()};
    case Operation::poll:  // the plug-in's reports are all the reply carries
      return Handled{json::Object{}};
  }
  return std::unexpected(std::string("Unknown VST2 worker operation"));
}

std::expected<Worker::Handled, std::string> Worker::open(const Request& request) {
  auto start = Clock::now();
  schema::ExtensionRequest extensions = schema::requested_extensions(request.control);
  // Before the DLL is loaded: the plug-in may ask from its entry point on.
  identity_answers.store(extensions.granted.has(schema::Extension::plugin_info),
                         std::memory_order_relaxed);
  auto session = opener_(request.control);
  if (!session) return std::unexpected(std::move(session.error()));
  (*session)->set_extensions(extensions.granted);
  // A failed description drops the new session, which shuts the plug-in down.
  auto description = (*session)->describe();
  if (!description) return std::unexpected(std::move(description.error()));
  session_ = std::move(*session);
  extensions_ = extensions.granted;
  (*description)[schema::key::STARTUP_SECONDS] = json::Value(seconds_since(start));
  if (extensions.asked) {
    json::Array granted;
    for (std::string_view name : extensions.granted_names) granted.emplace_back(name);
    (*description)[schema::key::EXTENSIONS] = json::Value(std::move(granted));
  }
  return Handled{std::move(*description)};
}

std::expected<Worker::Handled, std::string> Worker::process(Request& request) {
  auto start = Clock::now();
  auto block = session_->process(request.control, request.payload);
  if (!block) return std::unexpected(std::move(block.error()));
  json::Object result;
  result.emplace(schema::key::PROCESS_SECONDS, seconds_since(start));
  result.emplace(schema::key::FRAMES, block->frames);
  result.emplace(schema::key::CHANNELS, block->channels);
  if (block->replaced_samples) result.emplace(schema::key::REPLACED_SAMPLES, *block->replaced_samples);
  if (auto index = metadata_cursor_.next(request.control, session_->parameter_count())) {
    const std::uint64_t indices[1] = {*index};
    auto info = session_->parameter_info(std::span<const std::uint64_t>(indices));
    if (!info) return std::unexpected(std::move(info.error()));
    result.emplace(schema::key::PARAMETER_INFO, info->empty() ? json::Value() : std::move(info->front()));
  }
  if (session_->features().plugin_events) add_midi_out(result, *block);
  return Handled{std::move(result), block->output};
}

std::expected<Worker::Handled, std::string> Worker::set_parameter(const Request& request) {
  auto decoded = schema::SetParameterRequest::decode(request.control);
  if (!decoded) return std::unexpected(std::move(decoded.error()));
  if (auto set = session_->set_parameter(decoded->index, decoded->value); !set) {
    return std::unexpected(std::move(set.error()));
  }
  auto read_back = session_->get_parameter(decoded->index);
  if (!read_back) return std::unexpected(std::move(read_back.error()));
  return Handled{schema::SetParameterReply{static_cast<double>(*read_back)}.encode()};
}

std::expected<Worker::Handled, std::string> Worker::select_program(const Request& request) {
  auto decoded = schema::SelectProgramRequest::decode(request.control);
  if (!decoded) return std::unexpected(std::move(decoded.error()));
  auto selected = session_->select_program(decoded->program);
  if (!selected) return std::unexpected(std::move(selected.error()));
  return Handled{std::move(*selected).encode()};
}

}  // namespace orvane
