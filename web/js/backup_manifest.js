// A backup file's manifest read in the page, from the file's first bytes
// (docs/backup-format.md: a gzip-compressed tar archive whose first entry is
// manifest.json), so that a refusal of a newer file can name its versions.

const BLOCK = 512;
// The manifest is the first entry: it is within this much of the archive.
const ENOUGH = 1 << 20;
// Fed in small pieces, so that what the browser's gzip reader gives before
// it stops at a second gzip member (which it does not read) is already out.
const PIECE = 4096;

function text(bytes, from, length) {
  const field = bytes.subarray(from, from + length);
  const end = field.indexOf(0);
  return new TextDecoder().decode(end === -1 ? field : field.subarray(0, end));
}

// The manifest in the archive's bytes `tar`: the object, null when the first
// entry is no manifest, undefined while more bytes are needed.
export function manifestIn(tar) {
  let at = 0;
  for (;;) {
    if (tar.length < at + BLOCK) return undefined;
    const size = parseInt(text(tar, at + 124, 12).trim() || "0", 8);
    const type = String.fromCharCode(tar[at + 156] || 0x30);
    if (!Number.isFinite(size) || size < 0 || size > ENOUGH) return null;
    const data = at + BLOCK;
    if (type === "x" || type === "g") {
      // A pax header of the entry that follows.
      at = data + Math.ceil(size / BLOCK) * BLOCK;
      continue;
    }
    if (type !== "0" || text(tar, at, 100) !== "manifest.json") return null;
    if (tar.length < data + size) return undefined;
    try {
      const manifest = JSON.parse(new TextDecoder().decode(tar.subarray(data, data + size)));
      return manifest && typeof manifest === "object" ? manifest : null;
    } catch {
      return null;
    }
  }
}

// The manifest of `file` (a File or Blob), or null when it holds none that
// can be read.
export async function readManifest(file) {
  const gunzip = new DecompressionStream("gzip");
  const writer = gunzip.writable.getWriter();
  const reader = gunzip.readable.getReader();
  const feeding = (async () => {
    for (let at = 0; at < Math.min(file.size, ENOUGH); at += PIECE)
      await writer.write(new Uint8Array(await file.slice(at, at + PIECE).arrayBuffer()));
    await writer.close();
  })().catch(() => {});
  let tar = new Uint8Array(0);
  let found;
  try {
    while (found === undefined && tar.length <= ENOUGH) {
      const { value, done } = await reader.read();
      if (done) break;
      const more = new Uint8Array(tar.length + value.length);
      more.set(tar);
      more.set(value, tar.length);
      tar = more;
      found = manifestIn(tar);
    }
  } catch {
    // Data past the first gzip member, or no gzip at all: what came is all.
    found = manifestIn(tar);
  }
  reader.cancel().catch(() => {});
  await feeding;
  return found ?? null;
}
