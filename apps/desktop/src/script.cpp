/*
 * Builds small pieces of JavaScript source for the page. js_string turns raw bytes into a quoted
 * literal, and page_script and update::notice splice such literals into fixed statements; no state
 * is shared, so the calls can come in any order.
 */
#include "script.hpp"

namespace brindle {

std::string js_string(std::string_view text) {
    std::string out;
    out.reserve(text.size() + 2);
    out.push_back('"');
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        switch (c) {
            case '"':
                out += "\\\"";
                continue;
            case '\\':
                out += "\\\\";
                continue;
            case '\n':
                out += "\\n";
                continue;
            case '\r':
                out += "\\r";
                continue;
            // Without this, a "</script>" in the text would end the surrounding HTML script
            // element; JavaScript reads the escape back as the same character.
            case '<':
                out += "\\u003c";
                continue;
            default:
                break;
        }
        // U+2028 and U+2029 end a line in older script grammars; both are E2 80 A8/A9.
        if (static_cast<unsigned char>(c) == 0xE2 && i + 2 < text.size() &&
            static_cast<unsigned char>(text[i + 1]) == 0x80) {
            const auto third = static_cast<unsigned char>(text[i + 2]);
            if (third == 0xA8 || third == 0xA9) {
                out += third == 0xA8 ? "\\u2028" : "\\u2029";
                // With the loop's own ++i this passes all three bytes; other E2 80 sequences, such
                // as E2 80 94, are copied byte by byte.
                i += 2;
                continue;
            }
        }
        out.push_back(c);
    }
    out.push_back('"');
    return out;
}

std::string api_base(std::uint16_t port) {
    return "http://127.0.0.1:" + std::to_string(port);
}

std::string page_script(std::string_view base, std::string_view token) {
    std::string script = "window.__API_BASE__ = " + js_string(base) + ";\n";
    // setItem throws when storage is blocked or full; the base address is already set by then, and
    // the catch lets the script finish.
    script += "try { window.localStorage.setItem(" + js_string("brindle.token") + ", " +
              js_string(token) + ") } catch (e) { console.error(e) }";
    return script;
}

namespace update {
std::string notice(std::string_view version) {
    const std::string v = js_string(version);
    return "window.__BRINDLE_UPDATE__ = " + v + ";\n" + "window.dispatchEvent(new CustomEvent(" +
           js_string("brindle://update-ready") + ", { detail: " + v + " }));";
}
}  // namespace update

}  // namespace brindle
