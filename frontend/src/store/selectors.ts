// The selectors that several screens share, each kept with the slice whose
// state it reads and gathered here for the screens to import.
export { accountsInOrder, hasAccount, resolveActiveAccount, totalPendingOps, troubledStatuses } from "./accountsSlice";
export { detailOf } from "./detailsSlice";
export { accountInbox, folderOf, unreadByAccount } from "./foldersSlice";
export { entityOf, summariesOf } from "./listsSlice";
export { PHONE_WIDTH, drilledAccount, isPhoneLayout } from "./pageSlice";
export { coveredAccounts, hasActivePending, summedOps } from "./progressSlice";
