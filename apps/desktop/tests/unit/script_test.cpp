/*
 * Compares, character for character, the JavaScript built for the page: string literals, the
 * start-up script and the update notice.
 */
#include "script.hpp"

#include <gtest/gtest.h>

namespace brindle {
namespace {

// Escaping "<" keeps a value from closing the script element around it. U+2028 and U+2029 ended a
// line inside string literals in older JavaScript.
TEST(JsString, EscapesAsTheTableSays) {
    struct Case {
        std::string in;
        std::string out;
    };
    const Case cases[] = {
        {"", R"("")"},
        {"plain", R"("plain")"},
        {"say \"hi\"", R"("say \"hi\"")"},
        {"a\\b", R"("a\\b")"},
        {"line\nfeed\r", R"("line\nfeed\r")"},
        {"</script><b>", R"("\u003c/script>\u003cb>")"},
        {"\xE2\x80\xA8|\xE2\x80\xA9", R"("\u2028|\u2029")"},
        // Tabs, other control characters and non-ASCII text are copied as they are.
        {"tab\there\x01", "\"tab\there\x01\""},
        {"gr\xC3\xBC\xC3\x9F \xE2\x80\xA6 \xF0\x9F\x90\x95",
         "\"gr\xC3\xBC\xC3\x9F \xE2\x80\xA6 \xF0\x9F\x90\x95\""},
        // Other three-byte characters starting with E2 80 are not separators.
        {"\xE2\x80\x94", "\"\xE2\x80\x94\""},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(js_string(c.in), c.out) << c.in;
    }
}

// The quote in the token shows that it is escaped. The base address is set outside the try, so
// refused storage does not affect it.
TEST(PageScript, HasTheExactTwoLines) {
    EXPECT_EQ(page_script(api_base(8711), "tok\"en"),
              "window.__API_BASE__ = \"http://127.0.0.1:8711\";\n"
              "try { window.localStorage.setItem(\"brindle.token\", \"tok\\\"en\") } "
              "catch (e) { console.error(e) }");
}

// The global is set before the event, so a listener added later can still read it.
TEST(UpdateNotice, SetsTheGlobalAndDispatchesTheEvent) {
    EXPECT_EQ(update::notice("0.3.0"),
              "window.__BRINDLE_UPDATE__ = \"0.3.0\";\n"
              "window.dispatchEvent(new CustomEvent(\"brindle://update-ready\", "
              "{ detail: \"0.3.0\" }));");
}

}  // namespace
}  // namespace brindle
