// The palette meets WCAG AA in both themes: text colours 4.5:1 on every background of the
// theme, plain or under a soft fill (a selected row, a pill, a banner), the text on filled
// buttons 4.5:1 on their fill, a field's edge 3:1.
import { readFileSync } from "node:fs";
import { describe, expect, it } from "vitest";

const css = readFileSync(new URL("../src/theme/tokens.css", import.meta.url), "utf8");

function block(selector: string): Record<string, string> {
  const start = css.indexOf(`${selector} {`);
  const body = css.slice(start, css.indexOf("}", start));
  return Object.fromEntries([...body.matchAll(/--([\w-]+):\s*([^;]+);/g)].map((m) => [m[1], m[2].trim()]));
}

type Rgba = [number, number, number, number];
function colour(value: string): Rgba {
  const hex = /^#([0-9a-f]{6})$/i.exec(value);
  if (hex) return [0, 2, 4].map((i) => parseInt(hex[1].slice(i, i + 2), 16)).concat(1) as Rgba;
  const rgba = /^rgba?\(([^)]+)\)$/.exec(value);
  if (!rgba) throw new Error(`not a colour: ${value}`);
  const [r, g, b, a = "1"] = rgba[1].split(",").map((s) => s.trim());
  return [Number(r), Number(g), Number(b), Number(a)];
}
const over = ([r, g, b, a]: Rgba, [br, bg, bb]: Rgba): Rgba => [r * a + br * (1 - a), g * a + bg * (1 - a), b * a + bb * (1 - a), 1];
const luminance = (c: Rgba) =>
  c.slice(0, 3).reduce((sum, v, i) => {
    const s = v / 255;
    return sum + [0.2126, 0.7152, 0.0722][i] * (s <= 0.03928 ? s / 12.92 : ((s + 0.055) / 1.055) ** 2.4);
  }, 0);
const ratio = (fg: Rgba, bg: Rgba) => {
  const [a, b] = [luminance(over(fg, bg)), luminance(bg)].sort((x, y) => y - x);
  return (a + 0.05) / (b + 0.05);
};

const light = block(":root");
const themes = { light, dark: { ...light, ...block(':root[data-theme="dark"]') } };
const BACKGROUNDS = ["bg-primary", "bg-secondary", "bg-tertiary", "bg-elevated"];
const SOFT_FILLS = ["primary-soft", "critical-soft", "warning-soft", "success-soft"];
const TEXTS = ["text-primary", "text-secondary", "text-muted", "primary", "accent", "warning", "critical"];

describe.each(Object.entries(themes))("the %s theme", (_name, tokens) => {
  const c = (name: string) => colour(tokens[`color-${name}`]);
  it.each(TEXTS.flatMap((t) => BACKGROUNDS.map((b) => [t, b])))("%s on %s reads at 4.5:1", (text, back) => {
    expect(ratio(c(text), c(back))).toBeGreaterThanOrEqual(4.5);
  });
  it.each(SOFT_FILLS.flatMap((s) => BACKGROUNDS.map((b) => [s, b])))("every text colour reads at 4.5:1 on %s over %s", (soft, back) => {
    const fill = over(c(soft), c(back));
    for (const text of TEXTS) expect(ratio(c(text), fill), text).toBeGreaterThanOrEqual(4.5);
  });
  it.each([
    ["on-primary", "primary"],
    ["on-critical", "critical"],
  ])("%s on the %s fill reads at 4.5:1", (text, fill) => {
    expect(ratio(c(text), c(fill))).toBeGreaterThanOrEqual(4.5);
  });
  it.each(BACKGROUNDS)("a field's edge stands 3:1 from %s", (back) => {
    expect(ratio(c("border-control"), c(back))).toBeGreaterThanOrEqual(3);
  });
});
