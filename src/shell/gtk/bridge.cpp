#include "shell/gtk/bridge.h"

#include <webkit2/webkit2.h>

#include <cstring>
#include <memory>
#include <mutex>

#include "platform/memory.h"
#include "shell/calls.h"
#include "shell/csp.h"
#include "shell/embedded_files.h"
#include "shell/page_files.h"

namespace bolk::shell {

namespace {

// The allocator's free pages go back a second after enough bridge traffic (see ReleasePacer):
// by then the tasks that held the calls have ended.
ReleasePacer release_pacer;

gboolean release_free_memory(gpointer) {
    return_free_memory();
    return release_pacer.released() ? G_SOURCE_CONTINUE : G_SOURCE_REMOVE;
}

void note_transfer(std::size_t bytes) {
    if (release_pacer.note(bytes)) g_timeout_add_seconds(1, release_free_memory, nullptr);
}

// Answers travel back as JSON text; the injected script turns {ok:false} into a rejection with
// the plain error text.
std::string encode(const Reply& r) {
    Json answer =
        r.ok ? Json{{"ok", true}, {"value", r.value}} : Json{{"ok", false}, {"error", r.error}};
    return answer.dump(-1, ' ', false, Json::error_handler_t::replace);
}

// The webview's reply slot for one message. Commands answer from runtime threads, but WebKit
// objects belong to the main thread: the answer is handed to the main loop, which sends it and
// releases the slot there.
class ReplySlot {
  public:
    ReplySlot(WebKitScriptMessageReply* reply, JSCContext* ctx, std::size_t call_bytes)
        : reply_(webkit_script_message_reply_ref(reply)),
          ctx_(JSC_CONTEXT(g_object_ref(ctx))),
          call_bytes_(call_bytes) {}

    // A slot dropped without an answer still settles the page's promise.
    ~ReplySlot() { send(encode(Reply::failure("the call was dropped without an answer"))); }

    void send(std::string text) {
        Job* job;
        {
            std::lock_guard<std::mutex> lock(mu_);
            if (!reply_) return;
            job = new Job{reply_, ctx_, std::move(text), call_bytes_};
            reply_ = nullptr;
            ctx_ = nullptr;
        }
        g_main_context_invoke_full(nullptr, G_PRIORITY_DEFAULT, deliver, job, nullptr);
    }

  private:
    struct Job {
        WebKitScriptMessageReply* reply;
        JSCContext* ctx;
        std::string text;
        std::size_t call_bytes;
    };

    static gboolean deliver(gpointer data) {
        std::unique_ptr<Job> job(static_cast<Job*>(data));
        JSCValue* value = jsc_value_new_string(job->ctx, job->text.c_str());
        webkit_script_message_reply_return_value(job->reply, value);
        g_object_unref(value);
        webkit_script_message_reply_unref(job->reply);
        g_object_unref(job->ctx);
        note_transfer(job->text.size() + job->call_bytes);
        return G_SOURCE_REMOVE;
    }

    std::mutex mu_;
    WebKitScriptMessageReply* reply_;
    JSCContext* ctx_;
    const std::size_t call_bytes_;
};

Responder responder_for(WebKitScriptMessageReply* reply, JSCContext* ctx,
                        std::size_t call_bytes = 0) {
    auto slot = std::make_shared<ReplySlot>(reply, ctx, call_bytes);
    return [slot](Reply r) { slot->send(encode(r)); };
}

// The origin of the document that posted. WebKit hands the message without its frame, but only
// the top frame's injected bridge knows the key that `decode_call` checks, so a message that got
// this far comes from the webview's current document.
PageOrigin origin_of(WebKitWebView* view) {
    const char* uri = view ? webkit_web_view_get_uri(view) : nullptr;
    PageOrigin o;
    o.url = uri ? uri : "";
    o.local = is_own_origin(uri);
    return o;
}

// A decoded call on to the gate and the dispatcher; a refusal straight back to the page.
void route(ShellApp* app, Expected<Call> call, Responder respond) {
    if (!call) {
        respond(Reply::failure(call.error()));
        return;
    }
    call->respond = std::move(respond);
    route_call(app->parts(), std::move(*call), origin_of(app->view));
}

gboolean on_message(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply,
                    gpointer data) {
    auto* app = static_cast<ShellApp*>(data);
    JSCContext* ctx = jsc_value_get_context(value);

    if (!jsc_value_is_string(value)) {
        responder_for(reply,
                      ctx)(Reply::failure("malformed call: expected {cmd: text, args: object}"));
        return TRUE;
    }
    char* text = jsc_value_to_string(value);
    const std::size_t bytes = std::strlen(text);
    Expected<BridgeMessage> message = decode_message(text, app->bridge_key);
    g_free(text);
    if (!message || !message->part) {
        Expected<Call> call = message ? Expected<Call>(std::move(*message->call))
                                      : Expected<Call>::failure(message.error());
        route(app, std::move(call), responder_for(reply, ctx, bytes));
        return TRUE;
    }
    // Every part but the last is answered at once; the last one carries the call's answer.
    Expected<std::optional<std::string>> whole = app->message_parts.add(std::move(*message->part));
    if (!whole || !*whole) {
        responder_for(reply, ctx,
                      bytes)(whole ? Reply::success(nullptr) : Reply::failure(whole.error()));
        return TRUE;
    }
    route(app, decode_call(**whole, app->bridge_key), responder_for(reply, ctx, (*whole)->size()));
    return TRUE;
}

}  // namespace

void install_bridge(ShellApp& app) {
    WebKitUserContentManager* content = webkit_user_content_manager_new();
    const EmbeddedFile* script = embedded_bridge().find("/bridge.js");
    std::string source = script ? std::string(script->bytes()) : std::string();
    // 128 bits nobody can predict, fresh for every run.
    app.bridge_key = fresh_nonce();
    const std::string placeholder = BRIDGE_KEY_PLACEHOLDER;
    if (auto at = source.find(placeholder); at != std::string::npos)
        source.replace(at, placeholder.size(), app.bridge_key);
    WebKitUserScript* user_script =
        webkit_user_script_new(source.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                               WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
    webkit_user_content_manager_add_script(content, user_script);
    webkit_user_script_unref(user_script);

    g_signal_connect(content, "script-message-with-reply-received::bolk", G_CALLBACK(on_message),
                     &app);
    webkit_user_content_manager_register_script_message_handler_with_reply(content, BRIDGE_CHANNEL,
                                                                           nullptr);
    app.content = content;
}

}  // namespace bolk::shell
