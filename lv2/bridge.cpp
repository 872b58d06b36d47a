#include "lv2/bridge.hpp"

#include <lv2/atom/atom.h>
#include <lv2/atom/util.h>
#include <lv2/buf-size/buf-size.h>
#include <lv2/options/options.h>
#include <poll.h>
#include <sched.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <limits>

namespace orvane::lv2 {
namespace {

using namespace std::chrono_literals;

// A frame of all channels of one block stays well inside a pipe's 64 KiB, so that writing a
// request never waits for the worker to read.
constexpr std::size_t MAX_FRAME_AUDIO_BYTES = 48 * 1024;
constexpr std::uint32_t MAX_WORKER_BLOCK = 4096;
constexpr std::size_t MAX_MIDI_EVENTS = 1024;
// The most changes one reply can bring: the worker's queue.
constexpr std::size_t MAX_PARAMETER_CHANGES = 32768;
// The editor UI asks the worker for the plug-in's changes only while no block came this long.
constexpr auto BLOCKS_STOPPED = 50ms;
constexpr std::size_t MAX_STATE_BYTES = 16u << 20;
constexpr int OPEN_ATTEMPTS = 3;

const void* feature(const LV2_Feature* const* features, const char* uri) {
  for (auto* const* f = features; f && *f; ++f) {
    if (std::strcmp((*f)->URI, uri) == 0) return (*f)->data;
  }
  return nullptr;
}

std::optional<std::string> environment_value(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr || *value == '\0') return std::nullopt;
  return std::string(value);
}

void set_entry(std::vector<std::pair<std::string, std::string>>& entries, const std::string& name,
               std::string value) {
  std::erase_if(entries, [&](const auto& e) { return e.first == name; });
  entries.emplace_back(name, std::move(value));
}

// The block size the host promises not to exceed, when it says.
std::optional<std::uint32_t> host_block_size(const LV2_Feature* const* features,
                                             LV2_URID_Map* map) {
  const auto* options = static_cast<const LV2_Options_Option*>(feature(features, LV2_OPTIONS__options));
  const LV2_URID max_length = map->map(map->handle, LV2_BUF_SIZE__maxBlockLength);
  const LV2_URID int_type = map->map(map->handle, LV2_ATOM__Int);
  for (const auto* o = options; o && o->key != 0; ++o) {
    if (o->key == max_length && o->type == int_type && o->size == sizeof(std::int32_t)) {
      const std::int32_t value = *static_cast<const std::int32_t*>(o->value);
      if (value > 0) return static_cast<std::uint32_t>(value);
    }
  }
  return std::nullopt;
}

// The last line the worker wrote to standard error (Wine's report of a crash, the worker's
// own last words), after "; ".
std::string last_words(const std::string& error_output) {
  std::string_view text = error_output;
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.remove_suffix(1);
  if (text.empty()) return {};
  const std::size_t at = text.find_last_of('\n');
  return "; its last words: " + std::string(at == std::string_view::npos ? text : text.substr(at + 1));
}

// Whether the worker still runs, with the plug-in as it was, after this failure.
bool usable_after(const host::Error& error) {
  return error.kind == host::ErrorKind::usage || error.recovered;
}

}  // namespace

Log::Log(const LV2_Feature* const* features, std::string name)
    : log_(static_cast<LV2_Log_Log*>(const_cast<void*>(feature(features, LV2_LOG__log)))),
      name_(std::move(name)) {
  auto* map = static_cast<LV2_URID_Map*>(const_cast<void*>(feature(features, LV2_URID__map)));
  if (log_ != nullptr && map != nullptr) {
    error_ = map->map(map->handle, LV2_LOG__Error);
    note_ = map->map(map->handle, LV2_LOG__Note);
  } else {
    log_ = nullptr;
  }
}

void Log::print(LV2_URID type, const char* kind, const std::string& text) const {
  if (log_ != nullptr) {
    log_->printf(log_->handle, type, "orvane-vst2 lv2: %s: %s\n", name_.c_str(), text.c_str());
  } else {
    std::fprintf(stderr, "orvane-vst2 lv2: %s %s: %s\n", kind, name_.c_str(), text.c_str());
  }
}

