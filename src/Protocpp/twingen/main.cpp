// protoc-gen-vlt: writes the VLT twin classes of a .proto file.
//
// For every message a thin class over VLTMessage with its static field table and typed
// property accessors; for every enumeration a twin enumeration with its validity test and
// descriptor. All names come from the rules in Protocpp/VLTNaming.h.
//
// Output: <name>.vlt.h and <name>.vlt.cc next to each other.

#include <google/protobuf/compiler/code_generator.h>
#include <google/protobuf/compiler/plugin.h>
#include <google/protobuf/descriptor.h>
#include <google/protobuf/descriptor.pb.h>
#include <google/protobuf/io/printer.h>
#include <google/protobuf/io/zero_copy_stream.h>

#include <algorithm>
#include <map>
#include <memory>
#include <set>
#include <sstream>
#include <string>

#include "Protocpp/CQuoted.h"
#include "Protocpp/VLTNaming.h"

namespace pb = google::protobuf;

namespace {

const std::set<std::string>& cppKeywords() {
  static const std::set<std::string> k = {
      "alignas", "alignof", "and", "asm", "auto", "bool", "break", "case", "catch", "char", "class", "const",
      "constexpr", "continue", "default", "delete", "do", "double", "else", "enum", "explicit", "export",
      "extern", "false", "float", "for", "friend", "goto", "if", "inline", "int", "long", "mutable",
      "namespace", "new", "noexcept", "not", "nullptr", "operator", "or", "private", "protected", "public",
      "register", "return", "short", "signed", "sizeof", "static", "struct", "switch", "template", "this",
      "throw", "true", "try", "typedef", "typeid", "typename", "union", "unsigned", "using", "virtual", "void",
      "volatile", "while", "xor"};
  return k;
}

// Names that the VLTMessage base already uses.
const std::set<std::string>& reservedMembers() {
  static const std::set<std::string> r = {"data",        "description", "clear",      "message",
                                          "descriptor",  "hasField",    "repeated",   "isSelected",
                                          "valueForKey", "numberForKey", "initWithData", "parseFromData",
                                          "unknownFields", "messageDescriptor"};
  return r;
}

struct FieldNames {
  std::string property;
  std::string has;
  std::string setter;
  std::string setHas;
  std::string count;
  std::string text;
  bool custom = false;
};

FieldNames namesOf(const pb::FieldDescriptor* f) {
  FieldNames n;
  n.property = vlt_naming::propertyName(f->name(), f->is_repeated());
  n.has = vlt_naming::hasName(n.property);
  n.setter = vlt_naming::setterName(n.property);
  n.setHas = vlt_naming::setterName(n.has);
  n.count = n.property + "_Count";
  n.text = vlt_naming::textNameFromProperty(n.property, f->is_repeated());
  n.custom = n.text != f->name();
  return n;
}

class TwinGenerator : public pb::compiler::CodeGenerator {
 public:
  bool Generate(const pb::FileDescriptor* file, const std::string&, pb::compiler::GeneratorContext* context,
                std::string* error) const override {
    prefix_ = file->options().objc_class_prefix();
    if (prefix_.empty()) {
      *error = "the file sets no objc_class_prefix for the twin classes";
      return false;
    }
    if (!check(file, error)) return false;
    std::string base = file->name();
    if (base.size() > 6 && base.compare(base.size() - 6, 6, ".proto") == 0) base.resize(base.size() - 6);
    {
      std::unique_ptr<pb::io::ZeroCopyOutputStream> out(context->Open(base + ".vlt.h"));
      pb::io::Printer p(out.get(), '$');
      header(file, p);
    }
    {
      std::unique_ptr<pb::io::ZeroCopyOutputStream> out(context->Open(base + ".vlt.cc"));
      pb::io::Printer p(out.get(), '$');
      source(file, base, p);
    }
    return true;
  }

 private:
  mutable std::string prefix_;

  std::string className(const pb::Descriptor* d) const { return prefix_ + d->name(); }
  std::string enumName(const pb::EnumDescriptor* e) const { return prefix_ + e->name(); }

