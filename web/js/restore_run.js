// The running restore: its progress from the status polls, an appliance out of
// reach, the outcome shared with other tabs and shown in words.

import * as activity from "./activity.js";
import { ApiError, RESTORE_API, isUnreachable, poll } from "./api.js";
import { describeError, restoreNotes } from "./messages.js";
import { formatElapsed, say, setBar, showError, sleep } from "./ui.js";

const POLL_MS = 1000;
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
  return {
    percent: ok ? (100 * done) / total : null,
    done: ok ? done : null,
    total: ok ? total : null,
    current: typeof s.current_service === "string" ? s.current_service : "",
  };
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
        } catch (err) {
          if (err instanceof ApiError && err.code === 4401) {
            // The appliance gives an outcome once; another tab may have it.
            await sleep(OUTCOME_GRACE_MS);
            const other = activity.outcomeOf(record.taskId);
            if (other) return other;
            if (lost || !record.startedHere) return { unknown: true };
          }
          return { failure: err };
        }
        const p = progressOf(status);
        const elapsed = formatElapsed((Date.now() - record.began) / 1000);
        if (p.percent !== null) {
          const what = p.current ? `, ${nameOf(p.current)}` : "";
          setBar(el.restoreBar, p.percent, `${p.done} of ${p.total} services${what}`);
          el.restorePercent.textContent = `${Math.round(p.percent)}%`;
          // The live status speaks when the restore moves on to another service.
          if (p.current && p.current !== spoken && status.finish !== true) {
            spoken = p.current;
            say(el.restoreStatus, `Restoring ${nameOf(p.current)}: ${p.done} of ${p.total} services done.`);
          }
        }
        el.restoreLabel.textContent = p.current ? `Restoring ${nameOf(p.current)} (${elapsed})` : `Restoring (${elapsed})`;
        if (status && status.finish === true) return { status };
        await sleep(POLL_MS);
      }
    } finally {
      el.unreachable.hidden = true;
    }
  }

  // Turns what follow() found into what other tabs may read.
  function shareOutcome(taskId, outcome) {
    if (outcome.failure !== undefined) {
      const f = outcome.failure;
      activity.finishRestore(taskId, isUnreachable(f) ? { unknown: true } : { code: f.code, detail: f.detail ?? null });
    } else {
      activity.finishRestore(taskId, outcome);
    }
  }

  function show(outcome, record) {
    card.closeSessionView();
    el.restoreBlock.hidden = true;
    say(el.uploadStatus, "");
    say(el.restoreStatus, "");
    el.fileInput.value = "";
    el.after.hidden = false;
    el.againButton.hidden = false;
    const names = new Map(record.names);
    const status = outcome.status;
    const failure = outcome.failure ?? (outcome.code !== undefined ? new ApiError(outcome.code, outcome.detail) : null);
    const detail = failure && failure.detail;
    const redirect = (status && status.is_redirect === true) || (detail && detail.is_redirect === true);
    const moved = "The network settings changed: reload the page to reach the appliance again.";
    const what = `${record.file || "the file"} (${record.services.join(", ")})`;
    if (status) {
      say(el.restoreStatus, `The restore finished. The configuration from ${what} is in place.${redirect ? ` ${moved}` : ""}`);
      el.restoreStatus.classList.add("ok");
    } else if (outcome.unknown) {
      showError(
        el.restoreError,
        `The restore of ${what} has ended, but its outcome is not known: the appliance gave it once, and this page did not receive it (the connection was lost, or another page read it). Check the configuration on this appliance.`,
        record.moved ? [record.moved] : [],
      );
    } else {
      const text = describeError(failure, { serviceName: (id) => names.get(id) || id });
      showError(el.restoreError, `The restore failed. ${text}`, [...restoreNotes(detail), ...(redirect ? [moved] : [])]);
    }
    el.reloadButton.hidden = !redirect;
    (redirect ? el.reloadButton : el.againButton).focus();
  }

  async function run(record) {
    const outcome = await follow(record);
    if (outcome.failure === undefined || !isUnreachable(outcome.failure)) shareOutcome(record.taskId, outcome);
    card.following = null;
    show(outcome, record);
    card.updateGates();
  }

  return { run, show };
}
