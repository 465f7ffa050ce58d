#include "shell/bridge.hpp"

namespace vnk::shell {

void main_queue::push(outgoing item) {
    bool schedule = false;
    {
        std::lock_guard lock(m_mutex);
        m_items.push_back(std::move(item));
        schedule = !std::exchange(m_scheduled, true);
    }
    if (schedule) m_schedule();
}

std::vector<outgoing> main_queue::take() {
    std::vector<outgoing> items;
    std::lock_guard lock(m_mutex);
    items.swap(m_items);
    m_scheduled = false;
    return items;
}

std::string to_json_text(const json& value) {
    return value.dump(-1, ' ', false, json::error_handler_t::replace);
}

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
    std::size_t size = 64;
    for (const auto* item : items) size += item->size() + 1;
    std::string out;
    out.reserve(size);
    out += "window.__VNK__&&window.__VNK__._take([";
    for (std::size_t i = 0; i < items.size(); ++i) {
        if (i) out += ',';
        out += *items[i];
    }
    out += "]);";
    return out;
}

result<page_message> parse_page_message(std::string_view text) {
    json value = json::parse(text, nullptr, false);
    if (!value.is_object()) return make_error("page message is not a JSON object");
    auto text_member = [&](const char* name) -> const json* {
        auto it = value.find(name);
        return it != value.end() && it->is_string() ? &*it : nullptr;
    };
    page_message msg;
    const json* kind = text_member("kind");
    const json* token = text_member("token");
    auto id = value.find("id");
    if (!kind || !token || id == value.end() || !id->is_number_unsigned()) {
        return make_error("page message without kind, token or id");
    }
    msg.token = token->get<std::string>();
    msg.id = id->get<std::uint64_t>();
    const std::string& k = kind->get_ref<const std::string&>();
    if (k == "invoke") {
        const json* cmd = text_member("cmd");
        if (!cmd) return make_error("invoke without a command name");
        msg.what = page_message::kind::invoke;
        msg.cmd = cmd->get<std::string>();
        auto args = value.find("args");
        msg.args = args != value.end() && args->is_object() ? *args : json::object();
    } else if (k == "listen" || k == "unlisten") {
        const json* event = text_member("event");
        if (!event) return make_error(k + " without an event name");
        msg.what = k == "listen" ? page_message::kind::listen : page_message::kind::unlisten;
        msg.event = event->get<std::string>();
    } else {
        return make_error("unknown page message kind " + k);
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
    std::string out = "(() => {";
    std::string code(body);
    auto replace = [&](std::string_view what, const std::string& with) {
        for (auto at = code.find(what); at != std::string::npos; at = code.find(what, at + with.size())) {
            code.replace(at, what.size(), with);
        }
    };
    replace("HANDLER", to_json_text(json(std::string(handler))));
    replace("LABEL", to_json_text(json(std::string(window_label))));
    out += code;
    out += "})();";
    return out;
}

}  // namespace vnk::shell
