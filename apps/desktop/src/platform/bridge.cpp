// The pages' side of the shell: the script interface every page finds on its global
// object, and the shell's handling of what pages call through it. Every call is checked
// against the permissions of the calling window's label before anything happens.

#include "base/text_format.hpp"

#include "platform/app_core.hpp"
#include "platform/window.hpp"

namespace brindle::platform {

// Each call posts {cmd, args} and returns a promise that the reply from handle_page_call settles.
// listen stores its handler under a fresh id before it posts event.listen, and removes it again if
// the shell refuses. __deliver skips an id that is gone or belongs to another event, and a handler
// that throws does not stop the ones after it. The property cannot be redefined, and a second run
// of the script in the same document returns at once.
const char* const kBridgeScript = R"JS((function () {
  "use strict";
  if (window.__BRINDLE_SHELL__) return;
  var handlers = window.webkit && window.webkit.messageHandlers;
  var channel = handlers && handlers.brindle;
  if (!channel) return;
  // Kept now, so that a page script replacing window.webkit later cannot take the calls.
  var post = channel.postMessage.bind(channel);
  var listeners = new Map();
  var nextId = 1;

  function invoke(command, args) {
    try {
      return Promise.resolve(post({ cmd: String(command), args: args === undefined ? {} : args }));
    } catch (error) {
      return Promise.reject(error);
    }
  }

  function unlisten(event, id) {
    listeners.delete(id);
    return invoke("event.unlisten", { event: event, id: id });
  }

  function listen(event, handler) {
    var id = nextId++;
    listeners.set(id, { event: String(event), handler: handler });
    return invoke("event.listen", { event: String(event), handler: id }).then(
      function () {
        return function () {
          return unlisten(event, id);
        };
      },
      function (error) {
        listeners.delete(id);
        throw error;
      }
    );
  }

  function deliver(event, ids, payload) {
    ids.forEach(function (id) {
      var entry = listeners.get(id);
      if (!entry || entry.event !== event) return;
      try {
        entry.handler({ event: event, id: id, payload: payload });
      } catch (error) {
        console.error(error);
      }
    });
  }

  Object.defineProperty(window, "__BRINDLE_SHELL__", {
    value: Object.freeze({
      invoke: invoke,
      listen: listen,
      unlisten: unlisten,
      emit: function (event, payload) {
        return invoke("event.emit", { event: String(event), payload: payload === undefined ? null : payload });
      },
      emitTo: function (target, event, payload) {
        return invoke("event.emit_to", {
          target: String(target),
          event: String(event),
          payload: payload === undefined ? null : payload
        });
      },
      __deliver: deliver
    }),
    enumerable: false,
    configurable: false,
    writable: false
  });
})();
)JS";

// Accepts 1 to 256 bytes of ASCII letters, digits and the four marks below: "sync:done" passes,
// "sync.done" fails on the dot. The explicit ranges keep the result independent of the locale.
bool valid_event_name(std::string_view name) {
    if (name.empty() || name.size() > 256) {
        return false;
    }
    for (char c : name) {
        bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                  c == '-' || c == '/' || c == ':' || c == '_';
        if (!ok) {
            return false;
        }
    }
    return true;
}

