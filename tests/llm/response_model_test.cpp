/*
 * Tests how a ResponseModel is declared, extended, turned into the OpenAI, Anthropic and Gemini
 * schema forms, and used to check model answers. Every test builds a fresh Models pair: a file
 * summary model that holds a nested function model, both as a list element and as a single field.
 * Parse tests start from good_answer(), which fits that model exactly, and spoil one part per
 * case. Errors must name the model and the dotted, indexed path of the bad field.
 */
#include "llm/response_model.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "fake_services.h"

namespace drovik {
namespace {

using ::testing::HasSubstr;

// The shape of the file summaries: a list of nested models inside a model, plus every leaf.
struct Models {
  // Two text fields only, so the nested schema and ordering checks below can spell it out in full.
  ResponseModelPtr function =
      ResponseModel::make("FunctionModel", {{"name", FieldType::text()}, {"summary", FieldType::text()}});
  // Declares one field of each leaf kind (text, integer, number, boolean), a list of text, a list
  // of nested models and one nested model, in this order. The schema and parse tests expect
  // exactly this order.
  ResponseModelPtr summary =
      ResponseModel::make("FileSummaryModel", {{"summary", FieldType::text()},
                                               {"dependencies", FieldType::list_of(FieldType::text())},
                                               {"functions", FieldType::list_of(function)},
                                               {"lines", FieldType::integer()},
                                               {"score", FieldType::number()},
                                               {"generated", FieldType::boolean()},
                                               {"owner", function}});
};

// Each key holds a value of its declared kind, and functions has two elements. The tests that
// spoil an answer take a new copy each time, so one case's change never reaches the next.
Json good_answer() {
  return Json::parse(R"({"summary": "s", "dependencies": ["a", "b"],
                         "functions": [{"name": "f", "summary": "does f"}, {"name": "g", "summary": "does g"}],
                         "lines": 12, "score": 0.5, "generated": false, "owner": {"name": "o", "summary": "x"}})");
}

// A model name that is empty, has a space or is 65 characters long is refused. So is a model with
// no fields, a repeated field name, a field name with a space, or a null nested model.
TEST(ResponseModelDeclaration, RefusesWhatProvidersWouldRefuse) {
  EXPECT_THROW(ResponseModel::make("", {{"a", FieldType::text()}}), std::invalid_argument);
  EXPECT_THROW(ResponseModel::make("has space", {{"a", FieldType::text()}}), std::invalid_argument);
  EXPECT_THROW(ResponseModel::make(std::string(65, 'm'), {{"a", FieldType::text()}}), std::invalid_argument);
  EXPECT_THROW(ResponseModel::make("Empty", {}), std::invalid_argument);
  EXPECT_THROW(ResponseModel::make("Twice", {{"a", FieldType::text()}, {"a", FieldType::integer()}}),
               std::invalid_argument);
  EXPECT_THROW(ResponseModel::make("BadField", {{"a b", FieldType::text()}}), std::invalid_argument);
  EXPECT_THROW(FieldType::model(nullptr), std::invalid_argument);
  // Letters, digits, underscore and hyphen pass in a model name, and a dot passes in a field name.
  EXPECT_NO_THROW(ResponseModel::make("Ok_model-2", {{"file.path", FieldType::text()}}));
}

TEST(ResponseModelDeclaration, ExtendAppendsFieldsUnderANewName) {
  Models m;
  // extend returns a new model whose extra fields come after the base fields. The base model
  // itself still has its 7 fields.
  auto extended = m.summary->extend("ExtendedFileSummaryModel", {{"filepath", FieldType::text()}});
  EXPECT_EQ(extended->name(), "ExtendedFileSummaryModel");
  ASSERT_EQ(extended->fields().size(), m.summary->fields().size() + 1);
  EXPECT_EQ(extended->fields().back().name, "filepath");
  EXPECT_EQ(m.summary->fields().size(), 7u) << "the base model is left alone";
  // A field name already in the base model is refused, just as a repeated name is in make.
  EXPECT_THROW(m.summary->extend("Clash", {{"summary", FieldType::text()}}), std::invalid_argument);
}

// In the OpenAI form, each object, nested ones included, lists every field as required and sets
// additionalProperties to false.
TEST(ResponseModelSchema, OpenAiSchemaIsStrictAtEveryLevel) {
  Models m;
  Json schema = m.summary->openai_schema();
  EXPECT_EQ(schema["name"], "FileSummaryModel");
  EXPECT_EQ(schema["strict"], true);
  EXPECT_EQ(testing::strict_schema_problem(schema["schema"]), "");
  EXPECT_EQ(schema["schema"]["properties"]["functions"], Json::parse(R"({"type": "array", "items": {"type": "object",
                "properties": {"name": {"type": "string"}, "summary": {"type": "string"}},
                "required": ["name", "summary"], "additionalProperties": false}})"));
  EXPECT_EQ(schema["schema"]["properties"]["lines"], Json::parse(R"({"type": "integer"})"));
  EXPECT_EQ(schema["schema"]["properties"]["score"], Json::parse(R"({"type": "number"})"));
  EXPECT_EQ(schema["schema"]["properties"]["generated"], Json::parse(R"({"type": "boolean"})"));
  EXPECT_EQ(schema["schema"]["required"],
            Json::parse(R"(["summary", "dependencies", "functions", "lines", "score", "generated", "owner"])"));
  // The Anthropic schema is the same object as the inner schema of the OpenAI form.
  EXPECT_EQ(m.summary->anthropic_schema(), schema["schema"]);
}

