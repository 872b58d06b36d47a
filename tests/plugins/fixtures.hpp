// Crafted files for the DLL checks that come before a plug-in is loaded: too-short files, bad
// DOS/PE headers, foreign machine types, wrong extensions, copies and links. Each writer puts
// one file into a given directory and returns its path; the worker only reads the first 64
// bytes and the 6 bytes at the PE offset before hashing, so a minimal header is enough.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

namespace orvane::test_fixtures {

namespace fs = std::filesystem;
using Bytes = std::vector<std::uint8_t>;
using PathResult = std::expected<fs::path, std::string>;

inline constexpr std::uint16_t MACHINE_X86 = 0x014C;
inline constexpr std::uint16_t MACHINE_X64 = 0x8664;
inline constexpr std::uint16_t MACHINE_ARM64 = 0xAA64;

inline constexpr std::size_t DOS_HEADER_BYTES = 64;
inline constexpr std::size_t PE_OFFSET_FIELD = 0x3C;

inline void put_u16(Bytes& bytes, std::size_t at, std::uint16_t value) {
  bytes[at] = static_cast<std::uint8_t>(value & 0xFF);
  bytes[at + 1] = static_cast<std::uint8_t>(value >> 8);
}

inline void put_u32(Bytes& bytes, std::size_t at, std::uint32_t value) {
  for (int i = 0; i < 4; ++i) bytes[at + i] = static_cast<std::uint8_t>(value >> (8 * i));
}

// A 64-byte DOS header: "MZ" and the PE header offset at 0x3C.
inline Bytes dos_header(std::uint32_t pe_offset) {
  Bytes bytes(DOS_HEADER_BYTES, 0);
  bytes[0] = 'M';
  bytes[1] = 'Z';
  put_u32(bytes, PE_OFFSET_FIELD, pe_offset);
  return bytes;
}

// DOS header, then the 4-byte signature and the COFF machine field right after it.
inline Bytes pe_stub(std::uint16_t machine,
                     std::string_view signature = std::string_view("PE\0\0", 4)) {
  Bytes bytes = dos_header(DOS_HEADER_BYTES);
  bytes.resize(2 * DOS_HEADER_BYTES, 0);  // some room, as if more headers followed
  for (std::size_t i = 0; i < 4 && i < signature.size(); ++i) {
    bytes[DOS_HEADER_BYTES + i] = static_cast<std::uint8_t>(signature[i]);
  }
  put_u16(bytes, DOS_HEADER_BYTES + 4, machine);
  return bytes;
}

inline PathResult write_file(const fs::path& dir, std::string_view name, const Bytes& bytes) {
  fs::path path = dir / fs::path(name);
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(bytes.data()),
            static_cast<std::streamsize>(bytes.size()));
  out.close();
  if (!out) return std::unexpected("cannot write " + path.string());
  return path;
}

// 63 bytes starting with "MZ": one byte short of a DOS header.
inline PathResult write_short_dll(const fs::path& dir) {
  Bytes bytes = dos_header(DOS_HEADER_BYTES);
  bytes.resize(DOS_HEADER_BYTES - 1);
  return write_file(dir, "short.dll", bytes);
}

// Exactly 64 bytes whose PE offset points far past the end of the file.
inline PathResult write_pe_offset_past_end(const fs::path& dir) {
  return write_file(dir, "pe_offset_past_end.dll", dos_header(0x1000));
}

// 64 or more bytes that do not start with "MZ".
inline PathResult write_not_mz(const fs::path& dir) {
  Bytes bytes = pe_stub(MACHINE_X64);
  bytes[0] = 'Z';
  bytes[1] = 'M';
  return write_file(dir, "not_mz.dll", bytes);
}

// A PE header stub for the given machine, named e.g. "machine_014c.dll".
inline PathResult write_pe_machine(const fs::path& dir, std::uint16_t machine) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string name = "machine_";
  for (int shift = 12; shift >= 0; shift -= 4) name += kHex[(machine >> shift) & 0xF];
  return write_file(dir, name + ".dll", pe_stub(machine));
}

// An x86-64 machine field behind a signature that is not "PE\0\0".
inline PathResult write_wrong_pe_signature(const fs::path& dir) {
  return write_file(dir, "wrong_pe_signature.dll",
                    pe_stub(MACHINE_X64, std::string_view("PX\0\0", 4)));
}

// A valid-looking PE stub with the extension "txt".
inline PathResult write_text_file(const fs::path& dir) {
  return write_file(dir, "plugin.txt", pe_stub(MACHINE_X64));
}

// A file whose whole name is ".dll", which therefore has no extension.
inline PathResult write_dot_dll(const fs::path& dir) {
  return write_file(dir, ".dll", pe_stub(MACHINE_X64));
}

// A byte-identical copy of `source` named `name` in `dir` (e.g. "TEST_PLUGIN.DLL").
inline PathResult copy_as(const fs::path& source, const fs::path& dir, std::string_view name) {
  fs::path path = dir / fs::path(name);
  std::error_code error;
  fs::copy_file(source, path, fs::copy_options::overwrite_existing, error);
  if (error) return std::unexpected("cannot copy " + source.string() + ": " + error.message());
  return path;
}

// A symbolic link `name` in `dir` (default "x.txt") that points at `target`.
inline PathResult symlink_as(const fs::path& target, const fs::path& dir,
                             std::string_view name = "x.txt") {
  fs::path path = dir / fs::path(name);
  std::error_code error;
  fs::remove(path, error);
  fs::create_symlink(fs::absolute(target), path, error);
  if (error) return std::unexpected("cannot link " + path.string() + ": " + error.message());
  return path;
}

}  // namespace orvane::test_fixtures
