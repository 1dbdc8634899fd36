// The composer's construction and shutdown, the tasks it runs sends on,
// and the helpers its operations share (errors, the account's settings,
// role mailboxes, background work).
#include <chrono>
#include <exception>

#include "base/scope.h"
#include "compose/compose.h"
#include "model/errors.h"

namespace orvesta::compose {

Error fieldError(std::string_view code, std::string_view field, std::string message, std::string_view account_id) {
  auto e = std::make_shared<model::MailError>(std::string(code), std::move(message));
  e->Field = std::string(field);
  e->AccountID = std::string(account_id);
  return Error(std::move(e));
}

std::string errText(const Error& err) {
  // A MailError with an empty message doesn't count: the text then comes from the whole chain, so
  // one prefixed with "outer" gives "outer: ".
  if (auto me = model::AsMailError(err); me && !me->Message.empty()) return me->Message;
  return err.Message();
}

std::pair<Context, CancelFunc> shortCtx() { return WithTimeout(Context::Background(), std::chrono::seconds(10)); }

Composer::Composer(Deps deps) : d(std::move(deps)) {
  if (!d.Log) d.Log = DiscardLogger();
  if (!d.Emit) d.Emit = [](const model::SendProgress&) {};
  if (!d.Now) d.Now = SystemClock();
  // Made after the Log default above, because the group and its failure handler both need a
  // logger. The handler holds its own reference to the logger instead of capturing the composer.
  tasks = std::make_unique<TaskGroup>("compose", d.Log, [log = d.Log](const char* what) {
    log->Error("send failed", {A("error", what ? std::string("unexpected failure: ") + what : "unexpected failure")});
  });
}

std::shared_ptr<Composer> Composer::New(Deps d) { return std::shared_ptr<Composer>(new Composer(std::move(d))); }

// Joining here, in the destructor's body, lets running tasks finish while every member they reach
// through `this` still exists.
Composer::~Composer() { tasks->Join(); }

void Composer::Wait() { tasks->Wait(); }

bool Composer::WaitUntil(MonoTime deadline) { return tasks->WaitUntil(deadline); }

std::optional<model::AccountConfig> Composer::account(std::string_view account_id) const {
  if (!d.Account) return std::nullopt;
  return d.Account(account_id);
}

std::string Composer::roleMailbox(const Context& ctx, std::string_view role, const model::AccountConfig& acct) const {
  // Only these two roles can have a configured name; another role goes straight to the store.
  if (role == model::RoleSent || role == model::RoleDrafts) {
    if (std::string_view configured = acct.Roles.Of(role); !configured.empty()) return std::string(configured);
  }
  if (!d.Store) return "";
  auto folder = d.Store->FolderByRole(ctx, acct.ID, role);
  // A failed lookup and an unknown folder look the same to the caller: both give an empty name.
  if (!folder || !*folder) return "";
  return (*folder)->Name;
}

std::function<void()> Composer::backgroundWork() const {
  std::function<void()> release;
  if (d.BackgroundWork) release = d.BackgroundWork();
  // Calling an empty std::function throws, so callers get one they can call without a check.
  if (!release) release = [] {};
  return release;
}

void Composer::progress(std::string_view send_id, std::string_view request_id, std::string_view account_id,
                        std::string_view phase, std::string_view message, std::string_view code) const {
  model::SendProgress p;
  p.SendID = std::string(send_id);
  p.RequestID = std::string(request_id);
  p.AccountID = std::string(account_id);
  p.Phase = std::string(phase);
  p.Message = std::string(message);
  p.Code = std::string(code);
  d.Emit(p);
}

Status Composer::startTask(std::function<void()> body) {
  // Taken on the caller's thread before the spawn, so the work is already counted while the new
  // thread has yet to run.
  auto release = backgroundWork();
  auto st = tasks->Spawn(Context::Background(), [body = std::move(body), release](const Context&) {
    // Set up before the body runs, so that the release also happens when the body throws.
    auto released = Defer(release);
    body();
  });
  if (!st) {
    // The task never ran, so its own guard can't release; this keeps one release for each
    // BackgroundWork call.
    release();
    return Fail(model::Errorf(model::CodeInternal, "compose: cannot start a send task: {}", st.error().Message()));
  }
  return {};
}

}  // namespace orvesta::compose
