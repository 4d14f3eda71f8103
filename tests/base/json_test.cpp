/*
 * Tests drovik's Json type against nlohmann::ordered_json as a reference. Both must parse, dump
 * and compare alike and keep keys in insertion order. The inputs include duplicate keys, escapes,
 * nesting and objects of up to 2000 keys. Lookups must still find every key after erasures by name
 * and by iterator, emplace, update, copies and moves, and a cleared object must take keys again.
 */
#include "base/json.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace drovik {
namespace {

// nlohmann's own insertion-ordered JSON: what every dump and parse must still agree with.
using Reference = nlohmann::ordered_json;

// Builds an object text with count members. Without duplicates the keys run downward, e.g. count 9
// gives k9 to k1, so insertion order differs from sorted order. With duplicates each key is (i*7)
// % (count/2+1), so count 1000 gives 501 distinct keys, most of them written twice.
std::string many_keys(int count, bool with_duplicates) {
  std::string text = "{";
  for (int i = 0; i < count; ++i) {
    if (i > 0) text += ",";
    int key = with_duplicates ? (i * 7) % (count / 2 + 1) : count - i;
    text += "\"k" + std::to_string(key) + "\":" + std::to_string(i);
  }
  return text + "}";
}

TEST(JsonTest, ParsesAndDumpsExactlyAsTheOrderedReference) {
  const std::vector<std::string> texts = {
      R"({})",
      R"({"b": 1, "a": 2, "c": {"z": [1, 2, {"y": null, "x": true}], "": "empty key"}})",
      R"({"dup": 1, "other": 2, "dup": 3})",  // the last value wins, the first position stays
      R"({"caf\u00e9": "\ud83d\ude00", "tab\tkey": "a\"b"})",
      R"([{"b": 1, "a": 2}, {"a": 1, "b": 2}])",
      many_keys(9, false),  // just past the size where the table starts
      many_keys(1000, false),
      many_keys(1000, true),
  };
  for (const std::string& text : texts) {
    SCOPED_TRACE(text.substr(0, 80));
    Json ours = Json::parse(text);
    Reference reference = Reference::parse(text);
    // Compact, indented and ASCII-escaped dumps, the last with replacement of invalid UTF-8, must
    // each match the reference byte for byte.
    EXPECT_EQ(ours.dump(), reference.dump());
    EXPECT_EQ(ours.dump(2), reference.dump(2));
    EXPECT_EQ(ours.dump(4, ' ', true, nlohmann::detail::error_handler_t::replace),
              reference.dump(4, ' ', true, nlohmann::detail::error_handler_t::replace));
    // Parsing its own dump must give back an equal value.
    EXPECT_EQ(Json::parse(ours.dump()), ours);
  }
}

TEST(JsonTest, FindsEveryKeyAfterInsertsErasesAndCopies) {
  for (int size : {3, 8, 9, 100, 2000}) {
    SCOPED_TRACE(size);
    Json ours = Json::object();
    Reference reference = Reference::object();
    for (int i = 0; i < size; ++i) {
      ours["key" + std::to_string(i)] = i;
      reference["key" + std::to_string(i)] = i;
    }
    // Erase a third of the keys by name and one through an iterator: positions shift.
    for (int i = 0; i < size; i += 3) {
      // erase by name returns the number of members it removed, one for each key still present.
      EXPECT_EQ(ours.erase("key" + std::to_string(i)), 1u);
      reference.erase("key" + std::to_string(i));
    }
    ours.erase(ours.begin());
    reference.erase(reference.begin());
    ours.emplace("late", "added");
    reference.emplace("late", "added");
    // emplace on a key that is already there keeps the old value and reports no insertion.
    EXPECT_FALSE(ours.emplace("late", "again").second);
    ours.update(Json{{"key1", "updated"}, {"new", 0}});
    reference.update(Reference{{"key1", "updated"}, {"new", 0}});

    // The copy, and a value moved out of another copy, must each answer every lookup exactly as
    // the original does.
    const Json copy = ours;
    Json moved = Json(ours);
    Json target = std::move(moved);
    for (const Json* json : std::vector<const Json*>{&ours, &copy, &target}) {
      EXPECT_EQ(json->dump(), reference.dump());
      for (int i = 0; i < size; ++i) {
        std::string key = "key" + std::to_string(i);
        EXPECT_EQ(json->contains(key), reference.contains(key)) << key;
        if (reference.contains(key)) {
          EXPECT_EQ(json->at(key).dump(), reference.at(key).dump()) << key;
        }
      }
      EXPECT_EQ(json->count("late"), 1u);
      EXPECT_EQ(json->find(std::string_view("new"))->get<int>(), 0);
      EXPECT_FALSE(json->contains("absent"));
      EXPECT_THROW(json->at("absent"), nlohmann::json::out_of_range);
    }
    // After clear, the object must take new keys and dump only those.
    target.clear();
    EXPECT_TRUE(target.empty());
    target["again"] = 1;
    EXPECT_EQ(target.dump(), R"({"again":1})");
  }
}

TEST(JsonTest, ComparesInOrderAsTheReferenceDoes) {
  const Json a = Json::parse(R"({"a":1,"b":2})");
  const Json same = Json::parse(R"({"a":1,"b":2})");
  const Json swapped = Json::parse(R"({"b":2,"a":1})");
  EXPECT_EQ(a, same);
  // Objects with the same members in a different order must compare as the reference compares
  // them, whatever that outcome is.
  EXPECT_EQ(a == swapped, Reference::parse(R"({"a":1,"b":2})") == Reference::parse(R"({"b":2,"a":1})"));
  EXPECT_EQ(a < swapped, Reference::parse(R"({"a":1,"b":2})") < Reference::parse(R"({"b":2,"a":1})"));
}

}  // namespace
}  // namespace drovik
