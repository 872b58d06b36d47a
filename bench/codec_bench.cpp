// JSON and Base64 throughput on the documents the worker handles at their largest, each beside a
// memcpy of the same number of bytes measured in the same run (the floor):
//   - an 8 MiB control object dominated by one string (parse, write);
//   - a state reply carrying a 4,194,304-byte chunk (Base64 encode + JSON write; JSON parse +
//     Base64 decode), and Base64 alone each way;
//   - a description with 4096 parameters (parse, write).
// Throughput counts the document's JSON text, except for Base64 and the state steps, which count
// the 4,194,304 chunk bytes (the stricter choice for decoding, whose input is 4/3 larger).
// After the Google Benchmark table a summary prints GB/s (10^9 bytes/s) and the ratio to memcpy.
#include <benchmark/benchmark.h>

#include <cstring>
#include <iomanip>
#include <iostream>
#include <map>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "codecs/base64.hpp"
#include "core/json.hpp"

namespace orvane::bench {
namespace {

constexpr std::size_t CONTROL_TEXT_BYTES = 8'388'608;
constexpr std::size_t CHUNK_BYTES = 4'194'304;
constexpr std::size_t PARAMETERS = 4096;

std::vector<std::uint8_t> random_bytes(std::size_t size) {
  std::mt19937_64 random(42);
  std::vector<std::uint8_t> bytes(size);
  for (auto& byte : bytes) byte = static_cast<std::uint8_t>(random());
  return bytes;
}

json::Value envelope(json::Object members) {
  members.emplace("id", json::Value(std::uint64_t{7}));
  members.emplace("op", json::Value("load_state"));
  members.emplace("version", json::Value(std::uint64_t{1}));
  return members;
}

// {"data":"…","id":7,"op":"load_state","version":1}, exactly 8 MiB of text; the string holds
// Base64 symbols, so nothing in it needs escaping.
std::string control_text() {
  const std::string fixed_part = json::to_string(envelope({{"data", ""}}));
  std::string data;
  base64::encode_append(random_bytes(CONTROL_TEXT_BYTES).data(),
                        (CONTROL_TEXT_BYTES - fixed_part.size()) / 4 * 3, data);
  data.resize(CONTROL_TEXT_BYTES - fixed_part.size(), 'A');
  return json::to_string(envelope({{"data", std::move(data)}}));
}

// The save_state reply around a chunk document, built without copying the text (an
// initializer list would copy it).
json::Value state_reply(const std::vector<std::uint8_t>& chunk) {
  std::string data;
  base64::encode_append(chunk.data(), chunk.size(), data);
  json::Object document{{"binary_sha256", std::string(64, 'a')},
                        {"kind", "chunk"},
                        {"scope", json::Value(std::uint64_t{0})},
                        {"version", json::Value(std::uint64_t{1})}};
  document.emplace("data", std::move(data));
  json::Object result;
  result.emplace("state", std::move(document));
  json::Object reply{{"id", json::Value(std::uint64_t{7})},
                     {"ok", true},
                     {"version", json::Value(std::uint64_t{1})}};
  reply.emplace("result", std::move(result));
  return reply;
}

// The open reply of a plug-in with 4096 parameters.
json::Value description() {
  json::Array parameters;
  for (std::size_t i = 0; i < PARAMETERS; ++i) {
    parameters.emplace_back(json::Object{{"display", "0.500"},
                                         {"id", json::Value(std::uint64_t{i})},
                                         {"name", "Param " + std::to_string(i)},
                                         {"units", i % 2 == 0 ? "dB" : "%"},
                                         {"value", 0.5}});
  }
  json::Object result{{"architecture", "x86_64"},
                      {"binary_sha256", std::string(64, 'a')},
                      {"block_size", json::Value(std::uint64_t{512})},
                      {"inputs", json::Value(std::uint64_t{2})},
                      {"outputs", json::Value(std::uint64_t{2})},
                      {"parameters", std::move(parameters)},
                      {"sample_rate", 48000.0},
                      {"startup_seconds", 0.012}};
  return json::Object{{"id", json::Value(std::uint64_t{1})},
                      {"ok", true},
                      {"result", std::move(result)},
                      {"version", json::Value(std::uint64_t{1})}};
}

struct Documents {
  std::string control = control_text();
  json::Value control_value = *json::parse(control);
  std::vector<std::uint8_t> chunk = random_bytes(CHUNK_BYTES);
  std::string state = json::to_string(state_reply(chunk));
  std::string chunk_text = [this] {
    std::string text;
    base64::encode_append(chunk.data(), chunk.size(), text);
    return text;
  }();
  json::Value description_value = description();
  std::string description_text = json::to_string(description_value);
};

const Documents& documents() {
  static const Documents all;
  return all;
}

// The writer's way: a fresh string with room for 128 bytes that grows.
std::string write_fresh(const json::Value& value) {
  std::string text;
  text.reserve(128);
  json::write(value, text);
  return text;
}

void memcpy_floor(benchmark::State& state, std::size_t size) {
  std::vector<char> from(size, 'x'), to(size, 'y');
  for (auto _ : state) {
    std::memcpy(to.data(), from.data(), size);
    benchmark::DoNotOptimize(to.data());
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * size));
}

template <class Step>
void run_step(benchmark::State& state, std::size_t bytes, Step step) {
  for (auto _ : state) {
    auto out = step();
    benchmark::DoNotOptimize(out);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes));
}

