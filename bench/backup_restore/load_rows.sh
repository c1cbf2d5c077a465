#!/usr/bin/env bash
# The restore's baseline: loads the rows of a restore session's index into a
# state database in one transaction with the sqlite3 program, as the restore
# merges them with overwrite in catalogue order (users, groups, shared folders:
# same names replaced, memberships going with the item; settings replaced).
# usage: bench/backup_restore/load_rows.sh STATE_DB INDEX_ROWS
# INDEX_ROWS is a database of the index's rows as plain tables, which the
# benchmark writes before the timing (the index itself keeps items in blocks).
set -euo pipefail
db="$1" index="$2"
# The rows join an item's memberships with line feeds; split() gives one row
# per membership.
sqlite3 "$db" <<SQL
ATTACH '$index' AS s;
BEGIN;
INSERT OR REPLACE INTO cfg_user(name, uid, description, admin)
  SELECT name, number, description, admin FROM s.item WHERE service = 'user';
DELETE FROM cfg_member WHERE usr IN (SELECT name FROM s.item WHERE service = 'user');
WITH RECURSIVE split(name, rest, other) AS (
  SELECT name, links || char(10), NULL FROM s.item WHERE service = 'user' AND links <> ''
  UNION ALL
  SELECT name, substr(rest, instr(rest, char(10)) + 1), substr(rest, 1, instr(rest, char(10)) - 1)
    FROM split WHERE rest <> '')
INSERT OR IGNORE INTO cfg_member(usr, grp) SELECT name, other FROM split WHERE other IS NOT NULL;
INSERT OR REPLACE INTO cfg_group(name, gid)
  SELECT name, number FROM s.item WHERE service = 'group';
DELETE FROM cfg_member WHERE grp IN (SELECT name FROM s.item WHERE service = 'group');
WITH RECURSIVE split(name, rest, other) AS (
  SELECT name, links || char(10), NULL FROM s.item WHERE service = 'group' AND links <> ''
  UNION ALL
  SELECT name, substr(rest, instr(rest, char(10)) + 1), substr(rest, 1, instr(rest, char(10)) - 1)
    FROM split WHERE rest <> '')
INSERT OR IGNORE INTO cfg_member(grp, usr) SELECT name, other FROM split WHERE other IS NOT NULL;
INSERT OR REPLACE INTO cfg_share(name, volume, path, description)
  SELECT name, volume, path, description FROM s.item WHERE service = 'share';
INSERT OR REPLACE INTO cfg_document(service, doc) SELECT service, doc FROM s.document;
COMMIT;
SQL