  bool check(const pb::FileDescriptor* file, std::string* error) const {
    for (int i = 0; i < file->message_type_count(); ++i) {
      const auto* d = file->message_type(i);
      if (d->nested_type_count() || d->enum_type_count() || d->extension_count() || d->oneof_decl_count()) {
        *error = d->name() + ": nested types, extensions and oneofs have no twin form";
        return false;
      }
      std::set<std::string> used;
      for (int k = 0; k < d->field_count(); ++k) {
        const auto* f = d->field(k);
        const auto n = namesOf(f);
        if (cppKeywords().count(n.property) || reservedMembers().count(n.property)) {
          *error = d->name() + "." + f->name() + ": property name " + n.property + " is reserved";
          return false;
        }
        for (const auto& name : {n.property, n.has, n.setter, n.setHas, n.count})
          if (!used.insert(name).second) {
            *error = d->name() + "." + f->name() + ": the twin name " + name + " occurs twice";
            return false;
          }
        switch (f->type()) {
          case pb::FieldDescriptor::TYPE_INT32:
          case pb::FieldDescriptor::TYPE_INT64:
          case pb::FieldDescriptor::TYPE_BOOL:
          case pb::FieldDescriptor::TYPE_STRING:
          case pb::FieldDescriptor::TYPE_BYTES:
          case pb::FieldDescriptor::TYPE_ENUM:
          case pb::FieldDescriptor::TYPE_MESSAGE: break;
          default:
            *error = d->name() + "." + f->name() + ": type " + f->type_name() + " has no twin form";
            return false;
        }
        if (f->is_required()) {
          *error = d->name() + "." + f->name() + ": required fields have no twin form";
          return false;
        }
      }
    }
    return true;
  }

  static const char* dataType(const pb::FieldDescriptor* f) {
    switch (f->type()) {
      case pb::FieldDescriptor::TYPE_INT32: return "VLTDataType::Int32";
      case pb::FieldDescriptor::TYPE_INT64: return "VLTDataType::Int64";
      case pb::FieldDescriptor::TYPE_BOOL: return "VLTDataType::Bool";
      case pb::FieldDescriptor::TYPE_STRING: return "VLTDataType::String";
      case pb::FieldDescriptor::TYPE_BYTES: return "VLTDataType::Bytes";
      case pb::FieldDescriptor::TYPE_ENUM: return "VLTDataType::Enum";
      default: return "VLTDataType::Message";
    }
  }

  std::string scalarCppType(const pb::FieldDescriptor* f) const {
    switch (f->type()) {
      case pb::FieldDescriptor::TYPE_INT32: return "int32_t";
      case pb::FieldDescriptor::TYPE_INT64: return "int64_t";
      case pb::FieldDescriptor::TYPE_BOOL: return "bool";
      case pb::FieldDescriptor::TYPE_ENUM: return enumName(f->enum_type());
      default: return "std::string";
    }
  }

  std::string listType(const pb::FieldDescriptor* f) const {
    switch (f->type()) {
      case pb::FieldDescriptor::TYPE_INT32: return "VLTInt32Array";
      case pb::FieldDescriptor::TYPE_INT64: return "VLTInt64Array";
      case pb::FieldDescriptor::TYPE_BOOL: return "VLTBoolArray";
      case pb::FieldDescriptor::TYPE_ENUM: return "VLTEnumArray";
      case pb::FieldDescriptor::TYPE_MESSAGE: return "VLTMessageArray<" + className(f->message_type()) + ">";
      default: return "VLTStringArray";
    }
  }

  std::string listElement(const pb::FieldDescriptor* f) const {
    switch (f->type()) {
      case pb::FieldDescriptor::TYPE_INT32:
      case pb::FieldDescriptor::TYPE_ENUM: return "int32_t";
      case pb::FieldDescriptor::TYPE_INT64: return "int64_t";
      case pb::FieldDescriptor::TYPE_BOOL: return "bool";
      case pb::FieldDescriptor::TYPE_MESSAGE: return "std::shared_ptr<" + className(f->message_type()) + ">";
      default: return "std::string";
    }
  }

