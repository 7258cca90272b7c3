// Reflection over the request messages for the status document (see status_json.h).
#include "service/status_json.h"

#include <cctype>
#include <string>

namespace tolvar::service {
namespace {

using google::protobuf::FieldDescriptor;
using google::protobuf::Message;
using google::protobuf::Reflection;

// "room_composite" -> "RoomComposite".
std::string camel(const std::string& snake) {
  // An underscore just raises the letter after it, so leading, doubled and trailing ones vanish:
  // "a__b_" gives "AB".
  std::string out;
  bool up = true;
  for (char c : snake) {
    if (c == '_') {
      up = true;
      continue;
    }
    out += up ? static_cast<char>(std::toupper(static_cast<unsigned char>(c))) : c;
    up = false;
  }
  return out;
}

// Padded base64 for bytes fields, since a JSON string has to be valid UTF-8. "Man" gives "TWFu",
// "Ma" gives "TWE=" and "M" gives "TQ=="; empty input gives an empty string.
std::string base64(const std::string& in) {
  static const char* tbl = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  size_t i = 0;
  // The addition stays on the left because the size is unsigned: in.size() - 2 would wrap for
  // inputs under two bytes. Three bytes fill 24 bits, so v >> 18 is at most 63 and needs no mask.
  for (; i + 2 < in.size(); i += 3) {
    uint32_t v = (uint8_t(in[i]) << 16) | (uint8_t(in[i + 1]) << 8) | uint8_t(in[i + 2]);
    out += tbl[v >> 18];
    out += tbl[(v >> 12) & 63];
    out += tbl[(v >> 6) & 63];
    out += tbl[v & 63];
  }
  if (i + 1 == in.size()) {
    uint32_t v = uint8_t(in[i]) << 16;
    out += tbl[v >> 18];
    out += tbl[(v >> 12) & 63];
    out += "==";
  } else if (i + 2 == in.size()) {
    uint32_t v = (uint8_t(in[i]) << 16) | (uint8_t(in[i + 1]) << 8);
    out += tbl[v >> 18];
    out += tbl[(v >> 12) & 63];
    out += tbl[(v >> 6) & 63];
    out += '=';
  }
  return out;
}

// Reads element `index` of a repeated field, or the singular field when index is negative.
// Reflection treats the wrong getter for a field as a fatal error, so -1 must go with singular
// fields and an index with repeated ones.
nlohmann::json scalar(const Message& m, const Reflection* r, const FieldDescriptor* f, int index) {
  const bool rep = index >= 0;
  switch (f->cpp_type()) {
    case FieldDescriptor::CPPTYPE_INT32: return rep ? r->GetRepeatedInt32(m, f, index) : r->GetInt32(m, f);
    case FieldDescriptor::CPPTYPE_INT64: return rep ? r->GetRepeatedInt64(m, f, index) : r->GetInt64(m, f);
    case FieldDescriptor::CPPTYPE_UINT32: return rep ? r->GetRepeatedUInt32(m, f, index) : r->GetUInt32(m, f);
    case FieldDescriptor::CPPTYPE_UINT64: return rep ? r->GetRepeatedUInt64(m, f, index) : r->GetUInt64(m, f);
    case FieldDescriptor::CPPTYPE_DOUBLE: return rep ? r->GetRepeatedDouble(m, f, index) : r->GetDouble(m, f);
    case FieldDescriptor::CPPTYPE_FLOAT: return rep ? r->GetRepeatedFloat(m, f, index) : r->GetFloat(m, f);
    case FieldDescriptor::CPPTYPE_BOOL: return rep ? r->GetRepeatedBool(m, f, index) : r->GetBool(m, f);
    case FieldDescriptor::CPPTYPE_ENUM: return rep ? r->GetRepeatedEnumValue(m, f, index) : r->GetEnumValue(m, f);
    case FieldDescriptor::CPPTYPE_STRING: {
      std::string s = rep ? r->GetRepeatedString(m, f, index) : r->GetString(m, f);
      return f->type() == FieldDescriptor::TYPE_BYTES ? nlohmann::json(base64(s)) : nlohmann::json(s);
    }
    case FieldDescriptor::CPPTYPE_MESSAGE:
      return GenericJSON(rep ? r->GetRepeatedMessage(m, f, index) : r->GetMessage(m, f));
  }
  return nullptr;
}

// Tells GenericJSON which plain values to leave out. Enumerations arrive as numbers, so their
// value 0 is left out too.
bool empty(const nlohmann::json& v) {
  if (v.is_null()) return true;
  if (v.is_string()) return v.get_ref<const std::string&>().empty();
  if (v.is_boolean()) return !v.get<bool>();
  if (v.is_number()) return v == 0;
  return false;
}

}  // namespace

nlohmann::json GenericJSON(const Message& msg) {
  nlohmann::json out = nlohmann::json::object();
  const auto* d = msg.GetDescriptor();
  const auto* r = msg.GetReflection();
  for (int i = 0; i < d->field_count(); ++i) {
    const FieldDescriptor* f = d->field(i);
    // The synthetic oneof behind a proto3 optional field is not returned here, so such a scalar
    // takes the last branch and is dropped when it is 0, even if set explicitly.
    const auto* oneof = f->real_containing_oneof();
    // Map fields also count as repeated; tested later, they would come out as arrays of entries.
    if (f->is_map()) {
      int n = r->FieldSize(msg, f);
      if (n == 0) continue;
      nlohmann::json obj = nlohmann::json::object();
      for (int k = 0; k < n; ++k) {
        const Message& entry = r->GetRepeatedMessage(msg, f, k);
        const auto* ed = entry.GetDescriptor();
        nlohmann::json key = scalar(entry, entry.GetReflection(), ed->field(0), -1);
        // JSON keys must be strings, so key 7 becomes "7". Values skip the empty() test: an entry
        // holding 0 is kept.
        obj[key.is_string() ? key.get<std::string>() : key.dump()] = scalar(entry, entry.GetReflection(), ed->field(1), -1);
      }
      out[f->name()] = obj;
    } else if (f->is_repeated()) {
      int n = r->FieldSize(msg, f);
      if (n == 0) continue;
      nlohmann::json arr = nlohmann::json::array();
      for (int k = 0; k < n; ++k) arr.push_back(scalar(msg, r, f, k));
      out[f->name()] = arr;
    } else if (oneof) {
      // Presence decides here, not the value: a member set to 0 still shows which choice was made.
      // At most one member of a group is set, so none overwrites another.
      if (!r->HasField(msg, f)) continue;
      out[camel(oneof->name())] = nlohmann::json{{camel(f->name()), scalar(msg, r, f, -1)}};
    } else if (f->cpp_type() == FieldDescriptor::CPPTYPE_MESSAGE) {
      if (!r->HasField(msg, f)) continue;
      out[f->name()] = scalar(msg, r, f, -1);
    } else {
      nlohmann::json v = scalar(msg, r, f, -1);
      if (!empty(v)) out[f->name()] = v;
    }
  }
  return out;
}

nlohmann::json RequestJSON(const orvanta::TolvarInfo& info) {
  const auto* d = info.GetDescriptor();
  const auto* r = info.GetReflection();
  const auto* oneof = d->FindOneofByName("request");
  if (!oneof) return nullptr;
  const FieldDescriptor* f = r->GetOneofFieldDescriptor(info, oneof);
  if (!f) return nullptr;
  // GetMessage requires a message field, so every member of the request group has to be a message.
  return nlohmann::json{{camel(f->name()), GenericJSON(r->GetMessage(info, f))}};
}

}  // namespace tolvar::service
