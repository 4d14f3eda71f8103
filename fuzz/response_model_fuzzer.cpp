// The response-model check on any answer text an LLM can send: it accepts or refuses with
// ResponseModelError, and what it accepts holds exactly the model's fields, in order, and
// passes the check again unchanged.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "base/json.h"
#include "check.h"
#include "llm/response_model.h"

namespace {

using drovik::FieldType;
using drovik::ResponseModel;

// Builds the model that every input is checked against: an "Answer" object with five fields in the
// order title, items, tags, grid, best, where "items" and "best" reuse one nested "Item" model and
// "grid" is a list of lists of integers.
drovik::ResponseModelPtr answer_model() {
  auto item = ResponseModel::make("Item", {{"name", FieldType::text()},
                                           {"count", FieldType::integer()},
                                           {"weight", FieldType::number()},
                                           {"done", FieldType::boolean()}});
  return ResponseModel::make("Answer", {{"title", FieldType::text()},
                                        {"items", FieldType::list_of(item)},
                                        {"tags", FieldType::list_of(FieldType::text())},
                                        {"grid", FieldType::list_of(FieldType::list_of(FieldType::integer()))},
                                        {"best", item}});
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // Static, so the model is built once per process and shared by every input.
  static const drovik::ResponseModelPtr model = answer_model();
  std::string_view text(reinterpret_cast<const char*>(data), size);
  drovik::Json parsed;
  try {
    parsed = model->parse_text(text);
  } catch (const drovik::ResponseModelError&) {
    // A refusal ends this input quietly; any exception other than ResponseModelError escapes to
    // the fuzzer.
    return 0;
  }
  drovik::fuzz::require(parsed.is_object() && parsed.size() == model->fields().size(),
                        "an accepted answer holds exactly the model's fields");
  // Walks the accepted object's keys beside the model's field list, one position each: the first
  // key must be "title", the fifth "best".
  std::size_t i = 0;
  for (const auto& [key, value] : parsed.items()) {
    drovik::fuzz::require(key == model->fields()[i++].name, "fields come in the model's order");
  }
  // Parsing an accepted value a second time must give an equal value.
  drovik::fuzz::require(model->parse(parsed) == parsed, "an accepted answer passes again unchanged");
  return 0;
}
