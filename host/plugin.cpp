#include "host/plugin.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <atomic>
#include <memory>
#include <mutex>
#include <thread>

#include "core/frame.hpp"
#include "core/schema.hpp"
#include "host/connection.hpp"
#include "host/platform.hpp"
#include "host/plugin_reports.hpp"
#include "host/reply_scan.hpp"
#include "host/typed_results.hpp"

namespace orvane::host {
namespace {

using detail::Clock;
using detail::Connection;
using detail::Fault;
using detail::FaultKind;
using detail::FrameView;

Error usage(std::string_view op, std::string message) {
  return Error{.kind = ErrorKind::usage, .op = std::string(op), .message = std::move(message)};
}

Error protocol(std::string_view op, std::string message) {
  return Error{.kind = ErrorKind::protocol, .op = std::string(op), .message = std::move(message)};
}

Error error_of(const Fault& fault, std::string_view op, std::chrono::milliseconds timeout) {
  switch (fault.kind) {
    case FaultKind::timed_out:
      return Error{.kind = ErrorKind::timed_out, .op = std::string(op), .deadline = timeout};
    case FaultKind::bad_frame:
      return protocol(op, fault.text);
    case FaultKind::ended:
    case FaultKind::truncated:
    case FaultKind::io:
      break;
  }
  return Error{.kind = ErrorKind::ended, .op = std::string(op), .message = fault.text};
}

// Blocks whose replies are still to come, oldest first: a ring that only grows when full.
class PendingBlocks {
 public:
  struct Entry {
    std::uint64_t id;
    std::uint32_t frames;
  };
  std::size_t size() const { return count_; }
  const Entry& front() const { return slots_[head_]; }
  void pop() {
    head_ = (head_ + 1) % slots_.size();
    --count_;
  }
  void push(Entry entry) {
    if (count_ == slots_.size()) grow();
    slots_[(head_ + count_) % slots_.size()] = entry;
    ++count_;
  }

 private:
  void grow() {
    std::vector<Entry> larger(std::max<std::size_t>(4, 2 * slots_.size()));
    for (std::size_t i = 0; i < count_; ++i) larger[i] = slots_[(head_ + i) % slots_.size()];
    slots_ = std::move(larger);
    head_ = 0;
  }
  std::vector<Entry> slots_;
  std::size_t head_ = 0;
  std::size_t count_ = 0;
};

}  // namespace

struct Plugin::State {
  State(Connection connection, Options options)
      : connection(std::move(connection)), options(std::move(options)) {}
  ~State() { shut_down(); }

  Connection connection;
  Options options;
  Description description;
  std::uint64_t next_id = 1;
  PendingBlocks pending;
  std::string control;  // the request text, reused for every block
  std::optional<Error> failure;
  bool closed = false;
  // What the plug-in did on its own, as the replies reported it.
  std::uint64_t latency_frames = 0;
  std::vector<MidiEvent> midi_out;  // of the block collected last
  std::vector<ParameterChange> changes;
  std::uint64_t changes_dropped = 0;
  // A block processed in parts: where they start, each part's planes, updates and events, and
  // the MIDI out of the whole block. Kept so that a block loop allocates nothing.
  struct Parts {
    std::vector<std::uint32_t> starts;
    std::vector<const float*> inputs;
    std::vector<float*> outputs;
    std::vector<ParameterUpdate> updates;
    std::vector<MidiEvent> midi;
    std::vector<MidiEvent> midi_out;
  } parts;
  bool recoverable = false;  // the worker was granted recoverable errors

