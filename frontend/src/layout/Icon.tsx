// Line icons on a 24 x 24 grid, drawn with the current text colour.
import type { ReactElement } from "react";

const P = (d: string) => <path d={d} />;

const ICONS: Record<string, ReactElement> = {
  inbox: <>{P("M3 13h5l1.5 3h5L16 13h5")}{P("M5 5h14l2 8v6H3v-6z")}</>,
  draft: <>{P("M6 3h9l4 4v14H6z")}{P("M15 3v4h4")}{P("M9 13h6M9 17h4")}</>,
  send: <>{P("M3 11l18-8-8 18-2-8z")}{P("M11 13l10-10")}</>,
  archive: <>{P("M3 4h18v4H3z")}{P("M5 8v12h14V8")}{P("M10 12h4")}</>,
  junk: <>{P("M12 3l9 16H3z")}{P("M12 10v4M12 17v.5")}</>,
  spam: <>{P("M8 3h8l5 5v8l-5 5H8l-5-5V8z")}{P("M12 8v5M12 16v.5")}</>,
  trash: <>{P("M4 7h16")}{P("M9 7V4h6v3")}{P("M6 7l1 13h10l1-13")}</>,
  folder: <>{P("M3 6h6l2 2h10v11H3z")}</>,
  folderPlus: <>{P("M3 6h6l2 2h10v11H3z")}{P("M12 11v5M9.5 13.5h5")}</>,
  move: <>{P("M3 6h6l2 2h10v11H3z")}{P("M9 13.5h6M13 11l2 2.5-2 2.5")}</>,
  star: <>{P("M12 3l2.8 5.8 6.2.9-4.5 4.4 1 6.2L12 17.4l-5.5 2.9 1-6.2L3 9.7l6.2-.9z")}</>,
  starFilled: <path d="M12 3l2.8 5.8 6.2.9-4.5 4.4 1 6.2L12 17.4l-5.5 2.9 1-6.2L3 9.7l6.2-.9z" fill="currentColor" />,
  attachment: <>{P("M20 11l-8 8a5 5 0 01-7-7l8-8a3.5 3.5 0 015 5l-8 8a2 2 0 01-3-3l7-7")}</>,
  reply: <>{P("M10 8L4 13l6 5")}{P("M4 13h10a6 6 0 016 6")}</>,
  replyAll: <>{P("M12 8l-6 5 6 5")}{P("M7 8l-5 5 5 5")}{P("M6 13h8a6 6 0 016 6")}</>,
  forward: <>{P("M14 8l6 5-6 5")}{P("M20 13H10a6 6 0 00-6 6")}</>,
  mail: <>{P("M3 5h18v14H3z")}{P("M3 6l9 7 9-7")}</>,
  mailOpen: <>{P("M3 10l9-6 9 6v10H3z")}{P("M3 10l9 6 9-6")}</>,
  pencil: <>{P("M4 20l1-4L16 5l3 3L8 19z")}{P("M14 7l3 3")}</>,
  undo: <>{P("M9 14L4 9l5-5")}{P("M4 9h10a6 6 0 010 12h-3")}</>,
  download: <>{P("M12 3v12")}{P("M7 10l5 5 5-5")}{P("M4 20h16")}</>,
  external: <>{P("M14 4h6v6")}{P("M20 4l-9 9")}{P("M18 14v6H4V6h6")}</>,
  code: <>{P("M8 7l-5 5 5 5")}{P("M16 7l5 5-5 5")}{P("M14 4l-4 16")}</>,
  image: <>{P("M3 5h18v14H3z")}{P("M3 16l5-5 4 4 3-3 6 6")}<circle cx="15.5" cy="9" r="1.5" /></>,
  refresh: <>{P("M20 11a8 8 0 10-2.3 5.7")}{P("M20 4v7h-7")}</>,
  search: <><circle cx="10.5" cy="10.5" r="6.5" />{P("M15.5 15.5L21 21")}</>,
  close: <>{P("M6 6l12 12M18 6L6 18")}</>,
  check: <>{P("M4 12.5l5 5L20 6.5")}</>,
  chevronRight: <>{P("M9 5l7 7-7 7")}</>,
  chevronDown: <>{P("M5 9l7 7 7-7")}</>,
  arrowUp: <>{P("M12 20V4")}{P("M6 10l6-6 6 6")}</>,
  arrowDown: <>{P("M12 4v16")}{P("M6 14l6 6 6-6")}</>,
  plus: <>{P("M12 5v14M5 12h14")}</>,
  dots: <><circle cx="5" cy="12" r="1.2" /><circle cx="12" cy="12" r="1.2" /><circle cx="19" cy="12" r="1.2" /></>,
  minimize: <>{P("M5 18h14")}</>,
  maximize: <>{P("M4 4h16v16H4z")}</>,
  home: <>{P("M3 11l9-7 9 7")}{P("M5 10v10h14V10")}{P("M10 20v-6h4v6")}</>,
  settings: <><circle cx="12" cy="12" r="3" />{P("M12 2v3M12 19v3M2 12h3M19 12h3M4.9 4.9l2.1 2.1M17 17l2.1 2.1M4.9 19.1L7 17M17 7l2.1-2.1")}</>,
  eye: <>{P("M2 12s3.5-7 10-7 10 7 10 7-3.5 7-10 7S2 12 2 12z")}<circle cx="12" cy="12" r="3" /></>,
  eyeOff: <>{P("M3 3l18 18")}{P("M10.6 6.1A10 10 0 0112 6c6.5 0 10 6 10 6a17 17 0 01-3 3.7M6.6 6.6C3.8 8.4 2 12 2 12s3.5 6 10 6a9.7 9.7 0 004.2-.9")}{P("M9.9 9.9a3 3 0 004.2 4.2")}</>,
  user: <><circle cx="12" cy="8" r="4" />{P("M4 21a8 8 0 0116 0")}</>,
  account: <><circle cx="12" cy="12" r="9" /><circle cx="12" cy="10" r="3" />{P("M6.5 18.5a6.5 6.5 0 0111 0")}</>,
  key: <><circle cx="8" cy="15" r="4" />{P("M11 12l9-9M16 7l3 3M14 9l2 2")}</>,
  globe: <><circle cx="12" cy="12" r="9" />{P("M3 12h18")}{P("M12 3c3 3.5 3 14.5 0 18M12 3c-3 3.5-3 14.5 0 18")}</>,
  warning: <>{P("M12 3l10 18H2z")}{P("M12 10v5M12 18v.5")}</>,
  info: <><circle cx="12" cy="12" r="9" />{P("M12 11v6M12 7.5v.5")}</>,
  clock: <><circle cx="12" cy="12" r="9" />{P("M12 7v5l3 3")}</>,
  wifiOff: <>{P("M3 3l18 18")}{P("M8.5 16a5 5 0 017 0M5 12.5a10 10 0 015.2-2.7M14.5 9.9A10 10 0 0119 12.5M2 9a15 15 0 014.3-2.8M10.5 5.1A15 15 0 0122 9")}<circle cx="12" cy="19.5" r=".8" /></>,
  bell: <>{P("M6 16V11a6 6 0 0112 0v5l2 2H4z")}{P("M10 20a2 2 0 004 0")}</>,
  bellOff: <>{P("M3 3l18 18")}{P("M6 16V11a6 6 0 019-5.2M18 11v5l2 2H8")}{P("M10 20a2 2 0 004 0")}</>,
  sun: <><circle cx="12" cy="12" r="4" />{P("M12 2v2M12 20v2M2 12h2M20 12h2M4.9 4.9l1.4 1.4M17.7 17.7l1.4 1.4M4.9 19.1l1.4-1.4M17.7 6.3l1.4-1.4")}</>,
  moon: <>{P("M20 14.5A8 8 0 019.5 4a8 8 0 1010.5 10.5z")}</>,
};

