// The Secret Service back end of the keychain, through libsecret's
// asynchronous API driven on a private main context with a deadline, so a
// keyring that waits for an unlock prompt, or a daemon that stopped
// answering, cannot block the caller (who holds the credential store's
// lock) for longer than the time-out.
#include <libsecret/secret.h>

#include <atomic>
#include <memory>

#include "base/text.h"
#include "secrets/keyring.h"

namespace orvesta::secrets {

const Error& ErrKeyringNotFound() {
  static const Error e = NewSentinel("secret not found in the system keychain");
  return e;
}

const Error& ErrKeyringTooBig() {
  static const Error e = NewSentinel("the secret is too big for the system keychain");
  return e;
}

namespace {

const SecretSchema* schema() {
  static const SecretSchema s = {
      "org.freedesktop.Secret.Generic",
      SECRET_SCHEMA_NONE,
      {
          {"service", SECRET_SCHEMA_ATTRIBUTE_STRING},
          {"username", SECRET_SCHEMA_ATTRIBUTE_STRING},
          {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING},
      },
      0, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr};
  return &s;
}

struct HashTableFree {
  void operator()(GHashTable* t) const { g_hash_table_unref(t); }
};
using Attributes = std::unique_ptr<GHashTable, HashTableFree>;

Attributes attributes(const std::string& service, const std::string& user) {
  // The table borrows the strings; they outlive every call below.
  Attributes t(g_hash_table_new(g_str_hash, g_str_equal));
  g_hash_table_insert(t.get(), const_cast<char*>("service"), const_cast<char*>(service.c_str()));
  g_hash_table_insert(t.get(), const_cast<char*>("username"), const_cast<char*>(user.c_str()));
  return t;
}

// One asynchronous call's completion, shared by the caller and the
// callback so that neither outlives what it touches.
struct Completion {
  std::atomic<bool> done{false};
  GAsyncResult* result = nullptr;  // owned reference once done
  ~Completion() {
    if (result) g_object_unref(result);
  }
};

void onReady(GObject* /*source*/, GAsyncResult* res, gpointer data) {
  auto* holder = static_cast<std::shared_ptr<Completion>*>(data);
  (*holder)->result = G_ASYNC_RESULT(g_object_ref(res));
  (*holder)->done = true;
  delete holder;
}

gboolean onTimeout(gpointer data) {
  g_cancellable_cancel(static_cast<GCancellable*>(data));
  return G_SOURCE_REMOVE;
}

class SecretServiceKeyring final : public Keyring {
 public:
  explicit SecretServiceKeyring(Duration timeout) : timeout_(timeout) {}

  Status Set(const std::string& service, const std::string& user, std::string_view secret) override {
    if (secret.size() > kMaxSecretBytes) return Fail(ErrKeyringTooBig());
    Attributes attrs = attributes(service, user);
    std::string label = fmt::format("{} ({})", service, user);
    SecretValue* value = secret_value_new(secret.data(), static_cast<gssize>(secret.size()), "text/plain");
    GError* error = nullptr;
    bool timedOut = false;
    bool ok = run(timedOut, &error, [&](GCancellable* c, GAsyncReadyCallback cb, gpointer data) {
      secret_password_storev_binary(schema(), attrs.get(), SECRET_COLLECTION_DEFAULT, label.c_str(), value, c, cb, data);
    }, [&](GAsyncResult* res, GError** err) { return secret_password_store_finish(res, err) != FALSE; });
    secret_value_unref(value);
    if (!ok) return Fail(takeError("store", error, timedOut));
    return {};
  }

