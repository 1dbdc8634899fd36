// Which layout the window gets: the phone's stacked screens on a mobile
// platform or below 768 px, else the desktop frame.
import { useEffect, useLayoutEffect, useState } from "react";
import { useApp, useAppState } from "../../page/context";
import { isPhoneLayout } from "../../store/selectors";
import { moveKeys, setMoveKeys } from "../actions/moveTarget";
import { closeOpenTray } from "../common/swipe";

// Without a window the desktop width is assumed.
export const NO_WINDOW_WIDTH = 1024;

function innerWidth(): number {
  return typeof window === "undefined" ? NO_WINDOW_WIDTH : window.innerWidth;
}

export function usePhoneLayout(): boolean {
  const { store } = useApp();
  const platform = useAppState((s) => s.platform);
  const [width, setWidth] = useState(innerWidth);
  useEffect(() => {
    const on = () => setWidth(innerWidth());
    window.addEventListener("resize", on);
    window.addEventListener("orientationchange", on);
    return () => {
      window.removeEventListener("resize", on);
      window.removeEventListener("orientationchange", on);
    };
  }, []);
  const phone = isPhoneLayout(width, platform);
  useLayoutEffect(() => {
    document.body.classList.toggle("layout-mobile", phone);
    if (!phone) {
      closeOpenTray();
      // The phone's move picker does not outlive the phone layout.
      if (moveKeys().length > 0) {
        setMoveKeys([]);
        store.setMovePicker(false);
      }
    }
  }, [phone, store]);
  useEffect(() => () => document.body.classList.remove("layout-mobile"), []);
  return phone;
}
