// Whole-file reads for the small documents the renderer takes (MIDI files, JSON).
#pragma once

#include <cstddef>
#include <expected>
#include <filesystem>
#include <string>

namespace orvane::render {

// MIDI files and JSON documents larger than this are refused before reading.
inline constexpr std::size_t MAX_DOCUMENT_BYTES = 64u << 20;

std::expected<std::string, std::string> read_document(const std::filesystem::path& path,
                                                      std::size_t max_bytes = MAX_DOCUMENT_BYTES);

}  // namespace orvane::render
