#pragma once

#include <string_view>

namespace drovik {

/// Dollars for one request at the catalogue's list prices; 0 for a model it does not know.
double calculate_cost(std::string_view model, long long input_tokens, long long output_tokens);

}  // namespace drovik
