// axe-core over the page as the journeys show it: each audit notes every finding above minor
// impact (colour contrast included: WCAG AA; content outside a landmark), and `verdict` fails
// the journey on any.
import { writeFileSync } from "node:fs";
import { join } from "node:path";
import { AxeBuilder } from "@axe-core/playwright";
import { check } from "./kit.mjs";

export const THEMES = ["light", "dark"];

/** Reloads the page in `theme` (the page keeps its theme in local storage). */
export async function setTheme(page, theme) {
  await page.evaluate((t) => localStorage.setItem("vexa.theme", t), theme);
  await page.reload();
  await page.waitForFunction((t) => document.documentElement.dataset.theme === t, theme);
}

export function axeAuditor({ page, shot, dir }) {
  const findings = [];
  /** Audits the page, or only what `within` selects, as `view`. */
  async function audit(view, within) {
    const builder = new AxeBuilder({ page });
    if (within) builder.include(within);
    const { violations } = await builder.analyze();
    for (const v of violations.filter((x) => x.impact !== "minor")) {
      findings.push({
        view,
        rule: v.id,
        impact: v.impact,
        help: v.help,
        nodes: v.nodes.map((n) => {
          const data = n.any?.[0]?.data;
          const colours = data?.contrastRatio ? ` (${data.fgColor} on ${data.bgColor}: ${data.contrastRatio}:1, needs ${data.expectedContrastRatio})` : "";
          return `${n.target.join(" ")}${colours}`;
        }),
      });
    }
  }
  /** Audits a view in both themes; `show` brings the view up again after the theme's reload. */
  async function inBothThemes(view, show, within) {
    for (const theme of THEMES) {
      await setTheme(page, theme);
      await show();
      await audit(`${view} (${theme})`, within);
      await shot(`${view.replace(/\W+/g, "-")}-${theme}`);
    }
  }
  /** Lists the findings (also in findings.json) and fails on any. */
  function verdict() {
    writeFileSync(join(dir, "findings.json"), JSON.stringify(findings, null, 2));
    for (const f of findings) console.log(`  FAIL ${f.view}: ${f.impact} ${f.rule} (${f.help}):\n    ${f.nodes.slice(0, 6).join("\n    ")}`);
    check(findings.length === 0, `${findings.length} findings (listed above)`);
  }
  return { audit, inBothThemes, verdict, findings };
}
