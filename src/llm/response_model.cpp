/*
 * Turns a response model into the schema dialects the providers ask for and checks a decoded
 * answer against it. Checker walks the model and the answer side by side, rebuilding a new object
 * from the model's fields, and throws ResponseModelError on the first field at fault with its
 * dotted path. strict_schema and strict_object_schema call each other for nested lists and models,
 * as do the two Gemini builders. make validates names and uniqueness before any model exists, so
 * the schema and check code can assume well-formed fields.
 */
#include "llm/response_model.h"

#include <cmath>
#include <limits>
#include <unordered_set>
#include <utility>

namespace drovik {
namespace {

// `allow_dot` is true only for field names; model names must not contain a dot.
bool is_name_char(char c, bool allow_dot) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-' ||
         (allow_dot && c == '.');
}

bool is_valid_name(std::string_view name, bool allow_dot) {
  // An empty name and one longer than 64 characters are both refused before any character is
  // looked at.
  if (name.empty() || name.size() > 64) return false;
  for (char c : name)
    if (!is_name_char(c, allow_dot)) return false;
  return true;
}

// What a JSON value is, in the words of the error messages.
std::string_view json_kind(const Json& value) {
  switch (value.type()) {
    case Json::value_t::null:
      return "null";
    case Json::value_t::object:
      return "an object";
    case Json::value_t::array:
      return "a list";
    case Json::value_t::string:
      return "text";
    case Json::value_t::boolean:
      return "a boolean";
    case Json::value_t::number_integer:
    case Json::value_t::number_unsigned:
    case Json::value_t::number_float:
      return "a number";
    // Reached for types outside the listed ones, such as a discarded value.
    default:
      return "an unreadable value";
  }
}

std::string_view expected_kind(FieldType::Kind kind) {
  switch (kind) {
    case FieldType::Kind::TEXT:
      return "text";
    case FieldType::Kind::INTEGER:
      return "an integer";
    case FieldType::Kind::NUMBER:
      return "a number";
    case FieldType::Kind::BOOLEAN:
      return "a boolean";
    case FieldType::Kind::LIST:
      return "a list";
    case FieldType::Kind::MODEL:
      return "an object";
  }
  // Only reached for a value outside the enum.
  return "?";
}

// The root path is empty, so its fields get bare names; "functions[2]" and "name" give
// "functions[2].name".
std::string join_path(const std::string& parent, std::string_view field) {
  return parent.empty() ? std::string(field) : parent + "." + std::string(field);
}

// Holds the root model so that a failure deep inside a nested model still names the outermost
// model in its message.
class Checker {
 public:
  explicit Checker(const ResponseModel& root) : root_(root) {}

  // Only the model's fields are copied, in the model's order, so any extra key in `value` is
  // dropped; a missing field fails at its own path.
  Json object(const ResponseModel& model, const Json& value, const std::string& path) const {
    if (!value.is_object()) fail(path, "should be an object, not " + std::string(json_kind(value)));
    Json out = Json::object();
    for (const Field& field : model.fields()) {
      std::string at = join_path(path, field.name);
      auto found = value.find(field.name);
      if (found == value.end()) fail(at, "is missing");
      out[field.name] = check(field.type, *found, at);
    }
    return out;
  }

 private:
  // A leaf that fits is returned as it is; a list or nested model is rebuilt so that its own extra
  // keys are dropped too.
  Json check(const FieldType& type, const Json& value, const std::string& path) const {
    switch (type.kind()) {
      case FieldType::Kind::TEXT:
        if (value.is_string()) return value;
        break;
      case FieldType::Kind::BOOLEAN:
        if (value.is_boolean()) return value;
        break;
      case FieldType::Kind::NUMBER:
        // Accepts integers as well as fractions.
        if (value.is_number()) return value;
        break;
      case FieldType::Kind::INTEGER:
        // 3.0 becomes 3; 3.5 and 1e16 fall through to the failure below.
        if (value.is_number_integer()) return value;
        if (value.is_number_float()) {
          double number = value.get<double>();
          // Some services write every number with a fraction; a whole one is still an integer.
          if (std::isfinite(number) && std::trunc(number) == number && std::fabs(number) < 9.0e15)
            return Json(static_cast<std::int64_t>(number));
        }
        break;
      case FieldType::Kind::LIST:
        if (value.is_array()) {
          Json out = Json::array();
          for (std::size_t i = 0; i < value.size(); ++i)
            out.push_back(check(type.element(), value[i], path + "[" + std::to_string(i) + "]"));
          return out;
        }
        break;
      case FieldType::Kind::MODEL:
        return object(type.nested(), value, path);
    }
    // Every case that did not return ends here; fail never returns.
    fail(path, "should be " + std::string(expected_kind(type.kind())) + ", not " + std::string(json_kind(value)));
  }

  [[noreturn]] void fail(const std::string& path, const std::string& problem) const {
    // A failure at the root reads, for example, "answer does not fit Questions: the answer should
    // be an object, not a list".
    std::string subject = path.empty() ? "the answer" : path;
    throw ResponseModelError("answer does not fit " + root_.name() + ": " + subject + " " + problem);
  }