  // Fields in ascending field number: the order of the field table.
  static std::vector<const pb::FieldDescriptor*> tableOrder(const pb::Descriptor* d) {
    std::vector<const pb::FieldDescriptor*> out;
    for (int k = 0; k < d->field_count(); ++k) out.push_back(d->field(k));
    std::sort(out.begin(), out.end(),
              [](const pb::FieldDescriptor* a, const pb::FieldDescriptor* b) { return a->number() < b->number(); });
    return out;
  }

  void header(const pb::FileDescriptor* file, pb::io::Printer& p) const {
    p.Print("// Generated by protoc-gen-vlt from $file$. Do not edit.\n#pragma once\n\n", "file", file->name());
    p.Print("#include <cstdint>\n#include <memory>\n#include <string>\n#include <string_view>\n#include <vector>\n\n");
    p.Print("#include \"Protocpp/VLTMessage.h\"\n\n");
    for (int i = 0; i < file->enum_type_count(); ++i) {
      const auto* e = file->enum_type(i);
      const std::string en = enumName(e);
      p.Print("enum $name$ : int32_t {\n", "name", en);
      for (int k = 0; k < e->value_count(); ++k) {
        p.Print("  $name$_$short$ = $num$,\n", "name", en, "short", vlt_naming::enumShortName(e->value(k)->name()),
                "num", std::to_string(e->value(k)->number()));
      }
      p.Print("};\n");
      p.Print("bool $name$_IsValidValue(int32_t value);\nconst VLTEnumDescriptor* $name$_EnumDescriptor();\n\n", "name",
              en);
    }
    for (int i = 0; i < file->message_type_count(); ++i) p.Print("class $c$;\n", "c", className(file->message_type(i)));
    p.Print("\n// Every twin class descriptor and twin enumeration descriptor of the file, in schema order.\n");
    p.Print("const std::vector<const VLTDescriptor*>& VLTTavikdeskAllDescriptors();\n");
    p.Print("const std::vector<const VLTEnumDescriptor*>& VLTTavikdeskAllEnumDescriptors();\n\n");
    for (int i = 0; i < file->message_type_count(); ++i) messageClass(file->message_type(i), p);
  }

  void messageClass(const pb::Descriptor* d, pb::io::Printer& p) const {
    const std::string c = className(d);
    p.Print("class $c$ final : public VLTMessage {\n public:\n", "c", c);
    p.Print("  $c$();\n", "c", c);
    p.Print("  static const VLTDescriptor* descriptor();\n");
    p.Print("  static std::shared_ptr<$c$> message() { return std::make_shared<$c$>(); }\n", "c", c);
    p.Print(
        "  static std::shared_ptr<$c$> parseFromData(std::string_view data, VLTError* error = nullptr) {\n"
        "    auto m = std::make_shared<$c$>();\n"
        "    if (!m->initWithData(data, error)) return nullptr;\n"
        "    return m;\n"
        "  }\n",
        "c", c);
    const auto fields = tableOrder(d);
    for (size_t i = 0; i < fields.size(); ++i) {
      const auto* f = fields[i];
      const auto n = namesOf(f);
      std::map<std::string, std::string> v = {{"p", n.property}, {"has", n.has},     {"set", n.setter},
                                              {"count", n.count}, {"i", std::to_string(i)},
                                              {"name", f->name()}, {"num", std::to_string(f->number())}};
      p.Print(v, "\n  // $num$: $name$\n");
      if (f->is_repeated()) {
        v["list"] = listType(f);
        v["elem"] = listElement(f);
        if (f->type() == pb::FieldDescriptor::TYPE_MESSAGE) {
          // Bodies in the source file, where every twin class is complete.
          p.Print(v,
                  "  $list$& $p$();\n"
                  "  void $set$(std::vector<$elem$> values);\n"
                  "  size_t $count$() const { return repeatedCount($i$); }\n");
          continue;
        }
        p.Print(v,
                "  $list$& $p$() { return static_cast<$list$&>(repeated($i$)); }\n"
                "  void $set$(std::vector<$elem$> values) { $p$().assign(std::move(values)); }\n"
                "  size_t $count$() const { return repeatedCount($i$); }\n");
        continue;
      }
      switch (f->type()) {
        case pb::FieldDescriptor::TYPE_MESSAGE:
          v["t"] = className(f->message_type());
          p.Print(v,
                  "  std::shared_ptr<$t$> $p$();\n"
                  "  void $set$(std::shared_ptr<$t$> value);\n");
          break;
        case pb::FieldDescriptor::TYPE_ENUM:
          v["t"] = enumName(f->enum_type());
          p.Print(v,
                  "  $t$ $p$() const { return static_cast<$t$>(getEnum($i$)); }\n"
                  "  void $set$(int32_t value) { setEnum($i$, value); }\n");
          break;
        case pb::FieldDescriptor::TYPE_STRING:
        case pb::FieldDescriptor::TYPE_BYTES:
          p.Print(v,
                  "  const std::string& $p$() const { return getString($i$); }\n"
                  "  void $set$(std::string value) { setString($i$, std::move(value)); }\n");
          break;
        default: {
          v["t"] = scalarCppType(f);
          const char* kind = f->type() == pb::FieldDescriptor::TYPE_INT32   ? "Int32"
                             : f->type() == pb::FieldDescriptor::TYPE_INT64 ? "Int64"
                                                                             : "Bool";
          v["k"] = kind;
          p.Print(v,
                  "  $t$ $p$() const { return get$k$($i$); }\n"
                  "  void $set$($t$ value) { set$k$($i$, value); }\n");
        }
      }
      v["sethas"] = n.setHas;
      p.Print(v,
              "  bool $has$() const { return hasField($i$); }\n"
              "  void $sethas$(bool present) { setHasField($i$, present); }\n");
    }
    p.Print("};\n\n");
  }