  detail::WorkerProcess& process() { return connection.process(); }
  std::chrono::milliseconds timeout_or(Timeout timeout) const {
    return timeout.value_or(options.request_timeout);
  }
  std::expected<void, Error> usable(std::string_view op) const;
  Error fail(Error error);
  Error fail(const Fault& fault, std::string_view op, std::chrono::milliseconds timeout) {
    return fail(error_of(fault, op, timeout));
  }
  // The reply's "result" text once the envelope has passed every check.
  std::expected<std::string_view, Error> checked_result(const FrameView& reply, std::uint64_t id,
                                                        std::string_view op, bool payload_allowed);
  std::expected<json::Value, Error> call(std::string_view op, json::Object members,
                                         std::chrono::milliseconds timeout);
  // An error reply: refused, or crashed; recovered ones leave the Plugin usable.
  Error refusal(std::string_view op, std::string message, bool recovered);
  std::expected<void, Error> check_updates(std::span<const ParameterUpdate> updates) const;
  std::expected<void, Error> check_midi(std::span<const MidiEvent> midi,
                                        std::uint32_t frames) const;
  // call, then `read` makes the typed value of the result; a result it cannot read is a
  // protocol fault.
  template <class Read>
  auto ask(std::string_view op, json::Object members, std::chrono::milliseconds timeout, Read read)
      -> std::expected<typename std::invoke_result_t<Read, json::Value&>::value_type, Error> {
    auto result = call(op, std::move(members), timeout);
    if (!result) return std::unexpected(std::move(result.error()));
    auto typed = read(*result);
    if (!typed) return std::unexpected(fail(protocol(op, typed.error())));
    return std::move(*typed);
  }
  // A request of the schema's type: the operation it names, with the members it encodes.
  template <class Request, class Read>
  auto ask(const Request& request, std::chrono::milliseconds timeout, Read read) {
    json::Object members;
    if constexpr (requires { request.encode(); }) members = request.encode();
    return ask(schema::operation_info(Request::OPERATION).name, std::move(members), timeout, read);
  }
  void encode_block(const Block& block, std::uint64_t id);
  // The latency and parameter changes a reply's result reports; false when they are unreadable.
  bool absorb_reports(std::string_view key, std::string_view value);
  std::expected<Processed, Error> finish_block(const FrameView& reply,
                                               std::span<float* const> outputs);
  std::expected<void, Error> check_outputs(std::span<float* const> outputs) const;
  void shut_down();
};

std::expected<void, Error> Plugin::State::usable(std::string_view op) const {
  if (failure) return std::unexpected(usage(op, "the worker has stopped: " + failure->text()));
  if (closed) return std::unexpected(usage(op, "the plug-in is closed"));
  return {};
}

// The worker is gone or going: after an error reply or a crash it stops by itself within a few
// milliseconds, so it gets a short grace (never the whole exit timeout, which would hold up the
// caller) to write its last line; otherwise, or after that, it is killed. Its exit and the tail
// of its standard error go into the error.
Error Plugin::State::fail(Error error) {
  constexpr std::chrono::milliseconds STOP_GRACE{500};
  detail::WorkerProcess& worker = process();
  std::optional<Exit> exit;
  if (error.kind == ErrorKind::refused || error.kind == ErrorKind::crashed ||
      error.kind == ErrorKind::ended) {
    worker.close_input();
    exit = worker.wait_exit(Clock::now() + std::min(options.exit_timeout, STOP_GRACE));
  }
  error.exit = exit ? *exit : worker.kill();
  error.error_output = worker.error_output();
  failure = error;
  return error;
}

Error Plugin::State::refusal(std::string_view op, std::string message, bool recovered) {
  const ErrorKind kind =
      message.starts_with(schema::text::PLUGIN_CRASHED) ? ErrorKind::crashed : ErrorKind::refused;
  Error error{.kind = kind, .op = std::string(op), .message = std::move(message)};
  if (kind == ErrorKind::refused && recovered && recoverable) {
    error.recovered = true;
    error.error_output = process().error_output();
    return error;
  }
  return fail(std::move(error));
}

std::expected<std::string_view, Error> Plugin::State::checked_result(const FrameView& reply,
                                                                     std::uint64_t id,
                                                                     std::string_view op,
                                                                     bool payload_allowed) {
  const auto envelope = detail::scan_envelope(reply.control);
  if (!envelope) return std::unexpected(fail(protocol(op, "reply control is not a JSON object")));
  if (detail::unsigned_of(envelope->version) != PROTOCOL_VERSION) {
    return std::unexpected(fail(protocol(op, "reply has no protocol version 1")));
  }
  const std::optional<bool> ok = detail::bool_of(envelope->ok);
  const std::optional<std::uint64_t> reply_id = detail::unsigned_of(envelope->id);
  const bool null_id = ok == false && envelope->id == "null";  // a frame it could not read
  if (!ok || (!null_id && reply_id != id)) {
    return std::unexpected(fail(protocol(
        op, "reply id " +
                (envelope->id.empty() ? std::string("missing") : std::string(envelope->id)) +
                " does not answer request " + std::to_string(id))));
  }
  if (!*ok) {
    auto text = json::parse(envelope->error);
    const std::string* message = text ? text->if_string() : nullptr;
    if (!message) return std::unexpected(fail(protocol(op, "error reply without an error text")));
    const bool recovered = detail::bool_of(envelope->recovered) == true;
    Error error = refusal(op, *message, recovered);
    if (error.recovered) connection.pop();  // the reply is dealt with; the next one follows
    return std::unexpected(std::move(error));
  }
  if (envelope->result.empty()) return std::unexpected(fail(protocol(op, "reply has no result")));
  if (!payload_allowed && !reply.payload.empty()) {
    return std::unexpected(fail(protocol(op, "reply carries an unexpected payload")));
  }
  return envelope->result;
}

std::expected<json::Value, Error> Plugin::State::call(std::string_view op, json::Object members,
                                                      std::chrono::milliseconds timeout) {
  if (auto ok = usable(op); !ok) return std::unexpected(ok.error());
  if (pending.size() > 0) {
    return std::unexpected(usage(op, "collect the blocks in flight before another request"));
  }
  const std::uint64_t id = next_id++;
  members.insert_or_assign(schema::key::ID, json::Value(id));
  members.insert_or_assign(schema::key::OP, json::Value(op));
  members.insert_or_assign(schema::key::VERSION, json::Value(PROTOCOL_VERSION));
  const std::string text = json::to_string(json::Value(std::move(members)));
  if (text.size() > MAX_CONTROL_BYTES) {
    return std::unexpected(usage(op, "the request exceeds the protocol's 8 MiB control limit"));
  }
  const auto deadline = Clock::now() + timeout;
  connection.queue_frame(text, {});
  if (auto sent = connection.flush(deadline); !sent) {
    return std::unexpected(fail(sent.error(), op, timeout));
  }
  auto reply = connection.next(deadline);
  if (!reply) return std::unexpected(fail(reply.error(), op, timeout));
  auto result_text = checked_result(*reply, id, op, false);
  if (!result_text) return std::unexpected(result_text.error());
  auto result = json::parse(*result_text);
  if (result && op != schema::operation_info(schema::Operation::open).name) {
    bool readable = true;
    detail::for_each_member(*result_text, [&](std::string_view key, std::string_view value) {
      readable = absorb_reports(key, value) && readable;
    });
    if (!readable) {
      connection.pop();
      return std::unexpected(fail(protocol(op, "unreadable latency or parameter changes")));
    }
  }
  connection.pop();
  if (!result) return std::unexpected(fail(protocol(op, "unreadable result: " + result.error())));
  return std::move(*result);
}

// {"frames":F,"id":I,"midi":[...],"op":"process","parameter_metadata":true,"parameters":[...],
// "version":1}, written straight into the reused text: no JSON value, no allocation.
void Plugin::State::encode_block(const Block& block, std::uint64_t id) {
  control.clear();
  namespace key = schema::key;
  const auto member = [&](const char* name) {
    control += control.empty() ? '{' : ',';
    json::write_key(name, control);
  };
  member(key::FRAMES);
  json::write_unsigned(block.frames, control);
  member(key::ID);
  json::write_unsigned(id, control);
  if (!block.midi.empty()) {
    member(key::MIDI);
    control += '[';
    for (const MidiEvent& event : block.midi) {
      control += control.back() == '[' ? "[" : ",[";
      for (std::uint64_t field : {std::uint64_t{event.delta}, std::uint64_t{event.status},
                                  std::uint64_t{event.data1}, std::uint64_t{event.data2}}) {
        json::write_unsigned(field, control);
        control += ',';
      }
      control.back() = ']';
    }
    control += ']';
  }
  member(key::OP);
  control += "\"process\"";
  if (block.parameter_metadata) {
    member(key::PARAMETER_METADATA);
    control += "true";
  }
  if (!block.updates.empty()) {
    member(key::PARAMETERS);
    control += '[';
    for (const ParameterUpdate& update : block.updates) {
      control += control.back() == '[' ? "[" : ",[";
      json::write_unsigned(update.index, control);
      control += ',';
      json::write_double(update.value, control);
      control += ']';
    }
    control += ']';
  }
  if (block.transport != nullptr) detail::append_transport(control, *block.transport);
  member(key::VERSION);
  json::write_unsigned(PROTOCOL_VERSION, control);
  control += '}';
}

bool Plugin::State::absorb_reports(std::string_view key, std::string_view value) {
  if (key == schema::key::LATENCY_FRAMES) {
    const auto latency = detail::unsigned_of(value);
    if (!latency) return false;
    latency_frames = *latency;
  } else if (key == schema::key::PARAMETER_CHANGES) {
    return detail::scan_parameter_changes(value, changes);
  } else if (key == schema::key::PARAMETER_CHANGES_DROPPED) {
    const auto dropped = detail::unsigned_of(value);
    if (!dropped) return false;
    changes_dropped += *dropped;
  }
  return true;
}

std::expected<void, Error> Plugin::State::check_updates(
    std::span<const ParameterUpdate> updates) const {
  const std::size_t count = description.parameters.size();
  for (const ParameterUpdate& update : updates) {
    if (update.index >= count) {
      return std::unexpected(usage("process", "no parameter " + std::to_string(update.index) +
                                                  " among " + std::to_string(count)));
    }
    if (!(update.value >= 0.0 && update.value <= 1.0)) {
      return std::unexpected(usage("process", "parameter value " + std::to_string(update.value) +
                                                  " is not within 0 … 1"));
    }
  }
  return {};
}

std::expected<void, Error> Plugin::State::check_midi(std::span<const MidiEvent> midi,
                                                     std::uint32_t frames) const {
  if (midi.size() > schema::MAX_MIDI_EVENTS) {
    return std::unexpected(usage("process", "a block carries at most " +
                                                std::to_string(schema::MAX_MIDI_EVENTS) +
                                                " MIDI events, not " + std::to_string(midi.size())));
  }
  for (std::size_t i = 0; i < midi.size(); ++i) {
    const MidiEvent& event = midi[i];
    const char* fault = nullptr;
    if (event.delta >= frames) fault = "its delta is past the block";
    else if (event.status < schema::MIN_MIDI_STATUS) fault = "its status byte is below 0x80";
    else if (event.data1 > schema::MAX_MIDI_DATA || event.data2 > schema::MAX_MIDI_DATA)
      fault = "a data byte is above 0x7F";
    if (fault != nullptr) {
      return std::unexpected(usage("process", "MIDI event " + std::to_string(i) + ": " + fault));
    }
  }
  return {};
}

std::expected<void, Error> Plugin::State::check_outputs(std::span<float* const> outputs) const {
  if (outputs.size() != description.outputs) {
    return std::unexpected(usage(
        "process", "the plug-in has " + std::to_string(description.outputs) + " output channels; " +
                       std::to_string(outputs.size()) + " planes given"));
  }
  if (std::ranges::find(outputs, nullptr) != outputs.end()) {
    return std::unexpected(usage("process", "an output plane is null"));
  }
  return {};
}

std::expected<Processed, Error> Plugin::State::finish_block(const FrameView& reply,
                                                            std::span<float* const> outputs) {
  const auto expected_block = pending.front();
  auto result = checked_result(reply, expected_block.id, "process", true);
  if (!result) {
    if (result.error().recovered) pending.pop();
    return std::unexpected(result.error());
  }
  Processed processed{.id = expected_block.id};
  std::optional<std::uint64_t> frames, channels;
  std::optional<double> seconds;
  std::string_view info;
  bool reports = true;
  const std::uint64_t latency_before = latency_frames;
  midi_out.clear();
  const bool readable =
      detail::for_each_member(*result, [&](std::string_view key, std::string_view value) {
        if (key == schema::key::FRAMES)
          frames = detail::unsigned_of(value);
        else if (key == schema::key::CHANNELS)
          channels = detail::unsigned_of(value);
        else if (key == schema::key::PROCESS_SECONDS)
          seconds = detail::number_of(value);
        else if (key == schema::key::PARAMETER_INFO)
          info = value;
        else if (key == schema::key::MIDI_OUT)
          reports = detail::scan_midi_out(value, midi_out) && reports;
        else
          reports = absorb_reports(key, value) && reports;
      });
  const std::size_t samples = std::size_t{expected_block.frames} * description.outputs;
  if (!reports) {
    return std::unexpected(fail(protocol("process", "unreadable MIDI, latency or parameter changes")));
  }
  if (!readable || frames != expected_block.frames || channels != description.outputs || !seconds ||
      reply.payload.size() != samples * sizeof(float)) {
    return std::unexpected(fail(protocol("process", "reply does not describe the block sent")));
  }
  processed.frames = expected_block.frames;
  processed.channels = description.outputs;
  processed.process_seconds = *seconds;
  processed.midi_out = midi_out;
  if (latency_frames != latency_before) processed.latency_frames = latency_frames;
  if (!info.empty() && info != "null") {
    auto parameter = detail::parameter_from_text(info);
    if (!parameter) return std::unexpected(fail(protocol("process", parameter.error())));
    processed.parameter_info = std::move(*parameter);
  }
  const std::size_t plane_bytes = std::size_t{expected_block.frames} * sizeof(float);
  for (std::size_t k = 0; k < outputs.size(); ++k) {
    std::memcpy(outputs[k], reply.payload.data() + k * plane_bytes, plane_bytes);
  }
  connection.pop();
  pending.pop();
  return processed;
}

void Plugin::State::shut_down() {
  detail::WorkerProcess& worker = process();
  if (worker.poll_exit()) return;
  // The end of its input makes the worker close the plug-in and exit.
  worker.close_input();
  if (!worker.wait_exit(Clock::now() + options.exit_timeout)) worker.kill();
}

Plugin::Plugin(std::unique_ptr<State> state) : state_(std::move(state)) {}
Plugin::Plugin(Plugin&&) noexcept = default;

namespace {

// Threads that wait for workers to exit after their Plugin is gone. The program's end waits
// for the ones still running, so that no worker outlives its host unreaped.
class Reapers {
 public:
  template <class Work>
  void start(Work work) {
    std::lock_guard lock(mutex_);
    std::erase_if(threads_, [](Entry& entry) {
      if (!entry.done->load()) return false;
      entry.thread.join();
      return true;
    });
    auto done = std::make_shared<std::atomic<bool>>(false);
    std::thread thread([work = std::move(work), done]() mutable {
      work();
      done->store(true);
    });
    threads_.push_back(Entry{std::move(thread), std::move(done)});
  }
  ~Reapers() {
    for (Entry& entry : threads_) entry.thread.join();
  }

