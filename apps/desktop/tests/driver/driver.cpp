// brindle-testdriver: the application exactly as `brindle` assembles it, plus a control
// channel for the end-to-end tests. The channel is a Unix socket whose path comes from
// BRINDLE_DRIVER_SOCKET; each request is one line of JSON and gets one line of JSON back:
//
//   {"cmd": "ping"}       answers {"started": ns}, the time the program (re)started
//   {"cmd": "eval", "label": "splash", "script": "return document.title"}
//                          the script is the body of an async function; its result is
//                          returned as JSON in "result"
//   {"cmd": "windows"}     label, title, inner size, position, screen size, resizable,
//                          the webview's own background colour, whether it has the focus
//   {"cmd": "snapshot", "label": "splash", "path": "/tmp/splash.png"}
//   {"cmd": "open", "label": "other", "page": "splash.html", "title": "…",
//    "width": 400, "height": 300}
//                          optional: "init_script", "min_width"/"min_height", "resizable"
//   {"cmd": "close", "label": "other"}    a close request, as the user's
//   {"cmd": "present", "label": "other"}  brings the window forward with the focus
//   {"cmd": "resize", "label": "board", "width": 200, "height": 200}
//                          asks for a new inner size, as dragging the window's edges would
//   {"cmd": "page_loads", "label": "other"}
//                          every page-load notification of the window so far:
//                          [{"event": "started"|"finished", "url": …, "ns": when}, …]
//   {"cmd": "say", "line": "…"}           a status line, as start-up sends them
//   {"cmd": "fail", "error": "…"}         a start-up failure, as start-up reports it
//   {"cmd": "open_board", "port": 8710, "token": "…"}
//                          opens the board window with the page script for that base and token
//   {"cmd": "first_paint", "label": "splash"}
//                          CLOCK_MONOTONIC nanoseconds at which the window's first page
//                          load had painted (two animation frames after it finished)
//   {"cmd": "quit"}
//
// Answers are {"ok": true, ...} or {"ok": false, "error": "…"}. BRINDLE_DEV_RESOURCE_DIR,
// when set, replaces the checkout's resource directory so that a test decides which
// resources exist.

#include <sys/socket.h>
#include <sys/un.h>
#include <time.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <map>
#include <mutex>
#include <string>
#include <thread>

#include <nlohmann/json.hpp>

#include "application.hpp"
#include "board.hpp"
#include "paths.hpp"
#include "platform/app.hpp"
#include "script.hpp"
#include "status.hpp"

using brindle::platform::App;
using nlohmann::json;

namespace {

constexpr auto kRequestTimeout = std::chrono::seconds(30);

std::int64_t monotonic_ns() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<std::int64_t>(ts.tv_sec) * 1'000'000'000 + ts.tv_nsec;
}

// When this program (or its relaunch, which is the same process) started.
std::int64_t started_ns = 0;

// First paints by window label, written on the main thread, read by the control thread.
std::mutex paint_mutex;
std::map<std::string, std::int64_t> first_paints;
// Every page-load notification by window label; main thread only.
std::map<std::string, json> page_loads;

json ok(json body = json::object()) {
    body["ok"] = true;
    return body;
}

json failed(const std::string& error) {
    return json{{"ok", false}, {"error", error}};
}

// Runs `work` on the main thread and waits for the answer it hands to `reply`.
json on_main(const App& app, std::function<void(std::function<void(json)> reply)> work) {
    auto promise = std::make_shared<std::promise<json>>();
    auto future = promise->get_future();
    auto sent = app.dispatch([promise, work = std::move(work)] {
        auto answered = std::make_shared<bool>(false);
        work([promise, answered](json answer) {
            if (!*answered) {
                *answered = true;
                promise->set_value(std::move(answer));
            }
        });
    });
    if (!sent) {
        return failed(sent.error());
    }
    if (future.wait_for(kRequestTimeout) != std::future_status::ready) {
        return failed("timed out");
    }
    return future.get();
}

