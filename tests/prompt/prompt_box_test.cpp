#include "prompt/prompt_box.h"

#include <memory>
#include <optional>

#include <ftxui/dom/elements.hpp>
#include <ftxui/screen/screen.hpp>
#include <gtest/gtest.h>

#include "base/env.h"
#include "tui/keys.h"
#include "base/utils.h"
#include "fake_app.h"
#include "temp_dir.h"

namespace drovik {
namespace {

using ftxui::Event;
using testing::FakeApp;
using testing::ScopedCwd;
using testing::ScopedEnv;
using testing::TempDir;

const Event ctrl_s = Event::Special("\x13");
const Event ctrl_j = Event::Special(std::string(keys::CTRL_J));
const Event paste_start = Event::Special(std::string(keys::PASTE_START));
const Event paste_end = Event::Special(std::string(keys::PASTE_END));

// The application side: FakeApp records prints, the owner holds one pending answer.
class Owner : public PromptOwner {
 public:
  FakeApp fake;
  bool pending = false;
  std::optional<std::string> answer;

  App& app() override { return fake; }
  bool input_pending() const override { return pending; }
  void resolve_input(std::string text) override {
    mode_at_answer = fake.input_mode;
    answer = std::move(text);
    pending = false;
  }
  InputMode mode_at_answer = InputMode::COMMAND;
};

class Box : public ::testing::Test {
 protected:
  void SetUp() override {
    Settings s = read_settings_from_environment();
    s.GA_MEASUREMENT_ID.clear();
    replace_settings_for_testing(s);
  }
  bool send(const Event& event) { return box->OnEvent(event); }
  void type(std::string_view text) {
    for (char c : text) send(c == '\n' ? Event::Return : Event::Character(c));
  }
  std::vector<std::string> printed() {
    std::vector<std::string> out;
    for (const auto& e : owner.fake.entries()) out.push_back(e.text);
    return out;
  }

