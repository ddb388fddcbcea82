/*
 * Fills messages with random content and checks a protobuf message against its twin, both through
 * descriptors, so no message class is named here. The two randomFill overloads walk the
 * descriptor's fields, draw a presence or a list length from the caller's generator, and call
 * themselves for nested messages with a depth one smaller. compareFamilies then pairs the fields
 * of both sides by number and returns a text for the first difference, or an empty string. The
 * random helpers keep no state of their own between calls, so a run depends on the generator that
 * is passed in.
 */
#include "RandomFill.h"

#include <google/protobuf/descriptor.h>

#include "Protocpp/tavikdesk.vlt.h"

namespace pb = google::protobuf;

namespace schema_data {
namespace {

// Joins 0 to 6 whole pieces. Each piece is a complete UTF-8 sequence of one to four bytes, so any
// order of them is valid UTF-8 and the result has at most 24 bytes. The quote and the backslash
// are there because text output has to escape them.
std::string randomText(std::mt19937& rng) {
  static const char* pieces[] = {"a", "Z", "/", " ", "0", "\xC3\xA9", "\xE4\xB8\xAD", "\xF0\x9F\x98\x80", "\"", "\\"};
  // The upper bound of pick is the last index of pieces, so the two have to change together.
  std::uniform_int_distribution<int> len(0, 6), pick(0, 9);
  std::string out;
  for (int i = len(rng); i > 0; --i) out += pieces[pick(rng)];
  return out;
}

// Draws from all 256 byte values, zero included, so the result is often not UTF-8 and suits bytes
// fields but not string fields.
std::string randomBytes(std::mt19937& rng) {
  // Drawn as int and cast below, because the standard does not define uniform_int_distribution for
  // character types.
  std::uniform_int_distribution<int> len(0, 8), byte(0, 255);
  std::string out;
  for (int i = len(rng); i > 0; --i) out.push_back(static_cast<char>(byte(rng)));
  return out;
}

// Picks one of five kinds with equal chance before drawing the number. A plain 64-bit draw would
// almost never give 0, -1 or a small value, yet these take the short encodings: 127 fits a
// one-byte varint, 300 needs two, and -1 needs ten.
int64_t randomNumber(std::mt19937& rng) {
  std::uniform_int_distribution<int> kind(0, 4);
  switch (kind(rng)) {
    case 0: return 0;
    case 1: return -1;
    case 2: return std::uniform_int_distribution<int64_t>(-300, 300)(rng);
    case 3: return std::uniform_int_distribution<int64_t>(INT64_MIN, INT64_MAX)(rng);
    default: return std::uniform_int_distribution<int64_t>(INT32_MIN, INT32_MAX)(rng);
  }
}

bool coin(std::mt19937& rng) { return std::uniform_int_distribution<int>(0, 1)(rng) == 1; }

}  // namespace

// Matches on the short schema name, without the package, by a linear search. Returns null when no
// twin has that name.
const VLTDescriptor* twinFor(const pb::Descriptor* d) {
  for (const auto* t : VLTTavikdeskAllDescriptors())
    if (t->schemaName() == d->name()) return t;
  return nullptr;
}

// Does not clear m first: a singular field that is not drawn keeps its old value, and list
// elements are appended. The odds given in the header therefore hold for a message that starts
// empty.
void randomFill(pb::Message& m, std::mt19937& rng, int depth) {
  const auto* d = m.GetDescriptor();
  const auto* r = m.GetReflection();
  std::uniform_int_distribution<int> listLen(0, 3);
  for (int i = 0; i < d->field_count(); ++i) {
    const auto* f = d->field(i);
    // A singular field is treated as a list of 0 or 1 elements, so one loop and one switch serve
    // both kinds.
    const int count = f->is_repeated() ? listLen(rng) : (coin(rng) ? 1 : 0);
    for (int k = 0; k < count; ++k) {
      switch (f->cpp_type()) {
        case pb::FieldDescriptor::CPPTYPE_INT32: {
          // The cast keeps the low 32 bits of a wider draw: 2^32 + 5 becomes 5.
          const auto v = static_cast<int32_t>(randomNumber(rng));
          f->is_repeated() ? r->AddInt32(&m, f, v) : r->SetInt32(&m, f, v);
          break;
        }
        case pb::FieldDescriptor::CPPTYPE_INT64: {
          const auto v = randomNumber(rng);
          f->is_repeated() ? r->AddInt64(&m, f, v) : r->SetInt64(&m, f, v);
          break;
        }
        case pb::FieldDescriptor::CPPTYPE_BOOL: {
          const bool v = coin(rng);
          f->is_repeated() ? r->AddBool(&m, f, v) : r->SetBool(&m, f, v);
          break;
        }
        case pb::FieldDescriptor::CPPTYPE_ENUM: {
          const auto* e = f->enum_type();
          // Draws an index and maps it to its number, so an enumeration with gaps or negative
          // values still yields declared numbers.
          const int v = e->value(std::uniform_int_distribution<int>(0, e->value_count() - 1)(rng))->number();
          f->is_repeated() ? r->AddEnumValue(&m, f, v) : r->SetEnumValue(&m, f, v);
          break;
        }
        case pb::FieldDescriptor::CPPTYPE_STRING: {
          // Protobuf reports string and bytes under the same C++ type, so the declared type
          // decides whether the content must be UTF-8.
          auto v = f->type() == pb::FieldDescriptor::TYPE_STRING ? randomText(rng) : randomBytes(rng);
          f->is_repeated() ? r->AddString(&m, f, v) : r->SetString(&m, f, v);
          break;
        }
        case pb::FieldDescriptor::CPPTYPE_MESSAGE: {
          // Ends the recursion, which a message type containing itself would otherwise carry on.
          // At depth 0 the field stays unset even though a presence or length was drawn for it.
          if (depth <= 0) break;
          // MutableMessage makes the field present at once, so a child that gets no content is
          // still there as an empty message.
          auto* child = f->is_repeated() ? r->AddMessage(&m, f) : r->MutableMessage(&m, f);
          randomFill(*child, rng, depth - 1);
          break;
        }
        default: break;
      }
    }
  }
}

// Follows the same plan as the generated overload, but one seed need not give both the same
// content: the field order may differ and enumeration indexes are drawn as size_t here. To compare
// the families, carry one message over to the other rather than fill both.
void randomFill(VLTMessage& m, std::mt19937& rng, int depth) {
  const auto* d = m.messageDescriptor();
  std::uniform_int_distribution<int> listLen(0, 3);
  for (size_t i = 0; i < d->fieldCount(); ++i) {
    const auto& f = d->field(i);
    if (f.repeated) {
      // The casts below are unchecked: f.type is what tells which array class stands behind this
      // reference. String and bytes lists share VLTStringArray and differ only in the content
      // drawn.
      auto& list = m.repeated(i);
      for (int k = listLen(rng); k > 0; --k) {
        switch (f.type) {
          case VLTDataType::Int32: static_cast<VLTInt32Array&>(list).add(static_cast<int32_t>(randomNumber(rng))); break;
          case VLTDataType::Int64: static_cast<VLTInt64Array&>(list).add(randomNumber(rng)); break;
          case VLTDataType::Bool: static_cast<VLTBoolArray&>(list).add(coin(rng)); break;
          case VLTDataType::String: static_cast<VLTStringArray&>(list).add(randomText(rng)); break;
          case VLTDataType::Bytes: static_cast<VLTStringArray&>(list).add(randomBytes(rng)); break;
          case VLTDataType::Enum: {
            const auto* e = f.enumDescriptor();
            static_cast<VLTEnumArray&>(list).add(
                e->value(std::uniform_int_distribution<size_t>(0, e->valueCount() - 1)(rng)).number);
            break;
          }
          case VLTDataType::Message: {
            if (depth <= 0) break;
            auto child = f.messageDescriptor()->newMessage();
            randomFill(*child, rng, depth - 1);
            static_cast<VLTMessageArrayBase&>(list).addMessage(child);
            break;
          }
        }
      }
      continue;
    }
    if (!coin(rng)) continue;
    switch (f.type) {
      case VLTDataType::Int32: m.setInt32(i, static_cast<int32_t>(randomNumber(rng))); break;
      case VLTDataType::Int64: m.setInt64(i, randomNumber(rng)); break;
      case VLTDataType::Bool: m.setBool(i, coin(rng)); break;
      case VLTDataType::String: m.setString(i, randomText(rng)); break;
      case VLTDataType::Bytes: m.setString(i, randomBytes(rng)); break;
      case VLTDataType::Enum: {
        const auto* e = f.enumDescriptor();
        m.setEnum(i, e->value(std::uniform_int_distribution<size_t>(0, e->valueCount() - 1)(rng)).number);
        break;
      }
      case VLTDataType::Message:
        // A child whose own draws set nothing leaves this field absent, unlike MutableMessage in
        // the other overload.
        if (depth > 0) randomFill(*m.getMessage(i), rng, depth - 1);  // attaches once written
        break;
    }
  }
}

// Reports one difference and stops. A difference inside a nested message is returned as it is, so
// the text names the innermost message type and field, not the path from the top.
std::string compareFamilies(const pb::Message& g, VLTMessage& t) {
  const auto* d = g.GetDescriptor();
  const auto* r = g.GetReflection();
  const auto* td = t.messageDescriptor();
  if (td->schemaName() != d->name()) return "class " + td->name() + " for " + d->name();
  for (int i = 0; i < d->field_count(); ++i) {
    const auto* f = d->field(i);
    // The position i counts in the protobuf descriptor's order and cannot be used for the twin,
    // whose table may be ordered differently. The field number links the two.
    auto index = td->indexOfNumber(static_cast<uint32_t>(f->number()));
    if (!index) return d->name() + ": no twin field " + f->name();
    const std::string where = d->name() + "." + f->name();
    if (f->is_repeated()) {
      const int n = r->FieldSize(g, f);
      if (static_cast<int>(t.repeatedCount(*index)) != n) return where + ": list sizes differ";
      if (n == 0) continue;
      auto& list = t.repeated(*index);
      for (int k = 0; k < n; ++k) {
        bool same = true;
        switch (f->cpp_type()) {
          case pb::FieldDescriptor::CPPTYPE_INT32: same = r->GetRepeatedInt32(g, f, k) == static_cast<VLTInt32Array&>(list)[k]; break;
          case pb::FieldDescriptor::CPPTYPE_ENUM: same = r->GetRepeatedEnumValue(g, f, k) == static_cast<VLTInt32Array&>(list)[k]; break;
          case pb::FieldDescriptor::CPPTYPE_INT64: same = r->GetRepeatedInt64(g, f, k) == static_cast<VLTInt64Array&>(list)[k]; break;
          case pb::FieldDescriptor::CPPTYPE_BOOL: same = r->GetRepeatedBool(g, f, k) == static_cast<VLTBoolArray&>(list)[k]; break;
          case pb::FieldDescriptor::CPPTYPE_STRING: same = r->GetRepeatedString(g, f, k) == static_cast<VLTStringArray&>(list)[k]; break;
          case pb::FieldDescriptor::CPPTYPE_MESSAGE: {
            auto inner = compareFamilies(r->GetRepeatedMessage(g, f, k),
                                         *static_cast<VLTMessageArrayBase&>(list).messageAt(static_cast<size_t>(k)));
            if (!inner.empty()) return inner;
            break;
          }
          default: break;
        }
        if (!same) return where + "[" + std::to_string(k) + "] differs";
      }
      continue;
    }
    const bool has = r->HasField(g, f);
    // Presence is compared before the value, because a field set to its default reads the same as
    // an absent one: an encryptBlockSize of 1024 may be either.
    if (has != t.hasField(*index)) return where + ": presence differs";
    bool same = true;
    switch (f->cpp_type()) {
      // When the field is absent on both sides, the getters return defaults, so this also compares
      // the defaults of the two families.
      case pb::FieldDescriptor::CPPTYPE_INT32: same = r->GetInt32(g, f) == t.getInt32(*index); break;
      case pb::FieldDescriptor::CPPTYPE_ENUM: same = r->GetEnumValue(g, f) == t.getEnum(*index); break;
      case pb::FieldDescriptor::CPPTYPE_INT64: same = r->GetInt64(g, f) == t.getInt64(*index); break;
      case pb::FieldDescriptor::CPPTYPE_BOOL: same = r->GetBool(g, f) == t.getBool(*index); break;
      case pb::FieldDescriptor::CPPTYPE_STRING: same = r->GetString(g, f) == t.getString(*index); break;
      case pb::FieldDescriptor::CPPTYPE_MESSAGE:
        // Absent children are not entered. For a type that contains itself, going into default
        // children would never end.
        if (has) {
          auto inner = compareFamilies(r->GetMessage(g, f), *t.getMessage(*index));
          if (!inner.empty()) return inner;
        }
        break;
      default: break;
    }
    if (!same) return where + " differs";
  }
  return {};
}

}  // namespace schema_data
