// The request loop: one reply per request, in order, until a stop.
#pragma once

#include <expected>
#include <memory>
#include <string>

#include "core/channel.hpp"
#include "core/framing.hpp"
#include "core/messages.hpp"
#include "session/session.hpp"

namespace orvane {

class Worker {
 public:
  // How "open" turns its request into a session: Session::open in the worker process; an
  // in-process effect in native tests and fuzz targets.
  using Opener = std::expected<std::unique_ptr<Session>, std::string> (*)(const json::Object&);

  Worker(BufferedWriter& writer, Opener opener) noexcept : writer_(writer), opener_(opener) {}

  // Returns success at end of input, after "close" or when the reader is gone; otherwise the
  // text of the error that was answered last.
  std::expected<void, std::string> run(Inbox<ReaderMessage>& inbox);

  // Shuts the plug-in down (if one is open) at the end of the stop sequence.
  void drop_session() noexcept { session_.reset(); }

 private:
  struct Handled {
    Handled(json::Value result, std::span<const float> audio = {}, bool close = false) noexcept
        : result(std::move(result)), audio(audio), close(close) {}
    json::Value result;
    std::span<const float> audio;  // the reply payload; empty but for "process"
    bool close;
    bool in_process_reply = false;  // the whole reply is in process_reply_; `result` is unused
  };

  enum class Next { go_on, stop };
  std::expected<Next, std::string> handle(Request& request);
  std::expected<Handled, std::string> dispatch(const Envelope& envelope, Request& request);
  std::expected<Handled, std::string> open(const Request& request);
  std::expected<Handled, std::string> process(std::uint64_t id, Request& request);
  std::expected<Handled, std::string> set_parameter(const Request& request);
  std::string answer_error(const std::optional<std::uint64_t>& id, std::string text);

  BufferedWriter& writer_;
  Opener opener_;
  std::unique_ptr<Session> session_;
  MetadataCursor metadata_cursor_;
  // The reply to a "process" request without parameter metadata, kept from block to block:
  // refilled in place and written into a text buffer that keeps its capacity, it costs the
  // real-time path no allocation, which is slow under Wine.
  json::Value process_reply_;
  std::string process_reply_text_;
};

}  // namespace orvane
