/*
 * Moves values between a model's members and JSON by name, through accessors that the virtual
 * properties() registers anew for each operation. Filling from a dictionary follows the input's
 * keys: a listed name reaches its setter, another goes to the overridable undefined-key hook.
 * Output and archiving walk the property list instead. Accessors bound to a member hold its raw
 * address, so a list must not outlive its model.
 */
#include "Utils/VLBaseModel.h"

#include <fstream>
#include <sstream>

#include "Utils/VLPropertyList.h"
#include "platform/files.h"
#include "platform/user_defaults.h"

using json = nlohmann::json;

const VLModelProperties::Property* VLModelProperties::find(const std::string& name) const {
  // The first match wins, so a name listed by both subclass and base resolves to the subclass's
  // entry when its own are listed first.
  for (const auto& p : list_)
    if (p.name == name) return &p;
  return nullptr;
}

std::optional<json> VLCoder::decodeObject(const std::string& key) const {
  auto it = archive_.find(key);
  if (it == archive_.end()) return std::nullopt;
  // A stored null comes back as a JSON null, distinct from the nullopt of a missing key.
  return *it;
}

std::string VLCoder::data() const {
  std::vector<uint8_t> bytes = json::to_cbor(archive_);
  return std::string(bytes.begin(), bytes.end());
}

std::optional<VLCoder> VLCoder::fromData(const std::string& data) {
  json archive = json::from_cbor(data, /*strict=*/true, /*allow_exceptions=*/false);
  // Malformed bytes give a discarded value instead of an exception; that is not an object either,
  // so this one test covers both cases.
  if (!archive.is_object()) return std::nullopt;
  return VLCoder(std::move(archive));
}

void VLBaseModel::properties(VLModelProperties&) {}

VLModelProperties VLBaseModel::propertyList() const {
  VLModelProperties props;
  // The accessors only read through the getters here; properties() needs a mutable object
  // to bind the setters as well.
  const_cast<VLBaseModel*>(this)->properties(props);
  return props;
}

void VLBaseModel::initWithDic(const json& dic) {
  if (!dic.is_object()) return;
  VLModelProperties props = propertyList();
  for (auto it = dic.begin(); it != dic.end(); ++it) {
    if (const auto* p = props.find(it.key())) {
      // The result is ignored: a string offered to an int64_t member leaves its old value, and the
      // loop goes on to the next key.
      p->set(*it);
    } else {
      setValueForUndefinedKey(*it, it.key());
    }
  }
}

void VLBaseModel::setValue(const json& value, const std::string& key) {
  VLModelProperties props = propertyList();
  if (const auto* p = props.find(key)) {
    p->set(value);
  } else {
    setValueForUndefinedKey(value, key);
  }
}

std::optional<json> VLBaseModel::valueForKey(const std::string& key) const {
  VLModelProperties props = propertyList();
  if (const auto* p = props.find(key)) return p->get();
  return valueForUndefinedKey(key);
}

void VLBaseModel::setValueForUndefinedKey(const json&, const std::string&) {}

std::optional<json> VLBaseModel::valueForUndefinedKey(const std::string&) const { return std::nullopt; }

json VLBaseModel::dictionary() const {
  json dict = json::object();
  const VLModelProperties props = propertyList();
  for (const auto& p : props.list()) dict[p.name] = p.get();
  return dict;
}

bool VLBaseModel::writeToFile(const std::string& path, bool jsonFormat) const {
  if (path.empty()) return false;
  if (jsonFormat) {
    std::string text;
    try {
      text = dictionary().dump(2, ' ', false, json::error_handler_t::strict);
    } catch (const json::exception&) {
      return false;  // not valid UTF-8, or a value JSON can't hold
    }
    return platform::writeFileAtomically(path, text, 0644);
  }
  auto xml = VLPropertyList::xmlData(dictionary());
  if (!xml) return false;
  return platform::writeFileAtomically(path, *xml, 0644);
}

bool VLBaseModel::writeJSONFormatToFile(const std::string& path) const { return writeToFile(path, true); }

std::string VLBaseModel::description() const { return VLPropertyList::oldStyleText(dictionary(), "<null>"); }

void VLBaseModel::encodeWithCoder(VLCoder& coder) const {
  const VLModelProperties props = propertyList();
  for (const auto& p : props.list()) coder.encodeObject(p.get(), p.name);
}

void VLBaseModel::initWithCoder(const VLCoder& coder) {
  const VLModelProperties props = propertyList();
  for (const auto& p : props.list()) {
    auto value = coder.decodeObject(p.name);
    // A missing key is passed on as null. That resets an optional, but an int64_t setter refuses
    // null and keeps what it held, so decoding into a used object can leave old numbers.
    p.set(value ? *value : json());
  }
}

std::optional<json> VLBaseModel::dictionaryWithContentsOfFile(const std::string& path) {
  auto read = platform::readWholeFile(path);
  if (!read) return std::nullopt;
  const std::string& content = *read;
  json j = json::parse(content, nullptr, /*allow_exceptions=*/false);
  // JSON is tried first and returned whatever its kind, so a file holding just 42 yields a number;
  // only text that fails to parse goes to the property-list parser.
  if (!j.is_discarded()) return j;
  return VLPropertyList::parse(content);
}
