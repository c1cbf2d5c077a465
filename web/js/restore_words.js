// What the confirmation and the outcome say beyond the preview: where the
// appliance is reached after a network change, and what a finished restore did.

import { planOf, planOutcome } from "./plan_words.js";
import { listChanges } from "./preview.js";
import { changedSettings } from "./preview_fields.js";

const plural = (n, one, many) => `${n} ${n === 1 ? one : many}`;

// What to tell the person when a restore with network settings may have moved
// the appliance: the host name and web port the file brings, when they change.
export function movedHint(services) {
  const network = services.find((s) => s.id === "network");
  if (!network) return "";
  if (!network.preview)
    return "The restore includes network settings: if the appliance answers at another address now, open the admin page there.";
  const at = network.preview.reached_at;
  if (at && typeof at === "object") {
    const where = [];
    if (at.hostname !== undefined && at.hostname !== at.was_hostname)
      where.push(`host name ${at.hostname} (now ${at.was_hostname})`);
    if (at.web_port !== undefined && at.web_port !== at.was_web_port)
      where.push(`web port ${at.web_port} (now ${at.was_web_port})`);
    if (where.length)
      return `After the restore this appliance is reached at ${where.join(" and ")}. If this page cannot reach it then, open the admin page there.`;
  }
  const changed = changedSettings(network.preview);
  const host = changed.find((s) => s.name === "hostname");
  const port = changed.find((s) => s.name === "web_port");
  const where = [host ? `host name ${host.backup}` : "", port ? `web port ${port.backup}` : ""].filter(Boolean);
  return where.length
    ? `The restore includes network settings, which change the appliance's ${where.join(" and ")}: it may answer at another address now. If this page cannot reach it again, open the admin page at its new address.`
    : "";
}

// What the outcome of a finished restore says per service: what was restored,
// what was kept as chosen and what was left alone.
export function outcomeLines(services, overwrite) {
  const chosenIds = services.map((s) => s.id);
  return services.map((service) => {
    const p = service.preview;
    if (!p) return `${service.text}: restored from the file.`;
    if (p.kind === "settings") {
      const n = changedSettings(p).length;
      return n ? `${service.text}: ${plural(n, "setting", "settings")} restored from the file.` : `${service.text}: already as in the file.`;
    }
    const plan = planOf(service, overwrite, chosenIds);
    let o;
    if (plan) o = planOutcome(plan);
    else {
      const c = listChanges(p, overwrite);
      const restored = [c.added.count ? `${c.added.count} added` : "", c.replaced.count ? `${c.replaced.count} replaced` : ""];
      o = {
        restored: restored.filter(Boolean).join(", "),
        kept: c.kept.count ? `${c.kept.count} that differed from the file` : "",
        left: [c.unchanged.count ? `${c.unchanged.count} already the same` : "", c.stays.count ? `${c.stays.count} only here` : ""]
          .filter(Boolean)
          .join(", "),
      };
    }
    const parts = [o.restored ? `restored: ${o.restored}` : "nothing restored"];
    if (o.kept) parts.push(`kept as chosen: ${o.kept}`);
    if (o.left) parts.push(`left alone: ${o.left}`);
    return `${service.text}: ${parts.join("; ")}.`;
  });
}
