/*
 * Drives a PromptBox through its PromptOwner interface and checks what each key does. The Box
 * fixture wires the box to an Owner that wraps a FakeApp and holds at most one pending answer.
 * Tests send ftxui events and then read the box's text, cursor and rows, the app's input mode, the
 * answer handed to resolve_input, and the entries FakeApp printed. KeyRouting is a table of one
 * key, in one mode, on one text. The other tests cover goal recall, pasting, tabs, the disabled
 * state, key names, growth and wrapping through wrap_prompt_text, and Home/End passed through
 * KeyTranslator. Each test gets a fresh temporary directory as both its state directory and its
 * working directory.
 */
#include "prompt/prompt_box.h"

#include <memory>
#include <optional>

#include <gtest/gtest.h>
#include <ftxui/dom/elements.hpp>
#include <ftxui/screen/screen.hpp>

#include "base/env.h"
#include "base/last_goal.h"
#include "fake_app.h"
#include "temp_dir.h"
#include "tui/keys.h"
#include "tui/terminal.h"

namespace drovik {
namespace {

using ftxui::Event;
using testing::FakeApp;
using testing::ScopedCwd;
using testing::ScopedEnv;
using testing::TempDir;

// Events the box handles by their exact strings: kCtrlS from its raw byte, the others from the
// keys constants; the paste pair marks where pasted input starts and ends.
const Event kCtrlS = Event::Special("\x13");
const Event kCtrlJ = Event::Special(std::string(keys::kCtrlJ));
const Event kPasteStart = Event::Special(std::string(keys::kPasteStart));
const Event kPasteEnd = Event::Special(std::string(keys::kPasteEnd));

// The application side: FakeApp records prints, the owner holds one pending answer.
class Owner : public PromptOwner {
 public:
  // The App handed to the box; tests set its input_mode before a key and read input_mode, exited
  // and entries() after it.
  FakeApp fake;
  // Reported by input_pending(); resolve_input clears it, so one answer at most is taken per
  // set-up.
  bool pending = false;
  // Stays nullopt unless resolve_input ran, which lets a Route with no answer prove the box never
  // answered.
  std::optional<std::string> answer;

  App& app() override { return fake; }
  bool input_pending() const override { return pending; }
  // Records the mode seen at the moment of answering, so KeyRouting can check that the box
  // restored COMMAND before it called this, not after.
  void resolve_input(std::string text) override {
    mode_at_answer = fake.input_mode;
    answer = std::move(text);
    pending = false;
  }
  // Meaningful only once answer is set; KeyRouting reads it only in that case.
  InputMode mode_at_answer = InputMode::COMMAND;
};

// Members are built in declaration order: the temp dir, then the environment variable and the
// working directory that point at it, then the owner, then the box. The box therefore starts under
// the test's own directories and is destroyed before the owner it refers to.
class Box : public ::testing::Test {
 protected:
  // Runs after the members are built, so settings are read with XDG_STATE_HOME already pointing at
  // the temp dir; only GA_MEASUREMENT_ID is blanked before the settings are installed.
  void SetUp() override {
    Settings s = read_settings_from_environment();
    s.GA_MEASUREMENT_ID.clear();
    replace_settings_for_testing(s);
  }
  // Returns whether the box consumed the event; several tests assert on this, for example an
  // ArrowUp at the very start is not consumed.
  bool send(const Event& event) { return box->OnEvent(event); }
  // Sends each '\n' as Event::Return, so typed line breaks go through the same Enter handling as a
  // real key press, paste mode included.
  void type(std::string_view text) {
    for (char c : text) send(c == '\n' ? Event::Return : Event::Character(c));
  }
  // Texts of every entry FakeApp recorded, in order; KeyRouting compares only the first.
  std::vector<std::string> printed() {
    std::vector<std::string> out;
    for (const auto& e : owner.fake.entries()) out.push_back(e.text);
    return out;
  }