void Log::error(const std::string& text) const { print(error_, "error", text); }
void Log::note(const std::string& text) const { print(note_, "note", text); }

Bridge* Bridge::create(const BridgeConfig& config, double sample_rate,
                       const LV2_Feature* const* features) {
  // Without urid:map (some hosts give no features at all) there is no MIDI and no state.
  auto* map = static_cast<LV2_URID_Map*>(const_cast<void*>(feature(features, LV2_URID__map)));
  const std::uint32_t channels =
      std::max({config.ports.audio_inputs, config.ports.audio_outputs, 1u});
  std::uint32_t block = static_cast<std::uint32_t>(
      std::min<std::size_t>(MAX_WORKER_BLOCK, MAX_FRAME_AUDIO_BYTES / (sizeof(float) * channels)));
  if (auto promised = map ? host_block_size(features, map) : std::nullopt) block = std::min(block, *promised);
  auto bridge =
      std::unique_ptr<Bridge>(new Bridge(config, sample_rate, block, map, features));
  auto worker = bridge->open_worker(std::nullopt);
  if (!worker) {
    bridge->log_.error(worker.error());
    return nullptr;
  }
  const std::string& sha = (*worker)->description().binary_sha256;
  if (sha != config.sha256) {
    bridge->log_.note(config.plugin + " changed since its bundle was written (SHA-256 " + sha +
                      ", was " + config.sha256 + "); run orvane-vst2 lv2 on it again");
  }
  bridge->take(std::move(*worker));
  bridge->supervisor_ = std::thread([raw = bridge.get()] { raw->supervise(); });
  return bridge.release();
}

Bridge::Bridge(BridgeConfig config, double sample_rate, std::uint32_t block, LV2_URID_Map* map,
               const LV2_Feature* const* features)
    : config_(std::move(config)),
      sample_rate_(sample_rate),
      block_(block),
      deadline_(config_.deadline_ms),
      hang_limit_(std::max<std::chrono::milliseconds>(4 * deadline_, 2s)),
      log_(features, config_.name),
      urids_(EventUrids::map(map)),
      atom_string_(map ? map->map(map->handle, LV2_ATOM__String) : 0),
      state_key_(map ? map->map(map->handle, std::string(STATE_KEY).c_str()) : 0) {
  const PortLayout& ports = config_.ports;
  audio_in_.assign(ports.audio_inputs, nullptr);
  audio_out_.assign(ports.audio_outputs, nullptr);
  controls_.assign(ports.controls, nullptr);
  sent_.assign(ports.controls, std::numeric_limits<double>::quiet_NaN());
  updates_.reserve(ports.controls);
  midi_.reserve(MAX_MIDI_EVENTS);
  piece_midi_.reserve(MAX_MIDI_EVENTS);
  changes_.reserve(MAX_PARAMETER_CHANGES);
  zeros_.assign(block_, 0.0f);
  if (auto path = environment_value("ORVANE_LV2_RUN_TIMES")) run_times_ = std::make_unique<RunTimes>(*path);
}

Bridge::~Bridge() {
  stopping_ = true;
  wake_.release();
  stop_signal_.release();
  if (supervisor_.joinable()) supervisor_.join();
  // Each worker closes its plug-in and exits as its end of the pipes closes.
  delete fresh_.exchange(nullptr);
  delete retired_.exchange(nullptr);
  std::lock_guard lock(lock_);
  worker_.reset();
  if (run_times_) run_times_->write();
}

void RunTimes::write() const {
  // Appended: a host may run several instances of one bundle.
  std::FILE* file = std::fopen(path_.c_str(), "a");
  if (file == nullptr) return;
  for (std::int64_t step = 0; step < STEPS; ++step) {
    if (counts_[step] != 0) std::fprintf(file, "%lld %llu\n", static_cast<long long>(step * 100),
                                         static_cast<unsigned long long>(counts_[step]));
  }
  std::fprintf(file, "longest_us %lld\n", static_cast<long long>(
      std::chrono::duration_cast<std::chrono::microseconds>(longest_).count()));
  std::fclose(file);
}