// Gemini spells types in capitals and gives propertyOrdering at each object level, equal to the
// required list in declaration order. No additionalProperties key appears anywhere in the dump.
TEST(ResponseModelSchema, GeminiSchemaUsesItsDialectAndKeepsFieldOrder) {
  Models m;
  Json schema = m.summary->gemini_schema();
  EXPECT_EQ(testing::gemini_schema_problem(schema), "");
  EXPECT_EQ(schema["type"], "OBJECT");
  EXPECT_EQ(schema["propertyOrdering"], schema["required"]);
  EXPECT_EQ(schema["propertyOrdering"],
            Json::parse(R"(["summary", "dependencies", "functions", "lines", "score", "generated", "owner"])"));
  EXPECT_EQ(schema["properties"]["dependencies"], Json::parse(R"({"type": "ARRAY", "items": {"type": "STRING"}})"));
  EXPECT_EQ(schema["properties"]["owner"]["propertyOrdering"], Json::parse(R"(["name", "summary"])"));
  EXPECT_FALSE(schema.dump().find("additionalProperties") != std::string::npos) << "Gemini refuses it";
}

// The unknown "extra" key is dropped. Comparing dumps checks both the keys and their order, not
// just equal content.
TEST(ResponseModelParse, GoodAnswerBecomesAPlainMappingInFieldOrder) {
  Models m;
  Json answer = good_answer();
  answer["extra"] = "dropped";
  Json parsed = m.summary->parse(answer);
  EXPECT_EQ(parsed.dump(), good_answer().dump()) << "same keys, same order, nothing else";
  // Keys in another order come back in the model's order.
  Json reversed = Json::object();
  std::vector<std::string> names{"owner", "generated", "score", "lines", "functions", "dependencies", "summary"};
  for (const auto& name : names) reversed[name] = good_answer()[name];
  EXPECT_EQ(m.summary->parse(reversed).dump(), good_answer().dump());
}

// Changing the parsed result, even by adding an element that lacks a field, has no effect on a
// later parse of the same answer.
TEST(ResponseModelParse, TheResultIsTheCallersToChange) {
  Models m;
  Json parsed = m.summary->parse(good_answer());
  parsed["filepath"] = "a.cpp";
  parsed["functions"].push_back({{"name", "h"}});
  EXPECT_EQ(m.summary->parse(good_answer())["functions"].size(), 2u);
}

