// A form field's error as the account form shows it: the message under the
// field, and the field marked invalid and described by it.
import type { FieldErrors } from "./formLogic";

const errorId = (f: string) => "acct-err-" + f.replace(".", "-");

export function fieldError(errors: FieldErrors, f: string) {
  return errors[f] ? (
    <span className="field-error" id={errorId(f)}>
      {errors[f]}
    </span>
  ) : null;
}

export function invalidProps(errors: FieldErrors, f: string) {
  return errors[f] ? { "aria-invalid": true, "aria-describedby": errorId(f) } : {};
}
