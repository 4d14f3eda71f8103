/*
 * Prices one request from the model catalogue: tokens times per-million list prices, summed,
 * divided by a million; unknown models cost nothing.
 */
#include "base/pricing.h"

#include "base/enums.h"

namespace drovik {

double calculate_cost(std::string_view model, long long input_tokens, long long output_tokens) {
  const LlmModel* known = find_model(model);
  if (!known) return 0.0;
  return (static_cast<double>(input_tokens) * known->input_price_per_million +
          static_cast<double>(output_tokens) * known->output_price_per_million) /
         1'000'000.0;
}

}  // namespace drovik
