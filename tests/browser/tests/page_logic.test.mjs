// The admin page's pure logic, loaded from web/js as the browser loads it:
// error texts, reply reading, file names, the content tree, conflicts, progress.
import assert from "node:assert/strict";
import { execFileSync } from "node:child_process";
import { mkdirSync, mkdtempSync, rmSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { dirname, join } from "node:path";
import { afterEach, describe, it } from "node:test";
import { gunzipSync, gzipSync } from "node:zlib";

import { ApiError, NO_REPLY, backoffMs, dispositionFileName, encodeParams, poll, unwrap } from "../../../web/js/api.js";
import { conflictRows, conflictsFound, describeSide } from "../../../web/js/conflicts.js";
import { describeError, describeStartRefusal, describeUploadRefusal, formatLimit, restoreNotes } from "../../../web/js/messages.js";
import { manifestIn, readManifest } from "../../../web/js/backup_manifest.js";
import { clashText, planBuckets, planCountsText, planOf, rowWords, samplesNote } from "../../../web/js/plan_words.js";
import { listChanges, listCountsText, membershipText, pairsOfAbsent, refStateOf, summaryLines } from "../../../web/js/preview.js";
import { doneChanges, lastOutcomes, newAddress, outcomeLines, plannedChanges, withFailed } from "../../../web/js/restore_words.js";
import { copyName, wayBackWords } from "../../../web/js/way_back.js";
import { conflictMeaning } from "../../../web/js/conflicts.js";
import { pageOf } from "../../../web/js/paged.js";
import { movedHint, progressOf, versionNote } from "../../../web/js/restore.js";
import { savedCopyNote, stalledText } from "../../../web/js/restore_run.js";
import { normalizeTree, selectionOf } from "../../../web/js/tree.js";

const GENERIC = /^The operation failed \(code/;

describe("error texts", () => {
  // Every code the module or the entry can send, with a detail where the
  // text must carry something of it.
  const cases = [
    [114, null, /No restore task/],
    [120, { name: "task_id", reason: "required" }, /"task_id" is missing/],
    [120, { name: "overwrite", reason: "type" }, /"overwrite" has the wrong type/],
    [120, { name: "cfx_id", reason: "condition" }, /"cfx_id" does not fit/],
    [4401, null, /^The operation failed\.$/],
    [4407, null, /system update/],
    [4408, null, /A restore or another backup is running/],
    [4409, null, /Another job \(a restore, a backup or a system task\)/],
    [4416, null, /without an administrator account/],
    [4429, null, /newer system version/],
    [4431, null, /volume operation/],
    [4436, null, /not enough temporary space/],
    [4437, null, /session is no longer valid/],
    [4438, null, /could not start/],
    [4439, { failed_services: ["user", "share"] }, /could not be restored: Local users, Shared folders\./],
    [4439, {}, /^Some services could not be restored\.$/],
    [4454, null, /damaged/],
    [4474, { os_name: "OtherOS" }, /another operating system \(OtherOS\)/],
    [4474, null, /another operating system and/],
    [4478, { max_user_account: 100 }, /user account limit of 100\./],
    [4479, { max_group_account: 7 }, /group account limit of 7\./],
    [101, null, /does not offer/],
    [102, null, /unknown method/],
    [103, null, /method not allowed/],
    [104, null, /unknown version/],
    [105, null, /Only administrators/],
    [106, null, /not signed in/],
    [107, null, /malformed/],
    [108, null, /^The file is too large to upload\.$/],
    [108, { message: "the uploaded file is over the limit of 67108864 bytes" }, /accepts at most 64 MiB\.$/],
    [109, null, /internal error/],
    [NO_REPLY, { network: "x" }, /could not be reached/],
    [NO_REPLY, { http_status: 401 }, /not signed in/],
    [NO_REPLY, { http_status: 502 }, /HTTP 502/],
    [4999, null, /code 4999/],
  ];
  const names = { user: "Local users", share: "Shared folders" };
  for (const [code, detail, pattern] of cases) {
    it(`${code} ${JSON.stringify(detail)}`, () => {
      const text = describeError(new ApiError(code, detail), { serviceName: (id) => names[id] || id });
      assert.match(text, pattern);
      if (code !== 4999) assert.doesNotMatch(text, GENERIC);
    });
  }

  it("states the upload limit the entry names, and only that one", () => {
    const refusal = (message) => describeUploadRefusal(new ApiError(108, { message }), "big.cfx");
    assert.equal(
      refusal("the upload is over the limit of 65536 bytes"),
      "The upload failed. big.cfx is larger than the appliance accepts for an upload (at most 64 KiB).",
    );
    assert.equal(refusal("too big"), "The upload failed. big.cfx is larger than the appliance accepts for an upload.");
    for (const [bytes, text] of [
      [512, "512 bytes"],
      [1024, "1 KiB"],
      [1536, "1.5 KiB (1536 bytes)"],
      [64 * 1024 * 1024, "64 MiB"],
      [3 * 1024 ** 3, "3 GiB"],
    ])
      assert.equal(formatLimit(bytes), text);
  });

  it("names both versions of a file refused as newer, and says format for a newer format", () => {
    const refusal = (versions) => describeUploadRefusal(new ApiError(4429, null), "new.cfx", { versions });
    const ours = { version: "7.2-64570", format_version: 1 };
    assert.equal(
      refusal({ file: { cfx_version: "7.3-1", format_version: 1 }, appliance: ours }),
      "The upload failed. new.cfx comes from system version 7.3-1, newer than this appliance's 7.2-64570, and cannot be restored here.",
    );
    assert.equal(
      refusal({ file: { cfx_version: "7.2-64570", format_version: 2 }, appliance: ours }),
      "The upload failed. new.cfx is in backup format 2, newer than this appliance's format 1, and cannot be restored here.",
    );
    // Either side unknown: no version is made up.
    for (const versions of [undefined, { file: null, appliance: ours }, { file: { cfx_version: "9" }, appliance: null }])
      assert.equal(
        refusal(versions),
        "The upload failed. new.cfx comes from a newer system version or backup format than this appliance's and cannot be restored here.",
      );
  });

  it("says that a start blocked by another job did not begin, and that other refusals failed", () => {
    const cases = [
      ["restore", 4409, /^The restore did not start, and nothing was changed: another job \(a restore/],
      ["backup", 4408, /^The backup did not start, and nothing was changed: a restore or another backup is running/],
      ["backup", 4407, /^The backup did not start, and nothing was changed: a system update is running/],
      ["restore", 4431, /^The restore did not start, and nothing was changed: a volume operation/],
      ["restore", 4437, /^The restore failed\. The restore session is no longer valid/],
      ["backup", 4401, /^The backup failed\. The operation failed\.$/],
    ];
    for (const [job, code, pattern] of cases) assert.match(describeStartRefusal(job, new ApiError(code, null)), pattern);
  });

  it("names the log when the restore put details there", () => {
    assert.deepEqual(restoreNotes({ detail_in_log: true, is_redirect: false }), ["Details are in the system log."]);
    assert.deepEqual(restoreNotes({ detail_in_log: false }), []);
  });
});

describe("reading replies", () => {
  it("gives the payload of a success and null for a null payload", () => {
    assert.deepEqual(unwrap('{"success":true,"data":{"task_id":"a"}}', 200), { task_id: "a" });
    assert.equal(unwrap('{"success":true,"data":null}', 200), null);
  });

  const failures = [
    ['{"success":false,"error":{"code":4474,"detail":{"os_name":"X"}}}', 200, 4474, { os_name: "X" }],
    ['{"success":false,"error":{"code":105,"detail":null}}', 403, 105, { http_status: 403 }],
    ["<html>401 Unauthorized</html>", 401, NO_REPLY, { http_status: 401 }],
    ['{"success":false}', 200, NO_REPLY, { http_status: 200 }],
  ];
  for (const [body, status, code, detail] of failures) {
    it(`throws ${code} for ${body.slice(0, 40)}`, () => {
      assert.throws(
        () => unwrap(body, status),
        (err) => {
          assert.ok(err instanceof ApiError);
          assert.equal(err.code, code);
          assert.deepEqual(err.detail, detail);
          return true;
        },
      );
    });
  }

  it("sends every parameter as JSON text so its type survives", () => {
    const form = encodeParams({ cfx_id: "123", overwrite: true, ids: ["user,group", "share"], skip: undefined });
    assert.equal(form.get("cfx_id"), '"123"');
    assert.equal(form.get("overwrite"), "true");
    assert.equal(form.get("ids"), '["user,group","share"]');
    assert.equal(form.has("skip"), false);
  });
});

describe("download file name", () => {
  const cases = [
    ['attachment; filename="host_20261222.cfx"', "host_20261222.cfx"],
    ["attachment; filename=plain.cfx", "plain.cfx"],
    ['attachment; filename="a \\"b\\".cfx"', 'a "b".cfx'],
    ["attachment; filename*=UTF-8''na%C3%AFve.cfx", "naïve.cfx"],
    ["attachment", null],
    [null, null],
  ];
  for (const [header, name] of cases) {
    it(String(header), () => assert.equal(dispositionFileName(header), name));
  }
});

describe("content tree and selection", () => {
  const raw = [
    { id: "account", text: "Accounts", services: [{ id: "user", text: "Local users", count: 4 }, { id: "group", text: "Local groups", count: 2 }] },
    { id: "share", text: "Shared folders", services: [{ id: "share", text: "Shared folders", count: 2, shared_folders: [{ name: "docs" }, "media"] }] },
    { id: "network", text: "Network" },
  ];
  const tree = normalizeTree(raw);

  it("reads categories, services, counts and shared folders", () => {
    assert.deepEqual(tree.map((c) => c.services.map((s) => s.id)), [["user", "group"], ["share"], ["network"]]);
    assert.equal(tree[0].services[0].count, 4);
    assert.deepEqual(tree[1].services[0].folders, ["docs", "media"]);
    assert.equal(tree[2].services[0].count, null);
  });

  const selections = [
    [["user", "group", "share", "network"], ["user,group", "share", "network"]],
    [["group", "network"], ["group", "network"]],
    [["user"], ["user"]],
    [[], []],
  ];
  for (const [chosen, expected] of selections) {
    it(`chosen ${chosen.join(" ") || "nothing"}`, () => {
      assert.deepEqual(selectionOf(tree, (id) => chosen.includes(id)), expected);
    });
  }
});

describe("conflicts", () => {
  it("makes one row per conflicting item of each kind, in kind order", () => {
    const rows = conflictRows({
      share: [{ name: "docs", backup: { volume: "/volume1", path: "/volume1/docs" }, local: { volume: "/volume2", path: "/volume2/docs" } }],
      user: [{ name: "alice", backup: { uid: 1001 }, local: { uid: 1005 }, need_overwrite: true }],
      group: [],
      need_overwrite: true,
    });
    assert.deepEqual(
      rows.map((r) => [r.kind, r.name, r.file, r.here, r.needsOverwrite]),
      [
        ["User", "alice", "uid 1001", "uid 1005", true],
        ["Shared folder", "docs", "volume /volume1, path /volume1/docs", "volume /volume2, path /volume2/docs", true],
      ],
    );
  });

  it("names both accounts of an identity clash, which no overwrite choice restores", () => {
    const rows = conflictRows({
      user: [
        { name: "bob", local_name: "bobby", clash: "identity", backup: { uid: 1026 }, local: { uid: 1026 }, need_overwrite: false },
        { name: "alice", clash: "name", backup: { uid: 1001 }, local: { uid: 1005 }, need_overwrite: true },
      ],
      group: [{ name: "media", local_name: "media2", clash: "identity", backup: { gid: 1002 }, local: { gid: 1002 }, need_overwrite: false }],
    });
    assert.deepEqual(
      rows.map((r) => [r.name, r.here, r.holder, r.needsOverwrite]),
      [
        ["bob", "uid 1026, held by bobby", "bobby", false],
        ["alice", "uid 1005", null, true],
        ["media", "gid 1002, held by media2", "media2", false],
      ],
    );
    assert.equal(conflictsFound(rows), "3 conflicts found, 2 of them items of the file whose identity another name holds here, which are not restored.");
    assert.equal(conflictsFound(rows.slice(0, 1)), "1 conflict found: an item of the file whose identity another name holds here, which is not restored.");
    assert.match(conflictsFound([]), /^No conflicts: .* and no uid, gid or path of the file belongs to another name here\.$/);
  });

  it("gives no rows for an empty or missing listing", () => {
    assert.deepEqual(conflictRows({ user: [], group: [], share: [] }), []);
    assert.deepEqual(conflictRows(null), []);
  });

  it("describes a side without its name and without nested values", () => {
    assert.equal(describeSide({ name: "x", gid: 100, members: ["a"] }), "gid 100");
    assert.equal(describeSide(undefined), "—");
  });
});

describe("restore progress", () => {
  const cases = [
    [{ progress: { done: 2, total: 5 }, current_service: "share", finish: false }, 40, "share"],
    [{ progress_done: 1, progress_total: 4 }, 25, ""],
    [{ progress: 70 }, 70, ""],
    [{ finish: false }, null, ""],
    [{ progress: { done: 0, total: 0 } }, null, ""],
  ];
  for (const [status, percent, current] of cases) {
    it(JSON.stringify(status), () => {
      const p = progressOf(status);
      assert.equal(p.percent, percent);
      assert.equal(p.current, current);
    });
  }
});

describe("polling rides out lost connections", () => {
  const realFetch = globalThis.fetch;
  afterEach(() => {
    globalThis.fetch = realFetch;
  });

  const lost = () => Promise.reject(new TypeError("Failed to fetch"));
  const reply = (body) => () => Promise.resolve(new Response(JSON.stringify(body)));
  const ok = reply({ success: true, data: { finish: true } });
  const refused = reply({ success: false, error: { code: 4401, detail: null } });

  const gateway = () => Promise.resolve(new Response("<html>Bad gateway</html>", { status: 502 }));
  const cases = [
    ["answers after two lost requests", [lost, lost, ok], { finish: true }, 3],
    ["keeps trying through a long loss", [lost, lost, lost, lost, lost, lost, lost, gateway, ok], { finish: true }, 9],
    ["passes an error reply on at once", [refused, ok], 4401, 1],
    ["passes an error reply after a loss", [lost, refused, ok], 4401, 2],
  ];
  for (const [name, answers, expected, calls] of cases) {
    it(name, async () => {
      let n = 0;
      const seen = [];
      globalThis.fetch = () => answers[n++]();
      const outcome = await poll("A", 1, "status", { task_id: "t" }, {
        firstMs: 0,
        onLost: (failures) => seen.push(`lost ${failures}`),
        onBack: (failures) => seen.push(`back after ${failures}`),
      }).catch((err) => err.code);
      assert.deepEqual(outcome, expected);
      assert.equal(n, calls);
      const losses = calls - 1;
      assert.equal(seen.filter((s) => s.startsWith("lost")).length, losses);
      assert.deepEqual(seen.filter((s) => s.startsWith("back")), losses ? [`back after ${losses}`] : []);
    });
  }

  it("stops when told to stop trying", async () => {
    let n = 0;
    globalThis.fetch = () => (n++, lost());
    const outcome = await poll("A", 1, "status", {}, { firstMs: 0, keepTrying: () => n < 4 }).catch((err) => err.code);
    assert.equal(outcome, NO_REPLY);
    assert.equal(n, 4);
  });

  it("backs off from one second up to its ceiling", () => {
    assert.deepEqual([1, 2, 3, 4, 5, 6, 9].map((f) => backoffMs(f)), [1000, 2000, 4000, 8000, 15000, 15000, 15000]);
  });
});

describe("preview words", () => {
  const bucket = (count, items) => ({ count, items, more: count - items.length });
  const users = {
    kind: "list",
    added: bucket(1, [{ name: "carol", fields: [{ name: "groups", added: ["staff"], removed: [], added_count: 1, removed_count: 0 }] }]),
    differ: bucket(25, [{ name: "alice", fields: [{ name: "uid", local: 1125, backup: 1025 }] }]),
    unchanged: bucket(2, ["admin", "bob"]),
    local_only: bucket(1, ["dave"]),
  };
  const network = {
    kind: "settings",
    settings: [
      { name: "hostname", local: "renamed-nas", backup: "velt-sandbox", changed: true },
      { name: "web_port", local: 5000, backup: 5000, changed: false },
    ],
  };
  const services = [
    { id: "user", text: "Local users", preview: users },
    { id: "network", text: "Network settings", preview: network },
  ];

  it("counts what the restore does with and without overwrite", () => {
    assert.equal(listCountsText(listChanges(users, true)), "1 added, 25 replaced, 2 unchanged, 1 only here, which stay.");
    assert.equal(
      listCountsText(listChanges(users, false)),
      "1 added, 25 kept as they are here (they differ from the file), 2 unchanged, 1 only here, which stay.",
    );
  });

  it("sums up per service for the confirmation", () => {
    assert.deepEqual(summaryLines(services, true), [
      "Local users: 25 replaced, 1 added, memberships change.",
      "Network settings: host name renamed-nas → velt-sandbox.",
    ]);
    assert.deepEqual(summaryLines([{ id: "time", text: "Time settings", preview: { kind: "settings", settings: [] } }], false), [
      "Time settings: no change.",
    ]);
  });

  it("names membership changes with how many more", () => {
    const change = { name: "members", added: ["a", "b"], removed: ["c"], added_count: 5, removed_count: 1 };
    assert.equal(membershipText(change), "members: + a, b and 3 more; − c");
  });

  it("says the appliance may move only when its host name or port changes", () => {
    assert.match(movedHint(services), /host name velt-sandbox/);
    assert.equal(movedHint([{ id: "network", text: "Network settings", preview: { kind: "settings", settings: [network.settings[1]] } }]), "");
    assert.equal(movedHint([services[0]]), "");
    assert.match(movedHint([{ id: "network", text: "Network settings", preview: null }]), /another address/);
  });

  it("notes a file from another system version", () => {
    const facts = { cfx_version: "7.3-1", system_version: "7.2-64570", relation: "newer" };
    assert.match(versionNote(facts), /newer system version \(7\.3-1\) than this appliance's \(7\.2-64570\)/);
    assert.match(versionNote({ ...facts, relation: "older" }), /older system version/);
    assert.equal(versionNote({ ...facts, relation: "same" }), "");
  });
});

describe("the plan's words", () => {
  // A restore without "Overwrite existing" of users and groups, against an
  // appliance changed after the backup: 1,200 users new here (two sampled),
  // alice kept by choice but joining finance, a group new here; bob kept and
  // otherwise untouched; zed only here, leaving staff through the file's list.
  const finance = { name: "finance", state: "added", through: "group" };
  const staff = { name: "staff", state: "restored", through: "group" };
  const alice = { name: "alice", state: "kept", fields: [{ name: "description", local: "A", backup: "Alice" }], joins: [finance], joins_count: 1, leaves: [], leaves_count: 0 };
  const bob = { name: "bob", state: "kept", fields: [{ name: "uid", local: 1125, backup: 1025 }], joins: [], leaves: [] };
  const zed = { name: "zed", state: "only_here", fields: [], joins: [], leaves: [staff], leaves_count: 1 };
  const carol = { name: "carol", state: "added", fields: [{ name: "groups", added: ["staff"], removed: [], added_count: 1, removed_count: 0 }], joins: [], leaves: [] };
  const withGroups = {
    counts: { added: 1200, replaced: 0, kept: 2, unchanged: 2, only_here: 1, links_added: 3, links_removed: 1, touched: 2 },
    added: { count: 1200, samples: [carol, { ...carol, name: "carol2" }], more: 1198 },
    replaced: { count: 0, samples: [], more: 0 },
    kept: { count: 2, samples: [alice, bob], more: 0 },
    unchanged: { count: 2, samples: ["admin", "erin"], more: 0 },
    only_here: { count: 1, samples: [zed], more: 0 },
    touched: { count: 2, samples: [alice, zed], more: 0 },
    links: { added: { count: 3, samples: [], more: 3 }, removed: { count: 1, samples: [], more: 1 } },
  };
  const alone = { ...withGroups, touched: { count: 0, samples: [], more: 0 }, links: {} };
  const users = {
    id: "user",
    text: "Local users",
    preview: { kind: "list", plans: { keep: alone, overwrite: { ...alone, replaced: alone.kept, kept: { count: 0, samples: [] } }, "keep+group": withGroups } },
  };
  const groups = { id: "group", text: "Local groups", preview: { kind: "list", plans: { keep: alone } } };

  it("takes the plan of the overwrite choice and of what is chosen with it", () => {
    const cases = [
      [false, ["user"], alone],
      [false, ["user", "group"], withGroups],
      [true, ["user"], users.preview.plans.overwrite],
      // No combined plan for overwrite: the plan of the choice alone.
      [true, ["user", "group"], users.preview.plans.overwrite],
    ];
    for (const [overwrite, ids, plan] of cases) assert.equal(planOf(users, overwrite, ids), plan, `${overwrite} ${ids}`);
    assert.equal(planOf({ id: "user", preview: { kind: "list" } }, false, ["user"]), null);
  });

  it("says 'kept as it is here' only of an item nothing about which changes", () => {
    const cases = [
      [alice, "kept; joins finance, a group restored from the file; not taken from the file: its description"],
      [bob, "kept as it is here: the file differs in uid"],
      [zed, "only here, stays; leaves staff, a group restored from the file over the one here"],
      [{ name: "erin", state: "linked", fields: [], joins: [{ name: "media", state: "here", through: "user" }], joins_count: 1 }, "the same in the file; joins media, a group as it is here"],
      [{ ...zed, leaves: [], leaves_count: 0 }, "only here, stays as it is"],
      [carol, "added: groups: + staff"],
      [{ ...alice, joins: [finance], joins_count: 4 }, "kept; joins finance, a group restored from the file; and 3 more; not taken from the file: its description"],
      // The plan's fields of a kept row are what stays different after it: a
      // membership the file names and nothing brings is not taken either.
      [
        { ...alice, fields: [...alice.fields, { name: "groups", added: ["media"], removed: ["staff"], added_count: 3, removed_count: 1 }] },
        "kept; joins finance, a group restored from the file; not taken from the file: its description, its place in media and 2 more and its leaving staff",
      ],
      [{ name: "bob", state: "clash", holder: "bobby", field: "uid", value: 1026 }, "not restored: uid 1026 belongs to bobby here"],
    ];
    for (const [row, text] of cases) assert.equal(rowWords(row, "user").text, text, row.name);
    // A group kept by choice that gains members is never "as it is here", and
    // says in plain words which of the file's members it does not take.
    const media = { name: "media", state: "kept", fields: [{ name: "members", added: ["alice"], removed: ["bob"], added_count: 1, removed_count: 1 }], joins: [{ name: "erin", state: "added", through: "user" }], joins_count: 1 };
    assert.equal(rowWords(media, "group").text, "kept; gains erin, a user restored from the file; not taken from the file: alice as a member and bob leaving it");
    assert.equal(rowWords({ ...zed, leaves: [{ name: "dave", state: "added", through: "user" }] }, "group").text, "only here, stays; loses dave, a user restored from the file");
    const here = (name) => ({ name, state: "here", through: "user" });
    assert.equal(
      rowWords({ ...carol, fields: [], joins: [here("media"), finance, here("staff"), here("users")], joins_count: 4 }, "user").text,
      "added: joins media, staff and users, groups as they are here; finance, a group restored from the file",
    );
  });

  it("counts everything and marks sample rows as samples", () => {
    assert.equal(
      planCountsText(withGroups),
      "1,200 added, 2 kept by choice (they differ from the file), 2 unchanged, 1 only here, which stay. Memberships: 3 added, 1 removed. 2 items not taken from the file change memberships through the other list.",
    );
    const clash = { name: "bob", holder: "bobby", fields: [{ name: "uid", local: 1026, backup: 1026 }] };
    assert.equal(
      planCountsText({ ...alone, counts: { identity_clashes: 3 }, identity_clashes: { count: 1, samples: [clash] } }),
      "1,200 added, 2 kept by choice (they differ from the file), 2 unchanged, 1 only here, which stay, 3 not restored, since another name holds their identity here.",
    );
    assert.equal(samplesNote({ count: 1200, samples: [carol, carol] }, "added"), "Samples: the first 2 of 1,200 added, by name.");
    assert.equal(samplesNote({ count: 2, samples: [alice, bob] }, "kept"), "");
  });

  it("counts a membership pair once in the confirmation, for both lists", () => {
    const groupsWith = { id: "group", text: "Local groups", preview: { kind: "list", plans: { keep: alone, "keep+user": withGroups } } };
    assert.deepEqual(summaryLines([users, groupsWith], false), [
      "Local users: 1,200 added, 2 not replaced, as chosen.",
      "Local groups: 1,200 added, 2 not replaced, as chosen.",
      "Memberships of users in groups: 3 added, 1 removed.",
    ]);
    assert.deepEqual(summaryLines([groupsWith], false), ["Local groups: 1,200 added, 2 not replaced, as chosen."]);
    const clash = { name: "bob", holder: "bobby", fields: [{ name: "description", backup: "Bob" }, { name: "uid", backup: 1026 }] };
    const clashing = { id: "user", text: "Local users", preview: { kind: "list", plans: { keep: { ...alone, added: { count: 0, samples: [] }, kept: { count: 0, samples: [] }, identity_clashes: { count: 1, samples: [clash] } } } } };
    assert.deepEqual(summaryLines([clashing], false), ["Local users: 1 not restored: bob (uid 1026 belongs to bobby here)."]);
  });

  it("tells apart a member the selection leaves out from one on neither side", () => {
    const dave = { name: "dave", state: "unselected" };
    const ghost = { name: "ghost", state: "absent" };
    const bob = { name: "bob", state: "absent" };
    const file = {
      id: "user",
      text: "Local users",
      preview: { kind: "list", plans: { keep: { added: { count: 1200, samples: [{ name: "dave", state: "added" }] }, identity_clashes: { count: 1, samples: [{ name: "bob", holder: "bobby" }] } } } },
    };
    const cases = [
      // [the file's users, users chosen too, member, state]: the plan's own
      // states, an account another name's identity keeps out told apart
      [file, false, dave, "unselected"],
      [file, false, ghost, "absent"],
      [file, false, bob, "kept_out"],
      [null, false, ghost, "absent"],
    ];
    for (const [userNode, chosen, ref, state] of cases) {
      const all = [groups, ...(userNode ? [userNode] : [])];
      const stateOf = refStateOf(groups, all, chosen ? ["group", "user"] : ["group"], false);
      assert.equal(stateOf(ref), state, `${ref.name} ${chosen}`);
    }
    // A pair of an account on neither side is listed in its own list, also when
    // only the other list's plan samples it.
    const ghostPair = { user: "ghost", group: "users", user_state: "absent", group_state: "restored", through: "group" };
    const counted = planBuckets({ links: { added: { count: 1, samples: [], more: 1 } } });
    const sampled = planBuckets({ links: { added: { count: 1, samples: [ghostPair] } } });
    assert.deepEqual(pairsOfAbsent(counted, "user", sampled), [
      { name: "ghost", text: "on neither side; joins users, a group restored from the file over the one here" },
    ]);
    assert.deepEqual(pairsOfAbsent(sampled, "user", sampled).length, 1, "a pair sampled by both lists is listed once");
    assert.deepEqual(pairsOfAbsent(sampled, "group", sampled), [], "the group has a row of its own");
    const row = { name: "staff", state: "kept", fields: [], joins: [dave], joins_count: 1 };
    assert.equal(rowWords(row, "group", () => "unselected").text, "kept; gains dave, a user of the file that this selection does not add");
  });
});

describe("a long restore and a long list", () => {
  it("moves the bar with the rows of the current service", () => {
    const cases = [
      [{ progress: { done: 1, total: 4, rows_done: 50, rows_total: 100 } }, 37.5, { done: 50, total: 100 }],
      // Between services the rows are 0 of 0: the services alone.
      [{ progress: { done: 2, total: 4, rows_done: 0, rows_total: 0 } }, 50, null],
      // Rows past their total never carry the bar past the service.
      [{ progress: { done: 0, total: 2, rows_done: 12, rows_total: 10 } }, 50, { done: 10, total: 10 }],
      [{ progress: { done: 2, total: 2, rows_done: 5, rows_total: 10 }, finish: true }, 100, null],
    ];
    for (const [status, percent, rows] of cases) {
      const p = progressOf(status);
      assert.equal(p.percent, percent, JSON.stringify(status));
      assert.deepEqual(p.rows, rows);
    }
  });

  it("says how long the appliance has not answered, and when it last did", () => {
    const clock = (t) => `T${t}`;
    assert.equal(
      stalledText(12_400, 5, true, clock),
      "The appliance has not answered for 12 s (its last answer came at T5). The restore may still be running there; this page keeps asking.",
    );
    assert.match(stalledText(75_000, 5, false, clock), /^The appliance has not answered since the restore started, 1:15 min ago\./);
  });

  it("pages and searches a long list", () => {
    const names = Array.from({ length: 50_000 }, (_, i) => `share${String(i).padStart(5, "0")}`);
    const first = pageOf(names, "", 0);
    assert.deepEqual([first.items.length, first.from, first.to, first.matching, first.pages], [50, 0, 50, 50_000, 1000]);
    const last = pageOf(names, "", 5000);
    assert.deepEqual([last.page, last.items.at(-1)], [999, "share49999"]);
    const found = pageOf(names, " ARE4999 ", 0);
    assert.deepEqual([found.matching, found.items[0], found.items.at(-1)], [10, "share49990", "share49999"]);
    assert.deepEqual(pageOf(names, "nothing", 3), { items: [], from: 0, to: 0, matching: 0, pages: 1, page: 0 });
  });

  it("says what a conflict is and what the overwrite choice does to it", () => {
    assert.match(conflictMeaning(true), /^A conflict is a name that is both here and in the file with another uid, gid or volume\/path: .*the file's item replaces the one here\. /);
    assert.match(conflictMeaning(false), /the one here is kept and the file's is not restored\. /);
    for (const overwrite of [true, false]) assert.match(conflictMeaning(overwrite), /another name holds here is a conflict too: it is not restored, whatever the choice/);
  });

  it("says where the appliance is reached after the restore", () => {
    const node = (reached_at) => [{ id: "network", text: "Network settings", preview: { kind: "settings", settings: [], reached_at } }];
    assert.equal(
      movedHint(node({ hostname: "velt-sandbox", web_port: 5001, was_hostname: "renamed-nas", was_web_port: 5000 })),
      "After the restore this appliance is reached at host name velt-sandbox (now renamed-nas) and web port 5001 (now 5000). If this page cannot reach it then, open the admin page there.",
    );
    assert.match(movedHint(node({ hostname: "a", web_port: 5001, was_hostname: "a", was_web_port: 5000 })), /reached at web port 5001 \(now 5000\)\./);
  });
});

describe("a backup file's manifest read in the page", () => {
  // A gzip-compressed tar archive as `tar -czf` makes it, from `entries`
  // ({name: text}) in order; its folder is removed again.
  function archive(entries, format = "pax") {
    const dir = mkdtempSync(join(tmpdir(), "velt-manifest-"));
    try {
      for (const [name, text] of Object.entries(entries)) {
        mkdirSync(dirname(join(dir, name)), { recursive: true });
        writeFileSync(join(dir, name), text);
      }
      return execFileSync("tar", ["--format", format, "-czf", "-", "-C", dir, ...Object.keys(entries)]);
    } finally {
      rmSync(dir, { recursive: true, force: true });
    }
  }
  const manifest = { format_version: 1, cfx_version: "7.3-1", os_name: "VeltOS", created: "2027-01-01T00:00:00Z", services: ["user"] };

  it("reads the first entry's manifest, with or without pax headers", async () => {
    for (const format of ["pax", "ustar", "gnu"]) {
      const file = new Blob([archive({ "manifest.json": JSON.stringify(manifest), "services/user.json": '{"items":[]}' }, format)]);
      assert.deepEqual(await readManifest(file), manifest, format);
    }
  });

  it("finds none in a file that is not a backup file", async () => {
    const cases = [
      ["text", new Blob(["a text file, not a backup\n"])],
      ["gzip of text", new Blob([gzipSync("not a tar archive at all ".repeat(100))])],
      ["another first entry", new Blob([archive({ "services/user.json": "{}", "manifest.json": "{}" })])],
      ["a manifest that is no JSON", new Blob([archive({ "manifest.json": "{not json" })])],
      ["empty", new Blob([])],
    ];
    for (const [label, file] of cases) assert.equal(await readManifest(file), null, label);
  });

  it("waits for more bytes while the manifest has not come whole", () => {
    const tar = gunzipSync(archive({ "manifest.json": JSON.stringify(manifest) }));
    const end = tar.indexOf(Buffer.from("}")) + 1;
    assert.equal(manifestIn(tar.subarray(0, 100)), undefined);
    assert.equal(manifestIn(tar.subarray(0, end - 1)), undefined);
    assert.deepEqual(manifestIn(tar.subarray(0, end)), manifest);
  });
});

describe("the outcome from what the restore did", () => {
  const names = { user: "Local users", group: "Local groups", share: "Shared folders", network: "Network settings" };
  const nameOf = (id) => names[id] || id;
  // Every entry carries every key, as the runner sends them.
  const users = { id: "user", state: "restored", cause: "", replanned: false, added: 1200, replaced: 1, kept: 2, links_added: 4, links_removed: 0, not_restored: 0, not_restored_sample: [], added_sample: ["bob", "carol"], settings_changed: [] };

  it("gives one line per service from its figures", () => {
    const cases = [
      [users, "Local users: 1,200 added, 1 replaced, 2 not replaced, as chosen; memberships: 4 added, 0 removed."],
      [{ id: "group", state: "unchanged", added: 0, replaced: 0, kept: 0 }, "Local groups: already as in the file; nothing was written."],
      [{ id: "network", state: "restored", settings_changed: ["hostname", "web_port"] }, "Network settings: host name and web port restored from the file."],
      [{ id: "share", state: "absent" }, "Shared folders: not in the file, so nothing was restored."],
      [{ ...users, replanned: true }, /^Local users: 1,200 added, .* The configuration here changed after you confirmed, so this was worked out again when the restore reached it; these figures are what it did\.$/],
      [
        { id: "user", state: "restored", added: 1, not_restored: 3, not_restored_sample: [{ name: "bob", holder: "bobby", field: "uid", value: 1026 }] },
        "Local users: 1 added. bob was not restored: uid 1026 belongs to bobby here. 2 more were not restored, since another name holds their identity here.",
      ],
    ];
    for (const [service, line] of cases) {
      const [got] = outcomeLines([service], nameOf);
      if (line instanceof RegExp) assert.match(got, line);
      else assert.equal(got, line);
    }
  });

  it("says plainly why the account guard stopped the restore, and what it did not reach", () => {
    const lines = outcomeLines(
      [
        { id: "user", state: "restored", added: 1 },
        { id: "group", state: "failed", cause: "user_not_admin" },
        { id: "network", state: "not_reached" },
      ],
      nameOf,
    );
    assert.deepEqual(lines, [
      "Local users: 1 added.",
      "Local groups were not restored: the restore would have left you without an administrator account. Nothing of them was changed.",
      "Network settings were not restored: the restore stopped at Local groups before reaching them.",
    ]);
    assert.match(outcomeLines([{ id: "group", state: "failed", cause: "no_admin_left" }], nameOf)[0], /without any administrator account/);
    assert.equal(outcomeLines([{ id: "share", state: "failed", cause: "error" }], nameOf)[0], "Shared folders could not be restored; nothing of them was changed.");
  });

  it("takes an ended restore's figures from its session's tree, each service's own, in the order polled", () => {
    const listed = {
      config_info_list: [
        { id: "account", services: [
          { id: "user", count: 3, last_outcome: { id: "user", state: "restored", added: 1 } },
          { id: "group", count: 2, last_outcome: { id: "group", state: "failed", cause: "no_admin_left" } },
        ] },
        { id: "system", services: [{ id: "network", count: 1, last_outcome: { id: "network", state: "not_reached" } }, { id: "ntp", count: 1 }] },
      ],
    };
    assert.deepEqual(lastOutcomes(listed, null).map((s) => [s.id, s.state]), [["user", "restored"], ["group", "failed"], ["network", "not_reached"]]);
    assert.deepEqual(lastOutcomes(listed, [{ id: "network" }, { id: "group" }]).map((s) => s.id), ["network", "group", "user"]);
    // The cause comes through, so the page says why the guard stopped it.
    assert.match(outcomeLines(lastOutcomes(listed, null), nameOf)[1], /^Local groups were not restored: the restore would have left this appliance without any administrator account\./);
    assert.equal(lastOutcomes({ config_info_list: [{ id: "account", services: [{ id: "user", count: 3 }] }] }, null), null);
    assert.equal(lastOutcomes(null, null), null);
  });

  it("marks the services a failed restore's final answer names failed, over the last figures polled", () => {
    const polled = [{ id: "user", state: "restored", added: 1 }, { id: "group", state: "restored", added: 0 }];
    assert.deepEqual(
      withFailed(polled, ["group", "share"]).map((s) => [s.id, s.state]),
      [["user", "restored"], ["group", "failed"], ["share", "failed"]],
    );
    // A cause the runner gave stays.
    assert.equal(withFailed([{ id: "group", state: "failed", cause: "no_admin_left" }], ["group"])[0].cause, "no_admin_left");
    assert.equal(withFailed(null, ["group"]), null);
    assert.equal(
      clashText({ name: "media", holder: "docs", field: "path", value: "/volume1/media", volume: "volume1" }),
      "path /volume1/media on volume1 belongs to docs here",
    );
  });

  it("names the new address after a host name or web port change", () => {
    const here = { protocol: "https:", hostname: "renamed-nas", port: "5001" };
    const file = { hostname: "velt-sandbox", web_port: 5443 };
    assert.equal(newAddress(["hostname"], file, here), "https://velt-sandbox:5001/");
    assert.equal(newAddress(["hostname", "web_port"], file, here), "https://velt-sandbox:5443/");
    assert.equal(newAddress(["dns"], file, here), null);
  });
});

describe("the way back", () => {
  it("names the copy after the appliance and the time, never after the file restored", () => {
    const when = new Date(2027, 0, 4, 3, 7, 9);
    assert.equal(copyName("velt-sandbox_20270104.cfx", "velt-sandbox_20270104.cfx", when), "velt-sandbox_20270104-0307_before-restore.cfx");
    assert.equal(copyName("", "x.cfx", when), "appliance_20270104-0307_before-restore.cfx");
    // A file that is itself such a copy of this minute is not named again.
    assert.equal(
      copyName("velt-sandbox_20270104.cfx", "velt-sandbox_20270104-0307_before-restore.cfx", when),
      "velt-sandbox_20270104-030709_before-restore.cfx",
    );
  });

  it("says what restoring the copy brings back and what stays", () => {
    const planned = plannedChanges(
      [
        { id: "user", text: "Local users", preview: { kind: "list", plans: { overwrite: { added: { count: 7, samples: ["bob", "carol"] }, replaced: { count: 1, samples: [] }, links: { added: { count: 2 }, removed: { count: 0 } } } } } },
        { id: "network", text: "Network settings", preview: { kind: "settings", settings: [{ name: "hostname", changed: true }] } },
      ],
      true,
    );
    assert.deepEqual(wayBackWords(planned.changes, planned.links), {
      back: 'Restoring that copy with "Overwrite existing" on and the same services ticked brings back what this restore replaces: 1 user, the memberships of the accounts that were here and the network settings.',
      stays: "What this restore adds stays even then, since a restore removes nothing: 7 users (bob, carol and 5 more), to be deleted by hand to go all the way back.",
    });
    const done = doneChanges(
      [
        { id: "user", state: "restored", added: 1, added_sample: ["bob"], replaced: 0 },
        { id: "group", state: "unchanged", added: 0 },
      ],
      (id) => id,
    );
    assert.deepEqual(wayBackWords(done.changes, done.links, { done: true }), {
      back: "This restore replaced nothing here, so there is nothing for the copy to bring back.",
      stays: "What this restore added stays even then, since a restore removes nothing: 1 user (bob), to be deleted by hand to go all the way back.",
    });
  });

  it("never tells a locked-out administrator to restore the copy", () => {
    const record = { backupFile: "velt-sandbox_20270104-0307_before-restore.cfx", backupFirst: true };
    const note = savedCopyNote(record, null, (id) => id, { lockedOut: true });
    assert.match(note, /^Before the restore, this appliance's configuration was saved as velt-sandbox_20270104-0307_before-restore\.cfx/);
    assert.match(note, /needs an administrator account, which this one no longer is: another administrator/);
    assert.doesNotMatch(note, /restore that file to go back/);
    assert.match(savedCopyNote(record, null, (id) => id), /what this restore added stays, since a restore removes nothing\.$/);
  });
});