namespace {

// Payloads are re-encoded with ASCII escapes: the result is a valid script literal whatever
// the page or the caller put in it, line and paragraph separators included.
std::expected<std::string, std::string> script_payload(std::string_view json_payload) {
    nlohmann::json value = nlohmann::json::parse(json_payload, nullptr, false);
    if (value.is_discarded()) {
        return std::unexpected(std::string("the event payload is not JSON"));
    }
    return value.dump(-1, ' ', true, nlohmann::json::error_handler_t::replace);
}

// Name and payload are checked on the calling thread, so bad input is reported at once; windows
// and backlog are touched only in the queued job, on the main thread. Success means that the job
// was queued, not that a page received anything.
std::expected<void, std::string> emit(const std::shared_ptr<AppCore>& core,
                                      std::optional<std::string> target, std::string_view event,
                                      std::string_view json_payload) {
    if (!valid_event_name(event)) {
        return std::unexpected(text::format("invalid event name '{}'", event));
    }
    auto payload = script_payload(json_payload);
    if (!payload) {
        return std::unexpected(payload.error());
    }
    App app(core);
    // The job owns its copies of name and payload, since the caller's views may be gone when it
    // runs.
    return app.dispatch([core, target = std::move(target), name = std::string(event),
                         payload = std::move(*payload)] {
        bool delivered = false;
        for (auto& [label, window] : core->windows) {
            if (!target || *target == label) {
                // deliver stands first on purpose: the other way round, || would skip the
                // remaining windows after the first delivery.
                delivered = window->deliver(name, payload) || delivered;
            }
        }
        // A page that has not started listening yet (the splash while it loads, during the
        // first milliseconds of start-up) would otherwise never see what was said before.
        if (!delivered && !target) {
            // Only broadcasts get here; a message to one window is not kept. With the limit of 64,
            // the 65th payload pushes out the first, leaving 2 to 65.
            auto& kept = core->backlog[name];
            kept.push_back(payload);
            if (kept.size() > kBacklogLimit) {
                kept.pop_front();
            }
        }
    });
}

// A missing key or a value of another type gives an empty string, which valid_event_name refuses
// when the key is the event.
std::string text_arg(const nlohmann::json& args, const char* key) {
    if (!args.is_object() || !args.contains(key) || !args.at(key).is_string()) {
        return {};
    }
    return args.at(key).get<std::string>();
}

std::expected<nlohmann::json, std::string> event_command(Window& window, const std::string& command,
                                                         const nlohmann::json& args) {
    std::string event = text_arg(args, "event");
    if (!valid_event_name(event)) {
        return std::unexpected(text::format("invalid event name '{}'", event));
    }
    App app = window.core.handle();
    if (command == "event.listen" || command == "event.unlisten") {
        const char* key = command == "event.listen" ? "handler" : "id";
        // The valid event name has already shown that args is an object. Ids count up from 1 in
        // the bridge script, so 3 passes while -1 and 1.5 are refused.
        if (!args.contains(key) || !args.at(key).is_number_unsigned()) {
            return std::unexpected(text::format("{} needs a numeric {}", command, key));
        }
        auto id = args.at(key).get<std::uint64_t>();
        if (command == "event.listen") {
            window.listeners[event].insert(id);
            {
                // listened has its own lock because wait_for_listener reads it from other threads.
                // Unlistening does not take the name out again. The lock is released before the
                // notify, so that a woken thread can take it.
                std::lock_guard lock(window.core.listened_mutex);
                window.core.listened.insert(event);
            }
            window.core.listened_changed.notify_all();
            // The page keeps its handler before it asks to listen, so what was said while
            // nobody listened can be handed over at once, oldest first, and only once.
            if (auto kept = window.core.backlog.extract(event); !kept.empty()) {
                // extract has already removed the whole queue, so the next listener finds none of
                // it. Only this id receives the payloads, not the window's other listeners.
                for (const std::string& payload : kept.mapped()) {
                    window.deliver_to(event, id, payload);
                }
            }
        } else if (auto it = window.listeners.find(event); it != window.listeners.end()) {
            // Unlistening twice, or with an unknown id, is not an error; the id is returned either
            // way.
            it->second.erase(id);
        }
        return nlohmann::json(id);
    }
    // The value goes back to text because the emit functions take JSON text; a page that sends no
    // payload emits null.
    std::string payload = args.contains("payload") ? args.at("payload").dump() : "null";
    std::expected<void, std::string> sent =
        command == "event.emit" ? app.emit_all(event, payload)
                                : app.emit_to(text_arg(args, "target"), event, payload);
    if (!sent) {
        return std::unexpected(sent.error());
    }
    return nlohmann::json(nullptr);
}

bool own_page(WebKitWebView* view) {
    const char* uri = webkit_web_view_get_uri(view);
    // The slash that ends the prefix matters: without it, a longer host name beginning with
    // localhost would match too. A view without a URI does not count as an own page.
    return uri != nullptr && g_str_has_prefix(uri, "brindle://localhost/");
}

}  // namespace