  Result<std::string> Get(const std::string& service, const std::string& user) override {
    Attributes attrs = attributes(service, user);
    SecretValue* value = nullptr;
    GError* error = nullptr;
    bool timedOut = false;
    bool ok = run(timedOut, &error, [&](GCancellable* c, GAsyncReadyCallback cb, gpointer data) {
      secret_password_lookupv(schema(), attrs.get(), c, cb, data);
    }, [&](GAsyncResult* res, GError** err) {
      value = secret_password_lookup_binary_finish(res, err);
      return err == nullptr || *err == nullptr;
    });
    if (!ok) {
      if (value) secret_value_unref(value);
      return Fail(takeError("lookup", error, timedOut));
    }
    if (!value) return Fail(ErrKeyringNotFound());
    gsize len = 0;
    const gchar* bytes = secret_value_get(value, &len);
    std::string out(bytes, len);
    secret_value_unref(value);  // libsecret wipes the secret's memory
    return out;
  }

  Status Delete(const std::string& service, const std::string& user) override {
    Attributes attrs = attributes(service, user);
    bool removed = false;
    GError* error = nullptr;
    bool timedOut = false;
    bool ok = run(timedOut, &error, [&](GCancellable* c, GAsyncReadyCallback cb, gpointer data) {
      secret_password_clearv(schema(), attrs.get(), c, cb, data);
    }, [&](GAsyncResult* res, GError** err) {
      removed = secret_password_clear_finish(res, err) != FALSE;
      return err == nullptr || *err == nullptr;
    });
    if (!ok) return Fail(takeError("clear", error, timedOut));
    if (!removed) return Fail(ErrKeyringNotFound());
    return {};
  }

 private:
  // Starts the call on a private main context and iterates it until the
  // call completes or the time-out cancels it. Returns what `finish` says;
  // `*error` is set on failure (null for an abandoned call); `timedOut`
  // tells a failure caused by the time-out.
  template <class Start, class Finish>
  bool run(bool& timedOut, GError** error, Start&& start, Finish&& finish) {
    timedOut = false;
    GMainContext* mc = g_main_context_new();
    g_main_context_push_thread_default(mc);
    GCancellable* cancel = g_cancellable_new();
    auto completion = std::make_shared<Completion>();

    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(timeout_).count();
    GSource* timer = g_timeout_source_new(static_cast<guint>(ms > 0 ? ms : 1));
    g_source_set_callback(timer, onTimeout, cancel, nullptr);
    g_source_attach(timer, mc);

    start(cancel, onReady, new std::shared_ptr<Completion>(completion));

    // After a cancellation the call normally completes at once with a
    // "cancelled" error; a second bound keeps a call that ignores the
    // cancellation from holding the caller. Such a call is abandoned: its
    // completion and context stay referenced by the callback.
    MonoTime hardStop = MonoClock::now() + timeout_ + std::chrono::seconds(1);
    while (!completion->done) {
      if (g_cancellable_is_cancelled(cancel) && MonoClock::now() >= hardStop) break;
      if (g_cancellable_is_cancelled(cancel)) {
        g_main_context_iteration(mc, FALSE);
        if (!completion->done) g_usleep(10'000);
        continue;
      }
      g_main_context_iteration(mc, TRUE);
    }
    bool cancelled = g_cancellable_is_cancelled(cancel);
    g_source_destroy(timer);
    g_source_unref(timer);

    bool ok = false;
    if (completion->done) {
      ok = finish(completion->result, error);
      if (cancelled && !ok) timedOut = true;
    } else {
      timedOut = true;
    }
    g_main_context_pop_thread_default(mc);
    if (completion->done) {
      g_object_unref(cancel);
      g_main_context_unref(mc);
    }
    // else: leaked on purpose, see above.
    return ok;
  }

  Error takeError(const char* op, GError* error, bool timedOut) {
    std::string text;
    if (timedOut) {
      text = fmt::format("secret service: {} timed out after {}", op, FormatDuration(timeout_));
    } else if (error && error->message) {
      text = fmt::format("secret service: {}: {}", op, error->message);
    } else {
      text = fmt::format("secret service: {} failed", op);
    }
    if (error) g_error_free(error);
    return NewErr(std::move(text));
  }

  Duration timeout_;
};

}  // namespace

std::shared_ptr<Keyring> NewSecretServiceKeyring(Duration timeout) {
  return std::make_shared<SecretServiceKeyring>(timeout);
}

}  // namespace orvesta::secrets
