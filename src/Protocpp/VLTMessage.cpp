/*
 * Implements messages driven by descriptor tables: a field's position in its descriptor is also
 * its index into the message's slots and presence flags. Setters store a value, mark the field
 * present and call didMutate, which makes a child that was created by a mere read present in its
 * parent, level by level upwards. Parsing clears the message, then reads tag after tag, filling
 * slots and keeping what the table does not accept as unknown fields. Encoding and the text form
 * walk the same table in field order, then the unknown fields.
 */
#include "Protocpp/VLTMessage.h"

#include <algorithm>
#include <cinttypes>
#include <cstdio>
#include <stdexcept>

#include "Protocpp/CQuoted.h"
#include "Protocpp/VLTNaming.h"
#include "platform/text.h"

// ---------------------------------------------------------------------------------------
// Descriptors

const VLTFileDescriptor* VLTFileDescriptor::shared() {
  static const VLTFileDescriptor file{"message", "VLT", "proto2"};
  return &file;
}

// Copies the field table, which must already be sorted by field number: nothing here sorts it, and
// indexOfNumber searches it by halves.
VLTDescriptor::VLTDescriptor(const char* className, const char* schemaName, const VLTFieldDescription* fields,
                             size_t count, Factory factory)
    : name_(className), schemaName_(schemaName), fields_(fields, fields + count), factory_(factory) {}

std::optional<size_t> VLTDescriptor::indexOfNumber(uint32_t number) const {
  // The table is sorted by field number.
  auto it = std::lower_bound(fields_.begin(), fields_.end(), number,
                             [](const VLTFieldDescription& f, uint32_t n) { return f.number < n; });
  // lower_bound stops at the first number not below the one sought. With fields 1, 3 and 5, a
  // search for 4 stops at 5, which the second test turns into "not found".
  if (it == fields_.end() || it->number != number) return std::nullopt;
  return static_cast<size_t>(it - fields_.begin());
}

std::optional<size_t> VLTDescriptor::indexOfProperty(std::string_view property) const {
  for (size_t i = 0; i < fields_.size(); ++i)
    if (property == fields_[i].property) return i;
  return std::nullopt;
}

// The index must be below the field count. An override counts only when the field is also flagged
// as having a custom name; otherwise the name is derived from the property.
std::string VLTDescriptor::textName(size_t index) const {
  const auto& f = fields_[index];
  if (f.customName && f.textNameOverride) return f.textNameOverride;
  return vlt_naming::textNameFromProperty(f.property, f.repeated);
}

VLTEnumDescriptor::VLTEnumDescriptor(const char* name, const Value* values, size_t count, bool (*isValid)(int32_t))
    : name_(name), values_(values, values + count), isValid_(isValid) {}

// Where several entries share a number, the first in the table gives the name. An undeclared
// number gives an empty string, which the text form takes as the signal to print the number
// itself.
std::string VLTEnumDescriptor::textNameForValue(int32_t number) const {
  for (const auto& v : values_) {
    if (v.number != number) continue;
    if (v.textNameOverride) return v.textNameOverride;
    return vlt_naming::enumTextNameFromShort(v.shortName);
  }
  return {};
}

std::string VLTEnumDescriptor::enumNameForValue(int32_t number) const {
  for (const auto& v : values_)
    if (v.number == number) return name_ + "_" + v.shortName;
  return {};
}

// ---------------------------------------------------------------------------------------
// Lists

void VLTRepeatedField::didChange() {
  // A list without an owner has nobody to tell. With one, changing the list counts as writing to
  // the message, so an autocreated owner becomes present in its parent.
  if (owner_) owner_->didMutate();
}

namespace {

// Builds the text of the exception for an undeclared enumeration value; an empty `where` leaves
// out the prefix.
std::string refusal(int32_t value, const VLTEnumDescriptor* e, const std::string& where) {
  std::string out = where.empty() ? std::string() : where + ": ";
  return out + std::to_string(value) + " is not a value of " + e->name();
}

}  // namespace

// Checks before storing, so a refused value leaves the list as it was. The parser does not come
// this way: it has already moved undeclared values to the unknown fields.
void VLTEnumArray::add(int32_t value) {
  if (!descriptor_()->isValidValue(value)) throw std::invalid_argument(refusal(value, descriptor_(), ""));
  VLTArray<int32_t>::add(value);
}

void VLTEnumArray::set(size_t i, int32_t value) {
  if (!descriptor_()->isValidValue(value)) throw std::invalid_argument(refusal(value, descriptor_(), ""));
  VLTArray<int32_t>::set(i, value);
}

void VLTEnumArray::assign(std::vector<int32_t> values) {
  // The whole input is checked before the first element is replaced, so one bad value cannot leave
  // a half-assigned list.
  for (int32_t v : values)
    if (!descriptor_()->isValidValue(v)) throw std::invalid_argument(refusal(v, descriptor_(), ""));
  VLTArray<int32_t>::assign(std::move(values));
}

