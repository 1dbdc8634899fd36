// Interim stand-in for the shared model's MailError while that component
// is not yet on this branch: the same field names and the same NewError /
// Wrap / Invalid / AsMailError behaviour, so switching is one alias.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "base/error.h"

namespace orvesta::secrets::interim {

inline constexpr char CodeInternal[] = "internal";
inline constexpr char CodeInvalidInput[] = "invalidInput";
inline constexpr char CodeKeyring[] = "keyring";

class MailError final : public ErrorNode {
 public:
  std::string Code;
  std::string AccountID;
  std::string Text;
  bool Retryable = false;
  std::string Field;
  orvesta::Error Cause;

  std::string Message() const override { return Text; }
  std::vector<orvesta::Error> Causes() const override {
    if (!Cause) return {};
    return {Cause};
  }
};

inline std::shared_ptr<MailError> AsMailError(const orvesta::Error& err) { return err.Find<MailError>(); }

inline orvesta::Error Wrap(const orvesta::Error& cause, std::string code, std::string message) {
  if (auto found = AsMailError(cause)) return orvesta::Error(found);
  auto e = std::make_shared<MailError>();
  e->Retryable = code == "network" || code == "temporary" || code == "offline";
  e->Code = std::move(code);
  e->Text = std::move(message);
  e->Cause = cause;
  return orvesta::Error(e);
}

inline orvesta::Error Invalid(std::string field, std::string message) {
  auto e = std::make_shared<MailError>();
  e->Code = CodeInvalidInput;
  e->Text = std::move(message);
  e->Field = std::move(field);
  return orvesta::Error(e);
}

}  // namespace orvesta::secrets::interim
