#pragma once
// The base of records that fill themselves from a dictionary (a parsed JSON object), turn
// themselves back into a dictionary of their properties, archive themselves property by
// property, and write themselves as JSON text or as a property list.
//
// A subclass lists its properties by overriding properties(): its own first, in order,
// then those of its base class:
//
//   class VLBackupHeader : public VLBaseModel {
//    public:
//     std::optional<std::string> version;   // unset -> null
//     int64_t size = 0;
//    protected:
//     void properties(VLModelProperties& p) override {
//       p.add("version", version);
//       p.add("size", size);
//       VLBaseModel::properties(p);
//     }
//   };
//
// Supported property types: bool, integers, floating point, std::string, nlohmann::json,
// std::optional<T> (the null marker when unset), std::vector<T>, std::map<std::string, T>,
// other models (by value or std::shared_ptr, as nested dictionaries).

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <type_traits>
#include <vector>

#include <nlohmann/json.hpp>

class VLBaseModel;

namespace vlmodel {

template <class T, class = void>
struct Value;

template <class T>
struct Value<T, std::enable_if_t<std::is_same_v<T, bool>>> {
  static nlohmann::json toJson(const T& v) { return v; }
  static bool fromJson(const nlohmann::json& j, T& out) {
    if (j.is_boolean()) {
      out = j.get<bool>();
      return true;
    }
    if (j.is_number()) {
      out = j.get<double>() != 0.0;
      return true;
    }
    return false;
  }
};

template <class T>
struct Value<T, std::enable_if_t<std::is_integral_v<T> && !std::is_same_v<T, bool>>> {
  static nlohmann::json toJson(const T& v) { return v; }
  static bool fromJson(const nlohmann::json& j, T& out) {
    if (j.is_number_integer() || j.is_number_unsigned()) {
      out = j.get<T>();
      return true;
    }
    if (j.is_number_float()) {
      out = static_cast<T>(j.get<double>());
      return true;
    }
    if (j.is_boolean()) {
      out = j.get<bool>() ? 1 : 0;
      return true;
    }
    return false;
  }
};

template <class T>
struct Value<T, std::enable_if_t<std::is_floating_point_v<T>>> {
  static nlohmann::json toJson(const T& v) { return v; }
  static bool fromJson(const nlohmann::json& j, T& out) {
    if (!j.is_number()) return false;
    out = j.get<T>();
    return true;
  }
};

template <class T>
struct Value<T, std::enable_if_t<std::is_enum_v<T>>> {
  static nlohmann::json toJson(const T& v) { return static_cast<std::underlying_type_t<T>>(v); }
  static bool fromJson(const nlohmann::json& j, T& out) {
    if (!j.is_number()) return false;
    out = static_cast<T>(j.get<std::underlying_type_t<T>>());
    return true;
  }
};

template <>
struct Value<std::string> {
  static nlohmann::json toJson(const std::string& v) { return v; }
  static bool fromJson(const nlohmann::json& j, std::string& out) {
    if (!j.is_string()) return false;
    out = j.get<std::string>();
    return true;
  }
};

template <>
struct Value<nlohmann::json> {
  static nlohmann::json toJson(const nlohmann::json& v) { return v; }
  static bool fromJson(const nlohmann::json& j, nlohmann::json& out) {
    out = j;
    return true;
  }
};

template <class T>
struct Value<std::optional<T>> {
  static nlohmann::json toJson(const std::optional<T>& v) { return v ? Value<T>::toJson(*v) : nlohmann::json(); }
  static bool fromJson(const nlohmann::json& j, std::optional<T>& out) {
    if (j.is_null()) {
      out.reset();
      return true;
    }
    T value{};
    if (!Value<T>::fromJson(j, value)) return false;
    out = std::move(value);
    return true;
  }
};

template <class T>
struct Value<std::vector<T>> {
  static nlohmann::json toJson(const std::vector<T>& v) {
    nlohmann::json out = nlohmann::json::array();
    for (const auto& item : v) out.push_back(Value<T>::toJson(item));
    return out;
  }
  static bool fromJson(const nlohmann::json& j, std::vector<T>& out) {
    if (!j.is_array()) return false;
    std::vector<T> items;
    for (const auto& e : j) {
      T item{};
      if (!Value<T>::fromJson(e, item)) return false;
      items.push_back(std::move(item));
    }
    out = std::move(items);
    return true;
  }
};

template <class T>
struct Value<std::map<std::string, T>> {
  static nlohmann::json toJson(const std::map<std::string, T>& v) {
    nlohmann::json out = nlohmann::json::object();
    for (const auto& [k, item] : v) out[k] = Value<T>::toJson(item);
    return out;
  }
  static bool fromJson(const nlohmann::json& j, std::map<std::string, T>& out) {
    if (!j.is_object()) return false;
    std::map<std::string, T> items;
    for (auto it = j.begin(); it != j.end(); ++it) {
      T item{};
      if (!Value<T>::fromJson(*it, item)) return false;
      items.emplace(it.key(), std::move(item));
    }
    out = std::move(items);
    return true;
  }
};

// Nested models travel as dictionaries.
template <class T>
struct Value<T, std::enable_if_t<std::is_base_of_v<VLBaseModel, T>>> {
  static nlohmann::json toJson(const T& v);
  static bool fromJson(const nlohmann::json& j, T& out);
};

template <class T>
struct Value<std::shared_ptr<T>, std::enable_if_t<std::is_base_of_v<VLBaseModel, T>>> {
  static nlohmann::json toJson(const std::shared_ptr<T>& v);
  static bool fromJson(const nlohmann::json& j, std::shared_ptr<T>& out);
};

}  // namespace vlmodel

