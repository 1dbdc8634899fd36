// The round picture of a sender: the organisation's logo when one is known,
// else coloured initials; an empty placeholder while the logo is asked for.
// A list row keeps its avatar while scrolling hands it other senders, so the
// avatar holds nothing of a sender but what it derives from its props: the
// image is keyed by its URL, and initials and colours are computed once per
// sender.
import { memo, useCallback, useEffect, useRef, useState } from "react";
import { mailApi } from "../../api/facades";
import { useApp } from "../../app/context";
import type { Address } from "../../generated/models";
import { colourSlot, domainOf, initials } from "../../lib/format";
import { useSelector } from "../../store/createStore";
import { logoImages } from "./logos";

type Sender = string | Partial<Address> | null | undefined;

function parts(sender: Sender): { name: string; address: string } {
  if (typeof sender === "string") return { name: "", address: sender };
  return { name: sender?.name ?? "", address: sender?.address ?? "" };
}

// Initials and colour by sender, computed once each (bounded).
const faces = new Map<string, { text: string; hue: number }>();
const MAX_FACES = 4096;
function face(name: string, address: string): { text: string; hue: number } {
  const k = name + "\n" + address;
  let f = faces.get(k);
  if (!f) {
    if (faces.size >= MAX_FACES) faces.clear();
    f = { text: initials(name, address), hue: colourSlot(address, name) };
    faces.set(k, f);
  }
  return f;
}

// Shown once per URL: keyed by it, so a new URL never inherits the last one's state.
function LogoImage({ url, onBroken: report }: { url: string; onBroken: (url: string) => void }) {
  const onBroken = useCallback(() => report(url), [report, url]);
  const img = useRef<HTMLImageElement>(null);
  const [loaded, setLoadedState] = useState(() => logoImages.loaded.has(url));
  const setLoaded = useCallback(() => {
    logoImages.mark(logoImages.loaded, url);
    setLoadedState(true);
  }, [url]);
  useEffect(() => {
    if (logoImages.loaded.has(url)) return;
    let over = false;
    const check = (final: boolean) => {
      const el = img.current;
      if (over || !el) return;
      if (el.complete && el.naturalWidth > 0) {
        setLoaded();
        over = true;
      } else if (el.complete && el.naturalWidth === 0 && el.getAttribute("src")) {
        over = true;
        onBroken();
      } else if (final) {
        setLoaded(); // still loading after 2.5 s: shown as it comes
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
  }, [url, onBroken, setLoaded]);
  return (
    <img
      ref={img}
      className={"logo" + (loaded ? " loaded" : "")}
      src={url}
      alt=""
      draggable={false}
      onLoad={setLoaded}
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
    logoImages.mark(logoImages.broken, url);
    setBrokenTick((n) => n + 1);
  }, []);
  // The store asks the mail service once per domain.
  useEffect(() => {
    if (enabled && domain) logos.lookup(address, (a) => mailApi.senderLogo(a));
  }, [enabled, domain, address, logos]);

  const style = { width: size, height: size, fontSize: Math.round(size * 0.36) };
  const cls = "avatar" + (className ? " " + className : "");
  const value = !enabled || !domain ? "" : logo;
  if (value === undefined) return <span className={cls + " placeholder"} style={style} aria-hidden="true" />;
  if (value && !logoImages.broken.has(value)) {
    return (
      <span className={cls} style={style} aria-hidden="true">
        <LogoImage key={value} url={value} onBroken={markBroken} />
      </span>
    );
  }
  const f = face(name, address);
  return (
    <span className={cls + " initials hue-" + f.hue} style={style} aria-hidden="true">
      {f.text}
    </span>
  );
});
