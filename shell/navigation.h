#pragma once

#include <string>

namespace corvalto::shell {

// How the engine says a navigation started.
enum class NavigationCause {
    LinkClicked,
    FormSubmitted,
    Other, // a frame's first load, a script, a redirect, back, forward, reload
};

// One navigation of the web view, of the main frame or of any frame: the
// engine does not tell which before the response.
struct NavigationRequest {
    std::string address;
    NavigationCause cause = NavigationCause::Other;
    bool user_gesture = false; // the engine counts it as started by the user
    // The document that started it, as the request names it (its Referer,
    // or the Origin of a form post); empty when the request names none. A
    // page can leave it out or send "null", never name another page.
    std::string initiator;
};

// A download the engine is about to write.
struct DownloadRequest {
    std::string address;
    std::string initiator; // as in NavigationRequest
};

// Decides what the web view of the main window may load, show and save.
// Main thread; every call returns at once.
class NavigationHandler {
public:
    virtual ~NavigationHandler() = default;

    // The user pressed a mouse button or a key on the web view.
    virtual void user_input() = 0;
    // Before any frame's navigation starts. False cancels it.
    virtual bool allow_navigation(NavigationRequest const&) = 0;
    // Before a document shows in the main frame (its response arrived),
    // when its load failed, and when the main frame took a document that
    // had no response (an about: document). False refuses it: the page
    // stays as it was, or comes back.
    virtual bool allow_main_frame(std::string const& address) = 0;
    // A document arrived for a frame other than the main one; the engine
    // shows it there.
    virtual void frame_document(std::string const& address) = 0;
    // Before a download is written. True lets the user choose where to save
    // it; false cancels it.
    virtual bool allow_download(DownloadRequest const&) = 0;
};

}