void VLTMessageArrayBase::addMessage(std::shared_ptr<VLTMessage> m) {
  // Encoding and the text form dereference each element without a test, so a null must not get in.
  if (!m) throw std::invalid_argument("a list of nested twins takes no null element");
  items_.push_back(std::move(m));
  didChange();
}

// ---------------------------------------------------------------------------------------
// Messages

VLTMessage::VLTMessage(const VLTDescriptor* descriptor)
    : descriptor_(descriptor), slots_(descriptor->fieldCount()), has_(descriptor->fieldCount(), false) {
  // Gives each slot its schema default while the presence flags stay false, so an absent field
  // reads its default.
  for (size_t i = 0; i < slots_.size(); ++i) resetSlot(i);
}

// Children are shared and can outlive the parent through a pointer handed out by getMessage; a
// later write to such a child would otherwise follow a dangling autocreator_.
VLTMessage::~VLTMessage() {
  // Children we created while they were absent must not point back at us any more.
  for (auto& s : slots_)
    if (s.message && s.message->autocreator_ == this) s.message->autocreator_ = nullptr;
}

// Puts the default back and leaves the presence flag to the caller. A child still waiting to be
// attached is cut loose before it is released, since somebody else may hold it and write to it
// later. A list is emptied in place rather than destroyed, so references to it remain usable.
void VLTMessage::resetSlot(size_t index) {
  const auto& f = descriptor_->field(index);
  auto& s = slots_[index];
  s.scalar = f.defaultNumber;
  s.text = f.defaultText ? f.defaultText : "";
  if (s.message && s.message->autocreator_ == this) s.message->autocreator_ = nullptr;
  s.message.reset();
  if (s.list) s.list->clear();
}

void VLTMessage::clear() {
  for (size_t i = 0; i < slots_.size(); ++i) {
    resetSlot(i);
    has_[i] = false;
  }
  unknown_.clear();
}

// Reports a write to the parent that created this message on a read. For a chain a, b, c in which
// b and c were both autocreated, the first write to c marks c present in b, and attachChild then
// calls didMutate on b, which marks b present in a. Messages without an autocreator stop here.
void VLTMessage::didMutate() {
  if (autocreator_ == nullptr) return;
  VLTMessage* parent = autocreator_;
  // Cleared before the call, so the link is used once and later writes return at the first test.
  autocreator_ = nullptr;
  parent->attachChild(autocreatorIndex_, this);
}

void VLTMessage::attachChild(size_t index, VLTMessage* child) {
  auto& s = slots_[index];
  // Compares identity, not content: a child that no longer sits in the slot must not make the
  // field present.
  if (s.message.get() != child) return;  // replaced in the meantime
  has_[index] = true;
  didMutate();
}

// Setting true keeps the current value, which for an untouched field is its default; setting false
// also discards the value. Lists have no presence of their own, so true is ignored for them, while
// false empties them.
void VLTMessage::setHasField(size_t index, bool present) {
  if (present) {
    if (has_[index]) return;
    const auto& f = descriptor_->field(index);
    if (f.repeated) return;
    if (f.type == VLTDataType::Message) {
      // A present message field needs an object, so getMessage creates one if the slot is empty.
      // Its link back is dropped because the field becomes present here, not at the child's first
      // write.
      auto child = getMessage(index);
      if (child->autocreator_ == this) child->autocreator_ = nullptr;
    }
    has_[index] = true;
    didMutate();
    return;
  }
  resetSlot(index);
  has_[index] = false;
}

// Like the other setters, takes an index that must be in range and of the matching type; neither
// is checked. Setting a value equal to the default still makes the field present.
void VLTMessage::setInt32(size_t index, int32_t value) {
  slots_[index].scalar = value;
  has_[index] = true;
  didMutate();
}

void VLTMessage::setInt64(size_t index, int64_t value) {
  slots_[index].scalar = value;
  has_[index] = true;
  didMutate();
}

void VLTMessage::setBool(size_t index, bool value) {
  slots_[index].scalar = value ? 1 : 0;
  has_[index] = true;
  didMutate();
}

void VLTMessage::setEnum(size_t index, int32_t value) {
  const auto& f = descriptor_->field(index);
  const auto* e = f.enumDescriptor();
  // Refused before anything is stored, so after the exception the old value and presence still
  // hold. The message names the class and property.
  if (!e->isValidValue(value)) {
    throw std::invalid_argument(refusal(value, e, descriptor_->name() + "." + f.property));
  }
  slots_[index].scalar = value;
  has_[index] = true;
  didMutate();
}

void VLTMessage::setString(size_t index, std::string value) {
  slots_[index].text = std::move(value);
  has_[index] = true;
  didMutate();
}