// The float 12.0 comes back as the integer 12, while 1.5 is refused, as in the next test. A number
// field keeps an integer unchanged.
TEST(ResponseModelParse, WholeNumbersWithAFractionAreIntegers) {
  Models m;
  Json answer = good_answer();
  answer["lines"] = 12.0;
  Json parsed = m.summary->parse(answer);
  EXPECT_TRUE(parsed["lines"].is_number_integer());
  EXPECT_EQ(parsed["lines"], 12);
  answer["score"] = 3;  // a number field takes an integer as it is
  EXPECT_EQ(m.summary->parse(answer)["score"], 3);
}

// Type words in the messages are text, number, integer, boolean, null, list and object. Paths join
// nested fields with dots and list positions with [i], for example functions[1].name.
TEST(ResponseModelParse, FaultsNameTheFieldPath) {
  Models m;
  struct Case {
    const char* what;
    std::function<void(Json&)> spoil;
    const char* message;
  };
  const std::vector<Case> cases{
      {"missing top field", [](Json& a) { a.erase("summary"); }, "summary is missing"},
      {"missing nested field", [](Json& a) { a["functions"][1].erase("name"); }, "functions[1].name is missing"},
      {"missing field of a nested model", [](Json& a) { a["owner"].erase("summary"); }, "owner.summary is missing"},
      {"text as number", [](Json& a) { a["summary"] = 3; }, "summary should be text, not a number"},
      {"null text", [](Json& a) { a["summary"] = nullptr; }, "summary should be text, not null"},
      {"list element", [](Json& a) { a["dependencies"][1] = false; }, "dependencies[1] should be text, not a boolean"},
      {"list as text", [](Json& a) { a["functions"] = "none"; }, "functions should be a list, not text"},
      {"fractional integer", [](Json& a) { a["lines"] = 1.5; }, "lines should be an integer, not a number"},
      {"integer as text", [](Json& a) { a["lines"] = "12"; }, "lines should be an integer, not text"},
      {"boolean as text", [](Json& a) { a["generated"] = "false"; }, "generated should be a boolean, not text"},
      {"number as boolean", [](Json& a) { a["score"] = true; }, "score should be a number, not a boolean"},
      {"nested model as list", [](Json& a) { a["owner"] = Json::array(); }, "owner should be an object, not a list"},
      {"element as text", [](Json& a) { a["functions"][0] = "f"; }, "functions[0] should be an object, not text"},
  };
  for (const Case& c : cases) {
    Json answer = good_answer();
    c.spoil(answer);
    try {
      m.summary->parse(answer);
      // Reached only if parse throws nothing. Any exception other than ResponseModelError leaves
      // the loop and fails the test.
      ADD_FAILURE() << c.what << ": accepted";
    } catch (const ResponseModelError& e) {
      EXPECT_THAT(e.what(), HasSubstr("FileSummaryModel")) << c.what;
      EXPECT_THAT(e.what(), HasSubstr(c.message)) << c.what;
    }
  }
}

TEST(ResponseModelParse, TextThatIsNoObjectIsRefusedWithoutQuotingIt) {
  Models m;
  // Covers an empty string, non-JSON, a JSON array, a JSON string and a cut-off object. None of
  // them is an object, so each must throw ResponseModelError.
  for (const char* text : {"", "not json at all secret-token-123", "[1, 2]", "\"text\"", "{\"summary\": "}) {
    try {
      m.summary->parse_text(text);
      ADD_FAILURE() << text << ": accepted";
    } catch (const ResponseModelError& e) {
      // The message must not repeat the refused input, so a distinctive piece of it is looked for.
      EXPECT_THAT(e.what(), ::testing::Not(HasSubstr("secret-token"))) << text;
    }
  }
  // A valid answer read as text gives the same result as parsing the JSON value.
  EXPECT_EQ(m.summary->parse_text(good_answer().dump()).dump(), good_answer().dump());
}

}  // namespace
}  // namespace drovik
