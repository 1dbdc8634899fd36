// The brand: the site's logo (when the site configuration has one and it
// loads), the brand mark over "by <maker>", and the tooltip naming the company.
import { useState } from "react";
import { useAppState } from "../page/context";
import { BrandMark, MAKER_NAME, PRODUCT_NAME } from "./Icon";

export function brandTooltip(company: string): string {
  return company ? PRODUCT_NAME + " · " + company : PRODUCT_NAME;
}

// `onNavy`: drawn on the phone's navy top bar.
export function Brand({ onNavy = false }: { onNavy?: boolean }) {
  const company = useAppState((s) => s.site?.companyName?.trim() ?? "");
  const logo = useAppState((s) => s.site?.logoDataUrl ?? "");
  // The logo shows once it has loaded; one that fails stays hidden.
  const [loaded, setLoaded] = useState("");
  return (
    <span className={"shell-brand" + (onNavy ? " on-navy" : "")} title={brandTooltip(company)}>
      {logo ? (
        <img
          key={logo}
          className="shell-brand-logo"
          src={logo}
          alt={company}
          draggable={false}
          hidden={loaded !== logo}
          onLoad={() => setLoaded(logo)}
          onError={() => setLoaded("")}
        />
      ) : null}
      <span className="shell-brand-text">
        <BrandMark className={onNavy ? "on-navy" : undefined} />
        <span className="shell-brand-by">{"by " + MAKER_NAME}</span>
      </span>
    </span>
  );
}
