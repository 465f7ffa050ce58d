#pragma once

// The launcher's one view: its signals, the resources that start its tasks, its markup.

#include "ui/toolkit/dom.hpp"
#include "ui/toolkit/reactive.hpp"

namespace vnk::ui {

tendril::element App(tendril::scope& cx);

}  // namespace vnk::ui
