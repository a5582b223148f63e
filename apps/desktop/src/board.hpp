#pragma once

#include <string>

#include "config.hpp"
#include "platform/app.hpp"

namespace brindle {

// The board window as the shell opens it; `script` runs before the page's own scripts on
// every load.
platform::WindowSpec board_window(std::string script);

// Main thread: opens the board window and closes the splash. When the window cannot be
// built, the failure is shown on the splash instead.
void open_board(const platform::App& app, std::string script);

// Main thread, on every load start and finish of the board page: re-delivers the notice
// of an update installed since launch.
void on_board_page_load(const platform::App& app, const platform::PageLoad& load);

}  // namespace brindle
