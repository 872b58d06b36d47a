#include "render/midi_file.hpp"

#include <algorithm>

#include "core/fail.hpp"
#include "render/files.hpp"

namespace orvane::render {

double ExactTime::seconds() const {
  return static_cast<double>(numerator) / static_cast<double>(denominator);
}

std::uint64_t ExactTime::sample(std::uint32_t sample_rate) const {
  const unsigned __int128 twice = 2 * numerator * sample_rate + denominator;
  return static_cast<std::uint64_t>(twice / (2 * static_cast<unsigned __int128>(denominator)));
}

namespace {

std::string hex(std::uint8_t byte) {
  constexpr char DIGITS[] = "0123456789ABCDEF";
  return std::string("0x") + DIGITS[byte >> 4] + DIGITS[byte & 15];
}

// Walks forward through the tempo map, accumulating microseconds times ticks.
class TempoCursor {
 public:
  explicit TempoCursor(const MidiFile& file) : file_(file) {}

  ExactTime at(std::uint64_t tick) {
    const MidiFileTiming& timing = file_.timing;
    if (timing.kind == MidiFileTiming::Kind::smpte) {
      const bool drop = timing.frames_per_second == 29;
      const std::uint64_t fps = drop ? 30 : timing.frames_per_second;
      return {static_cast<unsigned __int128>(tick) * (drop ? 1001 : 1000),
              fps * timing.ticks_per_frame * 1000};
    }
    while (next_ < file_.tempo.size() && file_.tempo[next_].tick <= tick) {
      advance_to(file_.tempo[next_].tick);
      tempo_ = file_.tempo[next_++].microseconds_per_quarter;
    }
    advance_to(tick);
    return {accumulated_, std::uint64_t{timing.ticks_per_quarter} * 1000000};
  }

 private:
  void advance_to(std::uint64_t tick) {
    accumulated_ += static_cast<unsigned __int128>(tick - tick_) * tempo_;
    tick_ = tick;
  }

  const MidiFile& file_;
  std::size_t next_ = 0;
  std::uint64_t tick_ = 0;
  std::uint32_t tempo_ = DEFAULT_MICROSECONDS_PER_QUARTER;
  unsigned __int128 accumulated_ = 0;
};

class ByteReader {
 public:
  ByteReader(std::string_view bytes, std::size_t base) : bytes_(bytes), base_(base) {}

  bool done() const { return pos_ >= bytes_.size(); }
  std::size_t offset() const { return base_ + pos_; }

  std::expected<std::uint8_t, std::string> byte() {
    if (done()) return fail("event cut short at byte " + std::to_string(offset()));
    return static_cast<std::uint8_t>(bytes_[pos_++]);
  }

  std::expected<std::uint32_t, std::string> variable_length() {
    const std::size_t start = offset();
    std::uint32_t value = 0;
    for (int i = 0; i < 4; ++i) {
      auto b = byte();
      if (!b) return b;
      value = (value << 7) | (*b & 0x7F);
      if (!(*b & 0x80)) return value;
    }
    return fail("variable-length number longer than 4 bytes at byte " + std::to_string(start));
  }

  std::expected<std::string_view, std::string> take(std::uint32_t length) {
    if (bytes_.size() - pos_ < length) {
      return fail("event of " + std::to_string(length) + " bytes cut short at byte " +
                  std::to_string(offset()));
    }
    auto data = bytes_.substr(pos_, length);
    pos_ += length;
    return data;
  }

