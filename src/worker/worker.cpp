#include "worker/worker.hpp"

#include <chrono>

#include "vst2/host_callback.hpp"
#include "worker/crash_report.hpp"

namespace orvane {
namespace {

using Clock = std::chrono::steady_clock;

constexpr std::chrono::nanoseconds EDITOR_PUMP_WAIT = std::chrono::milliseconds(15);

// A session's typed reply as the reply's result, or its error.
template <class Reply>
std::expected<json::Value, std::string> encoded(std::expected<Reply, std::string> reply) {
  if (!reply) return std::unexpected(std::move(reply.error()));
  return json::Value(std::move(*reply).encode());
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
    // The reader frees a block's request, and reuses its payload buffer, while the plug-in
    // processes the next one.
    if (std::exchange(give_back_request_, false)) inbox.give_back(message);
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
  // "process" adds them itself: they decide whether its reply is a plain one.
  const bool reported = envelope->operation == Operation::open ||
                        envelope->operation == Operation::process;
  json::Object* members = handled->result.if_object();
  if (session_ && !reported && members != nullptr) session_->take_reports().add_to(*members);

  const std::span<const std::uint8_t> payload(
      reinterpret_cast<const std::uint8_t*>(handled->audio.data()), handled->audio.size_bytes());
  auto sent = handled->reply_text
                  ? send_text(writer_, *handled->reply_text, payload)
                  : send(writer_, success_reply(envelope->id, std::move(handled->result)), payload);
  if (!sent) return std::unexpected(answer_error(envelope->id, std::move(sent.error())));
  return handled->close ? Next::stop : Next::go_on;
}

std::string Worker::answer_error(const std::optional<std::uint64_t>& id, std::string text,
                                 bool recovered) {
  json::Object diagnostics;
  if (session_) diagnostics = Session::diagnostics().encode();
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
      return Handled{schema::CloseRequest::Reply{}.encode(), {}, true};
    case Operation::process:
      return process(envelope.id, request);
    case Operation::parameters:
      return encoded(session_->parameters(schema::ParametersRequest{}));
    case Operation::set_parameter: {
      auto decoded = schema::SetParameterRequest::decode(request.control);
      if (!decoded) return std::unexpected(std::move(decoded.error()));
      return encoded(session_->set_parameter(*decoded));
    }
    case Operation::save_state:
      return encoded(session_->save_state(schema::SaveStateRequest{}));
    case Operation::load_state:
      return encoded(
          session_->load_state(schema::LoadStateRequest::decode(request.control, extensions_)));
    case Operation::select_program: {
      auto decoded = schema::SelectProgramRequest::decode(request.control);
      if (!decoded) return std::unexpected(std::move(decoded.error()));
      return encoded(session_->select_program(*decoded));
    }
    case Operation::toggle_editor:
      return Handled{session_->toggle_editor(schema::ToggleEditorRequest{}).encode()};
    case Operation::hide_editor:
      return Handled{session_->hide_editor(schema::HideEditorRequest{}).encode()};
    case Operation::poll:  // the plug-in's reports are all the reply carries
      return Handled{schema::PollRequest::Reply{}.encode()};
  }
  return std::unexpected(std::string(schema::text::UNKNOWN_OPERATION));
}

std::expected<Worker::Handled, std::string> Worker::open(const Request& request) {
  auto start = Clock::now();
  const schema::OpenRequest decoded = schema::OpenRequest::decode(request.control);
  const schema::ExtensionRequest& extensions = decoded.extensions;
  // Before the DLL is loaded: the plug-in may ask from its entry point on.
  identity_answers.store(extensions.granted.has(schema::Extension::plugin_info),
                         std::memory_order_relaxed);
  auto session = opener_(decoded);
  if (!session) return std::unexpected(std::move(session.error()));
  (*session)->set_extensions(extensions.granted);
  // A failed description drops the new session, which shuts the plug-in down.
  auto description = (*session)->describe();
  if (!description) return std::unexpected(std::move(description.error()));
  session_ = std::move(*session);
  extensions_ = extensions.granted;
  description->startup_seconds = seconds_since(start);
  if (extensions.asked) description->extensions = extensions.granted_names;
  return Handled{std::move(*description).encode()};
}

std::expected<Worker::Handled, std::string> Worker::process(std::uint64_t id, Request& request) {
  auto start = Clock::now();
  give_back_request_ = request.payload.capacity() <= REUSED_PAYLOAD_BYTES;
  if (request.plain) {
    schema::ProcessRequest::decode(request.plain->frames, process_request_);
  } else {
    schema::ProcessRequest::decode(request.control, extensions_, process_request_);
  }
  auto block = session_->process(process_request_, request.payload);
  if (!block) return std::unexpected(std::move(block.error()));
  schema::ProcessReply reply{seconds_since(start), block->frames, block->channels, {}};
  schema::ProcessAdditions additions;
  additions.replaced_samples = block->replaced_samples;
  if (auto index = metadata_cursor_.next(process_request_, session_->parameter_count())) {
    const std::uint64_t indices[1] = {*index};
    auto info = session_->parameter_info(std::span<const std::uint64_t>(indices));
    if (!info) return std::unexpected(std::move(info.error()));
    additions.parameter_info.emplace();
    if (!info->empty()) additions.parameter_info->emplace(std::move(info->front()));
  }
  if (session_->features().plugin_events) {
    additions.midi_out = block->midi_out;
    additions.midi_out_dropped = block->midi_out_dropped;
  }
  additions.reports = session_->take_reports();
  reply.add(std::move(additions));
  Handled handled{json::Value(), block->output};
  handled.reply_text = process_replies_.text(id, std::move(reply));
  return handled;
}

}  // namespace orvane