 private:
  struct Entry {
    std::thread thread;
    std::shared_ptr<std::atomic<bool>> done;
  };
  std::mutex mutex_;
  std::vector<Entry> threads_;
};

Reapers& reapers() {
  static Reapers instance;
  return instance;
}

}  // namespace

// A worker still running gets the end of its input and up to the exit timeout to close the
// plug-in; that wait happens on a thread of its own.
void Plugin::release() noexcept {
  if (!state_) return;
  if (state_->process().poll_exit()) {
    state_.reset();
    return;
  }
  state_->process().close_input();
  try {
    // Without a thread to be had, unwinding drops the state here and waits on this thread.
    reapers().start([state = std::move(state_)]() mutable { state.reset(); });
  } catch (...) {
  }
}

Plugin& Plugin::operator=(Plugin&& other) noexcept {
  if (this != &other) {
    release();
    state_ = std::move(other.state_);
  }
  return *this;
}

Plugin::~Plugin() { release(); }

namespace {

// Under Wine about one start in several thousand never becomes a worker: the loader exits with
// code 1 before any Windows code runs and writes nothing. The worker itself writes a line to
// standard error before every exit with code 1, so an exit with code 1, no reply and nothing on
// standard error means that the worker never read its request, and starting it again is safe.
// (A plug-in that ends the process silently while it loads looks the same; it fails the same
// way on the second start, which is then reported.)
bool never_started(const Error& error) {
  return error.kind == ErrorKind::ended && error.exit && error.exit->code == 1 &&
         error.error_output.empty();
}

constexpr int OPEN_ATTEMPTS = 2;

}  // namespace

Result<Plugin, Error> Plugin::open(std::string_view path, double sample_rate,
                                          std::uint32_t block_size, const Options& options) {
  auto launch = options.launch ? Result<Launch, Error>(*options.launch) : default_launch();
  if (!launch) return std::unexpected(std::move(launch.error()));
  if (!detail::is_file(detail::path_of(launch->worker))) {
    return std::unexpected(Error{.kind = ErrorKind::launch,
                                 .message = "worker executable not found: " + launch->worker});
  }
  schema::OpenRequest request;
  request.plugin = windows_path(path);
  request.sample_rate = sample_rate;
  request.block_size = block_size;
  if (options.use_extensions) {
    request.extensions.asked = true;
    for (const schema::ExtensionInfo& info : schema::EXTENSIONS) {
      request.extensions.granted.add(info.extension);
      request.extensions.granted_names.push_back(info.name);
    }
    request.offline = options.offline;
  }
  const json::Object members = request.encode();
  // One start of the worker and its open request.
  const auto start_and_open = [&]() -> std::expected<Plugin, Error> {
    auto process = detail::WorkerProcess::start(*launch, options.error_output_limit);
    if (!process) {
      return std::unexpected(Error{.kind = ErrorKind::launch, .message = process.error()});
    }
    process->set_read_spin(options.reply_spin);
    auto state = std::make_unique<State>(Connection(std::move(*process)), options);
    auto result = state->call("open", json::Object(members), options.open_timeout);
    if (!result) return std::unexpected(std::move(result.error()));
    auto description = detail::description_from(std::move(*result));
    if (!description) return std::unexpected(state->fail(protocol("open", description.error())));
    state->description = std::move(*description);
    state->latency_frames = state->description.latency_frames;
    state->recoverable =
        std::ranges::find(state->description.extensions,
                          schema::extension_name(schema::Extension::recoverable_errors)) !=
        state->description.extensions.end();
    return Plugin(std::move(state));
  };
  for (int attempt = 1;; ++attempt) {
    auto opened = start_and_open();
    if (opened || attempt == OPEN_ATTEMPTS || !never_started(opened.error())) return opened;
  }
}

namespace {

Error moved_from(std::string_view op) { return usage(op, "the Plugin was moved from"); }

}  // namespace

const Description& Plugin::description() const {
  static const Description none;
  return state_ ? state_->description : none;
}

Result<std::vector<Parameter>, Error> Plugin::parameters(Timeout timeout) {
  if (!state_) return std::unexpected(moved_from("parameters"));
  return state_->ask(schema::ParametersRequest{}, state_->timeout_or(timeout),
                     detail::parameters_from);
}

Result<Parameter, Error> Plugin::parameter(std::uint64_t index, Timeout timeout) {
  auto all = parameters(timeout);
  if (!all) return std::unexpected(std::move(all.error()));
  if (index >= all->size()) {
    return std::unexpected(usage("parameters", "no parameter " + std::to_string(index) + " among " +
                                                   std::to_string(all->size())));
  }
  return std::move((*all)[index]);
}

Result<double, Error> Plugin::set_parameter(std::uint64_t index, double value,
                                                   Timeout timeout) {
  if (!state_) return std::unexpected(moved_from("set_parameter"));
  const ParameterUpdate update{.index = static_cast<std::uint32_t>(index), .value = value};
  if (index > std::numeric_limits<std::uint32_t>::max()) {
    return std::unexpected(usage("set_parameter", "no parameter " + std::to_string(index)));
  }
  if (auto ok = state_->check_updates(std::span(&update, 1)); !ok) {
    Error error = std::move(ok.error());
    error.op = "set_parameter";
    return std::unexpected(std::move(error));
  }
  const schema::SetParameterRequest request{.index = index, .value = value};
  auto reply = state_->ask(request, state_->timeout_or(timeout),
                           schema::SetParameterReply::decode);
  if (!reply) return std::unexpected(std::move(reply.error()));
  return reply->value;
}

Result<std::vector<Parameter>, Error> Plugin::select_program(std::uint64_t program,
                                                                    Timeout timeout) {
  if (!state_) return std::unexpected(moved_from("select_program"));
  const Description& d = state_->description;
  if (!state_->description.program) {
    return std::unexpected(usage("select_program", d.programs > 0
                                                       ? "the worker was not asked for programs"
                                                       : "the plug-in has no programs"));
  }
  if (program >= static_cast<std::uint64_t>(d.programs)) {
    return std::unexpected(usage("select_program", "no program " + std::to_string(program) +
                                                       " among " + std::to_string(d.programs)));
  }
  const schema::SelectProgramRequest request{.program = program};
  auto parameters = state_->ask(request, state_->timeout_or(timeout),
                                detail::parameters_from);
  if (parameters) state_->description.program = static_cast<std::int64_t>(program);
  return parameters;
}

Result<Processed, Error> Plugin::process(std::span<const float* const> inputs,
                                                std::span<float* const> outputs,
                                                std::uint32_t frames,
                                                std::span<const ParameterUpdate> updates,
                                                std::span<const MidiEvent> midi, Timeout timeout) {
  if (!state_) return std::unexpected(moved_from("process"));
  if (state_->pending.size() > 0) {
    return std::unexpected(usage("process", "collect the blocks in flight before process"));
  }
  return process(
      Block{.inputs = inputs, .frames = frames, .updates = updates, .midi = midi, .timeout = timeout},
      outputs);
}

Result<Processed, Error> Plugin::process(const Block& block,
                                                std::span<float* const> outputs) {
  if (!state_) return std::unexpected(moved_from("process"));
  if (state_->pending.size() > 0) {
    return std::unexpected(usage("process", "collect the blocks in flight before process"));
  }
  if (auto ok = state_->check_outputs(outputs); !ok) return std::unexpected(ok.error());
  if (std::ranges::any_of(block.updates, [](const ParameterUpdate& u) { return u.delta > 0; })) {
    return process_in_parts(block, outputs);
  }
  auto submitted = submit_process(block);
  if (!submitted) return std::unexpected(std::move(submitted.error()));
  return collect(outputs, block.timeout);
}

Result<Processed, Error> Plugin::process_in_parts(const Block& block,
                                                         std::span<float* const> outputs) {
  State& s = *state_;
  State::Parts& parts = s.parts;
  std::vector<std::uint32_t>& cuts = parts.starts;
  cuts.assign(1, 0);
  for (const ParameterUpdate& update : block.updates) {
    if (update.delta >= block.frames) {
      return std::unexpected(usage("process", "a parameter update at frame " +
                                                  std::to_string(update.delta) +
                                                  " lies past the block of " +
                                                  std::to_string(block.frames)));
    }
    cuts.push_back(update.delta);
  }
  std::ranges::sort(cuts);
  cuts.erase(std::unique(cuts.begin(), cuts.end()), cuts.end());
  std::vector<const float*>& inputs = parts.inputs;
  std::vector<float*>& part_outputs = parts.outputs;
  std::vector<ParameterUpdate>& updates = parts.updates;
  std::vector<MidiEvent>& midi = parts.midi;
  inputs.resize(block.inputs.size());
  part_outputs.resize(outputs.size());
  Transport transport;
  Processed whole;
  parts.midi_out.clear();
  for (std::size_t i = 0; i < cuts.size(); ++i) {
    const std::uint32_t start = cuts[i];
    const std::uint32_t end = i + 1 < cuts.size() ? cuts[i + 1] : block.frames;
    updates.clear();
    for (const ParameterUpdate& update : block.updates) {
      if (update.delta == start) updates.push_back({update.index, update.value});
    }
    midi.clear();
    for (MidiEvent event : block.midi) {
      if (event.delta < start || event.delta >= end) continue;
      event.delta -= start;
      midi.push_back(event);
    }
    for (std::size_t k = 0; k < inputs.size(); ++k) inputs[k] = block.inputs[k] + start;
    for (std::size_t k = 0; k < outputs.size(); ++k) part_outputs[k] = outputs[k] + start;
    Block part{.inputs = inputs,
               .frames = end - start,
               .updates = updates,
               .midi = midi,
               .parameter_metadata = block.parameter_metadata && i == 0,
               .timeout = block.timeout};
    if (block.transport != nullptr) {
      // The part's own first frame; positions left to the worker are derived from it.
      transport = *block.transport;
      if (transport.playing && start > 0) {
        transport.sample_position += start;
        if (transport.ppq_position) {
          *transport.ppq_position +=
              start * transport.tempo / 60.0 / s.description.sample_rate;
        }
        transport.bar_start_ppq.reset();
      }
      part.transport = &transport;
    }
    auto done = process(part, part_outputs);
    if (!done) return std::unexpected(std::move(done.error()));
    whole.id = done->id;
    whole.frames += done->frames;
    whole.channels = done->channels;
    whole.process_seconds += done->process_seconds;
    if (i == 0) whole.parameter_info = std::move(done->parameter_info);
    if (done->latency_frames) whole.latency_frames = done->latency_frames;
    for (MidiEvent event : done->midi_out) {
      event.delta += start;
      parts.midi_out.push_back(event);
    }
  }
  whole.midi_out = parts.midi_out;
  return whole;
}

Result<std::uint64_t, Error> Plugin::submit_process(const Block& block) {
  if (!state_) return std::unexpected(moved_from("process"));
  State& s = *state_;
  if (auto ok = s.usable("process"); !ok) return std::unexpected(ok.error());
  const Description& d = s.description;
  if (block.inputs.size() != d.inputs) {
    return std::unexpected(
        usage("process", "the plug-in has " + std::to_string(d.inputs) + " input channels; " +
                             std::to_string(block.inputs.size()) + " planes given"));
  }
  if (std::ranges::find(block.inputs, nullptr) != block.inputs.end()) {
    return std::unexpected(usage("process", "an input plane is null"));
  }
  if (block.transport != nullptr) {
    if (auto problem = detail::transport_problem(*block.transport)) {
      return std::unexpected(usage("process", *problem));
    }
  }
  if (block.frames < 1 || block.frames > d.block_size) {
    return std::unexpected(usage("process", "a block has 1 to " + std::to_string(d.block_size) +
                                                " frames, not " + std::to_string(block.frames)));
  }
  if (auto ok = s.check_updates(block.updates); !ok) return std::unexpected(ok.error());
  if (std::ranges::any_of(block.updates, [](const ParameterUpdate& u) { return u.delta > 0; })) {
    return std::unexpected(
        usage("process", "an update inside a block needs process(), which splits the block there"));
  }
  if (auto ok = s.check_midi(block.midi, block.frames); !ok) return std::unexpected(ok.error());
  const std::size_t plane_bytes = std::size_t{block.frames} * sizeof(float);
  const std::uint64_t id = s.next_id++;
  s.encode_block(block, id);
  if (s.control.size() > MAX_CONTROL_BYTES || plane_bytes * d.inputs > MAX_PAYLOAD_BYTES) {
    return std::unexpected(usage("process", "the block exceeds the protocol's limits"));
  }
  std::span<std::uint8_t> payload = s.connection.queue_frame_for(s.control, plane_bytes * d.inputs);
  for (std::size_t k = 0; k < block.inputs.size(); ++k) {
    std::memcpy(payload.data() + k * plane_bytes, block.inputs[k], plane_bytes);
  }
  s.pending.push({id, block.frames});
  const auto timeout = s.timeout_or(block.timeout);
  if (auto sent = s.connection.flush(Clock::now() + timeout); !sent) {
    return std::unexpected(s.fail(sent.error(), "process", timeout));
  }
  return id;
}

Result<Processed, Error> Plugin::collect(std::span<float* const> outputs,
                                                Timeout timeout) {
  if (!state_) return std::unexpected(moved_from("process"));
  State& s = *state_;
  if (auto ok = s.usable("process"); !ok) return std::unexpected(ok.error());
  if (s.pending.size() == 0) return std::unexpected(usage("process", "no block in flight"));
  if (auto ok = s.check_outputs(outputs); !ok) return std::unexpected(ok.error());
  const auto wait = s.timeout_or(timeout);
  auto reply = s.connection.next(Clock::now() + wait);
  if (!reply) return std::unexpected(s.fail(reply.error(), "process", wait));
  return s.finish_block(*reply, outputs);
}

Result<std::optional<Processed>, Error> Plugin::try_collect(
    std::span<float* const> outputs) {
  if (!state_) return std::unexpected(moved_from("process"));
  State& s = *state_;
  if (auto ok = s.usable("process"); !ok) return std::unexpected(ok.error());
  if (s.pending.size() == 0) return std::unexpected(usage("process", "no block in flight"));
  if (auto ok = s.check_outputs(outputs); !ok) return std::unexpected(ok.error());
  auto reply = s.connection.try_next();
  if (!reply) return std::unexpected(s.fail(reply.error(), "process", s.options.request_timeout));
  if (!*reply) return std::optional<Processed>();
  auto processed = s.finish_block(**reply, outputs);
  if (!processed) return std::unexpected(std::move(processed.error()));
  return std::optional<Processed>(std::move(*processed));
}

std::size_t Plugin::in_flight() const { return state_ ? state_->pending.size() : 0; }

void Plugin::set_reply_spin(std::chrono::microseconds spin) {
  if (state_) state_->connection.process().set_read_spin(spin);
}

Waitable Plugin::waitable() const {
  return state_ ? state_->connection.process().waitable() : NO_WAITABLE;
}

Result<json::Value, Error> Plugin::save_state(Timeout timeout) {
  if (!state_) return std::unexpected(moved_from("save_state"));
  return state_->ask(schema::SaveStateRequest{}, state_->timeout_or(timeout), detail::state_from);
}

Result<std::vector<Parameter>, Error> Plugin::load_state(const json::Value& document,
                                                                bool accept_other_build,
                                                                Timeout timeout) {
  if (!state_) return std::unexpected(moved_from("load_state"));
  const schema::LoadStateRequest request{.state = document,
                                         .accept_other_build = accept_other_build};
  return state_->ask(request, state_->timeout_or(timeout),
                     detail::parameters_from);
}

Result<EditorState, Error> Plugin::toggle_editor(Timeout timeout) {
  if (!state_) return std::unexpected(moved_from("toggle_editor"));
  // Opening an editor can take as long as opening the plug-in.
  return state_->ask(schema::ToggleEditorRequest{}, timeout.value_or(state_->options.open_timeout),
                     detail::editor_state_from);
}

Result<EditorState, Error> Plugin::hide_editor(Timeout timeout) {
  if (!state_) return std::unexpected(moved_from("hide_editor"));
  return state_->ask(schema::HideEditorRequest{}, state_->timeout_or(timeout),
                     detail::editor_state_from);
}

Result<void, Error> Plugin::close(Timeout timeout) {
  if (!state_) return std::unexpected(moved_from("close"));
  State& s = *state_;
  auto result = s.call("close", {}, s.timeout_or(timeout));
  if (!result) return std::unexpected(std::move(result.error()));
  s.closed = true;
  detail::WorkerProcess& worker = s.process();
  std::optional<Exit> exit = worker.wait_exit(Clock::now() + s.options.exit_timeout);
  if (exit && exit->clean()) return {};
  Error error{.kind = ErrorKind::ended,
              .op = "close",
              .message = exit ? "the worker did not exit cleanly"
                              : "the worker did not exit after close; killed",
              .exit = exit ? *exit : worker.kill(),
              .error_output = worker.error_output()};
  s.failure = error;
  return std::unexpected(std::move(error));
}

std::optional<Exit> Plugin::exited() {
  return state_ ? state_->process().poll_exit() : std::nullopt;
}
std::uint64_t Plugin::latency_frames() const { return state_ ? state_->latency_frames : 0; }

void Plugin::take_parameter_changes(std::vector<ParameterChange>& out, std::uint64_t& dropped) {
  if (!state_) return;
  out.insert(out.end(), state_->changes.begin(), state_->changes.end());
  state_->changes.clear();
  dropped += state_->changes_dropped;
  state_->changes_dropped = 0;
}

Result<void, Error> Plugin::poll() {
  if (!state_) return std::unexpected(moved_from("poll"));
  auto result = state_->call("poll", {}, state_->options.request_timeout);
  if (!result) return std::unexpected(std::move(result.error()));
  return {};
}


std::string Plugin::error_output() const {
  return state_ ? state_->connection.process().error_output() : std::string();
}

std::int64_t Plugin::process_id() const { return state_->connection.process().id(); }

}  // namespace orvane::host