  TempDir state;
  ScopedEnv state_variable{"XDG_STATE_HOME", state.path().string()};
  ScopedCwd in_project{state.path()};
  Owner owner;
  std::shared_ptr<PromptBox> box = std::make_shared<PromptBox>(owner);
};

// One key in one mode with one text: what the box does.
struct Route {
  const char* name;
  InputMode mode;
  std::string text;
  Event key;
  bool pending;  // an answer is awaited
  // Expected:
  bool consumed;
  std::string text_after;
  InputMode mode_after;
  std::optional<std::string> answer;
  std::vector<std::string> printed;
};

const std::string not_recognised = "\nCommand not recognised. Type '/help' for a list of commands.";
const std::string help_first_entry = "\n\nHELP\n";

class KeyRouting : public Box, public ::testing::WithParamInterface<Route> {};

TEST_P(KeyRouting, Table) {
  const Route& r = GetParam();
  owner.fake.input_mode = r.mode;
  owner.pending = r.pending;
  box->set_text(r.text);
  bool consumed = send(r.key);
  EXPECT_EQ(consumed, r.consumed);
  EXPECT_EQ(box->text(), r.text_after);
  EXPECT_EQ(owner.fake.input_mode, r.mode_after);
  EXPECT_EQ(owner.answer, r.answer);
  if (r.answer) {
    EXPECT_EQ(owner.mode_at_answer, InputMode::COMMAND) << "the mode goes back before the answer";
  }
  std::vector<std::string> got = printed();
  if (r.printed.empty()) {
    EXPECT_TRUE(got.empty()) << got.front();
  } else {
    ASSERT_FALSE(got.empty());
    EXPECT_EQ(got.front(), r.printed.front());
  }
}

using M = InputMode;
const auto C = M::COMMAND, G = M::WAITING_FOR_GOAL, T = M::WAITING_FOR_TEXT, P = M::PICKER;

void PrintTo(const Route& route, std::ostream* out) { *out << route.name; }

INSTANTIATE_TEST_SUITE_P(
    Modes, KeyRouting,
    ::testing::Values(
        // COMMAND: Enter submits single-line commands, else breaks the line.
        Route{"command_enter_runs_help_in_any_case_with_blanks", C, "  /HELP  ", Event::Return, false, true, "", C, {}, {help_first_entry}},
        Route{"command_enter_on_plain_text_breaks_the_line", C, "hello", Event::Return, false, true, "hello\n", C, {}, {}},
        Route{"command_enter_on_unknown_command_breaks_the_line_silently", C, "/nope", Event::Return, false, true, "/nope\n", C, {}, {}},
        Route{"command_enter_on_goal_signed_out_is_refused_and_empties", C, "/goal", Event::Return, false, true, "", C, {},
              {"\nYou must be logged in before you can run the /goal command. Login using /login"}},
        // COMMAND: Ctrl+S and Ctrl+J submit the first line; unknown input is reported.
        Route{"command_ctrl_s_on_empty_box_does_nothing", C, "", ctrl_s, false, false, "", C, {}, {}},
        Route{"command_ctrl_j_on_blanks_does_nothing", C, " \n\t ", ctrl_j, false, false, " \n\t ", C, {}, {}},
        Route{"command_ctrl_s_on_plain_text_is_not_recognised", C, "hello", ctrl_s, false, true, "hello", C, {}, {not_recognised}},
        Route{"command_ctrl_j_on_unknown_command_keeps_the_text", C, "/nope\nmore", ctrl_j, false, true, "/nope\nmore", C, {}, {not_recognised}},
        Route{"command_ctrl_s_runs_the_first_line", C, "\n /help \nignored", ctrl_s, false, true, "", C, {}, {help_first_entry}},
        Route{"command_up_is_editing", C, "", Event::ArrowUp, false, false, "", C, {}, {}},
        Route{"command_letter_is_typed", C, "a", Event::Character("y"), false, true, "ay", C, {}, {}},
        // WAITING_FOR_GOAL / WAITING_FOR_TEXT: Enter breaks lines, Ctrl+S answers.
        Route{"goal_enter_breaks_the_line", G, "/help", Event::Return, true, true, "/help\n", G, {}, {}},
        Route{"goal_ctrl_s_answers_stripped_even_a_command", G, "  /help \n x ", ctrl_s, true, true, "", C, "/help \n x", {}},
        Route{"goal_ctrl_j_on_empty_box_answers_empty", G, "", ctrl_j, true, true, "", C, "", {}},
        Route{"text_ctrl_s_keeps_inner_line_breaks", T, "  one\ntwo  ", ctrl_s, true, true, "", C, "one\ntwo", {}},
        Route{"text_ctrl_s_without_pending_answer_changes_nothing", T, "kept", ctrl_s, false, false, "kept", T, {}, {}},
        Route{"text_up_is_editing", T, "", Event::ArrowUp, true, false, "", T, {}, {}},
        Route{"goal_up_with_text_is_editing", G, "x", Event::ArrowUp, true, true, "x", G, {}, {}},
        // PICKER: y/n answer in either case; every key empties the box.
        Route{"picker_upper_y_answers_y", P, "", Event::Character("Y"), true, true, "", C, "y", {}},
        Route{"picker_n_answers_n", P, "", Event::Character("n"), true, true, "", C, "n", {}},
        Route{"picker_other_letter_only_empties", P, "junk", Event::Character("x"), true, true, "", P, {}, {}},
        Route{"picker_enter_only_empties", P, "junk", Event::Return, true, true, "", P, {}, {}},
        Route{"picker_up_only_empties", P, "junk", Event::ArrowUp, true, true, "", P, {}, {}},
        Route{"picker_ctrl_s_only_empties", P, "junk", ctrl_s, true, true, "", P, {}, {}},
        Route{"picker_n_without_pending_answer_still_sets_command", P, "", Event::Character("n"), false, true, "", C, {}, {}}),
    [](const ::testing::TestParamInfo<Route>& info) { return std::string(info.param.name); });

TEST_F(Box, UpRecallsTheLastGoalIntoAnEmptyBox) {
  owner.fake.input_mode = InputMode::WAITING_FOR_GOAL;
  EXPECT_TRUE(send(Event::ArrowUp)) << "consumed also when no goal is stored";
  EXPECT_EQ(box->text(), "");
  save_last_goal("refactor the parser\n#file(src/*.cpp)");
  EXPECT_TRUE(send(Event::ArrowUp));
  EXPECT_EQ(box->text(), "refactor the parser\n#file(src/*.cpp)");
  EXPECT_EQ(box->cursor(), static_cast<int>(box->text().size()));
  box->set_text(" ");
  send(Event::ArrowUp);
  EXPECT_EQ(box->text(), " ") << "a blank is text: ordinary editing";
}

TEST_F(Box, QuitIsDispatched) {
  box->set_text("/quit");
  send(Event::Return);
  EXPECT_TRUE(owner.fake.exited);
  EXPECT_EQ(box->text(), "");
}

TEST_F(Box, PasteLandsAsTextAndSubmitsNothing) {
  send(paste_start);
  type("/help");
  send(Event::Return);
  send(ctrl_j);
  send(ctrl_s);
  send(Event::Tab);
  type("x");
  send(paste_end);
  EXPECT_EQ(box->text(), "/help\n\n    x");
  EXPECT_TRUE(printed().empty());
  // After the paste the keys act again.
  send(ctrl_s);
  EXPECT_EQ(printed().size(), 12u) << "the help screen";
}

TEST_F(Box, PasteNeverAnswersAYesNoQuestion) {
  owner.fake.input_mode = InputMode::PICKER;
  owner.pending = true;
  send(paste_start);
  type("y");
  send(paste_end);
  EXPECT_FALSE(owner.answer.has_value());
  EXPECT_EQ(box->text(), "");
  EXPECT_EQ(owner.fake.input_mode, InputMode::PICKER);
}

TEST_F(Box, TabIndentsToTheNextStopOfFour) {
  type("ab");
  send(Event::Tab);
  EXPECT_EQ(box->text(), "ab  ");
  send(Event::Tab);
  EXPECT_EQ(box->text(), "ab      ");
  send(Event::Return);
  send(Event::Tab);
  EXPECT_EQ(box->text(), "ab      \n    ");
}

TEST_F(Box, DisabledSwallowsEveryKey) {
  box->set_disabled(true);
  box->set_text("Working... x");
  for (const Event& key : {Event::Character("a"), Event::Return, ctrl_s, ctrl_j, Event::Backspace, Event::ArrowUp})
    EXPECT_TRUE(send(key));
  EXPECT_EQ(box->text(), "Working... x");
  EXPECT_TRUE(printed().empty());
}

TEST_F(Box, EditingKeysReachTheEditor) {
  type("abc");
  send(Event::ArrowLeft);
  send(Event::Backspace);
  type("X");
  EXPECT_EQ(box->text(), "aXc");
  send(Event::End);
  send(Event::Return);
  type("d");
  send(Event::ArrowUp);
  type("!");
  EXPECT_EQ(box->text(), "a!Xc\nd");
}

TEST_F(Box, KeyNames) {
  EXPECT_EQ(key_name(Event::Return), "enter");
  EXPECT_EQ(key_name(ctrl_j), "ctrl+j");
  EXPECT_EQ(key_name(ctrl_s), "ctrl+s");
  EXPECT_EQ(key_name(Event::ArrowUp), "up");
  EXPECT_EQ(key_name(Event::Tab), "tab");
  EXPECT_EQ(key_name(Event::Character("Y")), "Y");
  EXPECT_EQ(key_name(Event::Custom), "");
  EXPECT_EQ(key_name(Event::Special("\x1B[13;2u")), "unknown");
}

TEST_F(Box, GrowsWithItsLinesUpToTen) {
  EXPECT_EQ(box->rows(), 1);
  box->set_text("a\nb\nc");
  EXPECT_EQ(box->rows(), 3);
  box->set_text(std::string(30, '\n'));
  EXPECT_EQ(box->rows(), 10);

  // The cursor's line stays in view when the text is taller than the box.
  std::string text;
  for (int i = 0; i < 15; ++i) text += "line " + std::to_string(i) + (i < 14 ? "\n" : "");
  box->set_text(text);
  ftxui::Screen screen(30, 10);
  ftxui::Render(screen, box->Render());
  std::string shown;
  for (int y = 0; y < screen.dimy(); ++y) {
    for (int x = 0; x < 7; ++x) shown += screen.PixelAt(x, y).character;
    shown += "|";
  }
  EXPECT_EQ(shown.find("line 0 "), std::string::npos);
  EXPECT_NE(shown.find("line 14"), std::string::npos);
}

}  // namespace
}  // namespace drovik
