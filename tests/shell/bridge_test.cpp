/*
 * Checks the bridge pieces between the page and the main loop. main_queue collects items from many
 * threads and asks for a drain through its callback. parse_page_message reads page JSON into an
 * invoke, listen or invalid message, and it recovers the token and id wherever it can, so a reply
 * can still be sent. event_item and reply_item build the JSON sent back to the page.
 * state_registry holds one value per type.
 */
#include "shell/bridge.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <string_view>
#include <thread>

#include "shell/app.hpp"

namespace {

using vnk::json;
using vnk::shell::outgoing;
using vnk::shell::page_message;

TEST(bridge_test, queue_keeps_order_and_asks_once_per_drain) {
    std::atomic<int> asked{0};
    // The callback stands for the request to the main loop to drain; asked counts how often it
    // fires.
    vnk::shell::main_queue queue([&] { ++asked; });

    constexpr int producers = 4, each = 5000;
    std::vector<std::thread> threads;
    for (int p = 0; p < producers; ++p) {
        threads.emplace_back([&, p] {
            // The value p * each + i encodes the producer and its sequence number, so v / each
            // recovers p in drain.
            for (int i = 0; i < each; ++i) queue.push({outgoing::kind::event, 0, "seq", std::to_string(p * each + i)});
        });
    }
    // Drain while the producers run, as the main loop would.
    std::vector<int> last(producers, -1);
    int total = 0, drains = 0;
    auto drain = [&] {
        auto items = queue.take();
        if (!items.empty()) ++drains;
        for (const auto& item : items) {
            int v = std::stoi(item.item);
            int p = v / each;
            // Only each producer's own order is checked. Items from different producers may
            // interleave in any way.
            EXPECT_GT(v, last[p]) << "items of one producer came out of order";
            last[p] = v;
            ++total;
        }
    };
    while (total < producers * each) {
        drain();
        std::this_thread::yield();
    }
    for (auto& t : threads) t.join();
    // A final drain after the join collects whatever the last producers pushed after the loop's
    // last take.
    drain();
    EXPECT_EQ(total, producers * each);
    // One request per drain that found items (the last request may still be pending).
    EXPECT_LE(asked.load(), drains + 1);
    EXPECT_GE(asked.load(), drains);

    // Two pushes with no take between them must come out together in one take.
    queue.push({outgoing::kind::reply, 1, {}, "x"});
    queue.push({outgoing::kind::reply, 1, {}, "y"});
    EXPECT_EQ(queue.take().size(), 2u);
}

TEST(bridge_test, page_messages) {
    auto msg = vnk::shell::parse_page_message(
        R"({"kind":"invoke","token":"t","id":7,"cmd":"leptos_data","args":{"x":[1,2]}})");
    ASSERT_TRUE(msg) << msg.error().text;
    EXPECT_EQ(msg->what, page_message::kind::invoke);
    EXPECT_EQ(msg->cmd, "leptos_data");
    EXPECT_EQ(msg->id, 7u);
    EXPECT_EQ(msg->token, "t");

    // "args" is optional, and an empty command name still counts as an invoke.
    auto no_args = vnk::shell::parse_page_message(R"({"kind":"invoke","token":"t","id":1,"cmd":""})");
    ASSERT_TRUE(no_args);
    EXPECT_EQ(no_args->cmd, "");

    auto listen = vnk::shell::parse_page_message(R"({"kind":"listen","token":"t","id":2,"event":"prog"})");
    ASSERT_TRUE(listen);
    EXPECT_EQ(listen->what, page_message::kind::listen);
    EXPECT_EQ(listen->event, "prog");

    // No call named: nothing to answer.
    for (const char* bad :
         {"not json", "[]", R"(["kind","invoke","token","t","id",1])",
          R"({"kind":"invoke","token":"t","id":-1,"cmd":"a"})", R"({"kind":"invoke","id":1,"cmd":"a"})",
          R"({"kind":"invoke","token":"t","cmd":"a"})",
          R"({"kind":"invoke","token":{"t":1},"id":1,"cmd":"a"})",
          R"({"kind":"invoke","cmd":"a","x":{"token":"t","id":1}})"}) {
        SCOPED_TRACE(bad);
        EXPECT_FALSE(vnk::shell::parse_page_message(bad));
    }
    // A call named but nothing to carry out: rejected with the reason.
    struct {
        const char* text;
        const char* error;
    } invalid[] = {
        {R"({"kind":"invoke","token":"t","id":1})", "invoke without a command name"},
        {R"({"kind":"invoke","token":"t","id":1,"cmd":5})", "invoke without a command name"},
        {R"({"kind":"listen","token":"t","id":1})", "listen without an event name"},
        {R"({"kind":"other","token":"t","id":1})", "unknown page message kind other"},
        {R"({"token":"t","id":1,"cmd":"a"})", "page message without kind"},
        {R"({"token":"t","id":1,"kind":"invoke","cmd":"a","args":[[)", "page message is not a JSON object"},
    };
    for (const auto& c : invalid) {
        SCOPED_TRACE(c.text);
        auto m = vnk::shell::parse_page_message(c.text);
        ASSERT_TRUE(m);
        EXPECT_EQ(m->what, page_message::kind::invalid);
        EXPECT_EQ(m->error, c.error);
        EXPECT_EQ(m->token, "t");
        EXPECT_EQ(m->id, 1u);
    }
}

TEST(bridge_test, page_messages_read_leniently_where_the_page_writes_loosely) {
    const std::string fffd = "\uFFFD";
    struct {
        const char* what;
        std::string cmd_json;  // the "cmd" member as the page might send it
        std::string cmd;
    } cases[] = {
        {"lone high surrogate", R"("a\ud800")", "a" + fffd},
        {"lone low surrogate", R"("\uDC00b")", fffd + "b"},
        {"high then a non-surrogate escape", R"("\ud800\u0041")", fffd + "A"},
        {"two high surrogates", R"("\ud800\ud800\udc00")", fffd + "\U00010000"},
        {"pair kept", R"("\ud83d\ude00")", "\U0001F600"},
        {"escaped backslash before u", R"("\\ud800")", "\\ud800"},
        {"escaped quote", R"("\"\ud800\"")", "\"" + fffd + "\""},
        {"cut-off escape at the end", R"("\ud80")", ""},
        {"byte that is not UTF-8", "\"x\xff\"", "x" + fffd},
        {"encoded surrogate", "\"\xed\xa0\x80\"", fffd + fffd + fffd},
        {"cut-off sequence", "\"\xe2\x82\"", fffd},
        {"four-byte sequence kept", "\"\xf0\x9f\x98\x80\"", "\U0001F600"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        auto msg = vnk::shell::parse_page_message(R"({"kind":"invoke","token":"t","id":1,"cmd":)" +
                                                  c.cmd_json + "}");
        ASSERT_TRUE(msg) << msg.error().text;
        // An empty `cmd` stands for a message that is no longer JSON.
        EXPECT_EQ(msg->what, c.cmd.empty() ? page_message::kind::invalid : page_message::kind::invoke);
        EXPECT_EQ(msg->cmd, c.cmd);
    }
}

TEST(bridge_test, deep_values_are_stepped_over_without_being_built) {
    // A million levels of nesting: the parser must step over the args without recursing or
    // building them.
    constexpr int n = 1'000'000;
    auto nest = [](std::string_view open, std::string_view inner, std::string_view close) {
        std::string out;
        for (int i = 0; i < n; ++i) out += open;
        out += inner;
        for (int i = 0; i < n; ++i) out += close;
        return out;
    };
    const std::string tail = R"("token":"t","id":3,"cmd":"get_version"})";
    for (const std::string& text :
         {R"({"kind":"invoke","args":)" + nest("[", "", "]") + "," + tail,
          R"({"kind":"invoke","args":)" + nest(R"({"a":)", "1", "}") + "," + tail,
          // Our own member names deep inside count for nothing.
          R"({"x":)" + nest(R"([{"cmd":"launch","id":9,"kind":"listen","x":)", "0", "}]") +
              R"(,"kind":"invoke",)" + tail}) {
        auto msg = vnk::shell::parse_page_message(text);
        ASSERT_TRUE(msg) << msg.error().text;
        EXPECT_EQ(msg->what, page_message::kind::invoke);
        EXPECT_EQ(msg->cmd, "get_version");
        EXPECT_EQ(msg->id, 3u);
    }
    // Unbalanced nesting is not JSON: refused, not crashed on.
    auto cut = vnk::shell::parse_page_message(R"({"kind":"invoke",)" + tail.substr(0, tail.size() - 1) +
                                              R"(,"args":)" + std::string(n, '['));
    ASSERT_TRUE(cut);
    EXPECT_EQ(cut->what, page_message::kind::invalid);
}

TEST(bridge_test, items_are_json_even_for_broken_text) {
    // An event is {"e": name, "p": payload}. A failed reply is {"k": token, "i": id, "err": text}.
    EXPECT_EQ(json::parse(vnk::shell::event_item("prog", 42)), json::parse(R"({"e":"prog","p":42})"));
    auto reply = json::parse(vnk::shell::reply_item("tok", 3, false, "command x not found"));
    EXPECT_EQ(reply, json::parse(R"({"k":"tok","i":3,"err":"command x not found"})"));
    // Invalid UTF-8 from a file name must not throw on the way to the page.
    EXPECT_NO_THROW(json::parse(vnk::shell::event_item("e", std::string("\xff\xfe"))));
}

TEST(bridge_test, state_is_registered_once_per_type) {
    vnk::shell::state_registry registry;
    // A second value of a type already held is refused, and the first one is kept.
    EXPECT_TRUE(registry.manage(std::string("first")));
    EXPECT_FALSE(registry.manage(std::string("second")));
    EXPECT_TRUE(registry.manage(42));
    ASSERT_NE(registry.get<std::string>(), nullptr);
    EXPECT_EQ(*registry.get<std::string>(), "first");
    EXPECT_EQ(*registry.get<int>(), 42);
    // A type that was never registered gives a null pointer.
    EXPECT_EQ(registry.get<double>(), nullptr);
}

}  // namespace