std::expected<std::unique_ptr<host::Plugin>, std::string> Bridge::open_worker(
    const std::optional<json::Value>& state) {
  host::Launch launch{.launcher = config_.launcher,
                      .worker = environment_value("ORVANE_VST2_WORKER").value_or(config_.worker),
                      .environment = config_.environment,
                      // A Ctrl+C in the host's terminal is for the host, which then unloads
                      // the plug-in and so ends the worker properly.
                      .group = host::ProcessGroup::new_session};
  if (auto launcher = environment_value("ORVANE_VST2_LAUNCHER")) {
    launch.launcher = host::split_command(*launcher);
  } else if (launch.launcher.empty()) {
    auto found = host::find_launcher();
    if (!found) return std::unexpected(found.error().text());
    launch.launcher = std::move(*found);
  }
  if (auto prefix = environment_value("ORVANE_WINEPREFIX")) set_entry(launch.environment, "WINEPREFIX", *prefix);
  const host::Options options{.launch = std::move(launch),
                              .request_timeout = 10s,
                              .exit_timeout = 1s};
  auto plugin = host::Plugin::open(config_.plugin, sample_rate_, block_, options);
  if (!plugin) return std::unexpected(plugin.error().text() + last_words(plugin.error().error_output));
  if (state) {
    if (auto loaded = plugin->load_state(*state); !loaded) {
      log_.error("the last state could not be loaded into the new worker: " +
                 loaded.error().text());
      return std::unexpected(loaded.error().text());
    }
  }
  return std::make_unique<host::Plugin>(std::move(*plugin));
}

void Bridge::take(std::unique_ptr<host::Plugin> worker) {
  const host::Description& d = worker->description();
  latency_ = static_cast<float>(d.latency_frames);
  std::ranges::fill(sent_, std::numeric_limits<double>::quiet_NaN());
  // Parameters the host never moved stay as the plug-in has them.
  for (std::size_t i = 0; i < sent_.size() && i < d.parameters.size(); ++i) {
    if (controls_[i] == nullptr) sent_[i] = d.parameters[i].value;
  }
  in_planes_.assign(d.inputs, zeros_.data());
  out_planes_.assign(d.outputs, nullptr);
  discard_.assign(std::size_t{block_} * std::max(d.outputs, 1u), 0.0f);
  discard_planes_.resize(d.outputs);
  for (std::uint32_t c = 0; c < d.outputs; ++c) discard_planes_[c] = discard_.data() + c * block_;
  late_ = false;
  promoted_ = false;
  pending_frames_ = 0;
  worker_ = std::move(worker);
}

void Bridge::adopt() {
  if (host::Plugin* fresh = fresh_.exchange(nullptr, std::memory_order_acquire)) {
    take(std::unique_ptr<host::Plugin>(fresh));
  }
}

void Bridge::retire(Why why) {
  retired_why_.store(why, std::memory_order_relaxed);
  delete retired_.exchange(worker_.release(), std::memory_order_release);  // never non-null here
  wake_.release();
}

void Bridge::connect(std::uint32_t port, void* data) {
  const PortLayout& ports = config_.ports;
  if (port < ports.audio_output(0)) {
    audio_in_[port] = static_cast<const float*>(data);
  } else if (port < ports.events_in()) {
    audio_out_[port - ports.audio_output(0)] = static_cast<float*>(data);
  } else if (port == ports.events_in()) {
    events_in_ = static_cast<const LV2_Atom_Sequence*>(data);
  } else if (ports.midi_output && port == ports.midi_out()) {
    midi_out_ = static_cast<LV2_Atom_Sequence*>(data);
  } else if (port < ports.latency()) {
    controls_[port - ports.control(0)] = static_cast<const float*>(data);
  } else if (port == ports.latency()) {
    latency_port_ = static_cast<float*>(data);
  }
}

void Bridge::silence(std::uint32_t from, std::uint32_t frames) {
  for (float* out : audio_out_) {
    if (out != nullptr) std::fill_n(out + from, frames, 0.0f);
  }
}

