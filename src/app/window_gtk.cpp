// The desktop window on Linux: a GTK 3 window holding a WebKitGTK web view. This is the
// only unit that touches GTK and WebKit. It is built as the window module, which the
// application loads only when it shows a window (see window_loader.cpp).
//
// Everything here runs on the main thread, inside GTK's event loop. Dialogs are shown
// without a nested loop: the page's promise (or the download) is settled from the
// dialog's "response" handler, so the page keeps working while a dialog is open.
// The page also tells the window when a job it followed has ended; while the window
// is not the active one, that becomes a desktop notification. Where the user has turned
// it on in the page, the clipboard's text is handed to the page when the window gets the
// focus, and at no other time.
#include <gtk/gtk.h>
#include <libnotify/notify.h>
#include <webkit2/webkit2.h>
#ifdef GDK_WINDOWING_X11
#include <gdk/gdkx.h>
#endif
#ifdef GDK_WINDOWING_WAYLAND
#include <gdk/gdkwayland.h>
#endif

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>
#include <type_traits>
#include <vector>

#include "app/window_icon.h"  // kBuiltInIcon, made at build time from the 128-pixel icon
#include "app/window_module.h"

namespace quorvel {
namespace {

constexpr const char* kWindowTitle = "Quorvel";
// The application id: the desktop entry's name, the icon's name, and the window's class,
// so that docks, window switchers and notifications match the window with its launcher
// and icon.
constexpr const char* kAppID = "io.github.quorvel.Quorvel";
constexpr int kWindowWidth = 1200;
constexpr int kWindowHeight = 820;
constexpr const char* kFolderDialogTitle = "Choose Download Folder";
constexpr const char* kSaveDialogTitle = "Save File";

// The script message that carries the page's calls of chooseDownloadFolder.
constexpr const char* kFolderMessage = "quorvelChooseDownloadFolder";

// Defines the page's global function before any page script runs. The promise comes
// from WebKit's reply mechanism; a rejection arrives as an Error whose message is the
// dialog's text, and the page is given that text itself as the reason.
constexpr const char* kBindingScript =
    "window.chooseDownloadFolder = function chooseDownloadFolder() {\n"
    "  return window.webkit.messageHandlers.quorvelChooseDownloadFolder.postMessage(null)\n"
    "    .then(\n"
    "      (path) => (typeof path === 'string' ? path : ''),\n"
    "      (err) => { throw (err instanceof Error ? err.message : err); });\n"
    "};\n";

// What a cancelled folder dialog reports to the page.
constexpr const char* kCancelledText = "Cancelled";

// The script message by which the page reports a job's end: an object with the texts
// `title`, `outcome` and `filename`, already in the page's language.
constexpr const char* kJobEndedMessage = "quorvelJobEnded";

// One call of chooseDownloadFolder waiting for its dialog.
struct FolderRequest {
  WebKitScriptMessageReply* reply;
  JSCContext* context;
};

void settleFolderRequest(FolderRequest* req, const char* path, const char* error) {
  if (error) {
    webkit_script_message_reply_return_error_message(req->reply, error);
  } else {
    JSCValue* value = jsc_value_new_string(req->context, path ? path : "");
    webkit_script_message_reply_return_value(req->reply, value);
    g_object_unref(value);
  }
  webkit_script_message_reply_unref(req->reply);
  g_object_unref(req->context);
  delete req;
}

void onFolderDialogResponse(GtkNativeDialog* dialog, gint response, gpointer data) {
  auto* req = static_cast<FolderRequest*>(data);
  if (response == GTK_RESPONSE_ACCEPT) {
    // A folder that is not on the local file system has no path: neither a path nor
    // an error, which the page takes as "nothing chosen".
    gchar* path = gtk_file_chooser_get_filename(GTK_FILE_CHOOSER(dialog));
    settleFolderRequest(req, path ? path : "", nullptr);
    g_free(path);
  } else if (response == GTK_RESPONSE_CANCEL || response == GTK_RESPONSE_DELETE_EVENT) {
    settleFolderRequest(req, nullptr, kCancelledText);
  } else {
    settleFolderRequest(req, nullptr, "the folder dialog could not be shown");
  }
  g_object_unref(dialog);
}

// A page's call of chooseDownloadFolder: opens the folder dialog and answers later.
gboolean onFolderMessage(WebKitUserContentManager*, JSCValue* value,
                         WebKitScriptMessageReply* reply, gpointer window) {
  auto* req = new FolderRequest{webkit_script_message_reply_ref(reply),
                                JSC_CONTEXT(g_object_ref(jsc_value_get_context(value)))};
  GtkFileChooserNative* dialog =
      gtk_file_chooser_native_new(kFolderDialogTitle, GTK_WINDOW(window),
                                  GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER, "_Select", nullptr);
  gtk_native_dialog_set_modal(GTK_NATIVE_DIALOG(dialog), TRUE);
  g_signal_connect(dialog, "response", G_CALLBACK(onFolderDialogResponse), req);
  gtk_native_dialog_show(GTK_NATIVE_DIALOG(dialog));
  return TRUE;
}

// The window offers no text prompt: a prompt is answered at once as if cancelled.
// Handling the signal without setting a text gives the page null when WebKit closes
// the dialog after the handler. Alerts and confirmations keep WebKit's own dialogs.
gboolean onScriptDialog(WebKitWebView*, WebKitScriptDialog* dialog, gpointer) {
  return webkit_script_dialog_get_dialog_type(dialog) == WEBKIT_SCRIPT_DIALOG_PROMPT;
}

void onSaveDialogResponse(GtkNativeDialog* dialog, gint response, gpointer data) {
  auto* download = static_cast<WebKitDownload*>(data);
  gchar* uri = response == GTK_RESPONSE_ACCEPT ? gtk_file_chooser_get_uri(GTK_FILE_CHOOSER(dialog))
                                               : nullptr;
  if (uri) {
    // The dialog has already asked whether to replace an existing file.
    webkit_download_set_allow_overwrite(download, TRUE);
    webkit_download_set_destination(download, uri);
    g_free(uri);
  } else {
    webkit_download_cancel(download);
  }
  g_object_unref(download);
  g_object_unref(dialog);
}

// Where to save a file that the page offers for download: the user decides in a save
// dialog that proposes the server's file name. The transfer waits until then.
gboolean onDecideDestination(WebKitDownload* download, gchar* suggestedName, gpointer window) {
  GtkFileChooserNative* dialog = gtk_file_chooser_native_new(
      kSaveDialogTitle, GTK_WINDOW(window), GTK_FILE_CHOOSER_ACTION_SAVE, nullptr, nullptr);
  GtkFileChooser* chooser = GTK_FILE_CHOOSER(dialog);
  gtk_file_chooser_set_do_overwrite_confirmation(chooser, TRUE);
  if (suggestedName && *suggestedName) gtk_file_chooser_set_current_name(chooser, suggestedName);
  gtk_native_dialog_set_modal(GTK_NATIVE_DIALOG(dialog), TRUE);
  g_signal_connect(dialog, "response", G_CALLBACK(onSaveDialogResponse), g_object_ref(download));
  gtk_native_dialog_show(GTK_NATIVE_DIALOG(dialog));
  return TRUE;
}

void onDownloadStarted(WebKitWebContext*, WebKitDownload* download, gpointer window) {
  g_signal_connect(download, "decide-destination", G_CALLBACK(onDecideDestination), window);
}

// ---------------------------------------------------------------------------
// Desktop notifications
// ---------------------------------------------------------------------------
gboolean presentWindow(gpointer data);

// Notifications go to the desktop's notification service (org.freedesktop.Notifications,
// which every desktop offers) through libnotify; the service reports a click as a signal
// to this process. Set up the first time one is due; not tried again after that failed.
enum class Notifier { unset, ready, failed };
Notifier notifier = Notifier::unset;

bool notifierReady() {
  if (notifier == Notifier::unset) {
    notifier = notify_init(kWindowTitle) ? Notifier::ready : Notifier::failed;
  }
  return notifier == Notifier::ready;
}

// Whether the notification service reads markup in a notification's body.
bool serverTakesMarkup() {
  GList* caps = notify_get_server_caps();
  bool markup = false;
  for (GList* c = caps; c; c = c->next) {
    if (g_strcmp0(static_cast<const char*>(c->data), "body-markup") == 0) markup = true;
  }
  g_list_free_full(caps, g_free);
  return markup;
}

// Clicking a notification (its default action) brings the window to the front.
void onNotificationClicked(NotifyNotification*, char*, gpointer) { presentWindow(g_strdup("")); }

// A text member of the page's message ("" when missing or not a text).
std::string textMember(JSCValue* object, const char* name) {
  std::string text;
  if (!jsc_value_is_object(object)) return text;
  JSCValue* member = jsc_value_object_get_property(object, name);
  if (jsc_value_is_string(member)) {
    gchar* value = jsc_value_to_string(member);
    text = value;
    g_free(value);
  }
  g_object_unref(member);
  return text;
}

// Shows a job's end as a desktop notification, unless the window is the active one
// (the user sees the job list already). Gives whether a notification was sent.
bool notifyJobEnded(GtkWidget* window, JSCValue* message) {
  if (gtk_window_is_active(GTK_WINDOW(window))) return false;
  if (!notifierReady()) return false;
  const std::string title = textMember(message, "title");
  const std::string filename = textMember(message, "filename");
  std::string body = textMember(message, "outcome");
  if (!filename.empty()) body += (body.empty() ? "" : "\n") + filename;
  if (serverTakesMarkup() && !body.empty()) {
    // A service that reads markup in the body would take "<" or "&" of a name for it.
    gchar* escaped = g_markup_escape_text(body.c_str(), -1);
    body = escaped;
    g_free(escaped);
  }
  NotifyNotification* n = notify_notification_new(title.empty() ? kWindowTitle : title.c_str(),
                                                  body.empty() ? nullptr : body.c_str(), kAppID);
  // The desktop entry lets the desktop show the application's name and icon with it.
  notify_notification_set_hint(n, "desktop-entry", g_variant_new_string(kAppID));
  notify_notification_add_action(n, "default", kWindowTitle, onNotificationClicked, nullptr,
                                 nullptr);
  // The notification lives until the service reports it closed: a click arrives through it.
  g_signal_connect(n, "closed", G_CALLBACK(g_object_unref), nullptr);
  GError* error = nullptr;
  if (!notify_notification_show(n, &error)) {
    g_clear_error(&error);
    g_object_unref(n);
    return false;
  }
  return true;
}

gboolean onJobEndedMessage(WebKitUserContentManager*, JSCValue* value,
                           WebKitScriptMessageReply* reply, gpointer window) {
  const bool sent = notifyJobEnded(GTK_WIDGET(window), value);
  JSCValue* answer = jsc_value_new_boolean(jsc_value_get_context(value), sent);
  webkit_script_message_reply_return_value(reply, answer);
  g_object_unref(answer);
  return TRUE;
}

// Lets the page report the jobs that end; without it the page sends nothing.
void bindJobEnded(WebKitUserContentManager* content, GtkWidget* window) {
  if (!webkit_user_content_manager_register_script_message_handler_with_reply(
          content, kJobEndedMessage, nullptr)) {
    return;
  }
  g_signal_connect(content,
                   (std::string("script-message-with-reply-received::") + kJobEndedMessage).c_str(),
                   G_CALLBACK(onJobEndedMessage), window);
}

// ---------------------------------------------------------------------------
// The clipboard's address on focus
// ---------------------------------------------------------------------------
// The script message by which the page turns the offer on or off (a boolean); off until
// the page says otherwise.
constexpr const char* kClipboardMessage = "quorvelClipboardOffer";
bool clipboardOffer = false;
// The last text handed to the page: the same text is not handed over twice.
std::string lastClipboardText;

constexpr const char* kClipboardCall =
    "return window.quorvelClipboardText ? window.quorvelClipboardText(text) : false;";

void onClipboardText(GtkClipboard*, const gchar* text, gpointer view) {
  if (!clipboardOffer || !text || !*text || lastClipboardText == text) return;
  lastClipboardText = text;
  GVariantDict args;
  g_variant_dict_init(&args, nullptr);
  g_variant_dict_insert_value(&args, "text", g_variant_new_string(text));
  webkit_web_view_call_async_javascript_function(WEBKIT_WEB_VIEW(view), kClipboardCall, -1,
                                                 g_variant_dict_end(&args), nullptr, nullptr,
                                                 nullptr, nullptr, nullptr);
}

// The window has just got the focus: the clipboard is read now, if the page asked for it.
gboolean onFocusIn(GtkWidget*, GdkEventFocus*, gpointer view) {
  if (clipboardOffer) {
    gtk_clipboard_request_text(gtk_clipboard_get(GDK_SELECTION_CLIPBOARD), onClipboardText, view);
  }
  return FALSE;
}

gboolean onClipboardMessage(WebKitUserContentManager*, JSCValue* value,
                            WebKitScriptMessageReply* reply, gpointer) {
  clipboardOffer = jsc_value_is_boolean(value) && jsc_value_to_boolean(value);
  JSCValue* answer = jsc_value_new_boolean(jsc_value_get_context(value), clipboardOffer);
  webkit_script_message_reply_return_value(reply, answer);
  g_object_unref(answer);
  return TRUE;
}

// Lets the page turn the clipboard's offer on; without it the page shows no switch.
void bindClipboardOffer(WebKitUserContentManager* content, GtkWidget* window, GtkWidget* view) {
  if (!webkit_user_content_manager_register_script_message_handler_with_reply(
          content, kClipboardMessage, nullptr)) {
    return;
  }
  g_signal_connect(
      content, (std::string("script-message-with-reply-received::") + kClipboardMessage).c_str(),
      G_CALLBACK(onClipboardMessage), nullptr);
  g_signal_connect(window, "focus-in-event", G_CALLBACK(onFocusIn), view);
}

// WebKit keeps local storage per origin, and the origin includes the port, which the
// server takes anew at every start. So that the page's choices survive a restart, the
// newest local-storage database of an earlier port on this host is copied under this
// run's name before the web view opens it (WebKit names each database after its
// origin: "http_127.0.0.1_PORT.localstorage", with SQLite's "-wal" beside it). Older
// databases are removed; the one copied from stays, in case another instance still
// uses it.
void carryLocalStorage(const std::string& dataDir, const std::string& baseURL) {
  namespace fs = std::filesystem;
  constexpr std::string_view scheme = "http://";
  if (!baseURL.starts_with(scheme)) return;
  std::string hostPort = baseURL.substr(scheme.size());
  hostPort = hostPort.substr(0, hostPort.find('/'));
  const auto colon = hostPort.rfind(':');
  if (colon == std::string::npos) return;
  const std::string prefix = "http_" + hostPort.substr(0, colon) + "_";
  constexpr std::string_view suffix = ".localstorage";
  const fs::path dir = fs::path(dataDir) / "localstorage";
  const fs::path own = dir / (prefix + hostPort.substr(colon + 1) + std::string(suffix));

  std::error_code ec;
  if (fs::exists(own, ec)) return;  // the same port as last time: nothing to carry
  auto part = [](const fs::path& db, const char* ext) { return fs::path(db.string() + ext); };
  // A database's last change is that of its newest part: writes reach the -wal first.
  auto changed = [&](const fs::path& db) {
    std::error_code e;
    auto t = fs::last_write_time(db, e);
    auto w = fs::last_write_time(part(db, "-wal"), e);
    return e ? t : std::max(t, w);
  };

  std::vector<fs::path> found;
  for (const auto& entry : fs::directory_iterator(dir, ec)) {
    const std::string name = entry.path().filename().string();
    if (name.starts_with(prefix) && name.ends_with(suffix)) found.push_back(entry.path());
  }
  if (found.empty()) return;
  fs::path newest = found.front();
  for (const auto& db : found) {
    if (changed(db) > changed(newest)) newest = db;
  }

  fs::copy_file(newest, own, ec);
  if (!ec && fs::exists(part(newest, "-wal"), ec)) {
    fs::copy_file(part(newest, "-wal"), part(own, "-wal"), ec);
  }
  if (ec) {  // a half copy is worse than none
    fs::remove(own, ec);
    fs::remove(part(own, "-wal"), ec);
    return;
  }
  for (const auto& db : found) {
    if (db == newest) continue;
    for (const char* ext : {"", "-wal", "-shm", "-journal"}) fs::remove(part(db, ext), ec);
  }
}

// The web view's own context, keeping its website data (local storage with the page's
// theme and language) in a folder of ours under the user cache folder, so the choices
// survive restarts. Without a known cache folder WebKit's default context serves.
WebKitWebContext* makeWebContext(const std::string& baseURL, const std::string& cache) {
  if (cache.empty()) return webkit_web_context_get_default();
  const std::filesystem::path base = std::filesystem::path(cache) / "Quorvel" / "webview";
  const std::string data = (base / "data").string();
  const std::string cached = (base / "cache").string();
  carryLocalStorage(data, baseURL);
  WebKitWebsiteDataManager* manager = webkit_website_data_manager_new(
      "base-data-directory", data.c_str(), "base-cache-directory", cached.c_str(), nullptr);
  WebKitWebContext* context = webkit_web_context_new_with_website_data_manager(manager);
  g_object_unref(manager);
  return context;
}

// Binds chooseDownloadFolder into every page the view loads. A failure leaves the page
// without the function, and the page then behaves as in a plain browser.
void bindFolderChooser(WebKitUserContentManager* content, GtkWidget* window) {
  if (!webkit_user_content_manager_register_script_message_handler_with_reply(
          content, kFolderMessage, nullptr)) {
    return;
  }
  g_signal_connect(content,
                   (std::string("script-message-with-reply-received::") + kFolderMessage).c_str(),
                   G_CALLBACK(onFolderMessage), window);
  WebKitUserScript* script =
      webkit_user_script_new(kBindingScript, WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                             WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
  webkit_user_content_manager_add_script(content, script);
  webkit_user_script_unref(script);
}

// The window's icon: the installed theme's, or, when running from the build folder, the
// copy built into the module.
void setWindowIcon(GtkWindow* window) {
  gtk_window_set_default_icon_name(kAppID);
  if (gtk_icon_theme_has_icon(gtk_icon_theme_get_default(), kAppID)) return;
  GdkPixbufLoader* loader = gdk_pixbuf_loader_new();
  if (gdk_pixbuf_loader_write(loader, kBuiltInIcon, sizeof kBuiltInIcon, nullptr) &&
      gdk_pixbuf_loader_close(loader, nullptr)) {
    if (GdkPixbuf* icon = gdk_pixbuf_loader_get_pixbuf(loader)) gtk_window_set_icon(window, icon);
  } else {
    gdk_pixbuf_loader_close(loader, nullptr);
  }
  g_object_unref(loader);
}

// Closing while downloads are in progress asks first. The page knows the count and the
// language: it answers null (close at once) or the dialog's texts. The window closes
// without asking when the page cannot answer (not loaded, or failing): it would
// otherwise never close.
struct CloseState {
  GtkWidget* window = nullptr;
  WebKitWebView* view = nullptr;
  bool asking = false;     // a question is on its way or shown
  bool confirmed = false;  // the user chose to quit, or there was nothing to ask
};

constexpr const char* kCloseQuestionCall =
    "return window.quorvelCloseQuestion ? await window.quorvelCloseQuestion() : null;";

std::string stringProperty(JSCValue* object, const char* name) {
  JSCValue* v = jsc_value_object_get_property(object, name);
  std::string out;
  if (v && jsc_value_is_string(v)) {
    gchar* text = jsc_value_to_string(v);
    out = text ? text : "";
    g_free(text);
  }
  if (v) g_object_unref(v);
  return out;
}

void closeNow(CloseState* state) {
  state->confirmed = true;
  gtk_widget_destroy(state->window);
}

void onCloseDialogResponse(GtkDialog* dialog, gint response, gpointer data) {
  auto* state = static_cast<CloseState*>(data);
  gtk_widget_destroy(GTK_WIDGET(dialog));
  state->asking = false;
  if (response == GTK_RESPONSE_ACCEPT) closeNow(state);
}

void onCloseQuestion(GObject* view, GAsyncResult* result, gpointer data) {
  auto* state = static_cast<CloseState*>(data);
  JSCValue* value =
      webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(view), result, nullptr);
  std::string question, title, quit, cancel;
  if (value && jsc_value_is_object(value)) {
    question = stringProperty(value, "question");
    title = stringProperty(value, "title");
    quit = stringProperty(value, "quit");
    cancel = stringProperty(value, "cancel");
  }
  if (value) g_object_unref(value);
  if (question.empty()) {
    closeNow(state);
    return;
  }
  GtkWidget* dialog =
      gtk_message_dialog_new(GTK_WINDOW(state->window), GTK_DIALOG_MODAL, GTK_MESSAGE_QUESTION,
                             GTK_BUTTONS_NONE, "%s", question.c_str());
  gtk_window_set_title(GTK_WINDOW(dialog), title.empty() ? kWindowTitle : title.c_str());
  // The labels carry a mnemonic on their first letter (Alt and the letter).
  const std::string cancelLabel = "_" + (cancel.empty() ? std::string("Cancel") : cancel);
  const std::string quitLabel = "_" + (quit.empty() ? std::string("Quit") : quit);
  gtk_dialog_add_button(GTK_DIALOG(dialog), cancelLabel.c_str(), GTK_RESPONSE_CANCEL);
  gtk_dialog_add_button(GTK_DIALOG(dialog), quitLabel.c_str(), GTK_RESPONSE_ACCEPT);
  gtk_dialog_set_default_response(GTK_DIALOG(dialog), GTK_RESPONSE_CANCEL);
  g_signal_connect(dialog, "response", G_CALLBACK(onCloseDialogResponse), state);
  gtk_widget_show_all(dialog);
}

gboolean onDeleteEvent(GtkWidget*, GdkEvent*, gpointer data) {
  auto* state = static_cast<CloseState*>(data);
  if (state->confirmed) return FALSE;
  if (!state->asking) {
    state->asking = true;
    webkit_web_view_call_async_javascript_function(state->view, kCloseQuestionCall, -1, nullptr,
                                                   nullptr, nullptr, nullptr, onCloseQuestion,
                                                   state);
  }
  return TRUE;  // closed, if at all, once the page has answered
}

// Where the window stands, for callers on other threads: whether a raise has anything
// to bring to the front. The module is loaded only to show a window at once, so it
// starts out "opening".
enum class WindowPhase { none, opening, shown };
std::atomic<WindowPhase> phase{WindowPhase::opening};
// The window while it is shown; only the main thread touches it.
GtkWidget* shownWindow = nullptr;

void onWindowDestroyed(GtkWidget*, gpointer) {
  shownWindow = nullptr;
  phase = WindowPhase::none;
  gtk_main_quit();
}

// Brings the window to the front, on the main thread. With the launcher's token of the
// start that asked, the desktop sees the user's own request and hands over the focus;
// without one, on X11 the server's current time stands for it (without a window
// manager an older time would be refused).
gboolean presentWindow(gpointer data) {
  gchar* startupId = static_cast<gchar*>(data);
  if (shownWindow) {
    GdkDisplay* display = gtk_widget_get_display(shownWindow);
    guint32 time = GDK_CURRENT_TIME;
    const bool hasId = startupId && *startupId;
#ifdef GDK_WINDOWING_X11
    if (GDK_IS_X11_DISPLAY(display)) {
      if (hasId) gdk_x11_display_set_startup_notification_id(display, startupId);
      // An id that carries no time leaves the display's last user time, likely too old.
      if (!hasId || std::string_view(startupId).find("_TIME") == std::string_view::npos) {
        time = gdk_x11_get_server_time(gtk_widget_get_window(shownWindow));
      }
    }
#endif
#ifdef GDK_WINDOWING_WAYLAND
    if (GDK_IS_WAYLAND_DISPLAY(display) && hasId) {
      gdk_wayland_display_set_startup_notification_id(display, startupId);
    }
#endif
    gtk_window_present_with_time(GTK_WINDOW(shownWindow), time);
    // Ends the launcher's busy feedback for the start that asked.
    if (hasId) gdk_notify_startup_complete_with_id(startupId);
  }
  g_free(startupId);
  return G_SOURCE_REMOVE;
}

int raiseWindow(const char* startupId) {
  switch (phase.load()) {
    case WindowPhase::none:
      return 0;
    case WindowPhase::opening:
      return 1;
    case WindowPhase::shown:
      break;
  }
  g_idle_add(presentWindow, g_strdup(startupId ? startupId : ""));
  return 1;
}

int runWindowOnce(const std::string& baseURL, const std::string& cacheDir) {
  g_set_prgname(kAppID);
  g_set_application_name(kWindowTitle);
  gdk_set_program_class(kAppID);
  if (!gtk_init_check(nullptr, nullptr)) return 1;

  WebKitWebContext* context = makeWebContext(baseURL, cacheDir);
  WebKitUserContentManager* content = webkit_user_content_manager_new();
  GtkWidget* view = context ? GTK_WIDGET(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context,
                                                      "user-content-manager", content, nullptr))
                            : nullptr;
  if (!view) return 1;

  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_title(GTK_WINDOW(window), kWindowTitle);
  gtk_window_set_default_size(GTK_WINDOW(window), kWindowWidth, kWindowHeight);
  gtk_window_set_position(GTK_WINDOW(window), GTK_WIN_POS_CENTER);
  gtk_window_set_resizable(GTK_WINDOW(window), TRUE);

