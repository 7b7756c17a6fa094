#include "gtk.hpp"

#include <glib-unix.h>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <variant>
#include <vector>

#include "assets.hpp"
#include "bridge_message.hpp"
#include "csp.hpp"
#include "drag.hpp"
#include "korvane/app/appcore/command_args.hpp"
#include "korvane/core/json.hpp"

// g++ says it builds with AddressSanitizer through __SANITIZE_ADDRESS__, clang through __has_feature.
#if defined(__has_feature)
#define KOR_CLANG_ADDRESS_SANITIZER __has_feature(address_sanitizer)
#else
#define KOR_CLANG_ADDRESS_SANITIZER 0
#endif

namespace korvane::shell {

extern const unsigned char kWindowIconPng[];
extern const std::size_t kWindowIconSize;

namespace {

constexpr const char* kPageAddress = "korvane://localhost/";

struct Window {
  app::AppCore* core = nullptr;
  WindowOptions options{};
  GtkWidget* window = nullptr;
  WebKitWebView* view = nullptr;
  bool snapshot_saved = false;
  bool snapshot_started = false;
};

Window* g_window = nullptr;  // the one window; touched on the main thread only
bool g_quit_asked = false;   // SIGINT or SIGTERM came; main thread only

void emit_to_page(std::string_view name, const std::string& payload_json);

bool is_app_address(const char* uri) { return uri != nullptr && g_str_has_prefix(uri, kPageAddress); }

// ---- the schemes ----

void finish_with(WebKitURISchemeRequest* request, int status, std::string body, const std::string& type, bool html) {
  auto* held = new std::string(std::move(body));
  GInputStream* stream =
      g_memory_input_stream_new_from_data(held->data(), static_cast<gssize>(held->size()), [](gpointer) {});
  g_object_set_data_full(G_OBJECT(stream), "korvane-body", held,
                         [](gpointer p) { delete static_cast<std::string*>(p); });
  WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(stream, static_cast<gint64>(held->size()));
  webkit_uri_scheme_response_set_status(response, static_cast<guint>(status), nullptr);
  webkit_uri_scheme_response_set_content_type(response, type.c_str());
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  // The page's fixed files may be kept while the window is open; they are the program's own.
  soup_message_headers_append(headers, "Cache-Control", std::string(page_cache_control(html || status != 200)).c_str());
  if (html) soup_message_headers_append(headers, "Content-Security-Policy", std::string(kWindowCsp).c_str());
  webkit_uri_scheme_response_set_http_headers(response, headers);
  webkit_uri_scheme_request_finish_with_response(request, response);
  g_object_unref(response);
  g_object_unref(stream);
}

void on_page_request(WebKitURISchemeRequest* request, gpointer) {
  const char* path = webkit_uri_scheme_request_get_path(request);
  auto page = serve_page_request(path ? path : "");
  if (!page) return finish_with(request, 404, "", "text/plain", false);
  finish_with(request, 200, std::move(page->body), page->content_type, page->html);
}

// A media answer waiting to be handed back on the main thread.
struct PendingMedia {
  WebKitURISchemeRequest* request;
  app::MediaResponse response;
};

gboolean finish_media(gpointer data) {
  auto* pending = static_cast<PendingMedia*>(data);
  auto* held = new Bytes(std::move(pending->response.body));
  GInputStream* stream =
      g_memory_input_stream_new_from_data(held->data(), static_cast<gssize>(held->size()), [](gpointer) {});
  g_object_set_data_full(G_OBJECT(stream), "korvane-body", held, [](gpointer p) { delete static_cast<Bytes*>(p); });
  WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(stream, static_cast<gint64>(held->size()));
  webkit_uri_scheme_response_set_status(response, static_cast<guint>(pending->response.status), nullptr);
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  for (const auto& [name, value] : pending->response.headers) {
    if (name == "Content-Type") {
      webkit_uri_scheme_response_set_content_type(response, value.c_str());
    } else {
      soup_message_headers_append(headers, name.c_str(), value.c_str());
    }
  }
  webkit_uri_scheme_response_set_http_headers(response, headers);
  webkit_uri_scheme_request_finish_with_response(pending->request, response);
  g_object_unref(response);
  g_object_unref(stream);
  g_object_unref(pending->request);
  delete pending;
  return G_SOURCE_REMOVE;
}

// Media is answered on the blocking pool; the answer comes back to the main thread.
void on_media_request(WebKitURISchemeRequest* request, gpointer) {
  if (!g_window || !g_window->options.media) {
    const bool ready = g_window && app::registered_app(*g_window->core);
    return finish_with(request, ready ? 404 : 503, "", "text/plain", false);
  }
  const char* path = webkit_uri_scheme_request_get_path(request);
  app::MediaRequest media{.path = path ? path : "", .headers = {}};
  if (SoupMessageHeaders* headers = webkit_uri_scheme_request_get_http_headers(request)) {
    if (const char* range = soup_message_headers_get_one(headers, "Range")) media.headers.emplace_back("Range", range);
  }
  g_object_ref(request);
  g_window->options.media(std::move(media), [request](app::MediaResponse response) {
    // Read whole here, on the blocking pool: WebKit takes the answer as one stream of known
    // length, and only this window asks for it.
    app::read_media_body(response);
    g_idle_add(finish_media, new PendingMedia{.request = request, .response = std::move(response)});
  });
}

// ---- the bridge ----

void reply_value(WebKitScriptMessageReply* reply, JSCContext* context, const std::string& text) {
  JSCValue* value = jsc_value_new_string(context, text.c_str());
  webkit_script_message_reply_return_value(reply, value);
  g_object_unref(value);
}

struct PendingReply {
  WebKitScriptMessageReply* reply;
  JSCContext* context;
  Result<std::string> result;
};

gboolean finish_reply(gpointer data) {
  auto* pending = static_cast<PendingReply*>(data);
  if (pending->result) {
    reply_value(pending->reply, pending->context, *pending->result);
  } else {
    webkit_script_message_reply_return_error_message(pending->reply, pending->result.error().detail.c_str());
  }
  webkit_script_message_reply_unref(pending->reply);
  g_object_unref(pending->context);
  delete pending;
  return G_SOURCE_REMOVE;
}

void answer_dialog(WebKitScriptMessageReply* reply, JSCContext* context, bool save, const Json& options) {
  GtkFileChooserNative* chooser = gtk_file_chooser_native_new(
      json_string(options, "title").value_or(save ? "Save" : "Open").c_str(), GTK_WINDOW(g_window->window),
      save ? GTK_FILE_CHOOSER_ACTION_SAVE : GTK_FILE_CHOOSER_ACTION_OPEN, nullptr, nullptr);
  if (!save)
    gtk_file_chooser_set_select_multiple(GTK_FILE_CHOOSER(chooser), json_bool(options, "multiple").value_or(false));
  if (save) {
    if (auto name = json_string(options, "defaultPath"))
      gtk_file_chooser_set_current_name(GTK_FILE_CHOOSER(chooser), name->c_str());
  }
  Json answer;  // null when cancelled
  if (gtk_native_dialog_run(GTK_NATIVE_DIALOG(chooser)) == GTK_RESPONSE_ACCEPT) {
    GSList* files = gtk_file_chooser_get_filenames(GTK_FILE_CHOOSER(chooser));
    Json paths = Json::array();
    for (GSList* item = files; item; item = item->next) {
      paths.push_back(static_cast<const char*>(item->data));
      g_free(item->data);
    }
    g_slist_free(files);
    answer = save || !json_bool(options, "multiple").value_or(false) ? (paths.empty() ? Json() : paths[0]) : paths;
  }
  g_object_unref(chooser);
  reply_value(reply, context, answer.dump());
}

gboolean on_message(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply, gpointer) {
  // Only the app's own page may call: a page the view reached some other way gets nothing.
  if (!g_window || !is_app_address(webkit_web_view_get_uri(g_window->view))) {
    webkit_script_message_reply_return_error_message(reply, "Not allowed");
    return TRUE;
  }
  char* text = jsc_value_to_json(value, 0);
  auto call = decode_bridge_message(text ? text : "");
  g_free(text);
  JSCContext* context = jsc_value_get_context(value);
#if defined(__SANITIZE_ADDRESS__) || KOR_CLANG_ADDRESS_SANITIZER
  // Sanitizer builds only: WebKit drops its shared script context some seconds after the last
  // message, and JavaScriptCore's teardown then runs the program's UBSan-checked copy of a
  // libstdc++ shared_ptr function (the program exports its copy) on an object UBSan cannot type:
  // a false report that stops the program. Holding the context keeps that teardown away.
  static gpointer kept_context = g_object_ref(context);
  (void)kept_context;
#endif
  if (!call) {
    webkit_script_message_reply_return_error_message(reply, call.error().detail.c_str());
    return TRUE;
  }
  if (auto* dialog = std::get_if<DialogCall>(&*call)) {
    answer_dialog(reply, context, dialog->save, dialog->options);
    return TRUE;
  }
  const auto& command = std::get<CommandCall>(*call);
  CallGate::Ticket ticket = g_window->options.calls->enter();
  if (!ticket) {
    webkit_script_message_reply_return_error_message(reply, std::string(kShuttingDownText).c_str());
    return TRUE;
  }
  webkit_script_message_reply_ref(reply);
  g_object_ref(context);
  const bool handled = app::invoke_handler(
      *g_window->core, command.cmd, command.args, [reply, context, ticket](Result<std::string> result) {
        g_main_context_invoke(nullptr, finish_reply, new PendingReply{reply, context, std::move(result)});
      });
  if (!handled) {
    webkit_script_message_reply_return_error_message(reply, app::no_command_text(command.cmd).c_str());
    webkit_script_message_reply_unref(reply);
    g_object_unref(context);
  }
  return TRUE;
}

// ---- dragged files ----
//
// Files dragged in from another application belong to the page: their paths reach it as drag-*
// events, and WebKit never sees such a drag (it would open a dropped file in the view). Drags
// that start inside the view, or that carry no file list, stay WebKit's.

struct FileDrag {
  GdkDragContext* context = nullptr;  // the drag followed; compared, never used once it ended
  bool requested = false;             // its file list was asked for
  bool known = false;                 // ... and has arrived
  bool entered = false;               // drag-enter went out
  bool dropped = false;
  std::vector<std::string> paths{};
  DragPosition position{};
};

FileDrag g_drag;  // main thread only

GdkAtom uri_list_atom() { return gdk_atom_intern_static_string("text/uri-list"); }

bool is_file_drag(GdkDragContext* context) {
  if (gtk_drag_get_source_widget(context) != nullptr) return false;  // started in this process
  for (GList* target = gdk_drag_context_list_targets(context); target; target = target->next) {
    if (GDK_POINTER_TO_ATOM(target->data) == uri_list_atom()) return true;
  }
  return false;
}

void emit_drag(DragKind kind) {
  emit_to_page(drag_event_name(kind),
               drag_payload(DragEvent{.kind = kind, .paths = g_drag.paths, .position = g_drag.position}));
}

void follow(GdkDragContext* context, gint x, gint y) {
  if (g_drag.context != context) g_drag = FileDrag{.context = context};
  g_drag.position = {.x = x, .y = y};
}

void ask_for_paths(GtkWidget* widget, GdkDragContext* context, guint time) {
  if (g_drag.requested) return;
  g_drag.requested = true;
  gtk_drag_get_data(widget, context, uri_list_atom(), time);
}

void finish_drop(GdkDragContext* context, guint time) {
  const bool taken = !g_drag.paths.empty();
  gtk_drag_finish(context, taken, FALSE, time);
  if (taken) {
    emit_drag(DragKind::kDrop);
  } else if (g_drag.entered) {
    emit_drag(DragKind::kLeave);
  }
  g_drag = FileDrag{};
}

gboolean on_drag_motion(GtkWidget* widget, GdkDragContext* context, gint x, gint y, guint time, gpointer) {
  if (!is_file_drag(context)) return FALSE;
  follow(context, x, y);
  ask_for_paths(widget, context, time);
  if (g_drag.entered) emit_drag(DragKind::kOver);
  // A list without a local file (links from a browser) cannot be dropped here.
  gdk_drag_status(context, g_drag.known && g_drag.paths.empty() ? static_cast<GdkDragAction>(0) : GDK_ACTION_COPY,
                  time);
  return TRUE;
}

void on_drag_data(GtkWidget* widget, GdkDragContext* context, gint, gint, GtkSelectionData* data, guint, guint time,
                  gpointer) {
  if (!is_file_drag(context)) return;
  g_signal_stop_emission_by_name(widget, "drag-data-received");
  if (context != g_drag.context) return;  // a drag that has ended meanwhile
  const guchar* bytes = gtk_selection_data_get_data(data);
  const gint length = gtk_selection_data_get_length(data);
  g_drag.paths = bytes != nullptr && length > 0
                     ? paths_from_uri_list({reinterpret_cast<const char*>(bytes), static_cast<std::size_t>(length)})
                     : std::vector<std::string>{};
  g_drag.known = true;
  if (g_drag.dropped) return finish_drop(context, time);
  if (!g_drag.entered && !g_drag.paths.empty()) {
    g_drag.entered = true;
    emit_drag(DragKind::kEnter);
  }
}

gboolean on_drag_drop(GtkWidget* widget, GdkDragContext* context, gint x, gint y, guint time, gpointer) {
  if (!is_file_drag(context)) return FALSE;
  follow(context, x, y);
  g_drag.dropped = true;
  if (g_drag.known) {
    finish_drop(context, time);
  } else {
    ask_for_paths(widget, context, time);  // the drop finishes when the list arrives
  }
  return TRUE;
}

// GTK also sends a leave just before every drop, so the page hears of a leave only when no drop
// follows it in the same turn of the loop.
gboolean leave_unless_dropped(gpointer context) {
  if (g_drag.context == context && !g_drag.dropped) {
    if (g_drag.entered) emit_drag(DragKind::kLeave);
    g_drag = FileDrag{};
  }
  return G_SOURCE_REMOVE;
}

void on_drag_leave(GtkWidget* widget, GdkDragContext* context, guint, gpointer) {
  if (!is_file_drag(context)) return;
  g_signal_stop_emission_by_name(widget, "drag-leave");
  g_idle_add(leave_unless_dropped, context);
}

// ---- navigation, focus, snapshot ----

gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type, gpointer) {
  if (type == WEBKIT_POLICY_DECISION_TYPE_RESPONSE) return FALSE;
  if (type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
    webkit_policy_decision_ignore(decision);
    return TRUE;
  }
  WebKitNavigationAction* action =
      webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
  const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
  if (is_app_address(uri)) return FALSE;
  webkit_policy_decision_ignore(decision);
  return TRUE;
}

void on_active(GObject* object, GParamSpec*, gpointer) {
  const bool active = gtk_window_is_active(GTK_WINDOW(object));
  if (g_window && g_window->options.on_focus) g_window->options.on_focus(active);
}

void print_title(WebKitWebView* view) {
  const char* title = webkit_web_view_get_title(view);
  std::printf("title: %s\n", title ? title : "");
  std::fflush(stdout);
}

void on_title(GObject* object, GParamSpec*, gpointer) { print_title(WEBKIT_WEB_VIEW(object)); }

void on_snapshot(GObject* source, GAsyncResult* result, gpointer) {
  GError* error = nullptr;
  cairo_surface_t* surface = webkit_web_view_get_snapshot_finish(WEBKIT_WEB_VIEW(source), result, &error);
  // The page's title goes out too: the tests' fixture page writes its findings there.
  print_title(WEBKIT_WEB_VIEW(source));
  if (surface) {
    g_window->snapshot_saved =
        cairo_surface_write_to_png(surface, g_window->options.snapshot_path->c_str()) == CAIRO_STATUS_SUCCESS;
    cairo_surface_destroy(surface);
  } else {
    g_printerr("korvane: no snapshot: %s\n", error ? error->message : "unknown error");
    g_clear_error(&error);
  }
  gtk_main_quit();
}

void on_load(WebKitWebView* view, WebKitLoadEvent event, gpointer) {
  if (event != WEBKIT_LOAD_FINISHED || !g_window->options.snapshot_path || g_window->snapshot_started) return;
  g_window->snapshot_started = true;
  // Give the page's first snapshot a moment to draw the people nearby.
  g_timeout_add_seconds(
      3,
      [](gpointer data) -> gboolean {
        webkit_web_view_get_snapshot(WEBKIT_WEB_VIEW(data), WEBKIT_SNAPSHOT_REGION_VISIBLE,
                                     WEBKIT_SNAPSHOT_OPTIONS_NONE, nullptr, on_snapshot, nullptr);
        return G_SOURCE_REMOVE;
      },
      view);
}

// The brand mark, 32 x 32: the packaging's icons/32x32.png, compiled in.
GdkPixbuf* window_icon() {
  GdkPixbufLoader* loader = gdk_pixbuf_loader_new_with_type("png", nullptr);
  GdkPixbuf* icon = nullptr;
  if (loader && gdk_pixbuf_loader_write(loader, kWindowIconPng, kWindowIconSize, nullptr) &&
      gdk_pixbuf_loader_close(loader, nullptr)) {
    icon = gdk_pixbuf_loader_get_pixbuf(loader);
    if (icon) g_object_ref(icon);
  }
  if (loader) g_object_unref(loader);
  return icon;
}

bool open_display(int& argc, char**& argv) {
  // The window's class (X11) and app id (Wayland) name the desktop entry com.w3v.korvane.desktop,
  // so a launcher shows the window under the entry's icon.
  g_set_prgname("com.w3v.korvane");
  g_set_application_name("Korvane");
  if (!gtk_init_check(&argc, &argv)) return false;
  // SIGINT and SIGTERM end the program as closing the window does, from here on: one that comes
  // while the program is still starting is kept until the window's loop runs.
  for (int signal_number : {SIGINT, SIGTERM}) {
    g_unix_signal_add(
        signal_number,
        [](gpointer) -> gboolean {
          g_quit_asked = true;
          if (gtk_main_level() > 0) gtk_main_quit();
          return G_SOURCE_REMOVE;
        },
        nullptr);
  }
  return true;
}

// The dialog's own loop, so that SIGINT and SIGTERM end it as they end the window's.
void show_refusal(const std::string& text) {
  if (g_quit_asked) return;
  GtkWidget* dialog =
      gtk_message_dialog_new(nullptr, GTK_DIALOG_MODAL, GTK_MESSAGE_ERROR, GTK_BUTTONS_CLOSE, "%s", text.c_str());
  GtkWindow* gtk_window = GTK_WINDOW(dialog);
  gtk_window_set_title(gtk_window, "Korvane");
  gtk_window_set_position(gtk_window, GTK_WIN_POS_CENTER);
  if (GdkPixbuf* icon = window_icon()) {
    gtk_window_set_icon(gtk_window, icon);
    g_object_unref(icon);
  }
  // Any answer ends it: the button, Escape, or the window closed.
  g_signal_connect(dialog, "response", G_CALLBACK(+[](GtkDialog*, gint, gpointer) { gtk_main_quit(); }), nullptr);
  gtk_widget_show_all(dialog);
  gtk_main();
  gtk_widget_destroy(dialog);
}

void emit_to_page(std::string_view name, const std::string& payload_json) {
  std::string script = "window.__KORVANE__&&window.__KORVANE__.__emit(" + Json(std::string(name)).dump() + "," +
                       (payload_json.empty() ? std::string("null") : payload_json) + ")";
  auto* held = new std::string(std::move(script));
  g_main_context_invoke(
      nullptr,
      [](gpointer data) -> gboolean {
        auto* text = static_cast<std::string*>(data);
        if (g_window && g_window->view && is_app_address(webkit_web_view_get_uri(g_window->view))) {
          webkit_web_view_evaluate_javascript(g_window->view, text->c_str(), -1, nullptr, nullptr, nullptr, nullptr,
                                              nullptr);
        }
        delete text;
        return G_SOURCE_REMOVE;
      },
      held);
}

bool run(app::AppCore& core, WindowOptions options) {
  Window window;
  window.core = &core;
  window.options = std::move(options);
  g_window = &window;

  WebKitWebContext* context = webkit_web_context_new();
  webkit_web_context_register_uri_scheme(context, "korvane", on_page_request, nullptr, nullptr);
  webkit_web_context_register_uri_scheme(context, "kormedia", on_media_request, nullptr, nullptr);
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(context);
  for (const char* scheme : {"korvane", "kormedia"}) {
    webkit_security_manager_register_uri_scheme_as_secure(security, scheme);
    webkit_security_manager_register_uri_scheme_as_cors_enabled(security, scheme);
  }

  WebKitUserContentManager* content = webkit_user_content_manager_new();
  const std::string bridge = bridge_script();
  WebKitUserScript* script = webkit_user_script_new(bridge.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                    WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
  webkit_user_content_manager_add_script(content, script);
  webkit_user_script_unref(script);
  g_signal_connect(content, "script-message-with-reply-received::korvane", G_CALLBACK(on_message), nullptr);
  webkit_user_content_manager_register_script_message_handler_with_reply(content, "korvane", nullptr);

  window.view = WEBKIT_WEB_VIEW(
      g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context, "user-content-manager", content, nullptr));
  WebKitSettings* settings = webkit_web_view_get_settings(window.view);
  const char* devtools = std::getenv("KORVANE_DEVTOOLS");
  webkit_settings_set_enable_developer_extras(settings, devtools && std::string_view(devtools) == "1");
  g_signal_connect(window.view, "decide-policy", G_CALLBACK(on_decide_policy), nullptr);
  g_signal_connect(window.view, "load-changed", G_CALLBACK(on_load), nullptr);
  if (window.options.test_hooks) g_signal_connect(window.view, "notify::title", G_CALLBACK(on_title), nullptr);
  g_signal_connect(window.view, "drag-motion", G_CALLBACK(on_drag_motion), nullptr);
  g_signal_connect(window.view, "drag-data-received", G_CALLBACK(on_drag_data), nullptr);
  g_signal_connect(window.view, "drag-drop", G_CALLBACK(on_drag_drop), nullptr);
  g_signal_connect(window.view, "drag-leave", G_CALLBACK(on_drag_leave), nullptr);

  window.window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  GtkWindow* gtk_window = GTK_WINDOW(window.window);
  gtk_window_set_title(gtk_window, "Korvane");
  gtk_window_set_default_size(gtk_window, 1120, 760);
  GdkGeometry hints{};
  hints.min_width = 760;
  hints.min_height = 560;
  gtk_window_set_geometry_hints(gtk_window, nullptr, &hints, GDK_HINT_MIN_SIZE);
  gtk_window_set_position(gtk_window, GTK_WIN_POS_CENTER);
  if (GdkPixbuf* icon = window_icon()) {
    gtk_window_set_icon(gtk_window, icon);
    g_object_unref(icon);
  }
  gtk_container_add(GTK_CONTAINER(window.window), GTK_WIDGET(window.view));
  g_signal_connect(window.window, "notify::is-active", G_CALLBACK(on_active), nullptr);
  // Closing the window ends the program the way SIGTERM does: it goes out of sight at once, and
  // the view stays alive while the back end shuts down (its script engine is never torn down
  // in-process, which only costs time at exit).
  g_signal_connect(window.window, "delete-event", G_CALLBACK(+[](GtkWidget* widget, GdkEvent*, gpointer) -> gboolean {
                     gtk_widget_hide(widget);
                     gtk_main_quit();
                     return TRUE;
                   }),
                   nullptr);
  g_signal_connect(window.window, "destroy", G_CALLBACK(+[](GtkWidget*, gpointer) {
                     g_window->view = nullptr;
                     gtk_main_quit();
                   }),
                   nullptr);
  gtk_widget_show_all(window.window);
  webkit_web_view_load_uri(window.view, kPageAddress);

  std::optional<std::string> failure;
  g_idle_add(
      [](gpointer data) -> gboolean {
        auto* failed = static_cast<std::optional<std::string>*>(data);
        *failed = g_window->options.setup();
        if (*failed) gtk_main_quit();
        return G_SOURCE_REMOVE;
      },
      &failure);
  if (!g_quit_asked) gtk_main();

  const bool ok = !failure && (!window.options.snapshot_path || window.snapshot_saved);
  if (failure) g_printerr("Korvane failed to start: %s\n", failure->c_str());
  g_window = nullptr;
  g_object_unref(content);
  g_object_unref(context);
  return ok;
}

}  // namespace
}  // namespace korvane::shell

// The module's one entry, which the program looks up when it opens the window.
extern "C" __attribute__((visibility("default"))) const korvane::shell::WindowApi* korvane_window_api() {
  static const korvane::shell::WindowApi api{
      .open_display = korvane::shell::open_display,
      .run = korvane::shell::run,
      .show_refusal = korvane::shell::show_refusal,
      .emit = korvane::shell::emit_to_page,
  };
  return &api;
}
