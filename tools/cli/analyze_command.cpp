// analyze: measures the plug-in with an impulse and sines at a range of levels (or compares two
// files) and hands the recordings to the analysis script, which computes every figure into
// report.json and plots them into PNG files and report.html.
#include <fmt/core.h>
#include <spawn.h>
#include <sys/wait.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <memory>

#include "commands.hpp"
#include "render/audio_file.hpp"
#include "state_files.hpp"

extern char** environ;

namespace orvane::cli {

namespace {

namespace fs = std::filesystem;

struct AnalyzeOptions {
  OpenOptions open;
  std::string output;
  std::vector<std::string> params;
  std::optional<std::string> state;
  std::optional<std::string> preset;
  bool ignore_id = false;
  std::vector<std::string> null_files;
  std::optional<std::string> python;
};

// The test signals, at the plug-in's rate.
constexpr double IMPULSE_LEVEL = 0.25;           // -12 dBFS: below most limiters' thresholds
constexpr std::uint64_t IMPULSE_LEAD = 4800;     // silence first: latency may be set meanwhile
constexpr std::uint64_t RESPONSE_FRAMES = 65536;
constexpr double TONE_SECONDS = 0.25, GAP_SECONDS = 0.05;
constexpr double TONE_FREQUENCIES[] = {100, 1000, 5000};
// Each tone is analysed over its last ANALYSIS_FRAMES frames, and its frequency moved to a whole
// number of cycles in them, so that its spectrum has no leakage to window away.
constexpr std::uint64_t ANALYSIS_FRAMES = 8192;
constexpr double TONE_LEVELS_DB[] = {-42, -36, -30, -24, -18, -12, -6, 0};

// Planar float32, one plane after the other: numpy reads it with fromfile.
std::expected<void, std::string> write_planes(const fs::path& path, const render::Planes& planes) {
  std::ofstream out(path, std::ios::binary);
  for (const auto& p : planes)
    out.write(reinterpret_cast<const char*>(p.data()), static_cast<std::streamsize>(p.size() * sizeof(float)));
  if (!out) return std::unexpected(path.string() + ": cannot be written");
  return {};
}

json::Value recording(const std::string& file, const render::Planes& planes) {
  return json::Object{{"file", file},
                      {"channels", std::uint64_t{planes.size()}},
                      {"frames", std::uint64_t{planes.empty() ? 0 : planes[0].size()}}};
}

// Opens the plug-in with the settings of the command line applied.
std::expected<host::Plugin, int> open_set(const AnalyzeOptions& o) {
  auto plugin = open_plugin(o.open);
  if (!plugin) return std::unexpected(report(plugin.error()));
  if (o.state) {
    auto document = read_json(*o.state);
    if (!document) return std::unexpected(report_failure("analyze", "--state: " + document.error()));
    if (auto loaded = plugin->load_state(*document); !loaded) return std::unexpected(report(loaded.error()));
  }
  if (o.preset) {
    if (auto loaded = load_state_file(*plugin, *o.preset, o.ignore_id); !loaded)
      return std::unexpected(report("analyze", loaded.error()));
  }
  auto settings = resolve_settings(o.params, plugin->description().parameters);
  if (!settings) return std::unexpected(report_failure("analyze", settings.error()));
  for (const render::ParameterUpdate& s : *settings) {
    if (auto set = plugin->set_parameter(s.index, s.value); !set) return std::unexpected(report(set.error()));
  }
  return std::move(*plugin);
}

// The input through the plug-in in blocks of its size; every input plane gets `input`.
std::expected<render::Planes, int> run(host::Plugin& plugin, const std::vector<float>& input) {
  const host::Description& d = plugin.description();
  const std::uint32_t size = d.block_size;
  render::Planes in(d.inputs, std::vector<float>(size)), out(d.outputs, std::vector<float>(size));
  std::vector<const float*> in_planes;
  std::vector<float*> out_planes;
  for (auto& p : in) in_planes.push_back(p.data());
  for (auto& p : out) out_planes.push_back(p.data());
  render::Planes result(d.outputs);
  for (std::size_t at = 0; at < input.size(); at += size) {
    const auto n = static_cast<std::uint32_t>(std::min<std::size_t>(size, input.size() - at));
    for (auto& p : in) std::copy_n(input.begin() + static_cast<std::ptrdiff_t>(at), n, p.begin());
    if (auto processed = plugin.process(in_planes, out_planes, n); !processed)
      return std::unexpected(report(processed.error()));
    for (std::size_t k = 0; k < out.size(); ++k) result[k].insert(result[k].end(), out[k].begin(), out[k].begin() + n);
  }
  return result;
}

std::expected<fs::path, std::string> analysis_script() {
  std::error_code error;
  const fs::path self = fs::read_symlink("/proc/self/exe", error);
  const fs::path candidates[] = {self.parent_path() / "../share/orvane-vst2/analyze.py",
                                 fs::path(ORVANE_ANALYZE_SCRIPT)};
  for (const fs::path& c : candidates)
    if (fs::is_regular_file(c)) return c.lexically_normal();
  return std::unexpected("the analysis script analyze.py is neither in ../share/orvane-vst2/ nor in the source tree");
}

// Runs the analysis script on the folder; its exit code.
int analyse(const AnalyzeOptions& o) {
  auto script = analysis_script();
  if (!script) return report_failure("analyze", script.error());
  // Debian's interpreter, whose numpy and matplotlib the script uses.
  const std::string python = o.python ? *o.python : (fs::exists("/usr/bin/python3") ? "/usr/bin/python3" : "python3");
  std::vector<std::string> args{python, script->string(), o.output};
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = 0;
  if (posix_spawnp(&pid, python.c_str(), nullptr, nullptr, argv.data(), environ) != 0)
    return report_failure("analyze", "cannot start " + python);
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
    return report_failure("analyze", "the analysis script failed (" + script->string() + ")");
  fmt::print("wrote {}\n", (fs::absolute(o.output) / "report.html").lexically_normal().string());
  return host::EXIT_OK;
}

std::expected<void, int> write_manifest(const AnalyzeOptions& o, const json::Value& manifest) {
  if (auto written = write_json((fs::path(o.output) / "measurements.json").string(), manifest); !written)
    return std::unexpected(report_failure("analyze", written.error()));
  return {};
}

int run_null(const AnalyzeOptions& o) {
  std::error_code error;
  fs::create_directories(o.output, error);
  json::Object manifest{{"kind", "null"}};
  json::Array files;
  for (std::size_t i = 0; i < 2; ++i) {
    auto audio = render::read_audio_file(o.null_files[i]);
    if (!audio) return report_failure("analyze", audio.error());
    const std::string name = i == 0 ? "a.f32" : "b.f32";
    if (auto w = write_planes(fs::path(o.output) / name, audio->channels); !w) return report_failure("analyze", w.error());
    json::Object file = *recording(name, audio->channels).if_object();
    file["path"] = fs::absolute(o.null_files[i]).lexically_normal().string();
    file["sample_rate"] = std::uint64_t{audio->sample_rate};
    files.emplace_back(std::move(file));
  }
  manifest["files"] = std::move(files);
  if (auto m = write_manifest(o, manifest); !m) return m.error();
  return analyse(o);
}

int run_analyze(const AnalyzeOptions& o) {
  if (!o.null_files.empty()) return run_null(o);
  if (o.open.plugin.empty()) return report_failure("analyze", "give a plug-in, or --null A.wav B.wav");
  std::error_code error;
  fs::create_directories(o.output, error);
  if (error) return report_failure("analyze", o.output + ": " + error.message());

  // The impulse, in a worker of its own so that nothing sounds before it.
  auto plugin = open_set(o);
  if (!plugin) return plugin.error();
  const host::Description description = plugin->description();
  if (description.inputs == 0 || description.outputs == 0)
    return report_failure("analyze", "the plug-in has no audio inputs or outputs to measure");
  const double rate = description.sample_rate;
  std::vector<float> impulse(IMPULSE_LEAD + RESPONSE_FRAMES);
  impulse[IMPULSE_LEAD] = static_cast<float>(IMPULSE_LEVEL);
  auto response = run(*plugin, impulse);
  if (!response) return response.error();
  if (auto closed = plugin->close(); !closed) return report(closed.error());
  if (auto w = write_planes(fs::path(o.output) / "impulse.f32", *response); !w) return report_failure("analyze", w.error());

  // Sines at every frequency and level in turn, with a short gap after each.
  auto tones_plugin = open_set(o);
  if (!tones_plugin) return tones_plugin.error();
  const auto tone = static_cast<std::uint64_t>(TONE_SECONDS * rate);
  const auto gap = static_cast<std::uint64_t>(GAP_SECONDS * rate);
  std::vector<float> tones;
  json::Array tone_list;
  for (double nominal : TONE_FREQUENCIES) {
    const double frequency = std::round(nominal * ANALYSIS_FRAMES / rate) * rate / ANALYSIS_FRAMES;
    if (frequency >= rate / 2) continue;
    for (double level_db : TONE_LEVELS_DB) {
      const double amplitude = std::pow(10.0, level_db / 20);
      tone_list.emplace_back(json::Object{{"frequency", frequency},
                                          {"level_db", level_db},
                                          {"start", std::uint64_t{tones.size()}},
                                          {"frames", tone}});
      for (std::uint64_t i = 0; i < tone; ++i)
        tones.push_back(static_cast<float>(amplitude * std::sin(2 * M_PI * frequency * double(i) / rate)));
      tones.insert(tones.end(), gap, 0.0f);
    }
  }
  auto toned = run(*tones_plugin, tones);
  if (!toned) return toned.error();
  if (auto closed = tones_plugin->close(); !closed) return report(closed.error());
  if (auto w = write_planes(fs::path(o.output) / "tones.f32", *toned); !w) return report_failure("analyze", w.error());

  json::Object settings{{"params", json::Array(o.params.begin(), o.params.end())},
                        {"state", o.state ? json::Value(*o.state) : json::Value(nullptr)},
                        {"preset", o.preset ? json::Value(*o.preset) : json::Value(nullptr)}};
  json::Value manifest = json::Object{
      {"kind", "plugin"},
      {"plugin", fs::absolute(o.open.plugin).lexically_normal().string()},
      {"description", description.raw},
      {"settings", std::move(settings)},
      {"sample_rate", rate},
      {"block_size", std::uint64_t{description.block_size}},
      {"reported_latency", std::uint64_t{description.latency_frames}},
      {"impulse", json::Object{{"recording", recording("impulse.f32", *response)},
                               {"level", IMPULSE_LEVEL},
                               {"at", IMPULSE_LEAD}}},
      {"tones", json::Object{{"recording", recording("tones.f32", *toned)},
                             {"analysis_frames", ANALYSIS_FRAMES},
                             {"list", std::move(tone_list)}}}};
  if (auto m = write_manifest(o, manifest); !m) return m.error();
  return analyse(o);
}

}  // namespace

Command add_analyze_command(CLI::App& program) {
  auto o = std::make_shared<AnalyzeOptions>();
  CLI::App* command = program.add_subcommand(
      "analyze",
      "Measure the plug-in (frequency and phase response, impulse response, THD and THD+N "
      "against level, latency) or null-test two files; writes report.json, PNG plots and "
      "report.html");
  command->add_option("plugin", o->open.plugin, "The plug-in DLL");
  command->add_option("-o,--output", o->output, "The folder the report goes into")->required();
  command->add_option("--sample-rate", o->open.sample_rate, "Sample rate to open the plug-in at")
      ->check(CLI::PositiveNumber)
      ->capture_default_str();
  command->add_option("--block-size", o->open.block_size, "Frames per block")
      ->check(CLI::Range(1u, 8192u))
      ->capture_default_str();
  command->add_option("--param", o->params, "Set a parameter first: INDEX_OR_NAME=VALUE (repeatable)")
      ->check(parameter_setting_check());
  command->add_option("--state", o->state, "State document to load first")->check(CLI::ExistingFile);
  command->add_option("--preset", o->preset, "Preset (.fxp, .fxb) or state document to load first")
      ->check(CLI::ExistingFile);
  command->add_flag("--ignore-id", o->ignore_id, "Load a preset saved for another unique ID");
  command->add_option("--null", o->null_files, "Null-test two audio files instead: A.wav B.wav")
      ->expected(2)
      ->check(CLI::ExistingFile);
  command->add_option("--python", o->python, "The Python interpreter (default: /usr/bin/python3)");
  add_worker_options(*command, o->open.worker);
  return {command, [o] { return run_analyze(*o); }};
}

}  // namespace orvane::cli