 private:
  std::string_view bytes_;
  std::size_t base_;
  std::size_t pos_ = 0;
};

struct TrackContext {
  MidiFile& file;
  std::uint64_t tick = 0;
  std::uint8_t running_status = 0;
};

std::expected<void, std::string> read_meta(ByteReader& in, TrackContext& track, bool& end) {
  const std::size_t start = in.offset();
  auto type = in.byte();
  if (!type) return std::unexpected(type.error());
  auto length = in.variable_length();
  if (!length) return std::unexpected(length.error());
  auto data = in.take(*length);
  if (!data) return std::unexpected(data.error());
  if (*type == 0x2F) end = true;
  if (*type != 0x51) return {};
  if (data->size() != 3) {
    return fail("tempo event of " + std::to_string(data->size()) + " bytes at byte " +
                std::to_string(start - 1));
  }
  const auto b = [&](int i) {
    return static_cast<std::uint32_t>(static_cast<std::uint8_t>((*data)[i]));
  };
  track.file.tempo.push_back({track.tick, (b(0) << 16) | (b(1) << 8) | b(2)});
  return {};
}

std::expected<void, std::string> read_channel_message(ByteReader& in, TrackContext& track,
                                                      std::uint8_t first) {
  std::uint8_t status = first;
  const bool running = first < 0x80;
  if (running) {
    if (track.running_status == 0) {
      return fail("data byte " + hex(first) + " without a status at byte " +
                  std::to_string(in.offset() - 1));
    }
    status = track.running_status;
  }
  track.running_status = status;
  MidiMessage message{status, 0, 0};
  const int count = channel_data_bytes(status);
  std::uint8_t* slots[] = {&message.data1, &message.data2};
  for (int i = 0; i < count; ++i) {
    std::expected<std::uint8_t, std::string> data = first;
    if (!running || i > 0) data = in.byte();
    if (!data) return std::unexpected(data.error());
    if (*data >= 0x80) {
      return fail("status byte " + hex(*data) + " where a data byte belongs at byte " +
                  std::to_string(in.offset() - 1));
    }
    *slots[i] = *data;
  }
  track.file.events.push_back({track.tick, message});
  return {};
}

std::expected<void, std::string> read_event(ByteReader& in, TrackContext& track, bool& end) {
  auto delta = in.variable_length();
  if (!delta) return std::unexpected(delta.error());
  track.tick += *delta;
  auto first = in.byte();
  if (!first) return std::unexpected(first.error());
  if (*first == 0xFF) {
    track.running_status = 0;
    return read_meta(in, track, end);
  }
  if (*first == 0xF0 || *first == 0xF7) {
    track.running_status = 0;
    ++track.file.skipped_sysex;
    auto length = in.variable_length();
    if (!length) return std::unexpected(length.error());
    auto data = in.take(*length);
    if (!data) return std::unexpected(data.error());
    return {};
  }
  if (*first >= 0xF0) {
    return fail("status " + hex(*first) + " at byte " + std::to_string(in.offset() - 1) +
                " is not allowed in a MIDI file");
  }
  return read_channel_message(in, track, *first);
}

std::expected<void, std::string> read_track(std::string_view chunk, std::size_t base,
                                            MidiFile& file) {
  ByteReader in(chunk, base);
  TrackContext track{file};
  bool end = false;
  while (!end && !in.done()) {
    auto event = read_event(in, track, end);
    if (!event) return event;
  }
  file.end_tick = std::max(file.end_tick, track.tick);
  return {};
}

std::uint32_t big_endian(std::string_view bytes, std::size_t at, int count) {
  std::uint32_t value = 0;
  for (int i = 0; i < count; ++i) value = (value << 8) | static_cast<std::uint8_t>(bytes[at + i]);
  return value;
}

std::expected<MidiFileTiming, std::string> parse_division(std::uint16_t division) {
  MidiFileTiming timing;
  if (!(division & 0x8000)) {
    if (division == 0) return fail("a division of 0 ticks per quarter note");
    timing.ticks_per_quarter = division;
    return timing;
  }
  timing.kind = MidiFileTiming::Kind::smpte;
  timing.frames_per_second = static_cast<std::uint8_t>(-static_cast<std::int8_t>(division >> 8));
  timing.ticks_per_frame = static_cast<std::uint8_t>(division & 0xFF);
  const auto fps = timing.frames_per_second;
  if (fps != 24 && fps != 25 && fps != 29 && fps != 30) {
    return fail("SMPTE division with " + std::to_string(fps) +
                " frames per second (24, 25, 29 and 30 exist)");
  }
  if (timing.ticks_per_frame == 0) return fail("SMPTE division with 0 ticks per frame");
  return timing;
}

std::expected<void, std::string> parse_header(std::string_view bytes, MidiFile& file,
                                              std::size_t& pos) {
  if (bytes.size() < 8 || bytes.substr(0, 4) != "MThd") {
    return fail("not a Standard MIDI File (no MThd header)");
  }
  const std::uint32_t length = big_endian(bytes, 4, 4);
  if (length < 6 || bytes.size() - 8 < length) return fail("the header is cut short");
  file.format = static_cast<std::uint16_t>(big_endian(bytes, 8, 2));
  file.tracks = static_cast<std::uint16_t>(big_endian(bytes, 10, 2));
  if (file.format > 1) {
    return fail("type " + std::to_string(file.format) + " is not supported (types 0 and 1 are)");
  }
  if (file.tracks == 0 || (file.format == 0 && file.tracks != 1)) {
    return fail("type " + std::to_string(file.format) + " with " + std::to_string(file.tracks) +
                " tracks");
  }
  auto timing = parse_division(static_cast<std::uint16_t>(big_endian(bytes, 12, 2)));
  if (!timing) return std::unexpected(timing.error());
  file.timing = *timing;
  pos = 8 + length;
  return {};
}

std::expected<void, std::string> parse_tracks(std::string_view bytes, MidiFile& file,
                                              std::size_t pos) {
  std::uint16_t found = 0;
  while (found < file.tracks) {
    if (bytes.size() - pos < 8) {
      return fail("the file ends after " + std::to_string(found) + " of " +
                  std::to_string(file.tracks) + " tracks");
    }
    const std::uint32_t length = big_endian(bytes, pos + 4, 4);
    const bool track = bytes.substr(pos, 4) == "MTrk";
    pos += 8;
    if (bytes.size() - pos < length) {
      return fail("a chunk of " + std::to_string(length) + " bytes at byte " +
                  std::to_string(pos - 8) + " runs past the end of the file");
    }
    // Chunks of other types are skipped, as the format asks of readers.
    if (track) {
      auto read = read_track(bytes.substr(pos, length), pos, file);
      if (!read) return fail("track " + std::to_string(found) + ": " + read.error());
      ++found;
    }
    pos += length;
  }
  return {};
}

}  // namespace

std::expected<MidiFile, std::string> parse_midi_file(std::string_view bytes) {
  MidiFile file;
  std::size_t pos = 0;
  auto parsed = parse_header(bytes, file, pos);
  if (parsed) parsed = parse_tracks(bytes, file, pos);
  if (!parsed) return fail("MIDI file: " + parsed.error());
  std::ranges::stable_sort(file.events, {}, &MidiFileEvent::tick);
  std::ranges::stable_sort(file.tempo, {}, &TempoChange::tick);
  return file;
}

std::expected<MidiFile, std::string> read_midi_file(const std::filesystem::path& path) {
  auto bytes = read_document(path, MAX_MIDI_FILE_BYTES);
  if (!bytes) return std::unexpected(bytes.error());
  auto file = parse_midi_file(*bytes);
  if (!file) return fail(path.string() + ": " + file.error());
  return file;
}

ExactTime time_at_tick(const MidiFile& file, std::uint64_t tick) {
  return TempoCursor(file).at(tick);
}

MidiSequence to_sequence(const MidiFile& file, std::uint32_t sample_rate) {
  MidiSequence sequence;
  sequence.events.reserve(file.events.size());
  TempoCursor cursor(file);
  for (const MidiFileEvent& event : file.events) {
    sequence.events.push_back({cursor.at(event.tick).sample(sample_rate), event.message});
  }
  sequence.end_sample = cursor.at(file.end_tick).sample(sample_rate);
  return sequence;
}

}  // namespace orvane::render
