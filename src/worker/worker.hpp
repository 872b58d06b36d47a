// The request loop: one reply per request, in order, until a stop.
#pragma once

#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/channel.hpp"
#include "core/framing.hpp"
#include "core/messages.hpp"
#include "session/session.hpp"

namespace orvane {

class Worker {
 public:
  // How "open" turns its request into a session: Session::open in the worker process; an
  // in-process effect in native tests and fuzz targets.
  using Opener =
      std::expected<std::unique_ptr<Session>, std::string> (*)(const schema::OpenRequest&);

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
    // The whole reply's text when it was written apart ("process"); `result` is unused then.
    std::optional<std::string_view> reply_text;
  };

  enum class Next { go_on, stop };
  std::expected<Next, std::string> handle(Request& request);
  std::expected<Handled, std::string> dispatch(const Envelope& envelope, Request& request);
  std::expected<Handled, std::string> open(const Request& request);
  std::expected<Handled, std::string> process(std::uint64_t id, Request& request);
  // `recovered`: the worker goes on after this reply (recoverable_errors), and says so in it.
  std::string answer_error(const std::optional<std::uint64_t>& id, std::string text,
                           bool recovered = false);

  BufferedWriter& writer_;
  Opener opener_;
  std::unique_ptr<Session> session_;
  MetadataCursor metadata_cursor_;
  schema::ExtensionSet extensions_;  // granted at open
  // The decoded process request and the process replies' text, kept from block to block.
  schema::ProcessRequest process_request_;
  ProcessReplies process_replies_;
  // The request just handled was a block's, small enough to go back to the reader for reuse.
  bool give_back_request_ = false;
};

}  // namespace orvane