  // A fresh directory per test, so nothing saved by one test, such as the last goal, is seen by
  // the next.
  TempDir state;
  ScopedEnv state_variable{"XDG_STATE_HOME", state.path().string()};
  ScopedCwd in_project{state.path()};
  Owner owner;
  // Built last and holding a reference to owner, which outlives it because members are destroyed
  // in reverse order.
  std::shared_ptr<PromptBox> box = std::make_shared<PromptBox>(owner);
};

// One key in one mode with one text: what the box does.
struct Route {
  // Becomes the gtest test name through the name generator below, so it must be unique and contain
  // only letters, digits and underscores.
  const char* name;
  // Written into the fake app's input_mode before the key is sent.
  InputMode mode;
  // Placed with set_text before the key; the box then reports the text after the key as
  // text_after.
  std::string text;
  Event key;
  bool pending;  // an answer is awaited
  // Expected:
  bool consumed;
  // The box's whole text after the key; "" where a submit or answer emptied it.
  std::string text_after;
  InputMode mode_after;
  // nullopt means resolve_input must not have been called; otherwise the exact stripped text it
  // received.
  std::optional<std::string> answer;
  // Empty means nothing may be printed; otherwise only the first printed entry is compared with
  // its first element.
  std::vector<std::string> printed;
};

// The first entry printed when Ctrl+S or Ctrl+J submits text that is not a known command.
const std::string kNotRecognised = "\nCommand not recognised. Type '/help' for a list of commands.";
// The first entry of the help output; the full help screen is 12 entries, as
// PasteLandsAsTextAndSubmitsNothing counts.
const std::string kHelpFirstEntry = "\n\nHELP\n";

class KeyRouting : public Box, public ::testing::WithParamInterface<Route> {};

// Mode, pending flag and text are all set before the one key is sent, so the expectations see only
// that key's effect.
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
  // A Route that answers must also have switched the mode back to COMMAND before the answer was
  // delivered.
  if (r.answer) {
    EXPECT_EQ(owner.mode_at_answer, InputMode::COMMAND) << "the mode goes back before the answer";
  }
  std::vector<std::string> got = printed();
  if (r.printed.empty()) {
    // The streamed message is evaluated only when the check fails, and then got has an element, so
    // front() is valid there.
    EXPECT_TRUE(got.empty()) << got.front();
  } else {
    // ASSERT stops the test here, so front() on the next line never runs on an empty vector.
    ASSERT_FALSE(got.empty());
    EXPECT_EQ(got.front(), r.printed.front());
  }
}

using M = InputMode;
// One-letter aliases keep each table row on one line.
const auto C = M::COMMAND, G = M::WAITING_FOR_GOAL, T = M::WAITING_FOR_TEXT, P = M::PICKER;

// gtest prints a failing parameter through this, so failures show the route's name instead of a
// byte dump of the struct.
void PrintTo(const Route& route, std::ostream* out) { *out << route.name; }

// The last argument turns each Route's name into its test name, for example
// KeyRouting.Table/command_ctrl_s_runs_the_first_line under the Modes prefix.
INSTANTIATE_TEST_SUITE_P(
    Modes, KeyRouting,
    ::testing::Values(
        // COMMAND: Enter submits single-line commands, else breaks the line.
        Route{"command_enter_runs_help_in_any_case_with_blanks",
              C,
              "  /HELP  ",
              Event::Return,
              false,
              true,
              "",
              C,
              {},
              {kHelpFirstEntry}},
        Route{"command_enter_on_plain_text_breaks_the_line",
              C,
              "hello",
              Event::Return,
              false,
              true,
              "hello\n",
              C,
              {},
              {}},
        Route{"command_enter_on_unknown_command_breaks_the_line_silently",
              C,
              "/nope",
              Event::Return,
              false,
              true,
              "/nope\n",
              C,
              {},
              {}},
        Route{"command_enter_on_goal_signed_out_is_refused_and_empties",
              C,
              "/goal",
              Event::Return,
              false,
              true,
              "",
              C,
              {},
              {"\nYou must be logged in before you can run the /goal command. Login using /login"}},
        // COMMAND: Ctrl+S and Ctrl+J submit the first line; unknown input is reported.
        Route{"command_ctrl_s_on_empty_box_does_nothing", C, "", kCtrlS, false, false, "", C, {}, {}},
        Route{"command_ctrl_j_on_blanks_does_nothing", C, " \n\t ", kCtrlJ, false, false, " \n\t ", C, {}, {}},
        Route{"command_ctrl_s_on_plain_text_is_not_recognised",
              C,
              "hello",
              kCtrlS,
              false,
              true,
              "hello",
              C,
              {},
              {kNotRecognised}},
        Route{"command_ctrl_j_on_unknown_command_keeps_the_text",
              C,
              "/nope\nmore",
              kCtrlJ,
              false,
              true,
              "/nope\nmore",
              C,
              {},
              {kNotRecognised}},
        Route{"command_ctrl_s_runs_the_first_line",
              C,
              "\n /help \nignored",
              kCtrlS,
              false,
              true,
              "",
              C,
              {},
              {kHelpFirstEntry}},
        Route{"command_up_is_editing", C, "", Event::ArrowUp, false, false, "", C, {}, {}},
        Route{"command_letter_is_typed", C, "a", Event::Character("y"), false, true, "ay", C, {}, {}},
        // WAITING_FOR_GOAL / WAITING_FOR_TEXT: Enter breaks lines, Ctrl+S answers.
        Route{"goal_enter_breaks_the_line", G, "/help", Event::Return, true, true, "/help\n", G, {}, {}},
        Route{"goal_ctrl_s_answers_stripped_even_a_command",
              G,
              "  /help \n x ",
              kCtrlS,
              true,
              true,
              "",
              C,
              "/help \n x",
              {}},
        Route{"goal_ctrl_j_on_empty_box_answers_empty", G, "", kCtrlJ, true, true, "", C, "", {}},
        Route{"text_ctrl_s_keeps_inner_line_breaks", T, "  one\ntwo  ", kCtrlS, true, true, "", C, "one\ntwo", {}},
        Route{"text_ctrl_s_without_pending_answer_changes_nothing", T, "kept", kCtrlS, false, false, "kept", T, {}, {}},
        Route{"text_up_is_editing", T, "", Event::ArrowUp, true, false, "", T, {}, {}},
        Route{"goal_up_with_text_is_editing", G, "x", Event::ArrowUp, true, true, "x", G, {}, {}},
        // PICKER: y/n answer in either case; every key empties the box.
        Route{"picker_upper_y_answers_y", P, "", Event::Character("Y"), true, true, "", C, "y", {}},
        Route{"picker_n_answers_n", P, "", Event::Character("n"), true, true, "", C, "n", {}},
        Route{"picker_other_letter_only_empties", P, "junk", Event::Character("x"), true, true, "", P, {}, {}},
        Route{"picker_enter_only_empties", P, "junk", Event::Return, true, true, "", P, {}, {}},
        Route{"picker_up_only_empties", P, "junk", Event::ArrowUp, true, true, "", P, {}, {}},
        Route{"picker_ctrl_s_only_empties", P, "junk", kCtrlS, true, true, "", P, {}, {}},
        Route{"picker_n_without_pending_answer_still_sets_command",
              P,
              "",
              Event::Character("n"),
              false,
              true,
              "",
              C,
              {},
              {}}),
    [](const ::testing::TestParamInfo<Route>& info) { return std::string(info.param.name); });

TEST_F(Box, UpRecallsTheLastGoalIntoAnEmptyBox) {
  owner.fake.input_mode = InputMode::WAITING_FOR_GOAL;
  // With no stored goal, Up in an empty box is still consumed and leaves the box empty.
  EXPECT_TRUE(send(Event::ArrowUp)) << "consumed also when no goal is stored";
  EXPECT_EQ(box->text(), "");
  // Writes the goal under the test's state directory, where the box's recall then finds it.
  save_last_goal("refactor the parser\n#file(src/*.cpp)");
  EXPECT_TRUE(send(Event::ArrowUp));
  EXPECT_EQ(box->text(), "refactor the parser\n#file(src/*.cpp)");
  // Recall puts the cursor at the end of the recalled text, here after ".cpp)".
  EXPECT_EQ(box->cursor(), static_cast<int>(box->text().size()));
  // Recall happens only in an empty box; a single blank already counts as text, so Up falls
  // through to ordinary editing.
  box->set_text(" ");
  send(Event::ArrowUp);
  EXPECT_EQ(box->text(), " ") << "a blank is text: ordinary editing";
}

// Enter on /quit reaches the app's exit, recorded in fake.exited, and the box empties, as for
// other submitted commands.
TEST_F(Box, QuitIsDispatched) {
  box->set_text("/quit");
  send(Event::Return);
  EXPECT_TRUE(owner.fake.exited);
  EXPECT_EQ(box->text(), "");
}

// Inside a paste, Return and Ctrl+J each add a line break, Ctrl+S adds nothing, and Tab adds a
// literal tab character. That gives "/help", two breaks, a tab and "x", and nothing is submitted
// or printed.
TEST_F(Box, PasteLandsAsTextAndSubmitsNothing) {
  send(kPasteStart);
  type("/help");
  send(Event::Return);
  send(kCtrlJ);
  send(kCtrlS);
  send(Event::Tab);
  type("x");
  send(kPasteEnd);
  EXPECT_EQ(box->text(), "/help\n\n\tx");
  EXPECT_TRUE(printed().empty());
  // After the paste the keys act again.
  send(kCtrlS);
  EXPECT_EQ(printed().size(), 12u) << "the help screen";
}

// Even in PICKER mode with an answer pending, a pasted "y" neither answers nor stays in the box,
// and the mode does not change.
TEST_F(Box, PasteNeverAnswersAYesNoQuestion) {
  owner.fake.input_mode = InputMode::PICKER;
  owner.pending = true;
  send(kPasteStart);
  type("y");
  send(kPasteEnd);
  EXPECT_FALSE(owner.answer.has_value());
  EXPECT_EQ(box->text(), "");
  EXPECT_EQ(owner.fake.input_mode, InputMode::PICKER);
}

// Spaces are inserted up to the next column that is a multiple of four. From column 2 that is 2
// spaces; from column 4 it is 4 spaces to reach 8; at the start of a new line it is 4 spaces.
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

// While disabled, every key is consumed, yet the text stays as set and nothing is printed.
TEST_F(Box, DisabledSwallowsEveryKey) {
  box->set_disabled(true);
  box->set_text("Working... x");
  for (const Event& key : {Event::Character("a"), Event::Return, kCtrlS, kCtrlJ, Event::Backspace, Event::ArrowUp})
    EXPECT_TRUE(send(key));
  EXPECT_EQ(box->text(), "Working... x");
  EXPECT_TRUE(printed().empty());
}

// Trace: "abc", Left puts the cursor before "c", Backspace removes "b", and "X" gives "aXc". End,
// Enter and "d" add a second line "d" with the cursor at column 1. Up keeps column 1, so "!" lands
// after "a".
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

// Each event maps to a short name; a Custom event has the empty name, and a special sequence the
// box does not know is named "unknown".
TEST_F(Box, KeyNames) {
  EXPECT_EQ(key_name(Event::Return), "enter");
  EXPECT_EQ(key_name(kCtrlJ), "ctrl+j");
  EXPECT_EQ(key_name(kCtrlS), "ctrl+s");
  EXPECT_EQ(key_name(Event::ArrowUp), "up");
  EXPECT_EQ(key_name(Event::Tab), "tab");
  EXPECT_EQ(key_name(Event::Character("Y")), "Y");
  EXPECT_EQ(key_name(Event::Custom), "");
  EXPECT_EQ(key_name(Event::Special("\x1B[13;2u")), "unknown");
}

// rows() counts lines, capped at ten: "a\nb\nc" has 3 lines, and 30 line breaks make 31 lines,
// which show as 10.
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

// The rows of `box` rendered alone at `width` x `height`, trailing blanks removed.
std::vector<std::string> rendered(const ftxui::Element& element, int width, int height) {
  ftxui::Screen screen(width, height);
  ftxui::Render(screen, element);
  std::vector<std::string> rows;
  for (int y = 0; y < height; ++y) {
    std::string row;
    for (int x = 0; x < width; ++x) row += screen.PixelAt(x, y).character;
    while (!row.empty() && row.back() == ' ') row.pop_back();
    rows.push_back(row);
  }
  return rows;
}

struct Wrap {
  const char* name;
  std::string text;
  // The row width in cells; 0 is also tested and gives one row per line.
  int width;
  std::vector<std::string> rows;  // "|" after a row that a long line wrapped
};

// wrap_prompt_text is a free function, so these cases need no box or fixture.
class Wrapping : public ::testing::TestWithParam<Wrap> {};

// Each PromptRow is the byte range [begin, end) of the text. ends_line is false when the row was
// cut from a longer line; such rows get a "|" appended so the table shows where wrapping happened.
TEST_P(Wrapping, Table) {
  const Wrap& w = GetParam();
  std::vector<std::string> got;
  for (const PromptRow& row : wrap_prompt_text(w.text, w.width))
    got.push_back(w.text.substr(row.begin, row.end - row.begin) + (row.ends_line ? "" : "|"));
  EXPECT_EQ(got, w.rows);
}

// Worked case: "add a cache layer" at width 10 breaks after the last blank that fits, giving "add
// a " and "cache ", then "layer". The blanks stay on the row they end. A wide character takes two
// cells, so two fit in five.
INSTANTIATE_TEST_SUITE_P(
    Rows, Wrapping,
    ::testing::Values(
        Wrap{"empty_text_is_one_row", "", 10, {""}}, Wrap{"one_row_per_line", "a\n\nb", 10, {"a", "", "b"}},
        Wrap{"exactly_the_width_fits", "abcd\nx", 5, {"abcd", "x"}},
        Wrap{"a_full_line_leaves_a_row_for_the_cursor_at_its_end", "abcde\nx", 5, {"abcde|", "", "x"}},
        Wrap{"breaks_after_the_last_blank", "add a cache layer", 10, {"add a |", "cache |", "layer"}},
        Wrap{"a_word_longer_than_the_row_is_cut", "abcdefghij", 4, {"abcd|", "efgh|", "ij"}},
        Wrap{"blanks_stay_at_the_end_of_the_row", "ab   cd", 4, {"ab  |", " cd"}},
        Wrap{"wide_characters_take_two_cells", "\u6f22\u5b57\u6f22\u5b57", 5, {"\u6f22\u5b57|", "\u6f22\u5b57"}},
        Wrap{"combining_marks_stay_with_their_letter", "abe\u0301cd", 3, {"abe\u0301|", "cd"}},
        Wrap{"a_tab_reaches_the_next_stop_of_four", "a\tbcdef", 6, {"a\t|", "bcdef"}},
        Wrap{"no_width_yet_means_one_row_per_line", "a long line\nb", 0, {"a long line", "b"}}),
    [](const ::testing::TestParamInfo<Wrap>& info) { return std::string(info.param.name); });

TEST_F(Box, ALongLineWrapsAndTheBoxGrowsInTheSameFrame) {
  // Takes focus before rendering, as the later cursor-based tests also do.
  box->TakeFocus();
  box->set_text("Make the importer skip files that did not change since the last run");
  // As in the application: the box below a part that takes all the height left.
  auto screen = rendered(ftxui::vbox({ftxui::filler(), box->Render()}), 20, 12);
  // The height already reflects the wrapping after this one Render, without a second frame.
  EXPECT_EQ(box->rows(), 4);
  std::vector<std::string> bottom(screen.end() - 4, screen.end());
  EXPECT_EQ(bottom,
            (std::vector<std::string>{"Make the importer", "skip files that did", "not change since", "the last run"}));
  // On the 12-row screen the box takes rows 8 to 11, so row 7 belongs to the filler and is empty.
  EXPECT_EQ(screen[7], "") << "only the rows the text needs";
}

TEST_F(Box, HeightCountsWrappedRowsUpToTenAndTheCursorRowStaysInView) {
  box->TakeFocus();
  std::string text;
  for (int i = 0; i < 30; ++i) text += "w" + std::to_string(i % 10) + " ";
  // Thirty "wN " words of 3 bytes each; at width 7 two fit per row ("wN wM " is 6), so there are
  // 15 rows, more than the cap.
  box->set_text(text);  // 15 rows of "wN wM " at a width of 7
  auto frame = [&] { return rendered(ftxui::vbox({ftxui::filler(), box->Render()}), 7, 14); };
  std::vector<std::string> rows = frame();
  // The 15 wrapped rows are capped at kPromptBoxMaxRows, so on the 14-row screen the box takes
  // rows 4 to 13 and row 3 stays empty.
  EXPECT_EQ(box->rows(), kPromptBoxMaxRows);
  EXPECT_EQ(rows[3], "");
  EXPECT_EQ(rows[4], "w0 w1");
  // With the cursor at the end, the last ten of the 15 rows show, ending with words 28 and 29,
  // which print as "w8 w9".
  EXPECT_EQ(rows[13], "w8 w9") << "the cursor is at the end: the last row shows";
  send(Event::Home);
  rows = frame();
  EXPECT_EQ(rows[4], "w0 w1") << "Home: the first row shows";
  send(Event::ArrowDown);
  // From 0, Down goes to the same column of the next wrapped row, which starts after the 6 bytes
  // "w0 w1 ".
  EXPECT_EQ(box->cursor(), 6) << "Down moves one row on screen";
  send(Event::End);
  EXPECT_EQ(frame()[13], "w8 w9");
}

TEST_F(Box, UpAndDownFollowTheRowsOnScreen) {
  box->set_text("abcdefgh\nxy");
  // The render tells the box its width of 3; the arrow keys below move by the wrapped rows it
  // produced: abc (0-2), def (3-5), gh (6-7, break at 8) and xy (9-10).
  rendered(box->Render(), 3, 5);  // rows: abc, def, gh, xy
  for (int i = 0; i < 4; ++i) send(Event::ArrowLeft);
  // The cursor starts at the end, 11; four Lefts go to 7, which is column 1 of the row "gh".
  EXPECT_EQ(box->cursor(), 7) << "on \"h\"";
  send(Event::ArrowUp);
  EXPECT_EQ(box->cursor(), 4) << "same column, one row up";
  send(Event::ArrowUp);
  EXPECT_EQ(box->cursor(), 1);
  // From column 1 of the first row, Up goes to offset 0 and still counts as consumed.
  EXPECT_TRUE(send(Event::ArrowUp)) << "the first row: to the start, as FTXUI's input does";
  EXPECT_EQ(box->cursor(), 0);
  // Already at offset 0, Up is left unconsumed, so other handlers can see it.
  EXPECT_FALSE(send(Event::ArrowUp)) << "at the start: not consumed";
  send(Event::ArrowRight);
  send(Event::ArrowRight);
  // Offset 3 comes after "c" and is shown at column 0 of the row "def", so the Downs below keep
  // column 0: 6, then 9.
  send(Event::ArrowRight);  // after "c": shown at the start of the next row
  send(Event::ArrowDown);
  EXPECT_EQ(box->cursor(), 6);
  send(Event::ArrowDown);
  EXPECT_EQ(box->cursor(), 9) << "column 0 of \"xy\"";
  send(Event::ArrowDown);
  // On the last row, Down goes to the end of the text, 11; from there it is not consumed.
  EXPECT_EQ(box->cursor(), 11);
  EXPECT_FALSE(send(Event::ArrowDown));
}

TEST_F(Box, PastedTabsShowAsBlanksToTheNextStop) {
  box->TakeFocus();
  send(kPasteStart);
  // Calls OnEvent directly; this is the same as send().
  box->OnEvent(Event::Character("a"));
  send(Event::Tab);
  box->OnEvent(Event::Character("b"));
  send(kPasteEnd);
  // A Tab inside a paste is stored as a real tab character, not as spaces.
  EXPECT_EQ(box->text(), "a\tb");
  // The stored tab is drawn as blanks up to the next stop: "a" ends at column 1, so 3 blanks reach
  // column 4 before "b".
  EXPECT_EQ(rendered(box->Render(), 20, 1)[0], "a   b");
  send(Event::Tab);
  // After the paste, the cursor after "b" is at column 5, so the Tab key inserts 3 spaces to reach
  // column 8.
  EXPECT_EQ(box->text(), "a\tb   ") << "the Tab key still indents with spaces";
}

// Home and End in every form terminals send them, through the input layer into the box.
struct EdgeKey {
  // Used as the test name through the name generator.
  const char* name;
  // Raw terminal bytes, passed through KeyTranslator before they reach the box.
  std::string bytes;
  int cursor_after;  // in "first line\nsecond", starting after "sec"
};

class HomeAndEnd : public Box, public ::testing::WithParamInterface<EdgeKey> {};

TEST_P(HomeAndEnd, MoveToTheEdgesOfTheLine) {
  // "first line" is 10 bytes and the break is at 10, so "second" spans offsets 11 to 17; three
  // Lefts from the end leave the cursor at 14.
  box->set_text("first line\nsecond");
  for (int i = 0; i < 3; ++i) send(Event::ArrowLeft);
  ASSERT_EQ(box->cursor(), 14);
  KeyTranslator translator;
  // feed returns the translated input for these bytes; pending() being false means no part of the
  // sequence is still held back waiting for more bytes.
  std::string input = translator.feed(GetParam().bytes);
  EXPECT_FALSE(translator.pending());
  // The translated input is wrapped as a special event, so the box sees it as it would see that
  // key from the input layer.
  EXPECT_TRUE(send(Event::Special(input)));
  EXPECT_EQ(box->cursor(), GetParam().cursor_after);
  EXPECT_EQ(box->text(), "first line\nsecond");
}

// Every Home form must give 11, the start of "second", and every End form 17, its end; the text
// itself must not change.
INSTANTIATE_TEST_SUITE_P(Forms, HomeAndEnd,
                         ::testing::Values(EdgeKey{"home_csi_h", "\x1B[H", 11}, EdgeKey{"end_csi_f", "\x1B[F", 17},
                                           EdgeKey{"home_vt220", "\x1B[1~", 11}, EdgeKey{"end_vt220", "\x1B[4~", 17},
                                           EdgeKey{"home_rxvt", "\x1B[7~", 11}, EdgeKey{"end_rxvt", "\x1B[8~", 17},
                                           EdgeKey{"home_application_mode", "\x1BOH", 11},
                                           EdgeKey{"end_application_mode", "\x1BOF", 17}),
                         [](const ::testing::TestParamInfo<EdgeKey>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace drovik
