// A stand-in for the worker that answers like it, except where $ORVANE_FAKE_WORKER asks for a
// fault. It describes a plug-in with two inputs, two outputs and one parameter, and returns
// each block's input as its output.
//
//   (empty)          answers every request properly; "close" ends it with code 0
//   wrong_id         the first "process" reply carries the id of the request after it
//   die_mid_block    on the first "process": a line on standard error, half a reply, SIGKILL
//   stall            never answers "process"
//   refuse_open      answers "open" with an error reply and exits with code 1, as the worker does
//   bad_description  the "open" result lacks "outputs"
//   noisy_death      writes 200 KiB of numbered lines to standard error at "open", then exits
//                    with code 3 without answering
//   linger           never exits at the end of its input (or after refuse_open's refusal);
//                    "refuse_open_linger" combines the two
#include <signal.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "core/framing.hpp"
#include "core/json.hpp"

namespace orvane {
namespace {

class Input : public ByteSource {
 public:
  std::expected<std::size_t, std::string> read_some(std::uint8_t* data, std::size_t size) override {
    const ssize_t got = ::read(STDIN_FILENO, data, size);
    if (got < 0) return std::unexpected(std::string(std::strerror(errno)));
    return static_cast<std::size_t>(got);
  }
};

class Output : public ByteSink {
 public:
  std::expected<void, std::string> write_all(const std::uint8_t* data, std::size_t size) override {
    while (size > 0) {
      const ssize_t put = ::write(STDOUT_FILENO, data, size);
      if (put <= 0) return std::unexpected(std::string(std::strerror(errno)));
      data += put;
      size -= static_cast<std::size_t>(put);
    }
    return {};
  }
};

json::Value description(bool complete) {
  json::Object parameter{{"display", "0.500"},
                         {"id", std::uint64_t{0}},
                         {"name", "Gain"},
                         {"units", "dB"},
                         {"value", 0.5}};
  json::Object result{{"architecture", "x86_64"},
                      {"binary_sha256", std::string(64, 'a')},
                      {"block_size", std::uint64_t{64}},
                      {"inputs", std::uint64_t{2}},
                      {"is_instrument", false},
                      {"latency_frames", std::uint64_t{0}},
                      {"native_editor_supported", false},
                      {"parameters", json::Array{parameter}},
                      {"plugin_version", std::int64_t{1}},
                      {"programs", std::int64_t{0}},
                      {"sample_rate", 48000.0},
                      {"startup_seconds", 0.001},
                      {"state_kind", "parameters"},
                      {"unique_id", std::int64_t{0x46616B65}}};
  if (complete) result.insert_or_assign("outputs", json::Value(std::uint64_t{2}));
  return result;
}

json::Value reply(std::uint64_t id, json::Value result) {
  return json::Object{
      {"id", id}, {"ok", true}, {"result", std::move(result)}, {"version", std::uint64_t{1}}};
}

void write_raw(const std::string& bytes) {
  Output().write_all(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size());
}

int run(const std::string& mode) {
  Input input;
  Output output;
  BufferedReader reader(input);
  BufferedWriter writer(output);
  for (;;) {
    ReaderMessage message = receive(reader);
    Request* request = std::get_if<Request>(&message);
    if (!request) {
      if (mode.find("linger") != std::string::npos) ::pause();
      return 0;
    }
    // A plain block's request comes decoded: its members as its text had them.
    if (request->plain) {
      request->control = json::Object{{"frames", request->plain->frames},
                                      {"id", request->plain->id},
                                      {"op", "process"},
                                      {"version", std::uint64_t{1}}};
    }
    const std::uint64_t id = *json::find(request->control, "id")->if_unsigned();
    const std::string op = *json::find(request->control, "op")->if_string();
    if (op == "open" && mode.starts_with("refuse_open")) {
      (void)send(writer,
                 json::Object{{"error", "Expected a Windows VST2 DLL"},
                              {"id", id},
                              {"ok", false},
                              {"version", std::uint64_t{1}}},
                 {});
      std::fputs("Orvane VST2 worker: Expected a Windows VST2 DLL\n", stderr);
      if (mode.find("linger") != std::string::npos) ::pause();
      return 1;
    }
    if (op == "open" && mode == "noisy_death") {
      for (int line = 0; line < 20000; ++line) std::fprintf(stderr, "noise line %05d\n", line);
      return 3;
    }
    if (op == "open") {
      (void)send(writer, reply(id, description(mode != "bad_description")), {});
    } else if (op == "process" && mode == "stall") {
      ::pause();
    } else if (op == "process" && mode == "die_mid_block") {
      std::fputs("fake worker: dying inside a block\n", stderr);
      std::fflush(stderr);
      write_raw(std::string("\x40\x00\x00\x00\x00\x02\x00\x00{\"id\":", 14));
      ::raise(SIGKILL);
    } else if (op == "process") {
      const std::uint64_t frames = *json::find(request->control, "frames")->if_unsigned();
      const std::uint64_t reply_id = mode == "wrong_id" ? id + 1 : id;
      json::Object result{
          {"channels", std::uint64_t{2}}, {"frames", frames}, {"process_seconds", 0.0001}};
      (void)send(writer, reply(reply_id, std::move(result)), request->payload);
    } else if (op == "close") {
      (void)send(writer, reply(id, json::Object{}), {});
      return 0;
    } else {
      (void)send(writer, reply(id, json::Object{}), {});
    }
  }
}

}  // namespace
}  // namespace orvane

int main() {
  const char* mode = std::getenv("ORVANE_FAKE_WORKER");
  return orvane::run(mode ? mode : "");
}
