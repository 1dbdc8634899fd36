// The list pane of both layouts: the list's search box above the message list.
import { ListSearchBox } from "../search/SearchBoxes";
import { MessageList } from "./MessageList";

export function ListPane({ mobile = false }: { mobile?: boolean }) {
  return (
    <div className="list-pane">
      <ListSearchBox />
      <MessageList mobile={mobile} />
    </div>
  );
}
