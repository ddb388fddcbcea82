/*
 * Loads the schema tables from tab-separated files and offers them as lists of messages and
 * enumerations, next to fixed type id lists and hex conversion for tests. messages() and enums()
 * read their file on first use and keep the result until the program ends, so pointers from
 * messageNamed stay valid. TAVIK_TEST_SOURCE_DIR therefore has to be set before the first of these
 * calls. A missing file or a row with the wrong number of cells throws std::runtime_error.
 */
#include "SchemaData.h"

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>

namespace schema_data {
namespace {

// Keeps empty cells, so a line with n tabs gives n + 1 cells: "a\t\tb" gives "a", "" and "b". The
// row size checks of the callers count on this.
std::vector<std::string> splitTabs(const std::string& line) {
  std::vector<std::string> out;
  std::string cur;
  for (char c : line) {
    if (c == '\t') {
      out.push_back(cur);
      cur.clear();
    } else {
      cur.push_back(c);
    }
  }
  out.push_back(cur);
  return out;
}

std::vector<std::vector<std::string>> readTable(const std::string& file) {
  std::ifstream in(sourceDir() + "/tests/Protocpp/data/" + file);
  if (!in) throw std::runtime_error("cannot open " + file);
  std::vector<std::vector<std::string>> rows;
  std::string line;
  while (std::getline(in, line)) {
    if (line.empty() || line[0] == '#') continue;
    rows.push_back(splitTabs(line));
  }
  return rows;
}

}  // namespace

std::string sourceDir() {
  const char* dir = std::getenv("TAVIK_TEST_SOURCE_DIR");
  return dir ? dir : TAVIK_SOURCE_DIR_FALLBACK;
}

const std::vector<Message>& messages() {
  // A static local is built once, even with several threads. If reading throws, it stays unbuilt
  // and the next call tries again.
  static const std::vector<Message> all = [] {
    std::vector<Message> out;
    for (const auto& row : readTable("schema_fields.tsv")) {
      if (row.size() != 7) throw std::runtime_error("bad row in schema_fields.tsv");
      const int id = std::stoi(row[0]);
      // A new message starts whenever the id differs from the row before, so the rows of one
      // message must stand together in the file. Split rows would produce two entries with the
      // same id.
      if (out.empty() || out.back().typeId != id) out.push_back(Message{id, row[1], {}});
      Field f;
      f.number = std::stoi(row[2]);
      f.label = row[3];
      f.type = row[4];
      f.name = row[5];
      // A "-" cell means no default. An empty cell is an explicit default of empty text, which is
      // why the flag is kept beside the value.
      if (row[6] != "-") {
        f.hasExplicitDefault = true;
        f.explicitDefault = row[6];
      }
      out.back().fields.push_back(f);
    }
    return out;
  }();
  return all;
}

const std::vector<Enum>& enums() {
  static const std::vector<Enum> all = [] {
    std::vector<Enum> out;
    for (const auto& row : readTable("schema_enums.tsv")) {
      if (row.size() != 3) throw std::runtime_error("bad row in schema_enums.tsv");
      if (out.empty() || out.back().name != row[0]) out.push_back(Enum{row[0], {}});
      out.back().values.push_back(EnumValue{row[1], std::stoi(row[2])});
    }
    return out;
  }();
  return all;
}

const Message* messageNamed(const std::string& name) {
  for (const auto& m : messages())
    if (m.name == name) return &m;
  return nullptr;
}

std::vector<int> allTypeIds() {
  // The runs of type ids that the schema assigns (275 ids).
  static const int runs[][2] = {{2, 27},    {30, 53},   {55, 62},   {71, 74},   {151, 177}, {179, 181},
                                {197, 208}, {211, 215}, {228, 228}, {235, 246}, {248, 259}, {261, 270},
                                {272, 281}, {350, 362}, {364, 375}, {399, 423}, {425, 426}, {450, 468},
                                {501, 501}, {509, 513}, {515, 519}, {521, 524}, {549, 563}, {570, 581},
                                {583, 590}};
  std::vector<int> ids;
  // Both bounds of a run belong to it: {228, 228} gives one id.
  for (const auto& r : runs)
    for (int i = r[0]; i <= r[1]; ++i) ids.push_back(i);
  return ids;
}

std::vector<int> leftOutTypeIds() {
  return {360, 361, 371, 373, 509, 510, 513, 518, 580, 581, 586, 587, 589, 590};
}

std::string hex(const std::string& bytes) {
  static const char* digits = "0123456789ABCDEF";
  std::string out;
  // unsigned char keeps the index in range: 0xFB gives 15 and 11, "FB", where a negative char
  // would index before the digits.
  for (unsigned char c : bytes) {
    if (!out.empty()) out.push_back(' ');
    out.push_back(digits[c >> 4]);
    out.push_back(digits[c & 15]);
  }
  return out;
}

// Pairs up hex digits and skips every other character: "1A" gives 1 * 16 + 10 = 26. A last digit
// without a partner is dropped.
std::string unhex(const std::string& text) {
  std::string out;
  int nibble = -1;
  for (char c : text) {
    int v;
    if (c >= '0' && c <= '9') v = c - '0';
    else if (c >= 'a' && c <= 'f') v = c - 'a' + 10;
    else if (c >= 'A' && c <= 'F') v = c - 'A' + 10;
    else continue;
    if (nibble < 0) {
      nibble = v;
    } else {
      out.push_back(static_cast<char>(nibble * 16 + v));
      nibble = -1;
    }
  }
  return out;
}

}  // namespace schema_data