  const ResponseModel& root_;
};

// Declared ahead because it and strict_object_schema call each other.
Json strict_schema(const FieldType& type);

// Every field goes into `required` and no other property is allowed, as strict mode needs.
Json strict_object_schema(const ResponseModel& model) {
  Json properties = Json::object();
  Json required = Json::array();
  for (const Field& field : model.fields()) {
    properties[field.name] = strict_schema(field.type);
    required.push_back(field.name);
  }
  return Json{{"type", "object"},
              {"properties", std::move(properties)},
              {"required", std::move(required)},
              {"additionalProperties", false}};
}

Json strict_schema(const FieldType& type) {
  switch (type.kind()) {
    case FieldType::Kind::TEXT:
      return Json{{"type", "string"}};
    case FieldType::Kind::INTEGER:
      return Json{{"type", "integer"}};
    case FieldType::Kind::NUMBER:
      return Json{{"type", "number"}};
    case FieldType::Kind::BOOLEAN:
      return Json{{"type", "boolean"}};
    case FieldType::Kind::LIST:
      return Json{{"type", "array"}, {"items", strict_schema(type.element())}};
    case FieldType::Kind::MODEL:
      return strict_object_schema(type.nested());
  }
  return Json::object();
}

Json gemini_type_schema(const FieldType& type);

// Same walk as strict_object_schema, but in Gemini's upper-case type names and without
// `additionalProperties`.
Json gemini_object_schema(const ResponseModel& model) {
  Json properties = Json::object();
  Json names = Json::array();
  for (const Field& field : model.fields()) {
    properties[field.name] = gemini_type_schema(field.type);
    names.push_back(field.name);
  }
  // Gemini orders generated properties alphabetically unless told otherwise; the models'
  // field order is the order the prompts show, so state it.
  return Json{
      {"type", "OBJECT"}, {"properties", std::move(properties)}, {"required", names}, {"propertyOrdering", names}};
}

Json gemini_type_schema(const FieldType& type) {
  switch (type.kind()) {
    case FieldType::Kind::TEXT:
      return Json{{"type", "STRING"}};
    case FieldType::Kind::INTEGER:
      return Json{{"type", "INTEGER"}};
    case FieldType::Kind::NUMBER:
      return Json{{"type", "NUMBER"}};
    case FieldType::Kind::BOOLEAN:
      return Json{{"type", "BOOLEAN"}};
    case FieldType::Kind::LIST:
      return Json{{"type", "ARRAY"}, {"items", gemini_type_schema(type.element())}};
    case FieldType::Kind::MODEL:
      return gemini_object_schema(type.nested());
  }
  return Json::object();
}

}  // namespace

FieldType FieldType::list_of(FieldType element) {
  FieldType type(Kind::LIST);
  // The element lives behind a shared pointer because a type cannot hold itself by value; copies
  // of the FieldType share it.
  type.element_ = std::make_shared<const FieldType>(std::move(element));
  return type;
}

FieldType FieldType::model(ResponseModelPtr model) {
  if (!model) throw std::invalid_argument("a nested response model must not be null");
  FieldType type(Kind::MODEL);
  type.model_ = std::move(model);
  return type;
}

ResponseModel::ResponseModel(std::string name, std::vector<Field> fields)
    : name_(std::move(name)), fields_(std::move(fields)) {}

ResponseModelPtr ResponseModel::make(std::string name, std::vector<Field> fields) {
  if (!is_valid_name(name, false))
    throw std::invalid_argument("response model name \"" + name + "\" must be 1 to 64 of [A-Za-z0-9_-]");
  if (fields.empty()) throw std::invalid_argument("response model " + name + " has no fields");
  // The set catches a repeated field name; the first repeat found throws.
  std::unordered_set<std::string> seen;
  for (const Field& field : fields) {
    if (!is_valid_name(field.name, true))
      throw std::invalid_argument("field name \"" + field.name + "\" of response model " + name +
                                  " must be 1 to 64 of [A-Za-z0-9_.-]");
    if (!seen.insert(field.name).second)
      throw std::invalid_argument("response model " + name + " declares field " + field.name + " twice");
  }
  // The constructor is private, so every model has passed the checks above.
  return ResponseModelPtr(new ResponseModel(std::move(name), std::move(fields)));
}

ResponseModelPtr ResponseModel::extend(std::string name, std::vector<Field> more) const {
  // The base fields are copied and then validated again through make, so a name in `more` that
  // repeats a base field is refused.
  std::vector<Field> fields = fields_;
  fields.insert(fields.end(), std::make_move_iterator(more.begin()), std::make_move_iterator(more.end()));
  return make(std::move(name), std::move(fields));
}

Json ResponseModel::json_schema() const { return strict_object_schema(*this); }

Json ResponseModel::openai_schema() const { return Json{{"name", name_}, {"strict", true}, {"schema", json_schema()}}; }

Json ResponseModel::gemini_schema() const { return gemini_object_schema(*this); }

// Starts at the root with an empty path, so errors at the top level name "the answer".
Json ResponseModel::parse(const Json& answer) const { return Checker(*this).object(*this, answer, ""); }

Json ResponseModel::parse_text(std::string_view json_text) const {
  // No exception: nlohmann's parse-error text quotes the input, and answers can hold anything.
  Json answer = Json::parse(json_text.begin(), json_text.end(), nullptr, false);
  // The message names only the model, never the answer's text.
  if (answer.is_discarded()) throw ResponseModelError("answer for " + name_ + " is not valid JSON");
  return parse(answer);
}

}  // namespace drovik
