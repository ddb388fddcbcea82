#pragma once
// The VLT twin family: reflective message classes driven by a static field table.
//
// Every twin class (generated into "Protocpp/tavikdesk.vlt.h" by our protoc plugin) is a
// thin subclass of VLTMessage that adds its field table and typed property accessors;
// construction, presence, parsing, encoding and the text form are the generic code here.
//
// Twins encode and decode the same bytes as the generated classes of namespace `message`,
// with three differences: a text field holding invalid UTF-8 makes the twin's parse fail;
// unknown fields are written back grouped by field number; and an enumeration value that
// the enumeration does not declare is kept among the unknown fields as its low 32 bits.
//
// A twin is used by one thread at a time: reading an absent nested message creates an
// empty child that attaches itself to the parent on its first write.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

class VLTMessage;
class VLTDescriptor;
class VLTRepeatedField;
struct VLTCodec;
class VLTEnumDescriptor;

// The one file descriptor of the twin family.
struct VLTFileDescriptor {
  const char* package;      // "message"
  const char* classPrefix;  // "VLT"
  const char* syntax;       // "proto2"
  static const VLTFileDescriptor* shared();
};

// The root of the twin classes. The schema declares no extensions, so it holds nothing.
struct VLTTavikdeskRoot {
  static const VLTFileDescriptor* fileDescriptor() { return VLTFileDescriptor::shared(); }
};

enum class VLTDataType : uint8_t { Bool, Int32, Int64, String, Bytes, Enum, Message };

// One entry of a twin class's field table (ascending field number).
struct VLTFieldDescription {
  const char* property;   // "encryptBlockSize", "data_p", "idsArray"
  uint32_t number;
  bool repeated;
  VLTDataType type;
  bool hasDefault;        // message_type and the explicit defaults of the schema
  bool customName;        // the text name below is not derivable from the property
  int64_t defaultNumber;  // numbers, bools and enumerations (first listed value)
  const char* defaultText;  // string defaults, nullptr when empty
  const VLTEnumDescriptor* (*enumDescriptor)();
  const VLTDescriptor* (*messageDescriptor)();
  const char* textNameOverride;  // set where customName is
  std::unique_ptr<VLTRepeatedField> (*newMessageList)();  // repeated message fields
};

enum class VLTParseErrorCode {
  None = 0,
  Truncated,              // a length or value runs past the end of the input or its record
  InvalidTag,             // tag 0, field number 0, an unknown wire type or a stray end-group
  InvalidUtf8,            // a text field that is not valid UTF-8
  VarintTooLong,          // a varint longer than ten bytes
  RecursionDepthExceeded  // nesting deeper than 100 levels
};

struct VLTError {
  VLTParseErrorCode code = VLTParseErrorCode::None;
  std::string message;
};

// Class descriptor of one twin class.
class VLTDescriptor {
 public:
  using Factory = std::shared_ptr<VLTMessage> (*)();
  VLTDescriptor(const char* className, const char* schemaName, const VLTFieldDescription* fields, size_t count,
                Factory factory);

  const std::string& name() const { return name_; }              // "VLTStreamRequest"
  const std::string& schemaName() const { return schemaName_; }  // "StreamRequest"
  const VLTFileDescriptor* file() const { return VLTFileDescriptor::shared(); }
  size_t fieldCount() const { return fields_.size(); }
  const VLTFieldDescription& field(size_t index) const { return fields_[index]; }
  std::optional<size_t> indexOfNumber(uint32_t number) const;
  std::optional<size_t> indexOfProperty(std::string_view property) const;
  // The schema name of the field, which the text form prints.
  std::string textName(size_t index) const;
  std::shared_ptr<VLTMessage> newMessage() const { return factory_(); }

 private:
  std::string name_;
  std::string schemaName_;
  std::vector<VLTFieldDescription> fields_;
  Factory factory_;
};

// Descriptor of one twin enumeration (VLTState, VLTPERMISSION_GROUP, ...).
class VLTEnumDescriptor {
 public:
  struct Value {
    const char* shortName;  // "Success", "ImGtalk"
    int32_t number;
    const char* textNameOverride;  // nullptr unless the derived text name differs from the schema's
  };
  VLTEnumDescriptor(const char* name, const Value* values, size_t count, bool (*isValid)(int32_t));

