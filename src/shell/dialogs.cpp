// The file dialogs: shown on the window's thread, waited for on the
// caller's until the user answers or the call is cancelled.
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "shell/impl.h"

namespace orvesta::shell {

namespace {

// The state one dialog call shares between the calling thread, which sleeps on cv, and the main
// thread, which fills in the answer. mu guards done, accepted and files. It is held through
// shared_ptr because a cancelled caller may return before the main thread has finished with it.
struct DialogWait {
  std::mutex mu;
  std::condition_variable cv;
  bool done = false;
  bool accepted = false;
  std::vector<std::string> files;
  GtkFileChooserNative* dialog = nullptr;  // main thread only
};

void OnDialogResponse(GtkNativeDialog* dlg, gint response, gpointer p) {
  auto* holder = static_cast<std::shared_ptr<DialogWait>*>(p);
  // A copy of our own, so that the state outlives the holder, which goes with the signal's closure
  // when the dialog is released.
  auto w = *holder;
  std::vector<std::string> files;
  if (response == GTK_RESPONSE_ACCEPT) {
    GSList* list = gtk_file_chooser_get_filenames(GTK_FILE_CHOOSER(dlg));
    for (GSList* l = list; l; l = l->next) {
      files.emplace_back(static_cast<char*>(l->data));
      g_free(l->data);
    }
    // This frees the list's nodes only; each name was freed in the loop after being copied.
    g_slist_free(list);
  }
  // Cleared before the reference is dropped, so that a cancel's closure running later on this
  // thread finds null and leaves the dialog alone.
  w->dialog = nullptr;
  g_object_unref(dlg);
  std::lock_guard lk(w->mu);
  w->done = true;
  w->accepted = response == GTK_RESPONSE_ACCEPT;
  w->files = std::move(files);
  w->cv.notify_all();
}

}  // namespace

// Posts the dialog to the main thread and blocks until OnDialogResponse sets done or ctx ends. On
// success the list has at least one name.
static Result<std::vector<std::string>> RunDialog(App::Impl* d, const Context& ctx, GtkFileChooserAction action,
                                                  const std::string& title, const std::string& suggested,
                                                  bool multiple, bool createFolders) {
  // The wait below would block the very thread that has to show the dialog and deliver its answer.
  if (OnMainThread()) return Fail(NewErr("shell: a dialog must not be opened on the window's thread"));
  auto w = std::make_shared<DialogWait>();
  std::weak_ptr<int> alive = d->life;
  RunOnMain([=] {
    // The weak reference is tested first, since d may be dangling once it has expired. Setting
    // done with accepted still false wakes the caller, which then reports a cancelled dialog.
    if (alive.expired() || d->quitting.load()) {
      std::lock_guard lk(w->mu);
      w->done = true;
      w->cv.notify_all();
      return;
    }
    const char* accept = action == GTK_FILE_CHOOSER_ACTION_SAVE ? "_Save" : "_Open";
    GtkFileChooserNative* dlg = gtk_file_chooser_native_new(
        title.c_str(), d->window ? GTK_WINDOW(d->window) : nullptr, action, accept, "_Cancel");
    auto* chooser = GTK_FILE_CHOOSER(dlg);
    gtk_file_chooser_set_select_multiple(chooser, multiple);
    gtk_file_chooser_set_create_folders(chooser, createFolders);
    gtk_file_chooser_set_local_only(chooser, TRUE);
    if (action == GTK_FILE_CHOOSER_ACTION_SAVE) {
      gtk_file_chooser_set_do_overwrite_confirmation(chooser, TRUE);
      if (!suggested.empty()) gtk_file_chooser_set_current_name(chooser, suggested.c_str());
    }
    gtk_native_dialog_set_modal(GTK_NATIVE_DIALOG(dlg), TRUE);
    w->dialog = dlg;
    g_signal_connect_data(dlg, "response", G_CALLBACK(OnDialogResponse), new std::shared_ptr<DialogWait>(w),
                          [](gpointer p, GClosure*) { delete static_cast<std::shared_ptr<DialogWait>*>(p); },
                          GConnectFlags(0));
    gtk_native_dialog_show(GTK_NATIVE_DIALOG(dlg));
  });

  // Wait for the user or for the call to be cancelled.
  std::unique_lock lk(w->mu);
  // Taking the mutex keeps the wake-up from falling between the waiter's test of ctx.Done() and
  // its going to sleep, where it would be lost.
  auto reg = ctx.OnDone([w] {
    std::lock_guard l(w->mu);
    w->cv.notify_all();
  });
  w->cv.wait(lk, [&] { return w->done || ctx.Done(); });
  // An answer wins over a cancel: if both have come by the time the waiter wakes, the files are
  // returned.
  if (!w->done) {
    // OnDialogResponse takes the same mutex on the main thread, so it is let go before the closing
    // is posted.
    lk.unlock();
    RunOnMain([w] {
      // Closing it answers with a cancel, which releases the dialog.
      if (w->dialog) gtk_native_dialog_hide(GTK_NATIVE_DIALOG(w->dialog));
      if (w->dialog) gtk_native_dialog_destroy(GTK_NATIVE_DIALOG(w->dialog));
    });
    return Fail(ctx.Err());
  }
  // An accept that yields no file name counts as cancelled too; SaveFileDialog relies on this when
  // it takes front().
  if (!w->accepted || w->files.empty()) return Fail(DialogCancelled());
  return w->files;
}

Result<std::string> App::SaveFileDialog(const Context& ctx, const SaveDialogOptions& o) {
  auto r = RunDialog(impl_.get(), ctx, GTK_FILE_CHOOSER_ACTION_SAVE, o.title, o.suggestedName, false,
                     o.canCreateFolders);
  if (!r) return Fail(r.error());
  return r->front();
}

Result<std::vector<std::string>> App::OpenFileDialog(const Context& ctx, const OpenDialogOptions& o) {
  return RunDialog(impl_.get(), ctx, GTK_FILE_CHOOSER_ACTION_OPEN, o.title, "", o.multiple, o.canCreateFolders);
}

}  // namespace orvesta::shell
