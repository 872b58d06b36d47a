// Reading and writing the preset files. Every field is a big-endian 32-bit value; a program's
// name is a zero-padded 28-byte field. The "byteSize" field after the first magic is written
// exactly but not trusted when reading (hosts disagree on what it counts): the magic, the
// counts and the bytes present decide.
#include "preset.hpp"

#include <bit>
#include <cmath>
#include <cstring>

namespace orvane::preset {

namespace {

constexpr std::uint32_t magic(const char (&text)[5]) {
  return static_cast<std::uint32_t>(static_cast<unsigned char>(text[0])) << 24 |
         static_cast<std::uint32_t>(static_cast<unsigned char>(text[1])) << 16 |
         static_cast<std::uint32_t>(static_cast<unsigned char>(text[2])) << 8 |
         static_cast<std::uint32_t>(static_cast<unsigned char>(text[3]));
}

constexpr std::uint32_t FILE_MAGIC = magic("CcnK");
constexpr std::uint32_t PROGRAM_VALUES = magic("FxCk");
constexpr std::uint32_t PROGRAM_CHUNK = magic("FPCh");
constexpr std::uint32_t BANK_VALUES = magic("FxBk");
constexpr std::uint32_t BANK_CHUNK = magic("FBCh");
// Magic, byte size, kind, version, ID, plug-in version, count, name.
constexpr std::size_t PROGRAM_HEADER = 7 * 4 + NAME_BYTES;
// Magic, byte size, kind, version, ID, plug-in version, count, 128 reserved bytes.
constexpr std::size_t BANK_HEADER = 7 * 4 + 128;
// Every field after the magic and the byte size.
constexpr std::size_t SIZED_FROM = 8;

class Reader {
 public:
  explicit Reader(std::span<const std::uint8_t> bytes) : bytes_(bytes) {}
  std::size_t left() const { return bytes_.size() - at_; }
  std::size_t at() const { return at_; }
  bool u32(std::uint32_t& out) {
    if (left() < 4) return false;
    out = static_cast<std::uint32_t>(bytes_[at_]) << 24 |
          static_cast<std::uint32_t>(bytes_[at_ + 1]) << 16 |
          static_cast<std::uint32_t>(bytes_[at_ + 2]) << 8 | bytes_[at_ + 3];
    at_ += 4;
    return true;
  }
  bool i32(std::int32_t& out) {
    std::uint32_t raw;
    if (!u32(raw)) return false;
    out = static_cast<std::int32_t>(raw);
    return true;
  }
  std::span<const std::uint8_t> take(std::size_t size) {
    auto part = bytes_.subspan(at_, size);
    at_ += size;
    return part;
  }

