/*
 * Reads and edits only the `login` mapping of a user configuration kept as JSON, leaving the rest
 * of the document as it was. The readers go through login(), which gives null unless both the
 * document and `login` are mappings. set_token checks that shape before it writes, so a throw
 * leaves the document unchanged.
 */
#include "base/user_config_record.h"

#include <stdexcept>

#include "base/json_values.h"

namespace drovik {

const Json* UserConfig::login() const {
  if (!document_.is_object()) return nullptr;
  auto found = document_.find("login");
  if (found == document_.end() || !found->is_object()) return nullptr;
  return &*found;
}

bool UserConfig::auto_sign_in() const {
  const Json* entry = login();
  if (entry == nullptr) return false;
  auto found = entry->find("auto");
  return found == entry->end() || truthy(*found);
}

bool UserConfig::holds_token() const {
  const Json* entry = login();
  return entry != nullptr && entry->contains("token");
}

std::optional<std::string> UserConfig::token() const {
  const Json* entry = login();
  if (entry == nullptr) return std::nullopt;
  auto found = entry->find("token");
  if (found == entry->end() || found->is_null()) return std::nullopt;
  if (found->is_string()) return found->get<std::string>();
  // A token that is not text comes back as its JSON text, so 123 gives "123".
  return found->dump();
}

void UserConfig::set_token(std::optional<std::string> refresh_token) {
  if (document_.is_object()) {
    auto found = document_.find("login");
    if (found != document_.end() && !found->is_object())
      throw std::runtime_error("its \"login\" entry is not a mapping");
  } else {
    document_ = Json::object();
  }
  Json& entry = document_["login"];
  // The subscript above creates a null `login` when the key is missing; here that null becomes an
  // empty mapping.
  if (entry.is_null()) entry = Json::object();
  entry["token"] = refresh_token ? Json(*refresh_token) : Json(nullptr);
  if (!entry.contains("auto")) entry["auto"] = true;
}

bool UserConfig::forget_token() {
  if (!holds_token()) return false;
  document_["login"].erase("token");
  return true;
}

}  // namespace drovik