// Reading an absent child creates it, so callers can chain getters without null tests. The field
// stays absent until the child is written to: the child remembers its parent and slot, and
// didMutate uses both. The same object is returned on later calls until the slot is reset or
// replaced.
std::shared_ptr<VLTMessage> VLTMessage::getMessage(size_t index) {
  auto& s = slots_[index];
  if (!s.message) {
    s.message = descriptor_->field(index).messageDescriptor()->newMessage();
    s.message->autocreator_ = this;
    s.message->autocreatorIndex_ = index;
  }
  return s.message;
}

void VLTMessage::setMessage(size_t index, std::shared_ptr<VLTMessage> value) {
  auto& s = slots_[index];
  // The outgoing child loses its link first, so a write through a pointer kept elsewhere no longer
  // reaches this message.
  if (s.message && s.message->autocreator_ == this) s.message->autocreator_ = nullptr;
  // Null makes the field absent; a later getMessage then creates a fresh child.
  if (!value) {
    s.message.reset();
    has_[index] = false;
    return;
  }
  // Descriptors are compared by address, so each class has to hand out one and the same descriptor
  // object.
  if (value->messageDescriptor() != descriptor_->field(index).messageDescriptor()) {
    throw std::invalid_argument(descriptor_->name() + "." + descriptor_->field(index).property + " takes a " +
                                descriptor_->field(index).messageDescriptor()->name());
  }
  s.message = std::move(value);
  has_[index] = true;
  didMutate();
}

// Creates the list on first use, with the element type the table gives. The list belongs to the
// slot and lives as long as the message.
VLTRepeatedField& VLTMessage::ensureList(size_t index) const {
  auto& s = slots_[index];
  if (!s.list) {
    const auto& f = descriptor_->field(index);
    switch (f.type) {
      case VLTDataType::Int32: s.list = std::make_unique<VLTInt32Array>(); break;
      case VLTDataType::Int64: s.list = std::make_unique<VLTInt64Array>(); break;
      case VLTDataType::Bool: s.list = std::make_unique<VLTBoolArray>(); break;
      case VLTDataType::String:
      case VLTDataType::Bytes: s.list = std::make_unique<VLTStringArray>(); break;
      case VLTDataType::Enum: s.list = std::make_unique<VLTEnumArray>(f.enumDescriptor); break;
      case VLTDataType::Message: s.list = f.newMessageList(); break;
    }
    // The list reports its changes through this pointer, and that needs a mutable owner even when
    // the list was first asked for through a const method.
    s.list->owner_ = const_cast<VLTMessage*>(this);
  }
  return *s.list;
}

VLTRepeatedField& VLTMessage::repeated(size_t index) { return ensureList(index); }

// Counts without creating the list, unlike repeated.
size_t VLTMessage::repeatedCount(size_t index) const {
  const auto& s = slots_[index];
  return s.list ? s.list->count() : 0;
}

// Looks a field up by property name; an unknown name gives monostate. Absent fields give their
// default, so the result says nothing about presence. Numbers and enumerations come back as 64-bit
// integers, a list as a pointer that stays owned by this message, and a nested message through
// getMessage, which may create it.
VLTValue VLTMessage::valueForKey(std::string_view property) {
  auto index = descriptor_->indexOfProperty(property);
  if (!index) return std::monostate{};
  const auto& f = descriptor_->field(*index);
  if (f.repeated) return static_cast<const VLTRepeatedField*>(&ensureList(*index));
  switch (f.type) {
    case VLTDataType::Bool: return getBool(*index);
    case VLTDataType::Int32:
    case VLTDataType::Int64:
    case VLTDataType::Enum: return slots_[*index].scalar;
    case VLTDataType::String:
    case VLTDataType::Bytes: return slots_[*index].text;
    case VLTDataType::Message: return getMessage(*index);
  }
  return std::monostate{};
}

// Gives the stored number or the default without telling which; for a decision on an enumeration
// use presentEnumValue. Lists, texts and nested messages give nullopt.
std::optional<int64_t> VLTMessage::numberForKey(std::string_view property) const {
  auto index = descriptor_->indexOfProperty(property);
  if (!index) return std::nullopt;
  const auto& f = descriptor_->field(*index);
  if (f.repeated) return std::nullopt;
  switch (f.type) {
    case VLTDataType::Bool:
    case VLTDataType::Int32:
    case VLTDataType::Int64:
    case VLTDataType::Enum: return slots_[*index].scalar;
    default: return std::nullopt;
  }
}

std::optional<int32_t> VLTMessage::presentEnumValue(std::string_view property) const {
  auto index = descriptor_->indexOfProperty(property);
  if (!index) return std::nullopt;
  const auto& f = descriptor_->field(*index);
  if (f.repeated || f.type != VLTDataType::Enum || !has_[*index]) return std::nullopt;
  return static_cast<int32_t>(slots_[*index].scalar);
}