bool Bridge::catch_up(Clock::time_point now) {
  pollfd ready{.fd = worker_->waitable(), .events = POLLIN, .revents = 0};
  ::poll(&ready, 1, 0);
  if (ready.revents & POLLIN) {
    auto late = worker_->try_collect(discard_planes_);
    if (!late) {
      retire(Why::failed);
      return false;
    }
    if (*late) {
      take_reply(**late, std::nullopt);
      late_ = false;
      return true;
    }
  } else if (ready.revents & (POLLHUP | POLLERR)) {
    retire(Why::failed);
    return false;
  }
  if (now - late_since_ > hang_limit_) retire(Why::hung);
  return false;
}

void Bridge::take_reply(const host::Processed& reply, std::optional<std::uint32_t> offset) {
  if (offset) midi_writer_.append(reply.midi_out, *offset);
  latency_ = static_cast<float>(worker_->latency_frames());
  publish_changes();
}

void Bridge::publish_changes() {
  worker_->take_parameter_changes(changes_, changes_dropped_);
  for (const host::ParameterChange& change : changes_) plugin_changes_.push(change);
  changes_.clear();
}

bool Bridge::submit(const host::Block& block) {
  if (auto sent = worker_->submit_process(block); !sent) {
    // A block the worker refused but survived costs this block only.
    if (!usable_after(sent.error())) retire(Why::failed);
    return false;
  }
  return true;
}

bool Bridge::exchange(const host::Block& block, std::span<float* const> outputs,
                      Clock::time_point deadline, std::uint32_t offset) {
  return submit(block) && await(outputs, deadline, offset);
}

void Bridge::drain_pending() {
  const bool pending = pending_frames_ != 0;
  pending_frames_ = 0;
  if (!pending || !worker_ || late_) return;
  auto reply = worker_->collect(discard_planes_, deadline_);
  if (reply) take_reply(*reply, std::nullopt);
  else if (!usable_after(reply.error())) retire(Why::failed);
}

bool Bridge::await(std::span<float* const> outputs, Clock::time_point deadline,
                   std::optional<std::uint32_t> offset) {
  for (;;) {
    const auto left = deadline - Clock::now();
    if (left <= 0s) {
      late_ = true;
      late_since_ = Clock::now();
      return false;
    }
    const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(left).count();
    const timespec wait{.tv_sec = ns / 1'000'000'000, .tv_nsec = ns % 1'000'000'000};
    pollfd ready{.fd = worker_->waitable(), .events = POLLIN, .revents = 0};
    ::ppoll(&ready, 1, &wait, nullptr);
    if (ready.revents & POLLIN) {
      auto got = worker_->try_collect(outputs);
      if (!got) {
        if (!usable_after(got.error())) retire(Why::failed);
        return false;
      }
      if (*got) {
        take_reply(**got, offset);
        return true;
      }
    } else if (ready.revents & (POLLHUP | POLLERR)) {
      retire(Why::failed);  // the worker is gone; the supervisor learns how it ended
      return false;
    }
  }
}

void Bridge::run(std::uint32_t frames) {
  const auto start = Clock::now();
  process(frames);
  if (run_times_) run_times_->add(Clock::now() - start);
  // The latency in force after the block (a plug-in may set it while it processes), and the
  // block a pipelined bridge holds back.
  if (latency_port_ != nullptr) *latency_port_ = latency_ + static_cast<float>(pending_frames_);
}

