// Opens every page of the built pkgdown site in headless Chromium, served from a static server
// on the loopback interface, and checks what a reader depends on:
// - each page loads without console errors or uncaught exceptions;
// - no request leaves the machine (any other origin is blocked and counted);
// - every link within the site leads to a file of the site;
// - the navigation bar is there, with its links to the reference and the articles;
// - the reference index lists every export of NAMESPACE;
// - the home and reference pages, saved as PNG screenshots, are not blank.
//
//   node check.js <site folder> <NAMESPACE> <screenshot folder>
//
// Prints one line per failed check and ends with "N passed, M failed".
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const http = require('node:http');
const { chromium } = require('playwright-core');

const [siteDir, namespaceFile, shotDir] = process.argv.slice(2).map((p) => path.resolve(p));
const types = {
  '.html': 'text/html; charset=utf-8', '.css': 'text/css', '.js': 'text/javascript',
  '.json': 'application/json', '.svg': 'image/svg+xml', '.png': 'image/png', '.ico': 'image/x-icon',
  '.woff': 'font/woff', '.woff2': 'font/woff2', '.ttf': 'font/ttf', '.eot': 'application/vnd.ms-fontobject',
  '.txt': 'text/plain', '.map': 'application/json', '.md': 'text/plain',
};

let passed = 0;
let failed = 0;
function check(ok, what) {
  if (ok) passed++; else { failed++; console.log(`FAIL ${what}`); }
}

// The file a site path names (a folder names its index.html), or null outside the site.
function siteFile(urlPath) {
  const file = path.join(siteDir, decodeURIComponent(urlPath));
  if (!file.startsWith(siteDir)) return null;
  if (fs.existsSync(file) && fs.statSync(file).isDirectory()) return path.join(file, 'index.html');
  return file;
}

function serve() {
  const server = http.createServer((req, res) => {
    const file = siteFile(new URL(req.url, 'http://127.0.0.1').pathname);
    if (!file || !fs.existsSync(file)) { res.writeHead(404); res.end(); return; }
    res.writeHead(200, { 'Content-Type': types[path.extname(file)] || 'application/octet-stream' });
    fs.createReadStream(file).pipe(res);
  });
  return new Promise((resolve) => server.listen(0, '127.0.0.1', () => resolve(server)));
}

function htmlPages(dir) {
  return fs.readdirSync(dir, { withFileTypes: true }).flatMap((entry) => {
    const full = path.join(dir, entry.name);
    if (entry.isDirectory()) return entry.name === 'vendor' || entry.name === 'deps' ? [] : htmlPages(full);
    return entry.name.endsWith('.html') ? [path.relative(siteDir, full)] : [];
  }).sort();
}

function exportsOf(namespace) {
  const text = fs.readFileSync(namespace, 'utf8');
  return [...text.matchAll(/^export\(([^)]+)\)$/gm)].map((m) => m[1].replace(/^"|"$/g, ''));
}

// Distinct colours in a PNG, counted by the browser itself.
async function colours(page, png) {
  return page.evaluate(async (data) => {
    const image = new Image();
    image.src = `data:image/png;base64,${data}`;
    await image.decode();
    const canvas = document.createElement('canvas');
    canvas.width = image.width;
    canvas.height = image.height;
    const context = canvas.getContext('2d');
    context.drawImage(image, 0, 0);
    const pixels = context.getImageData(0, 0, image.width, image.height).data;
    const seen = new Set();
    for (let i = 0; i < pixels.length && seen.size < 1000; i += 4 * 7) {
      seen.add((pixels[i] << 16) | (pixels[i + 1] << 8) | pixels[i + 2]);
    }
    return seen.size;
  }, png.toString('base64'));
}

