// Reading request frames and writing reply frames through 8192-byte buffers.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <initializer_list>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "core/frame.hpp"
#include "core/json.hpp"
#include "core/schema.hpp"

namespace orvane {

inline constexpr std::size_t STREAM_BUFFER_BYTES = 8192;
// Reply frames up to this size leave in one write: a frame split over two writes wakes its
// reader twice, the second time while it waits for the rest of the frame. The size of a pipe's
// buffer on Linux.
inline constexpr std::size_t WHOLE_FRAME_WRITE_BYTES = 65536;

// A byte stream the reader pulls from. `read_some` returns 0 at the end of the data.
class ByteSource {
 public:
  virtual ~ByteSource() = default;
  virtual std::expected<std::size_t, std::string> read_some(std::uint8_t* data,
                                                            std::size_t size) = 0;
};

// A byte stream the writer pushes to. `write_all` hands over every byte or fails.
class ByteSink {
 public:
  virtual ~ByteSink() = default;
  virtual std::expected<void, std::string> write_all(const std::uint8_t* data,
                                                     std::size_t size) = 0;
};

// 8192-byte read buffer: small reads are served from it, large ones go straight to the source.
class BufferedReader {
 public:
  explicit BufferedReader(ByteSource& source);
  std::expected<std::size_t, std::string> read_some(std::uint8_t* data, std::size_t size);
  // Fails with "failed to fill whole buffer" when the data ends first.
  std::expected<void, std::string> read_exact(std::uint8_t* data, std::size_t size);
  // The next `size` bytes (at most STREAM_BUFFER_BYTES), consumed, in one piece of the buffer:
  // what is buffered moves to its front and reads fill the rest until all of them are there.
  // They stay valid until the next read. Fails as read_exact does.
  std::expected<std::string_view, std::string> read_buffered(std::size_t size);
  // Whether bytes that no read has taken yet are in the buffer.
  bool has_buffered() const noexcept { return begin_ != end_; }

 private:
  ByteSource& source_;
  std::unique_ptr<std::uint8_t[]> buffer_;
  std::size_t begin_ = 0;
  std::size_t end_ = 0;
};

// 8192-byte write buffer: bytes reach the sink only when a write does not fit or on flush.
class BufferedWriter {
 public:
  explicit BufferedWriter(ByteSink& sink);
  std::expected<void, std::string> write(const std::uint8_t* data, std::size_t size);
  std::expected<void, std::string> flush();
  // Flushes what is buffered, then the pieces in one write to the sink, gathered in a buffer
  // that keeps its capacity.
  std::expected<void, std::string> write_at_once(
      std::initializer_list<std::span<const std::uint8_t>> pieces);

 private:
  ByteSink& sink_;
  std::unique_ptr<std::uint8_t[]> buffer_;
  std::size_t used_ = 0;
  std::vector<std::uint8_t> gathered_;
};

struct Request {
  json::Object control;  // empty for a plain block's request, which `plain` holds instead
  std::vector<std::uint8_t> payload;
  std::optional<schema::PlainBlockText> plain;
};

struct EndOfInput {};

// What the reader thread hands to the loop: a request, end of input, or an error text.
using ReaderMessage = std::variant<Request, EndOfInput, std::string>;

// A request given back for reuse keeps its payload's buffer for the next one up to this size,
// a block of audio at the usual lengths; larger buffers are freed.
inline constexpr std::size_t REUSED_PAYLOAD_BYTES = 65536;

// `spare`: a buffer for the payload, used when its capacity is enough.
ReaderMessage receive(BufferedReader& reader, std::vector<std::uint8_t> spare = {});
// The payload buffer of a request that is done with, for the next receive: empty for anything
// else and for a buffer larger than REUSED_PAYLOAD_BYTES (freed with `done`).
std::vector<std::uint8_t> reusable_payload(ReaderMessage& done);

// Serialises `control`, checks the limits, writes the whole frame and flushes it.
std::expected<void, std::string> send(BufferedWriter& writer, const json::Value& control,
                                      std::span<const std::uint8_t> payload);
// The same, serialising into `text` (cleared first), whose capacity the caller keeps.
std::expected<void, std::string> send(BufferedWriter& writer, const json::Value& control,
                                      std::span<const std::uint8_t> payload, std::string& text);
// The same for a control object already written as `text`.
std::expected<void, std::string> send_text(BufferedWriter& writer, std::string_view text,
                                           std::span<const std::uint8_t> payload);
// Writes the header, an encoded control text within the limits and the payload, and flushes:
// in one write to the sink when the frame does not fit the buffer but WHOLE_FRAME_WRITE_BYTES.
std::expected<void, std::string> write_frame(BufferedWriter& writer, std::string_view text,
                                             std::span<const std::uint8_t> payload);

}  // namespace orvane
