// The list pane of both layouts: the list's search box above the message list.
import { useAppState } from "../../page/context";
import { ListSearchBox } from "../search/SearchBoxes";
import { Skeleton } from "./ListBody";
import { MessageList } from "./MessageList";

// Until the boot has chosen a folder to show, the pane holds the shape of a
// list that is loading (the page's static first paint shows the same), and
// asks for no list: before the accounts are known, neither the unified list
// nor an account without its folders is what the boot will open.
function ListWaiting() {
  return (
    <div className="message-list list-waiting" aria-busy="true">
      <div className="list-toolbar">
        <div className="list-heading">
          <div className="list-title">&nbsp;</div>
        </div>
        <div className="list-tools" aria-hidden="true">
          <span className="btn" style={{ visibility: "hidden" }}>&nbsp;</span>
        </div>
      </div>
      <div className="list-scroll">
        <Skeleton />
      </div>
    </div>
  );
}

export function ListPane({ mobile = false }: { mobile?: boolean }) {
  const waiting = useAppState((s) => !s.booted && s.view.query.folderId === 0);
  return (
    <div className="list-pane">
      <ListSearchBox />
      {waiting ? <ListWaiting /> : <MessageList mobile={mobile} />}
    </div>
  );
}
