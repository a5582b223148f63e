#include "board.hpp"

#include "mediakeys.hpp"
#include "script.hpp"
#include "shared.hpp"
#include "status.hpp"

namespace brindle {

platform::WindowSpec board_window(std::string script) {
    platform::WindowSpec spec;
    spec.label = std::string(kBoardLabel);
    spec.page = "index.html";
    spec.title = "Brindle";
    spec.inner_size = {1280, 900};
    spec.min_size = platform::Size{420, 480};
    spec.background = "#141414";  // the board page's own background
    spec.init_script = std::move(script);
    spec.on_page_load = on_board_page_load;
    // The splash's web process is running and warm by the time the board opens; a new one
    // would cost the board a process start before its page could load.
    spec.web_process_of = std::string(kSplashLabel);
    return spec;
}

void open_board(const platform::App& app, std::string script) {
    if (auto built = app.create_window(board_window(std::move(script))); !built) {
        report_failure(app, built.error());
        return;
    }
    if (app.has_window(kSplashLabel)) {
        (void)app.close_window(kSplashLabel);
    }
    mediakeys::install(app);
}

void on_board_page_load(const platform::App& app, const platform::PageLoad&) {
    const auto version = app.state<Shared>().installed_update.copy();
    if (!version) {
        return;
    }
    (void)app.eval(kBoardLabel, update::notice(*version));
}

}  // namespace brindle
