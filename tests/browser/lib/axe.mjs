// Accessibility rules (axe-core, WCAG 2.1 A and AA) run on the page as it is.
import { readFileSync } from "node:fs";
import { createRequire } from "node:module";

// Evaluated through the browser's debugging protocol rather than added as a
// script tag, which the page's content security policy refuses.
const AXE = readFileSync(createRequire(import.meta.url).resolve("axe-core/axe.min.js"), "utf8");
const TAGS = ["wcag2a", "wcag2aa", "wcag21a", "wcag21aa"];

// The rules the page breaks now, one line each ("rule: element, element").
export async function axeViolations(page) {
  if (!(await page.evaluate(() => typeof window.axe === "object"))) await page.evaluate(AXE);
  const result = await page.evaluate((tags) => window.axe.run(document, { runOnly: { type: "tag", values: tags } }), TAGS);
  return result.violations.map((v) => `${v.id}: ${v.nodes.map((n) => n.target.join(" ")).join(", ")}`);
}
