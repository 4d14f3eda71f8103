#pragma once

// The issue record: the state of one goal, from what the user asked for to the change set.
//
//   app.issue = brief_builder(app, text);     // "goal" to "user_lists"
//   app.issue->clarification = questions;     // each stage adds its result
//   json_text(app.issue->to_json(), 2);       // the record as prompts and logs show it
//
// The goal's preparation builds it and the pipeline's stages fill it; the steps only read it.
// Plain data: no locking of its own (see App for who writes it when).

#include <optional>
#include <string>
#include <vector>

#include "base/json.h"

namespace drovik {

/// The three lists that bound a goal's work: relative file paths, focus patterns and ignore
/// patterns.
struct IssueLists {
  std::vector<std::string> files;
  std::vector<std::string> focus;
  std::vector<std::string> ignore;

  /// {"files": [...], "focus": [...], "ignore": [...]}, in this order.
  Json to_json() const;
  /// The reverse of to_json. Throws Json::out_of_range when a key is missing and
  /// Json::type_error when `lists` is no mapping or a value is not a list of texts.
  static IssueLists from_json(const Json& lists);

  bool operator==(const IssueLists&) const = default;
};

/// One goal's record. The first six fields are set when it is built; the last three stay
/// empty until the stage that produces them has run.
struct IssueRecord {
  std::string goal;  // the goal text without the options block and the directives
  std::vector<std::string> files;
  std::vector<std::string> focus{"**"};  // never empty
  std::vector<std::string> ignore;       // the ignore-list planner's once a selection pass ran
  bool full_auto = false;
  IssueLists user_lists;  // the three lists as the goal text gave them; never changed
  // The clarification step's questions, each item gaining its "answer": kept as the step
  // returned them, since the prompts render whatever the items hold.
  std::optional<Json> clarification;
  std::optional<std::string> proposal;  // the text of the accepted proposal
  std::optional<Json> deltas;           // the change set, checked entry by entry as it is written

  /// The record under the keys "goal", "files", "focus", "ignore", "full_auto",
  /// "user_lists", then "clarification", "proposal" and "deltas" when set, in this order.
  Json to_json() const;
  /// The reverse of to_json: the first six keys are required, the last three optional.
  /// Throws Json::out_of_range when a required key is missing and Json::type_error when a
  /// value has the wrong type (a proposal that is not text among them).
  static IssueRecord from_json(const Json& record);

  bool operator==(const IssueRecord&) const = default;
};

}  // namespace drovik
