// The round picture of a sender: the organisation's logo when one is known,
// else coloured initials; an empty placeholder while the logo is asked for.
import { memo, useCallback, useEffect, useRef, useState } from "react";
import { mailApi } from "../../api/facades";
import { useApp } from "../../app/context";
import type { Address } from "../../generated/models";
import { colourSlot, domainOf, initials } from "../../lib/format";
import { useSelector } from "../../store/createStore";

type Sender = string | Partial<Address> | null | undefined;

function parts(sender: Sender): { name: string; address: string } {
  if (typeof sender === "string") return { name: "", address: sender };
  return { name: sender?.name ?? "", address: sender?.address ?? "" };
}

// URLs that failed to load, for the page's lifetime.
const broken = new Set<string>();

function LogoImage({ url, onBroken: report }: { url: string; onBroken: (url: string) => void }) {
  const onBroken = useCallback(() => report(url), [report, url]);
  const img = useRef<HTMLImageElement>(null);
  const [loaded, setLoaded] = useState(false);
  useEffect(() => {
    let over = false;
    const check = (final: boolean) => {
      const el = img.current;
      if (over || !el) return;
      if (el.complete && el.naturalWidth > 0) {
        setLoaded(true);
        over = true;
      } else if (el.complete && el.naturalWidth === 0 && el.getAttribute("src")) {
        over = true;
        onBroken();
      } else if (final) {
        setLoaded(true); // still loading after 2.5 s: shown as it comes
        over = true;
      }
    };
    check(false);
    const t1 = setTimeout(() => check(false), 400);
    const t2 = setTimeout(() => check(true), 2500);
    return () => {
      over = true;
      clearTimeout(t1);
      clearTimeout(t2);
    };
  }, [url, onBroken]);
  return (
    <img
      ref={img}
      className={"logo" + (loaded ? " loaded" : "")}
      src={url}
      alt=""
      draggable={false}
      onLoad={() => setLoaded(true)}
      onError={onBroken}
    />
  );
}

export interface SenderAvatarProps {
  sender: Sender;
  size?: number;
  className?: string;
  enabled?: boolean;
}

export const SenderAvatar = memo(function SenderAvatar({ sender, size = 36, className, enabled = true }: SenderAvatarProps) {
  const { logos } = useApp();
  const { name, address } = parts(sender);
  const domain = domainOf(address);
  const logo = useSelector(logos, (s) => (domain ? s.byDomain.get(domain) : ""));
  const [, setBrokenTick] = useState(0);
  const markBroken = useCallback((url: string) => {
    broken.add(url);
    setBrokenTick((n) => n + 1);
  }, []);
  useEffect(() => {
    if (enabled && domain) logos.lookup(address, (a) => mailApi.senderLogo(a));
  }, [enabled, domain, address, logos]);

  const style = { width: size, height: size, fontSize: Math.round(size * 0.36) };
  const cls = "avatar" + (className ? " " + className : "");
  const value = !enabled || !domain ? "" : logo;
  if (value === undefined) return <span className={cls + " placeholder"} style={style} aria-hidden="true" />;
  if (value && !broken.has(value)) {
    return (
      <span className={cls} style={style} aria-hidden="true">
        <LogoImage url={value} onBroken={markBroken} />
      </span>
    );
  }
  return (
    <span className={cls + " initials hue-" + colourSlot(address, name)} style={style} aria-hidden="true">
      {initials(name, address)}
    </span>
  );
});
