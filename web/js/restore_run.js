// The running restore: its progress from the status polls, an appliance out of
// reach, the outcome shared with other tabs and shown in words.

import * as activity from "./activity.js";
import { ApiError, RESTORE_API, call, isUnreachable, poll } from "./api.js";
import { describeError, restoreNotes } from "./messages.js";
import { doneChanges, guardCause, lastOutcomes, newAddress, outcomeLines, outcomeServices, withFailed } from "./restore_words.js";
import { formatCount, formatElapsed, say, setBar, showError, sleep } from "./ui.js";
import { wayBackWords } from "./way_back.js";

const POLL_MS = 1000;
// A status poll without an answer for this long is shown as such.
export const STALL_MS = 5000;
// How long to wait for another tab's copy of an outcome the appliance gave once.
const OUTCOME_GRACE_MS = 1500;

// Progress figures of a restore status object: {percent, done, total, current},
// null figures when the object has none.
export function progressOf(status) {
  const s = status || {};
  const p = s.progress;
  let done = null;
  let total = null;
  if (p && typeof p === "object") {
    done = p.done;
    total = p.total;
  } else if (Number.isFinite(s.progress_done) && Number.isFinite(s.progress_total)) {
    done = s.progress_done;
    total = s.progress_total;
  } else if (Number.isFinite(p)) {
    done = p;
    total = 100;
  }
  const ok = Number.isFinite(done) && Number.isFinite(total) && total > 0;
  // The rows of the current service move the bar within it.
  const rowsDone = p && typeof p === "object" ? p.rows_done : undefined;
  const rowsTotal = p && typeof p === "object" ? p.rows_total : undefined;
  const rows =
    ok && Number.isFinite(rowsDone) && Number.isFinite(rowsTotal) && rowsTotal > 0 && done < total
      ? { done: Math.min(rowsDone, rowsTotal), total: rowsTotal }
      : null;
  return {
    percent: ok ? (100 * (done + (rows ? rows.done / rows.total : 0))) / total : null,
    done: ok ? done : null,
    total: ok ? total : null,
    rows,
    current: typeof s.current_service === "string" ? s.current_service : "",
  };
}

// "The appliance has not answered for 12 s (its last answer came at 10:04:31)."
export function stalledText(quietMs, lastAnswerAt, answered, formatClock) {
  const quiet = formatQuiet(quietMs);
  return answered
    ? `The appliance has not answered for ${quiet} (its last answer came at ${formatClock(lastAnswerAt)}). The restore may still be running there; this page keeps asking.`
    : `The appliance has not answered since the restore started, ${quiet} ago. The restore may still be running there; this page keeps asking.`;
}

function formatQuiet(ms) {
  const s = Math.floor(ms / 1000);
  return s < 60 ? `${s} s` : `${formatElapsed(s)} min`;
}

const clock = (t) => new Date(t).toLocaleTimeString(undefined, { hour: "2-digit", minute: "2-digit", second: "2-digit" });

// The code of a refusal to anyone who is not an administrator.
const NOT_ADMIN = 105;

// Where the copy of the configuration the restore replaced went, and what
// restoring it would undo: from what the restore did (`services`, its
// figures) when known. `lockedOut`: this account is no longer an
// administrator, so it cannot restore anything.
export function savedCopyNote(record, services, nameOf, { lockedOut = false } = {}) {
  if (!record.backupFile) return record.backupFirst === false ? "No backup was made before this restore, as you chose." : "";
  const saved = `Before the restore, this appliance's configuration was saved as ${record.backupFile} (your browser's downloads).`;
  if (lockedOut)
    return `${saved} Restoring it needs an administrator account, which this one no longer is: another administrator of this appliance can restore it.`;
  if (!services) {
    return `${saved} Restoring it with "Overwrite existing" on brings back what this restore replaced; what this restore added stays, since a restore removes nothing.`;
  }
  const { changes, links } = doneChanges(services, nameOf);
  const words = wayBackWords(changes, links, { done: true });
  return `${saved} ${words.back} ${words.stays}`;
}