void Bridge::process(std::uint32_t frames) {
  const auto start = Clock::now();
  const auto deadline = start + deadline_;
  last_run_.store(start.time_since_epoch().count(), std::memory_order_relaxed);
  midi_writer_.start(midi_out_, urids_);
  std::unique_lock lock(lock_, std::defer_lock);
  if (!lock.try_lock_until(deadline)) {
    silence(0, frames);
    return;
  }
  adopt();
  if (!worker_ || (late_ && !catch_up(start))) {
    silence(0, frames);
    return;
  }
  if (!promoted_) {
    // A worker that waits its turn behind ordinary processes misses real-time deadlines.
    promoted_ = true;
    real_time_ = false;
    placed_cpu_ = -1;
    sched_param param{};
    const int policy = sched_getscheduler(0);
    if ((policy == SCHED_FIFO || policy == SCHED_RR) && sched_getparam(0, &param) == 0) {
      audio_policy_.store(policy, std::memory_order_relaxed);
      audio_priority_.store(param.sched_priority, std::memory_order_relaxed);
      real_time_ = true;
    }
  }
  if (real_time_) {
    // The audio thread and the worker's two threads wake each other in turn, one running at a
    // time: on one CPU each wake-up is local, where waking a thread on another (on a virtual
    // machine, a halted virtual CPU) took milliseconds under load (docs/performance.md).
    const int cpu = sched_getcpu();
    if (cpu >= 0 && cpu != placed_cpu_) {
      placed_cpu_ = cpu;
      audio_cpu_.store(cpu, std::memory_order_relaxed);
      promote_pid_.store(worker_->process_id(), std::memory_order_release);
      wake_.release();
    }
  }
  // Controls moved since they were last sent.
  updates_.clear();
  for (std::uint32_t i = 0; i < controls_.size(); ++i) {
    if (controls_[i] == nullptr) continue;
    const double value = std::clamp(static_cast<double>(*controls_[i]), 0.0, 1.0);
    if (!std::isfinite(value)) continue;  // the worker would refuse the block
    if (!(value == sent_[i])) updates_.push_back({.index = i, .value = value});
  }
  const bool positioned = read_events(urids_, events_in_, frames, config_.ports.midi_input,
                                      sample_rate_, midi_, transport_);
  const host::Description& d = worker_->description();
  const bool pipelined = config_.pipelined && frames <= block_;
  if (!pipelined && pending_frames_ != 0) {
    // The host's block outgrew the worker's: back to one request per block.
    drain_pending();
    if (!worker_ || late_) {
      silence(0, frames);
      return;
    }
  }
  std::size_t next_event = 0;
  for (std::uint32_t done = 0; done < frames;) {
    const std::uint32_t piece = std::min(frames - done, block_);
    for (std::uint32_t c = 0; c < d.inputs; ++c) {
      const float* in = c < audio_in_.size() ? audio_in_[c] : nullptr;
      in_planes_[c] = in != nullptr ? in + done : zeros_.data();
    }
    for (std::uint32_t c = 0; c < d.outputs; ++c) {
      float* out = c < audio_out_.size() ? audio_out_[c] : nullptr;
      out_planes_[c] = out != nullptr ? out + done : discard_planes_[c];
    }
    piece_midi_.clear();
    for (; next_event < midi_.size() && midi_[next_event].delta < done + piece; ++next_event) {
      host::MidiEvent event = midi_[next_event];
      event.delta -= done;
      piece_midi_.push_back(event);
    }
    const host::Block block{.inputs = in_planes_,
                            .frames = piece,
                            .updates = done == 0 ? std::span(updates_)
                                                 : std::span<host::ParameterUpdate>(),
                            .midi = piece_midi_,
                            .transport = done == 0 && positioned ? &transport_.transport() : nullptr};
    if (pipelined) {
      run_ahead(block, frames, deadline);
      return;
    }
    const bool answered = exchange(block, out_planes_, deadline, done);
    if (done == 0 && (answered || late_)) {
      for (const host::ParameterUpdate& update : updates_) sent_[update.index] = update.value;
    }
    if (!answered) {
      silence(done, frames - done);
      return;
    }
    done += piece;
  }
}

void Bridge::run_ahead(const host::Block& block, std::uint32_t frames, Clock::time_point deadline) {
  // The host's outputs get the reply to the block before, when it was as long as this one.
  const bool before = pending_frames_ != 0;
  const bool same = pending_frames_ == frames;
  pending_frames_ = 0;
  if (!before || !same) silence(0, frames);
  if (before && !await(std::span<float* const>(same ? out_planes_ : discard_planes_), deadline,
                       same ? std::optional<std::uint32_t>(0) : std::nullopt)) {
    silence(0, frames);
    return;
  }
  if (!submit(block)) return;
  pending_frames_ = frames;
  for (const host::ParameterUpdate& update : updates_) sent_[update.index] = update.value;
}