  WebKitSettings* settings = webkit_web_view_get_settings(WEBKIT_WEB_VIEW(view));
  webkit_settings_set_enable_developer_extras(settings, FALSE);
  // Without accelerated compositing the window needs about a third less memory, and the
  // page (lists, dialogs, the video and audio players) draws and plays the same.
  webkit_settings_set_hardware_acceleration_policy(settings,
                                                   WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
  setWindowIcon(GTK_WINDOW(window));

  bindFolderChooser(content, window);
  bindJobEnded(content, window);
  bindClipboardOffer(content, window, view);
  g_signal_connect(view, "script-dialog", G_CALLBACK(onScriptDialog), nullptr);
  g_signal_connect(context, "download-started", G_CALLBACK(onDownloadStarted), window);

  gtk_container_add(GTK_CONTAINER(window), view);
  g_signal_connect(window, "destroy", G_CALLBACK(onWindowDestroyed), nullptr);
  // Lives as long as the process: the process ends when the window has gone.
  auto* closing = new CloseState{window, WEBKIT_WEB_VIEW(view)};
  g_signal_connect(window, "delete-event", G_CALLBACK(onDeleteEvent), closing);
  webkit_web_view_load_uri(WEBKIT_WEB_VIEW(view), baseURL.c_str());
  gtk_widget_show_all(window);
  gtk_widget_grab_focus(view);
  shownWindow = window;
  phase = WindowPhase::shown;

  gtk_main();
  // The window is gone (closing destroyed it); the caller ends the process now, so
  // the context and the rest are not torn down.
  return 0;
}

int runWindow(const std::string& baseURL, const std::string& cacheDir) {
  phase = WindowPhase::opening;
  const int status = runWindowOnce(baseURL, cacheDir);
  phase = WindowPhase::none;
  return status;
}

}  // namespace
}  // namespace quorvel

extern "C" __attribute__((visibility("default"))) int quorvel_window_run(const char* baseURL,
                                                                         const char* cacheDir) {
  static_assert(std::is_same_v<decltype(&quorvel_window_run), QuorvelWindowRunFn>);
  return quorvel::runWindow(baseURL ? baseURL : "", cacheDir ? cacheDir : "");
}

extern "C" __attribute__((visibility("default"))) int quorvel_window_raise(const char* startupId) {
  static_assert(std::is_same_v<decltype(&quorvel_window_raise), QuorvelWindowRaiseFn>);
  return quorvel::raiseWindow(startupId);
}
