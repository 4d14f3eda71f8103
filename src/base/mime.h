#pragma once

#include <string_view>

namespace drovik {

/// text/* and the application types that hold text (json, xml, javascript, yaml, toml, sql,
/// shell and script languages, any "+json" or "+xml"); parameters and case are ignored.
bool is_text_mime(std::string_view mime);

}  // namespace drovik
