/*
 * Converts IssueLists and IssueRecord to and from Json in both directions. Required fields are
 * read with at(), so a missing key throws, and optional ones with find(). IssueRecord nests its
 * user_lists through IssueLists, so a record's to_json and from_json each call the matching
 * IssueLists method.
 */
#include "base/issue_record.h"

namespace drovik {

Json IssueLists::to_json() const { return Json{{"files", files}, {"focus", focus}, {"ignore", ignore}}; }

IssueLists IssueLists::from_json(const Json& lists) {
  IssueLists out;
  out.files = lists.at("files").get<std::vector<std::string>>();
  out.focus = lists.at("focus").get<std::vector<std::string>>();
  out.ignore = lists.at("ignore").get<std::vector<std::string>>();
  return out;
}

Json IssueRecord::to_json() const {
  Json record = Json::object();
  record["goal"] = goal;
  record["files"] = files;
  record["focus"] = focus;
  record["ignore"] = ignore;
  record["full_auto"] = full_auto;
  record["user_lists"] = user_lists.to_json();
  // Unset optionals get no key at all, so from_json's find leaves them empty and a round trip
  // keeps them unset.
  if (clarification) record["clarification"] = *clarification;
  if (proposal) record["proposal"] = *proposal;
  if (deltas) record["deltas"] = *deltas;
  return record;
}

IssueRecord IssueRecord::from_json(const Json& record) {
  IssueRecord out;
  out.goal = record.at("goal").get<std::string>();
  out.files = record.at("files").get<std::vector<std::string>>();
  out.focus = record.at("focus").get<std::vector<std::string>>();
  out.ignore = record.at("ignore").get<std::vector<std::string>>();
  out.full_auto = record.at("full_auto").get<bool>();
  // A missing or malformed key inside user_lists throws from IssueLists::from_json and ends the
  // whole record's read.
  out.user_lists = IssueLists::from_json(record.at("user_lists"));
  if (auto found = record.find("clarification"); found != record.end()) out.clarification = *found;
  // Only proposal is type-checked here: clarification and deltas are stored as whatever Json the
  // record holds.
  if (auto found = record.find("proposal"); found != record.end()) out.proposal = found->get<std::string>();
  if (auto found = record.find("deltas"); found != record.end()) out.deltas = *found;
  return out;
}

}  // namespace drovik
