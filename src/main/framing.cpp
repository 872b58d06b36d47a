#include "main/framing.hpp"

#include <cstring>

namespace orvane {
namespace {

std::uint32_t load_le32(const std::uint8_t* bytes) {
  return std::uint32_t{bytes[0]} | std::uint32_t{bytes[1]} << 8 | std::uint32_t{bytes[2]} << 16 |
         std::uint32_t{bytes[3]} << 24;
}

void store_le32(std::uint8_t* bytes, std::uint32_t value) {
  for (int i = 0; i < 4; ++i) bytes[i] = static_cast<std::uint8_t>(value >> (8 * i));
}

}  // namespace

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

ReaderMessage receive(BufferedReader& reader) {
  std::uint8_t header[8];
  auto first = reader.read_some(header, 1);
  if (!first) return std::move(first.error());
  if (*first == 0) return EndOfInput{};
  if (auto rest = reader.read_exact(header + 1, 7); !rest) return std::move(rest.error());

  std::uint32_t control_length = load_le32(header);
  std::uint32_t payload_length = load_le32(header + 4);
  if (control_length < 1 || control_length > MAX_CONTROL_BYTES ||
      payload_length > MAX_PAYLOAD_BYTES) {
    return std::string("Invalid VST2 worker message size");
  }

  std::string text(control_length, '\0');
  if (auto read = reader.read_exact(reinterpret_cast<std::uint8_t*>(text.data()), text.size());
      !read) {
    return std::move(read.error());
  }
  auto control = json::parse(text);
  if (!control) return std::move(control.error());
  json::Object* object = control->if_object();
  if (object == nullptr) return std::string("VST2 worker control must be an object");

  Request request{std::move(*object), std::vector<std::uint8_t>(payload_length)};
  if (auto read = reader.read_exact(request.payload.data(), payload_length); !read) {
    return std::move(read.error());
  }
  return request;
}

std::expected<void, std::string> send(BufferedWriter& writer, const json::Value& control,
                                      std::span<const std::uint8_t> payload) {
  std::string text;
  text.reserve(128);
  json::write(control, text);
  if (text.size() > MAX_CONTROL_BYTES || payload.size() > MAX_PAYLOAD_BYTES) {
    return std::unexpected(std::string("VST2 worker reply exceeds protocol limits"));
  }
  std::uint8_t header[8];
  store_le32(header, static_cast<std::uint32_t>(text.size()));
  store_le32(header + 4, static_cast<std::uint32_t>(payload.size()));
  if (auto r = writer.write(header, sizeof header); !r) return r;
  if (auto r = writer.write(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()); !r) {
    return r;
  }
  if (auto r = writer.write(payload.data(), payload.size()); !r) return r;
  return writer.flush();
}

}  // namespace orvane