 private:
  std::span<const std::uint8_t> bytes_;
  std::size_t at_ = 0;
};

class Writer {
 public:
  void u32(std::uint32_t value) {
    for (int shift = 24; shift >= 0; shift -= 8) bytes.push_back(static_cast<std::uint8_t>(value >> shift));
  }
  void i32(std::int32_t value) { u32(static_cast<std::uint32_t>(value)); }
  void raw(std::span<const std::uint8_t> data) { bytes.insert(bytes.end(), data.begin(), data.end()); }
  void zeros(std::size_t count) { bytes.insert(bytes.end(), count, 0); }
  void name(const std::string& text) {
    const std::size_t used = std::min(text.size(), NAME_BYTES - 1);
    raw({reinterpret_cast<const std::uint8_t*>(text.data()), used});
    zeros(NAME_BYTES - used);
  }
  // Fills in the byte size of the file or program that began at `start`.
  void close_size(std::size_t start) {
    const auto size = static_cast<std::uint32_t>(bytes.size() - start - SIZED_FROM);
    for (int i = 0; i < 4; ++i) bytes[start + 4 + i] = static_cast<std::uint8_t>(size >> (24 - 8 * i));
  }
  std::vector<std::uint8_t> bytes;
};

std::string name_of(std::span<const std::uint8_t> field) {
  const auto* text = reinterpret_cast<const char*>(field.data());
  return std::string(text, strnlen(text, field.size()));
}

using Failure = std::unexpected<std::string>;

std::expected<std::vector<std::uint8_t>, std::string> read_chunk(Reader& in) {
  std::int32_t size;
  if (!in.i32(size)) return Failure("the preset file ends before its chunk size");
  if (size < 0 || static_cast<std::size_t>(size) > in.left())
    return Failure("the preset's chunk size " + std::to_string(size) + " is more than the " +
                   std::to_string(in.left()) + " bytes that follow it");
  if (static_cast<std::size_t>(size) > MAX_CHUNK_BYTES)
    return Failure("the preset's chunk of " + std::to_string(size) + " bytes is over the limit of " +
                   std::to_string(MAX_CHUNK_BYTES));
  auto data = in.take(static_cast<std::size_t>(size));
  return std::vector<std::uint8_t>(data.begin(), data.end());
}

std::expected<std::vector<float>, std::string> read_values(Reader& in, std::int32_t count) {
  if (count < 0 || static_cast<std::size_t>(count) > MAX_PARAMETERS)
    return Failure("the preset's parameter count " + std::to_string(count) + " is not 0 to " +
                   std::to_string(MAX_PARAMETERS));
  if (static_cast<std::size_t>(count) * 4 > in.left())
    return Failure("the preset file ends inside its " + std::to_string(count) + " parameter values");
  std::vector<float> values(static_cast<std::size_t>(count));
  for (float& value : values) {
    std::uint32_t raw;
    in.u32(raw);
    value = std::bit_cast<float>(raw);
  }
  return values;
}

// The fields every file and every program of a bank begins with, after the magic.
struct Header {
  std::uint32_t kind = 0;
  std::int32_t version = 0, unique_id = 0, plugin_version = 0, count = 0;
};

std::expected<Header, std::string> read_header(Reader& in) {
  std::uint32_t file_magic, byte_size;
  Header h;
  if (!in.u32(file_magic) || file_magic != FILE_MAGIC) return Failure("not a preset file (no \"CcnK\")");
  if (!in.u32(byte_size) || !in.u32(h.kind) || !in.i32(h.version) || !in.i32(h.unique_id) ||
      !in.i32(h.plugin_version) || !in.i32(h.count))
    return Failure("the preset file ends inside its header");
  return h;
}

// A program inside a bank: a whole parameter program file.
std::expected<Program, std::string> read_bank_program(Reader& in, std::size_t number) {
  auto h = read_header(in);
  const std::string where = "program " + std::to_string(number) + " of the bank: ";
  if (!h) return Failure(where + h.error());
  if (h->kind != PROGRAM_VALUES) return Failure(where + "not a parameter program (\"FxCk\")");
  if (in.left() < NAME_BYTES) return Failure(where + "the file ends inside its name");
  Program program{name_of(in.take(NAME_BYTES)), {}};
  auto values = read_values(in, h->count);
  if (!values) return Failure(where + values.error());
  program.values = std::move(*values);
  return program;
}

}  // namespace

bool is_preset(std::span<const std::uint8_t> bytes) {
  std::uint32_t first = 0;
  return Reader(bytes).u32(first) && first == FILE_MAGIC;
}

std::string id_text(std::int32_t id) {
  std::string text;
  bool printable = true;
  for (int shift = 24; shift >= 0; shift -= 8) {
    const auto c = static_cast<unsigned char>(static_cast<std::uint32_t>(id) >> shift);
    printable = printable && c >= 0x20 && c < 0x7F;
    text += static_cast<char>(c);
  }
  return printable ? "'" + text + "' (" + std::to_string(id) + ")" : std::to_string(id);
}

std::expected<Preset, std::string> read(std::span<const std::uint8_t> bytes) {
  if (bytes.size() > MAX_FILE_BYTES)
    return Failure("the preset file of " + std::to_string(bytes.size()) +
                   " bytes is over the limit of " + std::to_string(MAX_FILE_BYTES));
  Reader in(bytes);
  auto h = read_header(in);
  if (!h) return std::unexpected(h.error());
  Preset preset;
  preset.unique_id = h->unique_id;
  preset.plugin_version = h->plugin_version;
  if (h->kind == PROGRAM_VALUES || h->kind == PROGRAM_CHUNK) {
    preset.kind = Kind::program;
    if (in.left() < NAME_BYTES) return Failure("the preset file ends inside its program name");
    std::string name = name_of(in.take(NAME_BYTES));
    if (h->kind == PROGRAM_CHUNK) {
      auto chunk = read_chunk(in);
      if (!chunk) return std::unexpected(chunk.error());
      preset.chunk = std::move(*chunk);
      preset.chunk_name = std::move(name);
      preset.chunk_count = h->count;
    } else {
      auto values = read_values(in, h->count);
      if (!values) return std::unexpected(values.error());
      preset.programs.push_back({std::move(name), std::move(*values)});
    }
  } else if (h->kind == BANK_VALUES || h->kind == BANK_CHUNK) {
    preset.kind = Kind::bank;
    preset.bank_version = h->version;
    if (in.left() < BANK_HEADER - 7 * 4)
      return Failure("the preset file ends inside its bank header");
    Reader reserved(in.take(128));
    std::int32_t current = 0;
    reserved.i32(current);
    preset.current_program = h->version >= 2 ? current : 0;
    if (h->kind == BANK_CHUNK) {
      auto chunk = read_chunk(in);
      if (!chunk) return std::unexpected(chunk.error());
      preset.chunk = std::move(*chunk);
      preset.chunk_count = h->count;
    } else {
      // Each program takes at least its header: the count is checked against what is there.
      if (h->count < 0 || static_cast<std::size_t>(h->count) > MAX_PROGRAMS ||
          static_cast<std::size_t>(h->count) > in.left() / PROGRAM_HEADER)
        return Failure("the bank's program count " + std::to_string(h->count) +
                       " does not fit the file");
      for (std::int32_t i = 0; i < h->count; ++i) {
        auto program = read_bank_program(in, static_cast<std::size_t>(i));
        if (!program) return std::unexpected(program.error());
        preset.programs.push_back(std::move(*program));
      }
    }
  } else {
    return Failure("not a program (\"FxCk\", \"FPCh\") or bank (\"FxBk\", \"FBCh\") preset file");
  }
  if (in.left() != 0)
    return Failure("the preset file has " + std::to_string(in.left()) + " bytes after its end");
  return preset;
}

namespace {

void write_program(Writer& out, const Program& program, std::int32_t id, std::int32_t version) {
  const std::size_t start = out.bytes.size();
  out.u32(FILE_MAGIC);
  out.u32(0);
  out.u32(PROGRAM_VALUES);
  out.i32(1);
  out.i32(id);
  out.i32(version);
  out.i32(static_cast<std::int32_t>(program.values.size()));
  out.name(program.name);
  for (float value : program.values) out.u32(std::bit_cast<std::uint32_t>(value));
  out.close_size(start);
}

void write_chunk(Writer& out, const std::vector<std::uint8_t>& chunk) {
  out.i32(static_cast<std::int32_t>(chunk.size()));
  out.raw(chunk);
}

}  // namespace

std::vector<std::uint8_t> write(const Preset& preset) {
  Writer out;
  if (preset.kind == Kind::program && !preset.chunk) {
    write_program(out, preset.programs.empty() ? Program{} : preset.programs.front(),
                  preset.unique_id, preset.plugin_version);
    return std::move(out.bytes);
  }
  out.u32(FILE_MAGIC);
  out.u32(0);
  const bool bank = preset.kind == Kind::bank;
  out.u32(bank ? (preset.chunk ? BANK_CHUNK : BANK_VALUES) : PROGRAM_CHUNK);
  out.i32(bank ? preset.bank_version : 1);
  out.i32(preset.unique_id);
  out.i32(preset.plugin_version);
  if (!bank) {
    out.i32(preset.chunk_count);
    out.name(preset.chunk_name);
    write_chunk(out, *preset.chunk);
  } else {
    out.i32(preset.chunk ? preset.chunk_count : static_cast<std::int32_t>(preset.programs.size()));
    out.i32(preset.bank_version >= 2 ? preset.current_program : 0);
    out.zeros(124);
    if (preset.chunk) {
      write_chunk(out, *preset.chunk);
    } else {
      for (const Program& program : preset.programs)
        write_program(out, program, preset.unique_id, preset.plugin_version);
    }
  }
  out.close_size(0);
  return std::move(out.bytes);
}

}  // namespace orvane::preset
