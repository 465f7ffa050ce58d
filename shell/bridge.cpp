/*
 * Builds and reads the traffic between the page and the shell. Replies and events become small
 * JSON items through reply_item and event_item, are pushed onto a main_queue from any thread, and
 * are later taken as one batch on the main thread and wrapped by batch_script into a single call
 * of the page's `_take`. In the other direction, parse_page_message repairs the page's text with
 * lenient_json_text and streams it through message_reader, keeping only the top-level members it
 * needs. page_script builds the page side that posts those messages and consumes the batches.
 */
#include "shell/bridge.hpp"

#include <algorithm>
#include <charconv>
#include <optional>
#include <utility>

namespace vnk::shell {

void main_queue::push(outgoing item) {
    bool schedule = false;
    {
        std::lock_guard lock(m_mutex);
        m_items.push_back(std::move(item));
        // std::exchange sets the flag and returns its old value, so only the push that finds it
        // clear schedules a drain; later pushes only append until take() clears it again.
        schedule = !std::exchange(m_scheduled, true);
    }
    if (schedule) m_schedule();
}

std::vector<outgoing> main_queue::take() {
    std::vector<outgoing> items;
    std::lock_guard lock(m_mutex);
    items.swap(m_items);
    // Clearing the flag under the same lock as the swap means the first push after this take
    // schedules a new drain, so no item is left waiting without one.
    m_scheduled = false;
    return items;
}

std::string to_json_text(const json& value) {
    // Compact output (indent -1); error_handler_t::replace writes invalid UTF-8 as U+FFFD instead
    // of throwing, which is what keeps this from failing.
    return value.dump(-1, ' ', false, json::error_handler_t::replace);
}

// The page settles a pending promise only when `k` equals its own token and `i` one of its ids;
// the member name ok or err picks resolve or reject.
std::string reply_item(std::string_view token, std::uint64_t id, bool ok, const json& value) {
    json item = json::object();
    item["k"] = token;
    item["i"] = id;
    item[ok ? "ok" : "err"] = value;
    return to_json_text(item);
}

std::string event_item(std::string_view name, const json& payload) {
    json item = json::object();
    item["e"] = name;
    item["p"] = payload;
    return to_json_text(item);
}

std::string batch_script(const std::vector<const std::string*>& items) {
    // 64 covers the 41 characters of fixed text; each item adds its length plus one for its comma,
    // so the string is not regrown while it is built.
    std::size_t size = 64;
    for (const auto* item : items) size += item->size() + 1;
    std::string out;
    out.reserve(size);
    // The guard makes the call do nothing in a page where the API object was never installed.
    out += "window.__VNK__&&window.__VNK__._take([";
    for (std::size_t i = 0; i < items.size(); ++i) {
        if (i) out += ',';
        out += *items[i];
    }
    out += "]);";
    return out;
}

namespace {

// The code unit of the `\uXXXX` escape at `at`, or -1.
long escaped_unit(std::string_view text, std::size_t at) {
    if (at + 6 > text.size() || text[at] != '\\' || text[at + 1] != 'u') return -1;
    unsigned unit = 0;
    const char* last = text.data() + at + 6;
    auto [end, ec] = std::from_chars(text.data() + at + 2, last, unit, 16);
    return ec == std::errc() && end == last ? static_cast<long>(unit) : -1;
}

// The UTF-8 sequence at `at`: its length when well formed, else the length of the
// longest start of one, which is replaced as a whole.
std::pair<std::size_t, bool> utf8_sequence(std::string_view text, std::size_t at) {
    auto byte = [&](std::size_t i) { return i < text.size() ? static_cast<unsigned char>(text[i]) : 0u; };
    const unsigned lead = byte(at);
    std::size_t length = 0;
    // The second byte's range is narrowed so that no overlong form and nothing above U+10FFFF
    // passes: E0 needs A0–BF, F0 needs 90–BF and F4 needs 80–8F. Leads C0, C1 and F5 and above are
    // refused outright.
    unsigned low = 0x80, high = 0xBF;  // the range of the second byte
    if (lead >= 0xC2 && lead <= 0xDF) {
        length = 2;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        length = 3;
        if (lead == 0xE0) low = 0xA0;
        if (lead == 0xED) high = 0x9F;  // no encoded surrogates
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        length = 4;
        if (lead == 0xF0) low = 0x90;
        if (lead == 0xF4) high = 0x8F;
    } else {
        return {1, false};
    }
    for (std::size_t i = 1; i < length; ++i) {
        const unsigned b = byte(at + i);
        // Returns the count of bytes that still formed a valid start. E2 82 41 gives {2,false}: E2
        // 82 become one U+FFFD and 41 is read again as ASCII. E0 80 80 gives {1,false} at each of
        // its three bytes. Past the end byte() yields 0, so a sequence cut off by the end of the
        // text stops there.
        if (i == 1 ? (b < low || b > high) : (b < 0x80 || b > 0xBF)) return {i, false};
    }
    return {length, true};
}

// The page's JSON.stringify writes a lone surrogate as an escape, which a strict JSON
// reader refuses. Such an escape inside a string, like any byte that is not UTF-8, becomes
// U+FFFD, as our writers do. One pass, no nesting.
std::string lenient_json_text(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    bool in_string = false;
    for (std::size_t i = 0; i < text.size();) {
        const char c = text[i];
        // Bytes of a valid multi-byte sequence are never a quote or a backslash, so the string
        // tracking below only ever sees ASCII.
        if (static_cast<unsigned char>(c) >= 0x80) {
            auto [n, ok] = utf8_sequence(text, i);
            if (ok) {
                out.append(text, i, n);
            } else {
                out += "\xEF\xBF\xBD";
            }
            i += n;
            continue;
        }
        // Outside a string a backslash is copied as it stands. Inside one, only an unescaped quote
        // gets here, because escaped quotes are consumed by the escape branch below.
        if (!in_string || c != '\\') {
            if (c == '"') in_string = !in_string;
            out += c;
            ++i;
            continue;
        }
        const long unit = escaped_unit(text, i);
        if (unit < 0xD800 || unit > 0xDFFF) {
            // Any other escape: copied whole, so an escaped quote does not end the string.
            out.append(text, i, std::min<std::size_t>(2, text.size() - i));
            i += 2;
            continue;
        }
        const long next = unit <= 0xDBFF ? escaped_unit(text, i + 6) : -1;
        if (next >= 0xDC00 && next <= 0xDFFF) {
            out.append(text, i, 12);
            i += 12;
        } else {
            out += "\\ufffd";
            i += 6;
        }
    }
    return out;
}

// Reads the members of the message itself; every other value, at any depth, is stepped
// over without being built, so nesting costs neither stack nor memory of ours.
class message_reader {
public:
    // The top-level member whose value comes next. key() sets it, and only values at depth 1
    // consult it.
    enum class member { none, kind, token, id, cmd, event };

