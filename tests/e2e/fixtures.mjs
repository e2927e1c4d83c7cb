// Small archives that the browser tests start the program with.
import zlib from 'node:zlib';
import { makeMeta } from './harness.mjs';

function crc32(buf) {
  let c, crc = 0xffffffff;
  for (let n = 0; n < buf.length; n++) {
    c = (crc ^ buf[n]) & 0xff;
    for (let k = 0; k < 8; k++) c = c & 1 ? 0xedb88320 ^ (c >>> 1) : c >>> 1;
    crc = (crc >>> 8) ^ c;
  }
  return (crc ^ 0xffffffff) >>> 0;
}

function chunk(type, data) {
  const len = Buffer.alloc(4);
  len.writeUInt32BE(data.length);
  const td = Buffer.concat([Buffer.from(type, 'ascii'), data]);
  const crc = Buffer.alloc(4);
  crc.writeUInt32BE(crc32(td));
  return Buffer.concat([len, td, crc]);
}

// A w x h PNG with a vertical gradient of the given RGB colour, so that a picture shows.
export function png(w, h, [r, g, b]) {
  const raw = Buffer.alloc((w * 3 + 1) * h);
  for (let y = 0; y < h; y++) {
    const row = y * (w * 3 + 1);
    raw[row] = 0;
    const f = 0.5 + 0.5 * (y / h);
    for (let x = 0; x < w; x++) {
      raw[row + 1 + x * 3] = Math.round(r * f);
      raw[row + 2 + x * 3] = Math.round(g * f);
      raw[row + 3 + x * 3] = Math.round(b * f);
    }
  }
  const ihdr = Buffer.alloc(13);
  ihdr.writeUInt32BE(w, 0);
  ihdr.writeUInt32BE(h, 4);
  ihdr[8] = 8; ihdr[9] = 2; ihdr[10] = 0; ihdr[11] = 0; ihdr[12] = 0;
  return Buffer.concat([Buffer.from([137, 80, 78, 71, 13, 10, 26, 10]), chunk('IHDR', ihdr),
    chunk('IDAT', zlib.deflateSync(raw)), chunk('IEND', Buffer.alloc(0))]);
}

// A web page with screenshot and thumbnail, a document, an image, a text item with an error,
// and one item in the trash: enough for every page to show each of its parts.
export function richArchive() {
  const web = makeMeta(10, {
    type: 'url', title: 'Council approves the river park plan', source: 'https://news.example.org/river-park',
    source_host: 'news.example.org', final_url: 'https://news.example.org/river-park?ref=1',
    summary: 'The city council voted to build a park along the river.\n\nWork starts next spring and should take two years.',
    key_points: ['The vote passed 7 to 2', 'Work starts in spring'], keywords: ['river park', 'council', 'budget'],
    entities: { people: ['Ada Reyes'], organizations: ['City Council'], places: ['Jerome'] },
    dates: ['2025-03-01'], category: 'Local news', tags: ['parks', 'city'], notes: 'For the parks binder',
    files: { html: 'page.html', text: 'content.txt', screenshot: 'screenshot.png', thumb: 'thumb.jpg' },
    size: 52344, text_chars: 1830, author: 'R. Lane', published: '2025-02-28', verifiable: 'Check the council minutes.',
    headings: ['River park', 'What happens next'], images: [{ src: 'https://news.example.org/img/park.jpg', alt: 'The river bank' }],
    ai: { calls: 1, in: 12345, out: 678, cost: 0.0456, model: 'claude-test-model' },
    content_type: 'news article',
  });
  const doc = makeMeta(20, {
    type: 'document', title: 'Budget report 2025', source: 'budget-2025.pdf', original_name: 'budget-2025.pdf',
    summary: 'A report on the city budget.', keywords: ['budget', 'finance'], category: 'Reports',
    files: { original: 'original.pdf', text: 'content.txt' }, size: 2411724, pages: 12, text_chars: 40211,
    status: 'stored', origin: undefined,
  });
  delete doc.origin;
  const img = makeMeta(30, {
    type: 'image', title: 'Photo of the bridge', source: 'bridge.png', original_name: 'bridge.png',
    keywords: ['bridge'], files: { original: 'original.png' }, size: 4100, tags: ['city'],
  });
  const txt = makeMeta(40, {
    type: 'text', title: 'Pasted notes on zoning', summary: 'Notes about zoning.', keywords: ['zoning'],
    status: 'stored', error: 'The AI step failed: no key is set.', tags: ['zoning'], text_chars: 26,
  });
  const gone = makeMeta(5, { type: 'text', title: 'An old note in the trash' });
  return [
    { meta: web, text: 'The city council voted.\nSecond line.', files: { 'screenshot.png': png(400, 900, [60, 120, 200]), 'thumb.jpg': png(120, 120, [200, 80, 60]), 'page.html': '<p>x</p>' } },
    { meta: doc, text: 'Budget text.', files: { 'original.pdf': '%PDF-1.4\n' } },
    { meta: img, files: { 'original.png': png(300, 200, [40, 160, 90]) } },
    { meta: txt, text: 'Zoning notes pasted here.\n' },
    { meta: gone, trashed: true },
  ];
}