// Returns {run(record), show(outcome, record)}: run() follows `record` to its
// outcome and shows it.
export function initRunning(card) {
  const el = card.el;

  // Shows that the appliance is out of reach and what that means.
  function showUnreachable(record, pauseMs) {
    el.unreachable.replaceChildren();
    const lines = [
      `The appliance cannot be reached right now, so the outcome of the restore is not known yet. Trying again in ${Math.round(pauseMs / 1000)} s…`,
    ];
    if (record.moved) lines.push(record.moved);
    for (const line of lines) {
      const p = document.createElement("p");
      p.textContent = line;
      el.unreachable.append(p);
    }
    el.unreachable.hidden = false;
  }

  // Follows the restore `record` until its outcome: {status}, {failure},
  // or {unknown: true} when the appliance no longer holds an outcome to give.
  async function follow(record) {
    const names = new Map(record.names);
    const nameOf = (id) => names.get(id) || id;
    card.following = record.taskId;
    card.updateGates();
    el.restoreBlock.hidden = false;
    el.restoreWhat.textContent = `Restoring ${record.file || "the file"}: ${record.services.join(", ")}.`;
    el.restoreBlock.scrollIntoView({ block: "nearest" });
    let spoken = "";
    let lost = false;
    // The figures of the last status that carried them, which show progress:
    // a failed restore is told by its session's tree (withLastOutcome).
    let figures = null;
    // The last answer of the appliance; until the first, the start of the watch.
    let lastAnswer = Date.now();
    let answered = false;
    let stalled = false;
    const watchdog = setInterval(() => {
      const quiet = Date.now() - lastAnswer;
      if (quiet < STALL_MS || !el.unreachable.hidden) return;
      if (!stalled) {
        stalled = true;
        el.restoreBar.classList.add("stalled");
        say(el.restoreStatus, "The appliance does not answer.");
      }
      el.stalled.textContent = stalledText(quiet, lastAnswer, answered, clock);
      el.stalled.hidden = false;
      el.restoreLabel.textContent = `No answer from the appliance for ${formatQuiet(quiet)}`;
    }, 1000);
    const heard = () => {
      lastAnswer = Date.now();
      answered = true;
      if (stalled) {
        stalled = false;
        el.restoreBar.classList.remove("stalled");
        el.stalled.hidden = true;
      }
    };
    try {
      for (;;) {
        const known = activity.outcomeOf(record.taskId);
        if (known) return known;
        let status;
        try {
          status = await poll(RESTORE_API, 1, "status", { task_id: record.taskId }, {
            onLost: (_, pause) => {
              lost = true;
              showUnreachable(record, pause);
            },
            onBack: () => {
              el.unreachable.hidden = true;
            },
          });
          heard();
        } catch (err) {
          heard();
          if (err instanceof ApiError && err.code === 4401) {
            // The appliance gives an outcome once; another tab may have it.
            await sleep(OUTCOME_GRACE_MS);
            const other = activity.outcomeOf(record.taskId);
            if (other) return other;
            if (lost || !record.startedHere) return { unknown: true };
          }
          return { failure: err, figures };
        }
        figures = outcomeServices(status) ?? figures;
        const p = progressOf(status);
        const elapsed = formatElapsed((Date.now() - record.began) / 1000);
        if (p.percent !== null) {
          const what = p.current ? `, ${nameOf(p.current)}` : "";
          const rows = p.rows ? `: ${formatCount(p.rows.done)} of ${formatCount(p.rows.total)} rows` : "";
          setBar(el.restoreBar, p.percent, `${p.done} of ${p.total} services${what}${rows}`);
          el.restorePercent.textContent = `${Math.round(p.percent)}%`;
          // The live status speaks when the restore moves on to another service.
          if (p.current && p.current !== spoken && status.finish !== true) {
            spoken = p.current;
            say(el.restoreStatus, `Restoring ${nameOf(p.current)}: ${p.done} of ${p.total} services done.`);
          }
        }
        const rowsLabel = p.rows ? `, ${formatCount(p.rows.done)} of ${formatCount(p.rows.total)} rows` : "";
        el.restoreLabel.textContent = p.current
          ? `Restoring ${nameOf(p.current)}${rowsLabel} (${elapsed})`
          : `Restoring (${elapsed})`;
        if (status && status.finish === true) return { status };
        await sleep(POLL_MS);
      }
    } finally {
      clearInterval(watchdog);
      el.unreachable.hidden = true;
      el.stalled.hidden = true;
      el.restoreBar.classList.remove("stalled");
    }
  }

  // Turns what follow() found into what other tabs may read.
  function shareOutcome(taskId, outcome) {
    if (outcome.failure !== undefined) {
      const f = outcome.failure;
      activity.finishRestore(
        taskId,
        isUnreachable(f) ? { unknown: true } : { code: f.code, detail: f.detail ?? null, figures: outcome.figures ?? null },
      );
    } else {
      activity.finishRestore(taskId, outcome);
    }
  }

  // Lists what the restore did, a line per service.
  function showLines(lines) {
    el.outcomeList.replaceChildren(...lines.map((line) => Object.assign(document.createElement("li"), { textContent: line })));
    el.outcomeList.hidden = lines.length === 0;
  }

  // Names the admin page's new address as a link, once the restore wrote the
  // host name or the web port.
  function showAddress(services, record) {
    const network = services && services.find((s) => s.id === "network" && s.state === "restored");
    const url = network ? newAddress(network.settings_changed || [], record.address, window.location) : null;
    if (!url) return false;
    const link = Object.assign(document.createElement("a"), { href: url, textContent: url });
    el.address.replaceChildren("The restore changed where this appliance answers: the admin page is now at ", link, ".");
    el.address.hidden = false;
    return true;
  }

  // `outcome` is {status}, {failure, figures}, {code, detail, figures} (from
  // another tab) or {unknown: true}; `notStarted` when the start was refused.
  function show(outcome, record, { notStarted = false } = {}) {
    card.closeSessionView();
    el.restoreBlock.hidden = true;
    // A tab whose session another tab's restore closed keeps saying so.
    if (record.startedHere !== false) say(el.uploadStatus, "");
    say(el.restoreStatus, "");
    el.fileInput.value = "";
    el.after.hidden = false;
    el.againButton.hidden = false;
    const names = new Map(record.names);
    const nameOf = (id) => names.get(id) || id;
    const status = outcome.status;
    const failure = outcome.failure ?? (outcome.code !== undefined ? new ApiError(outcome.code, outcome.detail) : null);
    const detail = failure && failure.detail;
    // A failed restore's final answer names its failed services and nothing
    // more: the figures are its session's (or the last poll's), those marked.
    const services = status
      ? outcomeServices(status)
      : withFailed(outcome.figures ?? null, failure && failure.code === 4439 ? detail && detail.failed_services : null);
    const redirect = (status && status.is_redirect === true) || (detail && detail.is_redirect === true);
    const moved = "The network settings changed: reload the page to reach the appliance again.";
    const what = `${record.file || "the file"} (${record.services.join(", ")})`;
    // A restore that ran and then found this account no longer an administrator.
    const lockedOut = !notStarted && failure !== null && failure.code === NOT_ADMIN;
    if (status) {
      say(
        el.restoreStatus,
        services ? `The restore finished. From ${record.file || "the file"}:` : `The restore finished. From ${what}: restored.`,
      );
      if (services) showLines(outcomeLines(services, nameOf));
      el.restoreStatus.classList.add("ok");
    } else if (outcome.unknown) {
      showError(
        el.restoreError,
        `The restore of ${what} has ended, but its outcome is not known: the appliance gave it once, and this page did not receive it (the connection was lost, or another page read it). Check the configuration on this appliance.`,
        record.moved ? [record.moved] : [],
      );
    } else if (lockedOut) {
      showError(
        el.restoreError,
        `The restore of ${what} ran, but this account is no longer an administrator of this appliance, so the appliance does not tell it what the restore did. Another administrator can check the configuration and give the administrator right back.`,
      );
    } else if (notStarted) {
      showError(el.restoreError, `The restore did not start, and nothing was changed. ${describeError(failure, { serviceName: nameOf })}`);
    } else {
      const at = services ? services.findIndex((s) => s.state === "failed") : -1;
      const cause = at >= 0 ? guardCause(services[at]) : "";
      const all = services ? outcomeLines(services, nameOf) : [];
      // A service the account guard refused is the reason, said first and plainly.
      const head = cause
        ? all[at]
        : failure.code === 4439
          ? `The restore ended without restoring every service. ${describeError(failure, { serviceName: nameOf })}`
          : `The restore failed. ${describeError(failure, { serviceName: nameOf })}`;
      showError(el.restoreError, head, [
        ...all.filter((_, i) => !cause || i !== at),
        ...restoreNotes(detail),
        ...(redirect ? [moved] : []),
      ]);
    }
    if (!showAddress(services, record) && redirect && status) {
      el.address.textContent = moved;
      el.address.hidden = false;
    }
    const saved = notStarted ? "" : savedCopyNote(record, services, nameOf, { lockedOut });
    if (saved) {
      const p = document.createElement("p");
      p.className = "note";
      p.id = "restore-saved-copy";
      p.textContent = saved;
      el.after.before(p);
    }
    el.reloadButton.hidden = !redirect;
    (redirect ? el.reloadButton : el.againButton).focus();
  }

  // A failed restore's final answer names only its failed services; its
  // session still holds what each service did, asked once, then ended.
  async function withLastOutcome(outcome, record) {
    const f = outcome.failure;
    if (!(f instanceof ApiError) || isUnreachable(f) || f.code === NOT_ADMIN) return outcome;
    let figures = outcome.figures;
    try {
      const listed = await call(RESTORE_API, 2, "list", { cfx_id: record.taskId, is_show_shared_folder: false });
      figures = lastOutcomes(listed, outcome.figures) ?? figures;
    } catch {
      // Without the session the polled figures are all there is.
    }
    try {
      await call(RESTORE_API, 1, "delete", { cfx_id: record.taskId });
    } catch {
      // Reclaimed in time by the appliance.
    }
    return { ...outcome, figures };
  }

  async function run(record) {
    const outcome = await withLastOutcome(await follow(record), record);
    if (outcome.failure === undefined || !isUnreachable(outcome.failure)) shareOutcome(record.taskId, outcome);
    card.following = null;
    show(outcome, record);
    card.updateGates();
  }

  return { run, show };
}
