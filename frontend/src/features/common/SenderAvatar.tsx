// The round picture of a sender, drawn with React (the reader's header):
// what it shows is decided in avatar.ts, which the message list's rows use
// too. The image is keyed by its URL, so a new URL never inherits the last
// one's state.
import { memo, useCallback, useEffect, useRef, useState } from "react";
import { useApp } from "../../page/context";
import { useSelector } from "../../store/createStore";
import { askLogo, avatarShows, senderDomain, type Sender } from "./avatar";
import { logoImages, watchLogo } from "./logos";

function LogoImage({ url, onBroken }: { url: string; onBroken: () => void }) {
  const img = useRef<HTMLImageElement>(null);
  const [loaded, setLoaded] = useState(() => logoImages.loaded.has(url));
  const broken = useRef(onBroken);
  broken.current = onBroken;
  useEffect(() => {
    if (logoImages.loaded.has(url) || !img.current) return;
    return watchLogo(img.current, url, () => setLoaded(true), () => broken.current());
  }, [url]);
  return <img ref={img} className={"logo" + (loaded ? " loaded" : "")} src={url} alt="" draggable={false} />;
}

export interface SenderAvatarProps {
  sender: Sender;
  size?: number;
  className?: string;
  enabled?: boolean;
}

export const SenderAvatar = memo(function SenderAvatar({ sender, size = 36, className, enabled = true }: SenderAvatarProps) {
  const { logos } = useApp();
  const { address, domain } = senderDomain(sender);
  const logo = useSelector(logos, (s) => (domain ? s.byDomain.get(domain) : ""));
  const [, setBrokenTick] = useState(0);
  const markBroken = useCallback(() => setBrokenTick((n) => n + 1), []);
  useEffect(() => {
    if (enabled && domain) logos.lookup(address, askLogo);
  }, [enabled, domain, address, logos]);

  const style = { width: size, height: size, fontSize: Math.round(size * 0.36) };
  const cls = "avatar" + (className ? " " + className : "");
  const shows = avatarShows(sender, enabled, logo);
  if (shows.kind === "placeholder") return <span className={cls + " placeholder"} style={style} aria-hidden="true" />;
  if (shows.kind === "logo") {
    return (
      <span className={cls} style={style} aria-hidden="true">
        <LogoImage key={shows.url} url={shows.url} onBroken={markBroken} />
      </span>
    );
  }
  return (
    <span className={cls + " initials hue-" + shows.hue} style={style} aria-hidden="true">
      {shows.text}
    </span>
  );
});
