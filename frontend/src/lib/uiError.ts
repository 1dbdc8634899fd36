// The interface's form of every failed backend call, as the store keeps it
// and the facades (api/) make it.
export interface UiError {
  code: string;
  message: string;
  retryable: boolean;
  field?: string;
  accountId?: string;
}
