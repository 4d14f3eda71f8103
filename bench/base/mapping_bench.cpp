// Objects with many keys, as a hostile or careless LLM answer or configuration file holds
// them: reading one must take time in proportion to its size. Each run should stay well
// under a second for 100,000 keys.
#include <benchmark/benchmark.h>

#include <string>

#include "base/json.h"
#include "base/yaml.h"

namespace {

constexpr int kKeys = 100'000;

std::string json_object(int keys) {
  std::string text = "{";
  for (int i = 0; i < keys; ++i) text += (i ? ",\"key" : "\"key") + std::to_string(i) + "\":" + std::to_string(i);
  return text + "}";
}

std::string yaml_mapping(int keys) {
  std::string text;
  for (int i = 0; i < keys; ++i) text += "key" + std::to_string(i) + ": value " + std::to_string(i) + "\n";
  return text;
}

void BM_JsonObjectOf100000Keys(benchmark::State& state) {
  const std::string text = json_object(kKeys);
  for (auto _ : state) {
    drovik::Json value = drovik::Json::parse(text);
    benchmark::DoNotOptimize(value.find("key99999"));
  }
  state.SetItemsProcessed(state.iterations() * kKeys);
}
BENCHMARK(BM_JsonObjectOf100000Keys)->Unit(benchmark::kMillisecond);

void BM_YamlMappingOf100000Keys(benchmark::State& state) {
  const std::string text = yaml_mapping(kKeys);
  for (auto _ : state) {
    drovik::Json value = drovik::parse_yaml(text);
    benchmark::DoNotOptimize(value.find("key99999"));
  }
  state.SetItemsProcessed(state.iterations() * kKeys);
}
BENCHMARK(BM_YamlMappingOf100000Keys)->Unit(benchmark::kMillisecond);

// Looking up every key of a big object once, and writing it out, as prompts do.
void BM_LookupAndDumpOf100000Keys(benchmark::State& state) {
  const drovik::Json value = drovik::Json::parse(json_object(kKeys));
  for (auto _ : state) {
    long found = 0;
    for (int i = 0; i < kKeys; ++i) found += value.contains("key" + std::to_string(i));
    benchmark::DoNotOptimize(found);
    benchmark::DoNotOptimize(value.dump(2));
  }
  state.SetItemsProcessed(state.iterations() * kKeys);
}
BENCHMARK(BM_LookupAndDumpOf100000Keys)->Unit(benchmark::kMillisecond);

}  // namespace
