// Runs every *.test.mjs file of this folder with node's test runner against the program
// named by BC_PROGRAM, prints each result and closes with "N passed, M failed".
import fs from 'node:fs';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { run } from 'node:test';

const here = path.dirname(fileURLToPath(import.meta.url));
if (!process.env.BC_PROGRAM) {
  console.error('BC_PROGRAM must name the built bramblecove program');
  process.exit(2);
}
process.env.BC_PROGRAM = path.resolve(process.env.BC_PROGRAM);
if (!fs.existsSync(process.env.BC_PROGRAM)) {
  console.error(`no program at ${process.env.BC_PROGRAM}`);
  process.exit(2);
}

const only = process.argv.slice(2);
const files = fs.readdirSync(here)
  .filter((f) => f.endsWith('.test.mjs'))
  .filter((f) => only.length === 0 || only.some((o) => f.includes(o)))
  .sort()
  .map((f) => path.join(here, f));

let passed = 0;
let failed = 0;
let skipped = 0;
const failures = [];
const stream = run({ files, concurrency: Math.min(4, files.length || 1), timeout: 240000 });

stream.on('test:pass', (t) => {
  if (t.details?.type === 'suite') return;
  if (t.skip || t.todo) {
    skipped++;
    const why = typeof t.skip === 'string' ? t.skip : typeof t.todo === 'string' ? t.todo : '';
    console.log(`${t.todo ? 'todo' : 'skip'} ${t.name}${why ? ` (${why})` : ''}`);
    return;
  }
  passed++;
  console.log(`ok   ${t.name}`);
});
stream.on('test:fail', (t) => {
  if (t.details?.type === 'suite') return;
  if (t.todo) {
    skipped++;
    console.log(`todo ${t.name} (failing: ${t.todo})`);
    return;
  }
  failed++;
  const err = t.details?.error;
  const msg = err?.cause?.stack || err?.cause?.message || err?.stack || String(err);
  failures.push(`${t.name} (${t.file ? path.basename(t.file) : ''})\n${msg}`);
  console.log(`FAIL ${t.name}`);
});
stream.on('test:stderr', (d) => process.stderr.write(d.message));
stream.on('test:stdout', (d) => process.stdout.write(d.message));

await new Promise((resolve) => {
  stream.on('end', resolve);
  stream.on('data', () => {});
});

for (const f of failures) console.log(`\n--- ${f}`);
if (files.length === 0) failed++;
if (skipped) console.log(`(${skipped} skipped or to do)`);
console.log(`${passed} passed, ${failed} failed`);
process.exit(failed ? 1 : 0);