// The properties of one model object, in the order of the property walk.
class VLModelProperties {
 public:
  struct Property {
    std::string name;
    std::function<nlohmann::json()> get;
    std::function<bool(const nlohmann::json&)> set;  // false: the value does not fit
  };

  template <class T>
  void add(const std::string& name, T& member) {
    T* m = &member;
    list_.push_back(Property{name, [m] { return vlmodel::Value<T>::toJson(*m); },
                             [m](const nlohmann::json& j) { return vlmodel::Value<T>::fromJson(j, *m); }});
  }
  // A property with its own accessors.
  void add(const std::string& name, std::function<nlohmann::json()> get,
           std::function<bool(const nlohmann::json&)> set) {
    list_.push_back(Property{name, std::move(get), std::move(set)});
  }

  const std::vector<Property>& list() const { return list_; }
  const Property* find(const std::string& name) const;

 private:
  std::vector<Property> list_;
};

// A keyed archive: values stored under names.
class VLCoder {
 public:
  VLCoder() = default;
  explicit VLCoder(nlohmann::json archive) : archive_(std::move(archive)) {}

  void encodeObject(const nlohmann::json& value, const std::string& key) { archive_[key] = value; }
  // Nothing when the archive holds no value under the key.
  std::optional<nlohmann::json> decodeObject(const std::string& key) const;

  const nlohmann::json& archive() const { return archive_; }
  // The archive as bytes (CBOR, which keeps nulls and binary data) and back.
  std::string data() const;
  static std::optional<VLCoder> fromData(const std::string& data);

 private:
  nlohmann::json archive_ = nlohmann::json::object();
};

class VLBaseModel {
 public:
  VLBaseModel() = default;
  VLBaseModel(const VLBaseModel&) = default;
  VLBaseModel& operator=(const VLBaseModel&) = default;
  virtual ~VLBaseModel() = default;

  // Fills the properties from a dictionary, in its order; keys that name no property are
  // ignored, and so are values that don't fit the property's type.
  virtual void initWithDic(const nlohmann::json& dic);

  // Key-value access by property name.
  void setValue(const nlohmann::json& value, const std::string& key);
  std::optional<nlohmann::json> valueForKey(const std::string& key) const;
  virtual void setValueForUndefinedKey(const nlohmann::json& value, const std::string& key);
  virtual std::optional<nlohmann::json> valueForUndefinedKey(const std::string& key) const;

  // Property name -> value (null for an unset value).
  virtual nlohmann::json dictionary() const;

  // Writes dictionary() atomically: as pretty-printed JSON (jsonFormat) or as an XML
  // property list. False without a location or on any failure.
  bool writeToFile(const std::string& path, bool jsonFormat) const;
  bool writeJSONFormatToFile(const std::string& path) const;

  // The dictionary's text form.
  virtual std::string description() const;

  void encodeWithCoder(VLCoder& coder) const;
  void initWithCoder(const VLCoder& coder);

  // Reads a dictionary written by writeToFile (JSON or any property-list form).
  static std::optional<nlohmann::json> dictionaryWithContentsOfFile(const std::string& path);

 protected:
  // Lists the properties: the subclass's own, then its base class's (call the base last).
  virtual void properties(VLModelProperties& props);

  VLModelProperties propertyList() const;
};

namespace vlmodel {

template <class T>
nlohmann::json Value<T, std::enable_if_t<std::is_base_of_v<VLBaseModel, T>>>::toJson(const T& v) {
  return v.dictionary();
}
template <class T>
bool Value<T, std::enable_if_t<std::is_base_of_v<VLBaseModel, T>>>::fromJson(const nlohmann::json& j, T& out) {
  if (!j.is_object()) return false;
  out.initWithDic(j);
  return true;
}
template <class T>
nlohmann::json Value<std::shared_ptr<T>, std::enable_if_t<std::is_base_of_v<VLBaseModel, T>>>::toJson(
    const std::shared_ptr<T>& v) {
  return v ? v->dictionary() : nlohmann::json();
}
template <class T>
bool Value<std::shared_ptr<T>, std::enable_if_t<std::is_base_of_v<VLBaseModel, T>>>::fromJson(
    const nlohmann::json& j, std::shared_ptr<T>& out) {
  if (j.is_null()) {
    out.reset();
    return true;
  }
  if (!j.is_object()) return false;
  auto model = std::make_shared<T>();
  model->initWithDic(j);
  out = std::move(model);
  return true;
}

}  // namespace vlmodel
