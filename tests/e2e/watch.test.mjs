// Browser tests of the Watch tab and the link doctor: the real launcher (--browser, so no
// window of its own), the console simulator as the emulator on the default PINE slot, and
// Debian's Chromium. The view is read from the page's drawn state and checked in the pixels
// of a screenshot.
import { test, describe, before, after } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import zlib from 'node:zlib';
import { execFileSync } from 'node:child_process';
import {
  buildDir, install, launchChromium, scratchDir, simAsk as simAnswer, sleep, startLauncher, startSim, until,
} from './harness.mjs';

const HER = [0xff, 0x3b, 0xd4];  // the colour she is drawn in

// A simulator command that must succeed.
async function simAsk(sim, command) {
  const answer = await simAnswer(sim, command);
  assert.match(answer, /^ok/, command);
  return answer;
}

// ---- PNG pixels (8-bit RGB or RGBA, not interlaced: what Chromium writes) ------------------

function decodePng(buf) {
  let pos = 8;
  let width = 0; let height = 0; let channels = 0;
  const idat = [];
  while (pos < buf.length) {
    const len = buf.readUInt32BE(pos);
    const type = buf.toString('ascii', pos + 4, pos + 8);
    const data = buf.subarray(pos + 8, pos + 8 + len);
    if (type === 'IHDR') {
      width = data.readUInt32BE(0);
      height = data.readUInt32BE(4);
      assert.equal(data[8], 8, 'bit depth');
      channels = { 2: 3, 6: 4 }[data[9]];
      assert.ok(channels, `colour type ${data[9]}`);
    } else if (type === 'IDAT') {
      idat.push(data);
    }
    pos += 12 + len;
  }
  const raw = zlib.inflateSync(Buffer.concat(idat));
  const stride = width * channels;
  const out = Buffer.alloc(stride * height);
  for (let y = 0; y < height; y++) {
    const filter = raw[y * (stride + 1)];
    for (let x = 0; x < stride; x++) {
      const v = raw[y * (stride + 1) + 1 + x];
      const a = x >= channels ? out[y * stride + x - channels] : 0;
      const b = y > 0 ? out[(y - 1) * stride + x] : 0;
      const c = x >= channels && y > 0 ? out[(y - 1) * stride + x - channels] : 0;
      let p;
      if (filter === 0) p = 0;
      else if (filter === 1) p = a;
      else if (filter === 2) p = b;
      else if (filter === 3) p = (a + b) >> 1;
      else {
        const q = a + b - c;
        const pa = Math.abs(q - a); const pb = Math.abs(q - b); const pc = Math.abs(q - c);
        p = pa <= pb && pa <= pc ? a : (pb <= pc ? b : c);
      }
      out[y * stride + x] = (v + p) & 0xff;
    }
  }
  return { width, height, at: (x, y) => [...out.subarray(y * stride + x * channels, y * stride + x * channels + 3)] };
}

const near = (rgb, want, tol = 40) => rgb.every((v, i) => Math.abs(v - want[i]) <= tol);

