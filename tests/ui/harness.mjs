// Serves the packed site on 127.0.0.1 and opens it in headless Chromium with a fake of
// the shell's script object, recording subscriptions and calls and emitting events.
import { createServer } from 'node:http';
import { mkdirSync, mkdtempSync, readFileSync, rmSync, statSync } from 'node:fs';
import { createRequire } from 'node:module';
import { tmpdir } from 'node:os';
import { extname, join, normalize, sep } from 'node:path';

const site = process.env.VNK_UI_SITE;
const artifacts = process.env.VNK_UI_ARTIFACTS;
const require = createRequire(join(process.env.VNK_UI_NODE_MODULES, 'noop.js'));
const { chromium } = require('playwright-core');

const types = {
  '.html': 'text/html; charset=utf-8',
  '.js': 'text/javascript',
  '.css': 'text/css',
  '.wasm': 'application/wasm',
  '.png': 'image/png',
  '.svg': 'image/svg+xml',
};

function serve() {
  const server = createServer((req, res) => {
    const path = decodeURIComponent(new URL(req.url, 'http://x').pathname);
    const file = normalize(join(site, path === '/' ? 'index.html' : path));
    if (!file.startsWith(site + sep) || !statSync(file, { throwIfNoEntry: false })?.isFile()) {
      res.writeHead(404).end();
      return;
    }
    res.writeHead(200, { 'content-type': types[extname(file)] ?? 'application/octet-stream' });
    res.end(readFileSync(file));
  });
  return new Promise((resolve) => server.listen(0, '127.0.0.1', () => resolve(server)));
}

// The fake script object. `answers` maps a command to {value} (resolve), {reject} or
// {defer: true} (left open until the test settles it with settle()); `answers.refuse`
// lists events whose subscription is refused.
function fakeShell(answers) {
  const fake = { calls: [], subscriptions: [], callbacks: {}, open: {}, nextId: 1 };
  window.__fake = fake;
  fake.emit = (event, payload) => {
    for (const { id, cb } of fake.callbacks[event] ?? []) cb({ event, id, payload, windowLabel: 'main' });
  };
  fake.settle = (cmd, value) => fake.open[cmd].shift()(value);
  window.__VNK__ = {
    invoke(cmd, args) {
      fake.calls.push({ cmd, args: args ?? {} });
      const answer = answers[cmd] ?? { value: null };
      if (answer.defer) return new Promise((resolve) => (fake.open[cmd] ??= []).push(resolve));
      if ('reject' in answer) return Promise.reject(answer.reject);
      return Promise.resolve(answer.value);
    },
    listen(event, cb) {
      const id = fake.nextId++;
      fake.subscriptions.push(event);
      if (answers.refuse?.includes(event)) return Promise.reject(new Error('refused'));
      (fake.callbacks[event] ??= []).push({ id, cb });
      return Promise.resolve(id);
    },
  };
}

export async function openBrowser() {
  const server = await serve();
  const profile = mkdtempSync(join(tmpdir(), 'vnk-ui-profile-'));
  const context = await chromium.launchPersistentContext(profile, {
    executablePath: '/usr/bin/chromium',
    headless: true,
    viewport: { width: 290, height: 520 },
    args: ['--headless', '--no-sandbox', '--disable-gpu', '--disable-quic', '--no-first-run',
      '--disable-background-networking', '--disable-component-update', '--disable-sync'],
  });
  const base = `http://127.0.0.1:${server.address().port}/`;
  return {
    // Opens the page with the given answers; resolves once the view is mounted.
    async open(answers = {}) {
      const page = await context.newPage();
      const log = [];
      const errors = [];
      page.on('console', (msg) => { if (msg.type() === 'log') log.push(msg.text()); });
      page.on('pageerror', (err) => errors.push(String(err)));
      await page.addInitScript(fakeShell, answers);
      await page.goto(base);
      await page.waitForSelector('main button');
      return { page, log, errors };
    },
    async close() {
      await context.close();
      server.close();
      rmSync(profile, { recursive: true, force: true });
    },
  };
}

export async function screenshot(page, name) {
  mkdirSync(artifacts, { recursive: true });
  await page.mouse.move(0, 0);
  await page.screenshot({ path: join(artifacts, `${name}.png`) });
}

// A `leptos_data` reply; `server` null for no server data.
export function data({ launcher = '0.0.4', release = '1.0', patch = '1', server = {} } = {}) {
  const item = (version) => ({ version, sha256sum: 'ab', file_size: '1', download_link: 'https://x/y' });
  return {
    local_data: {
      url: 'https://u/launcher', path: 'c:\\vnk', release_version: release, patch_version: patch,
      launcher_version: launcher, system: 'windows', name: 'Vornakeep',
    },
    server_data: server === null ? null : {
      release: item(server.release ?? release),
      patch: item(server.patch ?? patch),
      launcher: item(server.launcher ?? launcher),
    },
  };
}

// The view's state as the tests compare it.
export function view(page) {
  return page.evaluate(() => {
    const button = document.querySelector('main button');
    const modals = [...document.querySelectorAll('main > .modal')];
    const progress = document.querySelector('main > div:nth-child(2) > div');
    return {
      label: button.textContent,
      disabled: button.disabled,
      version: document.querySelector('.footer > div:nth-child(2)').textContent,
      progress: progress.outerHTML,
      boxes: modals.map((m) => ({ class: m.className, text: m.textContent })),
    };
  });
}

// Waits until the page has settled: every queued microtask and reply has run.
export async function idle(page) {
  await page.evaluate(() => new Promise((resolve) => setTimeout(resolve, 0)));
}
