// The composer's construction and shutdown, the tasks it runs sends on,
// and the helpers its operations share (errors, the account's settings,
// role mailboxes, background work).
#include <chrono>
#include <exception>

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
  if (auto me = model::AsMailError(err); me && !me->Message.empty()) return me->Message;
  return err.Message();
}

std::pair<Context, CancelFunc> shortCtx() { return WithTimeout(Context::Background(), std::chrono::seconds(10)); }

Composer::Composer(Deps deps) : d(std::move(deps)) {
  if (!d.Log) d.Log = DiscardLogger();
  if (!d.Emit) d.Emit = [](const model::SendProgress&) {};
  if (!d.Now) d.Now = SystemClock();
}

std::shared_ptr<Composer> Composer::New(Deps d) { return std::shared_ptr<Composer>(new Composer(std::move(d))); }

Composer::~Composer() {
  wg.Wait();
  std::lock_guard lock(tasksMu);
  for (auto& t : tasks) {
    if (t.thread.joinable()) t.thread.join();
  }
}

void Composer::Wait() { wg.Wait(); }

bool Composer::WaitUntil(MonoTime deadline) { return wg.WaitUntil(deadline); }

std::optional<model::AccountConfig> Composer::account(std::string_view account_id) const {
  if (!d.Account) return std::nullopt;
  return d.Account(account_id);
}

std::string Composer::roleMailbox(const Context& ctx, std::string_view role, const model::AccountConfig& acct) const {
  if (role == model::RoleSent || role == model::RoleDrafts) {
    if (std::string_view configured = acct.Roles.Of(role); !configured.empty()) return std::string(configured);
  }
  if (!d.Store) return "";
  auto folder = d.Store->FolderByRole(ctx, acct.ID, role);
  if (!folder || !*folder) return "";
  return (*folder)->Name;
}

std::function<void()> Composer::backgroundWork() const {
  std::function<void()> release;
  if (d.BackgroundWork) release = d.BackgroundWork();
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

void Composer::reapTasks() {
  std::list<task> ended;
  {
    std::lock_guard lock(tasksMu);
    for (auto it = tasks.begin(); it != tasks.end();) {
      auto next = std::next(it);
      if (it->ended->load()) ended.splice(ended.end(), tasks, it);
      it = next;
    }
  }
  for (auto& t : ended) t.thread.join();  // each has finished its work; only the exit is left
}

Status Composer::startTask(std::function<void()> body) {
  reapTasks();
  auto release = backgroundWork();
  auto ended = std::make_shared<std::atomic<bool>>(false);
  wg.Add(1);
  auto run = [this, body = std::move(body), release, ended]() mutable {
    try {
      body();
    } catch (const std::exception& e) {
      d.Log->Error("send failed", {A("error", std::string("unexpected failure: ") + e.what())});
    } catch (...) {
      d.Log->Error("send failed", {A("error", "unexpected failure")});
    }
    release();
    ended->store(true);
    wg.Done();
  };
  std::lock_guard lock(tasksMu);
  try {
    tasks.push_back(task{std::thread(std::move(run)), ended});
  } catch (const std::exception& e) {
    release();
    wg.Done();
    return Fail(model::Errorf(model::CodeInternal, "compose: cannot start a send task: {}", e.what()));
  }
  return {};
}

}  // namespace orvesta::compose
