// The action button: which command a click calls and what its reply does.
import assert from 'node:assert/strict';
import { after, before, test } from 'node:test';
import { data, idle, openBrowser, screenshot, view } from './harness.mjs';

let browser;
before(async () => { browser = await openBrowser(); });
after(async () => { await browser.close(); });

const commands = (page) => page.evaluate(() => window.__fake.calls.map((c) => c.cmd));

// Opens the page showing `label` (set by the event get_button) and clicks once.
async function clickOn(label, answers) {
  const opened = await browser.open({ leptos_data: { defer: true }, ...answers });
  const { page } = opened;
  await idle(page);
  if (label !== 'Connecting...') {
    await page.evaluate((l) => window.__fake.emit('get_button', l), label);
    await idle(page);
  }
  await page.click('button');
  await idle(page);
  return opened;
}

test('only the exact label PLAY launches; every other label downloads', async (t) => {
  const cases = [['Connecting...', 'download_file_new'], ['INSTALL', 'download_file_new'],
    ['Play', 'download_file_new'], ['PLAY ', 'download_file_new'], ['PLAY', 'launch']];
  for (const [label, cmd] of cases) {
    await t.test(JSON.stringify(label), async () => {
      const { page, log } = await clickOn(label, { download_file_new: { defer: true }, launch: { defer: true } });
      assert.deepEqual(await commands(page), ['leptos_data', cmd]);
      assert.deepEqual((await page.evaluate(() => window.__fake.calls))[1].args, {});
      assert.equal((await view(page)).disabled, true);
      const line = cmd === 'launch' ? 'Launch function triggered ... \n' : 'Download function triggered ... \n';
      assert.equal(log.at(-1), line);
      await page.close();
    });
  }
});

test('download replies', async (t) => {
  const cases = [
    { reply: 'Error', box: 'Error downloading install files.', disabled: false },
    { reply: 'Ok', box: '', disabled: false },
    { reply: 'error', box: '', disabled: false },
    { reply: 'Error ', box: '', disabled: false },
    { reply: null, box: '', disabled: true, line: 'Error during invoke' },
    { reply: 42, box: '', disabled: true, line: 'Error during invoke' },
  ];
  for (const c of cases) {
    await t.test(JSON.stringify(c.reply), async () => {
      const { page, log } = await clickOn('INSTALL', { download_file_new: { value: c.reply } });
      const v = await view(page);
      assert.equal(v.label, 'INSTALL');
      assert.equal(v.disabled, c.disabled);
      assert.equal(v.boxes[1].text, c.box);
      assert.equal(v.boxes[1].class, c.box ? 'modal display: block' : 'modal display: none');
      if (c.line) assert.equal(log.at(-1), c.line);
      else assert.match(log.at(-1), new RegExp(`${c.reply}$`));
      if (c.reply === 'Error') await screenshot(page, 'error-box');
      await page.close();
    });
  }
});

test('a rejected download call keeps the button disabled', async () => {
  const { page, log, errors } = await clickOn('INSTALL', { download_file_new: { reject: 'refused' } });
  assert.equal((await view(page)).disabled, true);
  assert.equal(log.at(-1), 'Error during invoke');
  assert.deepEqual(errors, []);
  await page.close();
});

test('launch replies', async (t) => {
  const cases = [
    { reply: null, disabled: true, line: 'Error during invoke' },
    { reply: 'opened', disabled: false },
  ];
  for (const c of cases) {
    await t.test(JSON.stringify(c.reply), async () => {
      const { page, log } = await clickOn('PLAY', { launch: { value: c.reply } });
      assert.equal((await view(page)).disabled, c.disabled);
      if (c.line) assert.equal(log.at(-1), c.line);
      else assert.ok(!log.at(-1).includes(c.reply), 'the launch line leaves out the reply');
      await page.close();
    });
  }
});

test('a disabled button takes no click, also after a new label', async () => {
  const { page } = await clickOn('INSTALL', { download_file_new: { defer: true } });
  await page.evaluate(() => window.__fake.emit('get_button', 'UPDATE GAME'));
  await idle(page);
  const v = await view(page);
  assert.equal(v.label, 'UPDATE GAME');
  assert.equal(v.disabled, true);
  await page.click('button', { force: true });
  await idle(page);
  assert.deepEqual(await commands(page), ['leptos_data', 'download_file_new']);
  await page.close();
});

test('a shown box takes the clicks meant for the button', async () => {
  const { page } = await browser.open({ leptos_data: { value: data({ release: '', server: {} }) } });
  await idle(page);
  await page.evaluate(() => window.__fake.emit('retry', 'Retrying 1/3'));
  await idle(page);
  await page.click('button', { force: true });
  await idle(page);
  assert.deepEqual(await commands(page), ['leptos_data']);
  await page.close();
});
