/*
 * Decides whether a MIME type names text, judging only the type part, trimmed and lowercased.
 */
#include "base/mime.h"

#include <string>
#include <unordered_set>

#include "base/text.h"

namespace drovik {

bool is_text_mime(std::string_view mime) {
  // Everything from the first ';' on (charset and other parameters) is dropped; a type without one
  // is kept whole, because find then returns npos.
  std::string type = lower(strip(mime.substr(0, mime.find(';'))));
  if (type.rfind("text/", 0) == 0) return true;
  // The size check keeps a bare "+json" from counting, while "application/ld+json" passes.
  if (type.size() > 5 && (type.ends_with("+json") || type.ends_with("+xml"))) return true;
  static const std::unordered_set<std::string_view> kTextualApplicationTypes{
      "json",          "xml",          "javascript",
      "ecmascript",    "x-javascript", "x-sh",
      "x-shellscript", "x-csh",        "yaml",
      "x-yaml",        "toml",         "x-toml",
      "sql",           "x-sql",        "x-perl",
      "x-python",      "x-ruby",       "x-php",
      "x-httpd-php",   "x-tex",        "x-latex",
      "graphql",       "x-ndjson",     "x-awk",
      "x-tcl",         "x-lua",        "x-wine-extension-ini",
      "x-subrip"};
  constexpr std::string_view kApplicationPrefix = "application/";
  return type.rfind(kApplicationPrefix, 0) == 0 &&
         kTextualApplicationTypes.count(std::string_view(type).substr(kApplicationPrefix.size()));
}

}  // namespace drovik
