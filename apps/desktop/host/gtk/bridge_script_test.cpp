/*
 * Runs the bridge's script in a bare JavaScriptCore context and checks what a page would then
 * find: the entry points on window, the message posted for a request, the URL made for a file path
 * and the delivery of an event. The tests evaluate the text from ipc_user_script before they call
 * the bridge, since those calls use what it defines on window. Results come back as text, so a
 * thrown exception shows up as a mismatch that carries its message.
 */
#include "apps/desktop/host/gtk/bridge_script.hpp"

#include <gtest/gtest.h>
#include <jsc/jsc.h>

#include <string>

namespace zavo::shell {
namespace {

// A JavaScriptCore context of its own (no web view, no display) with a
// stand-in for WebKit's message handlers: a message posted to the handler
// "zavo" is kept in `posted` and never answered.
class PageContext {
 public:
  // Both variables are declared with var at the top level, so the code of later run calls sees the
  // same `posted` and `window`.
  PageContext() : context_(jsc_context_new()) {
    (void)run(R"(var posted = null;
      var window = { webkit: { messageHandlers: { zavo: {
        postMessage(message) { posted = message; return new Promise(() => {}); } } } } };)");
  }
  ~PageContext() { g_object_unref(context_); }
  PageContext(const PageContext&) = delete;
  PageContext& operator=(const PageContext&) = delete;

  // The value of `code` as text, or "exception: " and its message.
  std::string run(const std::string& code) {
    JSCValue* value = jsc_context_evaluate(context_, code.c_str(), static_cast<gssize>(code.size()));
    std::string out;
    if (JSCException* exception = jsc_context_get_exception(context_)) {
      out = std::string("exception: ") + jsc_exception_get_message(exception);
      // An exception stays set on the context until it is cleared; without this the next run would
      // report the old one again.
      jsc_context_clear_exception(context_);
    } else if (value) {
      char* text = jsc_value_to_string(value);
      out = text ? text : "";
      g_free(text);
    }
    if (value) g_object_unref(value);
    return out;
  }

 private:
  JSCContext* context_;
};

TEST(BridgeScript, EveryNameLeftForTheHostIsFilledIn) {
  const std::string script = ipc_user_script("http://127.0.0.1:4711/token/");
  EXPECT_EQ(script.find(kHandlerPlaceholder), std::string::npos);
  EXPECT_EQ(script.find(kAssetBasePlaceholder), std::string::npos);
  PageContext page;
  // The text "undefined" shows that the whole script ran to its end without an exception.
  EXPECT_EQ(page.run(script), "undefined");
  EXPECT_EQ(page.run("typeof window.__ZAVO_IPC__ + ' ' + typeof window.__ZAVO_IPC_DELIVER__"), "object function");
}

TEST(BridgeScript, RequestsGoToTheHandlerOfTheHost) {
  PageContext page;
  ASSERT_EQ(page.run(ipc_user_script("http://127.0.0.1:4711/token/")), "undefined");
  (void)page.run(R"(window.__ZAVO_IPC__.invoke("plugin:window|close", { a: 1 }))");
  // The arguments travel as JSON text inside the array, so { a: 1 } is a string here and its
  // quotes are escaped by the outer stringify.
  EXPECT_EQ(page.run("JSON.stringify(posted)"), R"(["plugin:window|close","{\"a\":1}"])");
}

// The base URL reaches the page as the same text, whatever it holds.
TEST(BridgeScript, FilesAreAskedForUnderTheAssetBaseUrl) {
  struct Case {
    std::string base, path, url;
  };
  // The path is percent-encoded (a space gives %20, "#" gives %23) with its slashes kept, while
  // the base stays as it is; the slash that ends the base and the one that starts the path become
  // one. The second base holds quotes and a backslash, which would end or change a script string
  // if they were pasted in unescaped.
  const Case cases[] = {
      {"http://127.0.0.1:4711/token/", "/home/me/My Clips/a#1.mp4",
       "http://127.0.0.1:4711/token/home/me/My%20Clips/a%231.mp4"},
      {"http://127.0.0.1:1/\"quoted\" \\ \u00e9/", "/x", "http://127.0.0.1:1/\"quoted\" \\ \u00e9/x"},
  };
  for (const Case& c : cases) {
    PageContext page;
    ASSERT_EQ(page.run(ipc_user_script(c.base)), "undefined") << c.base;
    EXPECT_EQ(page.run("window.__ZAVO_IPC__.convertFileSrc(" + js_string(c.path) + ")"), c.url) << c.base;
  }
}

TEST(BridgeScript, AnEventReachesItsListenersWithItsKeysInOrder) {
  PageContext page;
  ASSERT_EQ(page.run(ipc_user_script("http://127.0.0.1:4711/token/")), "undefined");
  (void)page.run(R"(var got = []; window.__ZAVO_IPC__.listen("clips://event", (p) => got.push(JSON.stringify(p))))");
  // "type" stands before "message", against alphabetical order, so a payload that passed through a
  // key-sorting nlohmann::json would fail the comparison below.
  auto script = deliver_script("clips://event", nlohmann::ordered_json{{"type", "warning"}, {"message", "\u00e9"}});
  ASSERT_TRUE(script);
  (void)page.run(*script);
  EXPECT_EQ(page.run("got.join('|')"), "{\"type\":\"warning\",\"message\":\"\u00e9\"}");

  // The lone byte 0xff is not valid UTF-8, so the payload has no JSON text and an error comes back
  // in place of a script.
  auto broken = deliver_script("clips://event", nlohmann::ordered_json{{"message", "\xff"}});
  ASSERT_FALSE(broken);
  EXPECT_TRUE(broken.error().fmt().starts_with("The event clips://event cannot be sent: ")) << broken.error().fmt();
}

}  // namespace
}  // namespace zavo::shell