std::expected<void, std::string> App::emit_all(std::string_view event,
                                               std::string_view json_payload) const {
    return emit(core_, std::nullopt, event, json_payload);
}

std::expected<void, std::string> App::emit_to(std::string_view label, std::string_view event,
                                              std::string_view json_payload) const {
    return emit(core_, std::string(label), event, json_payload);
}

bool App::wait_for_listener(std::string_view event, std::chrono::milliseconds timeout) const {
    if (g_main_context_is_owner(g_main_context_default())) {
        return false;  // waiting here would stop the very loop that registers listeners
    }
    std::unique_lock lock(core_->listened_mutex);
    // The condition is tested before the first wait, so an event listened for earlier returns true
    // at once. It is tested again on each wake-up, and its value at the timeout is the result.
    return core_->listened_changed.wait_for(lock, timeout,
                                            [&] { return core_->listened.contains(event); });
}

// Checks the message, then the grant, then runs the command, and replies exactly once on each
// path: a value resolves the page's promise, an error rejects it. The command runs within this
// call, so a slow handler holds up the main loop.
void handle_page_call(Window& window, JSCValue* message, WebKitScriptMessageReply* reply) {
    auto fail = [reply](const std::string& text) {
        webkit_script_message_reply_return_error_message(reply, text.c_str());
    };
    GCharPtr json_text(jsc_value_to_json(message, 0));
    nlohmann::json call =
        json_text ? nlohmann::json::parse(json_text.get(), nullptr, false) : nlohmann::json();
    if (!call.is_object() || !call.contains("cmd") || !call.at("cmd").is_string()) {
        fail("a call needs a command name");
        return;
    }
    std::string command = call.at("cmd").get<std::string>();
    // args is passed on as the page sent it and may be any JSON type, so a handler has to check
    // its shape; only a missing one becomes an empty object.
    nlohmann::json args = call.contains("args") ? call.at("args") : nlohmann::json::object();
    const std::string& label = window.spec.label;

    // Grants hold for the application's own pages only, never for a remote document that
    // a window may have been navigated to.
    const Permissions& permissions = window.core.context.permissions;
    // The grant must name the command exactly, and event commands need one as well. Because this
    // comes before the lookup, a command without a grant gets the same answer whether it exists or
    // not.
    auto granted = permissions.find(label);
    if (!own_page(window.view) || granted == permissions.end() ||
        !granted->second.contains(command)) {
        fail(text::format("{} is not allowed in window '{}'", command, label));
        return;
    }

    std::expected<nlohmann::json, std::string> result;
    // Tested before the command table, so commands of a facility named "event" would not be
    // reached.
    if (command.starts_with("event.")) {
        result = event_command(window, command, args);
    } else if (auto handler = window.core.commands.find(command);
               handler != window.core.commands.end()) {
        result = handler->second(window.core.handle(), Invocation{label, command, args});
    } else {
        result = std::unexpected(text::format("unknown command {}", command));
    }
    if (!result) {
        fail(result.error());
        return;
    }
    // Strings from a handler may hold bytes that are not UTF-8. By default dump would throw on
    // them; with replace they become U+FFFD.
    std::string answer = result->dump(-1, ' ', true, nlohmann::json::error_handler_t::replace);
    JSCValue* value = jsc_value_new_from_json(jsc_value_get_context(message), answer.c_str());
    webkit_script_message_reply_return_value(reply, value);
    // Drops the reference made by jsc_value_new_from_json; the reply does not take it over.
    g_object_unref(value);
}

}  // namespace brindle::platform
