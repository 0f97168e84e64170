// The same work as corpus_bench done by a peer reader: for every .msg file of a folder, read the
// bytes, parse them with @kenjiuno/msgreader, and take the eleven values (the senders, the To and
// Cc lines, the subject, the body, the four times, the attachments' file names). Prints the
// median over files of the per-file median time.
//
//   node peer_msgreader.mjs [--json] [--repeat N] CORPUS_DIR
//   node peer_msgreader.mjs --one FILE      the work once for one file, for timing whole processes
import fs from "node:fs";
import path from "node:path";
import { createRequire } from "node:module";

const require = createRequire(import.meta.url);
const MsgReaderModule = require("@kenjiuno/msgreader");
const MsgReader = MsgReaderModule.default || MsgReaderModule.MsgReader || MsgReaderModule;

const args = process.argv.slice(2);
let repeat = 15, json = false, dir = null, one = null;
for (let i = 0; i < args.length; i++) {
  if (args[i] === "--repeat") repeat = Math.max(1, parseInt(args[++i], 10));
  else if (args[i] === "--one") one = args[++i];
  else if (args[i] === "--json") json = true;
  else dir = args[i];
}
if (one) {
  work(one);
  process.exit(0);
}
if (!dir) {
  console.error("usage: node peer_msgreader.mjs [--json] [--repeat N] CORPUS_DIR");
  process.exit(2);
}

function walk(d) {
  const out = [];
  for (const e of fs.readdirSync(d, { withFileTypes: true })) {
    const p = path.join(d, e.name);
    if (e.isDirectory()) out.push(...walk(p));
    else if (e.isFile() && e.name.toLowerCase().endsWith(".msg")) out.push(p);
  }
  return out.sort();
}

function median(v) {
  if (!v.length) return 0;
  const s = [...v].sort((a, b) => a - b);
  const n = s.length;
  return n % 2 ? s[(n - 1) / 2] : (s[n / 2 - 1] + s[n / 2]) / 2;
}

function work(file) {
  const bytes = fs.readFileSync(file);
  const reader = new MsgReader(bytes);
  const d = reader.getFileData();
  if (d.error) throw new Error(d.error);
  const values = [
    (d.attachments || []).map((a) => a.fileName || "").join("\r\n"),
    d.senderName, d.sentRepresentingSmtpAddress, d.recipients && d.recipients.length,
    d.subject, d.body, d.creationTime, d.lastModificationTime, d.clientSubmitTime, d.messageDeliveryTime,
  ];
  return values.length;
}

const files = walk(dir);
const perFile = [];
const perFileMap = {};
let failed = 0;
for (const f of files) {
  const times = [];
  let ok = true;
  for (let k = 0; k < repeat + 1 && ok; k++) {
    const t0 = process.hrtime.bigint();
    try {
      work(f);
    } catch (e) {
      ok = false;
    }
    const us = Number(process.hrtime.bigint() - t0) / 1000;
    if (k > 0) times.push(us);
  }
  if (!ok) { failed++; continue; }
  const m = median(times);
  perFile.push(m);
  perFileMap[f] = m;
  if (!json) console.log(`${m.toFixed(1).padStart(10)} us  ${f}`);
}
const med = median(perFile);
if (json) console.log(JSON.stringify({ files: files.length, parsed: perFile.length, failed, median_us: Number(med.toFixed(1)), per_file: perFileMap }));
else console.log(`peer @kenjiuno/msgreader: files ${files.length}, parsed ${perFile.length}, failed ${failed}, median per file ${med.toFixed(1)} us`);
