#include "host/plugin_reports.hpp"

#include <charconv>
#include <cmath>

#include "core/json.hpp"
#include "core/schema.hpp"
#include "host/reply_scan.hpp"

namespace orvane::host::detail {
namespace {

void append_number(std::string& out, double value) { json::write_double(value, out); }

void append_member(std::string& out, std::string_view key, double value) {
  json::write_key(key, out);
  append_number(out, value);
  out += ',';
}

void append_member(std::string& out, std::string_view key, bool value) {
  json::write_key(key, out);
  out += value ? "true," : "false,";
}

// Calls `element(text)` for every element of the array that is all of `text`.
template <class F>
bool for_each_element(std::string_view text, F&& element) {
  std::size_t at = skip_space(text, 0);
  if (at >= text.size() || text[at] != '[') return false;
  at = skip_space(text, at + 1);
  if (at < text.size() && text[at] == ']') return true;
  for (;;) {
    const std::size_t end = skip_value(text, at, 1);
    if (end == std::string_view::npos || !element(text.substr(at, end - at))) return false;
    at = skip_space(text, end);
    if (at >= text.size()) return false;
    if (text[at] == ']') return skip_space(text, at + 1) == text.size();
    if (text[at] != ',') return false;
    at = skip_space(text, at + 1);
  }
}

}  // namespace

std::optional<std::string> transport_problem(const Transport& t) {
  const auto finite = [](double v) { return std::isfinite(v); };
  if (!finite(t.tempo) || !(t.tempo > 0 && t.tempo <= 10000)) {
    return "a tempo is above 0 and at most 10000 BPM";
  }
  if (t.numerator < 1 || t.numerator > 256 || t.denominator < 1 || t.denominator > 256 ||
      (t.denominator & (t.denominator - 1)) != 0) {
    return "a time signature is 1 to 256 over a power of two up to 256";
  }
  if (!finite(t.sample_position) || (t.ppq_position && !finite(*t.ppq_position)) ||
      (t.bar_start_ppq && !finite(*t.bar_start_ppq))) {
    return "transport positions are finite";
  }
  if (t.loop && !(finite(t.loop->first) && finite(t.loop->second) && t.loop->first < t.loop->second)) {
    return "a loop starts before it ends";
  }
  return std::nullopt;
}

void append_transport(std::string& control, const Transport& t) {
  namespace key = schema::key;
  control += ',';
  json::write_key(key::TRANSPORT, control);
  control += '{';
  if (t.bar_start_ppq) append_member(control, key::BAR_START_PPQ, *t.bar_start_ppq);
  json::write_key(key::LOOP, control);
  if (t.loop) {
    control += '[';
    append_number(control, t.loop->first);
    control += ',';
    append_number(control, t.loop->second);
    control += "],";
  } else {
    control += "null,";
  }
  append_member(control, key::PLAYING, t.playing);
  if (t.ppq_position) append_member(control, key::PPQ_POSITION, *t.ppq_position);
  append_member(control, key::RECORDING, t.recording);
  append_member(control, key::SAMPLE_POSITION, t.sample_position);
  append_member(control, key::TEMPO, t.tempo);
  json::write_key(key::TIME_SIGNATURE, control);
  control += '[';
  control += std::to_string(t.numerator);
  control += ',';
  control += std::to_string(t.denominator);
  control += "]}";
}

bool scan_midi_out(std::string_view text, std::vector<MidiEvent>& out) {
  out.clear();
  return for_each_element(text, [&](std::string_view event) {
    std::uint64_t fields[4];
    std::size_t count = 0;
    const bool read = for_each_element(event, [&](std::string_view field) {
      const auto number = unsigned_of(field);
      if (!number || count == 4) return false;
      fields[count++] = *number;
      return true;
    });
    if (!read || count != 4 || fields[1] < 0x80 || fields[1] > 0xFF || fields[2] > 127 ||
        fields[3] > 127 || fields[0] > 0xFFFFFFFF) {
      return false;
    }
    out.push_back(MidiEvent{static_cast<std::uint32_t>(fields[0]),
                            static_cast<std::uint8_t>(fields[1]),
                            static_cast<std::uint8_t>(fields[2]),
                            static_cast<std::uint8_t>(fields[3])});
    return true;
  });
}

bool scan_parameter_changes(std::string_view text, std::vector<ParameterChange>& out) {
  return for_each_element(text, [&](std::string_view item) {
    ParameterChange change;
    std::optional<std::uint64_t> index;
    std::optional<double> value;
    std::string_view kind;
    const bool read = for_each_member(item, [&](std::string_view key, std::string_view field) {
      if (key == schema::key::INDEX) index = unsigned_of(field);
      if (key == schema::key::KIND) kind = field;
      if (key == schema::key::VALUE) value = number_of(field);
    });
    if (!read || !index || *index > 0xFFFFFFFF) return false;
    change.index = static_cast<std::uint32_t>(*index);
    if (kind == "\"begin\"") {
      change.kind = ParameterChange::Kind::begin;
    } else if (kind == "\"end\"") {
      change.kind = ParameterChange::Kind::end;
    } else if (kind == "\"value\"" && value) {
      change.value = *value;
    } else {
      return false;
    }
    out.push_back(change);
    return true;
  });
}

}  // namespace orvane::host::detail