void Bridge::remember_state(json::Value document) {
  std::lock_guard lock(state_lock_);
  last_state_ = std::move(document);
}

LV2_State_Status Bridge::save(LV2_State_Store_Function store, LV2_State_Handle handle) {
  if (state_key_ == 0) return LV2_STATE_ERR_NO_FEATURE;
  std::optional<json::Value> document;
  {
    std::lock_guard lock(lock_);
    adopt();
    drain_pending();
    if (worker_ && !late_) {
      auto saved = worker_->save_state();
      if (saved) document = std::move(*saved);
      else log_.error("saving the state failed: " + saved.error().text());
    }
  }
  if (document) {
    remember_state(*document);
  } else {
    std::lock_guard lock(state_lock_);
    document = last_state_;  // the worker is being replaced: the state it was given
  }
  if (!document) return LV2_STATE_ERR_UNKNOWN;
  const std::string text = json::to_string(*document);
  return store(handle, state_key_, text.c_str(), text.size() + 1, atom_string_,
               LV2_STATE_IS_POD | LV2_STATE_IS_PORTABLE);
}

LV2_State_Status Bridge::restore(LV2_State_Retrieve_Function retrieve, LV2_State_Handle handle) {
  if (state_key_ == 0) return LV2_STATE_ERR_NO_FEATURE;
  std::size_t size = 0;
  std::uint32_t type = 0;
  std::uint32_t flags = 0;
  const void* value = retrieve(handle, state_key_, &size, &type, &flags);
  if (value == nullptr) return LV2_STATE_ERR_NO_PROPERTY;
  if (type != atom_string_) return LV2_STATE_ERR_BAD_TYPE;
  if (size == 0 || size > MAX_STATE_BYTES) return LV2_STATE_ERR_UNKNOWN;
  const auto* text = static_cast<const char*>(value);
  auto document = json::parse(std::string_view(text, strnlen(text, size)));
  if (!document) {
    log_.error("the saved state is not a state document: " + document.error());
    return LV2_STATE_ERR_UNKNOWN;
  }
  remember_state(*document);
  std::lock_guard lock(lock_);
  adopt();
  drain_pending();
  if (!worker_ || late_) return LV2_STATE_SUCCESS;  // the next worker starts with it
  auto parameters = worker_->load_state(*document);
  if (!parameters) {
    log_.error("loading the state failed: " + parameters.error().text());
    if (!usable_after(parameters.error())) retire(Why::failed);
    return LV2_STATE_ERR_UNKNOWN;
  }
  // Controls whose port still shows another value are sent with the next block; the editor UI
  // passes the new values on to the host.
  for (const host::Parameter& p : *parameters) {
    if (p.index >= sent_.size() || p.value == sent_[p.index]) continue;
    sent_[p.index] = p.value;
    plugin_changes_.push({.kind = host::ParameterChange::Kind::value,
                          .index = static_cast<std::uint32_t>(p.index),
                          .value = p.value});
  }
  return LV2_STATE_SUCCESS;
}

std::expected<host::EditorState, std::string> Bridge::toggle_editor() {
  std::lock_guard lock(lock_);
  adopt();
  drain_pending();
  if (!worker_ || late_) return std::unexpected("the worker is being replaced");
  auto state = worker_->toggle_editor();
  if (!state) return std::unexpected(state.error().text());
  return *state;
}

std::expected<host::EditorState, std::string> Bridge::hide_editor() {
  std::lock_guard lock(lock_);
  drain_pending();
  if (!worker_ || late_) return host::EditorState{};
  auto state = worker_->hide_editor();
  if (!state) return std::unexpected(state.error().text());
  return *state;
}