  const std::string& name() const { return name_; }
  size_t valueCount() const { return values_.size(); }
  const Value& value(size_t index) const { return values_[index]; }
  bool isValidValue(int32_t number) const { return isValid_(number); }
  // "PERMISSION_CONTACT" for 1 of VLTPERMISSION_GROUP; empty for an unknown number.
  std::string textNameForValue(int32_t number) const;
  // "VLTState_Success"
  std::string enumNameForValue(int32_t number) const;

 private:
  std::string name_;
  std::vector<Value> values_;
  bool (*isValid_)(int32_t);
};

// A repeated field's list. Changes go through these operations so that an empty list read
// from an absent nested twin attaches that twin to its parent on the first append.
class VLTRepeatedField {
 public:
  virtual ~VLTRepeatedField() = default;
  virtual size_t count() const = 0;
  virtual void clear() = 0;

 protected:
  void didChange();

 private:
  friend class VLTMessage;
  VLTMessage* owner_ = nullptr;
};

template <class T>
class VLTArray : public VLTRepeatedField {
 public:
  size_t count() const override { return items_.size(); }
  size_t size() const { return items_.size(); }
  bool empty() const { return items_.empty(); }
  typename std::vector<T>::const_reference at(size_t i) const { return items_.at(i); }
  typename std::vector<T>::const_reference operator[](size_t i) const { return items_[i]; }
  typename std::vector<T>::const_iterator begin() const { return items_.begin(); }
  typename std::vector<T>::const_iterator end() const { return items_.end(); }
  const std::vector<T>& values() const { return items_; }
  void add(T value) {
    items_.push_back(std::move(value));
    didChange();
  }
  void set(size_t i, T value) {
    items_.at(i) = std::move(value);
    didChange();
  }
  void assign(std::vector<T> values) {
    items_ = std::move(values);
    didChange();
  }
  void clear() override { items_.clear(); }

 protected:
  std::vector<T> items_;
  friend class VLTMessage;
  friend struct VLTCodec;
};

using VLTInt32Array = VLTArray<int32_t>;
using VLTInt64Array = VLTArray<int64_t>;
using VLTBoolArray = VLTArray<bool>;
using VLTStringArray = VLTArray<std::string>;

// A list of enumeration values: every append and replacement applies the validity test and
// refuses (std::invalid_argument) a value the enumeration does not declare.
class VLTEnumArray : public VLTArray<int32_t> {
 public:
  explicit VLTEnumArray(const VLTEnumDescriptor* (*descriptor)()) : descriptor_(descriptor) {}
  const VLTEnumDescriptor* enumDescriptor() const { return descriptor_(); }
  void add(int32_t value);
  void set(size_t i, int32_t value);
  void assign(std::vector<int32_t> values);

 private:
  friend class VLTMessage;
  friend struct VLTCodec;
  void addRaw(int32_t value) { items_.push_back(value); }
  const VLTEnumDescriptor* (*descriptor_)();
};

class VLTMessageArrayBase : public VLTRepeatedField {
 public:
  size_t count() const override { return items_.size(); }
  size_t size() const { return items_.size(); }
  bool empty() const { return items_.empty(); }
  void clear() override { items_.clear(); }
  const std::shared_ptr<VLTMessage>& messageAt(size_t i) const { return items_.at(i); }
  void addMessage(std::shared_ptr<VLTMessage> m);

 protected:
  std::vector<std::shared_ptr<VLTMessage>> items_;
  friend class VLTMessage;
  friend struct VLTCodec;
};

template <class T>
class VLTMessageArray : public VLTMessageArrayBase {
 public:
  std::shared_ptr<T> at(size_t i) const { return std::static_pointer_cast<T>(items_.at(i)); }
  std::shared_ptr<T> operator[](size_t i) const { return at(i); }
  void add(std::shared_ptr<T> m) { addMessage(std::move(m)); }
  std::vector<std::shared_ptr<T>> values() const {
    std::vector<std::shared_ptr<T>> out;
    out.reserve(items_.size());
    for (const auto& m : items_) out.push_back(std::static_pointer_cast<T>(m));
    return out;
  }
  void assign(std::vector<std::shared_ptr<T>> values) {
    items_.assign(values.begin(), values.end());
    didChange();
  }
};

template <class T>
std::unique_ptr<VLTRepeatedField> vltNewMessageList() {
  return std::make_unique<VLTMessageArray<T>>();
}

