#pragma once

// Local resources: a task started on the page's thread for each value of a source.

#include <type_traits>
#include <utility>

#include "ui/toolkit/reactive.hpp"
#include "ui/toolkit/task.hpp"

namespace tendril {

// Evaluates `source` tracked and queues `fetcher(value)` as a task; again whenever a
// signal that `source` read is written. A source that reads no signal starts its task
// exactly once. A source yielding nothing hands the fetcher nothing.
template <class Source, class Fetcher>
void create_local_resource(scope&, Source source, Fetcher fetcher) {
    create_effect([source = std::move(source), fetcher = std::move(fetcher)] {
        if constexpr (std::is_void_v<std::invoke_result_t<Source&>>) {
            source();
            spawn_local(fetcher());
        } else {
            spawn_local(fetcher(source()));
        }
    });
}

}  // namespace tendril
