// The data load: the label table, the version line, no server data, unreadable replies.
import assert from 'node:assert/strict';
import { after, before, test } from 'node:test';
import { data, idle, openBrowser, screenshot, view } from './harness.mjs';

let browser;
before(async () => { browser = await openBrowser(); });
after(async () => { await browser.close(); });

const empty = '<div class="flex justify-center"></div>';

test('the label follows the first matching row', async (t) => {
  const cases = [
    { name: 'launcher differs, before an empty release', reply: data({ launcher: '0.0.4', release: '', server: { launcher: '0.0.5', release: '1.0' } }),
      label: 'UPDATE LAUNCHER', disabled: false },
    { name: 'no release installed', reply: data({ release: '', server: { release: '1.0' } }), label: 'INSTALL', disabled: false },
    { name: 'no release installed, empty server release', reply: data({ release: '', server: { release: '' } }), label: 'INSTALL', disabled: false },
    { name: 'release differs', reply: data({ release: '1.0', server: { release: '1.1' } }), label: 'UPDATE GAME', disabled: false },
    { name: 'case counts', reply: data({ release: 'v1', server: { release: 'V1' } }), label: 'UPDATE GAME', disabled: false },
    { name: 'all equal but the patch', reply: data({ patch: '1', server: { patch: '2' } }), label: 'PLAY', disabled: false },
  ];
  for (const c of cases) {
    await t.test(c.name, async () => {
      const { page, log } = await browser.open({ leptos_data: { value: c.reply } });
      await idle(page);
      const v = await view(page);
      assert.equal(v.label, c.label);
      assert.equal(v.disabled, c.disabled);
      assert.equal(v.progress, empty);
      const launcher = c.reply.local_data.launcher_version;
      assert.ok(log.includes(`Local launcher ver:${launcher}... \n`));
      assert.ok(log.includes(`Server launcher ver:${c.reply.server_data.launcher.version}... \n`));
      await page.close();
    });
  }
});

test('UPDATE GAME leaves the button as a pending click left it', async () => {
  const { page } = await browser.open({
    leptos_data: { defer: true }, download_file_new: { defer: true } });
  await idle(page);
  await page.click('button');
  await idle(page);
  await page.evaluate((reply) => window.__fake.settle('leptos_data', reply),
    data({ release: '1.0', server: { release: '1.1' } }));
  await idle(page);
  assert.deepEqual((await view(page)).label, 'UPDATE GAME');
  assert.equal((await view(page)).disabled, true);
  await page.evaluate(() => window.__fake.settle('download_file_new', 'Ok'));
  await idle(page);
  assert.equal((await view(page)).disabled, false);
  await page.close();
});

test('INSTALL enables the button at once although a click still waits', async () => {
  const { page } = await browser.open({
    leptos_data: { defer: true }, download_file_new: { defer: true } });
  await idle(page);
  await page.click('button');
  await idle(page);
  assert.equal((await view(page)).disabled, true);
  await page.evaluate((reply) => window.__fake.settle('leptos_data', reply), data({ release: '', server: {} }));
  await idle(page);
  const v = await view(page);
  assert.equal(v.label, 'INSTALL');
  assert.equal(v.disabled, false);
  await screenshot(page, 'install');
  await page.close();
});

test('PLAY clears the progress area a pending status had shown', async () => {
  const { page } = await browser.open({ leptos_data: { defer: true } });
  await idle(page);
  await page.evaluate(() => window.__fake.emit('get_download', true));
  await idle(page);
  assert.notEqual((await view(page)).progress, empty);
  await page.evaluate((reply) => window.__fake.settle('leptos_data', reply), data());
  await idle(page);
  const v = await view(page);
  assert.equal(v.label, 'PLAY');
  assert.equal(v.progress, empty);
  await screenshot(page, 'play');
  // progress_text was emptied: an INSTALLING test no longer holds either.
  await page.evaluate(() => window.__fake.emit('get_download', false));
  await idle(page);
  assert.equal((await view(page)).progress, empty);
  await page.close();
});

test('the version line is the part after the last dash', async (t) => {
  const cases = [['0.0.4', '0.0.4'], ['1.2-beta', 'beta'], ['a-b-c', 'c'], ['x-', ''], ['', '']];
  for (const [launcher, shown] of cases) {
    await t.test(JSON.stringify(launcher), async () => {
      const { page } = await browser.open({ leptos_data: { value: data({ launcher }) } });
      await idle(page);
      const v = await view(page);
      assert.equal(v.version, shown);
      assert.equal(v.label, 'PLAY');
      await page.close();
    });
  }
});

test('no server data: one retry request, the label and version line stay', async (t) => {
  const absent = data();
  delete absent.server_data;
  for (const [name, reply] of [['null', data({ server: null })], ['absent', absent]]) {
    await t.test(name, () => noServerData(reply));
  }
});

async function noServerData(reply) {
  const { page, log } = await browser.open({ leptos_data: { value: reply } });
  await idle(page);
  const calls = await page.evaluate(() => window.__fake.calls.map((c) => c.cmd));
  assert.deepEqual(calls, ['leptos_data', 'retry_request']);
  const v = await view(page);
  assert.equal(v.label, 'Connecting...');
  assert.equal(v.disabled, false);
  assert.equal(v.version, '');
  assert.equal(log[0], 'Creating resources ... \n');
  assert.match(log[1], /^tendril {3}Local data: Data \{\n/);
  assert.ok(log[1].includes('server_data: None,'), log[1]);
  assert.ok(log[1].endsWith('}... \n'), log[1]);
  assert.ok(!log.some((l) => l.startsWith('Local launcher ver:')));
  assert.equal(log.at(-1), 'Retry request empty');
  assert.equal(log.length, 4);
  await page.close();
}

test('a retry reply that is a string is printed', async () => {
  const { page, log } = await browser.open({
    leptos_data: { value: data({ server: null }) }, retry_request: { value: 'later' } });
  await idle(page);
  assert.equal(log.at(-1), 'Retry request response: later');
  await page.close();
});

test('a reply that is no Data stops the load with one line', async (t) => {
  const broken = data();
  broken.local_data.name = null;
  const cases = [
    { name: 'rejected', answer: { reject: 'refused' } },
    { name: 'null', answer: { value: null } },
    { name: 'local_data missing', answer: { value: { server_data: null } } },
    { name: 'a text member null', answer: { value: broken } },
  ];
  for (const c of cases) {
    await t.test(c.name, async () => {
      const { page, log, errors } = await browser.open({ leptos_data: c.answer });
      await idle(page);
      assert.equal(log.length, 2, log.join('|'));
      assert.match(log[1], /^Error getting client version /);
      const v = await view(page);
      assert.equal(v.label, 'Connecting...');
      assert.equal(v.disabled, false);
      assert.deepEqual(await page.evaluate(() => window.__fake.calls.map((c) => c.cmd)), ['leptos_data']);
      assert.deepEqual(errors, []);
      await page.close();
    });
  }
});
