/*
 * Builds the launcher's single view from reactive signals. App creates each signal and pairs most
 * setters with a listener resource from the bindings, so native events write them; it also starts
 * data_load, which sets the version label, button text and button state. The markup reads those
 * signals inside dyn builders and bound text or attributes. A write therefore rebuilds only the
 * part that read it: progress_area, action_button and the two modals are rebuilt whole, while
 * bound text and attributes inside them update in place.
 */
#include "ui/app.hpp"

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <utility>

#include "ui/bindings.hpp"
#include "ui/site.hpp"
#include "ui/tasks.hpp"
#include "ui/toolkit/resource.hpp"

using tendril::el;
using tendril::element;
using tendril::read_signal;
using tendril::write_signal;

namespace vnk::ui {

namespace {

// The area is hidden unless a download runs or the progress text is exactly "INSTALLING". Both
// signals are read here, inside the dyn builder, so a write to either rebuilds the area. progress
// is read only in the bound text and value attribute below, so a progress event updates those in
// place. Example: downloading false with text "DOWNLOADING" gives the empty div; text "INSTALLING"
// shows the bar at the current percent.
element progress_area(read_signal<bool> downloading, read_signal<std::string> progress_text,
                      read_signal<std::uint32_t> progress) {
    if (!downloading.get() && progress_text.get() != "INSTALLING") {
        return el("div").attr("class", "flex justify-center");
    }
    auto bind_progress_text = [progress_text] { return progress_text.get(); };
    // This always yields a value, so the progress element always carries value. With progress 37
    // and text "DOWNLOADING", it gives value="37" beside "DOWNLOADING 37%".
    auto bind_progress = [progress]() -> std::optional<std::string> {
        return std::to_string(progress.get());
    };
    return el("div")
        .attr("class", "flex justify-center")
        .child(el("span")
                   .attr("class", "text-progress")
                   .text(bind_progress_text)
                   .text(" ")
                   .text([progress] { return std::to_string(progress.get()); })
                   .text("%"))
        .child(el("span").child(
            el("progress").attr("max", "100").attr("value", bind_progress).attr("class", "custom-progress")));
}

// button_text is read here, in the builder, so each new text rebuilds the button and picks its
// click handler again. "PLAY" launches; any other text, including "Connecting..." or "INSTALL",
// starts the download command. button_disabled is read only inside the bound attribute, so
// enabling or disabling updates the attribute without a rebuild.
element action_button(read_signal<std::string> button_text, read_signal<bool> button_disabled,
                      write_signal<bool> set_button_disabled, write_signal<std::string> set_error_message) {
    // disabled is a boolean attribute: the empty string makes it present and nullopt removes it,
    // so the button is disabled exactly while the signal is true.
    auto bind_button_disabled = [button_disabled]() -> std::optional<std::string> {
        return button_disabled.get() ? std::optional<std::string>("") : std::nullopt;
    };
    auto bind_button_text = [button_text] { return button_text.get(); };
    auto button = el("button").attr("class", "filled-button").attr("disabled", bind_button_disabled);
    button.text(bind_button_text);
    if (button_text.get() == "PLAY") {
        button.on_click([set_button_disabled](emscripten::val e) { launch_handler(e, set_button_disabled); });
    } else {
        button.on_click([set_button_disabled, set_error_message](emscripten::val e) {
            download_handler(e, set_button_disabled, set_error_message);
        });
    }
    return button;
}

// The one piece behind both boxes: shown while its text is not empty.
element modal(read_signal<std::string> message, std::function<std::string()> bind_message) {
    // message is read here, in the dyn builder, so a write to it rebuilds the box. The box is
    // visible only while the text is non-empty.
    if (message.get().empty()) return el("div").attr("class", "modal display: none");
    return el("div")
        .attr("class", "modal display: block")
        .child(el("div")
                   .attr("class", "modal-content")
                   .child(el("span").attr("class", "close"))
                   .child(el("p").text(std::move(bind_message))));
}

// Shows the text of the latest "retry" event.
element retry_modal(read_signal<std::string> retry_message) {
    auto bind_retry_message = [retry_message] { return retry_message.get(); };
    return modal(retry_message, bind_retry_message);
}

// Shows the text set when a download reply is "Error".
element error_modal(read_signal<std::string> error_message) {
    auto bind_error_message = [error_message] { return error_message.get(); };
    return modal(error_message, bind_error_message);
}

}  // namespace

element App(tendril::scope& cx) {
    // listener_source(w) makes a nullary lambda returning w; it serves as the resource source for
    // each event listener.
    auto listener_source = [](auto writer) { return [writer] { return writer; }; };
    // The data load needs no input, and its fetcher lambda below takes no arguments.
    auto data_load_source = [] {};

    auto [retry_message, set_retry_message] = tendril::create_signal(cx, std::string());
    tendril::create_local_resource(cx, listener_source(set_retry_message), &listen_on_retry_event);
    auto [error_message, set_error_message] = tendril::create_signal(cx, std::string());
    auto [button_disabled, set_button_disabled] = tendril::create_signal(cx, false);
    auto [version_label, set_version_label] = tendril::create_signal(cx, std::string());
    auto [progress, set_progress] = tendril::create_signal(cx, std::uint32_t{0});
    tendril::create_local_resource(cx, listener_source(set_progress), &listen_on_prog_event);
    // The button starts as "Connecting...". Until a status event or data_load writes it, the
    // button shows that text and, since it is not "PLAY", is wired to the download handler.
    auto [button_text, set_button_text] = tendril::create_signal(cx, std::string("Connecting..."));
    tendril::create_local_resource(cx, listener_source(set_button_text), &listen_on_status_change);
    // Starts as "DOWNLOADING", which keeps the progress area hidden until downloading turns true.
    auto [progress_text, set_progress_text] = tendril::create_signal(cx, std::string("DOWNLOADING"));
    tendril::create_local_resource(cx, listener_source(set_progress_text), &listen_on_prog_text);
    auto [downloading, set_downloading] = tendril::create_signal(cx, false);
    tendril::create_local_resource(cx, listener_source(set_downloading), &listen_on_download_event);
    // Structured bindings enter lambdas through init-captures (clang 14 captures no bindings).
    tendril::create_local_resource(
        cx, data_load_source,
        [set_version_label = set_version_label, set_button_text = set_button_text,
         set_button_disabled = set_button_disabled, set_progress_text = set_progress_text,
         set_downloading = set_downloading] {
            // data_load writes these setters once the native data arrives; which button text it
            // picks depends on the version comparison in ui/tasks.cpp.
            return data_load(set_version_label, set_button_text, set_button_disabled, set_progress_text,
                             set_downloading);
        });

    // Children are appended in order: logo, progress area, action button, footer, then the retry
    // and error modals as the last dyn children of main. VNK_SITE_URL is joined to the path
    // literals by string-literal concatenation, so it must expand to a string literal.
    return el("main")
        .attr("class", "flex flex-col text-center")
        .attr("style",
              "background: url('public/fondo.png') center center no-repeat fixed; background-size: cover; "
              "padding: 0; margin: 0; height: 520px; width: 100%; border: 2px solid #1C1E23;")
        .child(el("div")
                   .attr("class", "flex justify-center")
                   .attr("style", "margin-bottom: 6em;")
                   .child(el("img")
                              .attr("src", "public/vnk_launcher_logo.svg")
                              .attr("class", "logo")
                              .attr("alt", "logo")))
        .child(el("div")
                   .attr("class", "flex justify-center")
                   .attr("style", "height: 20px;")
                   .dyn([downloading = downloading, progress_text = progress_text, progress = progress] {
                       return progress_area(downloading, progress_text, progress);
                   }))
        .child(el("div")
                   .attr("class", "flex justify-center")
                   .dyn([button_text = button_text, button_disabled = button_disabled,
                         set_button_disabled = set_button_disabled, set_error_message = set_error_message] {
                       return action_button(button_text, button_disabled, set_button_disabled,
                                            set_error_message);
                   }))
        .child(el("div")
                   .attr("class", "footer")
                   .child(el("div")
                              .child(el("a")
                                         .attr("href", VNK_SITE_URL "/PrivacyPolicy")
                                         .attr("style", "margin-bottom: 0px")
                                         .attr("target", "_blank")
                                         .text("Privacy Policy"))
                              .child(el("span").attr("class", "separator").text("|"))
                              .child(el("a")
                                         .attr("href", VNK_SITE_URL "/TermsAndConditions")
                                         .attr("target", "_blank")
                                         .text("Terms & Conditions"))
                              .child(el("br"))
                              .child(el("a")
                                         .attr("href", VNK_SITE_URL "/")
                                         .attr("target", "_blank")
                                         .text(VNK_SITE_HOST)))
                   .child(el("div").text([version_label = version_label] { return version_label.get(); })))
        .dyn([retry_message = retry_message] { return retry_modal(retry_message); })
        .dyn([error_message = error_message] { return error_modal(error_message); });
}

}  // namespace vnk::ui
