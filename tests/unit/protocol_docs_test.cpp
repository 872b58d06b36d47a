// docs/protocol.md against the schema: its tables of operations, of the envelope checks and of
// the error texts say what the code does.
#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <vector>

#include "core/schema.hpp"

namespace orvane::schema {
namespace {

// The cells of each row of the first table after `heading` (header and rule skipped).
std::vector<std::vector<std::string>> table_after(const std::string& heading) {
  std::ifstream doc(ORVANE_PROTOCOL_DOC);
  std::vector<std::vector<std::string>> rows;
  bool found = false, in_table = false;
  int skipped = 0;
  for (std::string line; std::getline(doc, line);) {
    if (!found) {
      found = line == heading;
      continue;
    }
    if (!line.starts_with("|")) {
      if (in_table) break;
      continue;
    }
    in_table = true;
    if (skipped++ < 2) continue;
    std::vector<std::string> cells;
    std::size_t at = 1;
    for (std::size_t bar; (bar = line.find(" |", at)) != std::string::npos; at = bar + 2) {
      std::string cell = line.substr(at, bar - at);
      while (!cell.empty() && cell.front() == ' ') cell.erase(0, 1);
      cells.push_back(cell);
    }
    rows.push_back(cells);
  }
  EXPECT_TRUE(found) << "no heading " << heading;
  return rows;
}

// "`text`" as text; empty when the cell is anything else.
std::string code(const std::string& cell) {
  if (cell.size() < 2 || cell.front() != '`' || cell.back() != '`') return {};
  std::string inner = cell.substr(1, cell.size() - 2);
  return inner.find('`') == std::string::npos ? inner : std::string();
}

TEST(ProtocolDoc, OperationTableIsTheSchemas) {
  const auto rows = table_after("## Operations");
  ASSERT_EQ(rows.size(), OPERATIONS.size());
  for (std::size_t i = 0; i < rows.size(); ++i) {
    const OperationInfo& op = OPERATIONS[i];
    SCOPED_TRACE(op.name);
    ASSERT_EQ(rows[i].size(), 4u);
    EXPECT_EQ(code(rows[i][0]), op.name);
    EXPECT_EQ(rows[i][1].starts_with("yes"), op.session == SessionRule::needs);
    EXPECT_EQ(rows[i][2], op.payload ? "yes" : "no");
    EXPECT_EQ(code(rows[i][3]), op.extension ? extension_name(*op.extension) : "");
  }
}

TEST(ProtocolDoc, CheckTableListsTheSchemasTextsInTheirOrder) {
  std::vector<std::string> documented;
  for (const auto& row : table_after("## Envelope")) {
    // A cell that starts with its text, perhaps followed by a note; the JSON reader's row has
    // no fixed text.
    if (row.size() != 2 || !row[1].starts_with("`")) continue;
    documented.push_back(row[1].substr(1, row[1].find('`', 1) - 1));
  }
  const auto texts = check_texts();
  EXPECT_EQ(documented, std::vector<std::string>(texts.begin(), texts.end()));
}

TEST(ProtocolDoc, ErrorTextTableIsTheSchemas) {
  const auto rows = table_after("## Error texts");
  const auto texts = error_texts();
  ASSERT_EQ(rows.size(), texts.size());
  for (std::size_t i = 0; i < rows.size(); ++i) {
    ASSERT_EQ(rows[i].size(), 2u);
    EXPECT_EQ(code(rows[i][0]), texts[i].text);
    EXPECT_EQ(rows[i][1], texts[i].where);
  }
}

TEST(ProtocolDoc, EveryExtensionHasItsSection) {
  std::ifstream doc(ORVANE_PROTOCOL_DOC);
  std::string text((std::istreambuf_iterator<char>(doc)), std::istreambuf_iterator<char>());
  for (const ExtensionInfo& info : EXTENSIONS) {
    EXPECT_NE(text.find("\n### " + std::string(info.name) + "\n"), std::string::npos) << info.name;
  }
}

}  // namespace
}  // namespace orvane::schema