  void source(const pb::FileDescriptor* file, const std::string& base, pb::io::Printer& p) const {
    p.Print("// Generated by protoc-gen-vlt from $file$. Do not edit.\n", "file", file->name());
    std::string headerName = base + ".vlt.h";
    auto slash = headerName.rfind('/');
    if (slash != std::string::npos) headerName = headerName.substr(slash + 1);
    p.Print("#include \"$h$\"\n\n#include <iterator>\n\n", "h", headerName);
    for (int i = 0; i < file->enum_type_count(); ++i) {
      const auto* e = file->enum_type(i);
      const std::string en = enumName(e);
      p.Print("bool $name$_IsValidValue(int32_t value) {\n  switch (value) {\n", "name", en);
      for (int k = 0; k < e->value_count(); ++k)
        p.Print("    case $n$:\n", "n", std::to_string(e->value(k)->number()));
      p.Print("      return true;\n    default:\n      return false;\n  }\n}\n\n");
      p.Print("const VLTEnumDescriptor* $name$_EnumDescriptor() {\n  static const VLTEnumDescriptor::Value values[] = {\n",
              "name", en);
      for (int k = 0; k < e->value_count(); ++k) {
        const auto shortName = vlt_naming::enumShortName(e->value(k)->name());
        const auto derived = vlt_naming::enumTextNameFromShort(shortName);
        p.Print("      {$s$, $n$, $t$},\n", "s", vlt_text::cQuoted(shortName), "n",
                std::to_string(e->value(k)->number()), "t",
                derived == e->value(k)->name() ? "nullptr" : vlt_text::cQuoted(e->value(k)->name()));
      }
      p.Print(
          "  };\n  static const VLTEnumDescriptor descriptor(\"$name$\", values, std::size(values), "
          "&$name$_IsValidValue);\n  return &descriptor;\n}\n\n",
          "name", en);
    }
    for (int i = 0; i < file->message_type_count(); ++i) {
      const auto* d = file->message_type(i);
      const std::string c = className(d);
      p.Print("$c$::$c$() : VLTMessage(descriptor()) {}\n\n", "c", c);
      const auto ordered = tableOrder(d);
      for (size_t i = 0; i < ordered.size(); ++i) {
        const auto* f = ordered[i];
        if (f->type() != pb::FieldDescriptor::TYPE_MESSAGE) continue;
        const auto n = namesOf(f);
        std::map<std::string, std::string> v = {{"c", c},          {"p", n.property},
                                                {"set", n.setter}, {"i", std::to_string(i)},
                                                {"t", className(f->message_type())}};
        if (f->is_repeated()) {
          v["list"] = listType(f);
          p.Print(v,
                  "$list$& $c$::$p$() { return static_cast<$list$&>(repeated($i$)); }\n"
                  "void $c$::$set$(std::vector<std::shared_ptr<$t$>> values) { $p$().assign(std::move(values)); }\n\n");
        } else {
          p.Print(v,
                  "std::shared_ptr<$t$> $c$::$p$() { return std::static_pointer_cast<$t$>(getMessage($i$)); }\n"
                  "void $c$::$set$(std::shared_ptr<$t$> value) { setMessage($i$, std::move(value)); }\n\n");
        }
      }
      p.Print("const VLTDescriptor* $c$::descriptor() {\n  static const VLTFieldDescription fields[] = {\n", "c", c);
      for (const auto* f : tableOrder(d)) {
        const auto n = namesOf(f);
        std::string defNumber = "0", defText = "nullptr";
        switch (f->cpp_type()) {
          case pb::FieldDescriptor::CPPTYPE_INT32: defNumber = std::to_string(f->default_value_int32()); break;
          case pb::FieldDescriptor::CPPTYPE_INT64:
            defNumber = std::to_string(f->default_value_int64()) + "LL";
            break;
          case pb::FieldDescriptor::CPPTYPE_BOOL: defNumber = f->default_value_bool() ? "1" : "0"; break;
          case pb::FieldDescriptor::CPPTYPE_ENUM:
            defNumber = std::to_string(f->default_value_enum()->number());
            break;
          case pb::FieldDescriptor::CPPTYPE_STRING:
            if (!f->default_value_string().empty()) defText = vlt_text::cQuoted(f->default_value_string());
            break;
          default: break;
        }
        std::map<std::string, std::string> v = {
            {"p", vlt_text::cQuoted(n.property)},
            {"num", std::to_string(f->number())},
            {"rep", f->is_repeated() ? "true" : "false"},
            {"type", dataType(f)},
            {"hasdef", f->has_default_value() ? "true" : "false"},
            {"custom", n.custom ? "true" : "false"},
            {"dn", defNumber},
            {"dt", defText},
            {"en", f->type() == pb::FieldDescriptor::TYPE_ENUM ? "&" + enumName(f->enum_type()) + "_EnumDescriptor"
                                                                : "nullptr"},
            {"md", f->type() == pb::FieldDescriptor::TYPE_MESSAGE ? "&" + className(f->message_type()) + "::descriptor"
                                                                   : "nullptr"},
            {"tn", n.custom ? vlt_text::cQuoted(f->name()) : "nullptr"},
            {"ml", f->type() == pb::FieldDescriptor::TYPE_MESSAGE && f->is_repeated()
                       ? "&vltNewMessageList<" + className(f->message_type()) + ">"
                       : "nullptr"}};
        p.Print(v, "      {$p$, $num$, $rep$, $type$, $hasdef$, $custom$, $dn$, $dt$, $en$, $md$, $tn$, $ml$},\n");
      }
      p.Print(
          "  };\n  static const VLTDescriptor descriptor(\"$c$\", \"$s$\", fields, std::size(fields),\n"
          "      []() -> std::shared_ptr<VLTMessage> { return std::make_shared<$c$>(); });\n  return &descriptor;\n}\n\n",
          "c", c, "s", d->name());
    }
    p.Print("const std::vector<const VLTDescriptor*>& VLTTavikdeskAllDescriptors() {\n");
    p.Print("  static const std::vector<const VLTDescriptor*> all = {\n");
    for (int i = 0; i < file->message_type_count(); ++i)
      p.Print("      $c$::descriptor(),\n", "c", className(file->message_type(i)));
    p.Print("  };\n  return all;\n}\n\n");
    p.Print("const std::vector<const VLTEnumDescriptor*>& VLTTavikdeskAllEnumDescriptors() {\n");
    p.Print("  static const std::vector<const VLTEnumDescriptor*> all = {\n");
    for (int i = 0; i < file->enum_type_count(); ++i)
      p.Print("      $e$_EnumDescriptor(),\n", "e", enumName(file->enum_type(i)));
    p.Print("  };\n  return all;\n}\n");
  }
};

}  // namespace

int main(int argc, char* argv[]) {
  TwinGenerator generator;
  return pb::compiler::PluginMain(argc, argv, &generator);
}