std::string text(const json& request, const char* key, const std::string& fallback = "") {
    return request.contains(key) && request.at(key).is_string() ? request.at(key).get<std::string>()
                                                                : fallback;
}

json handle(const App& app, const json& request, bool& quit) {
    std::string cmd = text(request, "cmd");
    if (cmd == "ping") {
        return ok({{"started", started_ns}});
    }
    if (cmd == "eval") {
        std::string label = text(request, "label");
        std::string script = text(request, "script");
        return on_main(app, [app, label, script](auto reply) {
            app.evaluate(label, script, [reply](std::expected<std::string, std::string> result) {
                if (!result) {
                    reply(failed(result.error()));
                    return;
                }
                json value = json::parse(*result, nullptr, false);
                reply(ok({{"result", value.is_discarded() ? json(nullptr) : value}}));
            });
        });
    }
    if (cmd == "windows") {
        return on_main(app, [app](auto reply) {
            json list = json::array();
            for (const auto& w : app.windows()) {
                list.push_back({{"label", w.label},
                                {"title", w.title},
                                {"width", w.width},
                                {"height", w.height},
                                {"x", w.x},
                                {"y", w.y},
                                {"screen_width", w.screen_width},
                                {"screen_height", w.screen_height},
                                {"resizable", w.resizable},
                                {"visible", w.visible},
                                {"url", w.url},
                                {"background", w.background},
                                {"active", w.active}});
            }
            reply(ok({{"windows", list}}));
        });
    }
    if (cmd == "snapshot") {
        std::string label = text(request, "label");
        std::string path = text(request, "path");
        return on_main(app, [app, label, path](auto reply) {
            app.snapshot(label, path, [reply](std::expected<void, std::string> done) {
                reply(done ? ok() : failed(done.error()));
            });
        });
    }
    if (cmd == "open") {
        brindle::platform::WindowSpec spec;
        spec.label = text(request, "label");
        spec.page = text(request, "page", "index.html");
        spec.title = text(request, "title", "Brindle");
        spec.inner_size = {request.value("width", 480.0), request.value("height", 320.0)};
        spec.init_script = text(request, "init_script");
        spec.resizable = request.value("resizable", true);
        if (request.contains("min_width")) {
            spec.min_size = brindle::platform::Size{request.value("min_width", 0.0),
                                                    request.value("min_height", 0.0)};
        }
        return on_main(app, [app, spec](auto reply) {
            auto opened = app.create_window(spec);
            reply(opened ? ok() : failed(opened.error()));
        });
    }
    if (cmd == "close") {
        std::string label = text(request, "label");
        return on_main(app, [app, label](auto reply) {
            auto closed = app.close_window(label);
            reply(closed ? ok() : failed(closed.error()));
        });
    }
    if (cmd == "present") {
        std::string label = text(request, "label");
        return on_main(app, [app, label](auto reply) {
            auto presented = app.present_window(label);
            reply(presented ? ok() : failed(presented.error()));
        });
    }
    if (cmd == "resize") {
        std::string label = text(request, "label");
        const int width = request.value("width", 0);
        const int height = request.value("height", 0);
        return on_main(app, [app, label, width, height](auto reply) {
            auto resized = app.resize_window(label, width, height);
            reply(resized ? ok() : failed(resized.error()));
        });
    }
    if (cmd == "page_loads") {
        std::string label = text(request, "label");
        return on_main(app, [label](auto reply) {
            auto it = page_loads.find(label);
            reply(ok({{"loads", it == page_loads.end() ? json::array() : it->second}}));
        });
    }
    if (cmd == "say") {
        brindle::say(app, text(request, "line"));
        return ok();
    }
    if (cmd == "fail") {
        brindle::report_failure(app, text(request, "error"));
        return ok();
    }
    if (cmd == "open_board") {
        // The board window as start-up opens it, with a page script for any port and token.
        const auto port = request.value("port", 8710);
        std::string script = brindle::page_script(
            brindle::api_base(static_cast<std::uint16_t>(port)), text(request, "token"));
        return on_main(app, [app, script](std::function<void(json)> reply) {
            brindle::open_board(app, script);
            reply(ok());
        });
    }
    if (cmd == "first_paint") {
        std::string label = text(request, "label");
        auto deadline = std::chrono::steady_clock::now() + kRequestTimeout;
        while (std::chrono::steady_clock::now() < deadline) {
            {
                std::lock_guard lock(paint_mutex);
                if (auto it = first_paints.find(label); it != first_paints.end()) {
                    return ok({{"ns", it->second}});
                }
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        return failed("no paint");
    }
    if (cmd == "quit") {
        quit = true;
        app.exit(0);
        return ok();
    }
    return failed("unknown command '" + cmd + "'");
}

void serve_connection(const App& app, int fd, bool& quit) {
    std::string buffer;
    char chunk[4096];
    while (!quit) {
        ssize_t n = ::read(fd, chunk, sizeof chunk);
        if (n <= 0) {
            return;
        }
        buffer.append(chunk, static_cast<std::size_t>(n));
        std::size_t newline = 0;
        while ((newline = buffer.find('\n')) != std::string::npos) {
            std::string line = buffer.substr(0, newline);
            buffer.erase(0, newline + 1);
            json request = json::parse(line, nullptr, false);
            json answer = request.is_object() ? handle(app, request, quit)
                                              : failed("a request is one JSON object");
            std::string out = answer.dump(-1, ' ', false, json::error_handler_t::replace) + "\n";
            std::size_t done = 0;
            while (done < out.size()) {
                ssize_t w = ::write(fd, out.data() + done, out.size() - done);
                if (w <= 0) {
                    return;
                }
                done += static_cast<std::size_t>(w);
            }
        }
    }
}

int listen_on(const std::string& path) {
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    if (fd < 0 || path.size() >= sizeof addr.sun_path) {
        return -1;
    }
    path.copy(addr.sun_path, path.size());
    ::unlink(path.c_str());
    if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd, 4) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

void record_page_loads(const App& app) {
    app.observe_page_loads([](const App& observed, const brindle::platform::PageLoad& load) {
        bool finished = load.event == brindle::platform::PageLoadEvent::finished;
        page_loads[load.label].push_back({{"event", finished ? "finished" : "started"},
                                          {"url", load.url},
                                          {"ns", monotonic_ns()}});
        if (!finished) {
            return;
        }
        {
            std::lock_guard lock(paint_mutex);
            if (first_paints.contains(load.label)) {
                return;
            }
        }
        // Two animation frames after the load finished, the page's first frame is on
        // screen.
        std::string label = load.label;
        observed.evaluate(label,
                          "await new Promise(r => requestAnimationFrame(() => "
                          "requestAnimationFrame(r)));",
                          [label](std::expected<std::string, std::string>) {
                              std::lock_guard lock(paint_mutex);
                              first_paints.try_emplace(label, monotonic_ns());
                          });
    });
}

}  // namespace

int main() {
    started_ns = monotonic_ns();
    if (const char* dev = std::getenv("BRINDLE_DEV_RESOURCE_DIR"); dev != nullptr && *dev) {
        brindle::set_development_resource_dir(dev);
    }
    App app = brindle::build_application();
    record_page_loads(app);

    const char* socket_path = std::getenv("BRINDLE_DRIVER_SOCKET");
    if (socket_path != nullptr && *socket_path) {
        int server = listen_on(socket_path);
        if (server < 0) {
            std::fprintf(stderr, "brindle-testdriver: cannot listen on %s\n", socket_path);
            return 1;
        }
        std::thread([app, server] {
            bool quit = false;
            while (!quit) {
                int fd = ::accept4(server, nullptr, nullptr, SOCK_CLOEXEC);
                if (fd < 0) {
                    continue;
                }
                serve_connection(app, fd, quit);
                ::close(fd);
            }
        }).detach();
    }
    brindle::run_application(app);
}
