#include "core/framing.hpp"

#include <cstring>

#include "core/schema.hpp"

namespace orvane {

BufferedReader::BufferedReader(ByteSource& source)
    : source_(source), buffer_(new std::uint8_t[STREAM_BUFFER_BYTES]) {}

std::expected<std::size_t, std::string> BufferedReader::read_some(std::uint8_t* data,
                                                                  std::size_t size) {
  if (begin_ == end_) {
    if (size >= STREAM_BUFFER_BYTES) return source_.read_some(data, size);
    auto filled = source_.read_some(buffer_.get(), STREAM_BUFFER_BYTES);
    if (!filled) return filled;
    begin_ = 0;
    end_ = *filled;
  }
  std::size_t count = std::min(size, end_ - begin_);
  std::memcpy(data, buffer_.get() + begin_, count);
  begin_ += count;
  return count;
}

std::expected<void, std::string> BufferedReader::read_exact(std::uint8_t* data, std::size_t size) {
  while (size > 0) {
    auto count = read_some(data, size);
    if (!count) return std::unexpected(std::move(count.error()));
    if (*count == 0) return std::unexpected(std::string(SHORT_READ_TEXT));
    data += *count;
    size -= *count;
  }
  return {};
}

std::expected<std::string_view, std::string> BufferedReader::read_buffered(std::size_t size) {
  if (end_ - begin_ < size) {
    std::memmove(buffer_.get(), buffer_.get() + begin_, end_ - begin_);
    end_ -= begin_;
    begin_ = 0;
    while (end_ < size) {
      auto filled = source_.read_some(buffer_.get() + end_, STREAM_BUFFER_BYTES - end_);
      if (!filled) return std::unexpected(std::move(filled.error()));
      if (*filled == 0) return std::unexpected(std::string(SHORT_READ_TEXT));
      end_ += *filled;
    }
  }
  const std::string_view bytes(reinterpret_cast<const char*>(buffer_.get() + begin_), size);
  begin_ += size;
  return bytes;
}

BufferedWriter::BufferedWriter(ByteSink& sink)
    : sink_(sink), buffer_(new std::uint8_t[STREAM_BUFFER_BYTES]) {}

std::expected<void, std::string> BufferedWriter::write(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return {};  // an empty payload may come with a null pointer
  if (size > STREAM_BUFFER_BYTES - used_) {
    if (auto flushed = flush(); !flushed) return flushed;
    if (size >= STREAM_BUFFER_BYTES) return sink_.write_all(data, size);
  }
  std::memcpy(buffer_.get() + used_, data, size);
  used_ += size;
  return {};
}

std::expected<void, std::string> BufferedWriter::flush() {
  if (used_ == 0) return {};
  std::size_t count = used_;
  used_ = 0;
  return sink_.write_all(buffer_.get(), count);
}

std::expected<void, std::string> BufferedWriter::write_at_once(
    std::initializer_list<std::span<const std::uint8_t>> pieces) {
  if (auto flushed = flush(); !flushed) return flushed;
  gathered_.clear();
  for (const auto& piece : pieces) gathered_.insert(gathered_.end(), piece.begin(), piece.end());
  return sink_.write_all(gathered_.data(), gathered_.size());
}

ReaderMessage receive(BufferedReader& reader, std::vector<std::uint8_t> spare) {
  HeaderBytes header;
  auto first = reader.read_some(header.data(), 1);
  if (!first) return std::move(first.error());
  if (*first == 0) return EndOfInput{};
  if (auto rest = reader.read_exact(header.data() + 1, header.size() - 1); !rest) {
    return std::move(rest.error());
  }
  const FrameHeader lengths = decode_header(header.data());
  if (!lengths.within_limits()) return std::string(schema::text::MESSAGE_SIZE);
  const std::uint32_t control_length = lengths.control_bytes;
  const std::uint32_t payload_length = lengths.payload_bytes;

  // A control text that fits the read buffer is parsed there, without a copy of its own.
  std::string text;
  std::string_view control_text;
  if (control_length <= STREAM_BUFFER_BYTES) {
    auto read = reader.read_buffered(control_length);
    if (!read) return std::move(read.error());
    control_text = *read;
  } else {
    text.resize(control_length);
    if (auto read = reader.read_exact(reinterpret_cast<std::uint8_t*>(text.data()), text.size());
        !read) {
      return std::move(read.error());
    }
    control_text = text;
  }
  Request request;
  request.plain = schema::PlainBlockText::parse(control_text);
  if (!request.plain) {
    auto control = json::parse(control_text);
    if (!control) return std::move(control.error());
    json::Object* object = control->if_object();
    if (object == nullptr) return std::string(schema::text::CONTROL_NOT_OBJECT);
    request.control = std::move(*object);
  }

  // Every byte of the payload is read over whatever the spare buffer held.
  if (spare.capacity() < payload_length) spare = std::vector<std::uint8_t>();
  spare.resize(payload_length);
  request.payload = std::move(spare);
  if (auto read = reader.read_exact(request.payload.data(), payload_length); !read) {
    return std::move(read.error());
  }
  return request;
}

std::vector<std::uint8_t> reusable_payload(ReaderMessage& done) {
  auto* request = std::get_if<Request>(&done);
  if (request == nullptr || request->payload.capacity() > REUSED_PAYLOAD_BYTES) return {};
  return std::move(request->payload);
}

std::expected<void, std::string> send(BufferedWriter& writer, const json::Value& control,
                                      std::span<const std::uint8_t> payload) {
  std::string text;
  text.reserve(128);
  return send(writer, control, payload, text);
}

std::expected<void, std::string> send(BufferedWriter& writer, const json::Value& control,
                                      std::span<const std::uint8_t> payload, std::string& text) {
  text.clear();
  json::write(control, text);
  return send_text(writer, text, payload);
}

std::expected<void, std::string> send_text(BufferedWriter& writer, std::string_view text,
                                           std::span<const std::uint8_t> payload) {
  if (text.size() > MAX_CONTROL_BYTES || payload.size() > MAX_PAYLOAD_BYTES) {
    return std::unexpected(std::string("VST2 worker reply exceeds protocol limits"));
  }
  return write_frame(writer, text, payload);
}

std::expected<void, std::string> write_frame(BufferedWriter& writer, std::string_view text,
                                             std::span<const std::uint8_t> payload) {
  const HeaderBytes header = encode_header(FrameHeader{static_cast<std::uint32_t>(text.size()),
                                                       static_cast<std::uint32_t>(payload.size())});
  const std::span<const std::uint8_t> text_bytes(
      reinterpret_cast<const std::uint8_t*>(text.data()), text.size());
  const std::size_t whole = header.size() + text_bytes.size() + payload.size();
  if (whole > STREAM_BUFFER_BYTES && whole <= WHOLE_FRAME_WRITE_BYTES) {
    return writer.write_at_once({header, text_bytes, payload});
  }
  for (const auto piece : {std::span<const std::uint8_t>(header), text_bytes, payload}) {
    if (auto r = writer.write(piece.data(), piece.size()); !r) return r;
  }
  return writer.flush();
}

}  // namespace orvane
