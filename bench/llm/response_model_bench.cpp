// An LLM answer whose object carries 100,000 keys besides the fields its response model asks
// for: parsing and checking it must stay well under a second.
#include <benchmark/benchmark.h>

#include <string>

#include "llm/response_model.h"

namespace {

constexpr int kKeys = 100'000;

void BM_AnswerWith100000KeysValidated(benchmark::State& state) {
  using drovik::FieldType;
  auto entry = drovik::ResponseModel::make("Entry", {{"name", FieldType::text()}, {"size", FieldType::integer()}});
  auto model =
      drovik::ResponseModel::make("Listing", {{"entries", FieldType::list_of(entry)}, {"summary", FieldType::text()}});
  std::string answer = "{";
  for (int i = 0; i < kKeys; ++i) answer += "\"extra" + std::to_string(i) + "\":" + std::to_string(i) + ",";
  answer += "\"entries\":[{\"name\":\"a\",\"size\":1}],\"summary\":\"s\"}";
  for (auto _ : state) benchmark::DoNotOptimize(model->parse_text(answer));
  state.SetItemsProcessed(state.iterations() * kKeys);
}
BENCHMARK(BM_AnswerWith100000KeysValidated)->Unit(benchmark::kMillisecond);

}  // namespace