    // Each is filled only by a value of its own type at depth 1. A numeric token, or an id that is
    // negative, fractional or a string, leaves the field empty. With a repeated key, the later
    // value wins.
    std::optional<std::string> kind, token, cmd, event;
    std::optional<std::uint64_t> id;
    // Set only when the outermost value is an object.
    bool object = false;

    bool null() { return true; }
    bool boolean(bool) { return true; }
    bool number_integer(json::number_integer_t) { return true; }
    bool number_unsigned(json::number_unsigned_t v) {
        if (m_depth == 1 && m_member == member::id) id = v;
        return true;
    }
    bool number_float(json::number_float_t, const std::string&) { return true; }
    bool binary(json::binary_t&) { return true; }
    bool string(std::string& v) {
        if (m_depth != 1) return true;
        switch (m_member) {
            case member::kind:
                kind = std::move(v);
                break;
            case member::token:
                token = std::move(v);
                break;
            case member::cmd:
                cmd = std::move(v);
                break;
            case member::event:
                event = std::move(v);
                break;
            case member::id:
            case member::none:
                break;
        }
        return true;
    }
    bool start_object(std::size_t) {
        // Depth counts every open object and array, so members of anything nested sit at depth 2
        // or more and are stepped over.
        if (m_depth++ == 0) object = true;
        return true;
    }
    bool start_array(std::size_t) {
        ++m_depth;
        return true;
    }
    bool end_object() {
        --m_depth;
        return true;
    }
    bool end_array() {
        --m_depth;
        return true;
    }
    bool key(std::string& name) {
        if (m_depth != 1) return true;
        static constexpr std::pair<std::string_view, member> names[] = {
            {"kind", member::kind}, {"token", member::token}, {"id", member::id},
            {"cmd", member::cmd},   {"event", member::event},
        };
        // The member is reset first, so an unknown key does not inherit the previous key's member.
        m_member = member::none;
        for (const auto& [n, m] : names) {
            if (n == name) m_member = m;
        }
        return true;
    }
    // Returning false makes sax_parse stop and return false; members read before the error stay in
    // the reader.
    bool parse_error(std::size_t, const std::string&, const json::exception&) { return false; }

private:
    std::size_t m_depth = 0;
    member m_member = member::none;
};

}  // namespace

result<page_message> parse_page_message(std::string_view text) {
    const std::string lenient = lenient_json_text(text);
    message_reader r;
    // Members read before a parse error are kept. That is how a broken message that has already
    // named its token and id can still be answered as invalid.
    const bool parsed = json::sax_parse(lenient, &r) && r.object;
    // Without both there is no call to answer.
    if (!r.token || !r.id) return make_error("page message without token or id");
    page_message msg;
    msg.token = std::move(*r.token);
    msg.id = *r.id;
    // Keeps the token and id, so the rejection reaches the caller's pending promise.
    auto invalid = [&](std::string why) {
        msg.what = page_message::kind::invalid;
        msg.error = std::move(why);
        return msg;
    };
    if (!parsed) return invalid("page message is not a JSON object");
    if (!r.kind) return invalid("page message without kind");
    if (*r.kind == "invoke") {
        if (!r.cmd) return invalid("invoke without a command name");
        msg.what = page_message::kind::invoke;
        msg.cmd = std::move(*r.cmd);
    } else if (*r.kind == "listen" || *r.kind == "unlisten") {
        if (!r.event) return invalid(*r.kind + " without an event name");
        msg.what = *r.kind == "listen" ? page_message::kind::listen : page_message::kind::unlisten;
        msg.event = std::move(*r.event);
    } else {
        return invalid("unknown page message kind " + *r.kind);
    }
    return msg;
}

std::string page_script(std::string_view handler, std::string_view window_label) {
    // Items of a batch are handled synchronously and in order; a listener is registered in
    // the same step that settles its `listen`, so an event right behind the confirmation
    // in one batch reaches it.
    static constexpr std::string_view body = R"JS(
  if (window.__VNK__) return;
  const channel = window.webkit && window.webkit.messageHandlers && window.webkit.messageHandlers[HANDLER];
  const token = (crypto.randomUUID ? crypto.randomUUID() : String(Math.random()).slice(2) + Date.now());
  let next = 1;
  const pending = new Map();
  const listeners = new Map();
  const send = (message) => {
    if (!channel) throw new Error('the shell bridge is not available');
    message.token = token;
    channel.postMessage(JSON.stringify(message));
  };
  const request = (message, onOk) => new Promise((resolve, reject) => {
    const id = next++;
    pending.set(id, { resolve, reject, onOk });
    message.id = id;
    try { send(message); } catch (e) { pending.delete(id); reject(String(e && e.message || e)); }
  });
  const report = (e) => setTimeout(() => { throw e; });
  const api = {
    invoke(cmd, args) {
      return request({ kind: 'invoke', cmd: String(cmd), args: args === undefined ? {} : args });
    },
    listen(event, callback) {
      const name = String(event);
      return request({ kind: 'listen', event: name }, (id) => {
        listeners.set(id, { event: name, callback });
      }).then((id) => () => {
        if (listeners.delete(id)) {
          try { send({ kind: 'unlisten', id, event: name }); } catch (e) {}
        }
      });
    },
  };
  Object.defineProperty(api, '_take', { value(items) {
    for (const item of items) {
      if ('e' in item) {
        for (const [id, l] of listeners) {
          if (l.event !== item.e) continue;
          try { l.callback({ event: item.e, id, payload: item.p, windowLabel: LABEL }); } catch (e) { report(e); }
        }
        continue;
      }
      if (item.k !== token) continue;
      const p = pending.get(item.i);
      if (!p) continue;
      pending.delete(item.i);
      if ('ok' in item) {
        if (p.onOk) p.onOk(item.ok);
        p.resolve(item.ok);
      } else {
        p.reject(item.err);
      }
    }
  } });
  Object.defineProperty(window, '__VNK__', { value: Object.freeze(api), enumerable: false });
)JS";
    // The body runs inside an arrow function called at once, so its early `return` on a second run
    // leaves the existing API in place.
    std::string out = "(() => {";
    std::string code(body);
    auto replace = [&](std::string_view what, const std::string& with) {
        // Every occurrence is replaced, and the search resumes after the inserted text, so an
        // inserted value is not searched again for the same name.
        for (auto at = code.find(what); at != std::string::npos; at = code.find(what, at + with.size())) {
            code.replace(at, what.size(), with);
        }
    };
    // Both values go in as JSON string literals, so their quoting and escaping come from the JSON
    // writer.
    replace("HANDLER", to_json_text(json(std::string(handler))));
    replace("LABEL", to_json_text(json(std::string(window_label))));
    out += code;
    out += "})();";
    return out;
}

}  // namespace vnk::shell
