#pragma once

// Events leave the back end through a sink: a name and a bare JSON payload, sent to
// every window. A failed send is the sink's business; senders never learn of it.

#include <functional>
#include <string_view>

#include "model/model.hpp"

namespace vnk {

using event_sink = std::function<void(std::string_view name, const json& payload)>;

// Sends through the sink when there is one; a missing sink drops the event.
inline void emit(const event_sink& sink, std::string_view name, const json& payload) {
    if (sink) sink(name, payload);
}

}  // namespace vnk