// A record the twin read but does not declare, kept to be written back.
struct VLTUnknownField {
  uint32_t number = 0;
  uint8_t wireType = 0;  // 0 varint, 1 fixed64, 2 length-delimited, 3 group, 5 fixed32
  uint64_t value = 0;    // varint and fixed values
  std::string bytes;     // length-delimited content, or a group's raw content
};

// The value of a property read by name.
using VLTValue = std::variant<std::monostate, int64_t, bool, std::string, std::shared_ptr<VLTMessage>,
                              const VLTRepeatedField*>;

class VLTMessage {
 public:
  explicit VLTMessage(const VLTDescriptor* descriptor);
  virtual ~VLTMessage();
  VLTMessage(const VLTMessage&) = delete;
  VLTMessage& operator=(const VLTMessage&) = delete;

  const VLTDescriptor* messageDescriptor() const { return descriptor_; }

  // Parses into this twin (cleared first). On malformed input returns false, fills the
  // error and leaves the twin empty.
  bool initWithData(std::string_view data, VLTError* error = nullptr);
  // A new twin of the class `descriptor` names, or nullptr and the error.
  static std::shared_ptr<VLTMessage> parseFromData(const VLTDescriptor* descriptor, std::string_view data,
                                                   VLTError* error = nullptr);

  // The encoded bytes (only present fields, ascending field number, then unknown fields).
  std::string data() const;
  // "<VLTStreamRequest 0x...>: {\n    type: 1\n}"
  std::string description() const;
  // Back to the state of a new twin.
  void clear();

  // Property read by name: numbers, enumerations and bools as numbers (booleans as
  // 0 or 1), texts, nested twins, lists. monostate for an unknown name.
  VLTValue valueForKey(std::string_view property);
  std::optional<int64_t> numberForKey(std::string_view property) const;

  // Generic access by field index (used by the generated accessors).
  bool hasField(size_t index) const { return has_[index]; }
  void setHasField(size_t index, bool present);
  int32_t getInt32(size_t index) const { return static_cast<int32_t>(slots_[index].scalar); }
  int64_t getInt64(size_t index) const { return slots_[index].scalar; }
  bool getBool(size_t index) const { return slots_[index].scalar != 0; }
  int32_t getEnum(size_t index) const { return static_cast<int32_t>(slots_[index].scalar); }
  const std::string& getString(size_t index) const { return slots_[index].text; }
  void setInt32(size_t index, int32_t value);
  void setInt64(size_t index, int64_t value);
  void setBool(size_t index, bool value);
  void setEnum(size_t index, int32_t value);  // std::invalid_argument for an undeclared value
  void setString(size_t index, std::string value);
  // The nested twin; an absent one is created empty and attaches itself on its first write.
  std::shared_ptr<VLTMessage> getMessage(size_t index);
  void setMessage(size_t index, std::shared_ptr<VLTMessage> value);
  VLTRepeatedField& repeated(size_t index);
  size_t repeatedCount(size_t index) const;

  // Presence tests for enumeration fields (see Protocpp/MessagePresence.h).
  std::optional<int32_t> presentEnumValue(std::string_view property) const;
  std::optional<int64_t> rejectedEnumValue(uint32_t fieldNumber) const;

  const std::vector<VLTUnknownField>& unknownFields() const { return unknown_; }

  // The backup screens' selection flag: beside the message, never encoded or printed.
  bool isSelected() const { return selected_; }
  void setIsSelected(bool selected) { selected_ = selected; }

 private:
  friend class VLTRepeatedField;
  friend class VLTMessageArrayBase;
  friend struct VLTCodec;
  struct Slot {
    int64_t scalar = 0;
    std::string text;
    std::shared_ptr<VLTMessage> message;
    std::unique_ptr<VLTRepeatedField> list;
  };
  void resetSlot(size_t index);
  void didMutate();
  void attachChild(size_t index, VLTMessage* child);
  VLTRepeatedField& ensureList(size_t index) const;

  const VLTDescriptor* descriptor_;
  mutable std::vector<Slot> slots_;
  std::vector<bool> has_;
  std::vector<VLTUnknownField> unknown_;
  VLTMessage* autocreator_ = nullptr;  // the parent an absent child will attach to
  size_t autocreatorIndex_ = 0;
  bool selected_ = false;
};
