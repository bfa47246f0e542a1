// The updater's GTK question under a real display: shown on the main thread,
// modal to the program's window, and its answer reaching the waiting task.
#include "dialog.h"
#include "vestoro/tasks/spawn.h"

#include <gtk/gtk.h>
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

namespace vestoro::updater {
namespace {

// Runs the GTK main loop until `done` holds, for at most 30 seconds.
template <class F>
bool pump_until(F done) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (!done()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        // A non-blocking iteration returns FALSE when it dispatched nothing, so the loop sleeps 5
        // ms then instead of spinning; `done` is tested before each iteration, and the deadline is
        // fixed once on the steady clock.
        if (!g_main_context_iteration(nullptr, FALSE)) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

// Scans every toplevel and returns the last visible message dialog, or null when there is none;
// hidden dialogs are skipped, so one that was answered but not yet finalized no longer counts.
GtkWindow* find_message_dialog() {
    GtkWindow* found = nullptr;
    GList* windows = gtk_window_list_toplevels();
    for (GList* it = windows; it; it = it->next) {
        if (GTK_IS_MESSAGE_DIALOG(it->data) && gtk_widget_get_visible(GTK_WIDGET(it->data))) {
            found = GTK_WINDOW(it->data);
        }
    }
    // Frees only the list: the toplevels in it are not referenced by gtk_window_list_toplevels and
    // must not be unreffed.
    g_list_free(windows);
    return found;
}

class UpdaterDialog : public ::testing::Test {
protected:
    // gtk_init_check returns false when there is no display, and the assertion then fails the
    // whole suite.
    static void SetUpTestSuite() { ASSERT_TRUE(gtk_init_check(nullptr, nullptr)) << "no display"; }

    void SetUp() override {
        // Each test gets its own visible toplevel, so the dialog's transient parent can be
        // compared with it.
        window_ = GTK_WINDOW(gtk_window_new(GTK_WINDOW_TOPLEVEL));
        gtk_window_set_title(window_, "Vestoro");
        gtk_widget_show(GTK_WIDGET(window_));
    }
    void TearDown() override {
        gtk_widget_destroy(GTK_WIDGET(window_));
        // Drains the pending events so the window is fully gone before the next test scans the
        // toplevels.
        pump_until([] { return !g_main_context_pending(nullptr); });
    }

    GtkWindow* window_ = nullptr;
};

TEST_F(UpdaterDialog, AnswerReachesTheTask) {
    enum class Act { Yes, No, CloseUnanswered };
    const struct {
        const char* name;
        Act act;
        bool answer;
    } cases[] = {{"yes", Act::Yes, true}, {"no", Act::No, false}, {"closed without answer", Act::CloseUnanswered, false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto handle = tasks::spawn(ask("A new version of Vestoro is available! ", "Vestoro 1.2.0 is now available",
                                       "Vestoro"));
        GtkWindow* dialog = nullptr;
        // The dialog appears only as the main loop runs, so the loop is pumped here; the lambda
        // keeps the dialog it found in `dialog`.
        ASSERT_TRUE(pump_until([&] { return (dialog = find_message_dialog()) != nullptr; }));
        EXPECT_STREQ(gtk_window_get_title(dialog), "A new version of Vestoro is available! ");
        EXPECT_EQ(gtk_window_get_transient_for(dialog), window_);
        EXPECT_TRUE(gtk_window_get_modal(dialog));
        gchar* text = nullptr;
        g_object_get(dialog, "text", &text, nullptr);
        EXPECT_STREQ(text, "Vestoro 1.2.0 is now available");
        g_free(text);
        // While the dialog is up, the task is still waiting for the answer.
        EXPECT_FALSE(handle.is_finished());

        switch (c.act) {
            case Act::Yes: gtk_dialog_response(GTK_DIALOG(dialog), GTK_RESPONSE_YES); break;
            case Act::No: gtk_dialog_response(GTK_DIALOG(dialog), GTK_RESPONSE_NO); break;
            // Destroying the dialog gives no Yes or No response at all.
            case Act::CloseUnanswered: gtk_widget_destroy(GTK_WIDGET(dialog)); break;
        }
        ASSERT_TRUE(pump_until([&] { return handle.is_finished(); }));
        auto answer = std::move(handle).wait();
        ASSERT_TRUE(answer.has_value());
        EXPECT_EQ(*answer, c.answer);
        // The dialog must be gone before the next case, or find_message_dialog could return this
        // one again.
        EXPECT_TRUE(pump_until([] { return find_message_dialog() == nullptr; }));
    }
}

TEST_F(UpdaterDialog, WithoutTheProgramWindowItStandsAlone) {
    // With the window hidden, the dialog is expected to have no transient parent.
    gtk_widget_hide(GTK_WIDGET(window_));
    auto handle = tasks::spawn(ask("Ready to Restart", "restart?", "Vestoro"));
    GtkWindow* dialog = nullptr;
    ASSERT_TRUE(pump_until([&] { return (dialog = find_message_dialog()) != nullptr; }));
    EXPECT_EQ(gtk_window_get_transient_for(dialog), nullptr);
    gtk_dialog_response(GTK_DIALOG(dialog), GTK_RESPONSE_YES);
    ASSERT_TRUE(pump_until([&] { return handle.is_finished(); }));
    // value_or(false) makes a missing answer fail the comparison with true.
    EXPECT_EQ(std::move(handle).wait().value_or(false), true);
}

}  // namespace
}  // namespace vestoro::updater
