#pragma once

#include <string_view>

// What the terminal input layer (tui/terminal.h) hands to FTXUI in place of what the terminal
// sent. Each reaches the widgets as `ftxui::Event::Special` with exactly these bytes as its
// input.
namespace drovik::keys {

/// Ctrl+J, and Ctrl+Enter in every form terminals report it (the CSI-u form of Ctrl+J).
inline constexpr std::string_view CTRL_J = "\x1B[106;5u";
/// Ctrl+Z (its CSI-u form): the user asks to suspend drovik. A SIGTSTP from elsewhere arrives
/// the same way.
inline constexpr std::string_view SUSPEND = "\x1B[122;5u";
/// Asks for the screen to be drawn afresh; the same as FTXUI's own event for a resize.
inline constexpr std::string_view REDRAW{"\0", 1};
/// Home and End in the one form FTXUI names (Event::Home, Event::End).
inline constexpr std::string_view HOME = "\x1B[H";
inline constexpr std::string_view END = "\x1B[F";
/// Bracketed paste: everything between the two is pasted text, not keys.
inline constexpr std::string_view PASTE_START = "\x1B[200~";
inline constexpr std::string_view PASTE_END = "\x1B[201~";

}  // namespace drovik::keys
