// The validator's reports beyond its table: JUnit XML for CI systems and the summary of a run.
#include <fmt/core.h>

#include "validate.hpp"

namespace orvane::cli::validate {

namespace {

std::string xml_text(std::string_view text) {
  std::string out;
  for (char c : text) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      default:
        // Control characters other than tab and line feed are not allowed in XML 1.0.
        if (static_cast<unsigned char>(c) < 0x20 && c != '\t' && c != '\n') {
          out += ' ';
        } else {
          out += c;
        }
    }
  }
  return out;
}

struct Counts {
  std::size_t passed = 0, failed = 0, skipped = 0;
};

Counts count(const std::vector<Outcome>& outcomes) {
  Counts n;
  for (const Outcome& o : outcomes) {
    if (o.verdict.status == Status::passed) ++n.passed;
    if (o.verdict.status == Status::failed) ++n.failed;
    if (o.verdict.status == Status::skipped) ++n.skipped;
  }
  return n;
}

std::string file_name(const std::string& path) {
  const std::size_t slash = path.find_last_of("/\\");
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

}  // namespace

std::string junit_xml(const std::vector<PluginReport>& reports) {
  std::size_t tests = 0, failures = 0, skips = 0;
  double seconds = 0;
  for (const PluginReport& r : reports) {
    const Counts n = count(r.outcomes);
    tests += r.outcomes.size();
    failures += n.failed;
    skips += n.skipped;
    seconds += r.seconds;
  }
  std::string xml = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n";
  xml += fmt::format(
      "<testsuites name=\"orvane-vst2 validate\" tests=\"{}\" failures=\"{}\" skipped=\"{}\" "
      "time=\"{:.3f}\">\n",
      tests, failures, skips, seconds);
  for (const PluginReport& r : reports) {
    const Counts n = count(r.outcomes);
    const std::string suite = xml_text(file_name(r.settings.plugin));
    xml += fmt::format(
        "  <testsuite name=\"{}\" tests=\"{}\" failures=\"{}\" errors=\"0\" skipped=\"{}\" "
        "time=\"{:.3f}\">\n",
        suite, r.outcomes.size(), n.failed, n.skipped, r.seconds);
    xml += fmt::format(
        "    <properties><property name=\"path\" value=\"{}\"/><property name=\"strictness\" "
        "value=\"{}\"/><property name=\"seed\" value=\"{}\"/></properties>\n",
        xml_text(r.settings.plugin), r.settings.strictness, r.settings.seed);
    for (const Outcome& o : r.outcomes) {
      xml += fmt::format("    <testcase name=\"{}\" classname=\"{}\" time=\"{:.3f}\"",
                         xml_text(o.name), suite, o.seconds);
      if (o.verdict.status == Status::passed) {
        xml += fmt::format(">\n      <system-out>{}</system-out>\n    </testcase>\n",
                           xml_text(o.verdict.note));
      } else if (o.verdict.status == Status::skipped) {
        xml += fmt::format(">\n      <skipped message=\"{}\"/>\n    </testcase>\n",
                           xml_text(o.verdict.note));
      } else {
        xml += fmt::format(">\n      <failure message=\"{}\">{}</failure>\n",
                           xml_text(o.verdict.note), xml_text(o.verdict.note));
        if (o.verdict.error && !o.verdict.error->error_output.empty())
          xml += fmt::format("      <system-err>{}</system-err>\n",
                             xml_text(o.verdict.error->error_output));
        xml += "    </testcase>\n";
      }
    }
    xml += "  </testsuite>\n";
  }
  xml += "</testsuites>\n";
  return xml;
}

void print_summary(const std::vector<PluginReport>& reports, double seconds) {
  std::vector<std::vector<std::string>> rows{{"plug-in", "passed", "failed", "skipped", "time", "failed tests"}};
  Counts all;
  for (const PluginReport& r : reports) {
    const Counts n = count(r.outcomes);
    all.passed += n.passed;
    all.failed += n.failed;
    all.skipped += n.skipped;
    std::string failing;
    for (const Outcome& o : r.outcomes) {
      if (o.verdict.status == Status::failed) failing += (failing.empty() ? "" : ", ") + o.name;
    }
    rows.push_back({file_name(r.settings.plugin), std::to_string(n.passed), std::to_string(n.failed),
                    std::to_string(n.skipped), fmt::format("{:.1f} s", r.seconds), failing});
  }
  fmt::print("summary: {} plug-in{}, {} tests passed, {} failed, {} skipped in {:.1f} s\n",
             reports.size(), reports.size() == 1 ? "" : "s", all.passed, all.failed, all.skipped,
             seconds);
  print_table(rows);
}

}  // namespace orvane::cli::validate
