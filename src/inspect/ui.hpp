// Drawing one frame of the inspector into a cell buffer, and the full-screen set-up around it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <string>
#include <vector>

#include "inspect/state.hpp"
#include "inspect/term.hpp"

namespace vornale::inspect::ui {

// The left pane: `head` stays at the top (a detail's own lines); the other lines scroll below it.
// Of those, only the window asked for is made: `lines` holds the ones from index `first` on, of
// `total`; `selected` indexes the whole scrolled list.
struct LeftPane {
    std::vector<term::Line> head;
    std::vector<term::Line> lines;
    std::size_t first = 0;
    std::size_t total = 0;
    bool has_selection = false;
    std::size_t selected = 0;
    bool marker_style = true;  // false: the selected line is highlighted without the "› " marker
};

// `columns`: the pane's width inside its box, to wrap load errors to (0: unwrapped).
LeftPane build_left_pane(const InspectApp& app, std::size_t first = 0, std::size_t count = SIZE_MAX,
                         std::size_t columns = 0);
// Rows of the box the head keeps for itself.
std::size_t pinned_rows(std::size_t head, std::size_t inner_rows);
std::vector<term::Line> preview_lines(const InspectApp& app, std::size_t columns = 0);
// Columns of the left pane for a terminal width and a preview length (0: no preview pane).
std::uint16_t left_width(std::uint16_t width, std::size_t preview_len);
void update_scroll(InspectApp& app, std::uint16_t height);
void draw(term::Buffer& buf, const InspectApp& app);
void draw_help_overlay(term::Buffer& buf, term::Rect area);

inline constexpr const char* kNotATerminal =
    "vornale inspect needs an interactive terminal, but stdout is redirected. Run it directly in a terminal, or use "
    "`vornale query` for output you can pipe.";
inline constexpr const char* kSetupSequences = "\x1b[?1049h\x1b[?1000h\x1b[?1002h\x1b[?1003h\x1b[?1015h\x1b[?1006h";
inline constexpr const char* kRestoreSequences = "\x1b[?1049l\x1b[?1006l\x1b[?1015l\x1b[?1003l\x1b[?1002l\x1b[?1000l";

std::expected<void, std::string> setup_terminal(term::Tty& tty);
std::expected<void, std::string> restore_terminal(term::Tty& tty);

}  // namespace vornale::inspect::ui