async function main() {
  const server = await serve();
  const origin = `http://127.0.0.1:${server.address().port}`;
  const profile = fs.mkdtempSync(path.join(os.tmpdir(), 'mivela-site-chromium-'));
  const context = await chromium.launchPersistentContext(profile, {
    executablePath: process.env.CHROMIUM || '/usr/bin/chromium',
    headless: true,
    viewport: { width: 1280, height: 900 },
    args: ['--no-sandbox', '--disable-gpu', '--disable-quic', '--no-first-run', '--disable-background-networking',
           '--disable-component-update', '--disable-sync'],
  });
  try {
    // Anything that is not the local server (or data held by the page) is blocked and counted.
    const outside = [];
    await context.route('**/*', (route) => {
      const url = route.request().url();
      if (url.startsWith(`${origin}/`) || url.startsWith('data:') || url.startsWith('blob:')) return route.continue();
      outside.push(url);
      return route.abort();
    });
    const page = await context.newPage();
    const pages = htmlPages(siteDir);
    check(pages.length > 0, `no pages under ${siteDir}`);
    for (const rel of pages) {
      const errors = [];
      const onConsole = (msg) => { if (msg.type() === 'error') errors.push(msg.text()); };
      const onError = (error) => errors.push(String(error));
      page.on('console', onConsole);
      page.on('pageerror', onError);
      outside.length = 0;
      const response = await page.goto(`${origin}/${rel}`, { waitUntil: 'load' });
      // Scripts that run on load (search index, table of contents) have their moment.
      await page.waitForTimeout(100);
      page.off('console', onConsole);
      page.off('pageerror', onError);
      check(response && response.status() === 200, `${rel}: status ${response && response.status()}`);
      check(errors.length === 0, `${rel}: console errors: ${errors.join(' | ')}`);
      check(outside.length === 0, `${rel}: requests leaving the machine: ${outside.join(' ')}`);

      const links = await page.$$eval('a[href]', (as) => as.map((a) => a.href));
      const broken = links.filter((href) => href.startsWith(`${origin}/`))
        .map((href) => new URL(href).pathname)
        .filter((p) => { const file = siteFile(p); return !file || !fs.existsSync(file); });
      check(broken.length === 0, `${rel}: broken links: ${[...new Set(broken)].join(' ')}`);

      const nav = await page.$$eval('nav.navbar a[href]', (as) => as.map((a) => a.getAttribute('href') || ''));
      check(nav.some((h) => /reference\/(index\.html)?$/.test(h)) && nav.some((h) => /articles\//.test(h)),
            `${rel}: navigation bar without links to the reference and the articles`);
    }

    await page.goto(`${origin}/reference/index.html`, { waitUntil: 'load' });
    // Each entry names its functions as code: "serve()", "RSession", "predict(<RSession>)".
    const listed = new Set(await page.$$eval('main code', (codes) => codes.map((c) => c.textContent.replace(/\(\)$/, ''))));
    const unlisted = exportsOf(namespaceFile).filter((name) => !listed.has(name));
    check(unlisted.length === 0, `reference index does not list: ${unlisted.join(', ')}`);

    fs.mkdirSync(shotDir, { recursive: true });
    for (const [name, rel] of [['home', 'index.html'], ['reference', 'reference/index.html']]) {
      await page.goto(`${origin}/${rel}`, { waitUntil: 'load' });
      const png = await page.screenshot({ path: path.join(shotDir, `${name}.png`), fullPage: true });
      const count = await colours(page, png);
      check(png.length > 20000 && count > 20, `${name} screenshot looks blank (${png.length} bytes, ${count} colours)`);
      console.log(`screenshot ${path.join(shotDir, `${name}.png`)}: ${png.length} bytes, ${count} colours`);
    }
    console.log(`site: ${pages.length} pages checked`);
  } finally {
    await context.close();
    server.close();
    fs.rmSync(profile, { recursive: true, force: true });
  }
}

main().then(() => {
  console.log(`${passed} passed, ${failed} failed`);
  process.exit(failed ? 1 : 0);
}, (error) => {
  console.log(`site check could not run: ${error.stack}`);
  console.log(`${passed} passed, ${failed + 1} failed`);
  process.exit(1);
});