export const ICON_NAMES = Object.keys(ICONS);

export function Icon({ name, size = 16, title, className }: { name: string; size?: number; title?: string; className?: string }) {
  const body = ICONS[name] ?? ICONS.folder;
  const label = title ? { role: "img", "aria-label": title } : { "aria-hidden": true as const };
  return (
    <svg
      className={"icon" + (className ? " " + className : "")}
      width={size}
      height={size}
      viewBox="0 0 24 24"
      fill="none"
      stroke="currentColor"
      strokeWidth={1.8}
      strokeLinecap="round"
      strokeLinejoin="round"
      {...label}
    >
      {title ? <title>{title}</title> : null}
      {body}
    </svg>
  );
}

// `decorative`: shown beside a text that already says what is going on.
export function Spinner({ size = 16, decorative = false }: { size?: number; decorative?: boolean }) {
  if (decorative) return <span className="spinner" aria-hidden="true" style={{ width: size, height: size }} />;
  return <span className="spinner" role="status" aria-label="Loading" style={{ width: size, height: size }} />;
}

export const PRODUCT_NAME = "Orvesta";
export const MAKER_NAME = "Halvane";

export function BrandMark({ className }: { className?: string }) {
  return (
    <span className={"brand-name" + (className ? " " + className : "")} translate="no">
      <span className="brand-orve">{PRODUCT_NAME.slice(0, 4)}</span>
      <span className="brand-sta">{PRODUCT_NAME.slice(4)}</span>
    </span>
  );
}
