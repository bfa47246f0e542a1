/*
 * ask() wraps the question and a shared Completion in a Question, queues show_question as an idle
 * source on the default main loop, and suspends on the Completion. show_question builds a modal
 * yes/no dialog over the visible window titled parent_title. It gives the response handler its own
 * reference to the Completion. on_response sets the answer from the button, and release_answer
 * sets no when the handler goes away. If the idle source is removed before the dialog is shown,
 * drop_question answers no.
 */
#include "dialog.h"

#include "hooks.h"
#include "vestoro/tasks/completion.h"

#include <gtk/gtk.h>

#include <memory>

namespace vestoro::updater {

namespace {

using Answer = std::shared_ptr<tasks::Completion<bool>>;

// Heap-owned by the idle source: show_question reads it, and drop_question frees it when the
// source is removed.
struct Question {
    std::string title, text, parent_title;
    Answer answer;
    bool shown = false;  // from then on the dialog owns the answer
};

// The first visible toplevel whose title equals `title`, or null, in which case the dialog has no
// parent.
GtkWindow* find_parent(const std::string& title) {
    GtkWindow* found = nullptr;
    GList* windows = gtk_window_list_toplevels();
    for (GList* it = windows; it && !found; it = it->next) {
        auto* w = GTK_WINDOW(it->data);
        const char* t = gtk_window_get_title(w);
        if (gtk_widget_get_visible(GTK_WIDGET(w)) && t && title == t) found = w;
    }
    // Frees the list only; the windows in it are not freed.
    g_list_free(windows);
    return found;
}

void on_response(GtkDialog* dialog, gint response, gpointer data) {
    // Only the Yes button counts as yes. Every other response code, such as closing the window, is
    // no.
    static_cast<Answer*>(data)->get()->set(response == GTK_RESPONSE_YES);
    gtk_widget_destroy(GTK_WIDGET(dialog));
}

// Runs when the dialog's handler goes away: closed without an answer means no.
void release_answer(gpointer data, GClosure*) {
    auto* answer = static_cast<Answer*>(data);
    (*answer)->set(false);
    delete answer;
}

// Runs once on the loop's thread. Returning G_SOURCE_REMOVE leads to drop_question.
gboolean show_question(gpointer data) {
    auto* q = static_cast<Question*>(data);
    // With no display there is nothing to show, so the answer is no at once.
    if (!gdk_display_get_default()) {
        q->answer->set(false);
        return G_SOURCE_REMOVE;
    }
    GtkWindow* parent = find_parent(q->parent_title);
    GtkWidget* dialog = gtk_message_dialog_new(parent, GtkDialogFlags(GTK_DIALOG_MODAL | GTK_DIALOG_DESTROY_WITH_PARENT),
                                               GTK_MESSAGE_QUESTION, GTK_BUTTONS_YES_NO, "%s", q->text.c_str());
    gtk_window_set_title(GTK_WINDOW(dialog), q->title.c_str());
    // The handler gets its own heap shared_ptr, freed by release_answer, so the Completion
    // outlives the Question, which is deleted right after this callback.
    g_signal_connect_data(dialog, "response", G_CALLBACK(on_response), new Answer(q->answer), &release_answer,
                          GConnectFlags(0));
    gtk_widget_show_all(dialog);
    // From here the dialog answers, so drop_question leaves the answer alone.
    q->shown = true;
    return G_SOURCE_REMOVE;
}

void drop_question(gpointer data) {
    auto* q = static_cast<Question*>(data);
    if (!q->shown) q->answer->set(false);  // the main loop ended before showing it
    delete q;
}

}  // namespace

tasks::Task<bool> ask(std::string title, std::string text, std::string parent_title) {
#ifdef VESTORO_TEST_BUILD
    // In test builds a registered dialog hook answers in place of GTK.
    if (auto hook = testing::hooks().dialog) co_return hook(title, text);
#endif
    auto answer = std::make_shared<tasks::Completion<bool>>();
    // The GTK calls happen in the idle callback, on the thread running the default main loop,
    // whatever thread ask runs on.
    g_idle_add_full(G_PRIORITY_DEFAULT_IDLE, &show_question,
                    new Question{std::move(title), std::move(text), std::move(parent_title), answer}, &drop_question);
    co_return co_await *answer;
}

}  // namespace vestoro::updater
