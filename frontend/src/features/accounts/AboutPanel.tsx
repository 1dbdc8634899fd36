// The accounts dialog's About tab: the site configuration in force, the
// build, and why the site's file could not be used when it could not.
import type { SiteConfig } from "../../generated/models";
import { Icon } from "../../layout/Icon";
import { aboutRows } from "./dialogLogic";

declare const __ORVESTA_BUILD_TIME__: string | undefined;
const BUILD_TIME = typeof __ORVESTA_BUILD_TIME__ === "string" ? __ORVESTA_BUILD_TIME__ : undefined;

export function AboutPanel({ site }: { site: SiteConfig | null }) {
  if (!site) return <p className="about-panel">The site configuration is not available.</p>;
  return (
    <div className="about-panel">
      {site.loadError ? (
        <div className="acct-note warn" role="alert">
          <Icon name="warning" /> <b>The site configuration file could not be used.</b> Built-in defaults are active.
          <pre className="acct-load-error">{site.loadError}</pre>
        </div>
      ) : null}
      <dl className="about-table">
        {aboutRows(site, BUILD_TIME).map(([term, value]) => (
          <div key={term} className="about-row">
            <dt>{term}</dt>
            <dd title={term === "Built" ? BUILD_TIME : undefined}>{value}</dd>
          </div>
        ))}
      </dl>
    </div>
  );
}