void BM_control_parse(benchmark::State& state) {
  const auto& d = documents();
  run_step(state, d.control.size(), [&] { return json::parse(d.control); });
}
void BM_control_write(benchmark::State& state) {
  const auto& d = documents();
  run_step(state, d.control.size(), [&] { return write_fresh(d.control_value); });
}
void BM_control_memcpy(benchmark::State& state) { memcpy_floor(state, documents().control.size()); }

void BM_state_encode_write(benchmark::State& state) {
  const auto& d = documents();
  run_step(state, CHUNK_BYTES, [&] { return write_fresh(state_reply(d.chunk)); });
}
void BM_state_parse_decode(benchmark::State& state) {
  const auto& d = documents();
  run_step(state, CHUNK_BYTES, [&] {
    auto reply = json::parse(d.state);
    const json::Value* data = json::find(
        *json::find(*json::find(*reply->if_object(), "result")->if_object(), "state")->if_object(),
        "data");
    return base64::decode(*data->if_string());
  });
}
void BM_base64_encode(benchmark::State& state) {
  const auto& d = documents();
  run_step(state, CHUNK_BYTES, [&] {
    std::string text;
    base64::encode_append(d.chunk.data(), d.chunk.size(), text);
    return text;
  });
}
void BM_base64_decode(benchmark::State& state) {
  const auto& d = documents();
  run_step(state, CHUNK_BYTES, [&] { return base64::decode(d.chunk_text); });
}
void BM_chunk_memcpy(benchmark::State& state) { memcpy_floor(state, CHUNK_BYTES); }

void BM_description_parse(benchmark::State& state) {
  const auto& d = documents();
  run_step(state, d.description_text.size(), [&] { return json::parse(d.description_text); });
}
void BM_description_write(benchmark::State& state) {
  const auto& d = documents();
  run_step(state, d.description_text.size(), [&] { return write_fresh(d.description_value); });
}
void BM_description_memcpy(benchmark::State& state) {
  memcpy_floor(state, documents().description_text.size());
}

BENCHMARK(BM_control_memcpy)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_control_parse)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_control_write)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_chunk_memcpy)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_base64_encode)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_base64_decode)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_state_encode_write)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_state_parse_decode)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_description_memcpy)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_description_parse)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_description_write)->Unit(benchmark::kMillisecond);

// Keeps the rate of every benchmark for the summary: the median when repetitions ran, else the
// one run. Plain text, so that the output reads well in a log.
class Collector : public benchmark::ConsoleReporter {
 public:
  Collector() : ConsoleReporter(OO_Tabular) {}
  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const Run& run : runs) {
      auto rate = run.counters.find("bytes_per_second");
      if (rate == run.counters.end()) continue;
      const bool median = run.run_type == Run::RT_Aggregate && run.aggregate_name == "median";
      if (median) {
        rates[run.run_name.function_name] = rate->second.value;
        medians.insert(run.run_name.function_name);
      } else if (run.run_type == Run::RT_Iteration &&
                 !medians.contains(run.run_name.function_name)) {
        rates[run.run_name.function_name] = rate->second.value;
      }
    }
  }
  std::map<std::string, double> rates;
  std::set<std::string> medians;
};

struct Row {
  const char* step;
  const char* name;
  const char* floor;
  double target;  // GB/s; 0 when none applies
};

constexpr Row ROWS[] = {
    {"8 MiB control: parse", "BM_control_parse", "BM_control_memcpy", 1.5},
    {"8 MiB control: write", "BM_control_write", "BM_control_memcpy", 2.0},
    {"4 MiB chunk: Base64 encode", "BM_base64_encode", "BM_chunk_memcpy", 2.0},
    {"4 MiB chunk: Base64 decode", "BM_base64_decode", "BM_chunk_memcpy", 2.0},
    {"state reply: encode + write", "BM_state_encode_write", "BM_chunk_memcpy", 0},
    {"state reply: parse + decode", "BM_state_parse_decode", "BM_chunk_memcpy", 0},
    {"4096-param description: parse", "BM_description_parse", "BM_description_memcpy", 0},
    {"4096-param description: write", "BM_description_write", "BM_description_memcpy", 0},
};

void print_summary(const std::map<std::string, double>& rates) {
  const Documents& d = documents();
  std::cout << "\nSizes: control text " << d.control.size() << " B, state reply text "
            << d.state.size() << " B, chunk " << CHUNK_BYTES << " B, description text "
            << d.description_text.size() << " B\n"
            << std::left << std::setw(34) << "step" << std::right << std::setw(10) << "GB/s"
            << std::setw(14) << "memcpy GB/s" << std::setw(10) << "ratio" << std::setw(10)
            << "target"
            << "\n";
  for (const Row& row : ROWS) {
    if (!rates.contains(row.name) || !rates.contains(row.floor)) continue;
    const double rate = rates.at(row.name) / 1e9, floor = rates.at(row.floor) / 1e9;
    std::cout << std::left << std::setw(34) << row.step << std::right << std::fixed
              << std::setprecision(2) << std::setw(10) << rate << std::setw(14) << floor
              << std::setw(10) << std::setprecision(3) << rate / floor << std::setw(10);
    if (row.target > 0) {
      std::cout << (rate >= row.target ? ">= " : "MISS ") + std::to_string(row.target).substr(0, 3);
    } else {
      std::cout << "-";
    }
    std::cout << "\n";
  }
}

}  // namespace
}  // namespace orvane::bench

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  orvane::bench::documents();  // built before any timing
  orvane::bench::Collector collector;
  benchmark::RunSpecifiedBenchmarks(&collector);
  orvane::bench::print_summary(collector.rates);
  benchmark::Shutdown();
  return 0;
}
