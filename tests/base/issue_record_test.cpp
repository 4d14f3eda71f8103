/*
 * Tests the JSON form of IssueRecord: the exact text that to_json writes, round trips in both
 * directions through from_json, and what from_json refuses. The six required keys appear in every
 * case, while clarification, proposal and deltas appear only when set. from_json reports a missing
 * key with out_of_range and a wrong type with type_error.
 */
#include "base/issue_record.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace drovik {
namespace {

// The prompts and the logs show the record's JSON, so its text is checked byte for byte: key
// order, the optional keys only when set, lists as lists.
TEST(IssueRecord, ToJsonKeepsTheRecordsKeyOrder) {
  struct Case {
    const char* name;
    IssueRecord record;
    const char* dump;
  };
  // built fills every required field, so the later records differ from it only in the optional
  // stages.
  IssueRecord built;
  built.goal = "Add a --name flag";
  built.files = {"src/app.py"};
  built.focus = {"src/**"};
  built.ignore = {"docs/**"};
  built.full_auto = true;
  // user_lists is kept apart from files, focus and ignore, and its empty ignore list is written as
  // [] rather than left out.
  built.user_lists = IssueLists{{"src/app.py"}, {"src/**"}, {}};
  IssueRecord filled = built;
  filled.clarification = Json::parse(R"([{"question":"Which?","answer":"caf\u00e9"}])");
  filled.proposal = "Plan";
  filled.deltas = Json::parse(R"({"modified_files":[],"deleted_files":[]})");
  IssueRecord proposal_only = built;
  // An empty proposal is still set, so the key's presence follows whether the optional holds a
  // value, not whether the text is empty.
  proposal_only.proposal = "";

  // A default record already has a focus of ["**"] while its user_lists focus is empty.
  const Case cases[] = {
      {"fresh", IssueRecord{},
       R"({"goal":"","files":[],"focus":["**"],"ignore":[],"full_auto":false,)"
       R"("user_lists":{"files":[],"focus":[],"ignore":[]}})"},
      {"as built", built,
       R"({"goal":"Add a --name flag","files":["src/app.py"],"focus":["src/**"],"ignore":["docs/**"],)"
       R"("full_auto":true,"user_lists":{"files":["src/app.py"],"focus":["src/**"],"ignore":[]}})"},
      {"every stage run", filled,
       R"({"goal":"Add a --name flag","files":["src/app.py"],"focus":["src/**"],"ignore":["docs/**"],)"
       R"("full_auto":true,"user_lists":{"files":["src/app.py"],"focus":["src/**"],"ignore":[]},)"
       R"("clarification":[{"question":"Which?","answer":"café"}],"proposal":"Plan",)"
       R"("deltas":{"modified_files":[],"deleted_files":[]}})"},
      {"an empty proposal is still there", proposal_only,
       R"({"goal":"Add a --name flag","files":["src/app.py"],"focus":["src/**"],"ignore":["docs/**"],)"
       R"("full_auto":true,"user_lists":{"files":["src/app.py"],"focus":["src/**"],"ignore":[]},"proposal":""})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Json json = c.record.to_json();
    EXPECT_EQ(json.dump(), c.dump);
    // Both directions are checked, so a field that to_json writes but from_json drops, or the
    // reverse, fails here.
    EXPECT_EQ(IssueRecord::from_json(json), c.record) << "record -> JSON -> record";
    EXPECT_EQ(IssueRecord::from_json(Json::parse(c.dump)).to_json().dump(), c.dump) << "JSON -> record -> JSON";
  }
}

// A clarification item and a change set are the model's answers: whatever they hold comes
// back unchanged, null and odd shapes included.
TEST(IssueRecord, AnswersAreKeptAsTheyCame) {
  for (const Json& answer : {Json(nullptr), Json::array(), Json::object(), Json("text"),
                             Json::parse(R"([{"question":"Q","answer":"A","extra":[1,2]}])")}) {
    SCOPED_TRACE(answer.dump());
    IssueRecord record;
    record.clarification = answer;
    record.deltas = answer;
    const IssueRecord back = IssueRecord::from_json(record.to_json());
    // Even a null answer must come back as a set optional that holds null, not as a stage that
    // never ran.
    ASSERT_TRUE(back.clarification && back.deltas);
    EXPECT_EQ(back.clarification->dump(), answer.dump());
    EXPECT_EQ(back.deltas->dump(), answer.dump());
    // proposal was never set, so it must still be absent after the round trip.
    EXPECT_FALSE(back.proposal);
  }
}

TEST(IssueRecord, FromJsonRejectsWhatNoRecordHolds) {
  const Json whole = IssueRecord{}.to_json();
  for (const char* key : {"goal", "files", "focus", "ignore", "full_auto", "user_lists"}) {
    Json without = whole;
    without.erase(key);
    // Removing any one of the required top-level keys must make from_json throw out_of_range.
    EXPECT_THROW(IssueRecord::from_json(without), Json::out_of_range) << key;
  }
  for (const char* key : {"files", "focus", "ignore"}) {
    Json without = whole;
    without["user_lists"].erase(key);
    EXPECT_THROW(IssueRecord::from_json(without), Json::out_of_range) << "user_lists " << key;
  }
  struct Case {
    const char* key;
    Json value;
  };
  // A proposal that is present must be a string: null counts as a wrong type, not as a missing
  // stage.
  const Case wrong[] = {
      {"goal", 1},           {"files", "a.py"},           {"focus", Json::array({1})},  {"full_auto", "yes"},
      {"proposal", nullptr}, {"proposal", Json::array()}, {"user_lists", Json::array()}};
  for (const Case& c : wrong) {
    Json bad = whole;
    bad[c.key] = c.value;
    EXPECT_THROW(IssueRecord::from_json(bad), Json::type_error) << c.key << " = " << c.value.dump();
  }
  // A null Json is not an object, so reading from it throws type_error rather than out_of_range.
  EXPECT_THROW(IssueRecord::from_json(Json()), Json::type_error) << "no record at all";
}

}  // namespace
}  // namespace drovik
