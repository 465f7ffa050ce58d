// The page's start: the subscriptions and the first call, the first screen, the page's files.
import assert from 'node:assert/strict';
import { after, before, test } from 'node:test';
import { data, idle, openBrowser, screenshot } from './harness.mjs';

let browser;
before(async () => { browser = await openBrowser(); });
after(async () => { await browser.close(); });

const site = 'https://www.vornakeep.com';
const firstScreen =
  '<main class="flex flex-col text-center" style="background: url(&quot;public/fondo.png&quot;) center center / cover no-repeat fixed; padding: 0px; margin: 0px; height: 520px; width: 100%; border: 2px solid rgb(28, 30, 35);">' +
  '<div class="flex justify-center" style="margin-bottom: 6em;"><img src="public/vnk_launcher_logo.svg" class="logo" alt="logo"></div>' +
  '<div class="flex justify-center" style="height: 20px;"><div class="flex justify-center"></div></div>' +
  '<div class="flex justify-center"><button class="filled-button">Connecting...</button></div>' +
  '<div class="footer"><div>' +
  `<a href="${site}/PrivacyPolicy" style="margin-bottom: 0px" target="_blank">Privacy Policy</a>` +
  '<span class="separator">|</span>' +
  `<a href="${site}/TermsAndConditions" target="_blank">Terms &amp; Conditions</a><br>` +
  `<a href="${site}/" target="_blank">www.vornakeep.com</a></div><div></div></div>` +
  '<div class="modal display: none"></div><div class="modal display: none"></div></main>';

test('subscribes to the five events in order, then calls leptos_data once with no arguments', async () => {
  const { page } = await browser.open({ leptos_data: { defer: true } });
  await idle(page);
  const fake = await page.evaluate(() => window.__fake);
  assert.deepEqual(fake.subscriptions, ['retry', 'prog', 'get_button', 'get_prog_text', 'get_download']);
  assert.deepEqual(fake.calls, [{ cmd: 'leptos_data', args: {} }]);
  await page.close();
});

test('the first screen is the static markup with an empty progress area and no box', async () => {
  const { page, log, errors } = await browser.open({ leptos_data: { defer: true } });
  await idle(page);
  const bodyNodes = await page.evaluate(() => [...document.body.childNodes].map((n) => n.nodeName));
  // The style attribute is compared as the browser serialises it after parsing.
  const style = await page.evaluate(() => document.querySelector('main').getAttribute('style'));
  assert.equal(style, "background: url('public/fondo.png') center center no-repeat fixed; background-size: cover; " +
    'padding: 0; margin: 0; height: 520px; width: 100%; border: 2px solid #1C1E23;');
  const normalised = await page.evaluate(() => {
    const main = document.querySelector('main').cloneNode(true);
    main.setAttribute('style', document.querySelector('main').style.cssText);
    return main.outerHTML;
  });
  assert.equal(normalised, firstScreen);
  assert.deepEqual(bodyNodes, ['MAIN'], 'the body holds only the view');
  assert.deepEqual(log, ['Creating resources ... \n']);
  assert.deepEqual(errors, []);
  // Boxes are hidden by the program sheet's .modal rule.
  const shown = await page.evaluate(() =>
    [...document.querySelectorAll('.modal')].map((m) => getComputedStyle(m).display));
  assert.deepEqual(shown, ['none', 'none']);
  await screenshot(page, 'connecting');
  await page.close();
});

test('the page links its files in order, with integrity digests on every link', async () => {
  const { page } = await browser.open({ leptos_data: { value: data() } });
  const links = await page.evaluate(() =>
    [...document.head.querySelectorAll('link, script')].map((e) => ({
      tag: e.tagName, rel: e.rel ?? '', href: e.getAttribute('href') ?? '',
      integrity: e.getAttribute('integrity') ?? '', crossorigin: e.getAttribute('crossorigin') ?? '',
    })));
  assert.deepEqual(links.map((l) => [l.tag, l.rel]), [
    ['LINK', 'stylesheet'], ['LINK', 'stylesheet'], ['SCRIPT', ''], ['LINK', 'preload'],
    ['LINK', 'modulepreload'], ['LINK', 'modulepreload'], ['LINK', 'modulepreload']]);
  const hrefs = links.map((l) => l.href);
  assert.match(hrefs[0], /^\/styles-[0-9a-f]{16}\.css$/);
  assert.match(hrefs[1], /^\/output-[0-9a-f]{16}\.css$/);
  assert.match(hrefs[3], /^\/vnk-launcher-ui-[0-9a-f]{16}_bg\.wasm$/);
  assert.match(hrefs[4], /^\/vnk-launcher-ui-[0-9a-f]{16}\.js$/);
  assert.deepEqual(hrefs.slice(5), ['/snippets/core.js', '/snippets/event.js']);
  for (const l of links.filter((l) => l.tag === 'LINK')) assert.match(l.integrity, /^sha384-[A-Za-z0-9_-]{64}$/);
  assert.deepEqual(links.slice(3).map((l) => l.crossorigin), ['anonymous', 'anonymous', 'anonymous', 'anonymous']);
  // The utility sheet holds the five classes the view uses, after its base reset.
  const rules = await page.evaluate(() => [...document.styleSheets[1].cssRules].map((r) => r.cssText));
  for (const cls of ['.flex', '.flex-col', '.justify-center', '.text-center', '.block']) {
    assert.ok(rules.some((r) => r.startsWith(`${cls} {`)), `utility sheet lacks ${cls}`);
  }
  assert.equal(await page.evaluate(() => typeof window.wasmBindings.default), 'function');
  // Both pictures load.
  const logo = await page.evaluate(() => {
    const img = document.querySelector('img.logo');
    return img.complete && img.naturalWidth > 0;
  });
  assert.ok(logo);
  const fondo = await page.evaluate(async () => {
    const img = new Image();
    img.src = 'public/fondo.png';
    await img.decode();
    return [img.naturalWidth, img.naturalHeight];
  });
  assert.deepEqual(fondo, [1920, 1080]);
  await page.close();
});

test("the base reset gives html the system's user-interface font stack", async () => {
  const { page } = await browser.open({ leptos_data: { defer: true } });
  const family = await page.evaluate(() => getComputedStyle(document.documentElement).fontFamily);
  // The browser quotes the names that hold spaces; the stack is compared name by name.
  const names = family.split(',').map((n) => n.trim().replace(/^"(.*)"$/, '$1'));
  assert.equal(names.join(', '),
    'ui-sans-serif, system-ui, -apple-system, BlinkMacSystemFont, Segoe UI, Roboto, Helvetica Neue, Arial, ' +
    'Noto Sans, sans-serif, Apple Color Emoji, Segoe UI Emoji, Segoe UI Symbol, Noto Color Emoji');
  await page.close();
});