describe('Watch tab and link doctor in Chromium', () => {
  let installDir;
  let runtimeDir;
  let sim;
  let launcher;
  let browser;
  let page;

  before(async () => {
    installDir = install();
    runtimeDir = scratchDir('runtime');
    sim = await startSim(runtimeDir, 'file1');
    launcher = await startLauncher(installDir, runtimeDir);
    // Event lines ("LEVEL LIVE") come with debug logging; walls come with collision on.
    const r = await fetch(`${launcher.url}/api/config`, { method: 'POST',
      headers: { 'Content-Type': 'application/json' },
      body: JSON.stringify({ debug_log: true, cam_collision: true, crosshair: false }) });
    assert.equal(r.status, 200);
    browser = await launchChromium();
    page = await browser.newPage({ viewport: { width: 480, height: 680 } });
    await page.goto(launcher.url);
    await page.waitForSelector('body[data-ready="true"]');
    await page.click('#tab-watch');
  });

  after(async () => {
    if (browser) await browser.close();
    if (launcher) assert.equal((await launcher.stop()).code, 0);
    if (sim) await sim.stop();
    fs.rmSync(installDir, { recursive: true, force: true });
    fs.rmSync(runtimeDir, { recursive: true, force: true });
  });

  const drawn = () => page.evaluate(() => ({ ...window.hxView }));
  const label = () => page.textContent('#start-stop-label');
  const showsLabel = (text) => page.waitForFunction(
    (t) => document.getElementById('start-stop-label').textContent === t, text);
  // The highest line number in the page's log (0 while empty), to tell this test's lines from
  // an earlier run's.
  const lastSeq = () => page.$$eval('#driver-log li',
    (lis) => lis.reduce((m, li) => Math.max(m, Number(li.dataset.seq)), 0));
  // Waits for a log line after line `after` that holds `text`.
  const logShows = (text, after) => page.waitForFunction(([t, n]) =>
    [...document.querySelectorAll('#driver-log li')]
      .some((li) => Number(li.dataset.seq) > n && li.textContent.includes(t)), [text, after]);

  // Each test starts the driver or stops it itself, whatever the tests before it left.
  async function startDriver() {
    if (await label() === 'Start') await page.click('#start-stop');
    await showsLabel('Stop');
  }
  async function stopDriver() {
    if (await label() === 'Stop') await page.click('#start-stop');
    await showsLabel('Start');
  }

  async function herPixel() {
    const d = await drawn();
    const shot = decodePng(await page.locator('#watch-canvas').screenshot());
    const box = await page.locator('#watch-canvas').boundingBox();
    const sx = shot.width / box.width;
    return { d, rgb: shot.at(Math.round(d.playerPx.x * sx), Math.round(d.playerPx.y * sx)), shot, sx };
  }

  test('each doctor state shows its text and what to do', async () => {
    const cases = [
      ['status 1', 'PCSX2 is paused.', /^Resume the game in PCSX2/],
      ['status 0\nserial SLUS-20001', 'PCSX2 runs SLUS-20001, not a release this program knows.',
        /boot one of them/],
      ['release none', 'PCSX2 is running, but no game is booted.', /^Boot File #1 \(SLPM-65428\)/],
      ['release file1', 'PCSX2 connected \u00b7 SLPM-65428 (File #1)', null],
    ];
    for (const [commands, text, advice] of cases) {
      for (const c of commands.split('\n')) await simAsk(sim, c);
      await page.waitForFunction((t) => document.getElementById('pine-text').textContent === t, text);
      const shown = await page.evaluate(() => {
        const a = document.getElementById('doctor-advice');
        return a.hidden ? null : a.textContent;
      });
      if (advice) assert.match(shown || '', advice, commands);
      else assert.equal(shown, null, commands);
    }
  });

  test('after Start the view draws her where the simulator put her and follows her', async () => {
    for (const w of ['wall clear', 'wall -600 -600 600 -600', 'wall -600 600 600 600',
      'wall -600 -600 -600 600', 'wall 600 -600 600 600']) await simAsk(sim, w);
    await startDriver();
    await simAsk(sim, 'place 150 0 250 0');
    let d = await until('her drawn where she stands', async () => {
      const v = await drawn();
      return v.live && Math.abs(v.player.x - 150) < 1 && Math.abs(v.player.z - 250) < 1 && v;
    });
    let px = await herPixel();
    assert.ok(near(px.rgb, HER), `her pixel ${px.rgb} at ${JSON.stringify(px.d.playerPx)}`);
    const before = px.d.playerPx;
    // The simulator's 60 frames a second, and the camera timed to them once it has learnt them.
    const timed = await until('the camera locked to the game\'s frames', async () => {
      const v = await drawn();
      return v.frameLocked && v;
    });
    assert.ok(Math.abs(timed.gameHz - 60) < 1, `game at ${timed.gameHz} Hz`);
    assert.match(timed.timing, /^game \d+\.\d Hz \u00b7 camera locked to its frames$/);

    const placed = Date.now();
    await simAsk(sim, 'place -350 0 -200 90');
    d = await until('her drawn where she was moved', async () => {
      const v = await drawn();
      return Math.abs(v.player.x + 350) < 1 && Math.abs(v.player.z + 200) < 1 && v;
    });
    console.log(`# the view followed a place command in ${Date.now() - placed} ms`);
    // Her facing comes from her model matrix, which the engine rebuilds from the heading a
    // frame later than the position moves.
    await until('her drawn facing where she was turned', async () => {
      const v = await drawn();
      return Math.abs(v.facing - 90) < 0.5 && v;
    });
    px = await herPixel();
    assert.ok(near(px.rgb, HER), `her pixel ${px.rgb} at ${JSON.stringify(px.d.playerPx)}`);
    assert.ok(Math.hypot(px.d.playerPx.x - before.x, px.d.playerPx.y - before.y) > 20,
      'she moved on the canvas');
    // Where she stood is no longer her colour.
    assert.ok(!near(px.shot.at(Math.round(before.x * px.sx), Math.round(before.y * px.sx)), HER));

    // Heading up: she stays in the middle, facing the top.
    await page.click('#watch-orient');
    await until('heading-up drawing', async () => (await drawn()).headingUp);
    px = await herPixel();
    const box = await page.locator('#watch-canvas').boundingBox();
    assert.ok(Math.abs(px.d.playerPx.x - box.width * 0.35) < 2, JSON.stringify(px.d.playerPx));
    assert.ok(near(px.rgb, HER));
    await page.click('#watch-orient');
  });

  test('"Save a report" writes the run into the data folder and says where', async () => {
    await startDriver();
    await until('frames drawn', async () => (await drawn()).live);
    await page.click('#save-report');
    await page.waitForFunction(() => document.getElementById('report-note').dataset.ok !== undefined);
    const note = await page.textContent('#report-note');
    const m = note.match(/^Report saved to (.+\.hxreport)$/);
    assert.ok(m, note);
    assert.ok(fs.existsSync(m[1]), `${m[1]} exists`);
    // A portable installation keeps its data beside the programs.
    assert.equal(fs.realpathSync(path.dirname(m[1])), fs.realpathSync(installDir));
    assert.ok(fs.statSync(m[1]).size > 0);
    // The saved run replays, with no emulator, as it was recorded.
    const replayed = execFileSync(path.join(buildDir, 'hx_replay'), [m[1]], { encoding: 'utf8' });
    assert.match(replayed, /^identical$/m, replayed);
  });

  test('the log shows the driver lines with their kinds, and the warning is raised beside Start', async () => {
    await stopDriver();
    const before = await lastSeq();
    // A camera site that runs its old word for a while, as when PCSX2 keeps a cached
    // translation, and she walks from before Start until the driver has passed its freeze
    // check at attach (its banner follows the check): the engine's camera moves while the
    // driver holds it frozen, whenever the check runs.
    await simAsk(sim, 'stale 3600');
    let walking = true;
    const walk = (async () => {
      for (let i = 0; walking; i++) {
        await simAsk(sim, `place ${100 + 4 * (i % 50)} 0 250 0`);
        await sleep(20);
      }
    })();
    try {
      await page.click('#start-stop');
      await logShows('Halvex OTS active.', before);
    } finally {
      walking = false;
      await walk;
      await simAsk(sim, 'stale 0');
    }
    await showsLabel('Stop');

    await logShows('LEVEL LIVE - rig seeded from her position', before);
    const badge = await page.$eval('#driver-log li[data-kind="evt"] .kind', (el) => el.textContent);
    assert.equal(badge, '[evt]');
    await page.waitForSelector('#driver-warnings:not([hidden])');
    const warning = await page.textContent('#driver-warnings');
    assert.match(warning, /camera not fully frozen - PCSX2 kept a cached translation of the camera code\./);
    const beside = await page.$eval('#driver-warnings', (el) =>
      el.closest('section') === document.getElementById('start-stop').closest('section'));
    assert.equal(beside, true);
  });

  test('a stream closed and opened again loses no line and repeats none', async () => {
    await startDriver();
    const before = await lastSeq();
    await page.evaluate(() => window.hxWatch.dropStream());
    // Stopped while the page is not listening: the closing line comes with the reopened stream.
    await page.evaluate(() => fetch('/api/driver', { method: 'POST',
      headers: { 'Content-Type': 'application/json' }, body: '{"action": "stop"}' }));
    await until('the stream open again', async () => (await drawn()).streamOpen);
    await logShows('stopped; camera handed back to the engine.', before);
    const seqs = await page.$$eval('#driver-log li', (lis) => lis.map((li) => Number(li.dataset.seq)));
    for (let i = 1; i < seqs.length; i++) assert.ok(seqs[i] === seqs[i - 1] + 1, `seq ${seqs[i - 1]} then ${seqs[i]}`);
    const closing = await page.$$eval('#driver-log li', (lis, n) =>
      lis.filter((li) => Number(li.dataset.seq) > n &&
        li.textContent.includes('stopped; camera handed back')).length, before);
    assert.equal(closing, 1);
    await showsLabel('Start');

    // The next Start clears the last run's warnings, and the view comes back on the same stream.
    const frame = (await drawn()).frame;
    await page.click('#start-stop');
    await showsLabel('Stop');
    assert.equal(await page.isHidden('#driver-warnings'), true);
    await until('new frames drawn', async () => {
      const v = await drawn();
      return v.live && v.frame !== frame;
    });
    await stopDriver();
  });
});

// Alone with the simulator: PCSX2 serves one PINE client at a time, as the simulator does.
describe('link doctor: the PINE slot', () => {
  test('a slot the emulator does not use is told apart from no emulator, and "use slot" fixes it', async () => {
    const installDir = install();
    const runtimeDir = scratchDir('runtime');
    const sim = await startSim(runtimeDir, 'file1');
    let launcher;
    let browser;
    try {
      // PCSX2's own settings nowhere this test has not put them.
      launcher = await startLauncher(installDir, runtimeDir, null, {
        HX_PINE_SLOT: '28012', HOME: runtimeDir, XDG_CONFIG_HOME: `${runtimeDir}/config`,
      });
      browser = await launchChromium();
      const page = await browser.newPage({ viewport: { width: 480, height: 680 } });
      await page.goto(launcher.url);
      await page.waitForFunction(() => document.getElementById('pine-text').textContent ===
        'PCSX2 answers on PINE slot 28011, but Corvane looks on slot 28012.');
      assert.match(await page.textContent('#doctor-advice'),
        /^Switch Corvane to slot 28011, or set the PINE slot in PCSX2 \(Settings > Advanced\) to 28012/);
      assert.equal(await page.getAttribute('#pine-dot', 'class'), 'dot bad');
      // One click sets our slot to the emulator's, and the link comes up on it.
      assert.equal(await page.textContent('#use-slot'), 'Use slot 28011');
      await page.click('#use-slot');
      await page.waitForFunction(() =>
        document.getElementById('pine-text').textContent.startsWith('PCSX2 connected'));
      assert.equal(await page.isHidden('#use-slot'), true);
      assert.equal(await page.getAttribute('#pine-dot', 'class'), 'dot ok');
      const config = await (await fetch(new URL('/api/config', launcher.url))).json();
      assert.equal(config.pine_slot, 28011);
    } finally {
      if (browser) await browser.close();
      if (launcher) await launcher.stop();
      await sim.stop();
      fs.rmSync(installDir, { recursive: true, force: true });
      fs.rmSync(runtimeDir, { recursive: true, force: true });
    }
  });
});
