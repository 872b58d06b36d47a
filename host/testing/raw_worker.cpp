#include "host/testing/raw_worker.hpp"

#include <cstring>

#include "core/frame.hpp"
#include "host/connection.hpp"

namespace orvane::host::test_support {
namespace {

using detail::Clock;

// Writes are bounded too, so that a worker that stops reading fails a test instead of hanging
// it.
constexpr auto SEND_DEADLINE = std::chrono::seconds(60);
constexpr std::size_t ERROR_OUTPUT_LIMIT = 64 * 1024 * 1024;

std::string timeout_text(std::chrono::milliseconds deadline, std::string_view waiting_for) {
  return "timeout after " + std::to_string(deadline.count()) + " ms waiting for " +
         std::string(waiting_for) + "; worker killed";
}

}  // namespace

struct RawWorker::State {
  State(detail::WorkerProcess process, Launch launch, std::chrono::microseconds reply_spin,
        SilentStart silent_start)
      : connection(std::make_unique<detail::Connection>(std::move(process))),
        launch(std::move(launch)),
        reply_spin(reply_spin),
        start_again(silent_start == SilentStart::start_again) {}
  std::unique_ptr<detail::Connection> connection;
  Launch launch;
  std::chrono::microseconds reply_spin;
  bool start_again;     // once, and only before the first reply
  bool replied = false;
  std::vector<std::uint8_t> sent;  // everything sent before the first reply, while start_again

  std::expected<void, std::string> flush();
  void queue(std::span<const std::uint8_t> bytes);
  // After a failed send or receive: when the worker never started, a new one that has been
  // sent everything again, and true.
  bool started_again();
};

void RawWorker::State::queue(std::span<const std::uint8_t> bytes) {
  if (start_again && !replied) sent.insert(sent.end(), bytes.begin(), bytes.end());
  connection->queue_bytes(bytes);
}

bool RawWorker::State::started_again() {
  if (!start_again || replied) return false;
  detail::WorkerProcess& process = connection->process();
  const std::optional<Exit> exit = process.wait_exit(Clock::now() + std::chrono::seconds(5));
  if (!exit || exit->code != 1 || !process.error_output().empty()) return false;
  start_again = false;
  auto fresh = detail::WorkerProcess::start(launch, ERROR_OUTPUT_LIMIT);
  if (!fresh) return false;
  fresh->set_read_spin(reply_spin);
  connection = std::make_unique<detail::Connection>(std::move(*fresh));
  connection->queue_bytes(sent);
  return flush().has_value();
}

std::expected<void, std::string> RawWorker::State::flush() {
  auto flushed = connection->flush(Clock::now() + SEND_DEADLINE);
  if (flushed) return {};
  if (flushed.error().kind == detail::FaultKind::timed_out) {
    connection->process().kill();
    return std::unexpected(timeout_text(SEND_DEADLINE, "the worker to read its input"));
  }
  return std::unexpected(flushed.error().text);
}

RawWorker::RawWorker(std::unique_ptr<State> state) : state_(std::move(state)) {}
RawWorker::RawWorker(RawWorker&&) noexcept = default;
RawWorker& RawWorker::operator=(RawWorker&&) noexcept = default;
RawWorker::~RawWorker() = default;

std::expected<RawWorker, std::string> RawWorker::start(const Launch& launch,
                                                      std::chrono::microseconds reply_spin,
                                                      SilentStart silent_start) {
  auto process = detail::WorkerProcess::start(launch, ERROR_OUTPUT_LIMIT);
  if (!process) return std::unexpected(process.error());
  process->set_read_spin(reply_spin);
  return RawWorker(std::make_unique<State>(std::move(*process), launch, reply_spin, silent_start));
}

std::expected<void, std::string> RawWorker::send(const json::Value& control,
                                                 std::span<const std::uint8_t> payload) {
  // Encoded apart only while it may have to be sent again.
  if (state_->start_again && !state_->replied) return send_raw(encode_frame(control, payload));
  if (!state_->connection->process().input_open()) {
    return std::unexpected("worker input is closed");
  }
  state_->connection->queue_frame(json::to_string(control), payload);
  return state_->flush();
}

std::expected<void, std::string> RawWorker::send_raw(std::span<const std::uint8_t> bytes) {
  if (!state_->connection->process().input_open()) {
    return std::unexpected("worker input is closed");
  }
  state_->queue(bytes);
  auto flushed = state_->flush();
  if (!flushed && state_->started_again()) return {};
  return flushed;
}

std::expected<Frame, std::string> RawWorker::receive(std::chrono::milliseconds deadline) {
  auto reply = state_->connection->next(Clock::now() + deadline);
  if (!reply && reply.error().kind != detail::FaultKind::timed_out && state_->started_again()) {
    reply = state_->connection->next(Clock::now() + deadline);
  }
  if (!reply) {
    if (reply.error().kind == detail::FaultKind::timed_out) {
      state_->connection->process().kill();
      return std::unexpected(timeout_text(deadline, "a worker reply"));
    }
    return std::unexpected(reply.error().text);
  }
  state_->replied = true;
  state_->sent.clear();
  auto control = json::parse(reply->control);
  Frame frame{.control = {},
              .payload = std::vector<std::uint8_t>(reply->payload.begin(), reply->payload.end())};
  state_->connection->pop();
  if (!control) return std::unexpected("Invalid VST2 worker reply control: " + control.error());
  if (!control->if_object()) return std::unexpected("VST2 worker reply control must be an object");
  frame.control = std::move(*control);
  return frame;
}

std::expected<Frame, std::string> RawWorker::request(const json::Value& control,
                                                     std::span<const std::uint8_t> payload,
                                                     std::chrono::milliseconds deadline) {
  if (auto sent = send(control, payload); !sent) return std::unexpected(sent.error());
  return receive(deadline);
}

void RawWorker::close_input() { state_->connection->process().close_input(); }

void RawWorker::close_replies() { state_->connection->close_replies(); }

std::expected<int, std::string> RawWorker::wait(std::chrono::milliseconds deadline) {
  detail::WorkerProcess& process = state_->connection->process();
  std::optional<Exit> exit = process.wait_exit(Clock::now() + deadline);
  if (!exit) {
    process.kill();
    return std::unexpected(timeout_text(deadline, "the worker to exit"));
  }
  if (exit->code) return *exit->code;
  if (exit->signal)
    return std::unexpected("worker ended by signal " + std::to_string(*exit->signal));
  return std::unexpected("worker ended in an unknown way");
}

std::string RawWorker::error_output() const {
  return state_->connection->process().error_output();
}

std::int64_t RawWorker::pid() const { return state_->connection->process().id(); }

std::vector<std::uint8_t> encode_frame(const json::Value& control,
                                       std::span<const std::uint8_t> payload) {
  const std::string text = json::to_string(control);
  const HeaderBytes header = encode_header(
      {static_cast<std::uint32_t>(text.size()), static_cast<std::uint32_t>(payload.size())});
  std::vector<std::uint8_t> bytes(header.size() + text.size() + payload.size());
  std::memcpy(bytes.data(), header.data(), header.size());
  std::memcpy(bytes.data() + header.size(), text.data(), text.size());
  if (!payload.empty()) {
    std::memcpy(bytes.data() + header.size() + text.size(), payload.data(), payload.size());
  }
  return bytes;
}

}  // namespace orvane::host::test_support