void Bridge::take_plugin_changes(std::vector<host::ParameterChange>& out) {
  const Clock::time_point last_run{Clock::duration(last_run_.load(std::memory_order_relaxed))};
  if (Clock::now() - last_run > BLOCKS_STOPPED) {
    // Blocks bring the changes with their replies; without blocks, a poll does.
    std::unique_lock lock(lock_, std::try_to_lock);
    if (lock) {
      adopt();
      drain_pending();
      if (worker_ && !late_ && worker_->in_flight() == 0) {
        auto polled = worker_->poll();
        if (polled) publish_changes();
        else if (!usable_after(polled.error())) retire(Why::failed);
      }
    }
  }
  for (host::ParameterChange change; plugin_changes_.pop(change);) out.push_back(change);
}

void Bridge::promote(std::int64_t pid) const {
  const int policy = audio_policy_.load(std::memory_order_relaxed);
  const int cpu = audio_cpu_.load(std::memory_order_relaxed);
  const sched_param param{.sched_priority =
                              std::max(1, audio_priority_.load(std::memory_order_relaxed) - 1)};
  std::error_code error;
  int refused = 0;
  for (const auto& task :
       std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/task", error)) {
    const auto tid = static_cast<pid_t>(std::stol(task.path().filename().string()));
    if (sched_setscheduler(tid, policy, &param) != 0) ++refused;
    if (cpu >= 0) {
      cpu_set_t only;
      CPU_ZERO(&only);
      CPU_SET(cpu, &only);
      sched_setaffinity(tid, sizeof only, &only);  // a refusal leaves it where it was
    }
  }
  if (refused > 0) {
    log_.note("the worker's threads could not get real-time scheduling (" +
              std::to_string(refused) + " refused): it may miss deadlines under load");
  }
}

void Bridge::supervise() {
  int quick_failures = 0;
  for (;;) {
    wake_.acquire();
    // A worker retired just before the host unloaded the plug-in is still reported: a host
    // that runs its blocks faster than real time may be done before the report.
    std::unique_ptr<host::Plugin> old(retired_.exchange(nullptr, std::memory_order_acquire));
    if (!old && stopping_) return;
    if (const std::int64_t pid = promote_pid_.exchange(0, std::memory_order_acquire)) promote(pid);
    if (!old) continue;
    // A plug-in that fails again right after each start is restarted ever more slowly.
    const bool quick = Clock::now() - worker_started_ < 10s;
    quick_failures = quick ? quick_failures + 1 : 0;
    std::string why;
    if (retired_why_.load(std::memory_order_relaxed) == Why::hung) {
      why = "did not answer within " + std::to_string(hang_limit_.count()) + " ms and was ended";
    } else if (old->in_flight() > 0) {
      std::vector<float> plane(std::size_t{block_} * std::max(old->description().outputs, 1u));
      std::vector<float*> planes(old->description().outputs);
      for (std::size_t c = 0; c < planes.size(); ++c) planes[c] = plane.data() + c * block_;
      auto reply = old->collect(planes);
      why = reply ? "stopped answering" : reply.error().text();
    } else {
      auto probe = old->parameters();
      why = probe ? "failed" : probe.error().text();
    }
    why += last_words(old->error_output());
    old.reset();
    log_.error("the worker " + why + "; silence until a new worker has started");
    if (stopping_) return;
    std::optional<json::Value> state;
    {
      std::lock_guard lock(state_lock_);
      state = last_state_;
    }
    if (quick_failures > 1) {
      const auto pause = std::chrono::seconds(1 << std::min(quick_failures - 2, 5));
      if (stop_signal_.try_acquire_for(pause)) return;
    }
    for (int attempt = 1; attempt <= OPEN_ATTEMPTS && !stopping_; ++attempt) {
      worker_started_ = Clock::now();
      auto fresh = open_worker(state);
      if (fresh) {
        delete fresh_.exchange(fresh->release(), std::memory_order_release);
        log_.note(state ? "a new worker runs, with the last state" : "a new worker runs");
        break;
      }
      log_.error("starting a new worker failed: " + fresh.error());
      if (attempt == OPEN_ATTEMPTS) log_.error("giving up: the plug-in stays silent");
      else if (stop_signal_.try_acquire_for(1s)) return;
    }
  }
}

}  // namespace orvane::lv2
