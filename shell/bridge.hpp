#pragma once

// The page side of the shell and the traffic between both sides, free of GTK: the script
// API object placed in every page, the page's messages, and the ordered queue that carries
// replies and events from any thread to the main thread.

#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "model/model.hpp"

namespace vnk::shell {

// One reply for the page of one view, or one event for the pages of every view.
struct outgoing {
    enum class kind { reply, event };
    kind what = kind::reply;
    int view = 0;        // reply: the view of the calling page
    std::string event;   // event: its name
    std::string item;    // the item as JSON text, as the page script reads it
};

// Items pushed from any thread come out on the main thread in the order pushed. The first
// push after a take asks for one drain through `schedule`; all that piles up meanwhile is
// taken at once, so a burst costs one script call per main-loop turn, not one per item.
class main_queue {
public:
    explicit main_queue(std::function<void()> schedule) : m_schedule(std::move(schedule)) {}

    void push(outgoing item);
    std::vector<outgoing> take();

private:
    std::mutex m_mutex;
    std::vector<outgoing> m_items;
    bool m_scheduled = false;
    std::function<void()> m_schedule;
};

// JSON text never fails to build: text that is not valid UTF-8 gets replacement characters.
std::string to_json_text(const json& value);

std::string reply_item(std::string_view token, std::uint64_t id, bool ok, const json& value);
std::string event_item(std::string_view name, const json& payload);

// The script call that hands a batch of items to the page.
std::string batch_script(const std::vector<const std::string*>& items);

// What a page sends through the message handler.
struct page_message {
    enum class kind { invoke, listen, unlisten, invalid };
    kind what = kind::invoke;
    std::string token;  // the page load's own token; replies carry it back
    std::uint64_t id = 0;
    std::string cmd;    // invoke; its arguments are never read, so they are not kept
    std::string event;  // listen, unlisten
    std::string error;  // invalid: why it cannot be carried out; the call is rejected with it
};

// Lenient where the page's own JSON.stringify is loose: an escaped lone surrogate, like a
// byte that is not UTF-8, reads as U+FFFD. Values other than the message's own members are
// stepped over unbuilt, at any depth. A message that names its call (token and id) but is
// otherwise unusable comes back as `invalid`; only one that names none is an error.
result<page_message> parse_page_message(std::string_view text);

// The script API object `window.__VNK__`, run in every page before the page's own scripts.
// `handler` is the name of the script message handler it posts to.
std::string page_script(std::string_view handler, std::string_view window_label);

}  // namespace vnk::shell
