#pragma once

// Response models: the shape of a structured LLM answer, declared once at run time and used
// both ways, as the schema each provider is asked to follow and as the check the answer has
// to pass before a caller reads it.
//
//   auto question = ResponseModel::make("Question", {{"question", FieldType::text()}});
//   auto questions = ResponseModel::make("Questions", {{"questions", FieldType::list_of(question)}});
//   Json answer = questions->parse(reply);  // {"questions": [{"question": "..."}, ...]}
//
// Every field is required; there are no defaults, optional fields or unions, because the
// strictest of the providers' schema dialects (OpenAI's strict mode) allows none of them
// without extra ceremony and no caller needs them.

#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"

namespace drovik {

class ResponseModel;
/// Models are immutable once made and shared freely, also between threads.
using ResponseModelPtr = std::shared_ptr<const ResponseModel>;

/// The type of one field: a leaf (text, integer, number, boolean), a list of some type, or a
/// nested model.
class FieldType {
 public:
  enum class Kind { TEXT, INTEGER, NUMBER, BOOLEAN, LIST, MODEL };

  static FieldType text() { return FieldType(Kind::TEXT); }
  static FieldType integer() { return FieldType(Kind::INTEGER); }
  static FieldType number() { return FieldType(Kind::NUMBER); }
  static FieldType boolean() { return FieldType(Kind::BOOLEAN); }
  static FieldType list_of(FieldType element);
  /// A nested model; throws std::invalid_argument for a null model.
  static FieldType model(ResponseModelPtr model);

  /// A nested model, so `list_of(question)` reads as it should.
  FieldType(ResponseModelPtr nested) : FieldType(model(std::move(nested))) {}  // NOLINT: implicit on purpose

  Kind kind() const { return kind_; }
  /// The element type of a list.
  const FieldType& element() const { return *element_; }
  /// The model of a nested-model field.
  const ResponseModel& nested() const { return *model_; }

 private:
  explicit FieldType(Kind kind) : kind_(kind) {}

  Kind kind_;
  std::shared_ptr<const FieldType> element_;
  ResponseModelPtr model_;
};

struct Field {
  std::string name;
  FieldType type;
};

/// An answer that does not fit its model. The message names the model and the path of the
/// first field at fault ("functions[2].name"), never the answer's text.
struct ResponseModelError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

class ResponseModel {
 public:
  /// A model named `name` ([A-Za-z0-9_-], 1 to 64 characters, what every provider accepts
  /// as a schema or tool name) with at least one field; field names are unique and use
  /// [A-Za-z0-9_.-], 1 to 64 characters. Throws std::invalid_argument otherwise.
  static ResponseModelPtr make(std::string name, std::vector<Field> fields);

  /// A new model named `name` with this model's fields followed by `more`.
  ResponseModelPtr extend(std::string name, std::vector<Field> more) const;

  const std::string& name() const { return name_; }
  const std::vector<Field>& fields() const { return fields_; }

  /// JSON Schema of the model in the strict form: every object lists all its properties as
  /// required and forbids others; nested models are written inline. This is Anthropic's
  /// tool `input_schema` as it stands.
  Json json_schema() const;
  /// OpenAI's `response_format.json_schema` value: {"name", "strict": true, "schema"}.
  Json openai_schema() const;
  /// Gemini's `generationConfig.responseSchema`: its OpenAPI subset with upper-case type
  /// names, `required` and `propertyOrdering` in field order.
  Json gemini_schema() const;
  /// Anthropic's tool `input_schema`.
  Json anthropic_schema() const { return json_schema(); }

  /// Checks a decoded answer against the model and returns it as a new plain mapping that
  /// holds exactly the model's fields, in the model's order (keys the model does not name
  /// are dropped). An integer field takes a whole number written with a fraction ("3.0").
  /// Throws ResponseModelError.
  Json parse(const Json& answer) const;
  /// The same for the answer's JSON text.
  Json parse_text(std::string_view json_text) const;

 private:
  ResponseModel(std::string name, std::vector<Field> fields);

  std::string name_;
  std::vector<Field> fields_;
};

}  // namespace drovik
