// The goal's real steps take the application's stop: Ctrl+Q abandons a request under way.
#include "pipeline/goal_steps.h"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <future>
#include <thread>

#include "fake_app.h"
#include "fake_services.h"
#include "step_project.h"

namespace drovik {
namespace {

using namespace std::chrono_literals;

bool received_within(const testing::FakeLlmService& service, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (service.count() == 0) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(5ms);
  }
  return true;
}

// Each step's request is held by the service; the user quits meanwhile. Without the stop the
// held answer would come after a few seconds and the step would end normally.
TEST(RealPipelineSteps, QuittingAbandonsTheRequestOfEachModelStep) {
  struct Case {
    const char* name;
    bool gemini;  // else OpenAI
    std::function<void(const PipelineSteps&, App&)> run;
  };
  const Case cases[] = {
      {"plan_ignore", false, [](const PipelineSteps& s, App& app) { s.plan_ignore(app); }},
      {"pick_files", false, [](const PipelineSteps& s, App& app) { s.pick_files(app); }},
      {"ask_questions", false, [](const PipelineSteps& s, App& app) { s.ask_questions(app); }},
      {"propose", true, [](const PipelineSteps& s, App& app) { s.propose(app, std::nullopt, std::nullopt); }},
      {"compose_changes", true, [](const PipelineSteps& s, App& app) { s.compose_changes(app); }},
  };
  const PipelineSteps steps = real_pipeline_steps();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testing::FakeServices services;
    testing::FakeLlmService& service = c.gemini ? services.gemini : services.openai;
    service.stall();
    testing::StepProject project;
    testing::FakeApp app;
    project.install(app);
    app.issue = IssueRecord::from_json(testing::fresh_issue("Let the greeting name be chosen"));
    app.issue->files = {"src/app.py"};

    auto run = std::async(std::launch::async, [&] { c.run(steps, app); });
    ASSERT_TRUE(received_within(service, 5s));
    app.close();
    EXPECT_THROW(run.get(), OperationCancelled);
    service.release();
  }
}

}  // namespace
}  // namespace drovik
