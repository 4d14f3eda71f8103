/*
 * Tests that each catalogue entry takes its identifier from its own environment variable through
 * the settings, and that find_model maps an identifier back to its entry. Each test installs
 * settings read from the environment with replace_settings_for_testing. The fixture's destructor
 * reinstalls them after the test body's ScopedEnv overrides are gone, so a moved identifier never
 * leaks into the next test.
 */
#include "base/enums.h"

#include <gtest/gtest.h>

#include "base/env.h"
#include "temp_dir.h"

namespace drovik {
namespace {

using testing::ScopedEnv;

// Holds the entry by reference so that identity can be compared by address, paired with the
// variable that should name it.
struct Member {
  const LlmModel& model;
  const char* variable;
};

const Member kMembers[] = {{LlmModel::GPT_4o_MINI, "DROVIK_MODEL_GPT_4O_MINI"},
                           {LlmModel::GPT_4_1_MINI, "DROVIK_MODEL_GPT_4_1_MINI"},
                           {LlmModel::GEMINI_2_5_PRO_PREVIEW, "DROVIK_MODEL_GEMINI_2_5_PRO_PREVIEW"},
                           {LlmModel::o4_MINI, "DROVIK_MODEL_O4_MINI"},
                           {LlmModel::CLAUDE_SONNET_4, "DROVIK_MODEL_CLAUDE_SONNET_4"}};

class CatalogueTest : public ::testing::Test {
 protected:
  ~CatalogueTest() override { replace_settings_for_testing(read_settings_from_environment()); }
};

TEST_F(CatalogueTest, EachIdentifierComesFromItsOwnSetting) {
  for (const Member& m : kMembers) {
    // Prefixing the variable's name gives each pass a value of its own, so any other entry
    // reporting it would show a crossed setting.
    std::string chosen = std::string("moved-") + m.variable;
    ScopedEnv env(m.variable, chosen);
    replace_settings_for_testing(read_settings_from_environment());
    for (const Member& other : kMembers) {
      // Entries are compared by address, because two entries can share a name.
      if (&other.model == &m.model)
        EXPECT_EQ(other.model.name(), chosen);
      else
        EXPECT_NE(other.model.name(), chosen) << other.variable << " follows " << m.variable;
    }
    EXPECT_EQ(find_model(chosen), &m.model) << m.variable;
  }
  // The last pass overrode DROVIK_MODEL_O4_MINI, and its ScopedEnv is gone by now, so re-read
  // settings must no longer resolve that moved name.
  replace_settings_for_testing(read_settings_from_environment());
  EXPECT_EQ(find_model("moved-DROVIK_MODEL_O4_MINI"), nullptr);
}

TEST_F(CatalogueTest, EmptySettingKeepsTheDefaultIdentifier) {
  ScopedEnv env("DROVIK_MODEL_O4_MINI", "");
  replace_settings_for_testing(read_settings_from_environment());
  EXPECT_EQ(LlmModel::o4_MINI.name(), Settings().MODEL_O4_MINI);
  EXPECT_FALSE(LlmModel::o4_MINI.name().empty());
}

TEST_F(CatalogueTest, DefaultsAreUsableByTheirProviders) {
  replace_settings_for_testing(read_settings_from_environment());
  for (const Member& m : kMembers) {
    SCOPED_TRACE(m.variable);
    const LlmModel& model = m.model;
    EXPECT_FALSE(model.name().empty());
    EXPECT_GT(model.input_price_per_million, 0.0);
    EXPECT_GT(model.output_price_per_million, model.input_price_per_million);
    EXPECT_GT(model.max_output_tokens, 0);
    EXPECT_LT(model.max_output_tokens, model.context_window);
  }
  // The fallback of an Anthropic failure goes to the OpenAI provider.
  EXPECT_EQ(LlmModel::o4_MINI.family, LlmFamily::OPENAI);
}

TEST_F(CatalogueTest, MembersSharingAnIdentifierStayDistinct) {
  Settings shared = read_settings_from_environment();
  shared.MODEL_GPT_4O_MINI = shared.MODEL_GPT_4_1_MINI = "same-model";
  replace_settings_for_testing(shared);
  EXPECT_EQ(LlmModel::GPT_4o_MINI.name(), LlmModel::GPT_4_1_MINI.name());
  // Equality goes by entry, not by identifier: two entries with one name stay unequal, and
  // find_model resolves the shared name to GPT_4o_MINI.
  EXPECT_FALSE(LlmModel::GPT_4o_MINI == LlmModel::GPT_4_1_MINI);
  EXPECT_TRUE(LlmModel::GPT_4o_MINI == LlmModel::GPT_4o_MINI);
  EXPECT_EQ(find_model("same-model"), &LlmModel::GPT_4o_MINI);
}

}  // namespace
}  // namespace drovik
