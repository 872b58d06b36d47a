// Pieces shared by the processing and state tests: a worker with the test plug-in open under
// given options, requests written as raw control text (so that forms such as 64.0 or -0 reach
// the worker exactly as typed), audio blocks as bytes, and the plug-in's call log.
#pragma once

#include <gtest/gtest.h>

#include <bit>
#include <cstring>
#include <fstream>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/frame.hpp"
#include "tests/e2e/harness.hpp"

namespace orvane::e2e::audio {

using Bytes = std::vector<std::uint8_t>;

inline constexpr std::uint64_t BLOCK_SIZE = 64;

inline Bytes bytes_of(std::span<const float> samples) {
  Bytes bytes(samples.size() * sizeof(float));
  if (!bytes.empty()) std::memcpy(bytes.data(), samples.data(), bytes.size());
  return bytes;
}

inline std::vector<float> samples_of(std::span<const std::uint8_t> bytes) {
  std::vector<float> samples(bytes.size() / sizeof(float));
  if (!samples.empty()) std::memcpy(samples.data(), bytes.data(), samples.size() * sizeof(float));
  return samples;
}

// A block whose samples are all different, with a few awkward values (negative zero, a
// subnormal, large magnitudes) among them.
inline std::vector<float> test_signal(std::size_t samples) {
  std::vector<float> out(samples);
  for (std::size_t i = 0; i < samples; ++i) {
    out[i] = static_cast<float>(i % 2 == 0 ? 1 : -1) * (0.001f + 0.37f * static_cast<float>(i));
  }
  if (samples > 3) {
    out[1] = -0.0f;
    out[2] = std::bit_cast<float>(std::uint32_t{0x00000123});  // subnormal
    out[3] = 1.0e30f;
  }
  return out;
}

// The test plug-in's byte pattern for a chunk of `size` bytes.
inline Bytes chunk_pattern(std::size_t size) {
  Bytes bytes(size);
  for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<std::uint8_t>((i * 7 + 3) & 0xFF);
  return bytes;
}

// FNV-1a 32-bit as 8 lower-case hex digits, as the plug-in logs received chunks.
inline std::string fnv1a_hex(std::span<const std::uint8_t> bytes) {
  std::uint32_t hash = 2166136261u;
  for (std::uint8_t b : bytes) hash = (hash ^ b) * 16777619u;
  char text[9];
  std::snprintf(text, sizeof text, "%08x", hash);
  return text;
}

// Replaces every "$SHA" in `text` by `sha`.
inline std::string with_sha(std::string text, const std::string& sha) {
  for (std::size_t at = text.find("$SHA"); at != std::string::npos; at = text.find("$SHA", at)) {
    text.replace(at, 4, sha);
    at += sha.size();
  }
  return text;
}

// One worker with test_plugin.dll open; the plug-in's options and its own call log.
class PluginWorker {
 public:
  PluginWorker(const ScratchDir& scratch, const std::string& options,
               std::uint64_t block_size = BLOCK_SIZE, std::string_view dll_name = "test_plugin.dll")
      : log_path_(scratch.path() / ("log-" + std::to_string(++count()) + ".txt")),
        worker_(start_worker(
            {{"ORVANE_TEST_PLUGIN", options}, {"ORVANE_TEST_PLUGIN_LOG", log_path_.string()}})) {
    const std::string dll = client::windows_path((TEST_PLUGINS / dll_name).string());
    auto reply = worker_.request(request(1, "open",
                                         {{"plugin", json::Value(dll)},
                                          {"sample_rate", json::Value(std::uint64_t{48000})},
                                          {"block_size", json::Value(block_size)}}));
    if (!reply || member(reply->control, "ok") != json::Value(true)) {
      ADD_FAILURE() << "open failed: " << (reply ? text_of(*reply) : reply.error());
      return;
    }
    sha_ = *member(member(reply->control, "result"), "binary_sha256").if_string();
    opened_lines_ = read_log().size();  // start calls and the description's reads
  }

  const std::string& sha() const { return sha_; }
  client::Worker& worker() { return worker_; }

  // Sends {"id":N,"op":op,"version":1, members...}; `members` is raw JSON member text.
  std::expected<client::Frame, std::string> send(std::string_view op, std::string_view members,
                                                 std::span<const std::uint8_t> payload = {}) {
    std::string control = "{\"id\":" + std::to_string(++id_) + ",\"op\":\"" + std::string(op) +
                          "\",\"version\":1" + (members.empty() ? "" : ",") + std::string(members) +
                          "}";
    const HeaderBytes header = encode_header(
        {static_cast<std::uint32_t>(control.size()), static_cast<std::uint32_t>(payload.size())});
    Bytes frame(header.begin(), header.end());
    frame.insert(frame.end(), control.begin(), control.end());
    frame.insert(frame.end(), payload.begin(), payload.end());
    if (auto sent = worker_.send_raw(frame); !sent) return std::unexpected(sent.error());
    return worker_.receive(std::chrono::seconds(60));
  }

  // A successful reply's "result", or a test failure and null.
  json::Value ok(std::string_view op, std::string_view members,
                 std::span<const std::uint8_t> payload = {}, Bytes* reply_payload = nullptr) {
    auto reply = send(op, members, payload);
    if (!reply) {
      ADD_FAILURE() << op << ": " << reply.error();
      return {};
    }
    EXPECT_EQ(member(reply->control, "ok"), json::Value(true)) << text_of(*reply);
    if (reply_payload != nullptr) *reply_payload = std::move(reply->payload);
    return member(reply->control, "result");
  }

  // The request fails with exactly `error`, and the worker then stops with exit code 1.
  void fails(std::string_view op, std::string_view members, const std::string& error,
             std::span<const std::uint8_t> payload = {}) {
    auto reply = send(op, members, payload);
    ASSERT_TRUE(reply) << reply.error();
    EXPECT_EQ(member(reply->control, "error"), json::Value(error)) << text_of(*reply);
    if (member(reply->control, "ok") != json::Value(false)) return;  // still running
    EXPECT_TRUE(reply->payload.empty());
    EXPECT_EQ(worker_.wait().value_or(-1), 1);
  }

  // Log lines written after the open reply, up to the shutdown's effStopProcess.
  std::vector<std::string> calls() const {
    std::vector<std::string> lines = read_log();
    std::vector<std::string> after_open;
    for (std::size_t i = opened_lines_; i < lines.size() && lines[i] != "dispatch 72 0 0 0"; ++i) {
      after_open.push_back(lines[i]);
    }
    return after_open;
  }

  // calls() restricted to lines that start with one of `prefixes`.
  std::vector<std::string> calls_starting(std::initializer_list<std::string_view> prefixes) const {
    std::vector<std::string> kept;
    for (const std::string& line : calls()) {
      for (std::string_view prefix : prefixes) {
        if (line.starts_with(prefix)) {
          kept.push_back(line);
          break;
        }
      }
    }
    return kept;
  }

 private:
  static int& count() {
    static int n = 0;
    return n;
  }

  std::vector<std::string> read_log() const {
    std::vector<std::string> lines;
    std::ifstream in(log_path_);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
  }

  std::filesystem::path log_path_;
  client::Worker worker_;
  std::string sha_;
  std::size_t opened_lines_ = 0;
  std::uint64_t id_ = 1;
};

}  // namespace orvane::e2e::audio