// Long one-word titles, tags, categories and file names, as uploads make them from file
// names: nothing here has a space where a line could break.
export const LONG_WORD = 'Quarterly_financial_statement_of_the_regional_water_and_energy_authority_2024_final_v3';

export function longWordArchive() {
  const file = `${LONG_WORD}.pdf`;
  const url = `https://records.example.org/archive/${LONG_WORD}/${LONG_WORD}.html?session=${'f'.repeat(60)}`;
  const web = makeMeta(10, {
    type: 'url', title: url, source: url, source_host: 'records.example.org', final_url: url,
    summary: `Summary with ${LONG_WORD} inside it.`, key_points: [LONG_WORD], keywords: [LONG_WORD, 'water'],
    entities: { people: [`Person_${LONG_WORD}`], organizations: [], places: [] }, dates: [LONG_WORD],
    category: `Category_${LONG_WORD}`, tags: [`tag_${LONG_WORD}`], notes: LONG_WORD,
    files: { html: 'page.html', text: 'content.txt', screenshot: 'screenshot.png', thumb: 'thumb.jpg' },
    size: 52344, text_chars: 1830, author: LONG_WORD, published: '2025-02-28', content_type: LONG_WORD,
    headings: [LONG_WORD], images: [{ src: url, alt: LONG_WORD }],
  });
  const doc = makeMeta(20, {
    type: 'document', title: LONG_WORD, source: file, original_name: file, category: `Category_${LONG_WORD}`,
    summary: 'A report.', keywords: [`keyword_${LONG_WORD}`], tags: [`tag_${LONG_WORD}`],
    files: { original: file, text: 'content.txt' }, size: 2411724, pages: 12, text_chars: 40211,
    status: 'stored', error: `The AI step failed on ${file}`,
  });
  const plain = [1, 2, 3].map((n) => makeMeta(30 + n, {
    title: `Ordinary note ${n}`, category: 'Letters', keywords: ['misc'], tags: ['city'], size: 1200 * n, text_chars: 300 * n,
  }));
  const gone = makeMeta(5, { type: 'document', title: LONG_WORD, original_name: file });
  return [
    { meta: web, text: `${LONG_WORD}\n${url}\n`, files: { 'screenshot.png': png(400, 900, [60, 120, 200]), 'thumb.jpg': png(120, 120, [200, 80, 60]), 'page.html': '<p>x</p>' } },
    { meta: doc, text: `${LONG_WORD} text.`, files: { [file]: '%PDF-1.4\n' } },
    ...plain.map((meta) => ({ meta, text: 'Plain.' })),
    { meta: gone, trashed: true },
  ];
}
