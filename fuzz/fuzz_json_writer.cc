// Fuzz target: the JSON line writer's validity test and serialisation.
//
// The input describes a few records: texts with arbitrary bytes (keys too),
// doubles from raw bits (NaN and infinities included), integers, booleans,
// null, binary values, and arrays and objects nested a few levels deep.
//
// Checked: formatRecordLine returns a line exactly when the record is
// writable by the writer's contract (an object; finite numbers; objects
// only as elements of arrays; arrays of texts or of objects only). A
// returned line ends in its only line feed, holds no other control byte, no
// space between tokens, no unescaped solidus and no \u escape but for
// control characters; it parses back into the same record with every text
// and key that is not valid UTF-8 repaired (the later of two keys that
// become one wins), every double bit for bit. Written one after another through a
// JsonLineWriter, the records give exactly their lines up to and including
// the first done or error record written, and nothing after it; the last
// stage is that of the last status record written.
#include <cmath>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include <fuzzer/FuzzedDataProvider.h>
#include <nlohmann/json.hpp>

#include "fuzz_support.h"
#include "output/json_writer.h"
#include "output/utf8.h"

namespace orvo::fuzz {
namespace {

constexpr int kMaxDepth = 4;
constexpr int kMaxElements = 6;

double rawDouble(FuzzedDataProvider& in) {
  const auto bits = in.ConsumeIntegral<std::uint64_t>();
  double d;
  std::memcpy(&d, &bits, sizeof d);
  return d;
}

Record makeValue(FuzzedDataProvider& in, int depth);

Record makeObject(FuzzedDataProvider& in, int depth) {
  Record object = Record::object();
  const int n = in.ConsumeIntegralInRange(0, kMaxElements);
  for (int i = 0; i < n && in.remaining_bytes() > 0; ++i) {
    std::string key = in.ConsumeRandomLengthString(24);
    object[key] = makeValue(in, depth + 1);
  }
  return object;
}

Record makeValue(FuzzedDataProvider& in, int depth) {
  const int kind = in.ConsumeIntegralInRange(0, depth >= kMaxDepth ? 6 : 9);
  switch (kind) {
    case 0: return nullptr;
    case 1: return in.ConsumeBool();
    case 2: return in.ConsumeRandomLengthString(48);
    case 3: return rawDouble(in);
    case 4: return in.ConsumeIntegral<std::int64_t>();
    case 5: return in.ConsumeIntegral<std::uint64_t>();
    case 6: return Record::binary(in.ConsumeBytes<std::uint8_t>(in.ConsumeIntegralInRange(0, 4)));
    case 7:
    case 8: {
      Record array = Record::array();
      const int n = in.ConsumeIntegralInRange(0, kMaxElements);
      // Mostly arrays of one kind, as records hold them.
      const int shape = in.ConsumeIntegralInRange(0, 2);
      for (int i = 0; i < n && in.remaining_bytes() > 0; ++i) {
        if (shape == 0) {
          array.push_back(in.ConsumeRandomLengthString(32));
        } else if (shape == 1) {
          array.push_back(makeObject(in, depth + 1));
        } else {
          array.push_back(makeValue(in, depth + 1));
        }
      }
      return array;
    }
    default: return makeObject(in, depth);
  }
}

// The writer's contract, written out independently.
bool writableValue(const Record& v, bool inArray);

bool writableObject(const Record& o) {
  for (const auto& item : o.items()) {
    if (!writableValue(item.value(), false)) return false;
  }
  return true;
}

bool writableValue(const Record& v, bool inArray) {
  if (v.is_null() || v.is_boolean() || v.is_number_integer()) return true;
  if (v.is_number_float()) return std::isfinite(v.get<double>());
  if (v.is_string()) return true;
  if (v.is_object()) return inArray && writableObject(v);
  if (v.is_array()) {
    if (inArray) return false;
    bool texts = false;
    bool objects = false;
    for (const Record& e : v) {
      if (e.is_string()) {
        texts = true;
        if (!writableValue(e, true)) return false;
      } else if (e.is_object()) {
        objects = true;
        if (!writableValue(e, true)) return false;
      } else {
        return false;
      }
    }
    return !(texts && objects);
  }
  return false;  // binary, discarded
}

// Walks the line's tokens: outside strings only JSON punctuation, literals
// and numbers; inside strings every solidus escaped, every \u escape a
// control character.
void checkLexically(const std::string& line) {
  bool inString = false;
  for (std::size_t i = 0; i < line.size(); ++i) {
    const char c = line[i];
    if (!inString) {
      ORVO_FUZZ_CHECK(c != ' ' && c != '/' && c != '\t', line);
      if (c == '"') inString = true;
      continue;
    }
    if (c == '"') {
      inString = false;
    } else if (c == '/') {
      ORVO_FUZZ_CHECK(false && "unescaped solidus", line);
    } else if (c == '\\') {
      ORVO_FUZZ_CHECK(i + 1 < line.size(), line);
      const char e = line[++i];
      if (e == 'u') {
        ORVO_FUZZ_CHECK(i + 4 < line.size(), line);
        const unsigned long cp = std::stoul(line.substr(i + 1, 4), nullptr, 16);
        ORVO_FUZZ_CHECK(cp < 0x20, line);
        i += 4;
      }
    }
  }
  ORVO_FUZZ_CHECK(!inString, line);
}

// The same tree, with doubles equal bit for bit and texts byte for byte.
void checkSame(const Record& want, const Record& got, const std::string& line) {
  if (want.is_number_float()) {
    ORVO_FUZZ_CHECK(got.is_number_float(), line);
    const double a = want.get<double>();
    const double b = got.get<double>();
    ORVO_FUZZ_CHECK(std::memcmp(&a, &b, sizeof a) == 0, line);
    return;
  }
  if (want.is_object()) {
    ORVO_FUZZ_CHECK(got.is_object() && got.size() == want.size(), line);
    auto g = got.items().begin();
    for (const auto& item : want.items()) {
      ORVO_FUZZ_CHECK(g.key() == item.key(), line);
      checkSame(item.value(), g.value(), line);
      ++g;
    }
    return;
  }
  if (want.is_array()) {
    ORVO_FUZZ_CHECK(got.is_array() && got.size() == want.size(), line);
    for (std::size_t i = 0; i < want.size(); ++i) checkSame(want[i], got[i], line);
    return;
  }
  ORVO_FUZZ_CHECK(want == got, line);
}

// What the line must hold: `v` with its texts and keys made valid UTF-8.
Record repaired(const Record& v) {
  if (v.is_string()) return toValidUtf8(v.get_ref<const std::string&>());
  if (v.is_array()) {
    Record out = Record::array();
    for (const Record& e : v) out.push_back(repaired(e));
    return out;
  }
  if (v.is_object()) {
    Record out = Record::object();
    for (const auto& item : v.items()) out[toValidUtf8(item.key())] = repaired(item.value());
    return out;
  }
  return v;
}

void checkRecord(const Record& record) {
  const std::optional<std::string> line = formatRecordLine(record);
  const bool writable = record.is_object() && writableObject(record);
  if (line.has_value() != writable) {
    fail(__FILE__, __LINE__,
         writable ? "a writable record gave no line" : "an unwritable record gave a line",
         record.dump(-1, ' ', true, Record::error_handler_t::replace));
  }
  if (!line) return;

  ORVO_FUZZ_CHECK(!line->empty() && line->back() == '\n', *line);
  const std::string body = line->substr(0, line->size() - 1);
  for (char c : body) {
    ORVO_FUZZ_CHECK(static_cast<unsigned char>(c) >= 0x20, *line);
  }
  ORVO_FUZZ_CHECK(isValidUtf8(body), *line);
  checkLexically(body);
  const Record parsed = Record::parse(body, nullptr, false);
  ORVO_FUZZ_CHECK(!parsed.is_discarded() && parsed.is_object(), *line);
  checkSame(repaired(record), parsed, *line);
}

// Gives some records a "type" (and a status record a "stage"), so that the
// writer's final-record rule is exercised.
void addType(FuzzedDataProvider& in, Record& record) {
  if (!record.is_object()) return;
  static const char* const kTypes[] = {"done", "error", "status", "segment"};
  const int pick = in.ConsumeIntegralInRange(0, 5);
  if (pick < 4) record["type"] = kTypes[pick];
  if (pick == 2 && in.ConsumeBool()) record["stage"] = in.ConsumeRandomLengthString(16);
  if (pick == 5) record["type"] = in.ConsumeBool();
}

void checkWriter(const std::vector<Record>& records, FuzzedDataProvider& in) {
  StringLineSink sink;
  JsonLineWriter writer(&sink);
  std::string want;
  std::string stage;
  bool finished = false;
  for (const Record& record : records) {
    writer.emitJSON(record);
    const std::optional<std::string> line = formatRecordLine(record);
    if (finished || !line) continue;
    want += *line;
    const auto type = record.find("type");
    if (type == record.end() || !type->is_string()) continue;
    if (*type == "done" || *type == "error") finished = true;
    const auto s = record.find("stage");
    if (*type == "status" && s != record.end() && s->is_string()) stage = *s;
  }
  ORVO_FUZZ_CHECK(sink.text() == want, sink.text() + " wanted " + want);
  ORVO_FUZZ_CHECK(writer.lastStage() == stage, writer.lastStage());
  const std::string message = in.ConsumeRandomLengthString(16);
  const bool wrote = writer.emitFinalError("transcription_failed", message);
  ORVO_FUZZ_CHECK(wrote == !finished, message);
  if (wrote) want += *formatRecordLine(errorRecord("transcription_failed", message));
  ORVO_FUZZ_CHECK(sink.text() == want, sink.text());
}

}  // namespace
}  // namespace orvo::fuzz

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  FuzzedDataProvider in(data, size);
  std::vector<orvo::Record> records;
  const int n = in.ConsumeIntegralInRange(1, 4);
  for (int i = 0; i < n; ++i) {
    orvo::Record record = in.ConsumeIntegralInRange(0, 15) == 0
                              ? orvo::fuzz::makeValue(in, 0)
                              : orvo::fuzz::makeObject(in, 0);
    orvo::fuzz::addType(in, record);
    orvo::fuzz::checkRecord(record);
    records.push_back(std::move(record));
  }
  orvo::fuzz::checkWriter(records, in);
  return 0;
}