// Wire type 0 is the varint. The parser stores a refused value sign-extended, so a received -1
// comes back as -1 and not as 4294967295.
std::optional<int64_t> VLTMessage::rejectedEnumValue(uint32_t fieldNumber) const {
  std::optional<int64_t> last;
  for (const auto& u : unknown_)
    if (u.number == fieldNumber && u.wireType == 0) last = static_cast<int64_t>(u.value);
  return last;
}

// ---------------------------------------------------------------------------------------
// Wire format

namespace {

// The outermost message has depth 0, so a nested message at depth 100 is still read and one at 101
// is refused. Groups count towards the same limit, which bounds the recursion on hostile or
// damaged input.
constexpr int kMaxDepth = 100;

// Writes seven bits per byte, lowest first, with the top bit set on each byte but the last. 300
// becomes AC 02: 300 & 7F is 2C, plus 80 gives AC, and 300 >> 7 is 2. Zero takes one byte.
void putVarint(std::string& out, uint64_t v) {
  while (v >= 0x80) {
    out.push_back(static_cast<char>((v & 0x7F) | 0x80));
    v >>= 7;
  }
  out.push_back(static_cast<char>(v));
}

// The low three bits hold the wire type. Field 1 with type 2 gives 0A; field 16 with type 0 gives
// 128 and so needs two bytes, 80 01.
void putTag(std::string& out, uint32_t number, uint8_t wireType) {
  putVarint(out, (static_cast<uint64_t>(number) << 3) | wireType);
}

// Writes the low byte first whatever the byte order of the machine.
void putFixed(std::string& out, uint64_t v, int bytes) {
  for (int i = 0; i < bytes; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
}

// Gives the wire type of a single element: 2 for records with a length, 0 for varints. No field
// type of the table uses the fixed widths, so those can arrive only as unknown fields.
uint8_t wireTypeOf(VLTDataType t) {
  switch (t) {
    case VLTDataType::String:
    case VLTDataType::Bytes:
    case VLTDataType::Message: return 2;
    default: return 0;
  }
}

// A cursor over bytes it does not own; the input must outlive both the reader and the views it
// returns. Reads return false on failure after filling the error, and the position may then lie
// inside a value, so the caller has to give up.
class Reader {
 public:
  Reader(const char* p, const char* end) : p_(p), end_(end) {}
  bool atEnd() const { return p_ >= end_; }
  const char* pos() const { return p_; }
  bool varint(uint64_t* out, VLTError* e) {
    uint64_t v = 0;
    // Ten bytes carry 70 bits, enough for 64; of the tenth byte only the lowest bit survives the
    // shift by 63. AC 02 reads as 2C + (2 << 7) = 44 + 256 = 300.
    for (int i = 0; i < 10; ++i) {
      if (p_ >= end_) return fail(e, VLTParseErrorCode::Truncated, "the input ends inside a varint");
      const auto b = static_cast<unsigned char>(*p_++);
      v |= static_cast<uint64_t>(b & 0x7F) << (7 * i);
      if ((b & 0x80) == 0) {
        *out = v;
        return true;
      }
    }
    return fail(e, VLTParseErrorCode::VarintTooLong, "a varint is longer than ten bytes");
  }
  bool fixed(uint64_t* out, int bytes, VLTError* e) {
    if (end_ - p_ < bytes) return fail(e, VLTParseErrorCode::Truncated, "the input ends inside a fixed-width value");
    uint64_t v = 0;
    for (int i = 0; i < bytes; ++i) v |= static_cast<uint64_t>(static_cast<unsigned char>(p_[i])) << (8 * i);
    p_ += bytes;
    *out = v;
    return true;
  }
  bool lengthDelimited(std::string_view* out, VLTError* e) {
    uint64_t len;
    if (!varint(&len, e)) return false;
    // Compared as a number against what is left, before the pointer moves, so a huge length cannot
    // wrap around the address.
    if (len > static_cast<uint64_t>(end_ - p_)) {
      return fail(e, VLTParseErrorCode::Truncated, "a length runs past the end of the input or its record");
    }
    *out = std::string_view(p_, static_cast<size_t>(len));
    p_ += len;
    return true;
  }
  // Returns false so that callers can report and leave in one statement; a null error is allowed
  // and only loses the details.
  static bool fail(VLTError* e, VLTParseErrorCode code, const char* text) {
    if (e) {
      e->code = code;
      e->message = text;
    }
    return false;
  }

 private:
  const char* p_;
  const char* end_;
};

bool readTag(Reader& r, uint32_t* number, uint8_t* wireType, VLTError* e) {
  // A tag is a varint of at most five bytes whose low 32 bits count, as the generated
  // classes read it.
  const char* start = r.pos();
  uint64_t wide;
  if (!r.varint(&wide, e)) return false;
  // The length is measured on the bytes read, so a small number padded with continuation bytes to
  // six or more is refused too.
  if (r.pos() - start > 5) return Reader::fail(e, VLTParseErrorCode::InvalidTag, "a tag longer than five bytes");
  const auto tag = static_cast<uint32_t>(wide);
  // Field number 0 is not allowed by the wire format.
  if ((tag >> 3) == 0) return Reader::fail(e, VLTParseErrorCode::InvalidTag, "invalid tag");
  *number = tag >> 3;
  *wireType = static_cast<uint8_t>(tag & 7);
  if (*wireType > 5) return Reader::fail(e, VLTParseErrorCode::InvalidTag, "invalid wire type");
  return true;
}

// Skips a group's content up to its matching end marker; `content` gets the raw bytes.
bool skipGroup(Reader& r, uint32_t number, int depth, std::string_view* content, VLTError* e) {
  if (depth > kMaxDepth) return Reader::fail(e, VLTParseErrorCode::RecursionDepthExceeded, "nesting deeper than 100 levels");
  const char* start = r.pos();
  while (true) {
    if (r.atEnd()) return Reader::fail(e, VLTParseErrorCode::Truncated, "a group has no end marker");
    // Remembered so that the content ends before the end marker; the encoder writes both markers
    // again around the stored bytes.
    const char* before = r.pos();
    uint32_t n;
    uint8_t wt;
    if (!readTag(r, &n, &wt, e)) return false;
    uint64_t v;
    std::string_view sv;
    switch (wt) {
      case 0:
        if (!r.varint(&v, e)) return false;
        break;
      case 1:
        if (!r.fixed(&v, 8, e)) return false;
        break;
      case 2:
        if (!r.lengthDelimited(&sv, e)) return false;
        break;
      case 3:
        // The inner content is not needed, as the outer view covers it; `sv` merely receives it.
        if (!skipGroup(r, n, depth + 1, &sv, e)) return false;
        break;
      case 4:
        // An end marker closes the innermost open group, so its number has to be the one of the
        // start marker.
        if (n != number) return Reader::fail(e, VLTParseErrorCode::InvalidTag, "an end-group marker does not match");
        *content = std::string_view(start, static_cast<size_t>(before - start));
        return true;
      case 5:
        if (!r.fixed(&v, 4, e)) return false;
        break;
    }
  }
}

}  // namespace

// Parser, encoder and text printer of a message, working directly on its slots, flags and unknown
// fields. Going past the setters means that parsing throws no exception for an undeclared
// enumeration value and reports no change to a parent.
struct VLTCodec {
  static bool parse(VLTMessage& m, std::string_view data, int depth, VLTError* e);
  static bool readField(VLTMessage& m, size_t index, uint8_t wireType, Reader& r, int depth, VLTError* e);
  static void addUnknownVarint(VLTMessage& m, uint32_t number, uint64_t v) {
    VLTUnknownField u;
    u.number = number;
    u.wireType = 0;
    u.value = v;
    m.unknown_.push_back(std::move(u));
  }
  // Converts a raw varint to the field's type. False means there is nothing to store, either
  // because an undeclared enumeration value went to the unknown fields or because the type is not
  // a scalar; it is not a parse error.
  static bool scalarValue(VLTMessage& m, size_t index, uint64_t raw, int64_t* out) {
    const auto& f = m.descriptor_->field(index);
    switch (f.type) {
      // Keeps the low 32 bits and takes them as signed: a raw value of 2^32 + 5 gives 5, and
      // ten-byte -1 gives -1.
      case VLTDataType::Int32: *out = static_cast<int32_t>(static_cast<uint32_t>(raw)); return true;
      case VLTDataType::Int64: *out = static_cast<int64_t>(raw); return true;
      case VLTDataType::Bool: *out = raw != 0 ? 1 : 0; return true;
      case VLTDataType::Enum: {
        const int32_t v = static_cast<int32_t>(static_cast<uint32_t>(raw));
        if (!f.enumDescriptor()->isValidValue(v)) {
          // Kept as its low 32 bits, sign-extended.
          addUnknownVarint(m, f.number, static_cast<uint64_t>(static_cast<int64_t>(v)));
          return false;
        }
        *out = v;
        return true;
      }
      default: return false;
    }
  }
  static void appendScalar(VLTMessage& m, size_t index, int64_t v) {
    auto& list = m.ensureList(index);
    switch (m.descriptor_->field(index).type) {
      case VLTDataType::Int32: static_cast<VLTInt32Array&>(list).items_.push_back(static_cast<int32_t>(v)); break;
      case VLTDataType::Int64: static_cast<VLTInt64Array&>(list).items_.push_back(v); break;
      case VLTDataType::Bool: static_cast<VLTBoolArray&>(list).items_.push_back(v != 0); break;
      // The value has already passed the check in scalarValue.
      case VLTDataType::Enum: static_cast<VLTEnumArray&>(list).addRaw(static_cast<int32_t>(v)); break;
      default: break;
    }
  }
  static void encode(const VLTMessage& m, std::string& out);
  static void describe(const VLTMessage& m, const std::string& indent, std::string& out);
};

// Reads one occurrence of a known field, whose tag has been consumed. A single value replaces the
// previous one, a list grows, and a single nested message is merged into the one already there.
bool VLTCodec::readField(VLTMessage& m, size_t index, uint8_t wireType, Reader& r, int depth, VLTError* e) {
  const auto& f = m.descriptor_->field(index);
  const uint8_t expected = wireTypeOf(f.type);
  // Lists of scalars are accepted in both forms, one tag per element or a single record of packed
  // varints.
  const bool packable = f.repeated && expected == 0;
  if (wireType == expected) {
    if (expected == 0) {
      uint64_t raw;
      if (!r.varint(&raw, e)) return false;
      int64_t v;
      // An undeclared enumeration value is already kept as unknown; the field keeps its former
      // value and presence, and parsing goes on.
      if (!scalarValue(m, index, raw, &v)) return true;
      if (f.repeated) {
        appendScalar(m, index, v);
      } else {
        m.slots_[index].scalar = v;
        m.has_[index] = true;
      }
      return true;
    }
    std::string_view sv;
    if (!r.lengthDelimited(&sv, e)) return false;
    // Only text fields are checked; bytes fields take any content.
    if (f.type == VLTDataType::String && !platform::isValidUtf8(sv)) {
      const std::string what =
          "invalid UTF-8 in message." + m.descriptor_->schemaName() + "." + m.descriptor_->textName(index);
      return Reader::fail(e, VLTParseErrorCode::InvalidUtf8, what.c_str());
    }
    if (f.type == VLTDataType::Message) {
      if (depth + 1 > kMaxDepth) {
        return Reader::fail(e, VLTParseErrorCode::RecursionDepthExceeded, "nesting deeper than 100 levels");
      }
      std::shared_ptr<VLTMessage> child;
      if (f.repeated) {
        child = f.messageDescriptor()->newMessage();
      } else {
        auto& s = m.slots_[index];
        // An existing child is reused, so a second occurrence of the field adds to the first
        // instead of replacing it.
        if (!s.message) s.message = f.messageDescriptor()->newMessage();
        // The field becomes present right here, so the child must no longer wait for its first
        // write to attach itself.
        if (s.message->autocreator_ == &m) s.message->autocreator_ = nullptr;
        child = s.message;
        // Set even for a record of length 0: an empty nested message is still present.
        m.has_[index] = true;
      }
      if (!parse(*child, sv, depth + 1, e)) return false;
      // A list element is appended only after it has been parsed completely.
      if (f.repeated) static_cast<VLTMessageArrayBase&>(m.ensureList(index)).items_.push_back(std::move(child));
      return true;
    }
    if (f.repeated) {
      static_cast<VLTStringArray&>(m.ensureList(index)).items_.emplace_back(sv);
    } else {
      m.slots_[index].text.assign(sv.data(), sv.size());
      m.has_[index] = true;
    }
    return true;
  }
  if (packable && wireType == 2) {
    std::string_view sv;
    if (!r.lengthDelimited(&sv, e)) return false;
    // A reader of its own confines the varints to the record, so one that is cut off at the
    // record's end fails instead of running on into the next field.
    Reader inner(sv.data(), sv.data() + sv.size());
    while (!inner.atEnd()) {
      uint64_t raw;
      if (!inner.varint(&raw, e)) return false;
      int64_t v;
      // Within one packed record, declared values join the list and undeclared ones go to the
      // unknown fields one by one.
      if (scalarValue(m, index, raw, &v)) appendScalar(m, index, v);
    }
    return true;
  }
  return Reader::fail(e, VLTParseErrorCode::InvalidTag, "unexpected wire type");
}

// Adds the fields found in `data` to the message without clearing it, which is what lets repeated
// occurrences of a nested message merge. On failure the fields read so far stay in place;
// initWithData removes them.
bool VLTCodec::parse(VLTMessage& m, std::string_view data, int depth, VLTError* e) {
  Reader r(data.data(), data.data() + data.size());
  while (!r.atEnd()) {
    uint32_t number;
    uint8_t wt;
    if (!readTag(r, &number, &wt, e)) return false;
    // skipGroup consumes the end marker of its own group, so one that turns up here has no start.
    if (wt == 4) return Reader::fail(e, VLTParseErrorCode::InvalidTag, "an end-group marker outside a group");
    auto index = m.descriptor_->indexOfNumber(number);
    if (index) {
      const auto& f = m.descriptor_->field(*index);
      const uint8_t expected = wireTypeOf(f.type);
      // A known number with another wire type is not an error: it falls through and is kept as an
      // unknown field. This is the same condition readField tests.
      if (wt == expected || (f.repeated && expected == 0 && wt == 2)) {
        if (!readField(m, *index, wt, r, depth, e)) return false;
        continue;
      }
    }
    VLTUnknownField u;
    u.number = number;
    u.wireType = wt;
    std::string_view sv;
    switch (wt) {
      case 0:
        if (!r.varint(&u.value, e)) return false;
        break;
      case 1:
        if (!r.fixed(&u.value, 8, e)) return false;
        break;
      case 2:
        if (!r.lengthDelimited(&sv, e)) return false;
        u.bytes.assign(sv.data(), sv.size());
        break;
      case 3:
        if (!skipGroup(r, number, depth + 1, &sv, e)) return false;
        // Keeps the raw content without the markers, nested groups included.
        u.bytes.assign(sv.data(), sv.size());
        break;
      case 5:
        if (!r.fixed(&u.value, 4, e)) return false;
        break;
      default: return Reader::fail(e, VLTParseErrorCode::InvalidTag, "invalid wire type");
    }
    m.unknown_.push_back(std::move(u));
  }
  return true;
}

// Appends to `out` the present fields in table order, then the unknown ones. Since the table is
// sorted by number, the known fields come out in ascending order.
void VLTCodec::encode(const VLTMessage& m, std::string& out) {
  const auto* d = m.descriptor_;
  for (size_t i = 0; i < d->fieldCount(); ++i) {
    const auto& f = d->field(i);
    const auto& s = m.slots_[i];
    const uint8_t wt = wireTypeOf(f.type);
    auto putScalar = [&](int64_t v) {
      putTag(out, f.number, 0);
      // int32 and enumeration values are sign-extended to 64 bits.
      putVarint(out, static_cast<uint64_t>(v));
    };
    if (f.repeated) {
      // A list that was never asked for does not exist and has no elements.
      if (!s.list) continue;
      switch (f.type) {
        // Both element types share the int32 array as their base, so one cast serves them. Each
        // element gets its own tag; lists are not written packed, though the parser reads that
        // form.
        case VLTDataType::Int32:
        case VLTDataType::Enum:
          for (int32_t v : static_cast<const VLTInt32Array&>(*s.list).values()) putScalar(v);
          break;
        case VLTDataType::Int64:
          for (int64_t v : static_cast<const VLTInt64Array&>(*s.list).values()) putScalar(v);
          break;
        case VLTDataType::Bool:
          for (bool v : static_cast<const VLTBoolArray&>(*s.list).values()) putScalar(v ? 1 : 0);
          break;
        case VLTDataType::String:
        case VLTDataType::Bytes:
          for (const auto& v : static_cast<const VLTStringArray&>(*s.list).values()) {
            putTag(out, f.number, 2);
            putVarint(out, v.size());
            out += v;
          }
          break;
        case VLTDataType::Message:
          for (const auto& child : static_cast<const VLTMessageArrayBase&>(*s.list).items_) {
            // The length stands before the content, so the child is encoded into a buffer first.
            std::string sub;
            encode(*child, sub);
            putTag(out, f.number, 2);
            putVarint(out, sub.size());
            out += sub;
          }
          break;
      }
      continue;
    }
    if (!m.has_[i]) continue;
    if (wt == 0) {
      // A boolean goes out as 0 or 1, whatever non-zero number the slot may hold.
      putScalar(f.type == VLTDataType::Bool ? (s.scalar != 0 ? 1 : 0) : s.scalar);
    } else if (f.type == VLTDataType::Message) {
      std::string sub;
      if (s.message) encode(*s.message, sub);
      putTag(out, f.number, 2);
      putVarint(out, sub.size());
      out += sub;
    } else {
      putTag(out, f.number, 2);
      putVarint(out, s.text.size());
      out += s.text;
    }
  }
  // Unknown fields grouped by number; within one number varints, then fixed32, fixed64,
  // length-delimited records and groups, each kind in arrival order.
  auto rank = [](uint8_t wt) {
    switch (wt) {
      case 0: return 0;
      case 5: return 1;
      case 1: return 2;
      case 2: return 3;
      default: return 4;
    }
  };
  // Sorts pointers, so the unknown fields themselves keep their arrival order, in which the text
  // form prints them. The sort has to be stable to keep that order within one number and kind.
  std::vector<const VLTUnknownField*> order;
  order.reserve(m.unknown_.size());
  for (const auto& u : m.unknown_) order.push_back(&u);
  std::stable_sort(order.begin(), order.end(), [&](const VLTUnknownField* a, const VLTUnknownField* b) {
    if (a->number != b->number) return a->number < b->number;
    return rank(a->wireType) < rank(b->wireType);
  });
  for (const auto* u : order) {
    putTag(out, u->number, u->wireType);
    switch (u->wireType) {
      case 0: putVarint(out, u->value); break;
      case 1: putFixed(out, u->value, 8); break;
      case 5: putFixed(out, u->value, 4); break;
      case 2:
        putVarint(out, u->bytes.size());
        out += u->bytes;
        break;
      case 3:
        // The stored content has no markers; the start tag was written above the switch and the
        // end tag, wire type 4, follows here.
        out += u->bytes;
        putTag(out, u->number, 4);
        break;
    }
  }
}

// Prints one line per value and a braced block, indented two more spaces, per nested message. A
// list repeats the field name for each element; absent fields are left out.
void VLTCodec::describe(const VLTMessage& m, const std::string& indent, std::string& out) {
  const auto* d = m.descriptor_;
  for (size_t i = 0; i < d->fieldCount(); ++i) {
    const auto& f = d->field(i);
    const auto& s = m.slots_[i];
    const std::string name = d->textName(i);
    auto scalarText = [&](int64_t v) -> std::string {
      if (f.type == VLTDataType::Bool) return v ? "true" : "false";
      if (f.type == VLTDataType::Enum) {
        auto t = f.enumDescriptor()->textNameForValue(static_cast<int32_t>(v));
        if (!t.empty()) return t;
      }
      // Reached by plain numbers and by an enumeration value without a text name, which is then
      // printed as its number.
      return std::to_string(v);
    };
    auto line = [&](const std::string& value) { out += indent + name + ": " + value + "\n"; };
    auto block = [&](const VLTMessage& child) {
      out += indent + name + " {\n";
      describe(child, indent + "  ", out);
      out += indent + "}\n";
    };
    if (f.repeated) {
      if (!s.list) continue;
      switch (f.type) {
        case VLTDataType::Int32:
        case VLTDataType::Enum:
          for (int32_t v : static_cast<const VLTInt32Array&>(*s.list).values()) line(scalarText(v));
          break;
        case VLTDataType::Int64:
          for (int64_t v : static_cast<const VLTInt64Array&>(*s.list).values()) line(scalarText(v));
          break;
        case VLTDataType::Bool:
          for (bool v : static_cast<const VLTBoolArray&>(*s.list).values()) line(scalarText(v));
          break;
        case VLTDataType::String:
        case VLTDataType::Bytes:
          for (const auto& v : static_cast<const VLTStringArray&>(*s.list).values()) line(vlt_text::cQuoted(v));
          break;
        case VLTDataType::Message:
          for (const auto& child : static_cast<const VLTMessageArrayBase&>(*s.list).items_) block(*child);
          break;
      }
      continue;
    }
    if (!m.has_[i]) continue;
    if (f.type == VLTDataType::Message) {
      if (s.message) block(*s.message);
    } else if (f.type == VLTDataType::String || f.type == VLTDataType::Bytes) {
      line(vlt_text::cQuoted(s.text));
    } else {
      line(scalarText(s.scalar));
    }
  }
  for (const auto& u : m.unknown_) {
    const std::string name = std::to_string(u.number);
    switch (u.wireType) {
      // Printed unsigned, so a refused enumeration value of -1 appears as 18446744073709551615.
      case 0: out += indent + name + ": " + std::to_string(u.value) + "\n"; break;
      case 1:
      case 5: {
        char buf[32];
        // Hexadecimal without leading zeros, so the width of the field cannot be read from the
        // text.
        std::snprintf(buf, sizeof buf, "0x%" PRIx64, u.value);
        out += indent + name + ": " + buf + "\n";
        break;
      }
      // Length-delimited records and groups are both printed as quoted raw bytes.
      default: out += indent + name + ": " + vlt_text::cQuoted(u.bytes) + "\n"; break;
    }
  }
}

// Replaces the whole content. Success resets the error, and failure leaves an empty message rather
// than a half-read one. The error may be null; a local one then takes the details.
bool VLTMessage::initWithData(std::string_view bytes, VLTError* error) {
  clear();
  VLTError local;
  if (!VLTCodec::parse(*this, bytes, 0, error ? error : &local)) {
    clear();
    return false;
  }
  if (error) *error = VLTError{};
  return true;
}

// Returns a new message, or nullptr when the bytes do not parse.
std::shared_ptr<VLTMessage> VLTMessage::parseFromData(const VLTDescriptor* descriptor, std::string_view bytes,
                                                      VLTError* error) {
  auto m = descriptor->newMessage();
  if (!m->initWithData(bytes, error)) return nullptr;
  return m;
}

std::string VLTMessage::data() const {
  std::string out;
  VLTCodec::encode(*this, out);
  return out;
}

// The heading contains the address of the object, so the texts of two equal messages differ;
// compare the encoded data instead.
std::string VLTMessage::description() const {
  char head[64];
  std::snprintf(head, sizeof head, " %p>: {\n", static_cast<const void*>(this));
  std::string out = "<" + descriptor_->name() + head;
  VLTCodec::describe(*this, "    ", out);
  return out + "}";
}
